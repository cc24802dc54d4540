/*
 * Drives real ChatScreenState objects against an in-process test service and checks the shared
 * timeline, the message cache and the service's request log after loads, sends, locks and
 * closings. StateFixture signs alice in, primes the ChatService and then empties the request log,
 * so a test counts just the requests it causes. A test scripts the service (messages, locks,
 * faults), opens one or more screens, awaits their tasks and compares ids, which are positive for
 * the service's messages and negative for local copies. Screens of one conversation share its
 * timeline and composer through the ChatService, so many checks act on one screen and read
 * another. Faults have to be set before the request they should meet, and the log cleared before
 * the step being counted.
 */
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "providers/chat_screen_state.h"
#include "net/api_client.h"
#include "net/service_reach.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_registry.h"
#include "chat/conversation_timeline.h"
#include "services/notifications/notification_service.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPasswordDigestor>
#include <QSignalSpy>

#include <memory>

namespace {

// Counts exact matches. Tests expect 1 from it to prove that a local copy and the service's copy
// of one send were merged; 2 would mean a duplicate, 0 a lost message.
int countBody(const QList<ChatMessage> &list, const QString &body)
{
    return int(std::count_if(list.cbegin(), list.cend(), [&](const ChatMessage &m) { return m.body() == body; }));
}
} // namespace

// Alice, signed in, with a one-to-one chat with bob.
struct StateFixture {
    // Members are built in this order and destroyed in reverse: api needs env, chat holds a
    // pointer to api, and the screen in state holds a pointer to chat. Moving state above chat
    // would let a screen outlive what it points to.
    TestEnv env;
    TempChatStore docs;
    ApiClient api;
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    qint64 alice = 0, bob = 0, conv = 0;
    std::unique_ptr<ChatScreenState> state;
    int pinPrompts = 0;
    // What the fixture's PIN prompt returns. Left empty, it stands for a user who cancels the
    // prompt.
    std::optional<QString> pinAnswer;

    StateFixture()
    {
        // The accounts and the conversation must exist before the token is issued and the list is
        // fetched, since both refer to them. The stored chats are read first, then the service's
        // list is laid over them.
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        conv = s.chat.addConversation({alice, bob});
        api.setTokenInMemory(s.issueToken(alice));
        await(chat.hydrateFromDisk(alice));
        await(chat.conversations(testRequests()));
        // Sign-in and list requests are dropped from the log, so fetches() and posts() start at
        // zero.
        s.http().clearRequests();
    }
    ~StateFixture()
    {
        // The order matters: the screen goes while chat and the service still live, faults are
        // lifted so nothing later is held back, and the short wait runs the event loop so replies
        // under way can land before the store closes.
        state.reset();
        env.server().http().clearFaults();
        QTest::qWait(50);
        docs.close();
    }
    DevService &server() { return env.server(); }
    // The path as the service logs it and matches faults against, with the /api prefix. Requests
    // made through ApiClient in the tests leave the prefix out.
    QString messagesPath() const { return QStringLiteral("/api/conversations/%1/messages").arg(conv); }
    // Covers the time since the last clearRequests(), and includes requests answered by a fault.
    QList<DevRequest> fetches() { return server().http().requestsTo("GET", messagesPath()); }
    QList<DevRequest> posts() { return server().http().requestsTo("POST", messagesPath()); }

