// The settings page's state holder without a window, against the
// devserver: checks made before anything is sent, what each change says
// when it ends, the busy flags, and the stored translation switches.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "providers/settings_state.h"
#include "services/translation/translate_prefs.h"
#include "utils/image_compress.h"

#include <QSignalSpy>

namespace {
struct StateFixture : SessionServices {
    TestEnv &env;
    explicit StateFixture(TestEnv &e) : env(e)
    {
        signIn(QStringLiteral("alice"));
        env.server().http().clearRequests();
    }
    ~StateFixture()
    {
        env.server().http().clearFaults();
        store.close();
    }
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(env.server().http().requestsTo(method, QStringLiteral("/api") + path).size());
    }
};

QString lastNotice(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QString() : spy.last().first().toString();
}
} // namespace

class TestSettingsState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_env.server().seedDemo(); }
    void init()
    {
        freshStart(m_env, m_store);
        TranslatePrefs::forget();
    }

    // Two different new passwords are refused before a request; matching
    // ones are sent and said to be saved.
    void passwordsMustMatch()
    {
        StateFixture f(m_env);
        SettingsState state(&f.auth);
        QSignalSpy notices(&state, &SettingsState::notice);
        const QString pass = QString::fromLatin1(DevService::kDemoPassword);
        await(state.changePassword({pass, QStringLiteral("new-pass-1"), QStringLiteral("new-pass-2")}));
        QCOMPARE(lastNotice(notices), QStringLiteral("New passwords do not match"));
        QCOMPARE(f.requests("POST", "/profile/password"), 0);
        await(state.changePassword({pass, QStringLiteral("new-pass-1"), QStringLiteral("new-pass-1")}));
        QCOMPARE(lastNotice(notices), QStringLiteral("Password updated"));
        QCOMPARE(f.requests("POST", "/profile/password"), 1);
        // Back to the demo password for the next sign-in.
        await(state.changePassword({QStringLiteral("new-pass-1"), pass, pass}));
        QCOMPARE(lastNotice(notices), QStringLiteral("Password updated"));
    }

    // The first PIN is "set", the next one "updated"; the PIN row is busy
    // only while the request runs.
    void pinSetThenUpdated()
    {
        StateFixture f(m_env);
        SettingsState state(&f.auth);
        QSignalSpy notices(&state, &SettingsState::notice);
        QList<bool> busySeen;
        connect(&state, &SettingsState::changed, this, [&] { busySeen << state.pinBusy(); });
        await(state.setPin(QStringLiteral("1234"), std::nullopt));
        QCOMPARE(lastNotice(notices), QStringLiteral("Chat Lock PIN set"));
        QVERIFY(busySeen.contains(true));
        QVERIFY(!state.pinBusy());
        await(state.setPin(QStringLiteral("5678"), QStringLiteral("1234")));
        QCOMPARE(lastNotice(notices), QStringLiteral("Chat Lock PIN updated"));
        await(state.removePin(QStringLiteral("0000")));
        QVERIFY(lastNotice(notices) != QStringLiteral("Chat Lock PIN removed"));
        QVERIFY(f.auth.user() && f.auth.user()->hasChatLockPin());
        await(state.removePin(QStringLiteral("5678")));
        QCOMPARE(lastNotice(notices), QStringLiteral("Chat Lock PIN removed"));
    }

    // A picture still over the limit after compression is refused before
    // any upload, and the photo is free again.
    void oversizedPhotoIsNotSent()
    {
        StateFixture f(m_env);
        SettingsState state(&f.auth);
        QSignalSpy notices(&state, &SettingsState::notice);
        const auto tooBig = [](QByteArray) -> QCoro::Task<QByteArray> {
            co_return QByteArray(ImageCompress::kAvatarLimit + 1, 'x');
        };
        await(state.changeAvatar(QByteArray("picked"), tooBig));
        QCOMPARE(lastNotice(notices), QStringLiteral("Bad state: Image still too large after compression"));
        QCOMPARE(f.requests("POST", "/profile/avatar"), 0);
        QVERIFY(!state.avatarBusy());
    }

    // Choosing a language stores it and turns automatic translation on; the
    // switch is stored as it is set, and a new holder reads both back.
    void translationSwitchesAreStored()
    {
        StateFixture f(m_env);
        {
            SettingsState state(&f.auth);
            QVERIFY(!state.autoTranslate());
            state.selectLanguage(QStringLiteral("de"));
            QVERIFY(state.autoTranslate());
            QCOMPARE(state.translateLang().code, QStringLiteral("de"));
            state.setAutoTranslate(false);
        }
        SettingsState again(&f.auth);
        QVERIFY(!again.autoTranslate());
        QCOMPARE(again.translateLang().code, QStringLiteral("de"));
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

QTEST_GUILESS_MAIN(TestSettingsState)
#include "test_settings_state.moc"
