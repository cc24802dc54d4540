/*
 * Builds the sign-in form and runs the sign-in: submit() checks both fields, awaits the provider's
 * login() and shows a failure in a snack bar. Whether a sign-in is running is not stored here;
 * syncBusy() reads it from the provider each time that reports a change. Registration is only
 * announced by a signal, while the forgotten password page is opened on the navigator. The waves
 * lie outside the layout, so resizeEvent() places them by hand.
 */
#include "screens/login_screen.h"

#include "widgets/field_error.h"
#include "theme/icons.h"
#include "widgets/form_field.h"
#include "widgets/error_page.h"
#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "net/api_client.h"
#include "providers/auth_provider.h"
#include "screens/forgot_password_screen.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/brand_waves.h"
#include "widgets/yurntesk_logo.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

LoginScreen::LoginScreen(AppContext ctx, QWidget *parent) : QWidget(parent), m_ctx(ctx)
{
    setObjectName(QStringLiteral("loginScreen"));
    // A QWidget subclass does not paint a style sheet background by itself; without this attribute
    // the colour set below would not show.
    setAttribute(Qt::WA_StyledBackground);
    // The name selector limits the rule to this widget; a bare background rule would be inherited
    // by the children too.
    setStyleSheet(QStringLiteral("#loginScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));

    // Behind the form, along the bottom edge.
    m_waves = new BrandWaves(0, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The area, its viewport and the form inside must all be transparent, or they would cover the
    // waves behind them.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    outer->addWidget(scroll);

    auto *form = new QWidget(scroll);
    auto *layout = new QVBoxLayout(form);
    layout->setContentsMargins(28, 24, 28, 120);
    layout->setSpacing(12);
    // With the matching stretch at the end this centres the form vertically when the view is
    // taller than the form; otherwise both shrink and the area scrolls.
    layout->addStretch(1);
    layout->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::icon, 96, form), 0, Qt::AlignHCenter);

    auto *title = new QLabel(QStringLiteral("Welcome to YurnTesk!"), form);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 700;").arg(Style::px(Style::Text::display)));
    layout->addWidget(title);
    auto *subtitle = new QLabel(QStringLiteral("Sign in with username or email"), form);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    layout->addWidget(subtitle);

    m_login = makeFormField(form, QStringLiteral("loginField"), QStringLiteral("Username or email"), Icon::person);
    m_loginError = makeFieldError(form);
    addFieldBlock(layout, m_login, {m_loginError});

    m_password = makeFormField(form, QStringLiteral("passwordField"), QStringLiteral("Password"), Icon::lock);
    m_eye = new PasswordEye(m_password);
    m_passwordError = makeFieldError(form);
    addFieldBlock(layout, m_password, {m_passwordError});

    auto *row = new QHBoxLayout;
    m_forgotButton = new QPushButton(QStringLiteral("Forgot password?"), form);
    m_forgotButton->setFlat(true);
    m_forgotButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_forgotButton);
    row->addStretch(1);
    m_loginButton = new QPushButton(QStringLiteral("Log in"), form);
    m_loginButton->setObjectName(QStringLiteral("loginButton"));
    m_loginButton->setFixedSize(132, 48);
    m_loginButton->setCursor(Qt::PointingHandCursor);
    m_ring = makeBusyButton(m_loginButton, 20);
    row->addWidget(m_loginButton);
    layout->addLayout(row);

    auto *registerRow = new QHBoxLayout;
    registerRow->addStretch(1);
    registerRow->addWidget(new QLabel(QStringLiteral("No account yet? "), form));
    m_registerButton = new QPushButton(QStringLiteral("Register now"), form);
    m_registerButton->setFlat(true);
    m_registerButton->setCursor(Qt::PointingHandCursor);
    m_registerButton->setStyleSheet(QStringLiteral("font-weight: 700;"));
    registerRow->addWidget(m_registerButton);
    registerRow->addStretch(1);
    layout->addLayout(registerRow);
    layout->addStretch(1);
    // The resizable scroll area widens the form with the window up to this limit; beyond it the
    // alignment set on the area keeps the form in the middle.
    form->setMaximumWidth(AppTheme::kAuthFormMaxWidth);
    scroll->setWidget(form);
    scroll->setAlignment(Qt::AlignHCenter);

    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
    // anyone holding it.
    connect(m_loginButton, &QPushButton::clicked, this, [this]() { submit(); });
    // Enter submits even while a sign-in runs.
    connect(m_password, &QLineEdit::returnPressed, this, [this]() { submit(); });
    connect(m_forgotButton, &QPushButton::clicked, this, &LoginScreen::openForgotPassword);
    connect(m_registerButton, &QPushButton::clicked, this, &LoginScreen::registerRequested);
    if (m_ctx.auth)
        connect(m_ctx.auth, &AuthProvider::changed, this, &LoginScreen::syncBusy);
    // Sets the first state by hand, because a sign-in may already be running and the signal only
    // tells of later changes.
    syncBusy();
}

