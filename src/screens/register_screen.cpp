/*
 * Builds the sign-up form, checks the username while it is typed, and sends the registration. Each
 * username edit runs onUsernameChanged(), which filters the text, clears m_usernameAvailable and
 * restarts the debounce timer; the timer runs checkUsername(), whose answer can set the flag
 * again. submit() passes only with valid fields, accepted terms and that flag set, then awaits the
 * auth provider and closes the page on success. The provider's changed signal drives the button's
 * busy look through syncBusy().
 */
#include "screens/register_screen.h"

#include "widgets/field_error.h"
#include "theme/icons.h"
#include "widgets/form_field.h"
#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "config/api_config.h"
#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/brand_waves.h"
#include "widgets/yurntesk_logo.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// Compares with ASCII ranges on purpose: QChar::isLetter() would also let through letters such as
// "é", which the pattern in usernameRule() refuses.
bool usernameChar(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
           || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
}
} // namespace

// m_country is read from m_countries, so m_countries has to be declared first in the class;
// members are initialized in that order. value(0) gives a default country when the list is empty,
// where at(0) would be out of range.
RegisterScreen::RegisterScreen(AppContext ctx, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_countries(uniqueCountries())
    , m_country(m_countries.value(0))
{
    setObjectName(QStringLiteral("registerScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#registerScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    // While m_check is empty, checkUsername() returns before it can mark a name as available, and
    // submit() then stops at its username message.
    if (AuthService *service = m_ctx.authService) {
        m_check = [this, service](QString name) {
            return service->checkUsernameAvailable(m_requests, std::move(name));
        };
    }

    // Kept out of the layouts: resizeEvent() places it along the bottom edge and behind the other
    // widgets.
    m_waves = new BrandWaves(0, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *top = new QHBoxLayout;
    top->setContentsMargins(8, 8, 8, 0);
    m_backButton = new QPushButton(this);
    m_backButton->setFlat(true);
    m_backButton->setFixedSize(40, 40);
    m_backButton->setIcon(makeIcon(Icon::back, AppTheme::textColor, 24));
    m_backButton->setIconSize(QSize(24, 24));
    m_backButton->setCursor(Qt::PointingHandCursor);
    m_backButton->setToolTip(QStringLiteral("Back"));
    m_backButton->setStyleSheet(QStringLiteral("QPushButton { min-height: 0; padding: 0; border-radius: %2px; }"
                                               "QPushButton:hover { background: %1; }")
                                    .arg(AppTheme::fieldFill.name())
                                    .arg(Style::Radius::round40));
    top->addWidget(m_backButton);
    top->addStretch(1);
    outer->addLayout(top);

    auto *scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    outer->addWidget(scroll);

    auto *form = new QWidget(scroll);
    auto *layout = new QVBoxLayout(form);
    m_formLayout = layout;
    layout->setContentsMargins(28, 8, 28, kFormBottom);
    layout->setSpacing(kFormBlockGap);
    layout->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::icon, 80, form), 0, Qt::AlignHCenter);

    auto *title = new QLabel(QStringLiteral("Create your YurnTesk account"), form);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    // Wraps rather than widening the form past a narrow window.
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    layout->addWidget(title);

    // Each field with the lines under it, whose room stays reserved: the
    // form keeps its geometry as errors and the status come and go.
    m_username = makeFormField(form, QStringLiteral("usernameField"), QStringLiteral("Username"), Icon::person);
    // A longer paste is cut here before onUsernameChanged() filters it, so characters that are
    // dropped later still count towards the limit.
    m_username->setMaxLength(kUsernameMax);
    m_usernameError = makeFieldError(form);
    m_statusLabel = new QLabel(form);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setFont(Style::font(Style::Text::small, 600));
    reserveLine(m_statusLabel);
    m_statusLabel->hide();
    addFieldBlock(layout, m_username, {m_usernameError, m_statusLabel});

    m_countryBox = new QComboBox(form);
    m_countryBox->setObjectName(QStringLiteral("countryBox"));
    m_countryBox->setMinimumHeight(44);
    // The box's width comes from a fixed number of characters instead of the longest country name,
    // which could otherwise widen the whole form.
    m_countryBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_countryBox->setMinimumContentsLength(12);
    // Added in the order of m_countries, because selectCountry() uses the box's index directly as
    // an index into that list.
    for (const CountryOption &c : m_countries)
        m_countryBox->addItem(c.label());
    layout->addWidget(m_countryBox);

    auto *mobileRow = new QHBoxLayout;
    mobileRow->setSpacing(6);
    m_prefix = new QLabel(form);
    m_prefix->setTextFormat(Qt::PlainText);
    m_prefix->setStyleSheet(QStringLiteral("font-weight: 600;"));
    mobileRow->addWidget(m_prefix);
    m_mobile = makeFormField(form, QStringLiteral("mobileField"), QStringLiteral("Mobile number (optional)"));
    m_mobile->setInputMethodHints(Qt::ImhDialableCharactersOnly | Qt::ImhDigitsOnly);
    // Keys other than digits are refused while typing. The star lets the empty field count as
    // acceptable, as the number is optional.
    m_mobile->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_mobile));
    mobileRow->addWidget(m_mobile, 1);
    auto *mobileNote = new QLabel(QStringLiteral("Optional — only for finding friends"), form);
    mobileNote->setTextFormat(Qt::PlainText);
    mobileNote->setFont(Style::font(Style::Text::small));
    mobileNote->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    m_mobileError = makeFieldError(form);
    addFieldBlock(layout, mobileRow, {mobileNote, m_mobileError});

    m_email = makeFormField(form, QStringLiteral("emailField"), QStringLiteral("Email"), Icon::envelope);
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_emailError = makeFieldError(form);
    addFieldBlock(layout, m_email, {m_emailError});

    m_password = makeFormField(form, QStringLiteral("passwordField"), QStringLiteral("Password"), Icon::lock);
    m_eye = new PasswordEye(m_password);
    m_passwordError = makeFieldError(form);
    addFieldBlock(layout, m_password, {m_passwordError});

    m_termsPanel = new QFrame(form);
    m_termsPanel->setObjectName(QStringLiteral("termsPanel"));
    m_termsPanel->setCursor(Qt::PointingHandCursor);
    auto *termsRow = new QHBoxLayout(m_termsPanel);
    termsRow->setContentsMargins(12, 10, 12, 10);
    m_termsBox = new QCheckBox(m_termsPanel);
    termsRow->addWidget(m_termsBox, 0, Qt::AlignTop);
    // Fixed text of our own; rich text only for the two links.
    m_termsText = new QLabel(m_termsPanel);
    m_termsText->setTextFormat(Qt::RichText);
    m_termsText->setWordWrap(true);
    m_termsText->setText(QStringLiteral("I agree to the <a href=\"terms\" style=\"text-decoration: underline;\">"
                                        "Terms of Use (EULA)</a> and <a href=\"privacy\" style=\"text-decoration:"
                                        " underline;\">Privacy Policy</a>. Required to create an account. No"
                                        " tolerance for objectionable content or abusive users."));
    termsRow->addWidget(m_termsText, 1);
    layout->addWidget(m_termsPanel);
    // Mouse events go to the widget under the pointer, so the filter is set on the text as well as
    // on the panel around it.
    m_termsPanel->installEventFilter(this);
    m_termsText->installEventFilter(this);

    m_registerButton = new QPushButton(QStringLiteral("Register"), form);
    m_registerButton->setObjectName(QStringLiteral("registerButton"));
    m_registerButton->setMinimumHeight(48);
    m_registerButton->setCursor(Qt::PointingHandCursor);
    m_ring = makeBusyButton(m_registerButton, 22);
    // Disabled only while busy: the white ring needs the full blue under it.
    m_registerButton->setStyleSheet(
        m_registerButton->styleSheet()
        + QStringLiteral("QPushButton:disabled { background: %1; }").arg(AppTheme::primary.darker(110).name()));
    layout->addWidget(m_registerButton);
    layout->addStretch(1);
    // In a wide window the form stops growing at this width and the scroll area's alignment
    // centres it.
    form->setMaximumWidth(AppTheme::kAuthFormMaxWidth);
    scroll->setWidget(form);
    scroll->setAlignment(Qt::AlignHCenter);

    m_debounce = new QTimer(this);
    // Single shot and restarted by each accepted edit, so a run of quick keystrokes leads to one
    // lookup, after the last of them.
    m_debounce->setSingleShot(true);
    m_debounce->setInterval(kDefaultDebounceMs);
    // The name is read when the timer fires, not when it was started.
    connect(m_debounce, &QTimer::timeout, this, [this]() { checkUsername(m_username->text().trimmed()); });

    connect(m_username, &QLineEdit::textChanged, this, &RegisterScreen::onUsernameChanged);
    // A field's error follows its text once shown: it goes when the text is
    // fixed instead of waiting for the next submit.
    const auto revalidate = [this](QLineEdit *field, QLabel *error, QString (*rule)(const QString &)) {
        connect(field, &QLineEdit::textChanged, this, [error, rule](const QString &text) {
            if (!error->isHidden())
                setFieldError(error, rule(text));
        });
    };
    revalidate(m_username, m_usernameError, &RegisterScreen::validateUsername);
    revalidate(m_mobile, m_mobileError, &RegisterScreen::validateMobile);
    revalidate(m_email, m_emailError, &RegisterScreen::validateEmail);
    revalidate(m_password, m_passwordError, &RegisterScreen::validatePassword);
    connect(m_countryBox, &QComboBox::currentIndexChanged, this, &RegisterScreen::selectCountry);
    connect(m_termsBox, &QCheckBox::toggled, this, [this](bool on) { setTermsAccepted(on); });
    // The signal comes with an empty string when the pointer leaves a link, so m_hoveredLink tells
    // eventFilter() whether a click is on a link.
    connect(m_termsText, &QLabel::linkHovered, this, [this](const QString &link) { m_hoveredLink = link; });
    connect(m_termsText, &QLabel::linkActivated, this, [](const QString &link) {
        // Whether the browser opened is not looked at.
        QDesktopServices::openUrl(QUrl(link == QLatin1String("terms") ? termsUrl() : privacyUrl()));
    });
    connect(m_registerButton, &QPushButton::clicked, this, [this]() { submit(); });
    connect(m_password, &QLineEdit::returnPressed, this, [this]() { submit(); });
    connect(m_backButton, &QPushButton::clicked, this, &RegisterScreen::close);
    if (m_ctx.auth)
        connect(m_ctx.auth, &AuthProvider::changed, this, &RegisterScreen::syncBusy);

    // The box selected its first entry while it was being filled, before its signal was connected,
    // so the prefix is written by this direct call.
    selectCountry(0);
    setStatus({QString(), AppTheme::muted});
    syncTermsPanel();
    syncBusy();
}

