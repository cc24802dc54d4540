// The signed-in state: restoring at start, sessions, presence and actions.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/account/auth_service.h"
#include "utils/json_read.h"

#include <QJsonDocument>
#include <QSignalSpy>

using namespace std::chrono_literals;

namespace {
const QString kPrimary = SecureKeys::token;
const QString kLegacy = SecureKeys::legacyToken;
// The tests treat a token under kPrimary or kLegacy as a restorable session. A token under kCopy
// alone must not sign anyone in.
const QString kCopy = SecureKeys::bgToken;
const QString kPassword = QStringLiteral("password-1");
} // namespace

// Each test drives a new AuthProvider over a real ApiClient and AuthService, which talk to the
// development server in m_env, while m_store stands in for the platform's secure storage. Tests
// cause failures by scripting faults on a route, then compare four things that must agree: the
// provider's status, the stored keys, the cached preferences and the requests the server saw.
class TestAuthProvider : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        freshStart(m_env, m_store);
        // These preferences are removed one by one so that a cached user or id left by an earlier
        // test cannot decide which path bootstrap() takes.
        for (const QString &k :
             {QString(PrefKeys::cachedUserJson), QString(PrefKeys::bgUserId), QString(PrefKeys::bgApiBase)})
            m_env.prefs().remove(k);
        m_api = std::make_unique<ApiClient>();
        // The timeout rows of bootstrap() depend on the client giving up by itself, so its limits
        // are kept small.
        m_api->setLimits(quickLimits(250, 1000));
        m_auth = std::make_unique<AuthService>(m_api.get());
        m_provider = std::make_unique<AuthProvider>(m_api.get(), m_auth.get());
        // The short interval makes presence observable within a test: the 250 ms of silence
        // checked in noPingAfterSignOut() covers about six intervals.
        m_provider->setPresenceInterval(40ms);
    }
    void cleanup()
    {
        // The provider was given raw pointers to the service and the client, and the service one
        // to the client, so they are destroyed in the reverse order of their creation.
        m_provider.reset();
        m_auth.reset();
        m_api.reset();
        SecureStore::setInstance(nullptr);
    }

    void statusText()
    {
        QCOMPARE(authStatusText(AuthStatus::unknown), QStringLiteral("AuthStatus.unknown"));
        QCOMPARE(authStatusText(AuthStatus::authenticated), QStringLiteral("AuthStatus.authenticated"));
        QCOMPARE(authStatusText(AuthStatus::unauthenticated), QStringLiteral("AuthStatus.unauthenticated"));
    }

    void bootstrap_data()
    {
        QTest::addColumn<QString>("where"); // none, primary, legacy, copy
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QString>("me"); // 200, 401, 403, 500, timeout, nonjson
        QTest::addColumn<bool>("signedIn");

        // Crosses four token places, two cache states and six answers of /me into 48 rows, so the
        // expected result is computed by rule instead of being listed by hand.
        for (const char *where : {"none", "primary", "legacy", "copy"}) {
            for (bool cached : {true, false}) {
                for (const char *me : {"200", "401", "403", "500", "timeout", "nonjson"}) {
                    const bool hasToken = QByteArray(where) == "primary" || QByteArray(where) == "legacy";
                    bool signedIn = false;
                    if (hasToken) {
                        const QByteArray m(me);
                        // A good answer signs in with or without a cache. Without one, any failure
                        // signs out. With one, only a refusal does: "primary/cached/500" stays
                        // signed in, while "primary/cached/401" and "primary/uncached/500" do not.
                        signedIn = m == "200" || (cached && m != "401" && m != "403");
                    }
                    QTest::addRow("%s/%s/%s", where, cached ? "cached" : "uncached", me)
                        << QString::fromLatin1(where) << cached << QString::fromLatin1(me) << signedIn;
                }
            }
        }
    }
    void bootstrap()
    {
        QFETCH(QString, where);
        QFETCH(bool, cached);
        QFETCH(QString, me);
        QFETCH(bool, signedIn);

        // account() returns the existing user from the second row on, but each row is issued its
        // own token, which lets pingsWith() tell the rows apart.
        const qint64 id = account(QStringLiteral("boot"));
        const QString token = m_env.server().issueToken(id);
        if (where == QLatin1String("primary"))
            m_store.setValue(kPrimary, token);
        else if (where == QLatin1String("legacy"))
            m_store.setValue(kLegacy, token);
        else if (where == QLatin1String("copy"))
            m_store.setValue(kCopy, token);
        // The cached name differs from the server's "boot", so the name shown at the end reveals
        // whether the cache or the reply of /me supplied it.
        if (cached)
            m_env.prefs().setString(PrefKeys::cachedUserJson,
                                    QStringLiteral(R"({"id":%1,"name":"Cached Name","email":"old@x.test"})").arg(id));
        // A wrong id is planted on purpose: a signed-in result must replace 999 with the real id,
        // and a signed-out one must remove it.
        m_env.prefs().setInt(PrefKeys::bgUserId, 999);

        auto &http = m_env.server().http();
        // The "200" rows match none of these branches, so the server's own handler answers them.
        if (me == QLatin1String("401") || me == QLatin1String("403") || me == QLatin1String("500"))
            http.setFault("GET", QStringLiteral("/api/me"), DevFault::withStatus(me.toInt()));
        else if (me == QLatin1String("timeout"))
            http.setFault("GET", QStringLiteral("/api/me"), DevFault::hang());
        else if (me == QLatin1String("nonjson"))
            http.setFault("GET", QStringLiteral("/api/me"),
                          DevFault::withStatus(200, "<html>oops</html>", "text/html"));

        await(m_provider->bootstrap());
        const bool hasToken = where == QLatin1String("primary") || where == QLatin1String("legacy");
        // Only a token together with a cached user lets bootstrap() finish before /me does. In the
        // other rows its result is already final when await() returns.
        const bool refreshInBackground = hasToken && cached;
        if (refreshInBackground) {
            // Shown from the cache at once, before /me has answered.
            QCOMPARE(m_provider->status(), AuthStatus::authenticated);
            QCOMPARE(m_provider->user()->name(), QStringLiteral("Cached Name"));
            // Presence waits for the refresh to settle, so it must still be off while only the
            // cache has been shown.
            QVERIFY(!m_provider->presenceActive());
            // The end of the background refresh shows in one of two ways: presence starts, even
            // after a 500 or a timeout, or the status falls back to signed out. Waiting for it
            // keeps the checks below from running too early.
            if (signedIn)
                QTRY_VERIFY_WITH_TIMEOUT(m_provider->presenceActive(), 5000);
            else
                QTRY_COMPARE_WITH_TIMEOUT(m_provider->status(), AuthStatus::unauthenticated, 5000);
        }

        QCOMPARE(m_provider->status(), signedIn ? AuthStatus::authenticated : AuthStatus::unauthenticated);
        QCOMPARE(m_provider->presenceActive(), signedIn);
        QCOMPARE(m_provider->user().has_value(), signedIn);
        // /me is requested exactly when a usable token was found, so the "none" and "copy" rows
        // must not touch it.
        QCOMPARE(http.requestsTo("GET", QStringLiteral("/api/me")).isEmpty(), !hasToken);

        QStringList expectedKeys;
        if (signedIn) {
            // A token found under kLegacy stays there and is not moved to kPrimary. Restoring only
            // adds the kCopy entry, so a legacy row ends with the keys kCopy and kLegacy.
            expectedKeys << kCopy << (where == QLatin1String("primary") ? kPrimary : kLegacy);
            QCOMPARE(m_store.value(kCopy), std::optional<QString>(token));
            QCOMPARE(m_env.prefs().getInt(PrefKeys::bgUserId), std::optional<qint64>(id));
            QVERIFY(m_env.prefs().contains(PrefKeys::cachedUserJson));
            QTRY_VERIFY_WITH_TIMEOUT(pingsWith(token) > 0, 2000);
            const QString expectedName =
                me == QLatin1String("200") ? QStringLiteral("boot") : QStringLiteral("Cached Name");
            QCOMPARE(m_provider->user()->name(), expectedName);
        } else {
            QVERIFY(!m_env.prefs().contains(PrefKeys::cachedUserJson));
            QVERIFY(!m_env.prefs().contains(PrefKeys::bgUserId));
            // Leaves more than two presence intervals for an unwanted ping to arrive before the
            // count is taken.
            QTest::qWait(100);
            QCOMPARE(pingsWith(token), 0);
        }
        QStringList keys = m_store.keys();
        keys.sort();
        expectedKeys.sort();
        // Comparing the whole key list also catches leftovers: in a "copy" row the planted token
        // has to be gone. Both lists are sorted because the store's order does not matter.
        QCOMPARE(keys, expectedKeys);
    }

    // The late reply of a refresh must not bring back the signed-out user.
    void signOutDuringSlowRefresh()
    {
        const qint64 id = restoreWithCache(QStringLiteral("slow"));
        auto &http = m_env.server().http();
        http.setFault("GET", QStringLiteral("/api/me"), DevFault::delay(400));
        // the service keeps the token valid, so the late /me answers 200
        http.setFault("POST", QStringLiteral("/api/logout"), DevFault::withStatus(500));
        // The task is kept but not awaited, so that logout() can run while the refresh is still
        // open.
        const auto started = m_provider->bootstrap();
        QTRY_COMPARE(m_provider->status(), AuthStatus::authenticated);
        await(m_provider->logout());
        QCOMPARE(m_provider->status(), AuthStatus::unauthenticated);
        // Proves that /me really reached the server. Without this check the test would also pass
        // if no refresh had been sent.
        QTRY_VERIFY_WITH_TIMEOUT(!http.requestsTo("GET", QStringLiteral("/api/me")).isEmpty(), 2000);
        // Outlasts the 400 ms delay, so the late reply has had its chance to do harm before the
        // state is checked.
        QTest::qWait(700);
        QCOMPARE(m_provider->status(), AuthStatus::unauthenticated);
        QVERIFY(!m_provider->user());
        QVERIFY(!m_provider->presenceActive());
        QVERIFY(!m_env.prefs().contains(PrefKeys::cachedUserJson));
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgUserId));
        QVERIFY(m_store.keys().isEmpty());
        Q_UNUSED(id);
    }

    // A sign-in in flight belongs to its provider: when the provider goes,
    // the connection is closed at the service and no token is kept.
    void signInEndsWithItsProvider()
    {
        account(QStringLiteral("leaving"));
        auto &http = m_env.server().http();
        // once() limits the fault to a single request, so later sign-ins reach the real handler.
        http.setFault("POST", QStringLiteral("/api/login"), DevFault::hang().once());
        // Both counters are read beforehand and compared as differences, because the server may
        // already have counted requests from earlier tests.
        const quint64 abandonedBefore = http.abandonedRequests();
        const qsizetype loginsBefore = http.requestsTo("POST", QStringLiteral("/api/login")).size();
        auto signIn = m_provider->login(QStringLiteral("leaving"), kPassword);
        // The request must have arrived before the provider is destroyed, or there would be no
        // open connection to abandon.
        QTRY_COMPARE_WITH_TIMEOUT(http.requestsTo("POST", QStringLiteral("/api/login")).size(), loginsBefore + 1, 2000);
        // Only the provider goes. The client and the service stay alive, so the token can still be
        // read below, and the second reset() in cleanup() does nothing on an empty pointer.
        m_provider.reset();
        QTRY_COMPARE_WITH_TIMEOUT(http.abandonedRequests(), abandonedBefore + 1, 3000);
        // The interrupted sign-in must still complete, with a false result, and not leave its
        // caller waiting.
        QVERIFY(!await(std::move(signIn)));
        QVERIFY(m_api->token().isEmpty());
        QVERIFY(m_store.keys().isEmpty());
    }

    // ... nor sign out the next user when it is refused.
    void newSignInDuringSlowRefresh()
    {
        restoreWithCache(QStringLiteral("first"));
        const qint64 second = account(QStringLiteral("second"));
        auto &http = m_env.server().http();
        // Only the first user's refresh is delayed. With once(), any later request to /me is
        // answered normally.
        http.setFault("GET", QStringLiteral("/api/me"), DevFault::delay(400).once());
        const auto started = m_provider->bootstrap();
        QTRY_COMPARE(m_provider->status(), AuthStatus::authenticated);
        await(m_provider->logout()); // revokes the first token: the late /me answers 401
        QVERIFY(await(m_provider->login(QStringLiteral("second"), kPassword)));
        // The wait passes the 400 ms delay, so the refusal meant for the first user arrives while
        // the second one is signed in.
        QTest::qWait(700);
        QCOMPARE(m_provider->status(), AuthStatus::authenticated);
        QCOMPARE(m_provider->user()->id(), second);
        QVERIFY(m_provider->presenceActive());
        QVERIFY(m_store.contains(kPrimary));
        QCOMPARE(m_env.prefs().getInt(PrefKeys::bgUserId), std::optional<qint64>(second));
        const auto cached = AuthProvider::loadCachedUser();
        // The cache must hold the second user too, or the next start would show the wrong person.
        QVERIFY(cached && cached->id() == second);
    }

    void noPingAfterSignOut()
    {
        account(QStringLiteral("pinger"));
        // With nothing stored, bootstrap() settles on signed out, which gives login() a known
        // starting state.
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("pinger"), kPassword)));
        auto &http = m_env.server().http();
        // Three pings show that presence repeats. A single one could come from the sign-in itself.
        QTRY_VERIFY(http.requestsTo("POST", QStringLiteral("/api/presence/ping")).size() >= 3);
        await(m_provider->logout());
        // The count is taken once logout() has finished, so pings sent before that point are not
        // held against it.
        const int pings = http.requestsTo("POST", QStringLiteral("/api/presence/ping")).size();
        QTest::qWait(250);
        QCOMPARE(http.requestsTo("POST", QStringLiteral("/api/presence/ping")).size(), pings);
        QVERIFY(!m_provider->presenceActive());
    }

    void logoutWithServiceDownClearsEverything()
    {
        account(QStringLiteral("down"));
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("down"), kPassword)));
        // Planted after the sign-in, so logout() has to clear a key that this session did not
        // write.
        m_store.setValue(kLegacy, QStringLiteral("ancient"));
        // Nothing listens on this port, so the logout request fails and the local state has to be
        // cleared without the server's consent.
        ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(TestEnv::closedPort()));
        await(m_provider->logout());
        // Restored before the checks, because a failing QCOMPARE leaves the function at once and
        // the next tests would keep using the closed port.
        ApiConfig::setBaseUrlOverride(m_env.server().apiBase());
        QCOMPARE(m_provider->status(), AuthStatus::unauthenticated);
        QVERIFY(!m_provider->busy());
        QVERIFY(m_store.keys().isEmpty());
        QVERIFY(!m_env.prefs().contains(PrefKeys::cachedUserJson));
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgUserId));
    }

    void failedSignIn()
    {
        account(QStringLiteral("fails"));
        await(m_provider->bootstrap());
        // The spy is attached after bootstrap(), so only the notifications of the sign-in are
        // counted.
        QSignalSpy spy(m_provider.get(), &AuthProvider::changed);
        QVERIFY(!await(m_provider->login(QStringLiteral("fails"), QStringLiteral("wrong-one"))));
        QCOMPARE(m_provider->status(), AuthStatus::unauthenticated);
        QVERIFY(!m_provider->busy());
        QCOMPARE(m_provider->error(),
                 std::optional<QString>(QStringLiteral("The provided credentials are incorrect.")));
        // With just two signals allowed, the error text has to become visible along with one of
        // them and cannot have a notification of its own.
        QCOMPARE(spy.size(), 2); // busy on, busy off
        QVERIFY(m_store.keys().isEmpty());
    }

    // The cache is written from the record's writer, never the raw reply.
    void cachedUserComesFromTheRecord()
    {
        account(QStringLiteral("cachy"));
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("cachy"), kPassword)));
        const QString text = *m_env.prefs().getString(PrefKeys::cachedUserJson);
        const QJsonObject stored = *JsonRead::parseObject(text);
        QCOMPARE(stored, m_provider->user()->toJson());
        // The cached text lives in ordinary preferences, so the session token must not appear
        // anywhere in it.
        QVERIFY(!text.contains(m_api->token()));
    }

    void profileActionsAndTheCache()
    {
        account(QStringLiteral("prof"));
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("prof"), kPassword)));
        QVERIFY(await(m_provider->setChatLockPin(QStringLiteral("1234"), std::nullopt)));
        QVERIFY(m_provider->user()->hasChatLockPin());
        // The provider's user and the cached one differ on purpose here: the flag is true in
        // memory and false in the cache.
        QVERIFY(!AuthProvider::loadCachedUser()->hasChatLockPin()); // not written by PIN changes

        // The wrong current PIN leaves an error behind, which the successful updatePrivacy() below
        // must clear.
        QVERIFY(!await(m_provider->setChatLockPin(QStringLiteral("5555"), QStringLiteral("0000"))));
        QCOMPARE(m_provider->error(), std::optional<QString>(QStringLiteral("The current PIN is incorrect.")));
        QVERIFY(!m_provider->busy());

        QVERIFY(await(m_provider->updatePrivacy(true, false)));
        QVERIFY(AuthProvider::loadCachedUser()->hideEmail()); // written before notifying
        QVERIFY(!m_provider->error());

        QVERIFY(!await(m_provider->changePassword(QStringLiteral("bad"), QStringLiteral("password-9"))));
        // The session outlives the password change: the avatar requests that follow use the same
        // sign-in.
        QVERIFY(await(m_provider->changePassword(kPassword, QStringLiteral("password-9"))));

        const std::optional<User> withAvatar = await(m_provider->uploadAvatar(QByteArray("img"), QString()));
        QVERIFY(withAvatar && withAvatar->avatarUrl());
        QCOMPARE(m_provider->user()->avatarUrl(), withAvatar->avatarUrl());
        QVERIFY(await(m_provider->deleteAvatar()));
        // A removed avatar may be reported as absent or as an empty text, and both count as none.
        QVERIFY(!m_provider->user()->avatarUrl() || m_provider->user()->avatarUrl()->isEmpty());
        QCOMPARE(m_env.prefs().getInt(PrefKeys::bgUserId), std::optional<qint64>(m_provider->user()->id()));
    }

    void deleteAccount()
    {
        account(QStringLiteral("gone"));
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("gone"), kPassword)));
        // A refused deletion must leave the session running, presence included. Only the accepted
        // one below ends it.
        QVERIFY(!await(m_provider->deleteAccount(QStringLiteral("wrong"))));
        QCOMPARE(m_provider->status(), AuthStatus::authenticated);
        QVERIFY(m_provider->presenceActive());
        QVERIFY(await(m_provider->deleteAccount(kPassword)));
        QCOMPARE(m_provider->status(), AuthStatus::unauthenticated);
        QVERIFY(!m_provider->presenceActive());
        QVERIFY(m_store.keys().isEmpty());
    }

    void refreshes()
    {
        const qint64 id = account(QStringLiteral("fresh"));
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("fresh"), kPassword)));
        // The record is changed directly on the server, so the new name can reach the provider and
        // its cache only through /me.
        m_env.server().users[id].name = QStringLiteral("Renamed");
        const std::optional<User> u = await(m_provider->refreshMe());
        QCOMPARE(u->name(), QStringLiteral("Renamed"));
        QCOMPARE(AuthProvider::loadCachedUser()->name(), QStringLiteral("Renamed"));

        // Set without once(), so the fault hits both calls below. refreshUser() keeps the failure
        // to itself, with no signal and no error, while refreshMe() returns nothing and records
        // the message.
        m_env.server().http().setFault("GET", QStringLiteral("/api/me"), DevFault::withStatus(500));
        QSignalSpy spy(m_provider.get(), &AuthProvider::changed);
        await(m_provider->refreshUser());
        QCOMPARE(spy.size(), 0);
        QVERIFY(!m_provider->error());
        QVERIFY(!await(m_provider->refreshMe()));
        QCOMPARE(m_provider->error(), std::optional<QString>(QStringLiteral("Scripted failure")));
    }

    // A session the service stops knowing (it restarted, or revoked the
    // token) ends at the first request it refuses with 401: signed out, the
    // token and the cached user gone, and a notice for the sign-in screen.
    // A 403 is about what was asked for and keeps the session.
    void refusedSessionSignsOut_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("signsOut");
        QTest::newRow("401") << 401 << true;
        QTest::newRow("403") << 403 << false;
    }
    void refusedSessionSignsOut()
    {
        QFETCH(int, status);
        QFETCH(bool, signsOut);
        account(QStringLiteral("forgotten"));
        await(m_provider->bootstrap());
        QVERIFY(await(m_provider->login(QStringLiteral("forgotten"), kPassword)));
        QVERIFY(m_store.contains(kPrimary));
        // The 401 comes from the server's own token check, since it no longer knows any token. The
        // 403 is scripted for the one route requested below.
        if (status == 401)
            m_env.server().tokens.clear();
        else
            m_env.server().http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::withStatus(403));
        QVERIFY(!m_provider->takeSessionEndedNotice());
        bool refused = false;
        try {
            // The request goes straight through the client, so the provider has to learn of the
            // refusal from the client and not from one of its own calls.
            await(m_api->get(testRequests(), QStringLiteral("/conversations")));
        } catch (const ApiException &e) {
            refused = e.statusCode() == status;
        }
        QVERIFY(refused);
        if (!signsOut) {
            // Gives a mistaken sign-out time to happen before the session is checked.
            QTest::qWait(50);
            QCOMPARE(m_provider->status(), AuthStatus::authenticated);
            QVERIFY(!m_provider->takeSessionEndedNotice());
            return;
        }
        // The sign-out may complete after the refused request has already thrown, so the status
        // and the emptied store are waited for.
        QTRY_COMPARE(m_provider->status(), AuthStatus::unauthenticated);
        QTRY_VERIFY(m_store.keys().isEmpty());
        QVERIFY(!m_provider->user());
        QVERIFY(!m_provider->presenceActive());
        QVERIFY(!m_env.prefs().contains(PrefKeys::cachedUserJson));
        // Taking the notice also clears it: the first call returns true and the second false, so
        // it is shown once.
        QVERIFY(m_provider->takeSessionEndedNotice());
        QVERIFY(!m_provider->takeSessionEndedNotice());
        // A fresh sign-in is a new session that works.
        QVERIFY(await(m_provider->login(QStringLiteral("forgotten"), kPassword)));
        QCOMPARE(m_provider->status(), AuthStatus::authenticated);
    }