    // A screen of the chat, started; `open` keeps it as the fixture's own.
    std::unique_ptr<ChatScreenState> make(bool poll = false)
    {
        ChatScreenArgs args;
        args.conversationId = conv;
        args.facts.title = QStringLiteral("Bob");
        args.facts.peerId = bob;
        const User me = User::fromJson(server().userJson(server().users[alice], true));
        // The screen gets its user from a copy taken here, so a later change to alice on the
        // service, such as setPin(), does not show in it.
        auto made = std::make_unique<ChatScreenState>(
            &chat, testNotifications(), [me] { return std::optional<User>(me); }, args);
        // Installed before start(), so it is in place for whatever start() sets off. The answer is
        // read when the prompt runs, so a test may set pinAnswer after opening. The lambda holds
        // the fixture's address: screens handed out by make() must be destroyed before the
        // fixture.
        made->setPinPrompt([this]() -> QCoro::Task<std::optional<QString>> {
            ++pinPrompts;
            co_return pinAnswer;
        });
        made->start(poll);
        return made;
    }
    ChatScreenState &open(bool poll = false)
    {
        // The new screen is built and started before the old one is destroyed, because make() runs
        // before the assignment releases the previous pointer.
        state = make(poll);
        return *state;
    }
    // Opens the chat and waits for its first load.
    ChatScreenState &openLoaded()
    {
        ChatScreenState &s = open();
        // Both conditions are needed: a logged fetch alone may still be waiting for its reply, and
        // not loading alone may be true before the request has gone out. A timeout just warns, and
        // leaves the failing to the test's own checks. A fetch logged earlier would satisfy the
        // first condition, so clear the log before using this after other requests.
        if (!QTest::qWaitFor([&] { return !fetches().isEmpty() && !s.loading(); }, 5000))
            qWarning("The first load did not end");
        return s;
    }
    void setPin(const QString &pin)
    {
        // A reference into the service's own user record, so the PIN takes effect at once, without
        // a request.
        DevUser &u = server().users[alice];
        u.pinSalt = "0123456789abcdef";
        // Hash function, salt, round count and length have to agree with how the service checks a
        // PIN; otherwise the right PIN would be refused and the unlocking tests would fail.
        u.pinHash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), u.pinSalt, 2000, 32);
    }
    // A lock belongs to a pair of conversation and user, so bob's view of the chat stays open. It
    // sets no PIN: tests that unlock call setPin() as well.
    void lock() { server().chat.locks.insert({conv, alice}); }
};

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name, which then runs once per row. Tests that need the service build their own
// StateFixture, so no messages, locks or faults carry over between them or between rows.
class ChatStateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void replyQuote_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("withSender");
        QTest::addColumn<QString>("quote");

        const QString eighty(80, QLatin1Char('a'));
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
        // The longest body quoted whole is 80 UTF-16 units. One more and the quote keeps 77 units
        // and adds an ellipsis, as the next row shows.
        QTest::newRow("80 units whole") << eighty << "text" << true << QString("↩ Bob: " + eighty);
        QTest::newRow("81 units cut") << eighty + "b"
                                      << "text" << true << QString("↩ Bob: " + QString(77, 'a') + "…");
        // The body has 76 + 2 + 10 = 88 units, so it is cut. Cutting at 77 would keep the first
        // half of the emoji's surrogate pair, so the cut moves back to 76.
        QTest::newRow("emoji at the cut") << QString(76, 'a') + emoji + QString(10, 'c') << "text" << true
                                          << QString("↩ Bob: " + QString(76, 'a') + "…");
        // Here the emoji takes units 76 and 77 and ends exactly at the cut, so it is kept whole.
        QTest::newRow("emoji before the cut") << QString(75, 'a') + emoji + QString(10, 'c') << "text" << true
                                              << QString("↩ Bob: " + QString(75, 'a') + emoji + "…");
        // The blank body trims to nothing, and the message type supplies the words instead.
        QTest::newRow("photo without caption") << "  "
                                               << "image" << true << QString("↩ Bob: Photo");
        // Without a user on the message the quote falls back to "Message" as its name. The body is
        // trimmed here too.
        QTest::newRow("no sender") << " hey "
                                   << "text" << false << QString("↩ Message: hey");
    }
    void replyQuote()
    {
        QFETCH(QString, body);
        QFETCH(QString, type);
        QFETCH(bool, withSender);
        QFETCH(QString, quote);
        ChatMessageData d = listMessage(10, 8, body, std::nullopt, type).data();
        // The sender is attached by hand, so the row without one leaves the user unset and reaches
        // the fallback name.
        if (withSender)
            d.user = User::fromJson(QJsonObject{{"id", 8}, {"name", "Bob"}});
        const ChatMessage replied(d);
        QCOMPARE(ConversationComposer::replyQuote(replied), quote);
        // What is sent as a reply is the quote line, a line break, then the user's own text.
        QCOMPARE(ConversationComposer::quotedText(replied, "text"), quote + "\ntext");
    }

    // A peer's message stored just before the user's own send is still
    // fetched, and shown before it, as the service orders them.
    void cursorSkipsNoPeerMessage()
    {
        StateFixture f;
        const qint64 first = f.server().chat.addMessage(f.conv, f.bob, "hello");
        ChatScreenState &s = f.openLoaded();
        QCOMPARE(messageIds(s.conversation().timeline().messages()), QList<qint64>{first});

        // Stored after the first load, so the screen has not seen it. With ids 1 (hello), 2 (this
        // one) and 3 (the own send), a cursor moved to 3 by the send's confirmation would skip 2
        // for good.
        const qint64 peer = f.server().chat.addMessage(f.conv, f.bob, "sent just before yours");
        await(s.send("mine"));
        const qint64 own = s.conversation().timeline().messages().constLast().id();
        // Guards the scenario itself: if the own message had the lower id, the cursor check below
        // would prove nothing.
        QVERIFY(own > peer);

        f.server().http().clearRequests();
        await(s.load(true));
        QCOMPARE(f.fetches().size(), 1);
        // The cursor stays at the newest message a load brought, not at the newest one in the
        // list. The reply therefore repeats the own message, which must be merged and not added
        // again.
        QCOMPARE(f.fetches().constFirst().queryValue("after_id"), QString::number(first));
        QCOMPARE(messageIds(s.conversation().timeline().messages()), (QList<qint64>{first, peer, own}));
    }

    // The poll brings the peer's message while the own send still travels:
    // the local copy waits at the end and its confirmation takes its place
    // in the service's order.
    void peerMessageFetchedDuringSendKeepsServiceOrder()
    {
        StateFixture f;
        const qint64 first = f.server().chat.addMessage(f.conv, f.bob, "hello");
        ChatScreenState &s = f.openLoaded();
        // Holds back the send's reply so that the load below finishes first.
        f.server().http().setFault("POST", f.messagesPath(), DevFault::delay(400).once());
        // A QCoro task starts running when it is called, so the local copy is in the list before
        // anything is awaited. The task is kept to be awaited later.
        QCoro::Task<void> sending = s.send("mine");
        const qint64 peer = f.server().chat.addMessage(f.conv, f.bob, "while yours travels");
        await(s.load(true));
        QCOMPARE(s.conversation().timeline().messages().size(), 3);
        QCOMPARE(s.conversation().timeline().messages().at(1).id(), peer);
        // A negative id marks the local copy, still unconfirmed and therefore last, whatever ids
        // the fetched messages have.
        QVERIFY(s.conversation().timeline().messages().constLast().id() < 0);
        await(std::move(sending));
        // The confirmed copy still carries its client key, and the service's record is looked up
        // by it. The id thus comes from the service and not from the list under test.
        const qint64 own =
            f.server()
                .chat.findByClientKey(f.conv, *s.conversation().timeline().messages().constLast().clientKey())
                ->id;
        QVERIFY(own > peer);
        QCOMPARE(messageIds(s.conversation().timeline().messages()), (QList<qint64>{first, peer, own}));
        // The next poll changes nothing.
        await(s.load(true));
        QCOMPARE(messageIds(s.conversation().timeline().messages()), (QList<qint64>{first, peer, own}));
    }

    // A full page asked for before a send lands after its confirmation: the
    // sent message stays unless the page itself deletes it or clears the chat.
    void pageAskedBeforeSendKeepsTheSent_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("kept");
        QTest::newRow("plain page") << QString() << true;
        QTest::newRow("page deletes it") << QStringLiteral("deleted_ids") << false;
        QTest::newRow("page clears the chat") << QStringLiteral("cleared") << false;
    }
    void pageAskedBeforeSendKeepsTheSent()
    {
        QFETCH(QString, extra);
        QFETCH(bool, kept);
        StateFixture f;
        const qint64 first = f.server().chat.addMessage(f.conv, f.bob, "hello");
        ChatScreenState &s = f.openLoaded();
        // The page as the service answered it before the send.
        const QString path = QStringLiteral("/conversations/%1/messages").arg(f.conv);
        // Fetched straight through the ApiClient, so no timeline takes it in. It holds "hello" but
        // not the message sent next, which makes it out of date by the time it is replayed.
        QJsonObject page = await(f.api.get(testRequests(), path));
        await(s.send("mine"));
        const qint64 own = s.conversation().timeline().messages().constLast().id();
        QVERIFY(own > first);
        // Turns the old page into one that names the sent message as deleted, or one that marks
        // the chat as cleared. The plain row leaves it untouched.
        if (extra == QLatin1String("deleted_ids"))
            page.insert(extra, QJsonArray{own});
        else if (!extra.isEmpty())
            page.insert(extra, true);

        // Another screen of the chat shows what the late page leaves.
        std::unique_ptr<ChatScreenState> other = f.make();
        // The second screen's opening load has to end first, or it could use up the one-time fault
        // meant for the load below.
        QTRY_VERIFY_WITH_TIMEOUT(!other->loading(), 5000);

        const QByteArray body = QJsonDocument(page).toJson(QJsonDocument::Compact);
        // Replays the old page as the answer to the next fetch, once.
        f.server().http().setFault("GET", f.messagesPath(), DevFault::withStatus(200, body).once());
        await(s.load(false));
        // An empty cursor shows that the load asked for a full page. That is the case where a
        // message absent from the reply could be mistaken for a deleted one.
        QCOMPARE(f.fetches().constLast().queryValue("after_id"), QString());
        const QList<qint64> ids = messageIds(s.conversation().timeline().messages());
        QCOMPARE(ids.contains(own), kept);
        // A clearing takes the earlier message too, so its presence is checked just for the other
        // two rows.
        if (extra != QLatin1String("cleared"))
            QVERIFY(ids.contains(first));
        QCOMPARE(messageIds(other->conversation().timeline().messages()), ids);
    }

    // Two screens of one chat show one list: what one sends, loads, deletes
    // or reacts to, the other shows without a request of its own, and a
    // message gone from the list leaves the other's selection.
    void twoScreensShowOneTimeline()
    {
        StateFixture f;
        const qint64 a = f.server().chat.addMessage(f.conv, f.bob, "a");
        const qint64 b = f.server().chat.addMessage(f.conv, f.bob, "b");
        ChatScreenState &one = f.openLoaded();
        f.server().http().clearRequests();
        std::unique_ptr<ChatScreenState> two = f.make();
        // Checked before the event loop runs again, so the second screen shows the shared list and
        // not the result of its own load.
        QCOMPARE(messageIds(two->conversation().timeline().messages()), (QList<qint64>{a, b}));
        // Lets the second screen's opening load end, so the request counts and signals below come
        // from the steps under test.
        QTRY_VERIFY_WITH_TIMEOUT(!two->loading(), 5000);
        two->setSelectionMode(true);
        // Selects the message that is deleted further down, to see it leave the selection of a
        // screen that did not load the deletion itself.
        two->toggleSelected(b);

        QSignalSpy rebuilt(two.get(), &ChatScreenState::changed);
        await(one.send("from the first"));
        const qint64 own = one.conversation().timeline().messages().constLast().id();
        QVERIFY(own > b);
        QCOMPARE(messageIds(two->conversation().timeline().messages()),
                 messageIds(one.conversation().timeline().messages()));
        QVERIFY(rebuilt.size() >= 2); // the local copy, then the service's

        const qint64 c = f.server().chat.addMessage(f.conv, f.bob, "c");
        f.server().chat.deleteMessage(f.conv, b);
        f.server().http().clearRequests();
        await(one.load(true));
        // The single request is the first screen's load; the second screen shows the result
        // without one.
        QCOMPARE(f.fetches().size(), 1);
        QCOMPARE(messageIds(two->conversation().timeline().messages()), (QList<qint64>{a, own, c}));
        QVERIFY(two->selectedIds().isEmpty());
        QCOMPARE(countBody(two->conversation().timeline().messages(), "from the first"), 1);

        // The second's send is the first's too, and settles there when the
        // second closes before its reply: no pending copy waits for a load.
        f.server().http().setFault("POST", f.messagesPath(), DevFault::delay(300).once());
        QCoro::Task<void> sending = two->send("from the second");
        two.reset();
        // Cleared after the second screen is gone, so an empty list of fetches below proves that
        // the send's own reply settled the message.
        f.server().http().clearRequests();
        // The pending copy has a negative id, so this becomes true once the service's copy has
        // replaced it at the end of the list.
        QTRY_VERIFY_WITH_TIMEOUT(one.conversation().timeline().messages().constLast().id() > c, 5000);
        QCOMPARE(countBody(one.conversation().timeline().messages(), "from the second"), 1);
        QCOMPARE(one.conversation().timeline().messages().constLast().sendStatus(), MessageSendStatus::sent);
        QVERIFY(f.fetches().isEmpty());
        // This load may bring the same message again from the service; it must match the copy
        // already there.
        await(one.load(true));
        QCOMPARE(countBody(one.conversation().timeline().messages(), "from the second"), 1);
    }

    // A send that ends while the chat is closed is shown as it ended when
    // the chat opens again: the service's copy once, no pending copy left.
    void reopenedChatShowsSendsSettledWhileClosed_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("confirmed") << false;
        QTest::newRow("dropped") << true;
    }
    void reopenedChatShowsSendsSettledWhileClosed()
    {
        QFETCH(bool, fails);
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "hello");
        f.openLoaded();
        // The drop stays in force until the faults are cleared, so the send cannot succeed by
        // being repeated. The delay makes the confirmation arrive after the screen has closed.
        f.server().http().setFault("POST", f.messagesPath(), fails ? DevFault::drop() : DevFault::delay(300).once());
        f.state->send("while closing");
        f.state.reset();
        // With no screen left, the cache is where the outcome can be read. Waiting for any status
        // but pending covers the confirmed and the failed row alike.
        const auto settled = [&] {
            const auto cached = f.chat.cachedMessages(f.conv);
            return cached && std::any_of(cached->cbegin(), cached->cend(), [](const ChatMessage &m) {
                       return m.body() == QLatin1String("while closing")
                              && m.sendStatus() != MessageSendStatus::pending;
                   });
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000);
        f.server().http().clearFaults();

        ChatScreenState &again = f.open();
        // Checked right after opening, before a reply can arrive, and again after the load, when
        // the service's page has been merged in.
        QCOMPARE(countBody(again.conversation().timeline().messages(), "while closing"), 1);
        const auto sent = std::find_if(again.conversation().timeline().messages().cbegin(),
                                       again.conversation().timeline().messages().cend(),
                                       [](const ChatMessage &m) { return m.body() == QLatin1String("while closing"); });
        // A confirmed send has the service's positive id. A dropped one keeps its local negative
        // id and the failed status, so it can still be retried.
        QCOMPARE(sent->id() > 0, !fails);
        QCOMPARE(sent->sendStatus() == MessageSendStatus::failed, fails);
        QTRY_VERIFY_WITH_TIMEOUT(!again.loading() && !f.fetches().isEmpty(), 5000);
        QCOMPARE(countBody(again.conversation().timeline().messages(), "while closing"), 1);
    }

    // A failed send writes its failed copy once, open screen or closed.
    void failedSendIsStoredOnce_data()
    {
        // 0 sends with the screen open, 1 closes the screen straight after sending, 2 retries a
        // send that has already failed.
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("writes");
        // the pending copy, then the failed one
        QTest::newRow("send, screen open") << 0 << 2;
        QTest::newRow("send, screen closed") << 1 << 2;
        // the retry's pending mark goes to the timeline, not the cache
        QTest::newRow("retry, screen open") << 2 << 1;
    }
    void failedSendIsStoredOnce()
    {
        QFETCH(int, how);
        QFETCH(int, writes);
        StateFixture f;
        ChatScreenState &s = f.openLoaded();
        f.server().http().setFault("POST", f.messagesPath(), DevFault::drop());
        std::optional<qint64> localId;
        QString key;
        // The first failure happens before the spy below is set up, so its two writes are not
        // counted as the retry's.
        if (how == 2) {
            QSignalSpy failed(&s, &ChatScreenState::failedSendSnack);
            await(s.send("again"));
            QCOMPARE(failed.size(), 1);
            // The signal carries the local id and the client key, the two values retryFailed()
            // needs to find the message.
            localId = failed.at(0).at(0).toLongLong();
            key = failed.at(0).at(1).toString();
        }
        QSignalSpy saves(&ChatLocalStore::instance(), &ChatLocalStore::messagesSaveRequested);
        if (how == 0) {
            await(s.send("once"));
        } else if (how == 1) {
            s.send("once");
            f.state.reset();
        } else {
            await(s.retryFailed(*localId, key));
        }
        // In the retry row the cache already holds a failed copy from the first attempt, so this
        // can be true at once. There the awaited retry, and not this wait, marks the end.
        const auto failedInCache = [&] {
            const auto cached = f.chat.cachedMessages(f.conv);
            return cached && !cached->isEmpty() && cached->constLast().sendStatus() == MessageSendStatus::failed;
        };
        QTRY_VERIFY_WITH_TIMEOUT(failedInCache(), 5000);
        // Leaves time for a surplus write to arrive, which would otherwise come after the count.
        QTest::qWait(100);
        // A retry has to replace the failed copy; a second entry would mean it was added beside
        // the old one.
        QCOMPARE(f.chat.cachedMessages(f.conv)->size(), 1);
        int forChat = 0;
        // The store reports saves for any conversation, with the conversation's id as the first
        // argument, so saves for others are left out.
        for (const QList<QVariant> &args : std::as_const(saves))
            forChat += args.at(0).toLongLong() == f.conv ? 1 : 0;
        QCOMPARE(forChat, writes);
    }

    void openingWithCacheAsksForChangesOnly()
    {
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "one");
        const qint64 two = f.server().chat.addMessage(f.conv, f.bob, "two");
        // An earlier screen of the conversation loaded it.
        const MessagesResult page = await(f.chat.conversationOps().messages(testRequests(), f.conv));
        QCOMPARE(page.messages.size(), 2);
        // Fills the conversation's shared timeline as a screen would, without creating one. The
        // returned handle is not kept, yet the screen opened below must still find this list.
        f.chat.openConversations().open(f.conv)->timeline().apply(page, f.alice, false);
        f.server().http().clearRequests();
        ChatScreenState &s = f.open();
        // The conversation's list shows at once, before any reply.
        QCOMPARE(s.conversation().timeline().messages().size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!f.fetches().isEmpty() && !s.loading(), 5000);
        // The cursor is the newest message already held, so nothing the list has is asked for
        // again.
        QCOMPARE(f.fetches().constFirst().queryValue("after_id"), QString::number(two));
    }

    // The home pane and a pushed page of the same chat share one poll: the
    // devserver sees no more fetches than poll intervals went by. Closing
    // one keeps the poll for the other; closing both ends it.
    void onePollPerConversation()
    {
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "hello");
        constexpr int intervalMs = 60;
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<ChatScreenState> pane = f.make(true);
        // Taken while the screen lives but used after both screens are gone, so the conversation
        // has to outlive its screens for the last checks to be valid.
        ConversationTimeline &timeline = pane->conversation().timeline();
        // Set after start() has turned polling on, so the new interval has to reach a poll already
        // running.
        timeline.setPollInterval(std::chrono::milliseconds(intervalMs));
        std::unique_ptr<ChatScreenState> page = f.make(true);
        QVERIFY(pane->conversation().timeline().polling() && page->conversation().timeline().polling());
        // Eight fetches from one poll take about seven intervals, or 420 ms, and the limit below
        // is then 9. Two separate polls would get there in about four intervals, or 240 ms, where
        // the limit is 6, and so fail.
        QTRY_VERIFY_WITH_TIMEOUT(f.fetches().size() >= 8, 5000);
        // One first load, then at most one poll per interval.
        const qint64 intervals = clock.elapsed() / intervalMs;
        // The 2 allows for the first load and for the division rounding down an interval in
        // progress.
        QVERIFY2(f.fetches().size() <= intervals + 2,
                 qPrintable(QString("%1 fetches in %2 intervals").arg(f.fetches().size()).arg(intervals)));

        page.reset();
        QVERIFY(pane->conversation().timeline().polling());
        QSignalSpy ticks(&timeline, &ConversationTimeline::pollTick);
        // The timer must still fire with one screen left; the flag alone would not show that.
        QVERIFY(ticks.wait(10 * intervalMs));

        pane.reset();
        QVERIFY(!timeline.polling());
        const qsizetype seen = f.fetches().size();
        // Five intervals without a tick, and the unchanged fetch count after them, show that the
        // timer has stopped and not merely its requests.
        QVERIFY(!ticks.wait(5 * intervalMs));
        QCOMPARE(f.fetches().size(), seen);
    }

    void pollSkipsWhileLoadRuns()
    {
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "hello");
        // The delay is longer than the 1300 ms wait below, so the opening load is still running
        // through the ticks that fall in it.
        f.server().http().setFault("GET", f.messagesPath(), DevFault::delay(1600).once());
        ChatScreenState &s = f.open(true);
        QVERIFY(s.conversation().timeline().polling());
        QTRY_VERIFY(s.loading());
        QTest::qWait(1300); // two poll ticks and more
        // Ticks during a running load are skipped and not queued: the log holds the opening load
        // alone.
        QCOMPARE(f.fetches().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(s.conversation().timeline().messages().size(), 1, 3000);
        // Once the load is over the poll asks for changes again.
        QTRY_VERIFY_WITH_TIMEOUT(f.fetches().size() >= 2, 3000);
        // The later fetch carries a cursor, so it is a poll for changes and not the opening load
        // repeated.
        QVERIFY(!f.fetches().constLast().queryValue("after_id").isEmpty());
    }

    void deletionsAndClearingWithSelection()
    {
        StateFixture f;
        const qint64 a = f.server().chat.addMessage(f.conv, f.bob, "a");
        const qint64 b = f.server().chat.addMessage(f.conv, f.alice, "b");
        const qint64 c = f.server().chat.addMessage(f.conv, f.bob, "c");
        ChatScreenState &s = f.openLoaded();
        s.setSelectionMode(true);
        s.toggleSelected(a);
        s.toggleSelected(b);

        // Deleted on the service, so the screen learns of it from the next load, as with a
        // deletion made on another device.
        f.server().chat.deleteMessage(f.conv, b);
        await(s.load(true));
        QCOMPARE(messageIds(s.conversation().timeline().messages()), (QList<qint64>{a, c}));
        // Just the deleted message leaves the selection. Selection mode stays on because a is
        // still selected.
        QCOMPARE(s.selectedIds(), QSet<qint64>{a});
        QVERIFY(s.selectionMode());

        // A clearing that comes with a new message still empties everything.
        f.server().chat.clearHistory(f.conv, f.alice);
        f.server().chat.addMessage(f.conv, f.bob, "after");
        await(s.load(true));
        // The message stored after the clearing is not shown by this load either: the clearing
        // wins over what comes with it.
        QVERIFY(s.conversation().timeline().messages().isEmpty());
        QVERIFY(s.selectedIds().isEmpty());
        // Selection mode ends with the list emptied, so the screen is not left selecting among
        // nothing.
        QVERIFY(!s.selectionMode());
    }

    void lockedChatPromptsOnlyOnNonSilentLoads_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("answer"); // the prompt gives the right PIN
        QTest::addColumn<int>("prompts");
        QTest::addColumn<bool>("loaded");

        // The right PIN is ready in this row, so zero prompts and no messages show that a silent
        // load does not ask at all.
        QTest::newRow("silent") << true << true << 0 << false;
        QTest::newRow("non-silent, cancelled") << false << false << 1 << false;
        QTest::newRow("non-silent, unlocked") << false << true << 1 << true;
    }
    void lockedChatPromptsOnlyOnNonSilentLoads()
    {
        QFETCH(bool, silent);
        QFETCH(bool, answer);
        QFETCH(int, prompts);
        QFETCH(bool, loaded);
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "secret");
        f.setPin("4321");
        f.lock();
        // Without this the prompt returns nothing, which is the cancelled row.
        if (answer)
            f.pinAnswer = QStringLiteral("4321");
        ChatScreenState &s = f.openLoaded(); // the opening load is silent
        QCOMPARE(f.pinPrompts, 0);
        // A silent load that meets the lock still reports it, though it asks for no PIN.
        QCOMPARE(s.loadError(), std::optional<QString>(QStringLiteral("This chat is locked.")));

        await(s.load(silent));
        QCOMPARE(f.pinPrompts, prompts);
        QCOMPARE(s.conversation().timeline().messages().size(), loaded ? 1 : 0);
        // Unlocking has to clear the error left by the opening load, while in the other two rows
        // the error stays.
        QCOMPARE(s.loadError().has_value(), !loaded);
        QVERIFY(!s.loading());
    }

    // Locking or unlocking in the list reaches an open screen's header with
    // the list's next reload, once: the conversation takes its list entry.
    void lockFollowsTheList()
    {
        StateFixture f;
        f.setPin("4321");
        ChatScreenState &s = f.openLoaded();
        QVERIFY(!s.conversation().facts().isLocked);
        QSignalSpy changed(&s, &ChatScreenState::changed);
        // Changes the service alone; the open screen knows nothing of it until the list is
        // fetched.
        f.lock();
        await(f.chat.conversations(testRequests()));
        QVERIFY(s.conversation().facts().isLocked);
        QCOMPARE(changed.size(), 1);
        // The signal says which parts changed, and the header has to be among them for the lock to
        // be redrawn.
        QVERIFY(changed.at(0).at(0).value<ChatScreenState::Parts>() & ChatScreenState::Part::Header);
        // The same entry again must not signal, or an unchanged list would redraw the screen at
        // each reload.
        await(f.chat.conversations(testRequests()));
        QCOMPARE(changed.size(), 1);
        f.server().chat.locks.clear();
        await(f.chat.conversations(testRequests()));
        QVERIFY(!s.conversation().facts().isLocked);
        QCOMPARE(changed.size(), 2);
    }

    // A load that gets no reply marks the service out of reach until one
    // does; a refusal is a reply.
    void unreachableUntilAReply()
    {
        StateFixture f;
        ChatScreenState &s = f.openLoaded();
        // The starting point is a service that has answered, so the change below is due to the
        // drop.
        QVERIFY(!s.conversation().timeline().reach().unreachable());
        f.server().http().setFault("GET", f.messagesPath(), DevFault::drop());
        await(s.load(true));
        QVERIFY(s.conversation().timeline().reach().unreachable());
        f.server().http().clearFaults();
        // Refused, but answered: the load fails and the service still counts as within reach.
        // Reach follows the reply and not its success.
        f.server().http().setFault("GET", f.messagesPath(), DevFault::withStatus(403));
        await(s.load(true));
        QVERIFY(!s.conversation().timeline().reach().unreachable());
        f.server().http().clearFaults();
        f.server().http().setFault("GET", f.messagesPath(), DevFault::drop());
        await(s.load(true));
        QVERIFY(s.conversation().timeline().reach().unreachable());
        f.server().http().clearFaults();
        // The second way back into reach is an ordinary successful load.
        await(s.load(true));
        QVERIFY(!s.conversation().timeline().reach().unreachable());
    }

    void serverErrorRetriesOnce_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("loaded");

        // The load sends one request, gets the 503, waits and sends a second, which finds the
        // fault used up and succeeds.
        QTest::newRow("one 503, repeated") << false << 1 << 2 << true;
        // Both the request and its repeat meet a 503, so the error is shown after two requests.
        QTest::newRow("two 503s, error shown") << false << 2 << 2 << false;
        QTest::newRow("silent, never repeated") << true << 1 << 1 << false;
    }
    void serverErrorRetriesOnce()
    {
        QFETCH(bool, silent);
        QFETCH(int, failures);
        QFETCH(int, requests);
        QFETCH(bool, loaded);
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "hello");
        // Consumed by the opening load, which is silent and so does not repeat. The repeat is
        // still unspent when the load under test begins.
        f.server().http().setFault("GET", f.messagesPath(), DevFault::withStatus(503).once());
        ChatScreenState &s = f.openLoaded(); // the opening load meets the first 503
        QVERIFY(s.conversation().timeline().messages().isEmpty());
        f.server().http().clearRequests();

        f.server().http().setFault("GET", f.messagesPath(), DevFault::withStatus(503).count(failures));
        QElapsedTimer clock;
        clock.start();
        await(s.load(silent));
        QCOMPARE(f.fetches().size(), requests);
        // With two requests the pause must lie between them, so the whole load cannot be shorter
        // than it. The silent row has no pause to measure.
        if (requests == 2)
            QVERIFY(clock.elapsed() >= ChatScreenState::kServerRetryDelayMs);
        QCOMPARE(s.conversation().timeline().messages().size(), loaded ? 1 : 0);
        QCOMPARE(s.loadError().has_value(), !loaded);
        // The text comes from the service's own error reply. Reading the optional is fine here, as
        // the check above has already ended the test if it were empty.
        if (!loaded)
            QCOMPARE(*s.loadError(), QStringLiteral("Scripted failure"));

        // The repeat is spent for the life of the screen.
        if (!silent && !loaded) {
            f.server().http().clearRequests();
            // Fails one request only, so a second repeat would succeed and show up as two fetches
            // instead of one.
            f.server().http().setFault("GET", f.messagesPath(), DevFault::withStatus(503).once());
            await(s.load(false));
            QCOMPARE(f.fetches().size(), 1);
        }
    }

    void olderHistoryOnePagePerRequest()
    {
        StateFixture f;
        // Twenty-five messages in pages of 10 give lists of 10, 20 and 25: first m16 to m25, then
        // m6 to m25, then all.
        f.server().chat.pageSize = 10;
        for (int i = 1; i <= 25; ++i)
            f.server().chat.addMessage(f.conv, i % 2 ? f.bob : f.alice, QStringLiteral("m%1").arg(i));
        ChatScreenState &s = f.openLoaded();
        QCOMPARE(s.conversation().timeline().messages().size(), 10);
        QVERIFY(s.conversation().timeline().hasMore());
        f.server().http().clearRequests();

        // Two triggers while one request runs make one request.
        auto first = s.conversation().timeline().loadOlder();
        auto second = s.conversation().timeline().loadOlder();
        QVERIFY(s.conversation().timeline().loadingOlder());
        // The second is awaited first to show that it ends without a request of its own. The list
        // grows by one page, not two.
        await(std::move(second));
        await(std::move(first));
        QCOMPARE(f.fetches().size(), 1);
        QCOMPARE(s.conversation().timeline().messages().size(), 20);
        QVERIFY(s.conversation().timeline().hasMore());

        await(s.conversation().timeline().loadOlder());
        QCOMPARE(s.conversation().timeline().messages().size(), 25);
        // The last page brings 5 messages and the service has none before them.
        QVERIFY(!s.conversation().timeline().hasMore());
        QCOMPARE(s.conversation().timeline().messages().constFirst().body(), QStringLiteral("m1"));
        // With nothing older left the call returns without asking: the count stays at 2, one for
        // each of the two pages loaded since the log was cleared.
        await(s.conversation().timeline().loadOlder());
        QCOMPARE(f.fetches().size(), 2);
    }

    void failedSendThenRetryDeliversOnce()
    {
        StateFixture f;
        ChatScreenState &s = f.openLoaded();
        QSignalSpy failed(&s, &ChatScreenState::failedSendSnack);
        f.server().http().setFault("POST", f.messagesPath(), DevFault::drop());
        // The text is trimmed before sending, so the later count looks for "hello" without its
        // spaces.
        await(s.send("  hello  "));
        QCOMPARE(failed.size(), 1);
        const qint64 localId = failed.at(0).at(0).toLongLong();
        const QString key = failed.at(0).at(1).toString();
        QVERIFY(localId < 0);
        // The client key is built from the local id: for -3 it would be "tmp--3", the second dash
        // being the minus sign.
        QCOMPARE(key, QStringLiteral("tmp-") + QString::number(localId));
        QCOMPARE(s.conversation().timeline().messages().size(), 1);
        QCOMPARE(s.conversation().timeline().messages().constFirst().sendStatus(), MessageSendStatus::failed);
        // The cache has to agree with the list, or the failed message would look different after
        // the chat is opened again.
        QCOMPARE(f.chat.cachedMessages(f.conv)->constLast().sendStatus(), MessageSendStatus::failed);

        f.server().http().clearFaults();
        await(s.retryFailed(localId, key));
        // The dropped attempt is in the log as well, so one failure and one retry make two posts.
        QCOMPARE(f.posts().size(), 2);
        QCOMPARE(countBody(s.conversation().timeline().messages(), "hello"), 1);
        QVERIFY(s.conversation().timeline().messages().constFirst().id() > 0);
        QCOMPARE(s.conversation().timeline().messages().constFirst().sendStatus(), MessageSendStatus::sent);
        // The service holds a single message, so the retry did not deliver the text twice.
        QCOMPARE(f.server().chat.messages.value(f.conv).size(), 1);
        QCOMPARE(failed.size(), 1);

        // A confirmed copy is never turned back, whatever asks for it.
        QVERIFY(!s.conversation().timeline().markFailed(localId, key));
        await(s.retryFailed(localId, key));
        QCOMPARE(s.conversation().timeline().messages().constFirst().sendStatus(), MessageSendStatus::sent);
        // Retrying a confirmed message sends nothing: the count is still two.
        QCOMPARE(f.posts().size(), 2);
    }

    // The send that waits for the PIN keeps its own text and sends it again
    // once the chat opens; the composer is the user's meanwhile: what they
    // typed while asked stays there, in every view of the chat.
    void lockedSendUnlocksAndResendsOnce()
    {
        StateFixture f;
        f.setPin("4321");
        // Opened before the lock is set, so the list is loaded and the send is the first request
        // refused.
        ChatScreenState &s = f.openLoaded();
        std::unique_ptr<ChatScreenState> other = f.make();
        f.lock();
        // Set on the shared conversation before the spy exists, so this change is not among the
        // two counted later.
        s.conversation().setDraft(QStringLiteral("  secret "));
        QSignalSpy drafts(&other->conversation(), &OpenConversation::draftChanged);
        QVERIFY(drafts.isEmpty());
        QCOMPARE(other->conversation().composer().draft, QStringLiteral("  secret "));
        int prompts = 0;
        std::optional<QString> draftWhileAsked;
        // Replaces the fixture's prompt to look at the draft in the middle of the send, through
        // the other screen, and to type something new before the PIN is returned.
        s.setPinPrompt([&]() -> QCoro::Task<std::optional<QString>> {
            ++prompts;
            draftWhileAsked = other->conversation().composer().draft;
            other->conversation().setDraft(QStringLiteral("next thought"));
            co_return QStringLiteral("4321");
        });
        QSignalSpy failed(&s, &ChatScreenState::failedSendSnack);
        await(s.sendDraft());
        QCOMPARE(prompts, 1);
        // Sent: the composer was empty while the PIN was asked.
        QCOMPARE(draftWhileAsked, std::optional<QString>(QString()));
        QCOMPARE(failed.size(), 0);
        // Neither the resend nor its confirmation may touch the draft, since by then it is text
        // the user typed later.
        QCOMPARE(s.conversation().composer().draft, QStringLiteral("next thought"));
        QCOMPARE(other->conversation().composer().draft, QStringLiteral("next thought"));
        QCOMPARE(drafts.size(), 2); // emptied by the send, then typed
        // The failed first copy is gone from the list and the cache.
        QCOMPARE(s.conversation().timeline().messages().size(), 1);
        QVERIFY(s.conversation().timeline().messages().constFirst().id() > 0);
        QCOMPARE(countBody(*f.chat.cachedMessages(f.conv), "secret"), 1);
        // The refused first attempt stored nothing, and the resend stored one message.
        QCOMPARE(f.server().chat.messages.value(f.conv).size(), 1);
    }

    void sendFailingAfterCloseIsStoredFailed()
    {
        StateFixture f;
        ChatScreenState &s = f.openLoaded();
        f.server().http().setFault("POST", f.messagesPath(), DevFault::drop());
        // Not awaited: the screen is destroyed while the send is under way, and the send has to
        // finish without it.
        s.send("late");
        f.state.reset();
        const auto failedInCache = [&] {
            const auto cached = f.chat.cachedMessages(f.conv);
            return cached && !cached->isEmpty() && cached->constLast().sendStatus() == MessageSendStatus::failed;
        };
        QTRY_VERIFY_WITH_TIMEOUT(failedInCache(), 5000);
        // The cache in memory is ahead of the disk. Flushing first makes sure the read below sees
        // the failed copy as written.
        await(ChatLocalStore::instance().flush());
        const auto stored = await(ChatLocalStore::instance().loadMessages(f.conv));
        QVERIFY(stored && !stored->isEmpty());
        QCOMPARE(stored->constLast().sendStatus(), MessageSendStatus::failed);
        QCOMPARE(stored->constLast().body(), QStringLiteral("late"));
    }

    void destroyedWhileRepliesPending()
    {
        StateFixture f;
        f.server().chat.addMessage(f.conv, f.bob, "hello");
        ChatScreenState &s = f.openLoaded();
        // Matches any method and stays in force, so every reply for this chat's messages comes
        // after the screen is gone.
        f.server().http().setFault("*", f.messagesPath(), DevFault::delay(300));
        // A load, an older page and a send are started without awaiting them, so their code
        // resumes after the screen is destroyed and must not touch it.
        s.load(true);
        s.conversation().timeline().loadOlder();
        s.send("on its way");
        f.state.reset();
        // Well past the 300 ms delay, so the held replies arrive while the test still runs.
        QTest::qWait(700);
        // The send still reached the cache as the service's copy.
        const auto cached = f.chat.cachedMessages(f.conv);
        QVERIFY(cached);
        QCOMPARE(countBody(*cached, "on its way"), 1);
        QVERIFY(cached->constLast().id() > 0);
    }

    // Bob reads, pings and reacts through the service; alice's poll shows all three.
    void peerReadsPresenceAndReactions()
    {
        StateFixture f;
        ChatScreenState &s = f.openLoaded();
        await(s.send("hi bob"));
        const qint64 mine = s.conversation().timeline().messages().constLast().id();
        QCOMPARE(s.conversation().timeline().messages().constLast().sendStatus(), MessageSendStatus::sent);
        // Passes for unknown as well as offline; the point is that bob is not yet shown as online.
        QVERIFY(s.conversation().presence().online != std::optional<bool>(true));

        ApiClient bobApi;
        // A second client with bob's token, so the service sees these requests as his while
        // alice's ChatService knows nothing of them.
        bobApi.setTokenInMemory(f.server().issueToken(f.bob));
        const QString ping = QStringLiteral("/presence/ping");
        await(bobApi.post(testRequests(), ping));
        const QString path = QStringLiteral("/conversations/%1/messages").arg(f.conv);
        // Fetching the messages is what makes the service record bob as having read up to the
        // newest one, which the receipt check below relies on.
        await(bobApi.get(testRequests(), path));
        f.server().chat.react(f.conv, mine, f.bob, QStringLiteral("👍"));

        await(s.load(true));
        QCOMPARE(s.conversation().timeline().receipts().size(), 1);
        QCOMPARE(s.conversation().timeline().receipts().constFirst().userId(), f.bob);
        QCOMPARE(s.conversation().timeline().receipts().constFirst().lastReadMessageId(), mine);
        // The same message was sent before bob's fetch and is delivered after it, so the status
        // moves with what the peer has received.
        QCOMPARE(s.conversation().timeline().messages().constLast().sendStatus(), MessageSendStatus::delivered);
        QCOMPARE(s.conversation().timeline().messages().constLast().reactions().size(), 1);
        QCOMPARE(s.conversation().presence().online, std::optional<bool>(true));
        QVERIFY(s.conversation().presence().lastSeen.has_value());
        // The home list learns the same presence.
        const auto convs = f.chat.cachedConversations();
        QVERIFY(convs && !convs->isEmpty());
        // Presence is kept apart from the cached conversation and laid over it when read, so the
        // chat's poll reaches the home list without a list fetch.
        QCOMPARE(f.chat.presence().laidOver(convs->constFirst(), f.alice).peerOnline(), std::optional<bool>(true));
        // And the service's own list reports the pinged member online.
        const QList<Conversation> fresh = await(f.chat.conversations(testRequests()));
        const std::optional<User> peer = fresh.constFirst().otherUser(f.alice);
        QVERIFY(peer && peer->isOnline());
    }

    void activeConversationFollowsTheNewestScreen()
    {
        StateFixture f;
        const qint64 other = f.server().chat.addConversation({f.alice, f.bob});
        ChatScreenState &first = f.open();
        QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(f.conv));
        ChatScreenArgs args;
        args.conversationId = other;
        auto second =
            std::make_unique<ChatScreenState>(&f.chat, testNotifications(), ChatScreenState::UserSource(), args);
        second->start(false);
        QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(other));
        Q_UNUSED(first);
        f.state.reset(); // the pane dropped the old chat after building the new one
        // Closing a screen may clear the active conversation just when it is still its own;
        // otherwise the late closing of the old chat would undo the new one's entry.
        QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(other));
        second.reset();
        // Closing the newest screen leaves none active; it does not fall back to an earlier
        // conversation.
        QCOMPARE(testNotifications()->activeConversation(), std::nullopt);
    }

    void fromConversation()
    {
        // The values differ from the defaults on purpose: not subscribed, muted, and with a
        // creator. That way it shows which of them are carried over.
        ConversationData d;
        d.id = 5;
        d.type = QStringLiteral("channel");
        d.name = QStringLiteral("News");
        d.users = {User::fromJson(QJsonObject{{"id", 1}}), User::fromJson(QJsonObject{{"id", 2}})};
        d.subscribed = false;
        d.notificationsMuted = true;
        d.createdBy = 2;
        const Conversation c(d);
        const ChatScreenArgs page = ChatScreenArgs::fromConversation(c, 1, false);
        QVERIFY(page.facts.isChannel && !page.facts.subscribed && page.facts.notificationsMuted);
        // The count is taken from the two users in the conversation.
        QCOMPARE(page.facts.memberCount, std::optional<qint64>(2));
        QCOMPARE(page.facts.createdBy, std::optional<qint64>(2));
        QVERIFY(!page.peerPresence.has_value());
        const ChatScreenArgs pane = ChatScreenArgs::fromConversation(c, 1, true);
        // The embedded form does not take these three from the conversation: subscribed is true
        // although the data says false, muted is off although the data says on, and the creator is
        // absent.
        QVERIFY(pane.facts.subscribed && !pane.facts.notificationsMuted && pane.embedded);
        QVERIFY(!pane.facts.createdBy.has_value());
    }
};

// Supplies main() with an application object and its event loop, which the waits and network
// replies need. The .moc file is included after it because the Q_OBJECT class is declared in this
// source file and not in a header.
QTEST_MAIN(ChatStateTest)
#include "test_chat_state.moc"
