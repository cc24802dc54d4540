// Two signed-in clients talking through one devserver, in one process: each
// has its own ApiClient (and token), auth state, chat service and screens.
// Shared by both, as by any two windows of one process: the secure store,
// the preferences, the notification service and the on-disk chat store.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "screens/app_context.h"
#include "widgets/navigator.h"
#include "widgets/snack_bar.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "providers/conversations_screen_state.h"
#include "screens/chat_screen.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/message_list_view.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QLabel>
#include <QVBoxLayout>

#include <memory>

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);
// The open conversation polls every 500 ms and the home list reloads every
// second; a request on loopback adds little to either.
constexpr int kChatSeesWithinMs = 1000;
constexpr int kHomeSeesWithinMs = 1500;

QString messagesPath(qint64 conv)
{
    return QStringLiteral("/api/conversations/%1/messages").arg(conv);
}

int countBody(const QList<ChatMessage> &list, const QString &body)
{
    return int(std::count_if(list.cbegin(), list.cend(), [&](const ChatMessage &m) { return m.body() == body; }));
}

int storedCopies(DevService &s, qint64 conv, const QString &body)
{
    int n = 0;
    for (const DevChatMessage &m : s.chat.messages.value(conv))
        n += m.body == body ? 1 : 0;
    return n;
}

QCoro::Task<void> noNotification(QString, qint64, qint64, std::optional<qint64>, QString, qint64)
{
    co_return;
}

QStringList shownBodies(MessageListView *list)
{
    QStringList out;
    for (int i = 0; i < list->rowCount(); ++i)
        out.append(list->rowFields(i).bubble.message.body());
    return out;
}
} // namespace

// One signed-in client: its own services and its own window with a navigator.
struct Client {
    QString login;
    qint64 userId = 0;
    std::unique_ptr<ApiClient> api = std::make_unique<ApiClient>();
    std::unique_ptr<AuthService> authService = std::make_unique<AuthService>(api.get());
    std::unique_ptr<AuthProvider> auth = std::make_unique<AuthProvider>(api.get(), authService.get());
    std::unique_ptr<ChatService> chat =
        std::make_unique<ChatService>(api.get(), &ChatLocalStore::instance(), testChatMedia());
    std::unique_ptr<QWidget> window;
    Navigator *nav = nullptr;

    AppContext context() const
    {
        AppContext ctx = withAppServices({});
        ctx.api = api.get();
        ctx.authService = authService.get();
        ctx.chat = chat.get();
        ctx.auth = auth.get();
        ctx.navigator = nav;
        return ctx;
    }

    void openWindow()
    {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(login);
        window->resize(600, 700);
        auto *layout = new QVBoxLayout(window.get());
        nav = new Navigator;
        layout->addWidget(nav);
        nav->setRoot(new QLabel(QStringLiteral("home")));
        window->show();
    }

    // Opens the conversation as the home screen does, from this client's
    // own conversation list.
    ChatScreen *openChat(qint64 conv)
    {
        const QList<Conversation> list = await(chat->conversations(testRequests()));
        Conversation c;
        for (const Conversation &x : list) {
            if (x.id() == conv)
                c = x;
        }
        if (c.id() != conv)
            qFatal("conversation not listed for %s", qPrintable(login));
        auto *screen = new ChatScreen(context(), ChatScreenArgs::fromConversation(c, userId, false));
        nav->open(screen);
        return screen;
    }
};

