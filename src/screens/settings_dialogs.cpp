/*
 * Builds the settings page's modal questions on one shared frame. The base constructor lays out
 * the title, an empty content column and the button row; each subclass constructor runs afterwards
 * and fills that column through content() and the add helpers, so the order of those calls is the
 * order on screen. Cancel rejects directly, while the confirming button goes through the virtual
 * submit(), which accepts at once unless a subclass overrides it to check first. The dialogs save
 * nothing themselves: their values are read from the fields, switches or stored result.
 */
#include "screens/settings_dialogs.h"

#include "providers/settings_rules.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/toggle_switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {
constexpr int kDialogWidth = 380;

// QLabel guesses the format of its text by default, so something like "<b>x</b>" would be rendered
// as bold. Forcing plain text shows every character as written; create labels here through this
// helper to keep that.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A bare declaration without a selector, meant to be set on the label itself. Setting another
// style sheet on the same label replaces this one.
QString greyStyle()
{
    return QStringLiteral("color: %1;").arg(AppTheme::muted.name());
}
} // namespace

// --- frame -------------------------------------------------------------------

SettingsDialog::SettingsDialog(const QString &title, const QString &confirmLabel, QWidget *parent) : CardDialog(parent)
{
    setWindowTitle(title);
    // A card over the page like every question of the client, not a window
    // of its own: the window manager's frame cut the title short and added
    // a strip under the buttons. The title is drawn inside; Esc and Cancel
    // close it.
    setMinimumWidth(kDialogWidth);
    placeOver(parent);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 22, 24, 16);
    outer->setSpacing(0);

    m_title = plainLabel(title, this);
    m_title->setObjectName(QStringLiteral("dialogTitle"));
    m_title->setFont(Style::font(Style::Text::heading, 700));
    m_title->setWordWrap(true);
    outer->addWidget(m_title);
    outer->addSpacing(14);

    // Created without a parent; addLayout() below hands it to the outer layout. It stays empty
    // here and later grows between title and buttons, whatever a subclass adds.
    m_content = new QVBoxLayout;
    m_content->setSpacing(0);
    outer->addLayout(m_content);
    outer->addSpacing(14);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // The stretch takes up the spare width and pushes both buttons to the right edge.
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("dialogCancel"));
    m_cancel->setFlat(true);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would
    // then take over Enter from the confirming button.
    m_cancel->setAutoDefault(false);
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_confirm = new QPushButton(confirmLabel, this);
    m_confirm->setObjectName(QStringLiteral("dialogConfirm"));
    m_confirm->setAutoDefault(false);
    m_confirm->setDefault(true);
    m_confirm->setCursor(Qt::PointingHandCursor);
    m_confirm->setStyleSheet(QStringLiteral("QPushButton { min-height: 40px; border-radius: %1px; font-size: %2px;"
                                            " padding: 0 20px; }")
                                 .arg(Style::Radius::card)
                                 .arg(Style::px(Style::Text::input)));
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    outer->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The call is resolved when the button is clicked, long after construction, so a subclass
    // override of submit() is the one that runs.
    connect(m_confirm, &QPushButton::clicked, this, [this] { submit(); });
}

QString SettingsDialog::title() const
{
    return m_title->text();
}

// Accepts without looking at the content. A subclass that needs checks overrides this and calls
// accept() itself once they pass.
void SettingsDialog::submit()
{
    accept();
}

// Appends four items to the content: caption, 6 px gap, field, 12 px gap. Two callers depend on
// this order: the username counter is inserted between field and last gap, and the PIN sheet
// removes that last gap.
QLineEdit *SettingsDialog::addField(const QString &label, bool hidden)
{
    QLabel *caption = plainLabel(label, this);
    caption->setFont(Style::font(Style::Text::secondary, 500));
    caption->setStyleSheet(greyStyle());
    m_content->addWidget(caption);
    m_content->addSpacing(6);
    auto *field = new QLineEdit(this);
    field->setAccessibleName(label);
    if (hidden) {
        field->setEchoMode(QLineEdit::Password);
        // Password echo only masks what is drawn; the hints ask an input method not to suggest or
        // remember the text.
        field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    }
    // Ties the caption to its field. With a buddy set, a single ampersand in the caption would
    // mark a shortcut key instead of being shown.
    caption->setBuddy(field);
    m_content->addWidget(field);
    m_content->addSpacing(12);
    return field;
}

QLabel *SettingsDialog::addText(const QString &text, bool grey)
{
    QLabel *label = plainLabel(text, this);
    label->setWordWrap(true);
    label->setFont(Style::font(Style::Text::body));
    if (grey)
        label->setStyleSheet(greyStyle());
    m_content->addWidget(label);
    m_content->addSpacing(14);
    return label;
}

// The line starts hidden and takes no room. Setting its text does not reveal it, so the caller
// must also make it visible. Unlike the other helpers it adds no gap below.
QLabel *SettingsDialog::addErrorLine()
{
    QLabel *label = plainLabel(QString(), this);
    label->setObjectName(QStringLiteral("dialogError"));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error.name()));
    label->setVisible(false);
    m_content->addWidget(label);
    return label;
}

