#pragma once

#include "widgets/form_field.h"
#include "screens/app_context.h"
#include "data/countries.h"
#include "services/request_scope.h"

#include <QColor>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QTimer;
class ProgressRing;
class BrandWaves;

// Creates an account. Registration also signs the new user in, so after a
// success the screen only closes itself: the gate beneath shows home.
class RegisterScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kUsernameMax = 15;
    static constexpr int kDefaultDebounceMs = 400;

    // The status line under the username field.
    struct UsernameStatus {
        QString text; // empty: no line
        QColor color;
        bool operator==(const UsernameStatus &) const = default;
    };
    // What a username needs before it is looked up: the status to show, and
    // whether to look it up at all.
    struct UsernameRule {
        UsernameStatus status;
        bool lookUp = false;
    };
    // Asks whether a name is free (none: no answer); throws on failure.
    using AvailabilityCheck = std::function<QCoro::Task<std::optional<bool>>(QString)>;

    explicit RegisterScreen(AppContext ctx, QWidget *parent = nullptr);
    ~RegisterScreen() override;

    // Rules, usable without a window. Messages are empty when the text passes.
    static QString filterUsername(const QString &text);
    static UsernameRule usernameRule(const QString &text);
    static QString validateUsername(const QString &text);
    static QString validateMobile(const QString &text);
    static QString validateEmail(const QString &text);
    static QString validatePassword(const QString &text);
    static QString mobilePrefix(const CountryOption &country);
    // The phone as sent: the trimmed digits, none when empty.
    static std::optional<QString> phoneToSend(const QString &mobile);
    // The origin of the terms and privacy pages: the service's web pages.
    static QString legalOrigin();
    static QString termsUrl();
    static QString privacyUrl();

    static UsernameStatus statusAvailable();
    static UsernameStatus statusTaken();

    void setDebounceInterval(int ms);
    void setAvailabilityCheck(AvailabilityCheck check) { m_check = std::move(check); }

    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *mobileField() const { return m_mobile; }
    QLineEdit *emailField() const { return m_email; }
    QLineEdit *passwordField() const { return m_password; }
    // The field errors on screen, top to bottom.
    QStringList fieldErrorsShown() const;
    QComboBox *countryBox() const { return m_countryBox; }
    QLabel *mobilePrefixLabel() const { return m_prefix; }
    QLabel *usernameStatusLabel() const { return m_statusLabel; }
    QCheckBox *termsBox() const { return m_termsBox; }
    QFrame *termsPanel() const { return m_termsPanel; }
    QPushButton *registerButton() const { return m_registerButton; }
    QPushButton *backButton() const { return m_backButton; }
    QLabel *usernameError() const { return m_usernameError; }
    QLabel *mobileError() const { return m_mobileError; }
    QLabel *emailError() const { return m_emailError; }
    QLabel *passwordError() const { return m_passwordError; }

    const CountryOption &country() const { return m_country; }
    const UsernameStatus &usernameStatus() const { return m_status; }
    bool usernameAvailable() const { return m_usernameAvailable; }
    bool termsAccepted() const { return m_termsAccepted; }
    void setTermsAccepted(bool accepted);
    bool passwordHidden() const { return m_eye->hidden(); }
    void setPasswordHidden(bool hidden);
    void selectCountry(int index);

    QCoro::Task<void> submit();

Q_SIGNALS:
    // After each availability answer was taken in or dropped (tests wait on it).
    void usernameCheckSettled();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static constexpr double kWavesShare = 0.24;
    static constexpr int kFormBottom = 120;
    // The screen's own lookups: they end when it closes.
    RequestScope m_requests;
    void onUsernameChanged();
    QCoro::Task<void> checkUsername(QString name);
    void setStatus(UsernameStatus status);
    bool validate();
    void syncBusy();
    void syncTermsPanel();
    void close();

    AppContext m_ctx;
    AvailabilityCheck m_check;
    QList<CountryOption> m_countries;
    CountryOption m_country;
    QLineEdit *m_username;
    QLineEdit *m_mobile;
    QLineEdit *m_email;
    QLineEdit *m_password;
    PasswordEye *m_eye;
    QComboBox *m_countryBox;
    QLabel *m_prefix;
    QLabel *m_statusLabel;
    QLabel *m_usernameError;
    QLabel *m_mobileError;
    QLabel *m_emailError;
    QLabel *m_passwordError;
    QFrame *m_termsPanel;
    QCheckBox *m_termsBox;
    QLabel *m_termsText;
    QString m_hoveredLink;
    QPushButton *m_registerButton;
    QPushButton *m_backButton;
    QScrollArea *m_scroll;
    QVBoxLayout *m_formLayout;
    ProgressRing *m_ring;
    BrandWaves *m_waves;
    QTimer *m_debounce;
    UsernameStatus m_status;
    bool m_usernameAvailable = false;
    bool m_termsAccepted = false;
};