// The child widgets are destroyed by the QWidget base after this class's own members are gone.
// Stopping the timer and cutting the field's connections first keeps a late signal from reaching a
// half-destroyed screen.
RegisterScreen::~RegisterScreen()
{
    m_debounce->stop();
    disconnect(m_username, nullptr, this, nullptr);
}

// Keeps the allowed characters in their order, then cuts to the maximum length: "jo hn-1" becomes
// "john1".
QString RegisterScreen::filterUsername(const QString &text)
{
    QString out;
    for (QChar c : text) {
        if (usernameChar(c))
            out.append(c);
    }
    return out.left(kUsernameMax);
}

// Decides without the network what to show for a name and whether to ask the service. Empty text
// gives no status, "ab" gives the minimum length, "ab-c" the allowed characters, and "abc" gives
// "Checking…" with the lookup flag set.
RegisterScreen::UsernameRule RegisterScreen::usernameRule(const QString &text)
{
    const QString name = text.trimmed();
    if (name.size() < 3) {
        if (name.isEmpty())
            return {{QString(), AppTheme::muted}, false};
        return {{QStringLiteral("Min 3 characters"), AppTheme::caution}, false};
    }
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]{3,15}$"));
    if (!pattern.match(name).hasMatch())
        return {{QStringLiteral("Letters, numbers, _ only"), AppTheme::error}, false};
    return {{QStringLiteral("Checking…"), AppTheme::muted}, true};
}

