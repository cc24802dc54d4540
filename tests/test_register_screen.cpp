// The registration screen: its rules, the username check, and registering.
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "widgets/snack_bar.h"
#include "data/countries.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "screens/login_screen.h"
#include "screens/register_screen.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "theme/app_theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QSignalSpy>
#include <QTimer>

#include <QCoroTimer>

namespace {
// Stands in for the service: records each name, answers after a delay.
struct FakeCheck {
    // Holds names in call order, so a test can check both how many lookups went out and which came
    // last.
    QStringList asked;
    // Zero means the answer is ready without suspending; a positive value keeps the lookup pending
    // for that many milliseconds.
    int delayMs = 0;
    bool answer = true;
};

// The fake is held by pointer across the suspension, so it must outlive every pending answer. The
// name is taken by value because a reference could dangle once the coroutine suspends.
QCoro::Task<std::optional<bool>> fakeAnswer(FakeCheck *fake, QString name)
{
    fake->asked.append(name);
    // The answer is copied before any wait, so changing it while a call is pending affects later
    // calls only. staleAnswerDropped depends on this to give "abcd" and "abcde" different answers.
    const bool answer = fake->answer;
    if (fake->delayMs > 0) {
        QTimer t;
        t.setSingleShot(true);
        t.start(fake->delayMs);
        co_await t;
    }
    co_return std::optional<bool>(answer);
}

// Fills only email and password: "secret1" has seven characters, above the minimum of six.
// Username, mobile and terms stay as the test left them, so each test decides what still blocks a
// submit.
void fillValid(RegisterScreen &s)
{
    s.emailField()->setText(QStringLiteral("ann@example.com"));
    s.passwordField()->setText(QStringLiteral("secret1"));
}
} // namespace

