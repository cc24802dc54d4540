#pragma once

#include "widgets/card_dialog.h"

#include <QDialog>
#include <QString>

#include <QCoroTask>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the chat-lock PIN. It only checks the PIN's form (4 to 6 digits);
// the caller sends it to the service.
class PinDialog : public CardDialog {
    Q_OBJECT
public:
    static constexpr int kMinDigits = 4;
    static constexpr int kMaxDigits = 6;

    PinDialog(const QString &title, const QString &message, const QString &confirmLabel, QWidget *parent = nullptr);

    // The accepted PIN; none until accepted, and after Cancel.
    std::optional<QString> pin() const { return m_pin; }
    // The error under the field; empty when none is shown.
    QString errorText() const;

    QLineEdit *field() const { return m_field; }
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }

    // Accepts 4 to 6 digits, else shows the error and stays open.
    void submit();

    static QString formError();

private:
    void setError(const QString &text);

    QLineEdit *m_field = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_cancel = nullptr;
    std::optional<QString> m_pin;
};

// Modal, blocking form: the PIN, or none when cancelled.
std::optional<QString> showChatLockPinDialog(QWidget *parent, const QString &title, const QString &message,
                                             const QString &confirmLabel);

// The same dialog opened with open(); completes when it is closed. Tests find
// the open dialog as parent->findChild<PinDialog *>().
QCoro::Task<std::optional<QString>> showChatLockPinDialogAsync(QWidget *parent, QString title, QString message,
                                                               QString confirmLabel);