RegisterScreen::UsernameStatus RegisterScreen::statusAvailable()
{
    return {QStringLiteral("Available"), AppTheme::onlineGreen};
}

RegisterScreen::UsernameStatus RegisterScreen::statusTaken()
{
    return {QStringLiteral("Already taken"), AppTheme::error};
}

// Tests the length alone. The characters are handled by filterUsername() and the availability by
// m_usernameAvailable, which submit() looks at separately.
QString RegisterScreen::validateUsername(const QString &text)
{
    return text.trimmed().size() < 3 ? QStringLiteral("Username required (3–15)") : QString();
}

// Blank is fine because the number is optional; one to five characters are an error and six pass.
QString RegisterScreen::validateMobile(const QString &text)
{
    const QString t = text.trimmed();
    return (!t.isEmpty() && t.size() < 6) ? QStringLiteral("Enter a valid number or leave blank") : QString();
}

// Beyond being filled in, the address needs just an "@", so "a@b" passes.
QString RegisterScreen::validateEmail(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QStringLiteral("Email required");
    if (!t.contains(QLatin1Char('@')))
        return QStringLiteral("Enter a valid email");
    return {};
}

QString RegisterScreen::validatePassword(const QString &text)
{
    // Counted as typed: blanks belong to the password.
    return text.size() < 6 ? QStringLiteral("At least 6 characters") : QString();
}

