/*
 * Carries out the settings page's actions and reports back through signals: changed() when
 * something shown may differ, notice() with the text of an outcome. Account data stays with the
 * AuthProvider, while this object holds the translation choice and the busy flags for photo and
 * PIN. An action usually checks its input, awaits the provider, then makes sure the page still
 * exists before it reports. The photo and PIN actions also use their busy flag to turn away a
 * second request while one runs.
 */
#include "providers/settings_state.h"

#include "platform/errors.h"
#include "platform/local_files.h"
#include "providers/auth_provider.h"
#include "providers/settings_rules.h"
#include "net/api_client.h"
#include "services/translation/translate_prefs.h"
#include "utils/image_compress.h"
#include "utils/private_temp_file.h"

namespace {
// The page's own failures of a photo: shown as "Bad state: " and the message.
struct StateFailure {
    // A type of its own, so that changeAvatar() can tell these failures from others and put the
    // prefix on them alone.
    QString message;
};

QString errorOr(const QPointer<AuthProvider> &auth, const char *fallback)
{
    // The fallback serves both a provider that is gone and one that holds no error text, so
    // callers need not test `auth` first.
    return (auth ? auth->error() : std::nullopt).value_or(QString::fromUtf8(fallback));
}
} // namespace

SettingsState::SettingsState(AuthProvider *auth, QObject *parent)
    : QObject(parent)
    , m_auth(auth)
    , m_autoTranslate(TranslatePrefs::isAutoEnabled())
    , m_translateLang(TranslatePrefs::targetLang())
{
    // user() reads straight from the provider, so the provider's changes are passed on as this
    // object's own.
    if (m_auth)
        connect(m_auth, &AuthProvider::changed, this, &SettingsState::changed);
}

std::optional<User> SettingsState::user() const
{
    return m_auth ? m_auth->user() : std::nullopt;
}

void SettingsState::setAutoTranslate(bool on)
{
    // Listeners are told before the preference is stored, so they should read the value from this
    // object.
    m_autoTranslate = on;
    Q_EMIT changed();
    TranslatePrefs::setAutoEnabled(on);
}

void SettingsState::selectLanguage(const QString &code)
{
    // The language kept is the one the preferences return, not the code passed in. Choosing a
    // language also switches auto-translate on.
    m_translateLang = TranslatePrefs::selectLanguage(code);
    m_autoTranslate = true;
    Q_EMIT changed();
}

void SettingsState::setAvatarBusy(bool busy)
{
    m_avatarBusy = busy;
    Q_EMIT changed();
}

void SettingsState::setPinBusy(bool busy)
{
    m_pinBusy = busy;
    Q_EMIT changed();
}

QCoro::Task<void> SettingsState::logOut()
{
    QPointer<AuthProvider> auth(m_auth);
    // Nothing of this object is used after the await, so the page may close during the logout.
    if (auth)
        co_await auth->logout();
}

QCoro::Task<void> SettingsState::updateAccount(AccountInput input)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    const std::optional<User> current = user();
    if (!auth || !current)
        co_return;
    const std::optional<QString> username = SettingsRules::usernameToSend(input.username);
    // The country code is sent back as stored, since the input has no field for it. A username
    // that does not fit the rules goes as none, and the other fields are still sent.
    const bool ok =
        co_await auth->updateAccount(current->countryCode(), input.email.trimmed(), input.mobile.trimmed(), username);
    // Both are tested: this object sends the notice, and the provider holds the error text.
    if (!self || !auth)
        co_return;
    Q_EMIT notice(ok ? QStringLiteral("Account updated") : errorOr(auth, "Could not update"));
}

QCoro::Task<void> SettingsState::changePassword(PasswordInput input)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth)
        co_return;
    // A mismatch is reported here and no request is made.
    if (input.fresh != input.confirm) {
        Q_EMIT notice(QStringLiteral("New passwords do not match"));
        co_return;
    }
    const bool ok = co_await auth->changePassword(input.current, input.fresh);
    if (!self || !auth)
        co_return;
    Q_EMIT notice(ok ? QStringLiteral("Password updated") : errorOr(auth, "Could not update"));
}

QCoro::Task<void> SettingsState::updatePrivacy(bool hideEmail, bool hidePhone)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth)
        co_return;
    const bool ok = co_await auth->updatePrivacy(hideEmail, hidePhone);
    if (!self || !auth)
        co_return;
    Q_EMIT notice(ok ? QStringLiteral("Privacy updated") : errorOr(auth, "Could not update"));
}

QCoro::Task<bool> SettingsState::deleteAccount(QString password)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth)
        co_return false;
    const bool ok = co_await auth->deleteAccount(password);
    // False means a refusal, but also a page or provider that went away before the answer came.
    // Only a refusal sends a notice.
    if (!self || !auth)
        co_return false;
    if (!ok)
        Q_EMIT notice(errorOr(auth, "Could not delete account"));
    co_return ok;
}