class E2eChatTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        SecureStore::setInstance(&m_secure);
        DevService &s = m_env.server();
        s.seedDemo();
        m_a.login = QStringLiteral("alice");
        m_b.login = QStringLiteral("bob");
        for (Client *c : {&m_a, &m_b}) {
            const QString login = c->login;
            const QString password = kPassword;
            QVERIFY2(await(c->auth->login(login, password)), qPrintable(login));
            QVERIFY(c->auth->user());
            c->userId = c->auth->user()->id();
        }
        // The second sign-in must not have taken over the first one's token.
        QVERIFY(!m_a.api->token().isEmpty());
        QVERIFY(m_a.api->token() != m_b.api->token());
        QCOMPARE(s.tokens.value(m_a.api->token()), m_a.userId);
        QCOMPARE(s.tokens.value(m_b.api->token()), m_b.userId);
    }

    void cleanupTestCase()
    {
        m_a.window.reset();
        m_b.window.reset();
        QTest::qWait(50);
        m_docs.close();
        SecureStore::setInstance(nullptr);
    }

    void init()
    {
        m_env.server().http().clearFaults();
        m_a.openWindow();
        m_b.openWindow();
    }

    void cleanup()
    {
        m_env.server().http().clearFaults();
        m_a.window.reset();
        m_b.window.reset();
        QTest::qWait(20);
    }

    // A writes, B's open conversation shows it within its poll; B answers and
    // A's shows the answer. Both end with the same list, one copy of each.
    void messagesReachTheOtherClient()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_a.userId, m_b.userId});
        ChatScreen *a = m_a.openChat(conv);
        ChatScreen *b = m_b.openChat(conv);
        QTRY_VERIFY_WITH_TIMEOUT(a->state()->initialScrollDone() && b->state()->initialScrollDone(), 5000);

        const QString hello = QStringLiteral("Hi Bob, Alice here");
        sendFrom(a, hello);
        QVERIFY(waitSeenBy(s, conv, hello, b, kChatSeesWithinMs));
        const ChatMessage seen = b->state()->conversation().timeline().messages().constLast();
        QCOMPARE(seen.userId(), m_a.userId);
        QVERIFY(seen.id() > 0);

        const QString reply = QStringLiteral("Hello Alice \u2014 got it");
        sendFrom(b, reply);
        QVERIFY(waitSeenBy(s, conv, reply, a, kChatSeesWithinMs));
        QCOMPARE(a->state()->conversation().timeline().messages().constLast().userId(), m_b.userId);

        // Settled: own copies confirmed, no local leftovers, same order on both.
        QTRY_VERIFY_WITH_TIMEOUT(a->state()->conversation().timeline().messages().constLast().id() > 0
                                     && b->state()->conversation().timeline().messages().constLast().id() > 0,
                                 3000);
        QVERIFY(pollRounds(s, conv, a, b, 2));
        const QStringList expected{hello, reply};
        QCOMPARE(shownBodies(a->messageList()), expected);
        QCOMPARE(shownBodies(b->messageList()), expected);
        QCOMPARE(ids(a->state()->conversation().timeline().messages()),
                 ids(b->state()->conversation().timeline().messages()));
        QCOMPARE(s.chat.messages.value(conv).size(), 2);
    }

    // A send whose connection drops shows a failed message and a lasting
    // "Retry"; the retry delivers it exactly once, to the service and to B.
    // "lost reply": the service had stored the message before the
    // connection went; the poll confirms it and the bar goes unused.
    void droppedSendRetriedOnce_data()
    {
        QTest::addColumn<bool>("storedBeforeDrop");
        QTest::newRow("lost request") << false;
        QTest::newRow("lost reply") << true;
    }
    void droppedSendRetriedOnce()
    {
        QFETCH(bool, storedBeforeDrop);
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_a.userId, m_b.userId});
        ChatScreen *a = m_a.openChat(conv);
        ChatScreen *b = m_b.openChat(conv);
        QTRY_VERIFY_WITH_TIMEOUT(a->state()->initialScrollDone() && b->state()->initialScrollDone(), 5000);

        s.http().clearRequests();
        s.http().setFault("POST", messagesPath(conv), DevFault::drop());
        const QString text = QStringLiteral("through the storm");
        sendFrom(a, text);
        QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(a) != nullptr, 8000);
        SnackBar *bar = SnackBar::current(a);
        QCOMPARE(bar->actionLabel(), QStringLiteral("Retry"));
        QCOMPARE(bar->duration(), SnackBar::Duration::Lasting);
        const ChatMessage failed = a->state()->conversation().timeline().messages().constLast();
        QCOMPARE(failed.body(), text);
        QCOMPARE(failed.sendStatus(), MessageSendStatus::failed);
        QVERIFY(failed.id() < 0);
        QVERIFY(failed.clientKey() && !failed.clientKey()->isEmpty());
        const QString key = *failed.clientKey();
        QCOMPARE(storedCopies(s, conv, text), 0);

        if (storedBeforeDrop)
            s.chat.addMessage(conv, m_a.userId, text, QStringLiteral("text"), key);
        s.http().clearFaults();
        QPointer<SnackBar> shown(bar);
        if (storedBeforeDrop) {
            // The next poll brings the stored copy: nothing is left to retry,
            // so the bar goes by itself and no second copy is sent.
            QTRY_VERIFY_WITH_TIMEOUT(!shown || SnackBar::current(a) != shown, 3000);
        } else {
            QVERIFY(pollRounds(s, conv, a, b, 2));
            QVERIFY2(SnackBar::current(a) == bar, "the failure snack bar must stay until used");
            bar->trigger();
        }

        const auto confirmed = [a] {
            const ChatMessage &m = a->state()->conversation().timeline().messages().constLast();
            return m.id() > 0 && m.sendStatus() != MessageSendStatus::pending
                   && m.sendStatus() != MessageSendStatus::failed;
        };
        QTRY_VERIFY_WITH_TIMEOUT(countBody(a->state()->conversation().timeline().messages(), text) == 1 && confirmed(),
                                 5000);
        QCOMPARE(storedCopies(s, conv, text), 1);
        // Every attempt went out under the one client key; once the poll has
        // brought the stored copy, the retry has nothing left to send.
        const QList<DevRequest> posts = s.http().requestsTo("POST", messagesPath(conv));
        QVERIFY(posts.size() >= (storedBeforeDrop ? 1 : 2));
        for (const DevRequest &r : posts) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            QCOMPARE(body.value(QStringLiteral("client_msg_id")).toString(), key);
        }

        QTRY_COMPARE_WITH_TIMEOUT(countBody(b->state()->conversation().timeline().messages(), text), 1, 3000);
        QVERIFY(pollRounds(s, conv, a, b, 2));
        QCOMPARE(countBody(a->state()->conversation().timeline().messages(), text), 1);
        QCOMPARE(countBody(b->state()->conversation().timeline().messages(), text), 1);
        QCOMPARE(countBody(*m_a.chat->cachedMessages(conv), text), 1);
        QCOMPARE(storedCopies(s, conv, text), 1);
    }

    // B's home list, reloading every second, shows A's new message as the
    // conversation's latest and moves the conversation to the top.
    void homeListShowsNewMessage()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_a.userId, m_b.userId});
        const QDateTime twoDaysAgo = s.now().addDays(-2);
        s.chat.conversations[conv].createdAt = twoDaysAgo;
        s.chat.conversations[conv].updatedAt = twoDaysAgo;
        s.chat.addMessage(conv, m_b.userId, QStringLiteral("earlier"), QStringLiteral("text"), {}, twoDaysAgo);

        ConversationsScreenState home(m_b.chat.get(), m_b.auth.get(), nullptr, nullptr);
        ConversationNotifier quiet;
        quiet.setActiveConversation = [](std::optional<qint64>) {};
        quiet.seedConversation = [](qint64, std::optional<qint64>) {};
        quiet.notifyNewMessage = noNotification;
        home.setNotifier(quiet);
        home.start();
        const auto latestOf = [&home, conv]() -> QString {
            for (const Conversation &c : home.conversations()) {
                if (c.id() == conv && c.latestMessage())
                    return c.latestMessage()->body();
            }
            return {};
        };
        QTRY_COMPARE_WITH_TIMEOUT(latestOf(), QStringLiteral("earlier"), 5000);
        QVERIFY(home.filtered().constFirst().id() != conv);

        ChatScreen *a = m_a.openChat(conv);
        QTRY_VERIFY_WITH_TIMEOUT(a->state()->initialScrollDone(), 5000);
        const QString text = QStringLiteral("news for the home list");
        sendFrom(a, text);
        QTRY_COMPARE_WITH_TIMEOUT(storedCopies(s, conv, text), 1, 5000);
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(latestOf(), text, 5000);
        const qint64 took = clock.elapsed();
        QVERIFY2(took <= kHomeSeesWithinMs, qPrintable(QStringLiteral("home list took %1 ms").arg(took)));
        QCOMPARE(home.filtered().constFirst().id(), conv);
    }