QString RegisterScreen::mobilePrefix(const CountryOption &country)
{
    return country.dialCode + QLatin1Char(' ');
}

// Tells a number left blank apart from an empty one: blank text becomes no value at all.
std::optional<QString> RegisterScreen::phoneToSend(const QString &mobile)
{
    const QString t = mobile.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// Trailing slashes are removed in a loop, so an origin ending in "//" loses both and the page
// paths added to it begin with a single slash.
QString RegisterScreen::legalOrigin()
{
    QString origin = ApiConfig::webOrigin();
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

QString RegisterScreen::termsUrl()
{
    return legalOrigin() + QStringLiteral("/terms");
}

QString RegisterScreen::privacyUrl()
{
    return legalOrigin() + QStringLiteral("/privacy");
}

void RegisterScreen::setDebounceInterval(int ms)
{
    m_debounce->setInterval(ms);
}

// Called from the panel and from the checkbox, and must not loop between them. A panel click sets
// m_termsAccepted, then setChecked() emits toggled and calls this again; by then both values agree
// and the inner call returns. A click on the checkbox arrives with the box already changed, so
// just the field and the panel's colour follow.
void RegisterScreen::setTermsAccepted(bool accepted)
{
    if (m_termsAccepted == accepted && m_termsBox->isChecked() == accepted)
        return;
    m_termsAccepted = accepted;
    if (m_termsBox->isChecked() != accepted)
        m_termsBox->setChecked(accepted);
    syncTermsPanel();
}

void RegisterScreen::setPasswordHidden(bool hidden)
{
    m_eye->setHidden(hidden);
}

// Serves the box's signal and direct calls. setCurrentIndex() emits the signal and enters this a
// second time, where the index already matches, so it goes no deeper. An index of -1, which a box
// without a selection reports, leaves the country as it was.
void RegisterScreen::selectCountry(int index)
{
    if (index < 0 || index >= m_countries.size())
        return;
    m_country = m_countries.at(index);
    if (m_countryBox->currentIndex() != index)
        m_countryBox->setCurrentIndex(index);
    m_prefix->setText(mobilePrefix(m_country));
}

void RegisterScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The waves take a share of the page's height, and the form's bottom margin follows them: with
    // h at 200 it is 216, unless kFormBottom is larger.
    const int h = qRound(height() * kWavesShare);
    m_waves->setWaveHeight(h);
    m_waves->setGeometry(0, height() - h, width(), h);
    m_waves->lower();
    // The form scrolls clear of the waves, so the last controls never sit on them.
    m_formLayout->setContentsMargins(28, 8, 28, qMax(kFormBottom, h + 16));
    // The scroll bar's handle stays above the waves.
    m_scroll->verticalScrollBar()->setStyleSheet(AppTheme::scrollBarStyleSheet(h));
}

// The checkbox is not watched here, since it toggles itself and reports through its own signal.
// The event is passed on in either case, so links and the label's own handling still work.
bool RegisterScreen::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_termsPanel || watched == m_termsText) && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // A click on a link opens it instead.
        if (mouse->button() == Qt::LeftButton && !(watched == m_termsText && !m_hoveredLink.isEmpty()))
            setTermsAccepted(!m_termsAccepted);
    }
    return QWidget::eventFilter(watched, event);
}

