#pragma once

#include "models/user.h"
#include "widgets/card_dialog.h"

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class ToggleSwitch;

// The frame of the settings page's dialogs: a bold title, the content and
// the buttons "Cancel" and a confirming one. The confirming button runs
// submit(), which closes the dialog as accepted unless a check keeps it open.
// Esc and closing the window count as Cancel. All texts are plain text.
class SettingsDialog : public CardDialog {
    Q_OBJECT
public:
    SettingsDialog(const QString &title, const QString &confirmLabel, QWidget *parent = nullptr);

    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }
    QString title() const;

    virtual void submit();

protected:
    QVBoxLayout *content() const { return m_content; }
    // A caption over a field, the field, and room below it.
    QLineEdit *addField(const QString &label, bool hidden);
    QLabel *addText(const QString &text, bool grey);
    // A red line under the fields, hidden while empty.
    QLabel *addErrorLine();
    void makeConfirmDestructive();

private:
    QLabel *m_title = nullptr;
    QVBoxLayout *m_content = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;
};

// "Account details": username, e-mail and mobile number.
class AccountDetailsDialog : public SettingsDialog {
    Q_OBJECT
public:
    explicit AccountDetailsDialog(const User &user, QWidget *parent = nullptr);

    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *emailField() const { return m_email; }
    QLineEdit *mobileField() const { return m_mobile; }
    // "n/15" under the username.
    QString counterText() const;

private:
    QLineEdit *m_username;
    QLabel *m_counter;
    QLineEdit *m_email;
    QLineEdit *m_mobile;
};

// "Change password": current, new and confirmation, all hidden.
class ChangePasswordDialog : public SettingsDialog {
    Q_OBJECT
public:
    explicit ChangePasswordDialog(QWidget *parent = nullptr);

    QLineEdit *currentField() const { return m_current; }
    QLineEdit *newField() const { return m_new; }
    QLineEdit *confirmField() const { return m_confirmField; }

private:
    QLineEdit *m_current;
    QLineEdit *m_new;
    QLineEdit *m_confirmField;
};

// "Hide contact details": two switches that change only the dialog's values.
class PrivacyDialog : public SettingsDialog {
    Q_OBJECT
public:
    PrivacyDialog(bool hideEmail, bool hidePhone, QWidget *parent = nullptr);

    bool hideEmail() const;
    bool hidePhone() const;
    ToggleSwitch *emailSwitch() const { return m_email; }
    ToggleSwitch *phoneSwitch() const { return m_phone; }

private:
    ToggleSwitch *addSwitchRow(const QString &title, const QString &line, bool on);

    ToggleSwitch *m_email;
    ToggleSwitch *m_phone;
};

// "Delete account?": asks for the password; "Delete" in red.
class DeleteAccountDialog : public SettingsDialog {
    Q_OBJECT
public:
    explicit DeleteAccountDialog(QWidget *parent = nullptr);

    QLineEdit *passwordField() const { return m_password; }
    // The typed password, once; the field is emptied so it does not linger.
    QString takePassword();

private:
    QLineEdit *m_password;
};

// The chat-lock PIN sheet: sets the first PIN or, with one set, asks for the
// current PIN as well. Its checks keep it open with a message under the
// confirmation field; the message changes only on Save.
class SetPinSheet : public SettingsDialog {
    Q_OBJECT
public:
    explicit SetPinSheet(bool hasChatLockPin, QWidget *parent = nullptr);

    struct Result {
        QString pin;
        std::optional<QString> currentPin;
    };
    // Set once Save passed the checks.
    const std::optional<Result> &pinResult() const { return m_result; }
    QString errorText() const;

    // None without a PIN set.
    QLineEdit *currentField() const { return m_current; }
    QLineEdit *newField() const { return m_new; }
    QLineEdit *confirmField() const { return m_confirmField; }

    void submit() override;

private:
    QLineEdit *addPinField(const QString &label);

    bool m_hasPin;
    QLineEdit *m_current = nullptr;
    QLineEdit *m_new = nullptr;
    QLineEdit *m_confirmField = nullptr;
    QLabel *m_error = nullptr;
    std::optional<Result> m_result;
};