// Gives the waves their share of the height at the bottom edge: at 800 pixels high the band is 224
// and starts at y 576. lower() keeps it behind the scroll area.
void LoginScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int h = qRound(height() * kWavesShare);
    m_waves->setWaveHeight(h);
    m_waves->setGeometry(0, height() - h, width(), h);
    m_waves->lower();
    // The scroll bar's handle stays above the waves.
    m_scroll->verticalScrollBar()->setStyleSheet(AppTheme::scrollBarStyleSheet(h));
}

void LoginScreen::setPasswordHidden(bool hidden)
{
    m_eye->setHidden(hidden);
}

QString LoginScreen::validateLogin(const QString &text)
{
    return text.trimmed().isEmpty() ? QString::fromLatin1(kLoginRequired) : QString();
}

QString LoginScreen::validatePassword(const QString &text)
{
    // Blanks pass: the password is the user's, exactly as typed.
    return text.isEmpty() ? QString::fromLatin1(kPasswordRequired) : QString();
}

// Both fields are checked before returning, so two empty fields show two messages at once, and a
// field that now passes gets an empty text in place of its old message.
bool LoginScreen::validate()
{
    const QString loginError = validateLogin(m_login->text());
    const QString passwordError = validatePassword(m_password->text());
    setFieldError(m_loginError, loginError);
    setFieldError(m_passwordError, passwordError);
    return loginError.isEmpty() && passwordError.isEmpty();
}

QCoro::Task<void> LoginScreen::submit()
{
    // The screen can be destroyed while the login is awaited, so no member may be touched
    // afterwards until this pointer has been checked. The provider gets the same guard.
    QPointer<LoginScreen> self(this);
    if (!validate() || !m_ctx.auth)
        co_return;
    QPointer<AuthProvider> auth(m_ctx.auth);
    const QString login = m_login->text().trimmed();
    // Sent as typed: blanks at either end may belong to the password.
    const QString password = m_password->text();
    const bool ok = co_await auth->login(login, password);
    if (!self)
        co_return;
    if (ok)
        co_return;
    // The general text stands unless the provider still exists and has a non-empty error of its
    // own.
    QString message = QString::fromLatin1(kLoginFailed);
    if (auth && auth->error() && !auth->error()->isEmpty())
        message = *auth->error();
    SnackBar::show(this, message);
}

// Prefers the navigator of the context and otherwise looks one up from this widget; with neither,
// the click does nothing.
void LoginScreen::openForgotPassword()
{
    Navigator *nav = m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
    if (!nav)
        return;
    const AppContext ctx = m_ctx;
    nav->open(ErrorPage::build([&ctx]() { return new ForgotPasswordScreen(ctx); }));
}

// The label is emptied while busy so that the ring has the button to itself. The text fields stay
// enabled, which is why Enter can still reach submit().
void LoginScreen::syncBusy()
{
    const bool busy = m_ctx.auth && m_ctx.auth->busy();
    m_forgotButton->setEnabled(!busy);
    m_loginButton->setEnabled(!busy);
    m_registerButton->setEnabled(!busy);
    m_loginButton->setText(busy ? QString() : QStringLiteral("Log in"));
    m_ring->setVisible(busy);
}
