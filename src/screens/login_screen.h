#pragma once

#include "widgets/form_field.h"
#include "screens/app_context.h"

#include <QWidget>

#include <QCoroTask>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QAction;
class ProgressRing;
class BrandWaves;

// The sign-in screen the root gate shows while nobody is signed in. A
// successful sign-in needs nothing here: the gate replaces this screen.
class LoginScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kLoginRequired = "Username or email required";
    static constexpr const char *kPasswordRequired = "Password required";
    static constexpr const char *kLoginFailed = "Login failed";

    explicit LoginScreen(AppContext ctx, QWidget *parent = nullptr);

    QLineEdit *loginField() const { return m_login; }
    QLineEdit *passwordField() const { return m_password; }
    QPushButton *loginButton() const { return m_loginButton; }
    QPushButton *forgotButton() const { return m_forgotButton; }
    QPushButton *registerButton() const { return m_registerButton; }
    QLabel *loginError() const { return m_loginError; }
    QLabel *passwordError() const { return m_passwordError; }
    bool passwordHidden() const { return m_eye->hidden(); }
    void setPasswordHidden(bool hidden);

    // Validation messages: none when the text passes.
    static QString validateLogin(const QString &text);
    static QString validatePassword(const QString &text);

Q_SIGNALS:
    void registerRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // The waves band's height as a share of the screen's.
    static constexpr double kWavesShare = 0.28;
    bool validate();
    QCoro::Task<void> submit();
    void openForgotPassword();
    void syncBusy();

    AppContext m_ctx;
    QLineEdit *m_login;
    QLineEdit *m_password;
    PasswordEye *m_eye;
    QLabel *m_loginError;
    QLabel *m_passwordError;
    QPushButton *m_forgotButton;
    QPushButton *m_loginButton;
    QPushButton *m_registerButton;
    ProgressRing *m_ring;
    BrandWaves *m_waves;
    QScrollArea *m_scroll;
};