void RegisterScreen::setStatus(UsernameStatus status)
{
    m_status = status;
    m_statusLabel->setText(status.text);
    m_statusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(status.color.name()));
    // An empty text hides the label.
    m_statusLabel->setVisible(!status.text.isEmpty());
}

void RegisterScreen::onUsernameChanged()
{
    const QString text = m_username->text();
    const QString filtered = filterUsername(text);
    if (filtered != text) {
        // Typed or pasted characters outside the allowed set are dropped;
        // setting the text runs this again with the clean text.
        const int cursor = m_username->cursorPosition();
        // Counts the characters dropped left of the cursor, so that it stays after the same
        // character. With "ab-c" and the cursor at 3, the part "ab-" shrinks to "ab", one is
        // dropped, and the cursor goes to 2 in "abc".
        const int dropped = text.left(cursor).size() - filterUsername(text.left(cursor)).size();
        m_username->setText(filtered);
        m_username->setCursorPosition(qMax(0, cursor - dropped));
        // The nested call made by setText() has already set the status and the timer for the clean
        // text.
        return;
    }
    m_debounce->stop();
    const UsernameRule rule = usernameRule(text);
    // Cleared on every accepted edit, before any new lookup, so the answer for an earlier name
    // cannot let a different one through submit().
    m_usernameAvailable = false;
    setStatus(rule.status);
    if (rule.lookUp)
        m_debounce->start();
}

