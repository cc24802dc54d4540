/*
 * Takes an e-mail address, asks the account service to send a reset link and shows the answer on
 * the same page. submit() checks the text, sets m_sending for the length of the request and stores
 * a successful answer in m_resultMessage. After each change of these two, sync() brings the
 * buttons, the progress ring and the result label in line. Failures appear in the snack bar alone,
 * while a success shows there and in the label. Both ways back go through close().
 */
#include "screens/forgot_password_screen.h"

#include "theme/icons.h"
#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/account/auth_service.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/brand_waves.h"
#include "widgets/yurntesk_logo.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

// Builds the whole page once. Later changes are limited to the error label, which submit() sets
// itself, and the widgets sync() handles.
ForgotPasswordScreen::ForgotPasswordScreen(AppContext ctx, QWidget *parent) : QWidget(parent), m_ctx(ctx)
{
    setObjectName(QStringLiteral("forgotPasswordScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#forgotPasswordScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));

    // Behind the form, along the bottom edge.
    m_waves = new BrandWaves(0, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The same drawn arrow and hit area as the registration page's.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(8, 8, 8, 0);
    m_back = new QToolButton(this);
    m_back->setIcon(makeIcon(Icon::back, AppTheme::textColor, 24));
    m_back->setIconSize(QSize(24, 24));
    m_back->setFixedSize(40, 40);
    m_back->setAutoRaise(true);
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setToolTip(QStringLiteral("Back"));
    m_back->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: %2px; }"
                                         "QToolButton:hover { background: %1; }")
                              .arg(AppTheme::fieldFill.name())
                              .arg(Style::Radius::round40));
    top->addWidget(m_back);
    top->addStretch(1);
    outer->addLayout(top);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }")
                          + AppTheme::scrollBarStyleSheet());
    outer->addWidget(scroll, 1);

    auto *form = new QWidget(scroll);
    auto *layout = new QVBoxLayout(form);
    layout->setContentsMargins(28, 8, 28, 120);
    layout->setSpacing(12);
    layout->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::icon, 80, form), 0, Qt::AlignHCenter);
    auto *title = new QLabel(QStringLiteral("Forgot password?"), form);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 700;").arg(Style::px(Style::Text::display)));
    layout->addWidget(title);
    auto *text =
        new QLabel(QStringLiteral("Enter your account email. We\u2019ll send a link to set a new password."), form);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    layout->addWidget(text);

    m_email = new QLineEdit(form);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setPlaceholderText(QStringLiteral("Email"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_email->addAction(makeIcon(Icon::envelope, AppTheme::muted, 20), QLineEdit::LeadingPosition);
    m_email->setMinimumHeight(44);
    layout->addWidget(m_email);
    m_emailError = new QLabel(form);
    m_emailError->setTextFormat(Qt::PlainText);
    m_emailError->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;").arg(AppTheme::error.name()).arg(Style::px(Style::Text::small)));
    m_emailError->hide();
    layout->addWidget(m_emailError);

    m_result = new QLabel(form);
    m_result->setTextFormat(Qt::PlainText);
    m_result->setWordWrap(true);
    m_result->setAlignment(Qt::AlignCenter);
    m_result->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(AppTheme::css(AppTheme::successText)));
    m_result->hide();
    layout->addWidget(m_result);

    m_send = new QPushButton(QStringLiteral("Send reset link"), form);
    m_send->setMinimumHeight(48);
    // The ring belongs to the send button and takes the place of its text while a request runs;
    // sync() switches between the two.
    m_ring = makeBusyButton(m_send, 22);
    layout->addWidget(m_send);
    m_backToLogin = new QPushButton(QStringLiteral("Back to login"), form);
    m_backToLogin->setFlat(true);
    layout->addWidget(m_backToLogin, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // The scroll area stretches the form only up to this width. On a wider window the alignment
    // set below centres it.
    form->setMaximumWidth(AppTheme::kAuthFormMaxWidth);
    scroll->setWidget(form);
    scroll->setAlignment(Qt::AlignHCenter);

    connect(m_back, &QToolButton::clicked, this, &ForgotPasswordScreen::close);
    connect(m_backToLogin, &QPushButton::clicked, this, &ForgotPasswordScreen::close);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(m_send, &QPushButton::clicked, this, [this]() { submit(); });
    connect(m_email, &QLineEdit::returnPressed, this, [this]() { submit(); });
    // Has to come last, since it touches the buttons, the ring and the result label.
    sync();
}

// Keeps the band on the bottom edge at its share of the height: a page 700 px high gives
// qRound(700 * 0.24) = 168, so the band starts at y = 532. It is lowered again each time to stay
// behind the form.
void ForgotPasswordScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int h = qRound(height() * kWavesShare);
    m_waves->setWaveHeight(h);
    m_waves->setGeometry(0, height() - h, width(), h);
    m_waves->lower();
}

// A light check that returns the message to show, or an empty string when the text passes. Spaces
// around it are ignored, and beyond that just an "@" is needed, so "a@b" and even "@" pass and the
// service decides.
QString ForgotPasswordScreen::validateEmail(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QString::fromLatin1(kEmailRequired);
    if (!t.contains(QLatin1Char('@')))
        return QString::fromLatin1(kEmailInvalid);
    return {};
}

// The check runs before the other guards, so the error label follows the text on every attempt,
// even while a request is under way or when there is no service.
QCoro::Task<void> ForgotPasswordScreen::submit()
{
    QPointer<ForgotPasswordScreen> self(this);
    const QString error = validateEmail(m_email->text());
    m_emailError->setText(error);
    m_emailError->setVisible(!error.isEmpty());
    // m_sending is tested as well as the button being disabled, because Return in the e-mail field
    // also leads here. Without a service the attempt ends quietly.
    if (!error.isEmpty() || !m_ctx.authService || m_sending)
        co_return;
    m_sending = true;
    // Clears the last success, so that it does not stand beside a new attempt or its failure.
    m_resultMessage.reset();
    sync();

    AuthService *service = m_ctx.authService;
    // Copied before the await: the field stays editable during the request.
    const QString email = m_email->text().trimmed();
    QString message;
    bool succeeded = false;
    try {
        message = co_await service->forgotPassword(m_requests, email);
        // Reached only if the await did not throw. It separates an answer from an error text,
        // since both end up in message.
        succeeded = true;
    } catch (const ApiException &e) {
        message = e.message();
    } catch (const std::exception &e) {
        message = errorText(e);
    }
    // The user may have left during the request. Nothing of the page may be touched before this
    // test.
    if (!self)
        co_return;
    m_sending = false;
    // An error leaves the result empty, so the label stays hidden and the snack bar alone reports
    // it.
    if (succeeded)
        m_resultMessage = message;
    sync();
    SnackBar::show(this, message);
}

// Without a Navigator above the page this does nothing.
void ForgotPasswordScreen::close()
{
    Navigator *nav = Navigator::of(this);
    if (nav)
        nav->popPage(this);
}

// Derives the widgets from m_sending and m_resultMessage, so it can be called at any time and
// repeated. The back arrow is left out and stays usable during a request, unlike "Back to login".
void ForgotPasswordScreen::sync()
{
    m_send->setEnabled(!m_sending);
    m_backToLogin->setEnabled(!m_sending);
    m_send->setText(m_sending ? QString() : QStringLiteral("Send reset link"));
    m_ring->setVisible(m_sending);
    m_result->setText(m_resultMessage.value_or(QString()));
    m_result->setVisible(m_resultMessage.has_value());
}
