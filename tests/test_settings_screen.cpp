// The settings page offscreen against the devserver: rows and summaries,
// each dialog's texts and checks, the chat-lock PIN, the profile photo, and
// the ways into the page from the home screen.
#include "support/fixtures.h"
#include "utils/display_text.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "widgets/navigator.h"
#include "app/root_gate.h"
#include "app/yurntesk_app.h"
#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "screens/conversations_screen.h"
#include "screens/settings_screen.h"
#include "theme/app_theme.h"
#include "services/translation/translate_prefs.h"
#include "utils/private_temp_file.h"
#include "widgets/chat/language_sheet.h"
#include "widgets/home_side_nav.h"
#include "widgets/pin_dialog.h"
#include "widgets/premium_badge.h"
#include "screens/settings_dialogs.h"
#include "widgets/snack_bar.h"
#include "widgets/toggle_switch.h"
#include "widgets/user_avatar.h"

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <memory>

namespace {
// Default password for the accounts addUser makes, and the one entryPoints signs in with. Tests
// that check a password give their account password-1 instead.
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Gives an empty string when no bar is up, so an empty text in the data tables below stands for
// "no message was shown".
QString snackText(const QWidget *context)
{
    SnackBar *bar = SnackBar::current(context);
    return bar ? bar->text() : QString();
}

// The dialog of that kind that is open over `parent` (a finished one may
// still wait for its deletion).
template <typename Dialog>
Dialog *openDialog(QWidget *parent)
{
    // findChildren searches the whole tree below the parent and matches subclasses too, so
    // openDialog<QDialog> finds a dialog of whatever kind. Hidden ones are skipped: a test that
    // reopens a dialog then gets the new one and not the one it has just closed.
    for (Dialog *d : parent->findChildren<Dialog *>()) {
        if (d->isVisible())
            return d;
    }
    return nullptr;
}

// Names of the files now in the private temp folder. The photo tests compare this with an empty
// list, so a file left there by anything else would fail them as well.
QStringList uploadFiles()
{
    return QDir(PrivateTemp::dir()).entryList(QDir::Files);
}

// Body of the newest matching request, or an empty object if there was none or it was not a JSON
// object. A check that a key is absent therefore passes without a request too; callers pair it
// with a wait for the reply's message or with a check of a key that must be there.
QJsonObject lastBody(DevService &server, const QByteArray &method, const QString &path)
{
    const QList<DevRequest> reqs = server.http().requestsTo(method, QStringLiteral("/api") + path);
    return reqs.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(reqs.last().body).object();
}

// Types over the old text. The field is cleared first because key clicks insert at the cursor, and
// keys are used rather than setText so that the field's own input rules apply as they do for a
// user.
void typeInto(QLineEdit *field, const QString &text)
{
    field->clear();
    QTest::keyClicks(field, text);
}
} // namespace

// A signed-in user's settings page pushed over a root page.
struct PageFixture : SessionServices {
    TestEnv &env;
    std::unique_ptr<Navigator> nav;
    // Turns null once the page is deleted, which the tests wait for with !page.screen after
    // closing it. The tests must not use it past that point.
    QPointer<SettingsScreen> screen;
    // What the wallet rows open; none: nothing.
    std::function<void(QWidget *over, PremiumWalletPanel panel)> onWallet;

    // With signedIn false the login is ignored and the page opens without a user. The password
    // tests use that and sign in afterwards through page.auth, with the account's own password.
    PageFixture(TestEnv &e, const QString &login, bool signedIn = true) : env(e)
    {
        if (signedIn)
            signIn(login);
        // Forgets what signing in sent, so that requests() and lastBody() see only traffic from
        // here on.
        env.server().http().clearRequests();
        nav = std::make_unique<Navigator>();
        // An empty page at the bottom of the stack. The settings page above it makes the depth 2,
        // so a depth of 1 later means that the page has closed.
        nav->setRoot(new QWidget);
        AppContext ctx = withAppServices({});
        ctx.api = &api;
        ctx.authService = &authService;
        ctx.chat = &chat;
        ctx.auth = &auth;
        ctx.navigator = nav.get();
        // Reads onWallet on each call and not once here, so a test can install its handler after
        // the page is built. The co_return makes this a coroutine that finishes at once, whether
        // or not a handler ran.
        ctx.openWallet = [this](QWidget *over, PremiumWalletPanel panel) -> QCoro::Task<void> {
            if (onWallet)
                onWallet(over, panel);
            co_return;
        };
        screen = new SettingsScreen(ctx);
        nav->open(screen);
        nav->resize(480, 900);
        nav->show();
    }
    ~PageFixture()
    {
        // The page goes first, while the session services it points to through its context still
        // live; those belong to the base class and are destroyed after this body.
        nav.reset();
        // Faults set without once() stay on the shared server, as the 500 for privacy and the 400
        // ms delay for the avatar do. Left there they would hit the next test's requests.
        env.server().http().clearFaults();
        // Runs the event loop briefly, so that deferred deletions and replies already on their way
        // are dealt with before the store closes.
        QTest::qWait(20);
        store.close();
    }
    DevUser &me() { return env.server().users[auth.user()->id()]; }
    // Counts requests since the list was last cleared. The path is given without the /api prefix,
    // which is added here; setFault takes the full path, prefix included.
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(env.server().http().requestsTo(method, QStringLiteral("/api") + path).size());
    }
    // Looked up from the navigator and not from the page, so a message can still be read after the
    // page has closed, as it is after an account is deleted.
    QString snack() const { return snackText(nav.get()); }
    // Clicks a row by its exact title. QVERIFY2 returns from this function only: a missing row
    // marks the test as failed, and the test's next lines still run. Some titles depend on the
    // user, such as "Set Chat Lock PIN" and "Change Chat Lock PIN".
    void tap(const QString &title) const
    {
        SettingsTile *tile = screen->row(title);
        QVERIFY2(tile, qPrintable(title));
        QTest::mouseClick(tile, Qt::LeftButton);
    }
};

