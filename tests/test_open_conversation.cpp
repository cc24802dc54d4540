/*
 * Checks that all views of one conversation work on a single shared object, from its opening until
 * it is freed. ViewsFixture signs Alice in against the development server and opens
 * ChatScreenState views, which get their OpenConversation from the registry of the ChatService.
 * The tests change something through one view or on the server, then read it through another and
 * count the requests that arrived. Closing views, waiting out the grace time and signing out show
 * when polling stops and when the object goes. The fixture has to load the conversation list
 * before a view is opened, since view() looks its entry up in that cache.
 */
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "providers/chat_screen_state.h"
#include "net/api_client.h"
#include "platform/errors.h"
#include "chat/chat_groups.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_registry.h"

#include <QPointer>
#include <QSignalSpy>

#include <memory>

namespace {

// Tests compare the count with 1, which catches a message that is missing as well as one that
// appears twice.
int countBody(const QList<ChatMessage> &list, const QString &body)
{
    return int(std::count_if(list.cbegin(), list.cend(), [&](const ChatMessage &m) { return m.body() == body; }));
}

// How a request under `owner` ended: "done", "cancelled" or the error.
QCoro::Task<void> fetchGroup(ChatGroups *groups, RequestOwner owner, qint64 groupId, std::shared_ptr<QString> outcome)
{
    // CancelledError is caught ahead of std::exception, so a cancelled request is not reported as
    // an ordinary error. The outcome is shared with the caller because this coroutine may still be
    // running when the caller moves on.
    try {
        co_await groups->getGroup(owner, groupId);
        *outcome = QStringLiteral("done");
    } catch (const CancelledError &) {
        *outcome = QStringLiteral("cancelled");
    } catch (const std::exception &e) {
        *outcome = QString::fromUtf8(e.what());
    }
}

// Looks through all recorded signals, because the header part may come in any of them and together
// with other parts.
bool headerRendered(const QSignalSpy &spy)
{
    for (const QList<QVariant> &args : spy) {
        if (args.constFirst().value<ChatScreenState::Parts>().testFlag(ChatScreenState::Part::Header))
            return true;
    }
    return false;
}
} // namespace

// Alice, signed in, with a one-to-one chat, a group and a channel of hers,
// each with bob; views of them are chat screens' states.
struct ViewsFixture {
    // The order matters: chat is given the address of api, so api must be built before it and
    // destroyed after it.
    TestEnv env;
    TempChatStore docs;
    ApiClient api;
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    qint64 alice = 0, bob = 0, direct = 0, group = 0, channel = 0;

    ViewsFixture()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        direct = s.chat.addConversation({alice, bob});
        group = s.chat.addConversation({alice, bob}, QStringLiteral("group"), QStringLiteral("Tea"));
        channel = s.chat.addConversation({alice, bob}, QStringLiteral("channel"), QStringLiteral("News"));
        api.setTokenInMemory(s.issueToken(alice));
        // The user's local data is loaded first, then the list is fetched from the server, which
        // fills the cache view() searches.
        await(chat.hydrateFromDisk(alice));
        await(chat.conversations(testRequests()));
        // Drops the setup's own requests, so a test counts only what happens after it.
        s.http().clearRequests();
    }
    ~ViewsFixture()
    {
        // Faults are lifted before the event loop runs for 50 ms, so delayed or hanging requests
        // do not hold up the teardown. The store is closed last.
        env.server().http().clearFaults();
        QTest::qWait(50);
        docs.close();
    }
    DevService &server() { return env.server(); }
    static QString messagesPath(qint64 conv) { return QStringLiteral("/api/conversations/%1/messages").arg(conv); }
    QList<DevRequest> fetches(qint64 conv) { return server().http().requestsTo("GET", messagesPath(conv)); }
    ConversationRegistry &registry() { return chat.openConversations(); }

    // A view of `conv` as the home screen opens it, started and loaded.
    std::unique_ptr<ChatScreenState> view(qint64 conv, bool poll = false)
    {
        Conversation entry;
        for (const Conversation &c : chat.cachedConversations().value_or(QList<Conversation>{})) {
            // If the id is not in the cache, entry stays a default Conversation and the view is
            // opened on that.
            if (c.id() == conv)
                entry = c;
        }
        const User me = User::fromJson(server().userJson(server().users[alice], true));
        // The lambda holds its own copy of the user, so it stays valid after this function
        // returns.
        auto made = std::make_unique<ChatScreenState>(
            &chat, testNotifications(), [me] { return std::optional<User>(me); },
            ChatScreenArgs::fromConversation(entry, alice, false));
        made->start(poll);
        ChatScreenState *s = made.get();
        // Waits until the messages are known and loading has ended, so tests start from a settled
        // view. A timeout only prints a warning, and the checks of the test then have to fail.
        if (!QTest::qWaitFor([&] { return s->conversation().timeline().known() && !s->loading(); }, 5000))
            qWarning("the first load did not end");
        return made;
    }
};

class OpenConversationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A change made through one view, or reported by the service, shows in
    // every view of the conversation, header included.
    void viewsAgree_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("peer's new picture") << "avatar";
        QTest::newRow("group renamed") << "rename";
        QTest::newRow("peer comes online") << "presence";
        QTest::newRow("channel muted") << "mute";
    }
    void viewsAgree()
    {
        QFETCH(QString, change);
        ViewsFixture f;
        // A rename needs the group and muting is tried on the channel; the picture and presence of
        // a peer are seen in the one-to-one chat.
        const qint64 conv = change == "rename" ? f.group : change == "mute" ? f.channel : f.direct;
        auto a = f.view(conv);
        auto b = f.view(conv);
        // Comparing addresses proves that both views hold the same object, not two equal ones. The
        // registry accordingly counts 1.
        QCOMPARE(&a->conversation(), &b->conversation());
        QCOMPARE(f.registry().size(), 1);
        // The spies are set after both views have loaded, so a header signal from the first load
        // cannot satisfy the checks at the end.
        QSignalSpy renderedA(a.get(), &ChatScreenState::changed);
        QSignalSpy renderedB(b.get(), &ChatScreenState::changed);

        const OpenConversation &seen = b->conversation();
        if (change == "avatar") {
            f.server().users[f.bob].avatarUrl = QStringLiteral("/media/bob-new.png");
            // Fetching the list is enough to bring the new picture into the open conversation;
            // neither view is asked to reload.
            await(f.chat.conversations(testRequests()));
            QVERIFY(seen.facts().memberAvatars.value(f.bob).contains(QStringLiteral("bob-new")));
        } else if (change == "rename") {
            await(a->conversation().renameGroup(QStringLiteral("Tea club")));
            QCOMPARE(seen.facts().title, QStringLiteral("Tea club"));
        } else if (change == "presence") {
            QVERIFY(seen.presence().online != std::optional<bool>(true));
            ApiClient bobApi;
            bobApi.setTokenInMemory(f.server().issueToken(f.bob));
            // Bob pings with a client and token of his own, since the server takes the presence
            // from whoever sends the request. Only view a is then reloaded, while the result is
            // read through b.
            await(bobApi.post(testRequests(), QStringLiteral("/presence/ping")));
            await(a->load(true));
            QCOMPARE(seen.presence().online, std::optional<bool>(true));
        } else if (change == "mute") {
            QVERIFY(!seen.facts().notificationsMuted);
            QVERIFY(await(a->conversation().setMuted(true)));
            QVERIFY(seen.facts().notificationsMuted);
        }
        QVERIFY(headerRendered(renderedA));
        QVERIFY(headerRendered(renderedB));
    }

    void closingOneViewLeavesTheOtherPolling()
    {
        ViewsFixture f;
        auto a = f.view(f.direct, true);
        auto b = f.view(f.direct, true);
        a.reset();
        f.server().http().clearRequests();
        // Two requests are asked for because a single one might have been under way already when
        // the first view closed.
        QTRY_VERIFY_WITH_TIMEOUT(f.fetches(f.direct).size() >= 2, 3000);
        QCOMPARE(f.registry().find(f.direct), &b->conversation());
    }

    void closingBothStopsThePollAndFreesAfterTheGrace()
    {
        ViewsFixture f;
        // Long enough that the 900 ms wait below ends well within it, so the test can look at the
        // object both before and after the grace time.
        f.registry().setGrace(std::chrono::milliseconds(1500));
        QSignalSpy freed(&f.registry(), &ConversationRegistry::freed);
        auto a = f.view(f.direct, true);
        auto b = f.view(f.direct, true);
        a.reset();
        b.reset();
        f.server().http().clearRequests();
        QTest::qWait(900);
        QVERIFY(f.fetches(f.direct).isEmpty());
        // Opened again within the grace, the same object is found.
        QVERIFY(f.registry().find(f.direct));
        QCOMPARE(freed.size(), 0);
        // The object is freed by time alone, with no further call. The signal must come exactly
        // once and carry the conversation's id.
        QTRY_VERIFY_WITH_TIMEOUT(!f.registry().find(f.direct), 3000);
        QCOMPARE(freed.size(), 1);
        QCOMPARE(freed.constFirst().constFirst().toLongLong(), f.direct);
        QCOMPARE(f.registry().size(), 0);
    }

    void aSendFromOneViewShowsInBoth()
    {
        ViewsFixture f;
        auto a = f.view(f.direct);
        auto b = f.view(f.direct);
        QSignalSpy renderedB(b.get(), &ChatScreenState::changed);
        QSignalSpy rowsB(b.get(), &ChatScreenState::rowsUpdated);
        await(a->send(QStringLiteral("to both")));
        const QList<ChatMessage> &seen = b->conversation().timeline().messages();
        QCOMPARE(countBody(seen, QStringLiteral("to both")), 1);
        QVERIFY(seen.constLast().id() > 0);
        // Either signal will do: the new message may reach the view as a full change or as updated
        // rows.
        QVERIFY(renderedB.size() + rowsB.size() > 0);
        // Showing the message in two views must not send it twice.
        QCOMPARE(f.server().http().requestsTo("POST", ViewsFixture::messagesPath(f.direct)).size(), 1);
    }

    // The send is the conversation's and the outbox's, not the screen's:
    // it is delivered; the screen's own request ends with the screen.
    void closingTheScreenMidSendDeliversAndCancelsItsOwn()
    {
        ViewsFixture f;
        auto a = f.view(f.group);
        QPointer<OpenConversation> conversation(&a->conversation());
        // The delay keeps the send under way when the screen closes after about 100 ms. The group
        // request hangs, so it cannot finish by itself and only a cancellation can end it.
        f.server().http().setFault("POST", ViewsFixture::messagesPath(f.group), DevFault::delay(400));
        f.server().http().setFault("GET", QStringLiteral("/api/groups/%1").arg(f.group), DevFault::hang());
        auto outcome = std::make_shared<QString>();
        // Not awaited: the coroutine runs up to its request and waits there, owned by the screen's
        // request owner.
        fetchGroup(&f.chat.groups(), a->requests(), f.group, outcome);
        a->send(QStringLiteral("still goes"));
        QTest::qWait(100);
        a.reset();
        QTRY_COMPARE_WITH_TIMEOUT(*outcome, QStringLiteral("cancelled"), 2000);
        // The object stays for the send travelling.
        QVERIFY(conversation);
        // The cached list is awaited first, because the next lines dereference the optional.
        QTRY_VERIFY_WITH_TIMEOUT(f.chat.cachedMessages(f.group).has_value(), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(countBody(*f.chat.cachedMessages(f.group), QStringLiteral("still goes")), 1, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(f.chat.cachedMessages(f.group)->constLast().id() > 0, 3000);
        QCOMPARE(f.server().http().requestsTo("POST", ViewsFixture::messagesPath(f.group)).size(), 1);
    }

    // Sign-out: nothing stays, and an object a view still holds is emptied
    // and goes with that view.
    void signOutLeavesNone()
    {
        ViewsFixture f;
        // Gives the direct chat a message, so that finding it empty after the sign-out means
        // something.
        f.server().chat.addMessage(f.direct, f.bob, QStringLiteral("hello"));
        auto a = f.view(f.direct, true);
        auto b = f.view(f.group, true);
        QPointer<OpenConversation> held(&a->conversation());
        QVERIFY(!held->timeline().messages().isEmpty());
        // This view is closed just before the sign-out, so the group's object has no screen left
        // but is still within its grace time. Clearing must remove it too.
        b.reset();
        await(f.chat.clearLocalCache());
        QCOMPARE(f.registry().size(), 0);
        // The registry has let go of the object, yet view a keeps it alive, now without messages,
        // until it is reset below.
        QVERIFY(held);
        QVERIFY(held->timeline().messages().isEmpty());
        a.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!held, 2000);
        f.server().http().clearRequests();
        // Leaves time for a poll that was not stopped to show up as a request for either
        // conversation.
        QTest::qWait(700);
        QVERIFY(f.fetches(f.direct).isEmpty());
        QVERIFY(f.fetches(f.group).isEmpty());
        QVERIFY(!f.registry().messagesOf(f.direct));
    }
};

QTEST_MAIN(OpenConversationTest)
#include "test_open_conversation.moc"
