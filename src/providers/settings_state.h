#pragma once

#include "models/translate_lang.h"
#include "models/user.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class AuthProvider;

// What the settings page holds apart from its widgets: the translation
// switches, which change runs (photo, PIN) and what each change of the
// account says when it ends. The account itself stays AuthProvider's; the
// page's dialogs hand their typed values in here. Tells every change
// through changed() and what to say through notice().
class SettingsState : public QObject {
    Q_OBJECT
public:
    // Turns the picked picture into the JPEG to upload.
    using AvatarCompressor = std::function<QCoro::Task<QByteArray>(QByteArray)>;

    struct AccountInput {
        QString username;
        QString email;
        QString mobile;
    };
    struct PasswordInput {
        QString current;
        QString fresh;
        QString confirm;
    };

    explicit SettingsState(AuthProvider *auth, QObject *parent = nullptr);

    std::optional<User> user() const;
    bool avatarBusy() const { return m_avatarBusy; }
    bool pinBusy() const { return m_pinBusy; }
    bool autoTranslate() const { return m_autoTranslate; }
    const TranslateLang &translateLang() const { return m_translateLang; }

    void setAutoTranslate(bool on);
    // Stores the language and turns automatic translation on.
    void selectLanguage(const QString &code);

    QCoro::Task<void> logOut();
    QCoro::Task<void> updateAccount(AccountInput input);
    QCoro::Task<void> changePassword(PasswordInput input);
    QCoro::Task<void> updatePrivacy(bool hideEmail, bool hidePhone);
    // True once the account is gone; a failure is told by notice().
    QCoro::Task<bool> deleteAccount(QString password);
    QCoro::Task<void> setPin(QString pin, std::optional<QString> currentPin);
    QCoro::Task<void> removePin(QString pin);
    // Compresses the picture with `compress` and uploads it from a private
    // copy deleted however this ends.
    QCoro::Task<void> changeAvatar(QByteArray contents, AvatarCompressor compress);
    QCoro::Task<void> removeAvatar();

Q_SIGNALS:
    void changed();
    void notice(const QString &text);
    // The profile photo changed: the pictures of that address are stale.
    void avatarReplaced(const QString &oldUrl);

private:
    void setAvatarBusy(bool busy);
    void setPinBusy(bool busy);

    QPointer<AuthProvider> m_auth;
    bool m_avatarBusy = false;
    bool m_pinBusy = false;
    bool m_autoTranslate = false;
    TranslateLang m_translateLang;
};
