// The app shell: the root gate over the signed-in state, the sign-in and
// password-reset screens, and the window layouts, against the devserver.
#include "support/test_requests.h"
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "widgets/navigator.h"
#include "app/root_gate.h"
#include "theme/app_theme.h"
#include "widgets/snack_bar.h"
#include "app/yurntesk_app.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "screens/forgot_password_screen.h"
#include "screens/login_screen.h"
#include "screens/call_screen.h"
#include "screens/chat_screen.h"
#include "services/calls/call_signaling_service.h"
#include "call/webrtc_call_controller.h"
#include "net/api_client.h"
#include "services/notifications/app_presence.h"
#include "chat/chat_service.h"
#include "links/deep_link_service.h"
#include "widgets/call_pip_overlay.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <memory>

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Gives an empty name when the gate has no page, so a comparison fails with a readable message
// instead of following a null pointer.
QString pageName(YurnTeskApp &app)
{
    QWidget *page = app.gate()->currentPage();
    return page ? page->objectName() : QString();
}

// No snack bar reads as an empty text. Rows that expect "" therefore expect that nothing is shown.
QString snackText(QWidget *context)
{
    SnackBar *bar = SnackBar::current(context);
    return bar ? bar->text() : QString();
}

// The co_return makes this a coroutine that is finished as soon as it is called. The recording
// chat openers return it because they have nothing to wait for.
QCoro::Task<void> noOpTask()
{
    co_return;
}

// Hands the test the links it wants, as the platform would.
class ScriptedLinks : public AppLinkSource {
public:
    // Left empty, it means the app was not started by a link. It has to be set before the link
    // service's start() for the value to count.
    std::optional<QUrl> initial;
    std::optional<QUrl> initialLink() override { return initial; }
};

// Body of the latest POST to the path. It is an empty object when nothing was sent, so a field
// looked up in it reads as an empty string rather than failing.
QJsonObject lastBody(DevService &server, const QString &path)
{
    const QList<DevRequest> reqs = server.http().requestsTo("POST", path);
    if (reqs.isEmpty())
        return {};
    return QJsonDocument::fromJson(reqs.last().body).object();
}
} // namespace