// A new style sheet replaces the old one entirely, so the height, radius, font size and padding
// from the constructor are repeated next to the red background. Change both places together, or
// the destructive button will differ in size from the others.
void SettingsDialog::makeConfirmDestructive()
{
    m_confirm->setStyleSheet(QStringLiteral("QPushButton { min-height: 40px; border-radius: %2px; font-size: %3px;"
                                            " padding: 0 20px; background: %1; }")
                                 .arg(AppTheme::error.name())
                                 .arg(Style::Radius::card)
                                 .arg(Style::px(Style::Text::input)));
}

// --- account details ------------------------------------------------------------

AccountDetailsDialog::AccountDetailsDialog(const User &user, QWidget *parent)
    : SettingsDialog(QStringLiteral("Account details"), QStringLiteral("Save"), parent)
{
    setObjectName(QStringLiteral("accountDetailsDialog"));
    m_username = addField(QStringLiteral("Username"), false);
    m_username->setObjectName(QStringLiteral("usernameField"));
    m_username->setMaxLength(SettingsRules::kUsernameMaxLength);
    // The lower bound of 0 keeps an empty or half-typed name valid, so the field can be cleared
    // while editing. The validator is a child of the field and is deleted with it.
    m_username->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9_]{0,%1}").arg(SettingsRules::kUsernameMaxLength)), m_username));
    m_username->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_username->setText(SettingsRules::initialUsername(user));

    // The counter sits right under the username field, above its spacing.
    m_counter = plainLabel(QString(), this);
    m_counter->setObjectName(QStringLiteral("usernameCounter"));
    m_counter->setAlignment(Qt::AlignRight);
    m_counter->setFont(Style::font(Style::Text::small));
    m_counter->setStyleSheet(greyStyle());
    // At this point the column holds caption, gap, field, gap at indexes 0 to 3. The field is at
    // 2, so the counter goes in at 3 and pushes the closing gap down to 4.
    content()->insertWidget(content()->indexOf(m_username) + 1, m_counter);
    const auto count = [this] {
        m_counter->setText(
            QStringLiteral("%1/%2").arg(m_username->text().size()).arg(SettingsRules::kUsernameMaxLength));
    };
    connect(m_username, &QLineEdit::textChanged, this, count);
    // The initial name was set before the signal was connected, so the counter needs this first
    // call; without it the label would stay blank until an edit. A four-letter name gives "4/"
    // followed by the limit.
    count();

    m_email = addField(QStringLiteral("Email"), false);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_email->setText(user.email());

    m_mobile = addField(QStringLiteral("Mobile number"), false);
    m_mobile->setObjectName(QStringLiteral("mobileField"));
    m_mobile->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    // A user without a phone number gets an empty field.
    m_mobile->setText(user.phone().value_or(QString()));
    m_username->setFocus();
}

QString AccountDetailsDialog::counterText() const
{
    return m_counter->text();
}

// --- password ----------------------------------------------------------------

ChangePasswordDialog::ChangePasswordDialog(QWidget *parent)
    : SettingsDialog(QStringLiteral("Change password"), QStringLiteral("Update"), parent)
{
    // submit() is not overridden, so Update closes the dialog as accepted whatever the three
    // fields hold, and they can be read afterwards.
    setObjectName(QStringLiteral("changePasswordDialog"));
    m_current = addField(QStringLiteral("Current password"), true);
    m_new = addField(QStringLiteral("New password"), true);
    m_confirmField = addField(QStringLiteral("Confirm password"), true);
    m_current->setFocus();
}

// --- privacy -----------------------------------------------------------------

PrivacyDialog::PrivacyDialog(bool hideEmail, bool hidePhone, QWidget *parent)
    : SettingsDialog(QStringLiteral("Hide contact details"), QStringLiteral("Save"), parent)
{
    setObjectName(QStringLiteral("privacyDialog"));
    m_email =
        addSwitchRow(QStringLiteral("Hide email"), QStringLiteral("Other users will not see your email"), hideEmail);
    m_email->setObjectName(QStringLiteral("hideEmailSwitch"));
    m_phone =
        addSwitchRow(QStringLiteral("Hide mobile"), QStringLiteral("Other users will not see your number"), hidePhone);
    m_phone->setObjectName(QStringLiteral("hidePhoneSwitch"));
}

// The text column has stretch 1 and the switch 0, so long lines wrap on the left while the switch
// keeps its own width. The switch is given the title as its accessible name because the visible
// title is a separate label.
ToggleSwitch *PrivacyDialog::addSwitchRow(const QString &title, const QString &line, bool on)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel *titleLabel = plainLabel(title, this);
    titleLabel->setFont(Style::font(Style::Text::input, 600));
    QLabel *lineLabel = plainLabel(line, this);
    lineLabel->setFont(Style::font(Style::Text::secondary));
    lineLabel->setStyleSheet(greyStyle());
    lineLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(lineLabel);
    row->addLayout(texts, 1);
    auto *toggle = new ToggleSwitch(this);
    toggle->setChecked(on);
    toggle->setAccessibleName(title);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    content()->addLayout(row);
    content()->addSpacing(14);
    return toggle;
}