QCoro::Task<void> SettingsState::setPin(QString pin, std::optional<QString> currentPin)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth || m_pinBusy)
        co_return;
    const std::optional<User> current = user();
    // Read before the request, because the user may already carry the new PIN afterwards and "set"
    // could no longer be told from "updated".
    const bool hadPin = current && current->hasChatLockPin();
    setPinBusy(true);
    const bool ok = co_await auth->setChatLockPin(pin, currentPin);
    // Only this object is tested, because the busy flag has to be cleared even when the provider
    // is gone; errorOr() copes with that case.
    if (!self)
        co_return;
    setPinBusy(false);
    if (ok)
        Q_EMIT notice(hadPin ? QStringLiteral("Chat Lock PIN updated") : QStringLiteral("Chat Lock PIN set"));
    else
        Q_EMIT notice(errorOr(auth, "Could not save PIN"));
}

QCoro::Task<void> SettingsState::removePin(QString pin)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth || m_pinBusy)
        co_return;
    // PIN setting and removal share one flag, so neither can start while the other runs.
    setPinBusy(true);
    const bool ok = co_await auth->removeChatLockPin(pin);
    if (!self)
        co_return;
    setPinBusy(false);
    Q_EMIT notice(ok ? QStringLiteral("Chat Lock PIN removed") : errorOr(auth, "Could not remove PIN"));
}

QCoro::Task<void> SettingsState::changeAvatar(QByteArray contents, AvatarCompressor compress)
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth || m_avatarBusy)
        co_return;
    setAvatarBusy(true);
    // The upload copy is private, named so nobody can guess it, and deleted
    // however this ends, also when the page has closed meanwhile.
    ScopedTempFile upload;
    try {
        QByteArray jpeg;
        // The inner try covers the compressor alone. Its AppError becomes a StateFailure and gets
        // the "Bad state: " prefix, while an AppError from the file or the upload goes to the
        // general handler.
        try {
            QCoro::Task<QByteArray> compressing = compress(contents);
            QByteArray compressed = co_await std::move(compressing);
            jpeg = std::move(compressed);
        } catch (const AppError &e) {
            throw StateFailure{e.text()};
        }
        if (!self)
            co_return;
        // Compression may not reach the limit, so the result is measured before anything is
        // written or sent. A picture of exactly the limit passes.
        if (jpeg.size() > ImageCompress::kAvatarLimit)
            throw StateFailure{QStringLiteral("Image still too large after compression")};

        // Without a private folder the bytes go out from memory instead.
        upload = ScopedTempFile(PrivateTemp::newPath(QStringLiteral("avatar_upload_"), QStringLiteral("avatar.jpg")));
        if (!upload.isEmpty()) {
            const QString path = upload.path();
            co_await ioFileWriteBytes(path, jpeg);
            if (!self)
                co_return;
        }
        if (!auth)
            co_return;
        // The path is empty when there was no private folder. The bytes are passed along in both
        // cases, so the upload does not depend on the file.
        const QString sendPath = upload.path();
        const std::optional<User> fresh = co_await auth->uploadAvatar(jpeg, sendPath);
        if (!self || !auth)
            co_return;
        // Cleared before the signals below, so a listener that starts another photo change at once
        // is not turned away as busy.
        setAvatarBusy(false);
        const std::optional<User> current = auth->user();
        // Sent after a failed upload too, then with the address the user has now, so a view
        // showing the new picture can go back. An empty text means no photo.
        Q_EMIT avatarReplaced(fresh ? fresh->avatarUrl().value_or(QString())
                                    : (current ? current->avatarUrl().value_or(QString()) : QString()));
        Q_EMIT notice(fresh ? QStringLiteral("Profile photo updated") : errorOr(auth, "Upload failed"));
    } catch (const StateFailure &failure) {
        if (self) {
            setAvatarBusy(false);
            Q_EMIT notice(QStringLiteral("Bad state: ") + failure.message);
        }
    } catch (...) {
        // The page may have closed while the exception was on its way, so the flag and the notice
        // need this object to be alive.
        if (self) {
            setAvatarBusy(false);
            Q_EMIT notice(errorText(std::current_exception()));
        }
    }
}

QCoro::Task<void> SettingsState::removeAvatar()
{
    QPointer<SettingsState> self(this);
    QPointer<AuthProvider> auth(m_auth);
    if (!auth || m_avatarBusy)
        co_return;
    const std::optional<User> current = user();
    // With no photo to delete it ends quietly, before the busy flag is raised, so no request and
    // no notice follow.
    if (!current || !current->avatarUrl() || current->avatarUrl()->isEmpty())
        co_return;
    setAvatarBusy(true);
    const bool ok = co_await auth->deleteAvatar();
    if (!self)
        co_return;
    setAvatarBusy(false);
    Q_EMIT notice(ok ? QStringLiteral("Profile photo removed") : errorOr(auth, "Failed"));
}
