// The preferences file: batched writes, atomic replacement, and the values a
// later process reads back.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One of each stored type, the large id among them.
void putOneOfEach(Preferences &prefs)
{
    prefs.setString(QStringLiteral("s"), QStringLiteral("text \"quoted\"\n"));
    prefs.setInt(QStringLiteral("small"), -42);
    prefs.setInt(QStringLiteral("big"), 9223372036854775807LL);
    prefs.setDouble(QStringLiteral("d"), 0.25);
    prefs.setBool(QStringLiteral("b"), true);
    prefs.setStringList(QStringLiteral("l"), {QStringLiteral("a"), QStringLiteral("b")});
}

void checkOneOfEach(const Preferences &prefs)
{
    QCOMPARE(prefs.getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("text \"quoted\"\n")));
    QCOMPARE(prefs.getInt(QStringLiteral("small")), std::optional<qint64>(-42));
    QCOMPARE(prefs.getInt(QStringLiteral("big")), std::optional<qint64>(9223372036854775807LL));
    QCOMPARE(prefs.getDouble(QStringLiteral("d")), std::optional<double>(0.25));
    QCOMPARE(prefs.getBool(QStringLiteral("b")), std::optional<bool>(true));
    QCOMPARE(prefs.getStringList(QStringLiteral("l")), std::optional<QStringList>({"a", "b"}));
}
} // namespace

class TestPreferences : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_dir.isValid());
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
    }

    // A burst of changes is one write, after the reads already saw them.
    void burstIsOneWrite()
    {
        Preferences prefs(path());
        int writes = 0;
        prefs.setWriteHook([&writes](const QByteArray &) {
            ++writes;
            return true;
        });
        prefs.setFlushDelay(20ms);
        for (int i = 0; i < 200; ++i)
            prefs.setInt(QStringLiteral("k%1").arg(i % 10), i);
        prefs.remove(QStringLiteral("k0"));
        QCOMPARE(prefs.getInt(QStringLiteral("k9")), std::optional<qint64>(199));
        QVERIFY(!prefs.contains(QStringLiteral("k0")));
        QCOMPARE(writes, 0);
        QVERIFY(!QFile::exists(path()));

        QTRY_COMPARE(writes, 1);
        const QJsonObject onDisk = QJsonDocument::fromJson(readAll(path())).object();
        QCOMPARE(onDisk.size(), 9);
        QCOMPARE(onDisk.value(QStringLiteral("k9")).toDouble(), 199.0);
        QVERIFY(!onDisk.contains(QStringLiteral("k0")));
        // Nothing new, nothing written; an explicit flush with nothing pending neither.
        QVERIFY(prefs.flush());
        QTest::qWait(60);
        QCOMPARE(writes, 1);
        // Removing a key that is not there is no change.
        prefs.remove(QStringLiteral("absent"));
        QTest::qWait(60);
        QCOMPARE(writes, 1);
    }

    // What flush writes is the whole store, owner-only, and a new store
    // reading the file gets every value back as its type.
    void flushedFileReadsBack()
    {
        {
            Preferences prefs(path());
            putOneOfEach(prefs);
            prefs.setString(QStringLiteral("gone"), QStringLiteral("x"));
            prefs.remove(QStringLiteral("gone"));
            QVERIFY(prefs.flush());
            QJsonParseError error{};
            QJsonDocument::fromJson(readAll(path()), &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
            QCOMPARE(QFile::permissions(path()),
                     QFileDevice::Permissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                              | QFileDevice::WriteUser));
        }
        Preferences later(path());
        checkOneOfEach(later);
        QVERIFY(!later.contains(QStringLiteral("gone")));
    }

    // Writes still pending when the store goes, or when the application
    // quits, reach the file.
    void pendingWritesSurvive_data()
    {
        QTest::addColumn<bool>("quit"); // aboutToQuit, else destruction
        QTest::newRow("destructor") << false;
        QTest::newRow("quit") << true;
    }
    void pendingWritesSurvive()
    {
        QFETCH(bool, quit);
        {
            Preferences prefs(path());
            prefs.setFlushDelay(1h);
            putOneOfEach(prefs);
            QVERIFY(!QFile::exists(path()));
            if (quit) {
                QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"));
                QVERIFY(QFile::exists(path()));
                prefs.setWriteHook([](const QByteArray &) { return false; });
            }
        }
        checkOneOfEach(Preferences(path()));
    }

    // A write that stops before it is committed, as a crash would, leaves the
    // previous file whole and no stray temporary; the next flush retries.
    void interruptedWriteKeepsTheOldFile()
    {
        Preferences prefs(path());
        putOneOfEach(prefs);
        QVERIFY(prefs.flush());
        const QByteArray before = readAll(path());

        bool crash = true;
        QByteArray attempted;
        prefs.setWriteHook([&](const QByteArray &content) {
            attempted = content;
            return !crash;
        });
        prefs.setString(QStringLiteral("s"), QStringLiteral("newer"));
        prefs.setInt(QStringLiteral("extra"), 7);
        QVERIFY(!prefs.flush());
        QVERIFY(!attempted.isEmpty());
        QCOMPARE(readAll(path()), before);
        QCOMPARE(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"preferences.json"}));
        checkOneOfEach(Preferences(path()));
        QCOMPARE(prefs.getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("newer")));

        crash = false;
        QVERIFY(prefs.flush());
        Preferences later(path());
        QCOMPARE(later.getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("newer")));
        QCOMPARE(later.getInt(QStringLiteral("extra")), std::optional<qint64>(7));
    }

    // A store that refuses writes keeps no change and says so.
    void refusedWriteIsNotKept()
    {
        Preferences prefs(path());
        prefs.setFailWrites(true);
        QVERIFY(!prefs.setString(QStringLiteral("a"), QStringLiteral("1")));
        QVERIFY(!prefs.contains(QStringLiteral("a")));
        prefs.setFailWrites(false);
        QVERIFY(prefs.setString(QStringLiteral("a"), QStringLiteral("1")));
        prefs.setFailWrites(true);
        QVERIFY(!prefs.remove(QStringLiteral("a")));
        QVERIFY(prefs.contains(QStringLiteral("a")));
    }

    // Signing out writes the file at once: what it cleared is gone on disk.
    void signOutFlushes()
    {
        TestEnv env;
        MemorySecureStore store;
        freshStart(env, store);
        Preferences prefs(path());
        prefs.setFlushDelay(1h);
        Preferences::setInstance(&prefs);
        const auto restore = qScopeGuard([&env] { Preferences::setInstance(&env.prefs()); });

        const QString password = QStringLiteral("password-1");
        env.server().addUser(QStringLiteral("leaver"), QStringLiteral("leaver@x.test"), password);
        ApiClient api;
        api.setLimits(quickLimits(1000, 1000));
        AuthService auth(&api);
        AuthProvider provider(&api, &auth);
        await(provider.bootstrap());
        QVERIFY(await(provider.login(QStringLiteral("leaver"), password)));
        QVERIFY(prefs.contains(PrefKeys::bgUserId));
        QVERIFY(prefs.flush());
        QVERIFY(Preferences(path()).contains(PrefKeys::bgUserId));

        await(provider.logout());
        QVERIFY(!prefs.contains(PrefKeys::bgUserId));
        QVERIFY(!Preferences(path()).contains(PrefKeys::bgUserId));
        SecureStore::setInstance(nullptr);
    }

private:
    QString path() const { return m_dir.path() + QStringLiteral("/prefs/preferences.json"); }

    QTemporaryDir m_dir;
};

QTEST_MAIN(TestPreferences)
#include "test_preferences.moc"