// One server and one set of fakes serve the whole run, while each test builds its own page. Tests
// that run several data rows number their logins with a static counter, so each row works on an
// account that no earlier row has changed.
class TestSettingsScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests. The seeded accounts are needed later: alice signs in for the
    // width test and is the chat partner in entryPoints, and bob is the username that is already
    // taken.
    void initTestCase()
    {
        m_env.server().seedDemo();
        FilePicker::setInstance(&m_picker);
        Clipboard::setInstance(&m_clipboard);
    }
    // The fakes are members of this object, so the global pointers to them are dropped before they
    // are destroyed.
    void cleanupTestCase()
    {
        FilePicker::setInstance(nullptr);
        Clipboard::setInstance(nullptr);
    }
    // Runs before every test and every data row. The picker is reset by assignment, so the pointer
    // installed in initTestCase stays valid while its answer and call count start afresh;
    // profilePhoto relies on this when it expects exactly one call.
    void init()
    {
        freshStart(m_env, m_store);
        m_picker = FakeFilePicker();
        TranslatePrefs::forget();
    }

    void rowsFollowTheUser_data()
    {
        QTest::addColumn<bool>("username");
        QTest::addColumn<bool>("photo");
        QTest::addColumn<bool>("pin");
        QTest::addColumn<QStringList>("rows");
        // The six rows that do not depend on the user. With them the plain user has 12 rows, the
        // one without a username 11, since there is no link to copy, and the one with a photo and
        // a PIN 14, since each of the two adds a row for removal.
        const QStringList tail = {"Auto-translate messages",  "Translate messages to",
                                  "YurnTesk Premium & Stars", "Add Fund",
                                  "Delete account",           "Log out"};
        QTest::newRow("plain") << true << false << false
                               << (QStringList{"Change profile photo", "Username, email & mobile", "Copy profile link",
                                               "Change password", "Hide contact details", "Set Chat Lock PIN"}
                                   + tail);
        QTest::newRow("no username, no link")
            << false << false << false
            << (QStringList{"Change profile photo", "Username, email & mobile", "Change password",
                            "Hide contact details", "Set Chat Lock PIN"}
                + tail);
        QTest::newRow("photo and PIN") << true << true << true
                                       << (QStringList{"Change profile photo", "Remove profile photo",
                                                       "Username, email & mobile", "Copy profile link",
                                                       "Change password", "Hide contact details",
                                                       "Change Chat Lock PIN", "Remove Chat Lock PIN"}
                                           + tail);
    }
    void rowsFollowTheUser()
    {
        QFETCH(bool, username);
        QFETCH(bool, photo);
        QFETCH(bool, pin);
        static int n = 0;
        // The account is changed on the server before the fixture signs in, so the session loads
        // the finished user and the page is built from it.
        const qint64 id = addUser(QStringLiteral("rows%1").arg(++n));
        DevUser &u = m_env.server().users[id];
        if (!username)
            u.username.clear();
        if (photo)
            u.avatarUrl = QStringLiteral("/avatars/%1/1.jpg").arg(id);
        if (pin)
            setChatLockPin(u, QStringLiteral("1234"));
        u.isPremium = true;
        u.premiumExpiresAt = QDateTime::currentDateTimeUtc().addDays(30);
        u.phone = QStringLiteral("+1 555 0100");
        // Signs in by email, because the username may have been cleared above.
        PageFixture page(m_env, u.email);

        // Compares the whole list, so the order of the rows is checked as well as which ones are
        // there.
        QTEST(page.screen->rowTitles(), "rows");
        QCOMPARE(page.screen->sectionLabels(),
                 (QStringList{"PROFILE", "PRIVACY", "TRANSLATION", "PREMIUM & STARS", "ACCOUNT"}));
        // The header holds name, email, premium line and phone, in that order. value() gives an
        // empty string past the end, so a missing line shows up as a failed comparison and not as
        // a crash.
        const QStringList header = page.screen->headerTexts();
        QCOMPARE(header.value(0), DisplayText::isolated(page.auth.user()->displayName()));
        QCOMPARE(header.value(1), u.email);
        QVERIFY(header.value(2).startsWith(QStringLiteral("Premium expires ")));
        QCOMPARE(header.value(3), QStringLiteral("+1 555 0100"));
        // isHidden tells whether the badge itself was hidden, whatever the state of the window
        // around it.
        QVERIFY(!page.screen->premiumBadge()->isHidden());
        QVERIFY(page.screen->row(QStringLiteral("YurnTesk Premium & Stars"))->subtitle().contains(" · Expires "));
        const SettingsTile *pinRow =
            page.screen->row(pin ? QStringLiteral("Change Chat Lock PIN") : QStringLiteral("Set Chat Lock PIN"));
        QCOMPARE(pinRow->subtitle(), pin ? QStringLiteral("PIN is set — use it to open locked chats")
                                         : QStringLiteral("Set a 4–6 digit PIN to lock chats"));
        QCOMPARE(pinRow->trailing() != nullptr, pin); // the green check
        // The subtitle shows the link without its scheme: host and port, a slash, then the
        // username, so the first data row ends in /rows1. Without a username the row does not
        // exist, hence the condition.
        if (username)
            QCOMPARE(page.screen->row(QStringLiteral("Copy profile link"))->subtitle(),
                     QUrl(ApiConfig::webOrigin()).authority() + QLatin1Char('/') + *page.auth.user()->username());
        // Everything from the service is plain text.
        for (const QLabel *label : page.screen->findChildren<QLabel *>()) {
            // Labels that show a picture are left out; all others must be plain text, so that a
            // name containing markup is shown as typed and not rendered.
            if (label->pixmap().isNull())
                QCOMPARE(label->textFormat(), Qt::PlainText);
        }

        // The page follows the provider: the PIN goes, the rows change.
        User changed(UserData{.id = id, .name = QStringLiteral("Changed"), .email = QStringLiteral("c@x.test")});
        // The replacement user has no username, phone, premium or PIN, so the header must shrink
        // from four lines to two. No wait follows: the page has to rebuild its rows within the
        // updateUser call.
        page.auth.updateUser(changed);
        QCOMPARE(page.screen->headerTexts(), (QStringList{DisplayText::isolated("Changed"), "c@x.test"}));
        QVERIFY(page.screen->row(QStringLiteral("Set Chat Lock PIN")));
        QVERIFY(!page.screen->row(QStringLiteral("Remove Chat Lock PIN")));
        QVERIFY(page.screen->premiumBadge()->isHidden());
    }

    // A narrow window gives the rows its width; a wide one shows them as a
    // card of their own width in its middle, on the screen's tint.
    void columnAtWidths_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("card");
        QTest::newRow("400") << 400 << false;
        QTest::newRow("1000") << 1000 << true;
        QTest::newRow("2300") << 2300 << true;
    }
    void columnAtWidths()
    {
        QFETCH(int, width);
        QFETCH(bool, card);
        PageFixture f(m_env, QStringLiteral("alice"));
        f.nav->resize(width, 800);
        // The page gets its new size from layout, so the test waits for it before it asks for the
        // column.
        QTRY_COMPARE(f.screen->width(), width);
        QCOMPARE(f.screen->columnIsCard(), card);
        QWidget *column = f.screen->column();
        // The card keeps the same width at 1000 and at 2300, so extra window width goes to the
        // margins and not to the rows.
        if (card)
            QTRY_COMPARE(column->width(), 608);
        // The column's rectangle in the page's own coordinates, which are also those of the image
        // rendered below, so it can be used to choose pixels.
        const QRect r(column->mapTo(f.screen.data(), QPoint(0, 0)), column->size());
        QImage shot(f.screen->size(), QImage::Format_ARGB32_Premultiplied);
        static_cast<QWidget *>(f.screen.data())->render(&shot);
        // Beside the column: the tint around a card, else the page's white.
        QCOMPARE(shot.pixelColor(r.left() - 6, r.top() + 40), card ? AppTheme::screenBackground : AppTheme::surface);
        // Just inside the column it is white either way; only the pixel outside tells a card from
        // a plain column. At width 1000 a centred card of 608 starts near (1000 - 608) / 2 = 196,
        // so the two samples lie near x = 190 and x = 204.
        QCOMPARE(shot.pixelColor(r.left() + 8, r.top() + 40), AppTheme::surface);
        // A scroll bar narrows the area in which the card is centred and so moves its middle by
        // half the bar's width: the 8 pixels allow for a bar of 16. At width 400 the plain column
        // must be at least 340 wide.
        if (card)
            QVERIFY(std::abs(r.center().x() - width / 2) <= 8); // the scroll bar takes a few pixels
        else
            QVERIFY(r.width() >= width - 60);
    }

    void withoutAUser()
    {
        PageFixture page(m_env, QString(), false);
        QCOMPARE(page.screen->avatar()->name(), QStringLiteral("You"));
        QCOMPARE(page.screen->headerTexts(), QStringList{QString()});
        QCOMPARE(page.screen->row(QStringLiteral("YurnTesk Premium & Stars"))->subtitle(),
                 QStringLiteral("Subscribe, buy Stars, Add Fund"));
        QCOMPARE(page.screen->row(QStringLiteral("Hide contact details"))->subtitle(),
                 QStringLiteral("Email & mobile visible to others"));
        QVERIFY(page.screen->row(QStringLiteral("Set Chat Lock PIN")));
        page.tap(QStringLiteral("Username, email & mobile"));
        page.tap(QStringLiteral("Hide contact details"));
        // Lets the event loop run, so that a dialog opened with a delay would be there to be
        // found.
        QTest::qWait(10);
        QVERIFY(!openDialog<QDialog>(page.screen));
    }

    // The username field and what Save sends, both ways.
    void accountDetails_data()
    {
        QTest::addColumn<bool>("hasUsername");
        QTest::addColumn<QString>("typedUsername"); // "=" leaves the field as it starts
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("sent"); // "-" no username sent, "" no request
        QTest::addColumn<QString>("snack");
        QTest::newRow("none: field empty, none sent") << false << "=" << true << "-"
                                                      << "Account updated";
        QTest::newRow("none: one entered is sent") << false << "fresh_name" << true << "fresh_name"
                                                   << "Account updated";
        QTest::newRow("own kept as it is") << true << "=" << true << "="
                                           << "Account updated";
        // An emptied field sends no username at all, which the service takes as "leave it", so a
        // username cannot be removed this way.
        QTest::newRow("cleared: the stored one stays") << true << "" << true << "-"
                                                       << "Account updated";
        QTest::newRow("taken: the service's message") << true << "bob" << true << "bob"
                                                      << "The username has already been taken.";
        // An empty "sent" column takes the early exit in the test: no request, no message.
        QTest::newRow("cancel sends nothing") << true << "other" << false << ""
                                              << "";
    }
    void accountDetails()
    {
        QFETCH(bool, hasUsername);
        QFETCH(QString, typedUsername);
        QFETCH(bool, save);
        QFETCH(QString, sent);
        QFETCH(QString, snack);
        static int n = 0;
        const QString login = QStringLiteral("acct%1").arg(++n);
        // The display name is "Name of acct1" and so on, which differs from the login. That lets
        // the test see whether the username field falls back on the display name.
        const qint64 id = addUser(login);
        if (!hasUsername)
            m_env.server().users[id].username.clear();
        PageFixture page(m_env, login + QStringLiteral("@x.test"));
        page.tap(QStringLiteral("Username, email & mobile"));
        auto *dialog = openDialog<AccountDetailsDialog>(page.screen);
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Account details"));
        // Never the display name: empty when there is no username.
        QCOMPARE(dialog->usernameField()->text(), hasUsername ? login : QString());
        QCOMPARE(dialog->emailField()->text(), login + QStringLiteral("@x.test"));
        QCOMPARE(dialog->mobileField()->text(), QString());
        // The counter follows the field from the start: acct1 gives 5/15, a user without a
        // username 0/15.
        QCOMPARE(dialog->counterText(), QStringLiteral("%1/15").arg(dialog->usernameField()->text().size()));
        if (typedUsername != QLatin1String("="))
            typeInto(dialog->usernameField(), typedUsername);
        // The spaces around the number are there on purpose; the request below must carry it
        // trimmed, as 5550101.
        typeInto(dialog->mobileField(), QStringLiteral(" 5550101 "));
        QTest::mouseClick(save ? dialog->confirmButton() : dialog->cancelButton(), Qt::LeftButton);

        if (sent.isEmpty()) {
            // There is nothing to wait for when nothing should happen, so the test gives a stray
            // request 30 ms to appear before it counts.
            QTest::qWait(30);
            QCOMPARE(page.requests("POST", "/profile/account"), 0);
            QCOMPARE(page.snack(), QString());
            return;
        }
        // The message comes after the service's reply, so once it shows, the request body and the
        // stored user are final and can be read.
        QTRY_COMPARE(page.snack(), snack);
        const QJsonObject body = lastBody(m_env.server(), "POST", "/profile/account");
        if (sent == QLatin1String("-"))
            QVERIFY(!body.contains(QStringLiteral("username")));
        else
            QCOMPARE(body.value(QStringLiteral("username")).toString(), sent == QLatin1String("=") ? login : sent);
        // Also proves that a request was found at all, since an empty body would have passed the
        // check for a missing username above.
        QCOMPARE(body.value(QStringLiteral("phone")).toString(), QStringLiteral("5550101"));
        const QString stored = m_env.server().users[id].username;
        // What the server should now hold: "-" leaves the username as it was, "=" sends the same
        // one again, and other values replace it. The refused row starts with a username, so there
        // the login must still be stored.
        if (snack == QLatin1String("Account updated"))
            QCOMPARE(stored, sent == QLatin1String("-")   ? (hasUsername ? login : QString())
                             : sent == QLatin1String("=") ? login
                                                          : sent);
        else
            QCOMPARE(stored, login); // a refusal changes nothing
    }

    void changePassword_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("save");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("snack");
        QTest::newRow("different new passwords") << "password-1"
                                                 << "new-pass-1"
                                                 << "new-pass-2" << true << 0 << "New passwords do not match";
        // Only equality of the two new passwords is checked before sending; empty ones go out, and
        // the service refuses them because of the empty current password.
        QTest::newRow("equal empty ones are sent") << ""
                                                   << ""
                                                   << "" << true << 1 << "The current password is incorrect.";
        // The trailing space counts, so the two differ and nothing is sent. Trimming passwords
        // before the comparison would break this row.
        QTest::newRow("untrimmed, compared exactly") << "password-1"
                                                     << "new-pass-1 "
                                                     << "new-pass-1" << true << 0 << "New passwords do not match";
        QTest::newRow("cancel") << "password-1"
                                << "x"
                                << "x" << false << 0 << "";
        QTest::newRow("updated") << "password-1"
                                 << "brand-new-1"
                                 << "brand-new-1" << true << 1 << "Password updated";
    }
    void changePassword()
    {
        QFETCH(QString, current);
        QFETCH(QString, fresh);
        QFETCH(QString, confirm);
        QFETCH(bool, save);
        QFETCH(int, sent);
        QFETCH(QString, snack);
        static int n = 0;
        const QString login = QStringLiteral("pw%1").arg(++n);
        addUser(login, QStringLiteral("password-1"));
        PageFixture page(m_env, QString(), false);
        QVERIFY(await(page.auth.login(login, QStringLiteral("password-1"))));
        // The login has just used the same server, so its requests are dropped before the page's
        // own are counted.
        m_env.server().http().clearRequests();
        page.tap(QStringLiteral("Change password"));
        auto *dialog = openDialog<ChangePasswordDialog>(page.screen);
        QVERIFY(dialog);
        QCOMPARE(dialog->newField()->echoMode(), QLineEdit::Password);
        typeInto(dialog->currentField(), current);
        typeInto(dialog->newField(), fresh);
        typeInto(dialog->confirmField(), confirm);
        QTest::mouseClick(save ? dialog->confirmButton() : dialog->cancelButton(), Qt::LeftButton);
        if (snack.isEmpty())
            QTest::qWait(30);
        else
            QTRY_COMPARE(page.snack(), snack);
        // Zero for a mismatch shows that the page found it by itself; one for a wrong current
        // password shows that the service was asked.
        QCOMPARE(page.requests("POST", "/profile/password"), sent);
        if (snack == QLatin1String("Password updated")) {
            // The new password signs in.
            AuthService fresh(&page.api);
            // Signs in through a second service object, so the check rests on what the server
            // stored and not only on the message shown.
            QCOMPARE(await(fresh.login(testRequests(), login, QStringLiteral("brand-new-1"))).user.username(),
                     std::optional<QString>(login));
        }
    }

    void hideContactDetails()
    {
        const qint64 id = addUser(QStringLiteral("hider"));
        PageFixture page(m_env, QStringLiteral("hider"));
        // Cancel first: the switches changed only the dialog.
        page.tap(QStringLiteral("Hide contact details"));
        auto *dialog = openDialog<PrivacyDialog>(page.screen);
        QVERIFY(dialog);
        QVERIFY(!dialog->hideEmail() && !dialog->hidePhone());
        QTest::mouseClick(dialog->emailSwitch(), Qt::LeftButton);
        QVERIFY(dialog->hideEmail());
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTest::qWait(30);
        QCOMPARE(page.requests("POST", "/profile/privacy"), 0);

        page.tap(QStringLiteral("Hide contact details"));
        dialog = openDialog<PrivacyDialog>(page.screen);
        // The dialog starts from the saved settings each time, so the switch flipped before Cancel
        // must be off again.
        QVERIFY(dialog && !dialog->hideEmail());
        QTest::mouseClick(dialog->emailSwitch(), Qt::LeftButton);
        QTest::mouseClick(dialog->phoneSwitch(), Qt::LeftButton);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QTRY_COMPARE(page.snack(), QStringLiteral("Privacy updated"));
        QCOMPARE(page.screen->row(QStringLiteral("Hide contact details"))->subtitle(),
                 QStringLiteral("Email hidden · Mobile hidden"));
        // Others no longer see the address.
        const QJsonObject seen = m_env.server().userJson(m_env.server().users[id], false);
        // The server's view of the user for somebody else, built from the saved flags. It must
        // lack the key altogether, not hold an empty value.
        QVERIFY(!seen.contains(QStringLiteral("email")));

        // The error body has no message of its own, so the page must fall back on its general
        // text, "Request failed". The fault has no once(); the fixture clears it at the end.
        m_env.server().http().setFault("POST", QStringLiteral("/api/profile/privacy"), DevFault::withStatus(500, "{}"));
        page.tap(QStringLiteral("Hide contact details"));
        dialog = openDialog<PrivacyDialog>(page.screen);
        // Both switches come up on, from the save that succeeded before.
        QVERIFY(dialog && dialog->hideEmail() && dialog->hidePhone());
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QTRY_COMPARE(page.snack(), QStringLiteral("Request failed"));
    }

    void deleteAccount_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("snack");
        QTest::newRow("cancel") << "password-1" << false << 0 << "";
        // The dialog does not refuse an empty password itself; the service does, and its text is
        // shown.
        QTest::newRow("empty password is sent, refused") << "" << true << 1 << "The password is incorrect.";
        QTest::newRow("deleted") << "password-1" << true << 1 << "Your account was deleted.";
    }
    void deleteAccount()
    {
        QFETCH(QString, typed);
        QFETCH(bool, confirm);
        QFETCH(int, sent);
        QFETCH(QString, snack);
        static int n = 0;
        const QString login = QStringLiteral("gone%1").arg(++n);
        const qint64 id = addUser(login, QStringLiteral("password-1"));
        PageFixture page(m_env, QString(), false);
        QVERIFY(await(page.auth.login(login, QStringLiteral("password-1"))));
        m_env.server().http().clearRequests();
        page.tap(QStringLiteral("Delete account"));
        auto *dialog = openDialog<DeleteAccountDialog>(page.screen);
        QVERIFY(dialog);
        QCOMPARE(dialog->passwordField()->placeholderText(), QStringLiteral("Password"));
        typeInto(dialog->passwordField(), typed);
        QTest::mouseClick(confirm ? dialog->confirmButton() : dialog->cancelButton(), Qt::LeftButton);
        if (snack.isEmpty())
            QTest::qWait(30);
        else
            QTRY_COMPARE(page.snack(), snack);
        QCOMPARE(page.requests("POST", "/account/delete"), sent);
        // The message tells the outcomes apart; cancelling and being refused must both leave the
        // user signed in with the account intact.
        const bool deleted = snack == QLatin1String("Your account was deleted.");
        // Deleted: back at the root, signed out; refused: still on the page.
        QCOMPARE(page.nav->depth(), deleted ? 1 : 2);
        QCOMPARE(page.auth.status(), deleted ? AuthStatus::unauthenticated : AuthStatus::authenticated);
        QCOMPARE(m_env.server().users.contains(id), !deleted);
        // The whole body is compared, so the request must hold the typed password and the fixed
        // word DELETE and nothing else.
        if (deleted)
            QCOMPARE(lastBody(m_env.server(), "POST", "/account/delete"),
                     QJsonObject({{"password", "password-1"}, {"confirm", "DELETE"}}));
    }

    void pinSheetChecksInTheDialog()
    {
        addUser(QStringLiteral("pinform"));
        PageFixture page(m_env, QStringLiteral("pinform"));
        page.tap(QStringLiteral("Set Chat Lock PIN"));
        auto *sheet = openDialog<SetPinSheet>(page.screen);
        QVERIFY(sheet);
        QCOMPARE(sheet->title(), QStringLiteral("Set Chat Lock PIN"));
        // There is no PIN yet, so the sheet does not ask for a current one. pinSetChangeAndRemove
        // covers the sheet that has this field.
        QVERIFY(!sheet->currentField());
        QCOMPARE(sheet->confirmButton()->text(), QStringLiteral("Save PIN"));
        QCOMPARE(sheet->newField()->maxLength(), 6);
        QCOMPARE(sheet->newField()->echoMode(), QLineEdit::Password);
        // Real key clicks are needed here: the letter is dropped as it is typed, and the digit
        // after it still goes in.
        QTest::keyClicks(sheet->newField(), QStringLiteral("12a3"));
        QCOMPARE(sheet->newField()->text(), QStringLiteral("123")); // digits only
        QTest::keyClicks(sheet->confirmField(), QStringLiteral("123"));
        // Return in the last field works like Save. The two entries are equal, so the only thing
        // wrong is the length of three, and the sheet stays open to say so.
        QTest::keyClick(sheet->confirmField(), Qt::Key_Return);
        QCOMPARE(sheet->errorText(), QStringLiteral("PIN must be 4–6 digits"));
        QVERIFY(sheet->isVisible());
        // Typing does not clear the message; only Save changes it.
        QTest::keyClicks(sheet->newField(), QStringLiteral("4"));
        QCOMPARE(sheet->errorText(), QStringLiteral("PIN must be 4–6 digits"));
        // Now 1234 stands against 123. The new PIN is long enough, so the message changes to the
        // mismatch, even though the second entry is itself too short.
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        QCOMPARE(sheet->errorText(), QStringLiteral("PINs do not match"));
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QTest::qWait(30);
        // Both mistakes were caught in the sheet, and cancelling sent nothing either.
        QCOMPARE(page.requests("POST", "/profile/chat-lock-pin"), 0);
        QVERIFY(!page.screen->pinBusy());
    }

    void pinSetChangeAndRemove()
    {
        addUser(QStringLiteral("pinner"));
        PageFixture page(m_env, QStringLiteral("pinner"));
        // Fills in and saves the sheet that is open, entering the new PIN in both fields. The
        // current PIN is typed only if the sheet asks for it, so the same steps serve setting and
        // changing.
        const auto runSheet = [&](const QString &current, const QString &pin) {
            auto *sheet = openDialog<SetPinSheet>(page.screen);
            QVERIFY(sheet);
            if (sheet->currentField())
                QTest::keyClicks(sheet->currentField(), current);
            QTest::keyClicks(sheet->newField(), pin);
            QTest::keyClicks(sheet->confirmField(), pin);
            QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        };

        // Held for a moment, so the busy state can be seen.
        m_env.server().http().setFault("POST", QStringLiteral("/api/profile/chat-lock-pin"),
                                       DevFault::delay(300).once());
        page.tap(QStringLiteral("Set Chat Lock PIN"));
        runSheet(QString(), QStringLiteral("1234"));
        QTRY_VERIFY(page.screen->pinBusy());
        // While the request runs the row keeps its old title and cannot be tapped, so a second
        // request cannot be started from it.
        QVERIFY(!page.screen->row(QStringLiteral("Set Chat Lock PIN"))->tappable());
        QTRY_COMPARE(page.snack(), QStringLiteral("Chat Lock PIN set"));
        // The busy state must have ended by the time the message shows; the rows then change from
        // one to two.
        QVERIFY(!page.screen->pinBusy());
        QVERIFY(page.screen->row(QStringLiteral("Change Chat Lock PIN")));
        QVERIFY(page.screen->row(QStringLiteral("Remove Chat Lock PIN")));

        // A wrong current PIN: the service's message, both rows stay.
        page.tap(QStringLiteral("Change Chat Lock PIN"));
        QCOMPARE(openDialog<SetPinSheet>(page.screen)->title(), QStringLiteral("Change Chat Lock PIN"));
        runSheet(QStringLiteral("9999"), QStringLiteral("5678"));
        QTRY_COMPARE(page.snack(), QStringLiteral("The current PIN is incorrect."));
        QVERIFY(page.screen->row(QStringLiteral("Remove Chat Lock PIN")));
        page.tap(QStringLiteral("Change Chat Lock PIN"));
        runSheet(QStringLiteral("1234"), QStringLiteral("5678"));
        QTRY_COMPARE(page.snack(), QStringLiteral("Chat Lock PIN updated"));
        // The body of the successful change, compared as a whole: the new PIN as pin and the old
        // one as current_pin. lastBody takes the newest request, so the refused attempt before it
        // does not matter.
        QCOMPARE(lastBody(m_env.server(), "POST", "/profile/chat-lock-pin"),
                 QJsonObject({{"pin", "5678"}, {"current_pin", "1234"}}));

        // Removal: cancelling sends nothing.
        page.tap(QStringLiteral("Remove Chat Lock PIN"));
        auto *prompt = openDialog<PinDialog>(page.screen);
        QVERIFY(prompt);
        QCOMPARE(prompt->windowTitle(), QStringLiteral("Remove Chat Lock PIN"));
        QCOMPARE(prompt->confirmButton()->text(), QStringLiteral("Remove"));
        QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
        QTest::qWait(30);
        QCOMPARE(page.requests("DELETE", "/profile/chat-lock-pin"), 0);

        page.tap(QStringLiteral("Remove Chat Lock PIN"));
        prompt = openDialog<PinDialog>(page.screen);
        // The PIN is 5678 by now; removal asks for the one in force and not for the first one set.
        QTest::keyClicks(prompt->field(), QStringLiteral("5678"));
        QTest::mouseClick(prompt->confirmButton(), Qt::LeftButton);
        QTRY_COMPARE(page.snack(), QStringLiteral("Chat Lock PIN removed"));
        QVERIFY(page.screen->row(QStringLiteral("Set Chat Lock PIN")));
        QVERIFY(!page.screen->row(QStringLiteral("Remove Chat Lock PIN")));
        // The session's user must have changed too, since the page builds its rows from it.
        QVERIFY(!page.auth.user()->hasChatLockPin());
    }

    void profilePhoto_data()
    {
        QTest::addColumn<QString>("pick"); // "none", "empty", "junk", "photo"
        QTest::addColumn<int>("jpegSize"); // 0: the real codec
        QTest::addColumn<int>("faultStatus");
        QTest::addColumn<QString>("snack");
        QTest::addColumn<int>("uploads");
        const QString badState = QStringLiteral("Bad state: ");
        QTest::newRow("picker cancelled") << "none" << 0 << 0 << "" << 0;
        // A file without bytes is reported directly; a file whose bytes are no picture fails
        // later, in the compressor, and its text carries the "Bad state: " prefix.
        QTest::newRow("no contents") << "empty" << 0 << 0 << "Could not read that image" << 0;
        QTest::newRow("unreadable") << "junk" << 0 << 0
                                    << badState + "Could not read that image. Try JPG or PNG (screenshots work too)."
                                    << 0;
        // The limit is 500 * 1024 = 512000 bytes and is itself allowed; the next row, one byte
        // larger, must fail before anything is uploaded.
        QTest::newRow("exactly the limit") << "photo" << 512000 << 0 << "Profile photo updated" << 1;
        QTest::newRow("one byte more") << "photo" << 512001 << 0 << badState + "Image still too large after compression"
                                       << 0;
        QTest::newRow("refused") << "photo" << 0 << 422 << "The avatar must be an image." << 1;
        QTest::newRow("large photo scaled down") << "photo" << 0 << 0 << "Profile photo updated" << 1;
    }
    void profilePhoto()
    {
        QFETCH(QString, pick);
        QFETCH(int, jpegSize);
        QFETCH(int, faultStatus);
        QFETCH(QString, snack);
        QFETCH(int, uploads);
        static int n = 0;
        const QString login = QStringLiteral("pic%1").arg(++n);
        const qint64 id = addUser(login);
        PageFixture page(m_env, login);
        // For "none" no branch applies, and the picker keeps the default answer from init(), which
        // acts as a cancelled choice.
        if (pick == QLatin1String("empty"))
            m_picker.answer = PickedFile{QString(), QStringLiteral("a.png"), QByteArray()};
        else if (pick == QLatin1String("junk"))
            m_picker.answer = PickedFile{QString(), QStringLiteral("a.png"), QByteArray("not a picture")};
        else if (pick == QLatin1String("photo"))
            m_picker.answer = PickedFile{QString(), QStringLiteral("a.png"), pngOf(Qt::darkCyan, QSize(2000, 1000))};
        // Replaces the compressor with one that returns exactly jpegSize bytes, because a real
        // codec cannot be made to hit the limit to the byte. The bytes are no JPEG, so only their
        // number is checked later.
        if (jpegSize > 0)
            page.screen->setAvatarCompressor(
                [jpegSize](QByteArray) -> QCoro::Task<QByteArray> { co_return QByteArray(jpegSize, 'j'); });
        if (faultStatus)
            m_env.server().http().setFault(
                "POST", QStringLiteral("/api/profile/avatar"),
                DevFault::withStatus(faultStatus, R"({"message":"The avatar must be an image."})"));

        QTest::mouseClick(page.screen->cameraButton(), Qt::LeftButton);
        // Checked without a wait: the click must reach the picker at once, and only one time.
        QCOMPARE(m_picker.calls, 1);
        QVERIFY(m_picker.lastImagesOnly);
        if (snack.isEmpty()) {
            QTest::qWait(30);
            QVERIFY(!page.screen->avatarBusy());
            QCOMPARE(page.snack(), QString());
        } else {
            QTRY_COMPARE(page.snack(), snack);
        }
        // Holds for every outcome, so a failure must end the busy state just as a success does.
        QVERIFY(!page.screen->avatarBusy());
        QCOMPARE(page.requests("POST", "/profile/avatar"), uploads);
        // The upload copy is gone in every outcome.
        QCOMPARE(uploadFiles(), QStringList());

        if (snack == QLatin1String("Profile photo updated")) {
            const QString stored = m_env.server().users[id].avatarUrl;
            QVERIFY(!stored.isEmpty());
            QCOMPARE(page.auth.user()->avatarUrl(), std::optional<QString>(stored));
            QVERIFY(page.screen->row(QStringLiteral("Remove profile photo")));
            // The page may put the server's origin in front of the stored path, so the path only
            // has to be contained in the address.
            QVERIFY(page.screen->avatar()->avatarUrl().contains(stored));
            // The server keeps uploaded bytes under the path it stored for the user, so this is
            // the file exactly as it arrived.
            const QByteArray sent = m_env.server().media.value(stored).body;
            if (jpegSize > 0) {
                QCOMPARE(sent.size(), jpegSize);
            } else {
                const QImage image = QImage::fromData(sent, "JPEG");
                // The picture was 2000 by 1000. Its longer side is brought down to 1280, a factor
                // of 0.64, which makes the other side 640 and keeps the proportions.
                QCOMPARE(image.size(), QSize(1280, 640));
            }
        } else {
            // Whether the upload was refused or never sent, the account must still have no photo.
            QVERIFY(m_env.server().users[id].avatarUrl.isEmpty());
        }
    }

    void removeProfilePhoto()
    {
        const qint64 id = addUser(QStringLiteral("unpic"));
        m_env.server().users[id].avatarUrl = QStringLiteral("/avatars/%1/1.jpg").arg(id);
        PageFixture page(m_env, QStringLiteral("unpic"));
        // With once() only the first removal fails, so the same test can try again and succeed.
        m_env.server().http().setFault("DELETE", QStringLiteral("/api/profile/avatar"),
                                       DevFault::withStatus(500, R"({"message":"Storage is down."})").once());
        page.tap(QStringLiteral("Remove profile photo"));
        // Read right after the click with no event loop run in between: the busy state must be set
        // before the request is answered.
        QVERIFY(page.screen->avatarBusy());
        QVERIFY(!page.screen->row(QStringLiteral("Change profile photo"))->tappable());
        QTRY_COMPARE(page.snack(), QStringLiteral("Storage is down."));
        QVERIFY(!page.screen->avatarBusy());
        // A failed removal leaves the photo in place, so the row to try again must still be there.
        QVERIFY(page.screen->row(QStringLiteral("Remove profile photo")));

        page.tap(QStringLiteral("Remove profile photo"));
        QTRY_COMPARE(page.snack(), QStringLiteral("Profile photo removed"));
        QVERIFY(!page.screen->row(QStringLiteral("Remove profile photo")));
        QVERIFY(m_env.server().users[id].avatarUrl.isEmpty());
        QCOMPARE(page.screen->avatar()->avatarUrl(), QString());
    }

    // Closing the page while its work runs: nothing is shown, nothing more
    // is sent, and the upload copy still goes.
    void closedWhileWorking()
    {
        addUser(QStringLiteral("closer"));
        {
            PageFixture page(m_env, QStringLiteral("closer"));
            m_picker.answer = PickedFile{QString(), QStringLiteral("a.png"), pngOf(Qt::red, QSize(64, 64))};
            m_env.server().http().setFault("POST", QStringLiteral("/api/profile/avatar"), DevFault::delay(400));
            QTest::mouseClick(page.screen->cameraButton(), Qt::LeftButton);
            // Waits until the server has the request, which the delay then holds for 400 ms.
            // Closing the page any earlier would test a different case, in which the upload had
            // not started.
            QTRY_COMPARE(page.requests("POST", "/profile/avatar"), 1);
            // The copy has to exist while the upload runs; otherwise the check below that it has
            // gone would prove nothing.
            QCOMPARE(uploadFiles().size(), 1);
            QVERIFY(uploadFiles().first().startsWith(QStringLiteral("avatar_upload_")));
            page.nav->popPage(page.screen);
            QTRY_VERIFY(!page.screen);
            QTRY_COMPARE(uploadFiles(), QStringList());
            QTRY_VERIFY(page.auth.user()->avatarUrl().has_value()); // the upload itself finished
            // The success message belongs to the page, so with the page gone none may appear,
            // although the upload went through.
            QCOMPARE(page.snack(), QString());
        }
        {
            PageFixture page(m_env, QStringLiteral("closer"));
            page.tap(QStringLiteral("Username, email & mobile"));
            QVERIFY(openDialog<AccountDetailsDialog>(page.screen));
            page.tap(QStringLiteral("Change password"));
            // Closes the page without answering a dialog first; neither of the two forms may send
            // what it holds.
            page.nav->popPage(page.screen);
            QTRY_VERIFY(!page.screen);
            QTest::qWait(30);
            QCOMPARE(page.requests("POST", "/profile/account"), 0);
            QCOMPARE(page.requests("POST", "/profile/password"), 0);
        }
    }

    void translation()
    {
        addUser(QStringLiteral("polyglot"));
        // Set before the page is built, because the page takes its language from the preferences
        // when it opens.
        TranslatePrefs::setTargetCode(QStringLiteral("fr"));
        PageFixture page(m_env, QStringLiteral("polyglot"));
        QCOMPARE(page.screen->translateLang().code, QStringLiteral("fr"));
        QCOMPARE(page.screen->row(QStringLiteral("Auto-translate messages"))->subtitle(),
                 QStringLiteral("Off — pick a language below to turn on"));
        // Only the switch turns this on and off; a click on the rest of the row does nothing.
        QVERIFY(!page.screen->row(QStringLiteral("Auto-translate messages"))->tappable());

        QTest::mouseClick(page.screen->autoTranslateSwitch(), Qt::LeftButton);
        QVERIFY(page.screen->autoTranslate());
        // The page and the stored preference are checked separately, since both must follow the
        // switch.
        QVERIFY(TranslatePrefs::isAutoEnabled());
        QCOMPARE(page.screen->row(QStringLiteral("Translate messages to"))->subtitle(),
                 QStringLiteral("French · shows under chat bubbles"));
        QTest::mouseClick(page.screen->autoTranslateSwitch(), Qt::LeftButton);
        QVERIFY(!TranslatePrefs::isAutoEnabled());

        // Dismissing the sheet changes nothing; a choice turns translation on.
        page.tap(QStringLiteral("Translate messages to"));
        auto *sheet = openDialog<LanguageSheet>(page.screen);
        QVERIFY(sheet);
        QCOMPARE(sheet->checkedCode(), QStringLiteral("fr"));
        sheet->reject();
        QTest::qWait(30);
        QVERIFY(!page.screen->autoTranslate());
        page.tap(QStringLiteral("Translate messages to"));
        sheet = openDialog<LanguageSheet>(page.screen);
        // choose() reports whether the sheet offers that code, so a missing language fails here
        // and not in the wait below.
        QVERIFY(sheet && sheet->choose(QStringLiteral("de")));
        QTRY_VERIFY(page.screen->autoTranslate());
        QCOMPARE(page.screen->translateLang().code, QStringLiteral("de"));
        QCOMPARE(TranslatePrefs::targetCode(), QStringLiteral("de"));
        QVERIFY(TranslatePrefs::isAutoEnabled());
        // Translation was off before the choice, so the switch must have been moved by the page
        // and not by a click.
        QVERIFY(page.screen->autoTranslateSwitch()->isChecked());
        QCOMPARE(page.screen->row(QStringLiteral("Auto-translate messages"))->subtitle(),
                 QStringLiteral("On — under bubbles as German"));
    }

    void linkWalletAndLogOut()
    {
        addUser(QStringLiteral("linker"));
        PageFixture page(m_env, QStringLiteral("linker"));
        page.tap(QStringLiteral("Copy profile link"));
        // The devserver's own origin, port and all.
        const QString link = ApiConfig::webOrigin() + QStringLiteral("/linker");
        // Guards the next check: the origin is used to build the expected link, so it has to be
        // shown that it really carries the server's port.
        QVERIFY(link.contains(QLatin1Char(':') + QString::number(m_env.server().http().port())));
        QCOMPARE(m_clipboard.textValue, link);
        QCOMPARE(page.snack(), QStringLiteral("Copied ") + link);

        // No wallet installed: the rows are there and do nothing.
        page.tap(QStringLiteral("YurnTesk Premium & Stars"));
        page.tap(QStringLiteral("Add Fund"));
        QList<PremiumWalletPanel> opened;
        // Installed after the same two rows were tapped without a handler. The list below must
        // hold two entries only, so those earlier taps may not be made up for later.
        page.onWallet = [&](QWidget *over, PremiumWalletPanel panel) {
            QCOMPARE(over, page.screen.data());
            opened << panel;
        };
        page.tap(QStringLiteral("YurnTesk Premium & Stars"));
        page.tap(QStringLiteral("Add Fund"));
        // Each row asks for its own panel, and in the order tapped: the menu first, then adding
        // funds.
        QCOMPARE(opened, (QList<PremiumWalletPanel>{PremiumWalletPanel::menu, PremiumWalletPanel::addFund}));

        // Log out asks nothing and closes the page.
        page.tap(QStringLiteral("Log out"));
        // Signing out goes through the event loop, so the test waits for the page to disappear
        // before it reads the session and the depth.
        QTRY_VERIFY(!page.screen);
        QCOMPARE(page.auth.status(), AuthStatus::unauthenticated);
        QCOMPARE(page.nav->depth(), 1);
    }

    // The ways into the page from the home screen of the whole app.
    void entryPoints_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("side navigation") << "nav";
        QTest::newRow("compose menu") << "menu";
        QTest::newRow("own avatar") << "avatar";
        QTest::newRow("locking without a PIN") << "lock";
    }
    void entryPoints()
    {
        QFETCH(QString, way);
        static int n = 0;
        const QString login = QStringLiteral("entry%1").arg(++n);
        const qint64 id = addUser(login);
        // Dereferenced without a check, so alice must have been seeded by initTestCase.
        const qint64 peer = *m_env.server().userIdByLogin(QStringLiteral("alice"));
        // The new account needs a conversation: the test waits for the list to fill, and the
        // "lock" way needs a chat to lock.
        m_env.server().chat.addConversation({id, peer});
        // The whole application and not PageFixture, because the ways in lie on the home screen
        // and its navigator.
        auto app = std::make_unique<YurnTeskApp>();
        app->window()->resize(1000, 700);
        app->window()->show();
        const QString password = kPassword;
        QVERIFY(await(app->context().auth->login(login, password)));
        ConversationsScreen *home = nullptr;
        // The home screen exists only after the login has gone through, so it is looked for again
        // until it turns up.
        QTRY_VERIFY((home = app->gate()->findChild<ConversationsScreen *>()) != nullptr);
        QTRY_VERIFY(!home->state()->conversations().isEmpty());

        if (way == QLatin1String("nav")) {
            home->sideNav()->settingsButton()->click();
        } else if (way == QLatin1String("menu")) {
            auto *menu = home->findChild<QMenu *>(QStringLiteral("composeMenu"));
            QVERIFY(menu);
            for (QAction *action : menu->actions()) {
                if (action->text() == QLatin1String("Settings"))
                    action->trigger();
            }
        } else if (way == QLatin1String("avatar")) {
            QTest::mouseClick(home->findChild<UserAvatar *>(QStringLiteral("meAvatar")), Qt::LeftButton);
        } else {
            // Locking needs a PIN. Without one the call shows this message at once and then leads
            // to the settings page, which the wait below looks for.
            home->lockChat(home->state()->conversations().first());
            QCOMPARE(snackText(home), QStringLiteral("Set a Chat Lock PIN in Settings first"));
        }
        SettingsScreen *page = nullptr;
        QTRY_VERIFY((page = qobject_cast<SettingsScreen *>(app->navigator()->top())) != nullptr);

        // A PIN set meanwhile counts once the page closes.
        setChatLockPin(m_env.server().users[id], QStringLiteral("1357"));
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        QTRY_COMPARE(app->navigator()->depth(), 1);
        // The PIN was set on the server behind the app's back, so the session can only know of it
        // by loading the user again after the page has closed.
        QTRY_VERIFY(app->context().auth->user()->hasChatLockPin());
        // Destroyed here and not at the end of the scope, so that the wait after it can finish the
        // leftover deletions before the next row builds a new application.
        app.reset();
        QTest::qWait(20);
    }

private:
    // Returns the account's id, making the account if the login is new. An existing one is
    // returned as it stands: the password given is then not applied, and changes made by earlier
    // tests remain. closedWhileWorking and similar tests therefore use logins of their own.
    qint64 addUser(const QString &login, const QString &password = kPassword)
    {
        if (const auto id = m_env.server().userIdByLogin(login))
            return *id;
        return m_env.server().addUser(login, login + QStringLiteral("@x.test"), password,
                                      QStringLiteral("Name of ") + login);
    }

    // Declared first, so it is built before the fakes and destroyed after them.
    TestEnv m_env;
    MemorySecureStore m_store;
    FakeFilePicker m_picker;
    FakeClipboard m_clipboard;
};

// Provides main with an application object and runs the private slots. The class is declared in a
// .cpp file, so its moc code has to be included below it, where the class is already known.
QTEST_MAIN(TestSettingsScreen)
#include "test_settings_screen.moc"
