// The home screen's state without a window: reloads, notification baselines,
// the incoming-call check, presence and the lock edits, against the devserver.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "config/pref_keys.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "providers/conversations_screen_state.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/account/auth_service.h"
#include "services/calls/call_signaling_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "services/notifications/notification_service.h"
#include "call/webrtc_call_controller.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <memory>

using namespace std::chrono_literals;

namespace {

// One call that reached the notification side.
struct NoteCall {
    QString kind; // "seed", "notify", "active"
    qint64 conversationId = 0;
    qint64 messageId = 0;
    QString title;
    qint64 senderId = 0;
    std::optional<qint64> me;
    QString preview;
};

QCoro::Task<void> recordNotify(QList<NoteCall> *calls, NoteCall call)
{
    calls->append(call);
    co_return;
}

QList<NoteCall> ofKind(const QList<NoteCall> &calls, const QString &kind)
{
    QList<NoteCall> out;
    for (const NoteCall &c : calls) {
        if (c.kind == kind)
            out.append(c);
    }
    return out;
}

QByteArray conversationsReply(const QList<Conversation> &list)
{
    QJsonArray items;
    for (const Conversation &c : list)
        items.append(c.toJson());
    return QJsonDocument(QJsonObject{{QStringLiteral("conversations"), items}}).toJson(QJsonDocument::Compact);
}
} // namespace

// Alice signed in, with the home screen's state over the shared services.
struct HomeFixture : SessionServices {
    TestEnv &env;
    std::unique_ptr<ConversationsScreenState> state;
    QList<NoteCall> notes;
    int checks = 0;
    bool busy = false;
    qint64 alice = 0, bob = 0, carol = 0, dave = 0;

    explicit HomeFixture(TestEnv &e, bool recordNotes = true) : env(e)
    {
        DevService &s = env.server();
        alice = *s.userIdByLogin(QStringLiteral("alice"));
        bob = *s.userIdByLogin(QStringLiteral("bob"));
        carol = *s.userIdByLogin(QStringLiteral("carol"));
        dave = *s.userIdByLogin(QStringLiteral("dave"));
        // Sign-in's presence ping moves alice's last-seen time: let it land
        // first, or a reload on either side of it differs.
        s.users[alice].lastSeen = QDateTime();
        signIn(QStringLiteral("alice"));
        if (!QTest::qWaitFor([&] { return s.users.value(alice).lastSeen.isValid(); }))
            qFatal("no presence ping after sign-in");
        s.http().clearRequests();
        state = std::make_unique<ConversationsScreenState>(&chat, &auth, &calls, testNotifications());
        ConversationNotifier n;
        n.setActiveConversation = [this](std::optional<qint64> id) {
            NoteCall c;
            c.kind = QStringLiteral("active");
            c.conversationId = id.value_or(-1);
            notes.append(c);
        };
        n.seedConversation = [this](qint64 conv, std::optional<qint64> msg) {
            NoteCall c;
            c.kind = QStringLiteral("seed");
            c.conversationId = conv;
            c.messageId = msg.value_or(-1);
            notes.append(c);
        };
        n.notifyNewMessage = [this](QString preview, qint64 conv, qint64 msg, std::optional<qint64> me, QString title,
                                    qint64 sender) {
            NoteCall c{QStringLiteral("notify"), conv, msg, title, sender, me, preview};
            return recordNotify(&notes, c);
        };
        if (recordNotes)
            state->setNotifier(n);
        state->setCheckIncoming([this] { ++checks; });
        state->setCallBusy([this] { return busy; });
        // Tests drive reloads themselves unless they ask for the timer.
        state->setReloadInterval(1h);
    }
    ~HomeFixture()
    {
        state.reset();
        env.server().http().clearFaults();
        store.close();
    }
    // The first of alice's conversations with exactly these members.
    qint64 conversationWith(const QList<qint64> &members, const QString &type = QStringLiteral("private")) const
    {
        for (const DevConversation &c : std::as_const(env.server().chat.conversations)) {
            if (c.type == type
                && QSet<qint64>(c.members.begin(), c.members.end()) == QSet<qint64>(members.begin(), members.end()))
                return c.id;
        }
        return 0;
    }
    std::optional<Conversation> shown(qint64 id) const
    {
        for (const Conversation &c : state->conversations()) {
            if (c.id() == id)
                return c;
        }
        return std::nullopt;
    }
    int conversationGets() const
    {
        return int(env.server().http().requestsTo("GET", QStringLiteral("/api/conversations")).size());
    }
    void setPin(const QString &pin) { setChatLockPin(env.server().users[alice], pin); }
};

