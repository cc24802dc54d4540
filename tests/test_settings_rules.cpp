// The settings page's texts and checks without a window: summaries, the
// expiry date, the PIN sheet's checks in order, the username rule and the
// one web-host setting that profile links, the link parser and the terms
// pages share.
#include "support/test_env.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "models/user.h"
#include "providers/settings_rules.h"
#include "screens/register_screen.h"
#include "links/deep_link_service.h"

#include <QJsonObject>

namespace {
// A fixed noon in UTC that replaces the clock, so that rows with an expiry date give the same
// result on whatever day the tests run.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Turns a table cell into the optional user the rules take; an empty object stands for nobody
// signed in.
std::optional<User> userOf(const QJsonObject &json)
{
    if (json.isEmpty())
        return std::nullopt;
    return User::fromJson(json, kNow);
}
} // namespace

// Checks the settings rules as plain functions from input to text, mostly through tables in which
// a "_data" slot supplies the rows for the slot of the same name. Optional results are folded into
// a marker, an empty string or "-", so a row can state that there is none. Time is passed in as a
// constant where expiry matters. The web-host test is different: it changes the API base and a
// stored preference, then checks that the terms page, the profile link and the link parser agree.
// Those settings are shared by the process, so the test restores them after each row.
class TestSettingsRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void summaries_data()
    {
        QTest::addColumn<QJsonObject>("user"); // empty: nobody signed in
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<QString>("wallet");
        QTest::addColumn<QString>("expiryLine"); // empty: none
        QTest::addColumn<QString>("phone");
        // Four days after the fixed time, and the next value 28 days before it, so one premium
        // period is still running and the other is over.
        const QString later = QStringLiteral("2026-03-05T12:00:00Z");
        const QString past = QStringLiteral("2026-02-01T12:00:00Z");

        QTest::newRow("signed out") << QJsonObject() << "Email & mobile visible to others"
                                    << "Subscribe, buy Stars, Add Fund"
                                    << ""
                                    << "";
        // Absent fields count as zero and as not hidden; the balance is still shown with two
        // decimals.
        QTest::newRow("plain user, balance 0")
            << QJsonObject{{"id", 1}, {"name", "A"}} << "Email & mobile visible to others"
            << "Balance $0.00 · 0 Stars"
            << ""
            << "";
        // One flag arrives as a boolean and the other as the number 1, and both must count as set.
        // The amount 12.5 is padded to $12.50.
        QTest::newRow("both hidden, balance 12.5") << QJsonObject{{"id", 1},
                                                                  {"hide_email", true},
                                                                  {"hide_phone", 1},
                                                                  {"account_balance", 12.5},
                                                                  {"stars_balance", 300}}
                                                   << "Email hidden · Mobile hidden"
                                                   << "Balance $12.50 · 300 Stars"
                                                   << ""
                                                   << "";
        // The flag and the amount may also arrive as text: "1" counts as set, and "7.129" is
        // parsed and rounded to $7.13.
        QTest::newRow("mobile hidden only, balance as text")
            << QJsonObject{{"id", 1}, {"hide_phone", "1"}, {"account_balance", "7.129"}} << "Mobile hidden"
            << "Balance $7.13 · 0 Stars"
            << ""
            << "";
        // The expiry date appears twice, at the end of the wallet line and as a line of its own.
        // The number comes from "phone" because there is no "mobile".
        QTest::newRow("premium with expiry") << QJsonObject{{"id", 1},
                                                            {"is_premium", true},
                                                            {"premium_expires_at", later},
                                                            {"account_balance", 12.5},
                                                            {"stars_balance", 300},
                                                            {"phone", "555"}}
                                             << "Email & mobile visible to others"
                                             << "Balance $12.50 · 300 Stars · Expires Mar 5, 2026"
                                             << "Premium expires Mar 5, 2026"
                                             << "555";
        // A premium account without a date gets no expiry text in either place.
        QTest::newRow("premium without expiry")
            << QJsonObject{{"id", 1}, {"is_premium", true}} << "Email & mobile visible to others"
            << "Balance $0.00 · 0 Stars"
            << ""
            << "";
        // The premium flag is still set, but the date lies before the fixed time, so both places
        // drop it.
        QTest::newRow("premium expired") << QJsonObject{{"id", 1}, {"is_premium", true}, {"premium_expires_at", past}}
                                         << "Email & mobile visible to others"
                                         << "Balance $0.00 · 0 Stars"
                                         << ""
                                         << "";
        QTest::newRow("mobile before phone")
            << QJsonObject{{"id", 1}, {"mobile", "+1 777"}, {"phone", "555"}} << "Email & mobile visible to others"
            << "Balance $0.00 · 0 Stars"
            << ""
            << "+1 777";
    }
    void summaries()
    {
        QFETCH(QJsonObject, user);
        QFETCH(QString, privacy);
        QFETCH(QString, wallet);
        QFETCH(QString, expiryLine);
        QFETCH(QString, phone);
        const std::optional<User> u = userOf(user);
        QCOMPARE(SettingsRules::privacySummary(u), privacy);
        QCOMPARE(SettingsRules::walletSummary(u, kNow), wallet);
        // A missing line becomes an empty string, matching the empty cells of the table.
        QCOMPARE(SettingsRules::premiumExpiryLine(u, kNow).value_or(QString()), expiryLine);
        QCOMPARE(SettingsRules::headerPhone(u), phone);
    }

    void translationSummaries_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("autoLine");
        QTest::addColumn<QString>("languageLine");
        // While translation is off, the chosen language does not appear in either text, although
        // "de" is passed in.
        QTest::newRow("off") << false << "de"
                             << "Off — pick a language below to turn on"
                             << "Choose language — then auto under bubbles";
        QTest::newRow("on, German") << true << "de"
                                    << "On — under bubbles as German"
                                    << "German · shows under chat bubbles";
        // A code that is not in the list falls back to English, so the lookup gives a usable
        // language for "xx" too.
        QTest::newRow("on, unknown code is English") << true << "xx"
                                                     << "On — under bubbles as English"
                                                     << "English · shows under chat bubbles";
    }
    void translationSummaries()
    {
        QFETCH(bool, on);
        QFETCH(QString, code);
        const TranslateLang &lang = TranslateLang::byCode(code);
        // QTEST fetches the expected value from the named column and compares it, so these two
        // columns need no QFETCH.
        QTEST(SettingsRules::autoTranslateSummary(on, lang), "autoLine");
        QTEST(SettingsRules::languageSummary(on, lang), "languageLine");
    }

    void expiryDate_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("text");
        QTest::newRow("single-digit day") << QDateTime(QDate(2026, 3, 5), QTime(9, 0), Qt::UTC) << "Mar 5, 2026";
        // The last day of the year, with a two-digit day; a mistake in the month index or the year
        // would show here.
        QTest::newRow("December") << QDateTime(QDate(2027, 12, 31), QTime(10, 0), Qt::UTC) << "Dec 31, 2027";
        // Late in the UTC day is the next day two hours east.
        QTest::newRow("local day") << QDateTime(QDate(2026, 1, 31), QTime(23, 30), Qt::UTC) << "Feb 1, 2026";
    }
    void expiryDate()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, text);
        // The date is shown in local time, so the zone has to be set before formatting. POSIX zone
        // strings count westwards, so "EET-2" lies two hours east of UTC: 23:30 on 31 January
        // becomes 01:30 on 1 February. The tag is compared through QByteArray to compare its
        // characters, not two pointers.
        qputenv("TZ", QTest::currentDataTag() == QByteArray("local day") ? "EET-2" : "UTC");
        QCOMPARE(SettingsRules::fmtExpire(date), text);
        // The environment belongs to the whole process, so the zone goes back to UTC for what runs
        // next.
        qputenv("TZ", "UTC");
    }

    // An empty error means that the sheet accepts the input. The rows without a PIN leave the
    // current field empty, which must not be reported when there is nothing to confirm.
    void pinSheetChecks_data()
    {
        QTest::addColumn<bool>("hasPin");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("error");
        QTest::newRow("first PIN, matching") << false << ""
                                             << "1234"
                                             << "1234"
                                             << "";
        // Six digits is the upper end and still accepted; together with the rows of 3, 4 and 7
        // digits this fixes both limits.
        QTest::newRow("first PIN of 6") << false << ""
                                        << "123456"
                                        << "123456"
                                        << "";
        QTest::newRow("first PIN too short") << false << ""
                                             << "123"
                                             << "123"
                                             << "PIN must be 4–6 digits";
        QTest::newRow("first PIN too long") << false << ""
                                            << "1234567"
                                            << "1234567"
                                            << "PIN must be 4–6 digits";
        QTest::newRow("mismatch") << false << ""
                                  << "1234"
                                  << "1243"
                                  << "PINs do not match";
        // The new PIN is valid and repeated correctly, but a current PIN of 3 digits is too short
        // to be one. It gets the same message as an empty field.
        QTest::newRow("current of 3, new valid") << true << "123"
                                                 << "5678"
                                                 << "5678"
                                                 << "Enter your current PIN";
        // Three things are wrong at once: no current PIN, a new one of 2 digits, and a repeat that
        // differs. The message must be about the current PIN, which fixes the order of the checks.
        QTest::newRow("empty current first of all") << true << ""
                                                    << "12"
                                                    << "34"
                                                    << "Enter your current PIN";
        QTest::newRow("change, new too short") << true << "1234"
                                               << "567"
                                               << "567"
                                               << "PIN must be 4–6 digits";
        QTest::newRow("change, mismatch") << true << "1234"
                                          << "5678"
                                          << "8765"
                                          << "PINs do not match";
        QTest::newRow("change, valid") << true << "1234"
                                       << "5678"
                                       << "5678"
                                       << "";
    }
    void pinSheetChecks()
    {
        QFETCH(bool, hasPin);
        QFETCH(QString, current);
        QFETCH(QString, pin);
        QFETCH(QString, confirm);
        QTEST(SettingsRules::pinSheetError(hasPin, current, pin, confirm), "error");
    }

    // The marker "-" means that no username is sent, so the stored one stays.
    void usernameRule_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // "-" for none
        QTest::newRow("entered") << "alice_2"
                                 << "alice_2";
        QTest::newRow("trimmed") << "  bob  "
                                 << "bob";
        QTest::newRow("empty keeps the stored one") << ""
                                                    << "-";
        // Blanks are trimmed first, so this input ends up as the empty case and does not become a
        // username of spaces.
        QTest::newRow("blanks keep the stored one") << "   "
                                                    << "-";
        // The blank inside the name survives trimming and makes the whole input invalid; it is
        // neither removed nor replaced.
        QTest::newRow("a display name is no username") << "Alice Martin"
                                                       << "-";
        // Sixteen letters. The input is refused as a whole and not cut to fit, while the fifteen
        // letters of the last row pass unchanged.
        QTest::newRow("longer than 15") << "abcdefghijklmnop"
                                        << "-";
        QTest::newRow("15 exactly") << "abcdefghijklmno"
                                    << "abcdefghijklmno";
    }
    void usernameRule()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QCOMPARE(SettingsRules::usernameToSend(typed).value_or(QStringLiteral("-")), sent);
    }

    void usernameFieldStart()
    {
        // Without a username the field starts empty, never with the name.
        QCOMPARE(SettingsRules::initialUsername(User(UserData{.id = 1, .name = QStringLiteral("Alice Martin")})),
                 QString());
        // With both present, the field takes the username and not the display name.
        QCOMPARE(SettingsRules::initialUsername(
                     User(UserData{.id = 1, .name = QStringLiteral("Alice Martin"), .username = QStringLiteral("al")})),
                 QStringLiteral("al"));
        // A username of blanks counts as none, and the next check treats a photo address of one
        // blank the same way.
        QVERIFY(!SettingsRules::hasUsername(User(UserData{.id = 1, .username = QStringLiteral("  ")})));
        QVERIFY(!SettingsRules::hasPhoto(User(UserData{.id = 1, .avatarUrl = QStringLiteral(" ")})));
        // A path without a host is enough to count as a photo.
        QVERIFY(SettingsRules::hasPhoto(User(UserData{.id = 1, .avatarUrl = QStringLiteral("/avatars/1.jpg")})));
    }

    void oneWebHost_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("stored"); // "-" for no preference
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("origin"); // of the terms page and the profile link
        const QString yt = QStringLiteral("https://yurntesk.com/api");
        // With no preference the host comes from the API base, and the "/api" path is left out of
        // the origin.
        QTest::newRow("none: the service origin") << yt << "-"
                                                  << "yurntesk.com"
                                                  << "https://yurntesk.com";
        // The stored host is converted to lower case, and the service host no longer appears in
        // the links.
        QTest::newRow("set") << yt << "Web.YurnTesk.Test"
                             << "web.yurntesk.test"
                             << "https://web.yurntesk.test";
        // Blanks around the value, the scheme and the final slash are removed before it is used as
        // a host.
        QTest::newRow("scheme and slash dropped") << yt << " https://yt.example/ "
                                                  << "yt.example"
                                                  << "https://yt.example";
        // Path and query make the value unusable as a host. It is ignored as a whole, not
        // shortened to the part before the slash, and the service origin applies.
        QTest::newRow("not a host: ignored") << yt << "evil.example/x?y"
                                             << "yurntesk.com"
                                             << "https://yurntesk.com";
        // A preference that exists but is blank behaves like a missing one.
        QTest::newRow("blank: ignored") << yt << "  "
                                        << "yurntesk.com"
                                        << "https://yurntesk.com";
        // A service on its own port keeps it in the link it hands out.
        QTest::newRow("service port kept") << "http://127.0.0.1:8791/api"
                                           << "-"
                                           << "127.0.0.1"
                                           << "http://127.0.0.1:8791";
    }
    void oneWebHost()
    {
        QFETCH(QString, base);
        QFETCH(QString, stored);
        QFETCH(QString, host);
        QFETCH(QString, origin);
        ApiConfig::setBaseUrlOverride(base);
        // "-" removes the preference, which is a different state from the blank value that another
        // row stores.
        if (stored == QLatin1String("-"))
            m_env.prefs().remove(PrefKeys::webHost);
        else
            m_env.prefs().setString(PrefKeys::webHost, stored);
        // Runs at the end of each row, also when a QCOMPARE fails and returns early. It removes
        // the preference and points the API base back at the test server, so neither setting
        // reaches the next row or test.
        const auto restore = qScopeGuard([this] {
            m_env.prefs().remove(PrefKeys::webHost);
            ApiConfig::setBaseUrlOverride(m_env.server().apiBase());
        });

        QCOMPARE(ApiConfig::webHost(), host);
        QCOMPARE(RegisterScreen::termsUrl(), origin + QStringLiteral("/terms"));
        const User alice(UserData{.id = 1, .username = QStringLiteral("alice")});
        const QString link = SettingsRules::profileLink(alice);
        QCOMPARE(link, origin + QStringLiteral("/alice"));
        QCOMPARE(SettingsRules::profileLinkSubtitle(alice), QUrl(origin).authority() + QStringLiteral("/alice"));
        // The link the page copies is one the link parser opens.
        QCOMPARE(DeepLinkService::parseUsername(QUrl(link)), std::optional<QString>(QStringLiteral("alice")));
        QCOMPARE(DeepLinkService::parseUsername(QUrl(QStringLiteral("https://www.") + host + QStringLiteral("/u/bob"))),
                 std::optional<QString>(QStringLiteral("bob")));
    }

private:
    TestEnv m_env;
};

QTEST_GUILESS_MAIN(TestSettingsRules)
#include "test_settings_rules.moc"