private:
    // Pings of this test's session only; a late one of the previous test
    // may still arrive.
    int pingsWith(const QString &token)
    {
        // A matching header adds 1 because true converts to 1: with three pings logged, two of
        // them with this token, the result is 2.
        int n = 0;
        for (const DevRequest &r : m_env.server().http().requestsTo("POST", QStringLiteral("/api/presence/ping")))
            n += r.header("authorization") == "Bearer " + token.toUtf8();
        return n;
    }
    // Finds or creates the user, so data-driven rows can share a name. A reused account keeps what
    // earlier tests changed, such as its password, so tests that alter one use a name of their
    // own.
    qint64 account(const QString &username)
    {
        if (const auto id = m_env.server().userIdByLogin(username))
            return *id;
        return m_env.server().addUser(username, username + QStringLiteral("@x.test"), kPassword);
    }
    // Leaves a valid token under kPrimary and a cached user, as an earlier run would, without
    // signing in. bootstrap() then takes the path that shows the cache first.
    qint64 restoreWithCache(const QString &username)
    {
        const qint64 id = account(username);
        m_store.setValue(kPrimary, m_env.server().issueToken(id));
        AuthProvider::saveCachedUser(User(UserData{.id = id, .name = username}));
        return id;
    }

    // The environment and the store are declared first and so destroyed last, after the objects
    // that use them.
    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<AuthProvider> m_provider;
};

// Provides an event loop without a GUI, which the timers and network requests of these tests need.
QTEST_GUILESS_MAIN(TestAuthProvider)
#include "test_auth_provider.moc"
