/*
 * Asks for a PIN in a card dialog and returns it, or nothing on Cancel. The confirm button and the
 * Enter key both lead to submit(), which checks the length and either shows an error or stores the
 * PIN and accepts. The two free functions wrap the same dialog, one blocking in exec() and one
 * awaited by a coroutine, and both read the result from pin() once the dialog has closed.
 */
#include "widgets/pin_dialog.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/dialog_result.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

PinDialog::PinDialog(const QString &title, const QString &message, const QString &confirmLabel, QWidget *parent)
    : CardDialog(parent)
{
    setObjectName(QStringLiteral("pinDialog"));
    setWindowTitle(title);
    setMinimumWidth(340);
    setMaximumWidth(460);
    placeOver(parent);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(0);

    auto *titleLabel = new QLabel(title, this);
    // Plain text keeps a title with angle brackets from being parsed as rich text; the message and
    // error labels do the same.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(Style::font(Style::Text::heading, 600));
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    layout->addSpacing(12);

    auto *messageLabel = new QLabel(message, this);
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    messageLabel->setFont(Style::font(Style::Text::body));
    messageLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    layout->addWidget(messageLabel);
    layout->addSpacing(16);

    auto *fieldLabel = new QLabel(QStringLiteral("PIN"), this);
    fieldLabel->setTextFormat(Qt::PlainText);
    fieldLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    layout->addWidget(fieldLabel);
    layout->addSpacing(4);

    m_field = new QLineEdit(this);
    m_field->setEchoMode(QLineEdit::Password);
    // Masked with a bullet whatever the style's default is.
    m_field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    m_field->setMaxLength(kMaxDigits);
    // The pattern admits short input on purpose: QLineEdit emits returnPressed just for acceptable
    // text, so with a minimum of 4 here Enter on "12" would do nothing. As it is, submit() runs
    // and shows the length error.
    m_field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_field));
    m_field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhHiddenText | Qt::ImhSensitiveData
                                 | Qt::ImhNoPredictiveText);
    m_field->addAction(makeIcon(Icon::lockFilled, AppTheme::primary, 20), QLineEdit::LeadingPosition);
    fieldLabel->setBuddy(m_field);
    layout->addWidget(m_field);

    m_error = new QLabel(this);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error.name()));
    m_error->setVisible(false);
    layout->addSpacing(4);
    layout->addWidget(m_error);
    layout->addSpacing(16);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setFlat(true);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // Cancel.
    m_cancel->setAutoDefault(false);
    m_confirm = new QPushButton(confirmLabel, this);
    // Enter is handled by the field alone, so one key press submits once.
    m_confirm->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &PinDialog::submit);
    connect(m_field, &QLineEdit::returnPressed, this, &PinDialog::submit);
    // textEdited fires for the user's typing, not for setText(), so the error goes away at the
    // first correction.
    connect(m_field, &QLineEdit::textEdited, this, [this] {
        if (!m_error->text().isEmpty())
            setError({});
    });

    m_field->setFocus();
}

QString PinDialog::formError()
{
    return QStringLiteral("PIN must be 4\u20136 digits");
}

QString PinDialog::errorText() const
{
    return m_error->text();
}

// Text and visibility change together, so an empty string both clears and hides the label.
void PinDialog::setError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

void PinDialog::submit()
{
    // A second submit after acceptance is dropped, so the stored PIN can't change and accept()
    // doesn't run twice.
    if (result() == QDialog::Accepted && m_pin)
        return;
    const QString text = m_field->text().trimmed();
    if (text.size() < kMinDigits || text.size() > kMaxDigits) {
        setError(formError());
        return;
    }
    // Stored before accept(), because that call emits the dialog's signals and whoever they wake
    // may read pin() at once.
    m_pin = text;
    accept();
}

std::optional<QString> showChatLockPinDialog(QWidget *parent, const QString &title, const QString &message,
                                             const QString &confirmLabel)
{
    PinDialog dialog(title, message, confirmLabel, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.pin();
}

QCoro::Task<std::optional<QString>> showChatLockPinDialogAsync(QWidget *parent, QString title, QString message,
                                                               QString confirmLabel)
{
    // Lives on the heap because the dialog has to stay open while this coroutine is suspended. The
    // strings are taken by value for the same reason: references could dangle after the first
    // suspension.
    auto *dialog = new PinDialog(title, message, confirmLabel, parent);
    DialogResult<std::optional<QString>> finished(
        dialog, [dialog](int) { return dialog->pin(); }, std::nullopt);
    const std::optional<QString> pin = co_await finished;
    co_return pin;
}
