// The secure store and the token operations of the API client that use it.
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/secure_store.h"
#include "net/api_client.h"

#include <QElapsedTimer>
#include <QScopeGuard>

using namespace std::chrono_literals;

namespace {
// Globals, because a Qt message handler is a plain function pointer and cannot carry a capture or
// a test object.
QStringList g_platformLines;
QtMessageHandler g_previousHandler = nullptr;

// Collects the text of one logging category and passes each message on to the previous handler, so
// normal test output is kept. The category pointer is tested first because it may be null.
void capturePlatform(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QLatin1String(context.category) == QLatin1String("yurntesk.platform"))
        g_platformLines.append(text);
    g_previousHandler(type, context, text);
}

// The three places a token can be stored under. Loading tries the first, then the second; the
// third is written for use elsewhere and is not read back by loadToken.
const QString kPrimary = SecureKeys::token;
const QString kLegacy = SecureKeys::legacyToken;
const QString kCopy = SecureKeys::bgToken;
} // namespace

// Tests the store and the API client against an in-memory store that can be told to fail or to
// answer late. The client is not handed the store: init installs it as the global SecureStore
// instance, and the ApiClient built in each test works through that. Asynchronous calls are waited
// for with await, except where a test needs two of them to overlap. One test leaves the fake aside
// and drives the real keychain store with no service behind it. The store and the environment live
// as long as the test object, so init has to wipe what an earlier test or row left.
class TestSecureStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row. Stored values,
    // planned failures, the operation log and the delay would otherwise leak into the next case,
    // and the two preferences must be absent so that a later check proves the client wrote them.
    void init()
    {
        m_store.clear();
        m_store.clearFailures();
        m_store.clearLog();
        m_store.setDelay(0ms);
        SecureStore::setInstance(&m_store);
        m_env.prefs().remove(PrefKeys::bgApiBase);
        m_env.prefs().remove(PrefKeys::bgUserId);
    }
    // Takes the global pointer back after each case, so it does not outlive the store member it
    // points to.
    void cleanup() { SecureStore::setInstance(nullptr); }

    // Checks the fake itself, since the tests below rely on its failures hitting the intended key
    // and operation.
    void memoryStoreFailuresArePerKeyAndOperation()
    {
        QVERIFY(await(m_store.write(QStringLiteral("a"), QStringLiteral("1"))));
        m_store.setFailure(QStringLiteral("a"), MemorySecureStore::Read);
        // A failed read is distinct from a missing key, which the next line shows for "b". The
        // loading rules depend on that difference.
        QCOMPARE(await(m_store.read(QStringLiteral("a"))).status, SecureStore::ReadStatus::Failed);
        QCOMPARE(await(m_store.read(QStringLiteral("b"))).status, SecureStore::ReadStatus::Missing);
        QVERIFY(await(m_store.remove(QStringLiteral("a"))));
        // An empty key makes the failure apply to whatever key is used: "b" was never named, yet
        // its write fails.
        m_store.setFailure(QString(), MemorySecureStore::Write);
        QVERIFY(!await(m_store.write(QStringLiteral("b"), QStringLiteral("2"))));
        QVERIFY(!m_store.contains(QStringLiteral("b")));
    }

    // Without any keyring the store must fail fast and never fall back to a
    // plain-text file. It says once, in words, that the session cannot be
    // kept, however many requests fail.
    void keyringWithoutServiceFailsQuietly()
    {
        const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        // Points the session bus at a socket that does not exist, so no keyring service of the
        // machine running the test can answer.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/yurntesk-test-bus");
        g_platformLines.clear();
        g_previousHandler = qInstallMessageHandler(capturePlatform);
        // A failed QVERIFY returns from the function at once; the guard puts the old handler back
        // on that path too.
        const auto restore = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
        KeychainSecureStore keyring(3s);
        QElapsedTimer clock;
        clock.start();
        // The four operations run before anything is checked, so the count of log lines and the
        // elapsed time below cover them together.
        const bool wrote = await(keyring.write(QStringLiteral("yurntesk_test_key"), QStringLiteral("secret")));
        const SecureStore::ReadResult read = await(keyring.read(QStringLiteral("yurntesk_test_key")));
        const SecureStore::ReadResult again = await(keyring.read(QStringLiteral("yurntesk_other_key")));
        const bool removed = await(keyring.remove(QStringLiteral("yurntesk_test_key")));
        QVERIFY(!wrote);
        QVERIFY(!read.found());
        QVERIFY(!again.found());
        QVERIFY(!removed);
        // Four failed calls, on two different keys, may produce one line in total.
        QCOMPARE(g_platformLines, QStringList{QString::fromLatin1(KeychainSecureStore::kUnavailableText)});
        // If each of the four calls used up the 3 s given to the store, the total would be 12 s.
        // The limit of 7 s therefore shows that later calls do not wait in full again.
        QVERIFY(clock.elapsed() < 7000);
        // A plain-text fallback would show up as a file directly in the test's home directory; its
        // name goes into the failure message.
        const QStringList leftovers = QDir(m_env.home()).entryList(QDir::Files | QDir::NoDotAndDotDot);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(','))));
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    }

    // One call must update the token in memory, the primary entry, the copy and the API base
    // preference. The older key is not written.
    void setTokenStoresEveryCopy()
    {
        ApiClient api;
        await(api.setToken(QStringLiteral("tok-1")));
        QCOMPARE(api.token(), QStringLiteral("tok-1"));
        QCOMPARE(m_store.value(kPrimary), std::optional<QString>(QStringLiteral("tok-1")));
        QCOMPARE(m_store.value(kCopy), std::optional<QString>(QStringLiteral("tok-1")));
        QVERIFY(!m_store.contains(kLegacy));
        QCOMPARE(m_env.prefs().getString(PrefKeys::bgApiBase), std::optional<QString>(ApiConfig::baseUrl()));
    }

    void clearingRemovesAllCopiesDespiteFailures_data()
    {
        QTest::addColumn<QString>("failingKey");
        QTest::newRow("primary fails") << kPrimary;
        QTest::newRow("older key fails") << kLegacy;
        QTest::newRow("copy fails") << kCopy;
    }
    void clearingRemovesAllCopiesDespiteFailures()
    {
        QFETCH(QString, failingKey);
        for (const QString &k : {kPrimary, kLegacy, kCopy})
            m_store.setValue(k, QStringLiteral("old"));
        // Removing one of the three seeded keys fails. The other two must still go, whichever
        // position the failing one has in the order of removal.
        m_store.setFailure(failingKey, MemorySecureStore::Remove);
        ApiClient api;
        api.setTokenInMemory(QStringLiteral("old"));
        await(api.setToken(std::nullopt));
        QVERIFY(api.token().isEmpty());
        QCOMPARE(m_store.keys(), QStringList{failingKey});
        // init removed this preference, so finding it here means that signing out writes the API
        // base as well.
        QVERIFY(m_env.prefs().contains(PrefKeys::bgApiBase));
    }

    // An empty column means that the key is not stored at all. The last column lists the keys that
    // must exist after loading, which shows what was added or removed on the way.
    void loadTokenOrder_data()
    {
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("keysAfter");
        const QStringList all{kCopy, kLegacy, kPrimary};
        QTest::newRow("primary wins over a stale copy") << "new"
                                                        << ""
                                                        << "stale"
                                                        << "new" << QStringList{kCopy, kPrimary};
        // The older entry loses but is left in place, and the missing copy is created, so loading
        // turns two keys into three.
        QTest::newRow("primary wins over older key") << "new"
                                                     << "older"
                                                     << ""
                                                     << "new" << all;
        QTest::newRow("older key only: used, not copied to primary") << ""
                                                                     << "older"
                                                                     << ""
                                                                     << "older" << QStringList{kCopy, kLegacy};
        // The copy alone does not sign anybody in. With both real entries missing it counts as a
        // leftover and is deleted.
        QTest::newRow("copy only: signed out, copy removed") << ""
                                                             << ""
                                                             << "stale"
                                                             << "" << QStringList{};
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "" << QStringList{};
    }
    void loadTokenOrder()
    {
        QFETCH(QString, primary);
        QFETCH(QString, legacy);
        QFETCH(QString, copy);
        QFETCH(QString, expected);
        QFETCH(QStringList, keysAfter);
        // Storing an empty string would create an entry, which is a different case from a missing
        // key.
        if (!primary.isEmpty())
            m_store.setValue(kPrimary, primary);
        if (!legacy.isEmpty())
            m_store.setValue(kLegacy, legacy);
        if (!copy.isEmpty())
            m_store.setValue(kCopy, copy);
        ApiClient api;
        await(api.loadToken());
        QCOMPARE(api.token(), expected);
        QStringList keys = m_store.keys();
        // Both lists are sorted, so the comparison does not depend on the order in which the store
        // returns its keys.
        keys.sort();
        keysAfter.sort();
        QCOMPARE(keys, keysAfter);
        if (!expected.isEmpty())
            QCOMPARE(m_store.value(kCopy), std::optional<QString>(expected));
        // The log names each operation and key. The result alone could not show that the copy was
        // left unread when another entry won.
        QVERIFY(!m_store.log().contains(QStringLiteral("read:") + kCopy));
    }

    void unreadableStoreKeepsTokenAndDoesNotThrow()
    {
        // The empty key together with All makes each operation fail. Loading must then keep the
        // token in memory, because unreadable does not mean signed out, and setting a token must
        // still take effect in memory.
        m_store.setFailure(QString(), MemorySecureStore::All);
        ApiClient api;
        api.setTokenInMemory(QStringLiteral("held"));
        await(api.loadToken());
        QCOMPARE(api.token(), QStringLiteral("held"));
        await(api.setToken(QStringLiteral("next")));
        QCOMPARE(api.token(), QStringLiteral("next"));
    }

    // A token set while the stored one is still being read wins over it.
    void tokenSetDuringLoadWins()
    {
        m_store.setValue(kPrimary, QStringLiteral("old"));
        // The delay keeps the read of "old" pending while setToken runs; without it the load could
        // finish first and the overlap would not occur.
        m_store.setDelay(30ms);
        ApiClient api;
        auto load = api.loadToken();
        await(api.setToken(QStringLiteral("new")));
        // The load must run to its end before the checks, as its late result is what could
        // overwrite the new token.
        await(std::move(load));
        m_store.setDelay(0ms);
        QCOMPARE(api.token(), QStringLiteral("new"));
        QCOMPARE(m_store.value(kPrimary), std::optional<QString>(QStringLiteral("new")));
        QCOMPARE(m_store.value(kCopy), std::optional<QString>(QStringLiteral("new")));
    }

    void mirrorUserId_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("stored");
        QTest::newRow("positive") << qint64(42) << true;
        QTest::newRow("zero") << qint64(0) << false;
        QTest::newRow("negative") << qint64(-3) << false;
    }
    void mirrorUserId()
    {
        QFETCH(qint64, id);
        QFETCH(bool, stored);
        // Starts from a stored 7, so a refused id can be seen to clear the old value and not
        // merely to leave it alone. With 0 or -3 the preference must be gone, with 42 it is
        // replaced.
        m_env.prefs().setInt(PrefKeys::bgUserId, 7);
        ApiClient api;
        api.mirrorBgUserId(id);
        QCOMPARE(m_env.prefs().getInt(PrefKeys::bgUserId), stored ? std::optional<qint64>(id) : std::nullopt);
        api.mirrorBgUserId(std::nullopt);
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgUserId));
    }

private:
    // One environment serves the whole run, so preferences last from test to test unless init or
    // the test removes them.
    TestEnv m_env;
    MemorySecureStore m_store;
};

QTEST_GUILESS_MAIN(TestSecureStore)
#include "test_secure_store.moc"