// One devserver and one set of preferences serve the whole class, while each case gets a new app
// over an emptied secure store. A case that leaves calls, cached users or links behind must
// therefore tidy them up, or later cases will meet them.
class TestRootGate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Accounts are added once and stay for all cases, so a case that adds more must pick names
        // that do not clash with these.
        m_env.server().seedDemo();
        // A lookalike of "kate": KELVIN SIGN lower-cases to "k".
        m_env.server().addUser(QStringLiteral("\u212Aate"), QStringLiteral("kelvin@example.test"), kPassword);
        // Stored with capitals so that a link to "mira_x" can show that ASCII case is ignored.
        m_env.server().addUser(QStringLiteral("Mira_X"), QStringLiteral("mira@example.test"), kPassword);
    }

    void init()
    {
        // Without a stored token, start() leads to the sign-in screen. Cases that want a restored
        // session fill the store themselves before they start the app.
        m_store.clear();
        SecureStore::setInstance(&m_store);
        m_env.prefs().remove(PrefKeys::cachedUserJson);
        m_env.server().http().clearFaults();
        m_env.server().http().clearRequests();
        // Built only after the store, preferences and server are reset, so it cannot pick up the
        // previous case's state. It is shown but not started: each case calls start() when its
        // faults and spies are in place.
        m_app = std::make_unique<YurnTeskApp>();
        m_app->window()->show();
    }

    void cleanup()
    {
        // A case may already have destroyed the app to play a restart, so the pointer can be null
        // here.
        if (m_app) {
            // The openers set by the link tests hold a local list by reference. That list is gone
            // when cleanup() runs, so the opener is taken out before the app can use it again.
            m_app->context().deepLinks->setChatOpener({});
            m_app->context().deepLinks->setSource({});
        }
        m_env.prefs().remove(PrefKeys::pendingDeepUsername);
        m_app.reset();
        // Let deferred deletions and late replies run before the next case.
        QTest::qWait(20);
        // Detached last: until the app is gone and the wait is over, something still finishing may
        // ask for the store.
        SecureStore::setInstance(nullptr);
    }

    void startsAtSplashThenLogin()
    {
        // What a previous session's poller left behind.
        m_env.prefs().setString(PrefKeys::bgKnownConversations, QStringLiteral("{\"1\":5}"));
        m_env.prefs().setInt(PrefKeys::bgCallAfterId, 9);
        // Differs from both sizes the gate sets, 480x700 signed out and 1000x700 signed in, so the
        // size check below proves that the window was really resized.
        m_app->window()->resize(800, 800);

        QCOMPARE(pageName(*m_app), QStringLiteral("splash"));
        // Attached before start(), otherwise the report for the first status could be missed and
        // the count of 2 would not be reached.
        QSignalSpy done(m_app->gate(), &RootGate::statusActionsDone);
        m_app->start();
        QTRY_VERIFY(m_app->gate()->loginScreen() != nullptr);
        QCOMPARE(pageName(*m_app), QStringLiteral("loginScreen"));
        QTRY_COMPARE(done.count(), 2); // unknown, then unauthenticated
        QCOMPARE(done.last().first().value<AuthStatus>(), AuthStatus::unauthenticated);
        // The signed-out steps ran once, not again for the passed-over splash.
        QCOMPARE(countDone(done, AuthStatus::unauthenticated), 1);
        QCOMPARE(m_app->window()->size(), QSize(480, 700));
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgKnownConversations));
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgCallAfterId));
        QVERIFY(!m_app->context().calls->coordinator().polling());
        QVERIFY(m_app->context().presence->uiInForeground());
        // With no token stored there is no session to confirm, so the service is not asked who the
        // user is.
        QVERIFY(m_env.server().http().requestsTo("GET", QStringLiteral("/api/me")).isEmpty());
    }

    // The background poll reads the whole list on its own: it waits for the
    // home screen's first one instead of asking beside it.
    void keepAlivePollAfterTheFirstList()
    {
        // The entry's presence is used below as the sign that the background poll has run, so one
        // left by an earlier case has to go first.
        m_env.prefs().remove(PrefKeys::bgKnownConversations);
        const QString path = QStringLiteral("/api/conversations");
        // Only the first list request is held for 800 ms; later ones are answered normally.
        m_env.server().http().setFault("GET", path, DevFault::delay(800).once());
        LoginScreen *screen = showLogin();
        QVERIFY(screen);
        QTest::keyClicks(screen->loginField(), QStringLiteral("alice"));
        QTest::keyClicks(screen->passwordField(), kPassword);
        QTest::mouseClick(screen->loginButton(), Qt::LeftButton);
        QTRY_COMPARE(m_env.server().http().requestsTo("GET", path).size(), 1);
        // 500 ms lie well inside the 800 ms delay, so the first reply is still outstanding. A poll
        // that did not wait for it would show up as a second request.
        QTest::qWait(500);
        QCOMPARE(m_env.server().http().requestsTo("GET", path).size(), 1);
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgKnownConversations));
        // Once the held reply has arrived the poll may go ahead, and it leaves its record here.
        QTRY_VERIFY(m_env.prefs().contains(PrefKeys::bgKnownConversations));
    }

    void signInAndOut_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("sentLogin");
        QTest::newRow("username") << QStringLiteral("alice") << QStringLiteral("alice");
        // The blanks around the address are typed but must not be sent. The password is treated
        // differently: failedSignIn checks that its blanks survive.
        QTest::newRow("email with blanks") << QStringLiteral("  alice@demo.test ") << QStringLiteral("alice@demo.test");
    }
    void signInAndOut()
    {
        QFETCH(QString, login);
        QFETCH(QString, sentLogin);
        LoginScreen *screen = showLogin();
        // Created after showLogin() has waited out the signed-out steps, so the count starts at
        // zero and the first entry belongs to the sign-in.
        QSignalSpy done(m_app->gate(), &RootGate::statusActionsDone);
        QVERIFY(screen);

        QTest::keyClicks(screen->loginField(), login);
        QTest::keyClicks(screen->passwordField(), kPassword);
        QTest::mouseClick(screen->loginButton(), Qt::LeftButton);
        // While the request runs the buttons are off.
        QVERIFY(!screen->loginButton()->isEnabled());
        QVERIFY(!screen->forgotButton()->isEnabled());
        QVERIFY(!screen->registerButton()->isEnabled());

        QTRY_COMPARE(pageName(*m_app), QStringLiteral("conversationsScreen"));
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.last().first().value<AuthStatus>(), AuthStatus::authenticated);
        QCOMPARE(m_app->window()->size(), QSize(1000, 700));
        QVERIFY(m_app->context().calls->coordinator().polling());
        const QJsonObject body = lastBody(m_env.server(), QStringLiteral("/api/login"));
        QCOMPARE(body.value(QStringLiteral("login")).toString(), sentLogin);
        QCOMPARE(body.value(QStringLiteral("password")).toString(), kPassword);

        // Something cached for the user, gone after sign-out.
        ChatService *chat = m_app->context().chat;
        // Loads the list explicitly, so the cache is known to be filled whether or not the home
        // screen's own request has been answered.
        await(chat->conversations(testRequests()));
        QVERIFY(chat->cachedConversations().has_value());

        // "Log out" is the last entry of the home screen's compose menu.
        auto *menu = m_app->gate()->currentPage()->findChild<QMenu *>(QStringLiteral("composeMenu"));
        QVERIFY(menu);
        QAction *logout = nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == QLatin1String("Log out"))
                logout = action;
        QVERIFY(logout);
        logout->trigger();
        QTRY_VERIFY(m_app->gate()->loginScreen() != nullptr);
        // The same spy is still counting: one report for the sign-in, one for the sign-out.
        QTRY_COMPARE(done.count(), 2);
        QCOMPARE(done.last().first().value<AuthStatus>(), AuthStatus::unauthenticated);
        QCOMPARE(m_app->window()->size(), QSize(480, 700));
        // The chat service belongs to the app and outlives the session, so the old pointer is
        // still good here and must show an empty cache.
        QVERIFY(!chat->cachedConversations().has_value());
        QVERIFY(!m_app->context().calls->coordinator().polling());
        QVERIFY(m_app->context().api->token().isEmpty());
    }

    // The service forgets the session (it restarted): the next request it
    // refuses signs out, the sign-in screen says why, polling stops.
    void forgottenSessionEndsAtSignIn()
    {
        LoginScreen *screen = showLogin();
        QVERIFY(screen);
        QTest::keyClicks(screen->loginField(), QStringLiteral("alice"));
        QTest::keyClicks(screen->passwordField(), kPassword);
        QTest::mouseClick(screen->loginButton(), Qt::LeftButton);
        QTRY_COMPARE(pageName(*m_app), QStringLiteral("conversationsScreen"));
        // Every session is dropped on the server side only. The client is not told and can learn
        // of it only from a refused request.
        m_env.server().tokens.clear();
        // The test sends nothing itself and waits for a request the client makes on its own, hence
        // the longer limit.
        QTRY_VERIFY_WITH_TIMEOUT(m_app->gate()->loginScreen() != nullptr, 5000);
        QCOMPARE(m_app->context().auth->status(), AuthStatus::unauthenticated);
        QTRY_COMPARE(snackText(m_app->gate()->loginScreen()), AuthProvider::sessionEndedText());
        QTRY_VERIFY(m_app->context().api->token().isEmpty());
        QTRY_VERIFY(!m_app->context().calls->coordinator().polling());
        // Shown once: the next sign-out by choice says nothing of it.
        QVERIFY(!m_app->context().auth->takeSessionEndedNotice());

        // Signed in again, the notice is gone with the sign-in screen: it
        // lay over the home screen, and later over a ringing call's buttons.
        LoginScreen *again = m_app->gate()->loginScreen();
        QTest::keyClicks(again->loginField(), QStringLiteral("alice"));
        QTest::keyClicks(again->passwordField(), kPassword);
        QTest::mouseClick(again->loginButton(), Qt::LeftButton);
        QTRY_COMPARE(pageName(*m_app), QStringLiteral("conversationsScreen"));
        QTRY_COMPARE(SnackBar::current(m_app->window()), nullptr);
    }

    // Signing out while a call rings: the end reaches the caller under the
    // token that still counts, the call is let go and its page goes.
    void signOutEndsTheCall()
    {
        DevService &s = m_env.server();
        const qint64 alice = *s.userIdByLogin(QStringLiteral("alice"));
        const qint64 bob = *s.userIdByLogin(QStringLiteral("bob"));
        // 0 stands for not found. The demo data has to contain a private conversation with both
        // users in it, otherwise the check after the loop stops the case.
        qint64 chat = 0;
        for (const DevConversation &c : s.chat.conversations)
            if (c.type == QLatin1String("private") && c.members.contains(alice) && c.members.contains(bob))
                chat = c.id;
        QVERIFY(chat > 0);
        QVERIFY(await(m_app->context().auth->login(QStringLiteral("alice"), kPassword)));
        QTRY_VERIFY(m_app->context().calls->coordinator().polling());
        // The offer is sent only after the first poll is complete, so it reaches a client that is
        // already polling and not one still starting up.
        QTRY_VERIFY(m_app->context().calls->coordinator().firstPollDone());

        // Bob is a second client in this process, with his own ApiClient and a token taken
        // straight from the server. The app's session stays Alice's.
        ApiClient bobApi;
        bobApi.setTokenInMemory(s.issueToken(bob));
        CallSignalingService bobSignals(&bobApi);
        // A minimal audio description: one m=audio line offering Opus as payload type 111. SDP
        // lines end in CRLF, so the breaks are written out.
        const QJsonObject sdp{{"type", "offer"},
                              {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"}};
        const CallOfferResult offer = await(bobSignals.sendOffer(testRequests(), std::nullopt, chat, sdp, false));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<CallScreen *>(m_app->navigator()->top()) != nullptr, 3000);
        QCOMPARE(m_app->context().webrtc->stage(), CallStage::incoming);

        // Logs out through the provider while the call page is on top, where the home screen's
        // menu is not what the user sees.
        await(m_app->context().auth->logout());
        QTRY_VERIFY(m_app->gate()->loginScreen() != nullptr);
        // Depth 1 leaves only the gate's own page, so the call page has been removed and is not
        // just covered.
        QTRY_COMPARE(m_app->navigator()->depth(), 1);
        QTRY_COMPARE(m_app->context().webrtc->stage(), CallStage::idle);
        // Read from the server's record, so the end really was delivered. The call was never
        // answered, and the reason is "declined".
        QVERIFY(s.calls.calls.value(offer.callId).ended);
        QCOMPARE(s.calls.calls.value(offer.callId).endReason, QStringLiteral("declined"));
        QVERIFY(!m_app->context().calls->coordinator().presenting());
        // Later cases sign alice in again within the offer's 45 s; another
        // process would not know this one declined it.
        s.calls.signalLog.removeIf([&](const DevCallSignal &sig) { return sig.callId == offer.callId; });
    }

    void restoredStartSkipsTheService()
    {
        // A first run signs in and leaves the token and the cached user.
        {
            const QString login = QStringLiteral("bob");
            const QString password = kPassword;
            QVERIFY(await(m_app->context().auth->login(login, password)));
        }
        // Destroying the app stands for closing the client. The token stays in m_store and the
        // cached user in the preferences, which are cleared only by the next init().
        m_app.reset();
        QTest::qWait(20);
        // The reply about the user takes 1500 ms while the page and status below must be there
        // within 1000 ms each, so the restored start cannot be waiting for it.
        m_env.server().http().setFault("GET", QStringLiteral("/api/me"), DevFault::delay(1500));
        m_app = std::make_unique<YurnTeskApp>();
        m_app->window()->show();
        QSignalSpy done(m_app->gate(), &RootGate::statusActionsDone);
        m_app->start();
        QTRY_VERIFY_WITH_TIMEOUT(pageName(*m_app) == QLatin1String("conversationsScreen"), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !done.isEmpty() && done.last().first().value<AuthStatus>() == AuthStatus::authenticated, 1000);
        QCOMPARE(m_app->window()->size(), QSize(1000, 700));
        QCOMPARE(m_app->context().auth->user()->username(), QStringLiteral("bob"));
        m_app.reset();
        // Removed once the app is destroyed, so that the app cannot write the entry again
        // afterwards.
        m_env.prefs().remove(PrefKeys::cachedUserJson);
        QTest::qWait(20);
    }

    // A long list is stored at most every five minutes, but a client that
    // ends normally within them writes the list it holds: the next start
    // shows the newest list before its first reload.
    void quitWithinTheSaveIntervalThenStart()
    {
        DevService &s = m_env.server();
        const QString login = QStringLiteral("lena");
        const qint64 lena = s.addUser(login, QStringLiteral("lena@example.test"), kPassword);
        // Ends up as the id of the conversation added last, the one that receives the "newest"
        // message below.
        qint64 last = 0;
        // Each round adds a new user, a conversation with Lena and one message from that user, so
        // the list grows to 320 entries with a latest message in each.
        for (int i = 0; i < 320; ++i) {
            const qint64 peer = s.addUser(QStringLiteral("lenapeer%1").arg(i),
                                          QStringLiteral("lenapeer%1@example.test").arg(i), kPassword);
            last = s.chat.addConversation({lena, peer});
            s.chat.addMessage(last, peer, QStringLiteral("hello %1").arg(i));
        }
        // Looks m_app up at each call instead of keeping a pointer, so the same check serves both
        // the app that is closed and the one started after it. The size test rejects a list that
        // is only partly loaded.
        const auto newestShown = [this] {
            const std::optional<QList<Conversation>> &list = m_app->context().chat->cachedConversations();
            return list && list->size() >= 320 && list->first().latestMessage()
                   && list->first().latestMessage()->body() == QLatin1String("newest");
        };
        {
            const QString password = kPassword;
            QVERIFY(await(m_app->context().auth->login(login, password)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_app->context().chat->cachedConversations()
                                     && m_app->context().chat->cachedConversations()->size() >= 320,
                                 5000);
        // Goes into the conversation that already had the latest message. Its place in the list
        // need not change, so the text is what tells the new list from the old one.
        s.chat.addMessage(last, lena, QStringLiteral("newest"));
        QTRY_VERIFY_WITH_TIMEOUT(newestShown(), 5000);
        // The event loop has quit (the window closed, a termination signal):
        // the client goes.
        m_app.reset();
        QTest::qWait(20);

        // The list request is held for 3 s, longer than either 2 s wait below. A list that appears
        // promptly was therefore read from storage.
        s.http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::delay(3000));
        m_app = std::make_unique<YurnTeskApp>();
        m_app->window()->show();
        m_app->start();
        QTRY_VERIFY_WITH_TIMEOUT(pageName(*m_app) == QLatin1String("conversationsScreen"), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(m_app->context().chat->cachedConversations(), 2000);
        QVERIFY(newestShown());
        // The app goes before the fault is lifted and the cached user removed, so its pending
        // request cannot bring either back into play.
        m_app.reset();
        s.http().clearFaults();
        m_env.prefs().remove(PrefKeys::cachedUserJson);
        QTest::qWait(20);
    }

    void failedSignIn_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("fault"); // "", "500"
        QTest::addColumn<QString>("snack");
        QTest::addColumn<QString>("sentPassword"); // empty: nothing sent

        // The wording is the server's, and the test expects the snack bar to show it unchanged.
        const QString refused = QStringLiteral("The provided credentials are incorrect.");
        QTest::newRow("wrong password") << "alice"
                                        << "nope-nope"
                                        << "" << refused << "nope-nope";
        // Blanks belong to the password: it goes out as typed.
        QTest::newRow("trailing blank kept")
            << "alice" << (kPassword + QLatin1Char(' ')) << "" << refused << (kPassword + QLatin1Char(' '));
        // Three blanks are not an empty password. The form sends them and leaves the refusal to
        // the service, unlike a blank login, which validation() shows being stopped in the form.
        QTest::newRow("blank password passes validation") << "alice"
                                                          << "   "
                                                          << "" << refused << "   ";
        QTest::newRow("service failure") << "alice" << kPassword << "500"
                                         << "Scripted failure" << kPassword;
    }
    void failedSignIn()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, fault);
        QFETCH(QString, snack);
        QFETCH(QString, sentPassword);
        // The fault covers only the sign-in request, so setting it before showLogin() does not
        // disturb the start.
        if (fault == QLatin1String("500"))
            m_env.server().http().setFault("POST", QStringLiteral("/api/login"), DevFault::withStatus(500));
        LoginScreen *screen = showLogin();

        QTest::keyClicks(screen->loginField(), login);
        QTest::keyClicks(screen->passwordField(), password);
        // Submits with the Return key where signInAndOut clicks the button, so both ways of
        // sending the form are covered.
        QTest::keyClick(screen->passwordField(), Qt::Key_Return);
        QTRY_COMPARE(snackText(m_app->window()), snack);
        // Compares what actually went over the wire, which catches a password that was trimmed or
        // altered on its way from the field.
        QCOMPARE(lastBody(m_env.server(), QStringLiteral("/api/login")).value(QStringLiteral("password")).toString(),
                 sentPassword);
        QCOMPARE(m_app->context().auth->status(), AuthStatus::unauthenticated);
        QCOMPARE(pageName(*m_app), QStringLiteral("loginScreen"));
        // The fields keep what was typed.
        QCOMPARE(screen->loginField()->text(), login);
        QCOMPARE(screen->passwordField()->text(), password);
        QVERIFY(screen->loginButton()->isEnabled());
    }

    void validation_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("loginError");
        QTest::addColumn<QString>("passwordError");
        // A login made only of blanks counts as missing, and the password error stays hidden
        // because "x" is enough to pass.
        QTest::newRow("blank login") << "   "
                                     << "x" << LoginScreen::kLoginRequired << "";
        QTest::newRow("empty password") << "alice"
                                        << ""
                                        << "" << LoginScreen::kPasswordRequired;
        QTest::newRow("both") << ""
                              << "" << LoginScreen::kLoginRequired << LoginScreen::kPasswordRequired;
    }
    void validation()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, loginError);
        QFETCH(QString, passwordError);
        LoginScreen *screen = showLogin();
        QTest::keyClicks(screen->loginField(), login);
        QTest::keyClicks(screen->passwordField(), password);
        QTest::mouseClick(screen->loginButton(), Qt::LeftButton);
        // Leaves time for a request to go out, so that finding none below means something.
        QTest::qWait(50);
        // A hidden label counts as no error, whatever text it still holds. isVisible() also needs
        // the window to be shown, which init() has done.
        QCOMPARE(screen->loginError()->isVisible() ? screen->loginError()->text() : QString(), loginError);
        QCOMPARE(screen->passwordError()->isVisible() ? screen->passwordError()->text() : QString(), passwordError);
        QVERIFY(m_env.server().http().requestsTo("POST", QStringLiteral("/api/login")).isEmpty());
    }

    void passwordEyeFlips()
    {
        LoginScreen *screen = showLogin();
        QVERIFY(screen->passwordHidden());
        QCOMPARE(screen->passwordField()->echoMode(), QLineEdit::Password);
        // The state is set directly, without a click on the eye, so this covers the link between
        // the flag and the field's echo mode.
        screen->setPasswordHidden(false);
        QCOMPARE(screen->passwordField()->echoMode(), QLineEdit::Normal);
    }

    // The sign-in and reset forms stand as a centred column on a wide
    // window and keep their side margins on a narrow one.
    void formsKeepToAColumn_data()
    {
        QTest::addColumn<bool>("forgot");
        QTest::addColumn<int>("width");
        // Both forms at both widths make four rows. 400 is the case where the margins matter, 1100
        // the one where the width limit does.
        for (const bool forgot : {false, true})
            for (const int width : {400, 1100})
                QTest::addRow("%s at %d", forgot ? "reset" : "sign-in", width) << forgot << width;
    }
    void formsKeepToAColumn()
    {
        QFETCH(bool, forgot);
        QFETCH(int, width);
        // The two helpers return different pointer types, so one is cast to QWidget to give the
        // conditional a common type.
        QWidget *screen = forgot ? static_cast<QWidget *>(showForgot()) : showLogin();
        QVERIFY(screen);
        m_app->window()->resize(width, 800);
        QLineEdit *field = forgot ? screen->findChild<QLineEdit *>() : static_cast<LoginScreen *>(screen)->loginField();
        QVERIFY(field);
        // A resize may take effect later, so the position is measured only when the screen has
        // reached the new width.
        QTRY_VERIFY(screen->width() >= width - 1);
        // Layouts are recalculated through posted events. Delivering them now makes the field's
        // geometry final before it is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect r(field->mapTo(screen, QPoint(0, 0)), field->size());
        // The 56 is the 28 pixel margin taken from both sides of the form's greatest width.
        QVERIFY2(r.width() <= AppTheme::kAuthFormMaxWidth - 56, qPrintable(QString::number(r.width())));
        // QRect::right() is left + width - 1, hence the extra -1. On a screen 400 wide, a field at
        // 28 with a width of 344 has right() 371, and 400 - 371 - 1 gives 28 on that side as well.
        QVERIFY2(r.left() >= 28 && screen->width() - r.right() - 1 >= 28, qPrintable(QString::number(r.left())));
        // Two pixels of difference are allowed, because leftover space that does not divide evenly
        // cannot be the same on both sides.
        QVERIFY(std::abs(r.left() - (screen->width() - r.right() - 1)) <= 2);
    }

    void loginScreenDeletedMidRequest()
    {
        m_env.server().http().setFault("POST", QStringLiteral("/api/login"), DevFault::delay(200));
        LoginScreen *screen = showLogin();
        QTest::keyClicks(screen->loginField(), QStringLiteral("alice"));
        QTest::keyClicks(screen->passwordField(), QStringLiteral("wrong-password"));
        QTest::mouseClick(screen->loginButton(), Qt::LeftButton);
        // Deleted while the reply is still 200 ms away. From here on the pointer is dead, so the
        // checks go through m_app only.
        delete screen;
        // Twice the delay, so the refusal has arrived and been handled before the checks. A
        // handler still bound to the deleted screen would have run by now.
        QTest::qWait(400);
        QCOMPARE(m_app->context().auth->status(), AuthStatus::unauthenticated);
        QVERIFY(!SnackBar::current(m_app->window()));
    }

    void lifecycle_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("foreground");
        QTest::newRow("active") << int(Qt::ApplicationActive) << true;
        QTest::newRow("inactive") << int(Qt::ApplicationInactive) << false;
        QTest::newRow("hidden") << int(Qt::ApplicationHidden) << false;
        QTest::newRow("suspended") << int(Qt::ApplicationSuspended) << false;
    }
    void lifecycle()
    {
        QFETCH(int, state);
        QFETCH(bool, foreground);
        AppPresence &presence = *m_app->context().presence;
        // Starts from the opposite value, so a handler that does nothing fails every row.
        presence.setUiInForeground(!foreground);
        // Called directly with the wanted state, so the case does not depend on whether the
        // platform really activates or hides the window.
        m_app->gate()->onLifecycleChanged(Qt::ApplicationState(state));
        QCOMPARE(presence.uiInForeground(), foreground);
    }

    void forgotPassword_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("emptyReply");
        QTest::addColumn<QString>("fieldError");
        QTest::addColumn<QString>("result"); // the green text; empty: none
        QTest::addColumn<QString>("snack");
        const QString sent = QStringLiteral("We have emailed your password reset link.");
        // The typed text is a single blank, which is trimmed away and then reported as a missing
        // address.
        QTest::newRow("empty") << " " << false << ForgotPasswordScreen::kEmailRequired << ""
                               << "";
        QTest::newRow("no at") << "alice" << false << ForgotPasswordScreen::kEmailInvalid << ""
                               << "";
        // The form's own check is content with an "@", so this address is sent and the refusal has
        // to come from the service.
        QTest::newRow("only at passes") << "@" << false << ""
                                        << ""
                                        << "The email must be a valid email address.";
        QTest::newRow("sent") << " alice@demo.test " << false << "" << sent << sent;
        // The reply is a bare {}, with no message to show, so the client's own text appears in
        // both the label and the snack bar.
        QTest::newRow("reply without message")
            << "a@b" << true << "" << QString::fromLatin1(AuthService::kResetSentText)
            << QString::fromLatin1(AuthService::kResetSentText);
    }
    void forgotPassword()
    {
        QFETCH(QString, email);
        QFETCH(bool, emptyReply);
        QFETCH(QString, fieldError);
        QFETCH(QString, result);
        QFETCH(QString, snack);
        if (emptyReply)
            m_env.server().http().setFault("POST", QStringLiteral("/api/forgot-password"),
                                           DevFault::withStatus(200, "{}"));
        if (email == QLatin1String("@")) // the devserver refuses what the client lets through
            m_env.server().http().setFault(
                "POST", QStringLiteral("/api/forgot-password"),
                DevFault::withStatus(422, R"({"message":"The email must be a valid email address."})"));
        ForgotPasswordScreen *screen = showForgot();
        QTest::keyClicks(screen->emailField(), email);
        QTest::keyClick(screen->emailField(), Qt::Key_Return);
        // The form refuses such input without going to the service, so the error is there at once
        // and no request is recorded. The rest of the case concerns requests that were sent and
        // does not apply.
        if (!fieldError.isEmpty()) {
            QCOMPARE(screen->emailError()->text(), fieldError);
            QVERIFY(m_env.server().http().requestsTo("POST", QStringLiteral("/api/forgot-password")).isEmpty());
            return;
        }
        // Read straight after the key press. The reply cannot be handled before the event loop
        // runs again, so the sending state is certain to be seen.
        QVERIFY(screen->sending());
        QVERIFY(!screen->sendButton()->isEnabled());
        QTRY_VERIFY(!screen->sending());
        QCOMPARE(snackText(m_app->window()), snack);
        // A refused request leaves no result message. That is read as an empty text, and the label
        // has to stay hidden.
        QCOMPARE(screen->resultMessage().value_or(QString()), result);
        QCOMPARE(screen->resultLabel()->isVisible(), !result.isEmpty());
        QCOMPARE(
            lastBody(m_env.server(), QStringLiteral("/api/forgot-password")).value(QStringLiteral("email")).toString(),
            email.trimmed());
        // The screen stays open until the user leaves it.
        QVERIFY(m_app->navigator()->isShown(screen));
        QTest::mouseClick(screen->backToLoginButton(), Qt::LeftButton);
        // Leaving is immediate, so no wait is needed. Only the address is compared here; the
        // screen is not used again.
        QVERIFY(!m_app->navigator()->isShown(screen));
        QCOMPARE(m_app->navigator()->depth(), 1);
    }

    void forgotPasswordClosedMidRequest()
    {
        m_env.server().http().setFault("POST", QStringLiteral("/api/forgot-password"), DevFault::delay(200));
        ForgotPasswordScreen *screen = showForgot();
        QTest::keyClicks(screen->emailField(), QStringLiteral("alice@demo.test"));
        QTest::mouseClick(screen->sendButton(), Qt::LeftButton);
        // Leaves the screen while the request is open. The screen may be destroyed by this, so
        // nothing below touches it.
        QTest::mouseClick(screen->backArrow(), Qt::LeftButton);
        QCOMPARE(m_app->navigator()->depth(), 1);
        // Waits past the delayed reply. A late success must not put its message over the page the
        // user has gone back to.
        QTest::qWait(400);
        QVERIFY(!SnackBar::current(m_app->window()));
    }

    void profileLinkAfterSignIn_data()
    {
        QTest::addColumn<QString>("pending");
        // Used only as a flag for whether a chat is opened; the name itself is not compared with
        // the target.
        QTest::addColumn<QString>("openedUser"); // empty: nothing opened
        QTest::addColumn<QString>("snack");
        QTest::addColumn<bool>("kept"); // still pending after a failed open
        QTest::newRow("known user") << "bob"
                                    << "bob"
                                    << "" << false;
        // A definite "no such user" uses the link up: the message is shown once and nothing stays
        // pending. Only a failed request, as in the last row, keeps it.
        QTest::newRow("unknown user") << "nobody_here"
                                      << ""
                                      << "User @nobody_here not found" << false;
        // The search finds only Bob Okafor: a near match is someone else.
        QTest::newRow("only a near match") << "oka"
                                           << ""
                                           << "User @oka not found" << false;
        QTest::newRow("KELVIN SIGN lookalike") << "kate"
                                               << ""
                                               << "User @kate not found" << false;
        QTest::newRow("ASCII capitals fold") << "mira_x"
                                             << "mira_x"
                                             << "" << false;
        // The user exists, but starting the conversation fails. That says nothing about the link
        // itself, so it stays pending for the next sign-in.
        QTest::newRow("service refuses") << "bob"
                                         << ""
                                         << "Could not open @bob" << true;
    }
    void profileLinkAfterSignIn()
    {
        QFETCH(QString, pending);
        QFETCH(QString, openedUser);
        QFETCH(QString, snack);
        QFETCH(bool, kept);
        QList<ChatTarget> opened;
        // Records the target instead of opening a chat page, so these rows test how the link is
        // resolved and nothing after it.
        m_app->context().deepLinks->setChatOpener([&opened](const ChatTarget &target) {
            opened << target;
            return noOpTask();
        });
        // The fault is chosen from the expected text. Only the row with "Could not open" gets it,
        // and it hits the request that starts the conversation, not the user search.
        if (snack.startsWith(QLatin1String("Could not")))
            m_env.server().http().setFault("POST", QStringLiteral("/api/conversations/start"),
                                           DevFault::withStatus(500));
        // Stored before the app starts, as a link opened while signed out would have been. The
        // signed-out start must leave it in place.
        m_env.prefs().setString(PrefKeys::pendingDeepUsername, pending);
        showLogin();
        QSignalSpy statusDone(m_app->gate(), &RootGate::statusActionsDone);
        {
            const QString login = QStringLiteral("alice");
            const QString password = kPassword;
            QVERIFY(await(m_app->context().auth->login(login, password)));
        }
        // The link is handled as part of the signed-in steps, so by this signal it has been dealt
        // with. The checks that follow therefore look at once and do not wait.
        QTRY_COMPARE(countDone(statusDone, AuthStatus::authenticated), 1);
        QCOMPARE(m_env.prefs().getString(PrefKeys::pendingDeepUsername),
                 kept ? std::optional<QString>(pending) : std::optional<QString>());
        QCOMPARE(snackText(m_app->window()), snack);
        QCOMPARE(opened.size(), openedUser.isEmpty() ? 0 : 1);
        if (!opened.isEmpty()) {
            const ChatTarget &t = opened.first();
            const auto users = m_env.server().http().requestsTo("GET", QStringLiteral("/api/users"));
            // One search is enough to find the user; a second one would mean that the link was
            // handled twice.
            QCOMPARE(users.size(), 1);
            QVERIFY(t.conversationId > 0);
            QVERIFY(!t.isGroup && !t.isChannel);
            QVERIFY(t.peerOnline.has_value());
            const std::optional<User> me = m_app->context().auth->user();
            // The target's peer has to be the other person in the chat, not the user who is signed
            // in.
            QVERIFY(me && t.peerId != me->id());
        }

        // Once: a second sign-in opens nothing more, except a link whose open
        // failed, which is opened now that the service answers.
        await(m_app->context().auth->logout());
        QTRY_COMPARE(countDone(statusDone, AuthStatus::unauthenticated), 1);
        // Lifts the refusal, so the link kept by the "service refuses" row can succeed at the next
        // sign-in.
        m_env.server().http().clearFaults();
        {
            const QString login = QStringLiteral("alice");
            const QString password = kPassword;
            QVERIFY(await(m_app->context().auth->login(login, password)));
        }
        QTRY_COMPARE(countDone(statusDone, AuthStatus::authenticated), 2);
        // The list was never cleared. A known user stays at 1 from the first sign-in, a refused
        // one goes from 0 to 1 now, and an unknown one stays at 0.
        QTRY_COMPARE(opened.size(), (openedUser.isEmpty() && !kept) ? 0 : 1);
        QVERIFY(!m_env.prefs().contains(PrefKeys::pendingDeepUsername));
    }

    void profileLinksFromThePlatform()
    {
        QList<ChatTarget> opened;
        m_app->context().deepLinks->setChatOpener([&opened](const ChatTarget &target) {
            opened << target;
            return noOpTask();
        });
        // The test holds its own share of the source, so it can still send a link after the app
        // has been destroyed.
        auto links = std::make_shared<ScriptedLinks>();
        // Written with an "@" and a capital; the name is kept as "bob", so both are normalised
        // before it is stored.
        links->initial = QUrl(QStringLiteral("yurntesk://u/@Bob"));
        m_app->context().deepLinks->setSource(links);
        showLogin();
        // Signed out: the start-up link waits for the sign-in.
        {
            const AppContext ctx = m_app->context();
            QObject *key = ctx.navigator;
            const LinkSession session = linkSessionOf(ctx);
            await(m_app->context().deepLinks->start(key, session));
        }
        // Only one name is kept at a time, which is why the later link can replace this one.
        QCOMPARE(m_env.prefs().getString(PrefKeys::pendingDeepUsername), std::optional<QString>(QStringLiteral("bob")));
        QVERIFY(opened.isEmpty());
        // A later link while still signed out replaces it; a broken one does not.
        Q_EMIT links->linkArrived(QUrl(QStringLiteral("yurntesk://user/carol")));
        Q_EMIT links->linkArrived(QUrl(QStringLiteral("yurntesk://user/no")));
        QCOMPARE(m_env.prefs().getString(PrefKeys::pendingDeepUsername),
                 std::optional<QString>(QStringLiteral("carol")));

        QSignalSpy statusDone(m_app->gate(), &RootGate::statusActionsDone);
        {
            const QString login = QStringLiteral("alice");
            const QString password = kPassword;
            QVERIFY(await(m_app->context().auth->login(login, password)));
        }
        // The single opened chat is Carol's: Bob's start-up link was replaced before the sign-in
        // and must not appear here.
        QTRY_COMPARE(opened.size(), 1);
        QTRY_COMPARE(countDone(statusDone, AuthStatus::authenticated), 1);
        // Signed in: opened at once, nothing kept.
        Q_EMIT links->linkArrived(QUrl(QStringLiteral("yurntesk://user/bob")));
        // No new sign-in is needed, as a link that arrives during a session is opened directly.
        QTRY_COMPARE(opened.size(), 2);
        QVERIFY(!m_env.prefs().contains(PrefKeys::pendingDeepUsername));
        // The first target came from the stored name and the second from the live link, so the two
        // must lead to different people.
        QVERIFY(opened.at(0).peerId != opened.at(1).peerId);

        // The app goes away with its link service; a late link reaches
        // neither, nor is it kept for a later sign-in.
        m_app.reset();
        QTest::qWait(20);
        // The source is still alive and the signal is really sent. Nothing may be connected to it
        // any more, or the count or the stored name would change.
        Q_EMIT links->linkArrived(QUrl(QStringLiteral("yurntesk://user/bob")));
        QTest::qWait(20);
        QCOMPARE(opened.size(), 2);
        QVERIFY(!m_env.prefs().contains(PrefKeys::pendingDeepUsername));
        m_app = std::make_unique<YurnTeskApp>();
    }

    void profileLinkOpensChatPage()
    {
        auto links = std::make_shared<ScriptedLinks>();
        // No chat opener is set in this case, so the app's own one runs and a real chat page has
        // to appear.
        m_app->context().deepLinks->setSource(links);
        showLogin();
        QSignalSpy statusDone(m_app->gate(), &RootGate::statusActionsDone);
        {
            const QString login = QStringLiteral("alice");
            const QString password = kPassword;
            QVERIFY(await(m_app->context().auth->login(login, password)));
        }
        // The link service is started only after the signed-in steps are over, so the link below
        // is handled as one that arrives during a session.
        QTRY_COMPARE(countDone(statusDone, AuthStatus::authenticated), 1);
        {
            const AppContext ctx = m_app->context();
            QObject *key = ctx.navigator;
            const LinkSession session = linkSessionOf(ctx);
            await(m_app->context().deepLinks->start(key, session));
        }
        Q_EMIT links->linkArrived(QUrl(QStringLiteral("yurntesk://user/bob")));
        QTRY_VERIFY(qobject_cast<ChatScreen *>(m_app->navigator()->top()) != nullptr);
        auto *chat = qobject_cast<ChatScreen *>(m_app->navigator()->top());
        QVERIFY(chat->state()->conversation().conversationId() > 0);
        QVERIFY(chat->state()->conversation().facts().peerId != m_app->context().auth->user()->id());
        // Handled once its chat is open: a later link opens its own chat.
        QVERIFY(!m_app->context().deepLinks->busy());
        // Taken before the next link arrives, so Carol's chat can be compared with the peer of the
        // first.
        const qint64 firstPeer = chat->state()->conversation().facts().peerId;
        Q_EMIT links->linkArrived(QUrl(QStringLiteral("yurntesk://user/carol")));
        // Three levels: the gate's page, Bob's chat and Carol's chat. The second link adds a page
        // and does not reuse the first.
        QTRY_COMPARE(m_app->navigator()->depth(), 3);
        auto *second = qobject_cast<ChatScreen *>(m_app->navigator()->top());
        QVERIFY(second && second != chat);
        QVERIFY(second->state()->conversation().facts().peerId != firstPeer);
        QVERIFY(!m_env.prefs().contains(PrefKeys::pendingDeepUsername));
        // One pop for each chat page, back to the gate's page alone.
        m_app->navigator()->pop();
        m_app->navigator()->pop();
        QTRY_COMPARE(m_app->navigator()->depth(), 1);
        QVERIFY(!m_app->context().deepLinks->busy());
    }

    void callBubbleFollowsMinimized()
    {
        CallPipOverlay *overlay = m_app->pipOverlay();
        QVERIFY(overlay);
        // The overlay wraps the whole navigator, so a bubble can float over whichever page is on
        // top.
        QVERIFY(overlay->content() == m_app->navigator());
        QVERIFY(!overlay->bubble());
        // Minimised without a live call: there is nothing to float.
        CallProvider *calls = m_app->context().calls;
        // Sets the flag directly on the coordinator with no call running, a combination in which
        // the overlay must not react to the flag alone.
        calls->coordinator().setMinimized(true);
        QTest::qWait(10);
        QVERIFY(!overlay->bubble());
        calls->coordinator().setMinimized(false);
    }

    // A stored token the service refuses goes out once, with "/me", and
    // never again: not with the home screen's requests, the background poll
    // or presence.
    void refusedStoredTokenIsSentOnce_data()
    {
        QTest::addColumn<bool>("cachedUser");
        QTest::newRow("home shown from the cached user") << true;
        QTest::newRow("no cached user") << false;
    }
    void refusedStoredTokenIsSentOnce()
    {
        QFETCH(bool, cachedUser);
        const QString refused = QStringLiteral("token-the-service-refuses");
        // The token is stored under both keys, the app's and the background poll's, so either user
        // of it would show up in the request log. The app exists by now but has not been started.
        m_store.setValue(SecureKeys::token, refused);
        m_store.setValue(SecureKeys::bgToken, refused);
        if (cachedUser) {
            const qint64 bob = *m_env.server().userIdByLogin(QStringLiteral("bob"));
            const QJsonObject user{{"id", bob}, {"name", "Bob"}, {"username", "bob"}};
            // With a cached user the home screen can be shown before the service has confirmed the
            // token. That is when its requests, the poll and presence could send it too early.
            m_env.prefs().setString(PrefKeys::cachedUserJson, QString::fromUtf8(QJsonDocument(user).toJson()));
        }
        // Clears the log right before the start, so what is counted below comes from this start
        // alone.
        m_env.server().http().clearRequests();
        m_app->start();
        QTRY_VERIFY(m_app->gate()->loginScreen() != nullptr);
        QTest::qWait(400); // anything started meanwhile has gone out by now

        QStringList carried;
        for (const DevRequest &r : m_env.server().http().requests()) {
            // Counts only requests that carry exactly the refused token, so one sent without it
            // does not spoil the result.
            if (r.header("Authorization") == "Bearer " + refused.toUtf8())
                carried << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
        }
        // Compares the whole list, so a second /api/me fails the case just as any other request
        // with the token would.
        QCOMPARE(carried, QStringList{QStringLiteral("GET /api/me")});
        // Both copies must be gone, otherwise the next start would send the refused token again.
        QVERIFY(!m_store.contains(SecureKeys::token));
        QVERIFY(!m_store.contains(SecureKeys::bgToken));
    }