// Reads the live switch position, which is not put back on Cancel, so use it only after the dialog
// was accepted.
bool PrivacyDialog::hideEmail() const
{
    return m_email->isChecked();
}

bool PrivacyDialog::hidePhone() const
{
    return m_phone->isChecked();
}

// --- deletion ----------------------------------------------------------------

DeleteAccountDialog::DeleteAccountDialog(QWidget *parent)
    : SettingsDialog(QStringLiteral("Delete account?"), QStringLiteral("Delete"), parent)
{
    setObjectName(QStringLiteral("deleteAccountDialog"));
    addText(QStringLiteral("This permanently deletes your account. Type your password to confirm."), false);
    // Built directly instead of with addField() because it has no caption; the placeholder and
    // accessible name identify it instead.
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("deletePasswordField"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("Password"));
    m_password->setAccessibleName(QStringLiteral("Password"));
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Outlined rather than filled: the one field of a warning.
    m_password->setStyleSheet(
        QStringLiteral("QLineEdit { background: %3; border: 1.4px solid %1; }"
                       " QLineEdit:focus { border-color: %2; }")
            .arg(AppTheme::popupEdge.name(), AppTheme::primary.name(), AppTheme::css(AppTheme::surface)));
    content()->addWidget(m_password);
    makeConfirmDestructive();
    m_password->setFocus();
}

// Copies the text before clearing the field, so a second call returns an empty string. Keep the
// first result if it is needed again.
QString DeleteAccountDialog::takePassword()
{
    const QString typed = m_password->text();
    m_password->clear();
    return typed;
}

// --- chat-lock PIN -------------------------------------------------------------

SetPinSheet::SetPinSheet(bool hasChatLockPin, QWidget *parent)
    : SettingsDialog(hasChatLockPin ? QStringLiteral("Change Chat Lock PIN") : QStringLiteral("Set Chat Lock PIN"),
                     QStringLiteral("Save PIN"), parent)
    , m_hasPin(hasChatLockPin)
{
    setObjectName(QStringLiteral("setPinSheet"));
    addText(QStringLiteral("Use this PIN to open locked chats. Keep it private."), true);
    // Without a PIN, m_current stays null. The focus choice below and submit() both test for that.
    if (m_hasPin) {
        m_current = addPinField(QStringLiteral("Current PIN"));
        m_current->setObjectName(QStringLiteral("currentPinField"));
    }
    m_new = addPinField(QStringLiteral("New PIN"));
    m_new->setObjectName(QStringLiteral("newPinField"));
    m_confirmField = addPinField(QStringLiteral("Confirm PIN"));
    m_confirmField->setObjectName(QStringLiteral("confirmPinField"));
    // The message sits right under the confirmation field.
    delete content()->takeAt(content()->count() - 1);
    // The item removed above was the closing gap of the last addField() call; takeAt() passes
    // ownership to the caller, hence the delete. The gap is added again below the message, so
    // nothing may be appended between the confirmation field and that removal.
    m_error = addErrorLine();
    content()->addSpacing(12);

    // Enter saves from the confirmation field only.
    confirmButton()->setDefault(false);
    // Neither button is default or auto-default now, so Enter in the other fields presses nothing.
    // The validator accepts short and empty text, so returnPressed still fires for those and
    // submit() can show its message.
    connect(m_confirmField, &QLineEdit::returnPressed, this, &SetPinSheet::submit);
    (m_current ? m_current : m_new)->setFocus();
}

QLineEdit *SetPinSheet::addPinField(const QString &label)
{
    QLineEdit *field = addField(label, true);
    field->setMaxLength(SettingsRules::kPinMaxDigits);
    field->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(SettingsRules::kPinMaxDigits)), field));
    // This replaces the whole set of hints from addField(), so the hidden-text flags are listed
    // again beside the digits-only one.
    field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    return field;
}

QString SetPinSheet::errorText() const
{
    return m_error->text();
}

void SetPinSheet::submit()
{
    // A result means the sheet was already accepted; a repeated trigger must not overwrite it or
    // accept twice.
    if (m_result)
        return;
    const QString current = m_current ? m_current->text().trimmed() : QString();
    const QString pin = m_new->text().trimmed();
    const QString confirm = m_confirmField->text().trimmed();
    const QString error = SettingsRules::pinSheetError(m_hasPin, current, pin, confirm);
    if (!error.isEmpty()) {
        // A failed check leaves the sheet open with the typed digits in place. The message stays
        // until the next attempt replaces it.
        m_error->setText(error);
        m_error->setVisible(true);
        return;
    }
    // Stored before accept(), so code reacting to the accepted signal can already read
    // pinResult(). If 1234 passes as a first PIN, the result is "1234" with no current PIN; when
    // changing one, the typed current PIN goes along.
    m_result = Result{pin, m_hasPin ? std::optional<QString>(current) : std::nullopt};
    accept();
}