// Looks one name up and applies the answer if it still matters. The screen may be gone or the text
// may differ after the await, and both are tested before the status is touched.
QCoro::Task<void> RegisterScreen::checkUsername(QString name)
{
    QPointer<RegisterScreen> self(this);
    // The local copy keeps the callable alive in the coroutine's frame while the lookup runs, even
    // if the screen and its m_check are destroyed meanwhile.
    const AvailabilityCheck check = m_check;
    if (!check)
        co_return;
    std::optional<bool> answer;
    bool failed = false;
    try {
        answer = co_await check(name);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (m_username->text().trimmed() != name) {
        // The name changed meanwhile: this answer is about another one.
        Q_EMIT usernameCheckSettled();
        co_return;
    }
    if (failed) {
        // A failed lookup says nothing about the name, so the status goes blank instead of
        // claiming it is taken. The flag stays false, and another edit is what starts a new
        // lookup.
        m_usernameAvailable = false;
        setStatus({QString(), AppTheme::muted});
    } else if (answer.value_or(false)) {
        m_usernameAvailable = true;
        setStatus(statusAvailable());
    } else {
        m_usernameAvailable = false;
        setStatus(statusTaken());
    }
    Q_EMIT usernameCheckSettled();
}

QStringList RegisterScreen::fieldErrorsShown() const
{
    QStringList shown;
    for (const QLabel *error : {m_usernameError, m_mobileError, m_emailError, m_passwordError}) {
        // isHidden() looks at the label's own flag, where isVisible() would also be false whenever
        // the screen itself is not on display.
        if (!error->isHidden())
            shown << error->text();
    }
    return shown;
}

// All four rules run before the results are combined, so the user sees every error at once and not
// just the first.
bool RegisterScreen::validate()
{
    const QString u = validateUsername(m_username->text());
    const QString m = validateMobile(m_mobile->text());
    const QString e = validateEmail(m_email->text());
    const QString p = validatePassword(m_password->text());
    setFieldError(m_usernameError, u);
    setFieldError(m_mobileError, m);
    setFieldError(m_emailError, e);
    setFieldError(m_passwordError, p);
    return u.isEmpty() && m.isEmpty() && e.isEmpty() && p.isEmpty();
}

// The checks go from the fields to the terms to the username, and the first that fails ends the
// attempt, so at most one snack bar appears.
QCoro::Task<void> RegisterScreen::submit()
{
    QPointer<RegisterScreen> self(this);
    if (!validate())
        co_return;
    if (!m_termsAccepted) {
        SnackBar::show(this, QStringLiteral("Please accept the Terms & Privacy Policy"));
        co_return;
    }
    if (!m_usernameAvailable) {
        SnackBar::show(this, QStringLiteral("Choose an available username"));
        co_return;
    }
    // Enter in the password field can still arrive while the button is disabled, so a running
    // request is tested for here as well.
    if (!m_ctx.auth || m_ctx.auth->busy())
        co_return;
    // Guarded because the provider is read again after the await, when it may no longer exist.
    QPointer<AuthProvider> auth(m_ctx.auth);
    // The values are taken before the await, so edits made during the request do not change what
    // was sent. The password is left untrimmed, in line with validatePassword().
    const QString countryCode = m_country.dialCode;
    const QString countryName = m_country.name;
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();
    const std::optional<QString> phone = phoneToSend(m_mobile->text());
    const QString username = m_username->text().trimmed();
    const bool ok = co_await auth->registerAccount(countryCode, countryName, email, password, phone, username);
    if (!self)
        co_return;
    if (ok) {
        close();
        co_return;
    }
    QString message = QStringLiteral("Registration failed");
    // The provider's own error text is preferred; the general message covers a provider that is
    // gone, has no error or has an empty one.
    if (auth && auth->error() && !auth->error()->isEmpty())
        message = *auth->error();
    SnackBar::show(this, message);
}

// The button's text is emptied while busy because the ring is drawn in its place. Without a
// provider the form counts as idle.
void RegisterScreen::syncBusy()
{
    const bool busy = m_ctx.auth && m_ctx.auth->busy();
    m_registerButton->setEnabled(!busy);
    m_registerButton->setText(busy ? QString() : QStringLiteral("Register"));
    m_ring->setVisible(busy);
}

void RegisterScreen::syncTermsPanel()
{
    // The first arg() call fills %1 to %4 together with the colours. Each later call takes the
    // lowest number left, so the card radius goes to %5 and the indicator's radius to %6; swapping
    // the two calls would swap the radii.
    m_termsPanel->setStyleSheet(QStringLiteral("#termsPanel { background: %1; border-radius: %5px; }"
                                               "QCheckBox::indicator { width: 18px; height: 18px; border-radius: %6px;"
                                               " border: 1px solid %2; background: %4; }"
                                               "QCheckBox::indicator:checked { background: %3; border-color: %3;"
                                               " image: url(:/images/check_white.svg); }")
                                    .arg((m_termsAccepted ? AppTheme::acceptedFill : AppTheme::fieldFill).name(),
                                         AppTheme::muted.name(), AppTheme::primary.name(),
                                         AppTheme::css(AppTheme::surface))
                                    .arg(Style::Radius::card)
                                    .arg(Style::Radius::mini));
}

void RegisterScreen::close()
{
    // Stopped first, so no username lookup starts while the page is leaving.
    m_debounce->stop();
    Navigator *nav = m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
    if (!nav)
        return;
    // When the navigator does not pop this widget as a page of its own but still reports it as
    // shown, the top page is popped instead. If it is not shown either, nothing is popped, so an
    // unrelated page stays open.
    if (!nav->popPage(this) && nav->isShown(this))
        nav->pop();
}