private:
    // Counts the reports for one status. The plain spy count would not do, because it also
    // includes other states the gate passes through, such as unknown at the start.
    static int countDone(const QSignalSpy &spy, AuthStatus status)
    {
        int n = 0;
        for (const QList<QVariant> &args : spy)
            n += args.first().value<AuthStatus>() == status ? 1 : 0;
        return n;
    }

    // Starts signed out and waits until the signed-out steps have run.
    LoginScreen *showLogin()
    {
        // Has to exist before start(), or a report sent early would be lost and the wait below
        // would run into its timeout.
        QSignalSpy done(m_app->gate(), &RootGate::statusActionsDone);
        m_app->start();
        // On failure QTRY_VERIFY leaves with a plain return, which is not allowed in a function
        // that returns a pointer, so it sits in a void lambda. The failure is recorded but this
        // helper carries on, and its result can then be null.
        [&]() {
            QTRY_VERIFY(!done.isEmpty() && done.last().first().value<AuthStatus>() == AuthStatus::unauthenticated);
        }();
        return m_app->gate()->loginScreen();
    }

    // Goes through the sign-in screen as a user would, by its forgot button. The cast gives null
    // if another page is on top.
    ForgotPasswordScreen *showForgot()
    {
        LoginScreen *login = showLogin();
        QTest::mouseClick(login->forgotButton(), Qt::LeftButton);
        return qobject_cast<ForgotPasswordScreen *>(m_app->navigator()->top());
    }

    // The order counts: members are destroyed from last to first, so an app still alive at the end
    // goes before the store and the environment it uses.
    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<YurnTeskApp> m_app;
};

QTEST_MAIN(TestRootGate)
#include "test_root_gate.moc"