class TestConversationsState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
    }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }
    void cleanup() { QTest::qWait(20); }

    void tabText()
    {
        QCOMPARE(inboxTabText(InboxTab::chats), QStringLiteral("InboxTab.chats"));
        QCOMPARE(inboxTabText(InboxTab::apps), QStringLiteral("InboxTab.apps"));
    }

    // The first success only seeds; a later silent one hands over the
    // others' latest messages and seeds the own ones; a non-silent one after
    // that does neither.
    void seedsFirstThenNotifiesOthers()
    {
        HomeFixture f(m_env);
        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        const qint64 trip = f.conversationWith({f.alice, f.bob, f.carol, f.dave}, QStringLiteral("group"));
        const qint64 withBob = f.conversationWith({f.alice, f.bob});

        await(f.state->load(false));
        QVERIFY(f.state->notificationsSeeded());
        QVERIFY(ofKind(f.notes, "notify").isEmpty());
        const QList<NoteCall> seeds = ofKind(f.notes, "seed");
        QCOMPARE(seeds.size(), f.state->conversations().size());
        for (const NoteCall &s : seeds)
            QCOMPARE(s.messageId, f.shown(s.conversationId)->latestMessage()->id());
        QCOMPARE(f.checks, 0);

        f.notes.clear();
        const qint64 fromCarol = f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("See you there"));
        const qint64 mine = f.env.server().chat.addMessage(withBob, f.alice, QStringLiteral("On my way"));
        await(f.state->load(true));

        const QList<NoteCall> notified = ofKind(f.notes, "notify");
        bool sawCarol = false;
        for (const NoteCall &n : notified) {
            QVERIFY2(n.messageId != mine, "an own message was handed over");
            QCOMPARE(n.me, std::optional<qint64>(f.alice));
            if (n.conversationId == withCarol) {
                sawCarol = true;
                QCOMPARE(n.messageId, fromCarol);
                QCOMPARE(n.title, QStringLiteral("Carol Nguyen"));
                QCOMPARE(n.senderId, f.carol);
                QCOMPARE(n.preview, QStringLiteral("See you there"));
            }
        }
        QVERIFY(sawCarol);
        const QList<NoteCall> ownSeeds = ofKind(f.notes, "seed");
        QCOMPARE(ownSeeds.size(), 1);
        QCOMPARE(ownSeeds.first().conversationId, withBob);
        QCOMPARE(ownSeeds.first().messageId, mine);
        // The group's latest is bob's: handed over, the service decides.
        QVERIFY(
            std::any_of(notified.begin(), notified.end(), [&](const NoteCall &n) { return n.conversationId == trip; }));

        f.notes.clear();
        f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("Bring snacks"));
        await(f.state->load(false));
        QVERIFY(f.notes.isEmpty());
        QCOMPARE(f.shown(withCarol)->listPreview(), QStringLiteral("Bring snacks"));
    }

    // A message goes to the notifier once, however many reloads still
    // show it as the latest; a newer one in the same chat goes too.
    void handsOverEachMessageOnce()
    {
        HomeFixture f(m_env);
        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        const qint64 withBob = f.conversationWith({f.alice, f.bob});
        await(f.state->load(false));
        const qint64 first = f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("One"));
        await(f.state->load(true));
        const auto handed = [&](qint64 conv) {
            QList<qint64> ids;
            for (const NoteCall &n : ofKind(f.notes, "notify")) {
                if (n.conversationId == conv)
                    ids.append(n.messageId);
            }
            return ids;
        };
        QCOMPARE(handed(withCarol), QList<qint64>{first});
        const qsizetype before = ofKind(f.notes, "notify").size();
        const qint64 fromBob = f.env.server().chat.addMessage(withBob, f.bob, QStringLiteral("Two"));
        await(f.state->load(true));
        QCOMPARE(ofKind(f.notes, "notify").size(), before + 1);
        QCOMPARE(handed(withBob), QList<qint64>{fromBob});
        const qint64 second = f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("Three"));
        await(f.state->load(true));
        QCOMPARE(handed(withCarol), (QList<qint64>{first, second}));
    }

    // With the process-wide notification service: the first load records
    // the baselines, a later one moves them to the newer messages.
    void realNotifierBaselines()
    {
        testNotifications()->resetForTests();
        HomeFixture f(m_env, false);
        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        await(f.state->load(false));
        QHash<qint64, qint64> &ids = testNotifications()->lastNotifiedMessageIds();
        QCOMPARE(ids.value(withCarol), f.shown(withCarol)->latestMessage()->id());
        const qint64 fromCarol = f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("New here"));
        await(f.state->load(true));
        QCOMPARE(ids.value(withCarol), fromCarol);
        testNotifications()->resetForTests();
    }

    // The title falls back to the conversation's name without a sender.
    void notifyTitle_data()
    {
        QTest::addColumn<bool>("withUser");
        QTest::addColumn<QString>("title");
        QTest::newRow("sender's name") << true << "Dave Kowalski";
        QTest::newRow("conversation name") << false << "Weekend plans";
    }
    void notifyTitle()
    {
        QFETCH(bool, withUser);
        QFETCH(QString, title);
        HomeFixture f(m_env);
        await(f.state->load(false));
        f.notes.clear();

        ChatMessageData m;
        m.id = 900001;
        m.conversationId = 77;
        m.userId = f.dave;
        m.body = QStringLiteral("Hello");
        if (withUser)
            m.user = User(UserData{.id = f.dave, .name = QStringLiteral("Dave Kowalski")});
        ConversationData c;
        c.id = 77;
        c.type = QStringLiteral("group");
        c.name = QStringLiteral("Weekend plans");
        c.latestMessage = ChatMessage(m);
        f.env.server().http().setFault("GET", QStringLiteral("/api/conversations"),
                                       DevFault::withStatus(200, conversationsReply({Conversation(c)})).once());
        await(f.state->load(true));
        const QList<NoteCall> notified = ofKind(f.notes, "notify");
        QCOMPARE(notified.size(), 1);
        QCOMPARE(notified.first().title, title);
        QCOMPARE(notified.first().senderId, f.dave);
        QCOMPARE(notified.first().messageId, qint64(900001));
    }

    // A call message as the latest starts the incoming-call check on every
    // silent reload, whoever sent it, unless a call is under way.
    void callMessageCheck_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("checks");
        QTest::newRow("peer's call") << false << false << 2;
        QTest::newRow("own call") << true << false << 2;
        QTest::newRow("call under way") << false << true << 0;
    }
    void callMessageCheck()
    {
        QFETCH(bool, own);
        QFETCH(bool, busy);
        QFETCH(int, checks);
        HomeFixture f(m_env);
        const qint64 conv = f.env.server().chat.addConversation({f.alice, f.dave});
        const qint64 sender = own ? f.alice : f.dave;
        const qint64 call = f.env.server().chat.addMessage(conv, sender, QStringLiteral("started a voice call"),
                                                           QStringLiteral("call"));
        await(f.state->load(false));
        QCOMPARE(f.checks, 0); // the seeding reload checks nothing
        f.busy = busy;
        f.notes.clear();
        await(f.state->load(true));
        await(f.state->load(true));
        QCOMPARE(f.checks, checks);
        for (const NoteCall &n : f.notes)
            QVERIFY2(!(n.kind == QLatin1String("notify") && n.messageId == call), "a call message was notified");
        const auto seededCall = std::count_if(f.notes.begin(), f.notes.end(), [&](const NoteCall &n) {
            return n.kind == QLatin1String("seed") && n.messageId == call;
        });
        QCOMPARE(int(seededCall), 2);
        // A non-silent reload never checks.
        await(f.state->load(false));
        QCOMPARE(f.checks, checks);
        f.env.server().chat.deleteMessage(conv, call);
    }

    // A failed first load leaves the baselines unseeded: the next success
    // seeds instead of notifying what arrived in between.
    void failedFirstLoadThenSeeds()
    {
        HomeFixture f(m_env);
        f.env.server().http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::withStatus(500).once());
        await(f.state->load(false));
        QCOMPARE(f.state->error(), std::optional<QString>(QStringLiteral("Scripted failure")));
        QVERIFY(!f.state->loading());
        QVERIFY(!f.state->notificationsSeeded());
        QCOMPARE(f.state->body(), InboxBody::error);

        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("Anyone?"));
        await(f.state->load(true));
        QVERIFY(f.state->notificationsSeeded());
        QVERIFY(ofKind(f.notes, "notify").isEmpty());
        QVERIFY(!f.state->error());
        QCOMPARE(f.state->body(), InboxBody::list);

        // A failed silent reload keeps the list and shows nothing.
        const qsizetype count = f.state->conversations().size();
        f.env.server().http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::withStatus(500).once());
        await(f.state->load(true));
        QVERIFY(!f.state->error());
        QCOMPARE(f.state->conversations().size(), count);
    }

    // A start over the service's list shows it at once and reloads silently;
    // the active conversation is cleared first.
    void startWithServiceList()
    {
        HomeFixture f(m_env);
        await(f.chat.conversations(testRequests()));
        f.env.server().http().clearRequests();
        QList<InboxBody> bodies;
        QObject::connect(f.state.get(), &ConversationsScreenState::changed, [&] { bodies.append(f.state->body()); });
        f.state->start();
        QCOMPARE(f.notes.first().kind, QStringLiteral("active"));
        QCOMPARE(f.notes.first().conversationId, qint64(-1));
        QVERIFY(!f.state->loading());
        QCOMPARE(f.state->body(), InboxBody::list);
        QTRY_VERIFY(f.state->notificationsSeeded());
        QVERIFY(!bodies.isEmpty());
        QVERIFY(!bodies.contains(InboxBody::loading));
        QCOMPARE(f.conversationGets(), 1);
    }

    // The 1 s tick does not start a reload while one is running, so an older
    // reply never lands after a newer one.
    void tickSkipsWhileReloadRuns()
    {
        HomeFixture f(m_env);
        f.state->setReloadInterval(40ms);
        f.env.server().http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::delay(400).once());
        f.state->start();
        QTest::qWait(300);
        QVERIFY(f.state->reloadRunning());
        QCOMPARE(f.conversationGets(), 1);
        QTRY_VERIFY(!f.state->conversations().isEmpty());
        // Once it is done the ticks go on.
        QTRY_VERIFY(f.conversationGets() >= 3);
    }

    // While the service fails the reloads slow down; once it is back the
    // first good list is shown within three ticks (three seconds), however
    // long the failures went on. At a quarter of the time: ticks of 250 ms,
    // twenty of them failing.
    void reloadsComeBackSoonAfterAnOutage()
    {
        HomeFixture f(m_env);
        constexpr int kTick = 250;
        f.state->setReloadInterval(std::chrono::milliseconds(kTick));
        f.state->start();
        QTRY_VERIFY(!f.state->conversations().isEmpty());
        DevHttpServer &http = f.env.server().http();
        http.clearRequests();
        http.setFault("GET", QStringLiteral("/api/conversations"),
                      DevFault::withStatus(503, R"({"message":"Service unavailable"})"));
        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("Back again"));
        QTest::qWait(20 * kTick);
        const int duringOutage = f.conversationGets();
        QVERIFY2(duringOutage >= 3 && duringOutage < 15, qPrintable(QString::number(duringOutage)));
        QCOMPARE(f.shown(withCarol)->listPreview() == QStringLiteral("Back again"), false);
        QElapsedTimer back;
        qint64 freshAfter = -1;
        QObject::connect(f.state.get(), &ConversationsScreenState::changed, f.state.get(), [&] {
            if (freshAfter < 0 && f.shown(withCarol)->listPreview() == QStringLiteral("Back again"))
                freshAfter = back.elapsed();
        });
        http.clearFaults();
        back.start();
        QTRY_VERIFY_WITH_TIMEOUT(freshAfter >= 0, 20 * kTick);
        QVERIFY2(freshAfter <= 3 * kTick, qPrintable(QString::number(freshAfter)));
        // A good reply ends the back-off: the ticks go on at their cadence.
        const int before = f.conversationGets();
        QTest::qWait(5 * kTick);
        QVERIFY2(f.conversationGets() - before >= 4, qPrintable(QString::number(f.conversationGets() - before)));
    }

    // A presence patch of the service reaches the list and the selection
    // without a reload, in the list's own order.
    void presenceFromService()
    {
        HomeFixture f(m_env);
        f.state->start();
        QTRY_VERIFY(f.state->notificationsSeeded());
        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        f.state->select(*f.shown(withCarol));
        QList<qint64> order;
        for (const Conversation &c : f.state->conversations())
            order.append(c.id());
        const int gets = f.conversationGets();

        const QDateTime seen = QDateTime::currentDateTimeUtc();
        f.chat.notePeerPresence(withCarol, seen, true, f.carol);
        QCOMPARE(f.shown(withCarol)->peerOnline(), std::optional<bool>(true));
        QCOMPARE(f.state->selected()->peerOnline(), std::optional<bool>(true));
        QList<qint64> after;
        for (const Conversation &c : f.state->conversations())
            after.append(c.id());
        QCOMPARE(after, order);
        QCOMPARE(f.conversationGets(), gets);
    }

    // A reload replaces the selection by its fresh copy, or keeps the old
    // one when the fresh list lacks it.
    void selectionFollowsReloads()
    {
        HomeFixture f(m_env);
        await(f.state->load(false));
        ConversationData gone;
        gone.id = 424242;
        gone.name = QStringLiteral("Gone");
        f.state->select(Conversation(gone));
        await(f.state->load(true));
        QCOMPARE(f.state->selected()->name(), QStringLiteral("Gone"));

        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        f.state->select(*f.shown(withCarol));
        f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("Fresh"));
        await(f.state->load(true));
        QCOMPARE(f.state->selected()->listPreview(), QStringLiteral("Fresh"));
    }

    // The list reloads every second: one that came back unchanged emits
    // nothing (no repaint); a new message, or a selection to refresh, does.
    void unchangedReloadEmitsNothing()
    {
        HomeFixture f(m_env);
        await(f.state->load(false));
        const qint64 withCarol = f.conversationWith({f.alice, f.carol});
        QSignalSpy changes(f.state.get(), &ConversationsScreenState::changed);
        await(f.state->load(true));
        await(f.state->load(true));
        QCOMPARE(changes.size(), 0);

        f.env.server().chat.addMessage(withCarol, f.carol, QStringLiteral("Fresh"));
        await(f.state->load(true));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(f.shown(withCarol)->listPreview(), QStringLiteral("Fresh"));

        // Selecting marks the copy opened; the next reload puts the service's
        // entry back, as it did before, and says so.
        f.state->select(*f.shown(withCarol));
        changes.clear();
        const Conversation opened = *f.state->selected();
        await(f.state->load(true));
        QCOMPARE(changes.size(), opened == *f.shown(withCarol) ? 0 : 1);
        QCOMPARE(*f.state->selected(), *f.shown(withCarol));
    }

    // A reload that started before a lock came back after it: its older
    // list does not undo the edit; the next reload shows the service's data.
    void olderReplyAfterLocalEditDropped()
    {
        HomeFixture f(m_env);
        f.setPin(QStringLiteral("1234"));
        const qint64 conv = f.env.server().chat.addConversation({f.alice, f.dave});
        f.env.server().chat.addMessage(conv, f.dave, QStringLiteral("Before the lock"));
        await(f.state->load(false));
        f.env.server().http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::delay(300).once());
        bool slowDone = false;
        [](ConversationsScreenState *state, bool *done) -> QCoro::Task<void> {
            co_await state->load(true);
            *done = true;
        }(f.state.get(), &slowDone);
        await(f.state->lockChat(*f.shown(conv)));
        QTRY_VERIFY(slowDone);
        QCOMPARE(f.shown(conv)->listPreview(), QStringLiteral("Chat locked"));
        await(f.state->load(true));
        // The service's data: locked for this sign-in too, so no message shows.
        QVERIFY(f.shown(conv)->isLocked());
        QVERIFY(!f.shown(conv)->isUnlocked());
        QCOMPARE(f.shown(conv)->listPreview(), QStringLiteral("Locked chat"));
        f.env.server().chat.locks.clear();
    }

    // Locking edits the row and clears a matching selection; removing the
    // lock shows the latest message again; a wrong PIN changes nothing.
    void lockAndRemoveLock()
    {
        HomeFixture f(m_env);
        f.setPin(QStringLiteral("1234"));
        const qint64 conv = f.env.server().chat.addConversation({f.alice, f.dave});
        f.env.server().chat.addMessage(conv, f.dave, QStringLiteral("Secret plans"));
        await(f.state->load(false));
        f.state->select(*f.shown(conv));

        await(f.state->lockChat(*f.shown(conv)));
        Conversation locked = *f.shown(conv);
        QVERIFY(locked.isLocked());
        QVERIFY(!locked.isUnlocked());
        QVERIFY(!locked.latestMessage());
        QCOMPARE(locked.listPreview(), QStringLiteral("Chat locked"));
        QVERIFY(!f.state->selected());

        const QString wrong = QStringLiteral("9999");
        try {
            await(f.state->removeLock(locked, wrong));
            QFAIL("a wrong PIN passed");
        } catch (const ApiException &e) {
            QCOMPARE(e.message(), QStringLiteral("The PIN is incorrect."));
        }
        QCOMPARE(*f.shown(conv), locked);

        await(f.state->load(true)); // the service's data
        const QString pin = QStringLiteral("1234");
        await(f.state->removeLock(*f.shown(conv), pin));
        const Conversation open = *f.shown(conv);
        QVERIFY(!open.isLocked());
        QVERIFY(open.isUnlocked());
        QVERIFY(!open.preview());
        QCOMPARE(open.listPreview(), QStringLiteral("Secret plans"));
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

QTEST_MAIN(TestConversationsState)
#include "test_conversations_state.moc"