// Each test builds its own screen from m_ctx. The client, service and provider are rebuilt around
// every test, while the server in m_env lives as long as the test object, so its recorded requests
// have to be cleared between tests.
class TestRegisterScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so no row
    // inherits another's session or requests.
    void init()
    {
        m_store.clear();
        SecureStore::setInstance(&m_store);
        // Without this, the empty-request check in termsRefusalComesFirst and the search for a
        // register call in the Japan test would also see earlier tests' traffic.
        m_env.server().http().clearRequests();
        // Built in dependency order: the service takes a raw pointer to the client, and the
        // provider takes raw pointers to both.
        m_api = std::make_unique<ApiClient>();
        m_auth = std::make_unique<AuthService>(m_api.get());
        m_provider = std::make_unique<AuthProvider>(m_api.get(), m_auth.get());
        // Starts from a default context so nothing carries over, then fills in borrowed pointers;
        // ownership stays with the unique_ptr members.
        m_ctx = AppContext{};
        m_ctx.api = m_api.get();
        m_ctx.authService = m_auth.get();
        m_ctx.auth = m_provider.get();
    }
    void cleanup()
    {
        // Torn down in reverse order, so no object outlives one it points to. Screens are locals
        // of the tests and are already gone here, which matters because m_ctx keeps the old
        // pointers until the next init().
        m_provider.reset();
        m_auth.reset();
        m_api.reset();
        SecureStore::setInstance(nullptr);
    }

    void countries()
    {
        // The first and last entries pin the order as well as the size. The label check fixes the
        // format: flag, two spaces, name, then the dialling code in brackets.
        const QList<CountryOption> list = uniqueCountries();
        QCOMPARE(list.size(), 14);
        QCOMPARE(list.first().name, QStringLiteral("United States"));
        QCOMPARE(list.last().label(), QStringLiteral("🇬🇧  United Kingdom (+44)"));
    }

    // The "field" column picks the validator, and an empty "message" means the text is accepted.
    void validation_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // Four characters as typed but two once trimmed, so it falls below the minimum of three.
        QTest::newRow("username short after trim") << "username"
                                                   << " ab "
                                                   << "Username required (3–15)";
        QTest::newRow("username ok") << "username"
                                     << "abc"
                                     << "";
        QTest::newRow("mobile empty passes") << "mobile"
                                             << "  "
                                             << "";
        // This row and the next fix the boundary: five digits are refused and six pass.
        QTest::newRow("mobile 5 digits") << "mobile"
                                         << "12345"
                                         << "Enter a valid number or leave blank";
        QTest::newRow("mobile 6 digits") << "mobile"
                                         << "123456"
                                         << "";
        QTest::newRow("email empty") << "email"
                                     << "  "
                                     << "Email required";
        QTest::newRow("email no at") << "email"
                                     << "ann.example.com"
                                     << "Enter a valid email";
        // Outer spaces are tolerated and the domain needs no dot, so the email rule is
        // deliberately loose compared with a full address check.
        QTest::newRow("email ok") << "email"
                                  << " a@b "
                                  << "";
        QTest::newRow("password short") << "password"
                                        << "abcde"
                                        << "At least 6 characters";
        // Passwords are judged by length without trimming, so six spaces count as six characters.
        QTest::newRow("password six blanks") << "password"
                                             << "      "
                                             << "";
    }
    void validation()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QString got;
        // Any name not matched here goes to validatePassword, so a new value in the "field" column
        // needs its own branch.
        if (field == QLatin1String("username"))
            got = RegisterScreen::validateUsername(text);
        else if (field == QLatin1String("mobile"))
            got = RegisterScreen::validateMobile(text);
        else if (field == QLatin1String("email"))
            got = RegisterScreen::validateEmail(text);
        else
            got = RegisterScreen::validatePassword(text);
        QCOMPARE(got, message);
    }

    void usernameRules()
    {
        QCOMPARE(RegisterScreen::filterUsername(QStringLiteral("ab-c d")), QStringLiteral("abcd"));
        // Seventeen letters go in and fifteen come out: an overlong name is cut, not refused.
        QCOMPARE(RegisterScreen::filterUsername(QStringLiteral("abcdefghijklmnopq")).size(), 15);
        // The rule yields a status to show and a flag saying whether a lookup is due. Two letters
        // give a hint, an empty name gives no text, and three letters ask for a lookup.
        QCOMPARE(RegisterScreen::usernameRule(QStringLiteral("ab")).status.text, QStringLiteral("Min 3 characters"));
        QVERIFY(RegisterScreen::usernameRule(QString()).status.text.isEmpty());
        QVERIFY(RegisterScreen::usernameRule(QStringLiteral("abc")).lookUp);
        // A blank number becomes "no value" instead of an empty string, and a real one is trimmed
        // before it is sent.
        QCOMPARE(RegisterScreen::phoneToSend(QStringLiteral("  ")), std::nullopt);
        QCOMPARE(RegisterScreen::phoneToSend(QStringLiteral(" 123456 ")),
                 std::optional<QString>(QStringLiteral("123456")));
    }

    void pasteIsFiltered()
    {
        RegisterScreen s(m_ctx);
        s.usernameField()->setFocus();
        s.usernameField()->insert(QStringLiteral("ab-c d"));
        QCOMPARE(s.usernameField()->text(), QStringLiteral("abcd"));
        // The four letters left after filtering are enough for a lookup, so the status changes at
        // once. No event loop runs in this test, so no timer can fire and no answer can arrive to
        // replace it.
        QCOMPARE(s.usernameStatus().text, QStringLiteral("Checking…"));
        s.usernameField()->setText(QStringLiteral("ab"));
        QCOMPARE(s.usernameStatusLabel()->text(), QStringLiteral("Min 3 characters"));
        s.usernameField()->clear();
        // isHidden() is used because the screen is never shown: isVisible() would be false
        // whatever the label's own state.
        QVERIFY(s.usernameStatusLabel()->isHidden());
    }

    void debounceAsksOnce()
    {
        // Declared before the screen so that it is destroyed after it; the check's lambda holds a
        // reference to it.
        FakeCheck fake;
        RegisterScreen s(m_ctx);
        s.setDebounceInterval(150);
        s.setAvailabilityCheck([&fake](QString n) { return fakeAnswer(&fake, std::move(n)); });
        QSignalSpy settled(&s, &RegisterScreen::usernameCheckSettled);
        s.usernameField()->setText(QStringLiteral("abc"));
        // 50 ms is well inside the 150 ms debounce, so the second edit must restart the wait. Only
        // "abcd" is then asked, about 200 ms after the first edit.
        QTest::qWait(50);
        s.usernameField()->setText(QStringLiteral("abcd"));
        QVERIFY(settled.wait(1000));
        QCOMPARE(fake.asked, QStringList{QStringLiteral("abcd")});
        QVERIFY(s.usernameAvailable());
        QCOMPARE(s.usernameStatus(), RegisterScreen::statusAvailable());
    }

    // Roughly, "abcd" is asked at 20 ms and "abcde" at 40 ms, and each answer takes 150 ms, so the
    // first lands near 170 ms and the second near 190 ms. Between the two, the screen must still
    // show the newer name as undecided.
    void staleAnswerDropped()
    {
        FakeCheck fake;
        fake.delayMs = 150;
        fake.answer = false;
        RegisterScreen s(m_ctx);
        s.setDebounceInterval(20);
        s.setAvailabilityCheck([&fake](QString n) { return fakeAnswer(&fake, std::move(n)); });
        QSignalSpy settled(&s, &RegisterScreen::usernameCheckSettled);
        s.usernameField()->setText(QStringLiteral("abcd"));
        // Waits until the first lookup is really out. Typing sooner would let the debounce swallow
        // "abcd", and no stale answer would exist.
        QTRY_COMPARE(fake.asked.size(), 1);
        fake.answer = true;
        s.usernameField()->setText(QStringLiteral("abcde"));
        // The first answer ("taken", for "abcd") arrives while "abcde" is shown.
        QVERIFY(settled.wait(1000));
        // The settled signal is emitted for a dropped answer too, which lets the test look at this
        // moment; the status and availability must be untouched by it.
        QCOMPARE(s.usernameStatus().text, QStringLiteral("Checking…"));
        QVERIFY(!s.usernameAvailable());
        QVERIFY(settled.wait(1000));
        QCOMPARE(fake.asked.last(), QStringLiteral("abcde"));
        QCOMPARE(s.usernameStatus(), RegisterScreen::statusAvailable());
    }

    // The status line under the username keeps its room while empty, so
    // the fields below stay put as the name is typed and cleared.
    void formKeepsItsPlaceWhileTyping()
    {
        RegisterScreen s(m_ctx);
        s.setAvailabilityCheck({});
        s.resize(480, 1000);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        const auto emailTop = [&s] {
            // Layout changes are posted, not applied at once. Flushing them makes the position
            // current without waiting for the event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return s.emailField()->mapTo(&s, QPoint(0, 0)).y();
        };
        const int before = emailTop();
        // The three texts take the status line through a hint, the checking message and back to
        // empty.
        for (const QString &text : {QStringLiteral("ab"), QStringLiteral("abc"), QString()}) {
            s.usernameField()->setText(text);
            QCOMPARE(emailTop(), before);
        }
    }

    // Under the app's theme at the sign-in window's height: field errors and
    // the username status come and go without moving a field, so a click
    // aimed at the next field lands on it, and "Register" stays in view
    // after an empty submit.
    void formHoldsStillAsErrorsComeAndGo_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("400") << 400;
        QTest::newRow("480") << 480;
        QTest::newRow("1000") << 1000;
    }
    void formHoldsStillAsErrorsComeAndGo()
    {
        QFETCH(int, width);
        const QFont font = QApplication::font();
        // The application font is global, so the guard puts it back even when a failed check
        // returns early from the test.
        const auto restore = qScopeGuard([&] { QApplication::setFont(font); });
        AppTheme::ensureFont();
        QApplication::setFont(AppTheme::font(14));
        RegisterScreen s(m_ctx);
        s.setAvailabilityCheck({});
        s.setStyleSheet(AppTheme::styleSheet());
        s.resize(width, 700);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        auto *area = s.findChild<QScrollArea *>();
        QVERIFY(area);
        const QList<QWidget *> controls{s.usernameField(), s.countryBox(), s.mobileField(),   s.emailField(),
                                        s.passwordField(), s.termsPanel(), s.registerButton()};
        // Records size as well as position, so a field that grows to make room for its error fails
        // just like one that moves.
        const auto places = [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QList<QRect> out;
            for (QWidget *w : controls)
                out << QRect(w->mapTo(&s, QPoint(0, 0)), w->size());
            return out;
        };
        // The button's rectangle is mapped into the scroll area's viewport and must fit entirely;
        // a partly cut button counts as out of view.
        const auto buttonInView = [&] {
            const QRect button(s.registerButton()->mapTo(area->viewport(), QPoint(0, 0)), s.registerButton()->size());
            return area->viewport()->rect().contains(button);
        };
        // Mobile may be blank, so a two-digit number is needed to make it fail as well. That gives
        // the four errors expected after the submit.
        s.mobileField()->setText(QStringLiteral("12"));
        const QList<QRect> before = places();
        QVERIFY(buttonInView());

        await(s.submit());
        QCOMPARE(s.fieldErrorsShown().size(), 4);
        QCOMPARE(places(), before);
        QVERIFY(buttonInView());

        // Editing the name swaps its submit error for the live status, which must use the same
        // room.
        s.usernameField()->setText(QStringLiteral("ab"));
        QVERIFY(s.usernameStatusLabel()->isVisible());
        QCOMPARE(places(), before);
        // A six-letter name, a blank mobile and the valid email and password remove all four
        // errors, so the last comparison covers the change back to a form without errors.
        s.usernameField()->setText(QStringLiteral("nobody"));
        s.mobileField()->clear();
        fillValid(s);
        QVERIFY(s.fieldErrorsShown().isEmpty());
        QCOMPARE(places(), before);
    }

    // On a short window the form scrolls: a thin themed bar whose handle,
    // pulled to the end, stops above the waves at the foot.
    void scrollBarKeepsOffTheWaves()
    {
        RegisterScreen s(m_ctx);
        s.resize(480, 520);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        auto *area = s.findChild<QScrollArea *>();
        QVERIFY(area);
        QScrollBar *bar = area->verticalScrollBar();
        // The scroll range is set by layout and may lag behind the window being exposed, so it is
        // polled.
        QTRY_VERIFY(bar->maximum() > 0);
        QVERIFY(bar->isVisible());
        QVERIFY2(bar->width() <= 10, qPrintable(QString::number(bar->width())));
        bar->setValue(bar->maximum());
        QStyleOptionSlider opt;
        // initFrom() fills only the general widget state. The range, position and steps must be
        // copied by hand, or the style would compute the handle for a default slider.
        opt.initFrom(bar);
        opt.subControls = QStyle::SC_All;
        opt.orientation = bar->orientation();
        opt.minimum = bar->minimum();
        opt.maximum = bar->maximum();
        opt.sliderPosition = bar->sliderPosition();
        opt.sliderValue = bar->value();
        opt.singleStep = bar->singleStep();
        opt.pageStep = bar->pageStep();
        const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar);
        QVERIFY(!handle.isEmpty());
        const int handleBottom = bar->mapTo(&s, handle.bottomLeft()).y();
        // The waves take the bottom 24% of the height: at 520 that is 124.8, rounded to 125, so
        // the handle must end above y = 395.
        const int wavesTop = s.height() - qRound(s.height() * 0.24);
        QVERIFY2(handleBottom < wavesTop, qPrintable(QStringLiteral("%1 >= %2").arg(handleBottom).arg(wavesTop)));
    }

    // A ticked terms box shows a white tick on the brand blue.
    void tickedBoxShowsTick()
    {
        RegisterScreen s(m_ctx);
        s.resize(480, 1000);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        QCheckBox *box = s.termsBox();
        const auto indicatorPixels = [box] {
            QStyleOptionButton opt;
            opt.initFrom(box);
            // Trimming three pixels from each side leaves the border out of the count.
            const QRect r =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box).adjusted(3, 3, -3, -3);
            const QImage img = box->grab().toImage();
            int white = 0;
            int blue = 0;
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x) {
                    // The grabbed image may be in device pixels, so widget coordinates are scaled:
                    // at a ratio of 2, x = 10 reads column 20.
                    const QColor c = img.pixelColor(x * img.width() / box->width(), y * img.height() / box->height());
                    // White allows for softened edges, while blue must match the brand colour
                    // exactly.
                    white += (c.red() > 240 && c.green() > 240 && c.blue() > 240) ? 1 : 0;
                    blue += (c == AppTheme::primary) ? 1 : 0;
                }
            }
            return QPair<int, int>(white, blue);
        };
        // The unticked box is the baseline: white inside with no blue, so any blue found later
        // comes from ticking.
        const auto unticked = indicatorPixels();
        QVERIFY(unticked.first > 0);
        QCOMPARE(unticked.second, 0);
        s.setTermsAccepted(true);
        const auto ticked = indicatorPixels();
        QVERIFY2(ticked.first > 4, "no tick drawn");
        // Blue must outnumber white, which shows the box is filled and the white is a mark on it,
        // not the old background.
        QVERIFY(ticked.second > ticked.first);
    }

    // Under the app's theme the sign-in and registration password fields
    // echo a bullet, not the style's large black circle.
    void passwordsEchoBullets()
    {
        const QString sheet = qApp->styleSheet();
        // Declared before the two screens, so they are destroyed before the old application style
        // sheet returns.
        const auto restore = qScopeGuard([&] { qApp->setStyleSheet(sheet); });
        qApp->setStyleSheet(AppTheme::styleSheet());
        RegisterScreen reg(m_ctx);
        LoginScreen login(m_ctx);
        for (QLineEdit *field : {reg.passwordField(), login.findChild<QLineEdit *>(QStringLiteral("passwordField"))}) {
            QVERIFY(field);
            // These screens are never shown, so the style sheet has to be applied explicitly
            // before the echo character is read.
            field->ensurePolished();
            field->setText(QStringLiteral("abc"));
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QCOMPARE(field->displayText(), QString(3, QChar(0x2022)));
        }
    }

    // An error shown by a submit follows its field's text from then on.
    void fieldErrorsFollowTheirText()
    {
        RegisterScreen s(m_ctx);
        s.setAvailabilityCheck({});
        s.mobileField()->setText(QStringLiteral("12"));
        await(s.submit());
        QCOMPARE(s.fieldErrorsShown(),
                 (QStringList{QStringLiteral("Username required (3–15)"),
                              QStringLiteral("Enter a valid number or leave blank"), QStringLiteral("Email required"),
                              QStringLiteral("At least 6 characters")}));
        // Each edit re-judges its own field: the name's error goes, "ann" turns "Email required"
        // into "Enter a valid email", and clearing the mobile drops its error. The untouched
        // password keeps its message, leaving two of the four.
        s.usernameField()->setText(QStringLiteral("nobody"));
        s.emailField()->setText(QStringLiteral("ann"));
        s.mobileField()->clear();
        QCOMPARE(s.fieldErrorsShown(),
                 (QStringList{QStringLiteral("Enter a valid email"), QStringLiteral("At least 6 characters")}));
        fillValid(s);
        QVERIFY(s.fieldErrorsShown().isEmpty());
        // A field without a shown error is not judged while typing.
        s.mobileField()->setText(QStringLiteral("1"));
        QVERIFY(s.fieldErrorsShown().isEmpty());
    }

    void termsRefusalComesFirst()
    {
        RegisterScreen s(m_ctx);
        // With an empty check the name is never confirmed as available, so after the terms are
        // accepted the username becomes the next refusal.
        s.setAvailabilityCheck({});
        s.usernameField()->setText(QStringLiteral("nobody"));
        fillValid(s);
        await(s.submit());
        QVERIFY(SnackBar::current(&s));
        QCOMPARE(SnackBar::current(&s)->text(), QStringLiteral("Please accept the Terms & Privacy Policy"));
        s.termsBox()->setChecked(true);
        QVERIFY(s.termsAccepted());
        await(s.submit());
        QCOMPARE(SnackBar::current(&s)->text(), QStringLiteral("Choose an available username"));
        // Both refusals happen on the screen itself, before anything reaches the server.
        QVERIFY(m_env.server().http().requests().isEmpty());
    }

    void japanSendsItsCodeAndRegisteredUserSignsIn()
    {
        RegisterScreen s(m_ctx);
        // No fake check is set here, so the screen's own lookup has to settle before the name
        // counts as available.
        s.setDebounceInterval(10);
        QSignalSpy settled(&s, &RegisterScreen::usernameCheckSettled);
        s.usernameField()->setText(QStringLiteral("kenji_r"));
        QVERIFY(settled.wait(2000));
        QVERIFY(s.usernameAvailable());
        // Item texts hold more than the country name, so the search matches a part; findText()
        // returns -1 when nothing matches.
        const int japan = s.countryBox()->findText(QStringLiteral("Japan"), Qt::MatchContains);
        QVERIFY(japan >= 0);
        s.countryBox()->setCurrentIndex(japan);
        QCOMPARE(s.mobilePrefixLabel()->text(), QStringLiteral("+81 "));
        s.emailField()->setText(QStringLiteral(" kenji@example.com "));
        // Spaces at both ends and in the middle show that the password is sent as typed; a trimmed
        // one would fail the comparison below.
        const QString password = QStringLiteral(" pass word ");
        s.passwordField()->setText(password);
        s.setTermsAccepted(true);
        await(s.submit());
        QCOMPARE(m_provider->status(), AuthStatus::authenticated);

        QJsonObject body;
        // Other calls, such as the username lookup, may be recorded too, so the request is picked
        // by the end of its path. If none matches, the body stays empty and the comparisons fail.
        for (const auto &r : m_env.server().http().requests()) {
            if (r.path.endsWith(QLatin1String("/register")))
                body = QJsonDocument::fromJson(r.body).object();
        }
        QCOMPARE(body.value(QStringLiteral("country_code")).toString(), QStringLiteral("+81"));
        QCOMPARE(body.value(QStringLiteral("country_name")).toString(), QStringLiteral("Japan"));
        QCOMPARE(body.value(QStringLiteral("password")).toString(), password);
        // The mobile field was left blank, so the key must be absent, not sent as an empty string.
        QVERIFY(!body.contains(QStringLiteral("phone")));

        // Logging out first makes the login prove that the new account works with the exact same
        // password.
        await(m_provider->logout());
        QVERIFY(await(m_provider->login(QStringLiteral("kenji_r"), password)));
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<AuthProvider> m_provider;
    // Holds borrowed pointers only, valid from init() to cleanup().
    AppContext m_ctx;
};

// Creates the application object before the test object, which the widgets need. The moc include
// below is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestRegisterScreen)
#include "test_register_screen.moc"