private:
    // Both chats poll `rounds` more times, at a short interval from now on,
    // and their replies have landed: whatever a poll could still change has.
    static bool pollRounds(DevService &s, qint64 conv, ChatScreen *a, ChatScreen *b, int rounds)
    {
        const std::chrono::milliseconds quick(50);
        a->state()->conversation().timeline().setPollInterval(quick);
        b->state()->conversation().timeline().setPollInterval(quick);
        const QString path = messagesPath(conv);
        const auto polls = [&] { return s.http().requestsTo("GET", path).size(); };
        const qsizetype target = polls() + 2 * rounds;
        return QTest::qWaitFor([&] { return polls() >= target && !a->state()->loading() && !b->state()->loading(); },
                               5000);
    }

    static void sendFrom(ChatScreen *screen, const QString &text)
    {
        screen->composer()->setText(text);
        Q_EMIT screen->composer()->sendRequested();
    }

    static QList<qint64> ids(const QList<ChatMessage> &list)
    {
        QList<qint64> out;
        for (const ChatMessage &m : list)
            out.append(m.id());
        return out;
    }

    // Waits until the service holds the text, then until the other screen
    // shows it; false (with a message) when that took longer than the limit.
    static bool waitSeenBy(DevService &s, qint64 conv, const QString &text, ChatScreen *other, int limitMs)
    {
        QElapsedTimer stored;
        stored.start();
        while (storedCopies(s, conv, text) == 0 && stored.elapsed() < 5000)
            QTest::qWait(5);
        if (storedCopies(s, conv, text) == 0) {
            qWarning("the service never stored %s", qPrintable(text));
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (!shownBodies(other->messageList()).contains(text) && clock.elapsed() < 5000)
            QTest::qWait(5);
        const qint64 took = clock.elapsed();
        if (!shownBodies(other->messageList()).contains(text)) {
            qWarning("never shown: %s", qPrintable(text));
            return false;
        }
        if (took > limitMs) {
            qWarning("shown after %lld ms (limit %d)", took, limitMs);
            return false;
        }
        return countBody(other->state()->conversation().timeline().messages(), text) == 1;
    }

    TestEnv m_env;
    TempChatStore m_docs;
    MemorySecureStore m_secure;
    Client m_a;
    Client m_b;
};

QTEST_MAIN(E2eChatTest)
#include "test_e2e_chat.moc"
