/*
 * Runs the chat service's conversation, group, channel, user and app operations against a dev
 * server the test can reach into, and checks both ends: the request that arrived and the value,
 * exception or stored state that followed. A test builds an OpsFixture, which signs Alice in,
 * loads her conversations and then empties the request log, so request counts start at zero. From
 * there the dev server answers from its own state, or a test first plants a one-time reply or
 * fault on a route. Operations are coroutines that await() runs to their end, and failureText()
 * turns a thrown failure into text that can be compared.
 */
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/test_needs.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "models/app_info.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "chat/chat_local_store.h"
#include "chat/chat_outbox.h"
#include "chat/chat_service.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

// QTest keeps table values by their meta-type, so DevFault must be declared before it can be a
// column of uploadRetriedOnlyBeforeWholeBodyLeft_data.
Q_DECLARE_METATYPE(DevFault)

using namespace std::chrono_literals;

namespace {
// A body that is empty, is not JSON or is not an object comes back as an empty object, so this
// can't tell "no body" from "{}".
QJsonObject bodyOf(const DevRequest &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// JSON written with ' for " (keeps the literals plain for moc).
QString q(const char *text)
{
    // Every apostrophe is replaced, so {'a':1} becomes {"a":1}, and a value that needs an
    // apostrophe of its own can't be written this way.
    return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

// QJsonObject keeps its keys sorted, so the result does not depend on the order the client wrote
// them in. Expected literals compared with it must list their keys alphabetically, such as body
// before client_msg_id.
QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// Alice, signed in, with a chat with bob; carol is in nothing of alice's.
struct OpsFixture {
    // Members are destroyed in reverse order, so chat goes before the api it points to, and both
    // go before the server they talk to. Keep this order when adding a member.
    TestEnv env;
    TempChatStore store;
    ApiClient api;
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    qint64 alice = 0, bob = 0, carol = 0, conv = 0, group = 0;

    // The steps depend on each other: conversations need the user ids, the token needs Alice's id,
    // and the two awaited loads need the token or the id. A test that adds a conversation straight
    // to the server later does not have it in the loaded list.
    OpsFixture()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        carol = s.addUser("carol", "carol@demo.test", DevService::kDemoPassword, "Carol");
        conv = s.chat.addConversation({alice, bob});
        group = s.chat.addConversation({alice, bob}, "group", "Trip");
        // Whatever f.chat sends is sent as Alice. Tests that need Carol, or a second sign-in of
        // Alice, make their own ApiClient with a token of its own.
        api.setTokenInMemory(s.issueToken(alice));
        await(chat.hydrateFromDisk(alice));
        await(chat.conversations(testRequests()));
        // This has to stay last: the conversation load above is a request too, and tests such as
        // requestBodies expect exactly one request in the log.
        s.http().clearRequests();
    }
    // The body of a destructor runs before the members go, so the store is closed while the
    // service, the client and the server still exist.
    ~OpsFixture() { store.close(); }
    DevHttpServer &http() { return env.server().http(); }
    // The next reply of the route, as given.
    void script(const QByteArray &method, const QString &route, const QJsonObject &reply)
    {
        // The route is given without "/api" and with placeholders such as {id}, not with real
        // numbers. Because of once(), only the next matching request gets this reply; later ones
        // reach the dev server's own handling. The ids in such a request need not exist on the
        // server.
        http().setFault(method, "/api" + route, DevFault::withStatus(200, compact(reply)).once());
    }
    // Needs at least one logged request, since an empty log has no last entry. Call it again after
    // each operation rather than keeping the reference, which stands for the entry that was last
    // at the time.
    const DevRequest &last() { return env.server().http().requests().constLast(); }
    // Table rows are made before any fixture exists, so they can't hold real ids. The text is
    // taken by value and filled in here, for example "/api/groups/{group}" with the id of this
    // fixture's group; other braces stay as they are.
    QString fill(QString text) const
    {
        return text.replace("{conv}", QString::number(conv))
            .replace("{group}", QString::number(group))
            .replace("{bob}", QString::number(bob))
            .replace("{carol}", QString::number(carol));
    }
    // Writes the PIN into the server's record of Alice directly, so no request is logged for it.
    void setPin(const QString &pin) { setChatLockPin(env.server().users[alice], pin); }
};

// QTest runs each private slot as a test and takes the rows for name() from name_data(). The test
// body runs once per row, so a fixture declared in it is new for each row and no state carries
// over. A helper must not be a private slot here, or it would run as a test.
class ChatOpsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each request's method, path and body, exactly as sent.
    void requestBodies_data()
    {
        // The op text picks the branch in requestBodies(), so the two lists must be kept in step:
        // an op with no branch sends nothing and fails at the request count.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body"); // compact JSON, "" for no body

        QTest::newRow("text with key") << "text" << QByteArray("POST") << "/api/conversations/{conv}/messages"
                                       << q("{'body':'Hi','client_msg_id':'tmp--7'}");
        QTest::newRow("text without key")
            << "textNoKey" << QByteArray("POST") << "/api/conversations/{conv}/messages" << q("{'body':'Hi'}");
        // The message body is itself JSON held as text inside the outer JSON, so its quotes must
        // be escaped. Building the row with compact() gets that escaping right without writing it
        // by hand.
        QTest::newRow("location") << "location" << QByteArray("POST") << "/api/conversations/{conv}/messages"
                                  << QString::fromUtf8(compact(QJsonObject{
                                         {"type", "location"},
                                         {"body", q("{'lat':51.5,'lng':-0.12,'accuracy':12,'live':false}")}}));
        // The ids passed are 5, 0, 5, -3, 6. Zero and negative ids are dropped and the second 5 is
        // left out, which leaves [5,6] in the order first seen.
        QTest::newRow("delete dedups") << "delete" << QByteArray("POST") << "/api/conversations/{conv}/messages/delete"
                                       << q("{'for_everyone':true,'message_ids':[5,6]}");
        QTest::newRow("clear") << "clear" << QByteArray("POST") << "/api/conversations/{conv}/clear"
                               << "";
        QTest::newRow("start") << "start" << QByteArray("POST") << "/api/conversations/start"
                               << q("{'user_id':{carol}}");
        // A group's name is sent with its outer spaces, unlike a channel's name, which is trimmed.
        QTest::newRow("create group") << "createGroup" << QByteArray("POST") << "/api/groups"
                                      << q("{'name':' Team ','user_ids':[{bob},{carol}]}");
        QTest::newRow("add members") << "addMembers" << QByteArray("POST") << "/api/groups/{group}/members"
                                     << q("{'user_ids':[{carol}]}");
        QTest::newRow("rename") << "rename" << QByteArray("PATCH") << "/api/groups/{group}" << q("{'name':'New'}");
        QTest::newRow("remove member") << "removeMember" << QByteArray("DELETE") << "/api/groups/{group}/members/{bob}"
                                       << "";
        // The call passes "  News  ", an empty username and a description of one space. The name
        // is trimmed, and the two that are blank after trimming are left out instead of being sent
        // as empty text.
        QTest::newRow("channel trimmed") << "channel" << QByteArray("POST") << "/api/channels" << q("{'name':'News'}");
        QTest::newRow("channel full") << "channelFull" << QByteArray("POST") << "/api/channels"
                                      << q("{'description':'Daily','name':'News','username':'newsdesk'}");
        QTest::newRow("match with code") << "match" << QByteArray("POST") << "/api/users/match-contacts"
                                         << q("{'default_country_code':'+44','phones':['07700 900123']}");
        // An empty country code leaves its field out of the body. The phone number goes out
        // exactly as given here and in the row above, spaces included.
        QTest::newRow("match without code")
            << "matchNoCode" << QByteArray("POST") << "/api/users/match-contacts" << q("{'phones':['+447700900123']}");
        // togglePinApp takes the state the app has now, not the one wanted: false asks for /pin
        // and true for /unpin.
        QTest::newRow("pin unpinned app") << "pin" << QByteArray("POST") << "/api/apps/77/pin"
                                          << "";
        QTest::newRow("unpin pinned app") << "unpin" << QByteArray("POST") << "/api/apps/77/unpin"
                                          << "";
    }
    void requestBodies()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, body);
        OpsFixture f;
        ChatService &c = f.chat;
        try {
            if (op == "text")
                await(c.conversationOps().sendMessage(testRequests(), f.conv, "Hi", "tmp--7"));
            else if (op == "textNoKey")
                await(c.conversationOps().sendMessage(testRequests(), f.conv, "Hi", ""));
            else if (op == "location")
                await(c.conversationOps().sendLocation(testRequests(), f.conv, 51.5, -0.12, 12));
            else if (op == "delete")
                await(c.conversationOps().deleteMessages(testRequests(), f.conv, {5, 0, 5, -3, 6}));
            else if (op == "clear")
                await(c.conversationOps().clearHistory(testRequests(), f.conv));
            else if (op == "start")
                await(c.conversationOps().startConversation(testRequests(), f.carol));
            else if (op == "createGroup")
                await(c.groups().createGroup(testRequests(), " Team ", {f.bob, f.carol}));
            else if (op == "addMembers")
                await(c.groups().addGroupMembers(testRequests(), f.group, {f.carol}));
            else if (op == "rename")
                await(c.groups().renameGroup(testRequests(), f.group, "New"));
            else if (op == "removeMember")
                await(c.groups().removeGroupMember(testRequests(), f.group, f.bob));
            else if (op == "channel")
                await(c.channels().createChannel(testRequests(), "  News  ", "", " "));
            else if (op == "channelFull")
                await(c.channels().createChannel(testRequests(), "News", " newsdesk ", " Daily "));
            else if (op == "match")
                await(c.users().matchContacts(testRequests(), {"07700 900123"}, QString("+44")));
            else if (op == "matchNoCode")
                await(c.users().matchContacts(testRequests(), {"+447700900123"}, QString()));
            else if (op == "pin")
                await(c.apps().togglePinApp(testRequests(), 77, false));
            else if (op == "unpin")
                await(c.apps().togglePinApp(testRequests(), 77, true));
        } catch (const std::exception &) {
            // Only the request matters here (an unknown app is refused).
        }
        // One request exactly, even for operations the server refuses: a refusal is not tried
        // again, and no operation fetches anything before or after its own request.
        QCOMPARE(f.http().requests().size(), 1);
        const DevRequest &r = f.last();
        QCOMPARE(r.method, method);
        QCOMPARE(r.path, f.fill(path));
        // An expected empty body is checked on the raw bytes, because after bodyOf() a sent "{}"
        // would look the same as nothing.
        if (body.isEmpty())
            QVERIFY2(r.body.isEmpty(), r.body.constData());
        else
            QCOMPARE(compact(bodyOf(r)), f.fill(body).toUtf8());
    }

    void locationBodyKeepsKeyOrder()
    {
        // Compared as plain text, not through QJsonObject, whose sorted keys would put accuracy
        // first and hide a changed order. It also fixes the number format: 12 is written without
        // decimals.
        QCOMPARE(ChatConversations::locationBody(51.5, -0.12, 12),
                 q("{'lat':51.5,'lng':-0.12,'accuracy':12,'live':false}"));
    }

    // The request alone writes no list; the outbox puts the service's copy
    // in place of the optimistic one, once, and the preview follows it.
    void sentMessageReplacesOptimisticCopy()
    {
        OpsFixture f;
        const ChatMessage direct =
            await(f.chat.conversationOps().sendMessage(testRequests(), f.conv, "Direct", "tmp--41"));
        QCOMPARE(direct.sendStatus(), MessageSendStatus::sent);
        // No list exists at all for the conversation at this point, which is different from a list
        // that is empty.
        QVERIFY(!f.chat.cachedMessages(f.conv));

        OutboxSend send;
        send.conversationId = f.conv;
        send.body = "Hello";
        // The outbox needs the sender as a User for the copy it shows before the server has
        // answered. It is read from the server's own record so that both describe the same Alice.
        const User me = User::fromJson(f.env.server().userJson(f.env.server().users[f.alice], true));
        const std::optional<ChatMessage> local = f.chat.outbox().add(send, me);
        // A copy not yet accepted by the server has a negative id, while the server's ids are
        // positive. That is how the two can share a list without their ids colliding.
        QVERIFY(local && local->id() < 0);
        QCOMPARE(f.chat.cachedMessages(f.conv)->size(), 1);
        // The client key is the handle for the rest of the send: deliver() finds the waiting
        // message by it, and the delivered message still carries it.
        const QString key = *local->clientKey();
        const OutboxOutcome outcome = await(f.chat.outbox().deliver(key));
        QVERIFY(outcome.sent);
        const ChatMessage sent = *outcome.sent;
        QVERIFY(sent.id() > 0);
        QCOMPARE(sent.userId(), f.alice);
        QCOMPARE(sent.sendStatus(), MessageSendStatus::sent);
        QCOMPARE(sent.clientKey(), local->clientKey());
        const auto cached = f.chat.cachedMessages(f.conv);
        QVERIFY(cached);
        // Still one entry: the delivered message took the place of the local one. Appending it
        // would give 2. "Direct" is not here either, although the server holds it, since sending
        // it wrote no list.
        QCOMPARE(cached->size(), 1);
        QCOMPARE(cached->first(), sent);
        const auto &convs = *f.chat.cachedConversations();
        // The conversation stands first in the list, and its preview has the server's id, not the
        // negative local one.
        QCOMPARE(convs.first().id(), f.conv);
        QCOMPARE(convs.first().latestMessage()->id(), sent.id());
    }

    // A retry of a send whose reply was lost stores nothing twice.
    void repeatedClientKeyGivesOneMessage()
    {
        OpsFixture f;
        const ChatMessage first = await(f.chat.conversationOps().sendMessage(testRequests(), f.conv, "Once", "tmp--9"));
        const ChatMessage again = await(f.chat.conversationOps().sendMessage(testRequests(), f.conv, "Once", "tmp--9"));
        QCOMPARE(again.id(), first.id());
        // The equal ids show only what the second reply said, so the server's own list is counted
        // as well to prove that nothing more was stored.
        QCOMPARE(f.env.server().chat.messages.value(f.conv).size(), 1);
        // Another conversation may use the same key.
        const ChatMessage other =
            await(f.chat.conversationOps().sendMessage(testRequests(), f.group, "Once", "tmp--9"));
        QVERIFY(other.id() != first.id());
    }

    // A send belongs to the owner it is given (the outbox's scope), not to
    // the service: the owner's end ends it.
    void sendsBelongToTheirOwner_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("text") << "text";
        QTest::newRow("location") << "location";
        QTest::newRow("attachment") << "attachment";
    }
    void sendsBelongToTheirOwner()
    {
        QFETCH(QString, kind);
        OpsFixture f;
        // Not a coroutine itself: it only hands back the operation's task, so a cancellation seen
        // by the test comes from the send and not from a wrapper around it.
        const auto send = [&](RequestOwner owner) -> QCoro::Task<ChatMessage> {
            if (kind == "text")
                return f.chat.conversationOps().sendMessage(owner, f.conv, "Mine", "tmp--5");
            if (kind == "location")
                return f.chat.conversationOps().sendLocation(owner, f.conv, 1.5, 2.5, 10);
            return f.chat.conversationOps().sendAttachment(owner, f.conv, QByteArray("bytes"), std::nullopt, "a.txt",
                                                           QString("text/plain"), std::nullopt, "file", std::nullopt,
                                                           {});
        };
        // Text and location messages share one route; an attachment has its own, and the delay
        // must be planted on the one the row uses.
        const QString route =
            kind == "attachment" ? "/api/conversations/{id}/attachments" : "/api/conversations/{id}/messages";
        // The reply is held for 300 ms and the owner is cancelled after 80 ms, so the cancel falls
        // while the request is under way. There is no once() here, so the send that follows the
        // cancel is delayed too, and it still succeeds.
        f.http().setFault("POST", route, DevFault::delay(300));
        RequestScope outbox;
        // The timer can fire only because await() keeps the event loop running while the send is
        // pending.
        QTimer::singleShot(80, &f.api, [&outbox] { outbox.cancelAll(); });
        try {
            await(send(outbox));
            QFAIL("the send outlived its owner");
        } catch (const AppError &e) {
            // A cancelled send ends in an exception that isCancelled() recognises, which lets
            // callers tell it from a real failure.
            QVERIFY2(ApiClient::isCancelled(e), qPrintable(e.text()));
        }
        // Later sends belong to it again.
        QCOMPARE(await(send(outbox)).conversationId(), f.conv);
    }

    void sendRefusals_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("status");
        QTest::newRow("not a member") << "foreign" << 403;
        QTest::newRow("channel of another") << "channel" << 403;
        QTest::newRow("unknown conversation") << "unknown" << 404;
    }
    void sendRefusals()
    {
        QFETCH(QString, where);
        QFETCH(int, status);
        OpsFixture f;
        DevChatState &st = f.env.server().chat;
        // Used as it stands by the "unknown" row: no conversation has this id. The other two rows
        // replace it.
        qint64 id = 999999;
        if (where == "foreign")
            id = st.addConversation({f.bob, f.carol});
        if (where == "channel") {
            // Alice is a member here, so the 403 comes from the rule on who may post in a channel
            // and not from the membership check that the "foreign" row meets.
            id = st.addConversation({f.bob, f.alice}, "channel", "Bob's");
        }
        // Stays 0 if the send goes through or fails without a status, and then the comparison
        // below fails.
        int got = 0;
        try {
            await(f.chat.conversationOps().sendMessage(testRequests(), id, "x", "tmp--1"));
        } catch (const ApiException &e) {
            got = e.statusCode();
        }
        QCOMPARE(got, status);
        QVERIFY(!f.chat.cachedMessages(id));
        // value() gives an empty list for an unknown conversation, so the loop has nothing to
        // check in that row. In the others it makes sure that the refusal came before anything was
        // stored.
        for (const DevChatMessage &m : st.messages.value(id))
            QVERIFY(m.userId != f.alice);
    }

    void senderIsTheTokensUser()
    {
        OpsFixture f;
        const ChatMessage m = await(f.chat.conversationOps().sendMessage(testRequests(), f.conv, "Me", "tmp--3"));
        // Read from the server's stored message, not from the reply, so it shows whose message was
        // really written. The send itself names no user.
        QCOMPARE(f.env.server().chat.findMessage(f.conv, m.id())->userId, f.alice);
    }

    // A chat opened without writing stays the starter's until it holds a
    // message: carol's list shows it only after alice's first message.
    void startedChatReachesPeerWithFirstMessage()
    {
        OpsFixture f;
        const Conversation started = await(f.chat.conversationOps().startConversation(testRequests(), f.carol));
        // Carol's view is read with a bare client and no ChatService, which keeps her list out of
        // the local store that Alice's service uses.
        ApiClient carolApi;
        carolApi.setTokenInMemory(f.env.server().issueToken(f.carol));
        // Each call asks the server again, so the same check can be made before and after the
        // first message.
        const auto carolSees = [&] {
            const QJsonArray list =
                await(carolApi.get(testRequests(), "/conversations")).value("conversations").toArray();
            for (const QJsonValue &c : list) {
                if (c.toObject().value("id").toInteger() == started.id())
                    return true;
            }
            return false;
        };
        QVERIFY(!carolSees());
        QVERIFY(await(f.chat.conversations(testRequests())).size() >= 1);
        bool aliceSees = false;
        // Alice's own list already has the chat while it is still empty, so an empty chat is
        // hidden from the other side only.
        for (const Conversation &c : await(f.chat.conversations(testRequests())))
            aliceSees = aliceSees || c.id() == started.id();
        QVERIFY(aliceSees);
        await(f.chat.conversationOps().sendMessage(testRequests(), started.id(), "Hi Carol", "tmp--7"));
        QVERIFY(carolSees());
    }

    void lockedChat()
    {
        OpsFixture f;
        // Set before the lock, because the unlock and the removal further down are checked against
        // this PIN.
        f.setPin("2468");
        await(f.chat.conversationOps().lockConversation(testRequests(), f.conv));
        QCOMPARE(f.last().path, f.fill("/api/conversations/{conv}/lock"));

        // The locking sign-in finds the chat locked at once, and so does another.
        bool lockedHere = false;
        try {
            await(f.chat.conversationOps().sendMessage(testRequests(), f.conv, "after lock", "tmp--4"));
        } catch (const ApiException &e) {
            lockedHere = e.isChatLocked();
        }
        QVERIFY(lockedHere);
        // A second token for the same user stands for another device or session. It gets its own
        // client and service but shares the one local store with the first.
        ApiClient other;
        other.setTokenInMemory(f.env.server().issueToken(f.alice));
        ChatService second(&other, &ChatLocalStore::instance(), testChatMedia());
        bool locked = false;
        try {
            await(second.conversationOps().sendMessage(testRequests(), f.conv, "secret", "tmp--5"));
        } catch (const ApiException &e) {
            locked = e.isChatLocked();
        }
        QVERIFY(locked);
        // The refused send must leave no list behind, in particular because the text belongs to a
        // locked chat.
        QVERIFY(!second.cachedMessages(f.conv));

        // failureText() writes a refusal as its message followed by "#" and the status, here 422.
        QCOMPARE(failureText([&] { await(second.conversationOps().sessionUnlock(testRequests(), f.conv, "1111")); }),
                 QString("The PIN is incorrect. #422"));
        await(second.conversationOps().sessionUnlock(testRequests(), f.conv, "2468"));
        QCOMPARE(bodyOf(f.last()), QJsonObject({{"pin", "2468"}}));
        // The same key was used in the refused send above. That one stored nothing, so the key is
        // still free and this send gives a real message.
        QVERIFY(await(second.conversationOps().sendMessage(testRequests(), f.conv, "secret", "tmp--5")).id() > 0);

        // The first sign-in never unlocked the chat for itself. Removing the lock does not need
        // that, because the request carries the PIN, as the body of a DELETE.
        await(f.chat.conversationOps().removeLock(testRequests(), f.conv, "2468"));
        QCOMPARE(f.last().method, QByteArray("DELETE"));
        QCOMPARE(bodyOf(f.last()), QJsonObject({{"pin", "2468"}}));
        // Locks are kept by conversation and user together, so this looks at Alice's lock alone.
        QVERIFY(!f.env.server().chat.locks.contains({f.conv, f.alice}));
    }

    // The service's guards on group, channel and chat-lock routes: members
    // only (a channel's subscribe is open to all), the right kind of
    // conversation, and the right PIN.
    void routeGuards_data()
    {
        // "no failure" is what failureText() gives when the operation ends normally, so allowed
        // and refused calls can share one column.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("failure");
        const QString notMember = "You are not a member of this conversation. #403";
        QTest::newRow("others' group") << "renameOthers" << notMember;
        // Alice is a member of this chat, but it is not a group, so the answer is 404 and not 403.
        // The group asked for as a channel below is the same rule the other way round.
        QTest::newRow("chat as group") << "chatAsGroup"
                                       << "Group not found. #404";
        QTest::newRow("own group") << "getGroup"
                                   << "no failure";
        QTest::newRow("leave unjoined channel") << "leaveChannel" << notMember;
        QTest::newRow("mute unjoined channel") << "muteChannel" << notMember;
        QTest::newRow("group as channel") << "groupAsChannel"
                                          << "Channel not found. #404";
        QTest::newRow("subscribe is open") << "subscribe"
                                           << "no failure";
        // The chat is not locked in this test and the PIN is checked all the same.
        QTest::newRow("remove lock, wrong PIN") << "removeWrongPin"
                                                << "The PIN is incorrect. #422";
        // The call uses the right PIN, so the refusal can only come from Alice not being in the
        // chat. The row below does the same for unlocking.
        QTest::newRow("remove lock, others' chat") << "removeOthers" << notMember;
        QTest::newRow("unlock others' chat") << "unlockOthers" << notMember;
        QTest::newRow("unlock, right PIN") << "unlock"
                                           << "no failure";
    }
    void routeGuards()
    {
        QFETCH(QString, op);
        QFETCH(QString, failure);
        OpsFixture f;
        f.setPin("2468");
        DevChatState &st = f.env.server().chat;
        const qint64 othersGroup = st.addConversation({f.bob, f.carol}, "group", "Others");
        const qint64 othersChat = st.addConversation({f.bob, f.carol});
        const qint64 bobsChannel = st.addConversation({f.bob}, "channel", "Bob news");
        ChatService &c = f.chat;
        const QString got = failureText([&] {
            if (op == "renameOthers")
                await(c.groups().renameGroup(testRequests(), othersGroup, "Mine"));
            else if (op == "chatAsGroup")
                await(c.groups().getGroup(testRequests(), f.conv));
            else if (op == "getGroup")
                await(c.groups().getGroup(testRequests(), f.group));
            else if (op == "leaveChannel")
                await(c.channels().leaveChannel(testRequests(), bobsChannel));
            else if (op == "muteChannel")
                await(c.channels().muteChannel(testRequests(), bobsChannel));
            else if (op == "groupAsChannel")
                await(c.channels().muteChannel(testRequests(), f.group));
            else if (op == "subscribe")
                await(c.channels().subscribeChannel(testRequests(), bobsChannel));
            else if (op == "removeWrongPin")
                await(c.conversationOps().removeLock(testRequests(), f.conv, "1111"));
            else if (op == "removeOthers")
                await(c.conversationOps().removeLock(testRequests(), othersChat, "2468"));
            else if (op == "unlockOthers")
                await(c.conversationOps().sessionUnlock(testRequests(), othersChat, "2468"));
            else if (op == "unlock")
                await(c.conversationOps().sessionUnlock(testRequests(), f.conv, "2468"));
        });
        QCOMPARE(got, failure);
        // Checked after each row, not just the rename: a refused change must leave the server's
        // data as it was.
        QCOMPARE(st.conversations[othersGroup].name, QString("Others"));
        // Alice becomes a member of Bob's channel in the subscribe row and in no other, so one
        // comparison covers both directions.
        QCOMPARE(st.conversations[bobsChannel].members.contains(f.alice), op == "subscribe");
    }

    void attachmentFields()
    {
        OpsFixture f;
        QList<double> progress;
        const ChatMessage m = await(f.chat.conversationOps().sendAttachment(
            testRequests(), f.conv, QByteArray("PNGDATA"), std::nullopt, "pic.png", QString("image/png"),
            QString("Look"), "image", std::nullopt, [&](double p) { progress.append(p); }));
        QCOMPARE(m.type(), QString("image"));
        QCOMPARE(m.body(), QString("Look"));
        QCOMPARE(m.sendStatus(), MessageSendStatus::sent);
        // An attachment sent this way has no client key, so unlike a text message it can't be
        // matched to an earlier attempt. That is why uploads need the careful retry rule tested
        // further down.
        QVERIFY(!m.clientKey());
        QVERIFY(!m.uploadProgress());
        QCOMPARE(m.attachmentName(), std::optional<QString>("pic.png"));
        // The stored file is looked up by the URL in the reply, which shows that the URL leads to
        // the very bytes that were sent.
        QCOMPARE(f.env.server().media.value(*m.attachmentUrl()).body, QByteArray("PNGDATA"));
        QVERIFY(!f.chat.cachedMessages(f.conv));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(f.last().path, f.fill("/api/conversations/{conv}/attachments"));
        // The body is multipart form data, so fields are looked for as raw text in it instead of
        // through bodyOf().
        QVERIFY(f.last().body.contains("name=\"attachment\"; filename=\"pic.png\""));

        // An empty body and type send neither field.
        f.http().clearRequests();
        // The empty callback at the end is allowed: an upload may be made without anyone following
        // its progress.
        await(f.chat.conversationOps().sendAttachment(testRequests(), f.conv, QByteArray("x"), std::nullopt, "a.bin",
                                                      std::nullopt, QString(), "", std::nullopt, {}));
        QVERIFY(!f.last().body.contains("name=\"body\""));
        QVERIFY(!f.last().body.contains("name=\"type\""));
        QVERIFY(!f.last().body.contains("name=\"duration_seconds\""));
    }

    void voiceSeconds_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<QByteArray>("sent");
        // The length is cut to whole seconds and then held between 1 and 3600. 400 ms would be 0
        // and is raised to 1; 59900 ms gives 59, not a rounded 60; 4000000 ms is 4000 s and is
        // lowered to 3600.
        QTest::newRow("0.4 s") << 400 << QByteArray("1");
        QTest::newRow("59.9 s") << 59900 << QByteArray("59");
        QTest::newRow("4000 s") << 4000000 << QByteArray("3600");
    }
    void voiceSeconds()
    {
        QFETCH(int, ms);
        QFETCH(QByteArray, sent);
        OpsFixture f;
        QTemporaryDir dir;
        // A voice message is sent from a path, so the file has to be written and closed before the
        // send, and the temporary directory has to last until the send is over.
        const QString path = dir.filePath("v.m4a");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("VOICE");
        file.close();
        const ChatMessage m = await(f.chat.conversationOps().sendVoice(
            testRequests(), f.conv, path, "v.m4a", QString("audio/mp4"), std::chrono::milliseconds(ms)));
        QCOMPARE(m.type(), QString("voice"));
        QCOMPARE(m.body(), QString("Voice message"));
        // The line breaks on both sides are part of the match, so "59" can't pass for "59.9" and
        // "1" can't pass for a longer number.
        QVERIFY(f.last().body.contains(QByteArray("name=\"duration_seconds\"\r\n\r\n" + sent + "\r\n")));
        QCOMPARE(m.durationSeconds(), std::optional<qint64>(sent.toLongLong()));
    }

    // An upload whose connection fails before all of its body left cannot
    // have been stored: it is sent once more after 600 ms. Once the whole
    // body left it may have been stored, and it is not sent again; nor is
    // one the service refused, whatever its text. The body is far larger
    // than what the sockets between the two ends can hold, so a drop while
    // it is read is a drop before it all left.
    void uploadRetriedOnlyBeforeWholeBodyLeft_data()
    {
        QTest::addColumn<DevFault>("fault");
        QTest::addColumn<bool>("retried");
        QTest::addColumn<int>("stored");
        QTest::newRow("dropped before the head") << DevFault::dropReading(-1).once() << true << 1;
        // The drop comes after 256 KiB of a 16 MiB body. once() leaves the second attempt alone,
        // so it goes through and stores one message.
        QTest::newRow("dropped in the middle of the body") << DevFault::dropReading(256 * 1024).once() << true << 1;
        // The client sees the same as in the row below: the whole body left and no reply came.
        // Here nothing was stored and there one message was, and since the client can't know
        // which, it retries neither.
        QTest::newRow("dropped after the whole body") << DevFault::drop().once() << false << 0;
        QTest::newRow("dropped before the reply") << DevFault::dropAfterHandling().once() << false << 1;
        // The text reads like a connection failure on purpose: whether to retry must be decided by
        // how the exchange ended and not by words in an error message.
        QTest::newRow("refusal whatever its text")
            << DevFault::withStatus(500, q("{'message':'connection reset by the storage'}").toUtf8()).once() << false
            << 0;
    }
    void uploadRetriedOnlyBeforeWholeBodyLeft()
    {
        QFETCH(DevFault, fault);
        QFETCH(bool, retried);
        QFETCH(int, stored);
        OpsFixture f;
        f.http().setFault("POST", "/api/conversations/{id}/attachments", fault);
        const QByteArray bytes(16 * 1024 * 1024, 'x');
        QList<double> progress;
        QElapsedTimer clock;
        clock.start();
        bool ok = true;
        try {
            await(f.chat.conversationOps().sendAttachment(testRequests(), f.conv, bytes, std::nullopt, "f.bin",
                                                          std::nullopt, QString(), "file", std::nullopt,
                                                          [&](double p) { progress.append(p); }));
        } catch (const std::exception &) {
            ok = false;
        }
        // A retried upload succeeds, because the fault is used up, and one that is not retried
        // fails. The same flag therefore tells both.
        QCOMPARE(ok, retried);
        // 0.01 as each attempt starts, and once more before the second.
        QCOMPARE(progress.count(0.01), retried ? 3 : 1);
        // Only a lower limit, since the time also covers both transfers of the body.
        if (retried)
            QVERIFY2(clock.elapsed() >= 600, QByteArray::number(clock.elapsed()).constData());
        // A retried upload leaves 1 and not 2, so the dropped first attempt stored nothing. With
        // dropAfterHandling the message is stored although the caller got a failure.
        QCOMPARE(f.env.server().chat.messages.value(f.conv).size(), stored);
    }

    // A server that ends every connection on the client's first bytes, the
    // start of its TLS handshake: no byte of the request can have left the
    // client, so the upload is tried once more after 600 ms.
    void uploadRetriedWhenNeverSent()
    {
        // The server below reacts to the first bytes of a TLS handshake, so without TLS support in
        // Qt there would be nothing to test.
        NEED_OR_SKIP(QSslSocket::supportsSsl(), QStringLiteral("a TLS backend"));
        OpsFixture f;
        QTcpServer closer;
        QVERIFY(closer.listen(QHostAddress::LocalHost));
        int connections = 0;
        QObject::connect(&closer, &QTcpServer::newConnection, [&] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket *s = closer.nextPendingConnection()) {
                ++connections;
                // Waits for the first bytes before cutting the connection, so the failure comes
                // during the handshake and not while connecting. deleteLater() is used because
                // this runs inside the socket's own signal.
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    s->abort();
                    s->deleteLater();
                });
            }
        });
        // The https scheme makes the client begin with a handshake, which the plain TCP server
        // never answers. The client picks the new address up although it was built earlier.
        ApiConfig::setBaseUrlOverride(QStringLiteral("https://127.0.0.1:%1/api").arg(closer.serverPort()));
        QList<double> progress;
        QElapsedTimer clock;
        clock.start();
        QString failure;
        try {
            await(f.chat.conversationOps().sendAttachment(testRequests(), f.conv, QByteArray(256 * 1024, 'x'),
                                                          std::nullopt, "f.bin", std::nullopt, QString(), "file",
                                                          std::nullopt, [&](double p) { progress.append(p); }));
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        // Put back before the checks: a failed QVERIFY returns from the test at once, and the
        // override would then stay in place.
        ApiConfig::setBaseUrlOverride(f.env.server().apiBase());
        QVERIFY(!failure.isEmpty());
        // Allows 10 ms less than the 600 ms pause, as timers can fire slightly early.
        QVERIFY2(clock.elapsed() >= 590, QByteArray::number(clock.elapsed()).constData());
        QCOMPARE(progress.count(0.01), 3);
        // At least one connection per attempt. It is a lower limit because the network layer may
        // open more connections than there are attempts.
        QVERIFY(connections >= 2);
    }

    void reactions()
    {
        OpsFixture f;
        const qint64 mid = f.env.server().chat.addMessage(f.conv, f.bob, "React to me");
        const auto groups = await(f.chat.conversationOps().react(testRequests(), f.conv, mid, "👍"));
        // One reaction in all, and the last value is true because it is Alice's own. The scripted
        // reply below says nothing about that, and the value is then false.
        QCOMPARE(groups, QList<MessageReactionGroup>({MessageReactionGroup("👍", 1, true)}));
        QCOMPARE(bodyOf(f.last()), QJsonObject({{"emoji", "👍"}}));
        QCOMPARE(f.last().path, f.fill("/api/conversations/{conv}/messages/") + QString::number(mid) + "/react");
        QVERIFY(!f.chat.cachedMessages(f.conv)); // the screen's actions write the groups

        // A message nobody shows: the service's groups all the same.
        f.script("POST", "/conversations/{id}/messages/{m}/react",
                 QJsonObject{{"reactions", QJsonArray{QJsonObject{{"emoji", "🔥"}, {"count", 2}}, 7}}});
        // Message 123 does not exist on the server; the scripted reply makes that unimportant. The
        // 7 in its list is not an object and is skipped without failing the call.
        const auto other = await(f.chat.conversationOps().react(testRequests(), f.group, 123, "🔥"));
        QCOMPARE(other, QList<MessageReactionGroup>({MessageReactionGroup("🔥", 2, false)}));
        QVERIFY(!f.chat.cachedMessages(f.group));

        // A group that fails to read fails the operation.
        f.script("POST", "/conversations/{id}/messages/{m}/react",
                 QJsonObject{{"reactions", QJsonArray{QJsonObject{{"emoji", "🔥"}, {"count", "many"}}}}});
        // An object with an unreadable count fails the whole call, while an entry that is no
        // object is skipped. failureText() starts with "other:" here, unlike the "message #status"
        // of a refusal.
        QVERIFY(failureText([&] {
                    await(f.chat.conversationOps().react(testRequests(), f.conv, mid, "🔥"));
                }).startsWith("other:"));
    }

    void deletions_data()
    {
        QTest::addColumn<QJsonObject>("reply"); // empty: the devserver answers
        QTest::addColumn<QList<qint64>>("result");
        // A reply that does not name the deleted ids counts as having deleted all that were asked
        // for, here 5 and 6. When it does name them, as below, only those are returned.
        QTest::newRow("without deleted_ids") << QJsonObject{{"ok", true}} << QList<qint64>{5, 6};
        QTest::newRow("subset reported") << QJsonObject{{"deleted_ids", QJsonArray{5}}} << QList<qint64>{5};
        // An id given as text is read as a number, and ids that are not positive are dropped: "6",
        // 0, -2 gives just 6.
        QTest::newRow("text ids") << QJsonObject{{"deleted_ids", QJsonArray{"6", 0, -2}}} << QList<qint64>{6};
    }
    void deletions()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QList<qint64>, result);
        OpsFixture f;
        f.script("POST", "/conversations/{id}/messages/delete", reply);
        QCOMPARE(await(f.chat.conversationOps().deleteMessages(testRequests(), f.conv, {5, 6})), result);
    }

    void deletionRules()
    {
        OpsFixture f;
        // With no valid id left after filtering, the result is an empty list and nothing is sent.
        // The log being still empty is the proof.
        QCOMPARE(await(f.chat.conversationOps().deleteMessages(testRequests(), f.conv, {0, -5})), QList<qint64>());
        QVERIFY(f.http().requests().isEmpty());

        // The devserver deletes only the caller's own messages.
        DevChatState &st = f.env.server().chat;
        const qint64 mine = st.addMessage(f.conv, f.alice, "mine");
        const qint64 theirs = st.addMessage(f.conv, f.bob, "theirs");
        // The result follows what the server reports as deleted, not what was asked for, so a
        // caller must remove only the returned ids from its view.
        QCOMPARE(await(f.chat.conversationOps().deleteMessages(testRequests(), f.conv, {mine, theirs})),
                 QList<qint64>{mine});
        QVERIFY(!st.findMessage(f.conv, mine));
        QVERIFY(st.findMessage(f.conv, theirs));
    }

    void clearHistoryFailsOnRefusal()
    {
        OpsFixture f;
        f.env.server().chat.addMessage(f.conv, f.bob, "old");
        // Only the first clear is refused; the second one below reaches the dev server and does
        // the work.
        f.http().setFault("POST", "/api/conversations/{id}/clear", DevFault::withStatus(500).once());
        QVERIFY(failureText([&] {
                    await(f.chat.conversationOps().clearHistory(testRequests(), f.conv));
                }).endsWith("#500"));
        // The history is asked for again after each clear, so the counts 1 and 0 show that a
        // refused clear removes nothing.
        QCOMPARE(await(f.chat.conversationOps().messages(testRequests(), f.conv)).messages.size(), 1);
        await(f.chat.conversationOps().clearHistory(testRequests(), f.conv));
        QCOMPARE(await(f.chat.conversationOps().messages(testRequests(), f.conv)).messages.size(), 0);
    }

    void missingMessageFailsTheSend()
    {
        OpsFixture f;
        // The reply has status 200, but its message is text where an object is needed. A success
        // status alone is not enough for a send to count as sent.
        f.script("POST", "/conversations/{id}/messages", QJsonObject{{"message", "sent"}});
        QVERIFY(failureText([&] {
                    await(f.chat.conversationOps().sendMessage(testRequests(), f.conv, "x", "tmp--1"));
                }).startsWith("other:"));
        QVERIFY(!f.chat.cachedMessages(f.conv));
    }

    // The same GET asked for while one is under way joins it: one request.
    // A caller whose owner goes is cancelled alone; the request ends only
    // when every caller's owner has gone.
    void identicalGetsJoin_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("user search") << "users";
        QTest::newRow("a group") << "group";
        QTest::newRow("channel lists") << "channels";
    }
    void identicalGetsJoin()
    {
        QFETCH(QString, what);
        OpsFixture f;
        const QString route = what == "users" ? "/api/users" : what == "group" ? "/api/groups/{id}" : "/api/channels";
        // This lambda is a coroutine and reads its captures through the closure, so the closure
        // must outlive the tasks it starts. The owner is a parameter taken by value and is
        // therefore kept with the task itself.
        const auto ask = [&](RequestOwner owner) -> QCoro::Task<int> {
            if (what == "users") {
                const QList<User> found = co_await f.chat.users().search(owner, QStringLiteral("bo"));
                co_return int(found.size());
            }
            if (what == "group") {
                const Conversation group = co_await f.chat.groups().getGroup(owner, f.group);
                co_return int(group.users().size());
            }
            const ChannelLists lists = co_await f.chat.channels().listChannels(owner);
            co_return int(lists.mine.size() + lists.discover.size());
        };
        // What the call gives when nothing is joined. The joined caller below must get the same,
        // and the log is cleared so that this request is not counted.
        const int alone = await(ask(f.chat.ownRequests()));
        f.http().clearRequests();

        // Keeps the first request open for 300 ms, long enough for the second caller to ask and
        // for the first owner to go.
        f.http().setFault("GET", route, DevFault::delay(300).once());
        // Held by pointer so that the test can end this owner at a chosen moment with reset().
        auto first = std::make_unique<RequestScope>();
        RequestScope second;
        QCoro::Task<int> a = ask(*first);
        QCoro::Task<int> b = ask(second);
        QTRY_COMPARE_WITH_TIMEOUT(f.http().requests().size(), 1, 3000);
        first.reset();
        QCOMPARE(await(std::move(b)), alone);
        QVERIFY_THROWS_EXCEPTION(AppError, await(std::move(a)));
        // Counted again at the end, because the earlier check passes as soon as one request has
        // arrived and would not see a second one coming later.
        QCOMPARE(f.http().requests().size(), 1);
        // The first owner's leaving did not break the connection off, since the second caller was
        // still waiting on it.
        QCOMPARE(f.http().abandonedRequests(), quint64(0));

        // Every owner gone: the request ends at the service too.
        f.http().setFault("GET", route, DevFault::hang().once());
        auto only = std::make_unique<RequestScope>();
        QCoro::Task<int> c = ask(*only);
        // Two, because the log still holds the joined request. It also shows that a finished
        // request is not joined: a new call sends a new one.
        QTRY_COMPARE_WITH_TIMEOUT(f.http().requests().size(), 2, 3000);
        only.reset();
        QVERIFY_THROWS_EXCEPTION(AppError, await(std::move(c)));
        // The server notices the broken connection a little later than the client gives up, so the
        // count is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(f.http().abandonedRequests(), quint64(1), 3000);
    }

    void startAndUsers()
    {
        OpsFixture f;
        const Conversation c = await(f.chat.conversationOps().startConversation(testRequests(), f.carol));
        QVERIFY(c.id() > 0);
        // Starting a chat that exists already returns it, so the operation can be repeated without
        // making a second one.
        QCOMPARE(await(f.chat.conversationOps().startConversation(testRequests(), f.carol)).id(), c.id());
        f.script("POST", "/conversations/start", QJsonObject{{"ok", true}});
        // There is no "#status" at the end, because the server answered with 200 and the failure
        // lies in reading the reply.
        QCOMPARE(failureText([&] { await(f.chat.conversationOps().startConversation(testRequests(), f.carol)); }),
                 QString("Invalid conversation response"));

        f.http().clearRequests();
        const QList<User> all = await(f.chat.users().search(testRequests(), "   "));
        // A search text of only spaces is trimmed to nothing and then no query is sent at all. The
        // two users found are Bob and Carol; Alice is not in her own results.
        QVERIFY(f.last().rawQuery.isEmpty());
        QCOMPARE(all.size(), 2);
        const QList<User> some = await(f.chat.users().search(testRequests(), " car "));
        QCOMPARE(f.last().queryValue("q"), QString("car"));
        QCOMPARE(some.size(), 1);
        QCOMPARE(some.first().id(), f.carol);
    }

    void groupReplies_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("outcome"); // the group's name, "none", or the failure

        const QJsonObject g{{"id", 5}, {"type", "group"}, {"name", "G"}};
        // The group is accepted under "group" as well as under "conversation".
        QTest::newRow("get under group") << "get" << QJsonObject{{"group", g}} << "G";
        QTest::newRow("get none") << "get" << QJsonObject{{"conversation", QJsonValue()}} << "Invalid group response";
        QTest::newRow("create not an object")
            << "create" << QJsonObject{{"conversation", 5}} << "Invalid group response";
        QTest::newRow("add members empty") << "add" << QJsonObject{} << "Invalid group response";
        QTest::newRow("avatar delete") << "deleteAvatar" << QJsonObject{} << "Invalid group response";
        // A rename reply without a group is not a failure. The result is built from the request
        // instead: name "Renamed", id 5, type group and no users, so a caller must not take its
        // member list as the real one.
        QTest::newRow("rename fallback") << "rename" << QJsonObject{{"ok", true}} << "Renamed/5/group/0";
        QTest::newRow("rename reply") << "rename" << QJsonObject{{"conversation", g}} << "G";
        // Having no group in the reply is a normal result for a removal, so the operation returns
        // an optional. A group under "group" is not looked at here.
        QTest::newRow("remove reads only conversation") << "remove" << QJsonObject{{"group", g}} << "none";
        QTest::newRow("remove") << "remove" << QJsonObject{{"conversation", g}} << "G";
    }
    void groupReplies()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, outcome);
        OpsFixture f;
        QString got;
        const auto name = [](const Conversation &c) { return c.name(); };
        try {
            if (op == "get") {
                f.script("GET", "/groups/{id}", reply);
                got = name(await(f.chat.groups().getGroup(testRequests(), 5)));
            } else if (op == "create") {
                f.script("POST", "/groups", reply);
                got = name(await(f.chat.groups().createGroup(testRequests(), "G", {f.bob})));
            } else if (op == "add") {
                f.script("POST", "/groups/{id}/members", reply);
                got = name(await(f.chat.groups().addGroupMembers(testRequests(), 5, {f.bob})));
            } else if (op == "deleteAvatar") {
                f.script("DELETE", "/groups/{id}/avatar", reply);
                got = name(await(f.chat.groups().deleteGroupAvatar(testRequests(), 5)));
            } else if (op == "rename") {
                f.script("PATCH", "/groups/{id}", reply);
                const Conversation c = await(f.chat.groups().renameGroup(testRequests(), 5, "Renamed"));
                // Only the fallback row's reply has "ok", and only there are the id, type and user
                // count compared besides the name.
                got = reply.contains("ok")
                          ? QStringLiteral("%1/%2/%3/%4").arg(c.name()).arg(c.id()).arg(c.type()).arg(c.users().size())
                          : c.name();
            } else if (op == "remove") {
                f.script("DELETE", "/groups/{id}/members/{u}", reply);
                const auto c = await(f.chat.groups().removeGroupMember(testRequests(), 5, f.bob));
                got = c ? c->name() : QStringLiteral("none");
            }
        } catch (const ApiException &e) {
            // These failures are made on the client from a 200 reply, so they carry neither a
            // status nor a code from the server.
            QCOMPARE(e.statusCode(), 0);
            QVERIFY(!e.code());
            got = e.message();
        }
        QCOMPARE(got, outcome);
    }

    void groupsOnTheDevserver()
    {
        OpsFixture f;
        const Conversation g = await(f.chat.groups().createGroup(testRequests(), "Team", {f.bob}));
        QCOMPARE(g.name(), QString("Team"));
        // Only Bob was named, so the second member is Alice: the creator is added by the server.
        QCOMPARE(g.users().size(), 2);
        QCOMPARE(await(f.chat.groups().addGroupMembers(testRequests(), g.id(), {f.carol})).users().size(), 3);
        QCOMPARE(await(f.chat.groups().renameGroup(testRequests(), g.id(), "Crew")).name(), QString("Crew"));
        QCOMPARE(await(f.chat.groups().getGroup(testRequests(), g.id())).name(), QString("Crew"));

        // The avatar reply carries the group under "group".
        const Conversation withAvatar =
            await(f.chat.groups().uploadGroupAvatar(testRequests(), QByteArray("JPEG"), g.id()));
        QVERIFY(withAvatar.avatarUrl());
        // The call gives only bytes and a group id. The file name avatar.jpg and the JPEG type are
        // supplied by the operation.
        QVERIFY(f.last().body.contains("name=\"avatar\"; filename=\"avatar.jpg\""));
        QVERIFY(f.last().body.contains("Content-Type: image/jpeg"));
        QVERIFY(!await(f.chat.groups().deleteGroupAvatar(testRequests(), g.id())).avatarUrl());

        QVERIFY(await(f.chat.groups().removeGroupMember(testRequests(), g.id(), f.carol)));
        // Leaving yourself gives no group back.
        QVERIFY(!await(f.chat.groups().removeGroupMember(testRequests(), g.id(), f.alice)));
        // The group still exists after Alice leaves: the answer is 403 for a non-member and not
        // 404.
        QCOMPARE(failureText([&] { await(f.chat.groups().getGroup(testRequests(), g.id())); }),
                 QString("You are not a member of this conversation. #403"));
        // Outsiders neither see nor change a group.
        const qint64 foreign = f.env.server().chat.addConversation({f.bob, f.carol}, "group", "Theirs");
        QVERIFY(failureText([&] {
                    await(f.chat.groups().addGroupMembers(testRequests(), foreign, {f.alice}));
                }).endsWith("#403"));
        // Looks at the server's member list, to be sure that the refused call did not let Alice
        // add herself.
        QCOMPARE(f.env.server().chat.conversations[foreign].members.size(), 2);
    }

    void channels()
    {
        OpsFixture f;
        const Conversation mine = await(f.chat.channels().createChannel(testRequests(), " News ", " newsdesk ", ""));
        QCOMPARE(mine.name(), QString("News"));
        const qint64 bobs = f.env.server().chat.addConversation({f.bob}, "channel", "Bob's");
        ChannelLists lists = await(f.chat.channels().listChannels(testRequests()));
        QCOMPARE(lists.mine.size(), 1);
        QCOMPARE(lists.mine.first().id(), mine.id());
        // Bob's channel is offered for discovery, while the one Alice made is listed only as hers.
        QCOMPARE(lists.discover.size(), 1);

        QVERIFY(failureText([&] { await(f.chat.channels().muteChannel(testRequests(), bobs)); }).endsWith("#403"));
        QCOMPARE(await(f.chat.channels().subscribeChannel(testRequests(), bobs)).id(), bobs);
        // Both calls return whether the channel is muted afterwards, not whether the call worked:
        // true here and false for the unmute below.
        QCOMPARE(await(f.chat.channels().muteChannel(testRequests(), bobs)), true);
        QCOMPARE(await(f.chat.channels().unmuteChannel(testRequests(), bobs)), false);
        await(f.chat.channels().leaveChannel(testRequests(), bobs));
        QCOMPARE(f.last().path, "/api/channels/" + QString::number(bobs) + "/leave");
        QVERIFY(f.last().body.isEmpty());
        // After leaving, Bob's channel is back among those to discover.
        lists = await(f.chat.channels().listChannels(testRequests()));
        QCOMPARE(lists.discover.size(), 1);
        // Subscribers don't post.
        await(f.chat.channels().subscribeChannel(testRequests(), bobs));
        QVERIFY(failureText([&] {
                    await(f.chat.conversationOps().sendMessage(testRequests(), bobs, "hi", "tmp--1"));
                }).endsWith("#403"));
    }

    void channelReplies()
    {
        OpsFixture f;
        // The number 1 is taken as true. A reply without the field counts as not muted, even for a
        // mute call, so the result follows the reply and not the request.
        f.script("POST", "/channels/{id}/mute", QJsonObject{{"notifications_muted", 1}});
        QCOMPARE(await(f.chat.channels().muteChannel(testRequests(), 3)), true);
        f.script("POST", "/channels/{id}/unmute", QJsonObject{{"notifications_muted", false}});
        QCOMPARE(await(f.chat.channels().unmuteChannel(testRequests(), 3)), false);
        f.script("POST", "/channels/{id}/mute", QJsonObject{});
        QCOMPARE(await(f.chat.channels().muteChannel(testRequests(), 3)), false);
        // Subscribing does not accept a reply under "group", although reading a group does.
        f.script("POST", "/channels/{id}/subscribe", QJsonObject{{"group", QJsonObject{{"id", 3}}}});
        QVERIFY(
            failureText([&] { await(f.chat.channels().subscribeChannel(testRequests(), 3)); }).startsWith("other:"));
        f.script("POST", "/channels", QJsonObject{{"conversation", "x"}});
        QVERIFY(failureText([&] {
                    await(f.chat.channels().createChannel(testRequests(), "N", "", ""));
                }).startsWith("other:"));
        f.script("GET", "/channels", QJsonObject{{"mine", QJsonObject{}}});
        QVERIFY(failureText([&] { await(f.chat.channels().listChannels(testRequests())); }).startsWith("other:"));
        // A missing "mine" is an empty list, whereas the "mine" of the wrong type above fails the
        // call. In "discover" the entry 1 is skipped and the object with id 4 is kept.
        f.script("GET", "/channels", QJsonObject{{"discover", QJsonArray{1, QJsonObject{{"id", 4}}}}});
        const ChannelLists l = await(f.chat.channels().listChannels(testRequests()));
        QCOMPARE(l.mine.size(), 0);
        QCOMPARE(l.discover.size(), 1);
    }

    void appInfo_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("read"); // "fails" or id/name/type/emoji/verified/pinned/description
        // The id 7.9 is cut to 7. Missing fields get their defaults, and the final "-" is written
        // by the test for an app without a description.
        QTest::newRow("defaults") << QJsonObject{{"id", 7.9}} << "7/App/webapp/🎮/0/0/-";
        // The number 1 counts as a set flag, and a description of 5 is read as the text "5".
        QTest::newRow("full") << QJsonObject{{"id", 8},          {"name", "Quiz"},
                                             {"type", "game"},   {"avatar_emoji", "🧠"},
                                             {"is_verified", 1}, {"pinned", true},
                                             {"description", 5}}
                              << "8/Quiz/game/🧠/1/1/5";
        QTest::newRow("text flag is no flag")
            << QJsonObject{{"id", 1}, {"is_verified", "1"}, {"pinned", "true"}} << "1/App/webapp/🎮/0/0/-";
        QTest::newRow("id missing") << QJsonObject{{"name", "A"}} << "fails";
        // The id is the one field that must be there, and it must be a number: "7" is not
        // converted.
        QTest::newRow("id as text") << QJsonObject{{"id", "7"}} << "fails";
        QTest::newRow("name not text") << QJsonObject{{"id", 1}, {"name", 3}} << "fails";
        QTest::newRow("type not text") << QJsonObject{{"id", 1}, {"type", true}} << "fails";
        // Null is treated like a missing field, while a value of the wrong type, such as the name
        // 3 above, fails.
        QTest::newRow("null name is default")
            << QJsonObject{{"id", 1}, {"name", QJsonValue()}} << "1/App/webapp/🎮/0/0/-";
    }
    void appInfo()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, read);
        QString got;
        try {
            const YurnteskAppInfo a = YurnteskAppInfo::fromJson(json);
            // Name, type and emoji are filled in by one arg() call, so a percent sign in one of
            // them can't be taken for a later placeholder.
            got = QStringLiteral("%1/%2/%3/%4/%5/%6/%7")
                      .arg(a.id)
                      .arg(a.name, a.type, a.avatarEmoji)
                      .arg(int(a.isVerified))
                      .arg(int(a.pinned))
                      .arg(a.description.value_or("-"));
        } catch (const JsonRead::FormatError &) {
            got = "fails";
        }
        QCOMPARE(got, read);
    }

    void appDirectory()
    {
        OpsFixture f;
        const QList<YurnteskAppInfo> apps = await(f.chat.apps().listApps(testRequests()));
        QVERIFY(apps.size() >= 3);
        const qint64 id = apps.first().id;
        QVERIFY(!apps.first().pinned);
        // Returns the state after the call, and the next listing confirms that the server kept it.
        QCOMPARE(await(f.chat.apps().togglePinApp(testRequests(), id, false)), true);
        QVERIFY(await(f.chat.apps().listApps(testRequests())).first().pinned);
        QCOMPARE(await(f.chat.apps().togglePinApp(testRequests(), id, true)), false);
        const QJsonObject launch = await(f.chat.apps().openApp(testRequests(), id));
        QCOMPARE(launch.value("mode").toString(), QString("game"));
        QVERIFY(launch.value("url").toString().startsWith("http://127.0.0.1:"));

        f.script("POST", "/apps/{id}/pin", QJsonObject{{"pinned", 1}});
        // The number 1 does not count as true here, unlike the muted flag of channels, so a pin
        // answered this way is reported as not pinned.
        QCOMPARE(await(f.chat.apps().togglePinApp(testRequests(), id, false)), false);
        f.script("GET", "/apps", QJsonObject{{"apps", QJsonValue()}});
        // A null list is an empty directory. A list of the wrong type, as below, fails the call.
        QCOMPARE(await(f.chat.apps().listApps(testRequests())).size(), 0);
        f.script("GET", "/apps", QJsonObject{{"apps", "x"}});
        QVERIFY(failureText([&] { await(f.chat.apps().listApps(testRequests())); }).startsWith("other:"));
    }

    // An entry that cannot be read is left out wherever it stands; the
    // others keep their order.
    void appDirectoryEntries_data()
    {
        QTest::addColumn<QJsonArray>("apps");
        QTest::addColumn<QString>("ids");
        const QJsonObject one{{"id", 1}, {"name", "One"}};
        const QJsonObject two{{"id", 2}};
        QTest::newRow("no id in the middle") << QJsonArray{one, QJsonObject{{"name", "x"}}, two} << "1,2";
        QTest::newRow("id as text") << QJsonArray{one, QJsonObject{{"id", "3"}}, two} << "1,2";
        QTest::newRow("name not text") << QJsonArray{one, QJsonObject{{"id", 3}, {"name", 5}}, two} << "1,2";
        QTest::newRow("type not text first") << QJsonArray{QJsonObject{{"id", 3}, {"type", false}}, one, two} << "1,2";
        QTest::newRow("not objects") << QJsonArray{7, one, "junk", QJsonValue(), two} << "1,2";
        // YurnteskAppInfo::fromJson throws on an entry like this, but the listing drops it and
        // goes on, so a directory of only bad entries is empty and not a failure.
        QTest::newRow("all bad") << QJsonArray{QJsonObject{{"name", "x"}}} << "";
    }
    void appDirectoryEntries()
    {
        QFETCH(QJsonArray, apps);
        QFETCH(QString, ids);
        OpsFixture f;
        f.script("GET", "/apps", QJsonObject{{"apps", apps}});
        QStringList got;
        for (const YurnteskAppInfo &a : await(f.chat.apps().listApps(testRequests())))
            got << QString::number(a.id);
        QCOMPARE(got.join(','), ids);
    }

    void usersAndContacts()
    {
        OpsFixture f;
        QCOMPARE(await(f.chat.users().fetchUser(testRequests(), f.bob)).name(), QString("Bob"));
        QCOMPARE(f.last().path, "/api/users/" + QString::number(f.bob));
        // An array in place of the user object is treated like a user that isn't there, and the
        // failure carries no status.
        f.script("GET", "/users/{id}", QJsonObject{{"user", QJsonArray{}}});
        QCOMPARE(failureText([&] { await(f.chat.users().fetchUser(testRequests(), f.bob)); }),
                 QString("User not found"));

        f.env.server().users[f.carol].phone = "+44 7700 900123";
        const QList<User> found =
            await(f.chat.users().matchContacts(testRequests(), {"07700900123", "12"}, QString("+44")));
        QVERIFY(found.isEmpty() || found.first().id() == f.carol);
        f.script(
            "POST", "/users/match-contacts",
            QJsonObject{{"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "D"}}, "junk", QJsonObject{{"id", 5}}}}});
        // Of the three entries "junk" is skipped, and the object with nothing but an id is kept,
        // which gives 2.
        QCOMPARE(await(f.chat.users().matchContacts(testRequests(), {"1"}, std::nullopt)).size(), 2);

        f.http().clearRequests();
        // No numbers means no request. The device contacts give none in this test, so that call
        // ends the same way, which the empty log below confirms.
        QCOMPARE(await(f.chat.users().matchContacts(testRequests(), {}, QString("+44"))).size(), 0);
        QCOMPARE(await(f.chat.users().usersFromDeviceContacts(testRequests(), QString("+44"))).size(), 0);
        QVERIFY(f.http().requests().isEmpty());
    }
};

// The main function without a GUI still gives the event loop that await(), the timers and the
// sockets run on, and needs no display. The .moc file is included after it because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ChatOpsTest)
#include "test_chat_ops.moc"
