#pragma once

#include "screens/app_context.h"
#include "services/request_scope.h"

#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class ProgressRing;
class BrandWaves;

// Asks the service to e-mail a password-reset link. Stays open after a
// success; the user leaves with the back arrow or "Back to login".
class ForgotPasswordScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kEmailRequired = "Email required";
    static constexpr const char *kEmailInvalid = "Enter a valid email";

    explicit ForgotPasswordScreen(AppContext ctx, QWidget *parent = nullptr);

    QLineEdit *emailField() const { return m_email; }
    QLabel *emailError() const { return m_emailError; }
    QLabel *resultLabel() const { return m_result; }
    QPushButton *sendButton() const { return m_send; }
    QPushButton *backToLoginButton() const { return m_backToLogin; }
    QToolButton *backArrow() const { return m_back; }
    bool sending() const { return m_sending; }
    const std::optional<QString> &resultMessage() const { return m_resultMessage; }

    static QString validateEmail(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // The waves band's height as a share of the screen's.
    static constexpr double kWavesShare = 0.24;
    QCoro::Task<void> submit();
    void close();
    void sync();

    AppContext m_ctx;
    // The reset request; it ends when the screen goes.
    RequestScope m_requests;
    QToolButton *m_back;
    QLineEdit *m_email;
    QLabel *m_emailError;
    QLabel *m_result;
    QPushButton *m_send;
    QPushButton *m_backToLogin;
    ProgressRing *m_ring;
    BrandWaves *m_waves;
    bool m_sending = false;
    std::optional<QString> m_resultMessage;
};
