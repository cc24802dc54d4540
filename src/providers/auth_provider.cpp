/*
 * Holds the sign-in state and moves it between signed in and signed out as replies arrive. The
 * account actions go through runAction, directly or by way of runUserAction or runSignIn, while
 * logout, bootstrap and the refreshes do their own waiting. Paths that apply a reply copy
 * m_session before they wait and compare it afterwards, so raising that number is what makes older
 * replies void. The provider can be destroyed during a wait, which is why a QPointer to it is
 * tested before members are touched again.
 */
#include "providers/auth_provider.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "utils/json_read.h"
#include "utils/logging.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

QString authStatusText(AuthStatus status)
{
    switch (status) {
    case AuthStatus::unknown: return QStringLiteral("AuthStatus.unknown");
    case AuthStatus::authenticated: return QStringLiteral("AuthStatus.authenticated");
    case AuthStatus::unauthenticated: return QStringLiteral("AuthStatus.unauthenticated");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new status lacks its text.
    return {};
}

AuthProvider::AuthProvider(ApiClient *api, AuthService *authService, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_auth(authService)
{
    // Any request of the session may be the one the service refuses (it
    // forgot the session, or it was revoked): the session ends there, not on
    // the next start. Queued: the refused request finishes unwinding first.
    if (m_api) {
        connect(
            m_api, &ApiClient::tokenRefusedByService, this,
            [this] {
                // Several refused requests can queue several of these calls. The first one makes
                // the status unauthenticated before it waits, so the rest stop here.
                if (m_status == AuthStatus::authenticated)
                    endRefusedSession(m_session);
            },
            Qt::QueuedConnection);
    }
}

AuthProvider::~AuthProvider() = default;

bool AuthProvider::presenceActive() const
{
    return m_presenceTimer && m_presenceTimer->isActive();
}

void AuthProvider::setPresenceInterval(std::chrono::milliseconds interval)
{
    m_presenceInterval = interval;
    // A running timer takes the new period at once; without a timer, startPresence() reads the
    // stored value later.
    if (m_presenceTimer)
        m_presenceTimer->setInterval(interval);
}

// --- cached user -------------------------------------------------------------

std::optional<User> AuthProvider::loadCachedUser()
{
    // A missing, empty or unparsable record and an exception all give the same answer, no cached
    // user, which sends bootstrap() to the service instead.
    try {
        const std::optional<QString> text = Preferences::instance().getString(PrefKeys::cachedUserJson);
        if (!text || text->isEmpty())
            return std::nullopt;
        const std::optional<QJsonObject> obj = JsonRead::parseObject(*text);
        if (!obj)
            return std::nullopt;
        return User::fromJson(*obj);
    } catch (...) {
        return std::nullopt;
    }
}

// A failed write is swallowed so that it cannot undo a sign-in that has already succeeded.
void AuthProvider::saveCachedUser(const User &user)
{
    // Only the record's own writer, so the cache never holds fields the
    // client does not know (or a reply's token).
    try {
        const QByteArray json = QJsonDocument(user.toJson()).toJson(QJsonDocument::Compact);
        Preferences::instance().setString(PrefKeys::cachedUserJson, QString::fromUtf8(json));
    } catch (...) {
    }
}

void AuthProvider::clearCachedUser()
{
    try {
        Preferences::instance().remove(PrefKeys::cachedUserJson);
    } catch (...) {
    }
}

// --- small steps -------------------------------------------------------------

void AuthProvider::syncUserId()
{
    if (!m_api)
        return;
    // With nobody signed in this passes nullopt, so m_user must be set or reset before the call.
    const std::optional<qint64> id = m_user ? std::optional<qint64>(m_user->id()) : std::nullopt;
    m_api->mirrorBgUserId(id);
}

void AuthProvider::startPresence()
{
    // Can be called while presence already runs: the one timer is reused and its period starts
    // over.
    if (!m_presenceTimer) {
        m_presenceTimer = new QTimer(this);
        connect(m_presenceTimer, &QTimer::timeout, this, [this] { ping(); });
    }
    m_presenceTimer->stop();
    m_presenceTimer->setInterval(m_presenceInterval);
    m_presenceTimer->start();
    // The timer first fires after a whole period, so the first ping is sent by hand: with the
    // default 25000 ms, pings go out at 0, 25 and 50 seconds.
    ping();
}

void AuthProvider::stopPresence()
{
    if (m_presenceTimer) {
        // deleteLater() leaves the timer alive until the event loop runs, so it is stopped first.
        // The null pointer makes presenceActive() false and lets startPresence() build a new
        // timer.
        m_presenceTimer->stop();
        m_presenceTimer->deleteLater();
        m_presenceTimer = nullptr;
    }
}

QCoro::Task<void> AuthProvider::ping()
{
    if (m_status != AuthStatus::authenticated || !m_api)
        co_return;
    const QPointer<ApiClient> api = m_api;
    try {
        const QString path = QStringLiteral("/presence/ping");
        const std::optional<QJsonValue> noBody;
        co_await api->post(m_requests, path, noBody);
    } catch (...) {
        // Presence is best effort.
    }
}

void AuthProvider::applySignIn(const User &user)
{
    // Voids whatever began before this sign-in. The sign-in's own result survives because
    // runAction() compares the numbers before it calls apply: it starts at 4, passes with 4, and
    // only then does the number become 5.
    ++m_session;
    m_user = user;
    m_status = AuthStatus::authenticated;
    saveCachedUser(user);
    syncUserId();
    startPresence();
}

// Leaves the stored token alone and does not emit changed(); callers emit it once their remaining
// steps are done. The new session number comes first, so replies still on their way no longer
// match.
void AuthProvider::endSession()
{
    ++m_session;
    stopPresence();
    m_user.reset();
    m_status = AuthStatus::unauthenticated;
    clearCachedUser();
    // Must follow the reset of m_user, or the old id would be passed on again.
    syncUserId();
    Preferences::instance().flush();
}

// --- the one wrapper of account actions ----------------------------------------

template <typename T>
QCoro::Task<std::optional<T>> AuthProvider::runAction(std::function<QCoro::Task<T>()> call,
                                                      std::function<void(const T &)> apply)
{
    QPointer<AuthProvider> self(this);
    // Taken before the call starts, so a sign-out or another sign-in during the wait shows up as a
    // different number.
    const quint64 session = m_session;
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();

    std::optional<T> result;
    std::exception_ptr failure;
    try {
        T value = co_await call();
        result = std::move(value);
    } catch (...) {
        // Kept for later instead of being handled here, because m_error may be written only once
        // the provider is known to be alive.
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;

    if (session != m_session) {
        // The session this action ran in has ended: its outcome, good or
        // bad, belongs to nobody now.
        result.reset();
    } else if (failure) {
        m_error = errorText(failure);
        qCDebug(lcAuth) << "account action failed";
    } else if (apply) {
        // Runs before busy is cleared and changed() is emitted, so listeners see the new state and
        // the idle flag together. On this branch result holds a value, since there was no failure.
        apply(*result);
    }
    m_busy = false;
    Q_EMIT changed();
    co_return result;
}

QCoro::Task<bool> AuthProvider::runUserAction(std::function<QCoro::Task<User>()> call, bool writeCache)
{
    QPointer<AuthProvider> self(this);
    // Capturing the bare this is enough: runAction() calls apply only after it has found the
    // provider alive and the session unchanged.
    std::function<void(const User &)> apply = [this, writeCache](const User &user) {
        m_user = user;
        // Without the write, the stored record keeps the previous user until some later save.
        if (writeCache)
            saveCachedUser(user);
    };
    const std::optional<User> user = co_await runAction<User>(call, apply);
    // False covers a failed call, a session that changed meanwhile and a provider that is gone;
    // only the first leaves an error text.
    co_return self &&user.has_value();
}

QCoro::Task<std::optional<AuthResult>> AuthProvider::runSignIn(std::function<QCoro::Task<AuthResult>()> call)
{
    QPointer<AuthProvider> self(this);
    const quint64 session = m_session;
    // The token is stored as part of the action, before the state changes,
    // and only while nothing else has changed the session.
    std::function<QCoro::Task<AuthResult>()> withToken = [this, self, session, call]() -> QCoro::Task<AuthResult> {
        AuthResult result = co_await call();
        // The token of an outdated sign-in must not replace the current one. The result returned
        // here is not used either: runAction() finds the same mismatch and turns it into nullopt.
        if (!self || session != m_session)
            co_return result;
        const std::optional<QString> token = result.token;
        // If storing the token throws, runAction() records it as the action's failure and
        // applySignIn() never runs, so the state does not say signed in without a stored token.
        co_await m_api->setToken(token);
        co_return result;
    };
    std::function<void(const AuthResult &)> apply = [this](const AuthResult &r) { applySignIn(r.user); };
    const std::optional<AuthResult> result = co_await runAction<AuthResult>(withToken, apply);
    co_return result;
}

// --- start -------------------------------------------------------------------

QCoro::Task<void> AuthProvider::bootstrap()
{
    QPointer<AuthProvider> self(this);
    // Claims a number of its own. If this makes it 1 and a sign-in completes while the token
    // loads, the number becomes 2 and the restore gives way.
    const quint64 session = ++m_session;
    co_await m_api->loadToken();
    if (!self || session != m_session)
        co_return;

    // A cached user is of no use without a token, so it is removed too and cannot appear at a
    // later start.
    if (m_api->token().isEmpty()) {
        m_status = AuthStatus::unauthenticated;
        m_user.reset();
        clearCachedUser();
        syncUserId();
        Q_EMIT changed();
        co_return;
    }

    if (const std::optional<User> cached = loadCachedUser()) {
        m_user = *cached;
        m_status = AuthStatus::authenticated;
        syncUserId();
        // Shown from the cache at once; presence waits for the refresh. The
        // refresh's "/me" goes first, so it is the request that checks the
        // stored token while the home screen's requests wait for its answer.
        refreshRestored(session);
        Q_EMIT changed();
        co_return;
    }

    // With a token but no cached user, the status stays as it was until the service has answered.
    std::optional<User> fresh;
    try {
        User user = co_await m_auth->me(m_requests);
        fresh = std::move(user);
    } catch (...) {
        qCDebug(lcAuth) << "restoring the sign-in failed";
    }
    if (!self || session != m_session)
        co_return;

    if (fresh) {
        // The session number claimed at the top stays in force; unlike applySignIn(), restoring
        // does not raise it again.
        m_user = *fresh;
        m_status = AuthStatus::authenticated;
        saveCachedUser(*fresh);
        syncUserId();
        startPresence();
    } else {
        // Without a cached user there is nothing to show: any failure signs out.
        endSession();
        const std::optional<QString> none;
        co_await m_api->setToken(none);
        if (!self)
            co_return;
    }
    Q_EMIT changed();
}

// bootstrap() starts this without awaiting it, so failures of the request are sorted out here. A
// user renews the cache, 401 or 403 ends the session, and anything else keeps the cached user.
QCoro::Task<void> AuthProvider::refreshRestored(quint64 session)
{
    QPointer<AuthProvider> self(this);
    std::optional<User> fresh;
    // Stays 0 when the failure carries no HTTP status. A 503 is stored here as well, but it
    // matches neither refusal code below and so does not sign out.
    int refusedStatus = 0;
    try {
        User user = co_await m_auth->me(m_requests);
        fresh = std::move(user);
    } catch (const ApiException &e) {
        refusedStatus = e.statusCode();
    } catch (...) {
    }
    // A reply for a session that has ended changes nothing: it must neither
    // bring back the old user nor sign out a newer session.
    if (!self || session != m_session || m_status != AuthStatus::authenticated)
        co_return;

    if (fresh) {
        m_user = *fresh;
        saveCachedUser(*fresh);
        syncUserId();
        startPresence();
        Q_EMIT changed();
    } else if (refusedStatus == 401 || refusedStatus == 403) {
        qCDebug(lcAuth) << "stored sign-in refused:" << refusedStatus;
        co_await endRefusedSession(session);
    } else {
        // Offline or a passing failure: stay signed in on the cached user.
        startPresence();
    }
}

QCoro::Task<void> AuthProvider::endRefusedSession(quint64 session)
{
    QPointer<AuthProvider> self(this);
    // The same refusal can arrive both from refreshRestored() and from the queued signal. With
    // session 3, the first to come raises the number to 4 and the second, still carrying 3, stops
    // here.
    if (session != m_session || m_status != AuthStatus::authenticated)
        co_return;
    qCDebug(lcAuth) << "the service refused the session; signing out";
    endSession();
    // Set before changed() goes out, so a listener that reacts to the signal can already take the
    // notice.
    m_sessionEndedNotice = true;
    if (m_api) {
        const std::optional<QString> none;
        co_await m_api->setToken(none);
        if (!self)
            co_return;
    }
    Q_EMIT changed();
}

// --- actions -----------------------------------------------------------------

QCoro::Task<bool> AuthProvider::login(QString login, QString password)
{
    QPointer<AuthProvider> self(this);
    AuthService *auth = m_auth;
    // The call captures copies of the service pointer and the request owner instead of this, so
    // building the request does not touch the provider.
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<AuthResult>()> call = [auth, owner, login, password]() {
        return auth->login(owner, login, password);
    };
    const std::optional<AuthResult> result = co_await runSignIn(call);
    co_return self &&result.has_value();
}

QCoro::Task<bool> AuthProvider::registerAccount(QString countryCode, QString countryName, QString email,
                                                QString password, std::optional<QString> phone, QString username)
{
    QPointer<AuthProvider> self(this);
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<AuthResult>()> call = [auth, owner, countryCode, countryName, email, password, phone,
                                                     username]() {
        return auth->registerAccount(owner, countryCode, countryName, email, password, phone, username);
    };
    const std::optional<AuthResult> result = co_await runSignIn(call);
    co_return self &&result.has_value();
}

QCoro::Task<void> AuthProvider::logout()
{
    QPointer<AuthProvider> self(this);
    m_busy = true;
    // The session ends here, not when the service answers: a refresh or an
    // action that returns meanwhile must not apply to it.
    ++m_session;
    // No ping should go out during the waits below, where the status still reads authenticated.
    stopPresence();
    // Tells listeners that the provider is busy; the user and the status stay in place until
    // endSession().
    Q_EMIT changed();

    if (m_beforeSignOut) {
        // A copy, because setBeforeSignOut() may replace the member while the step is suspended,
        // and that would destroy the closure it is running from.
        const std::function<QCoro::Task<void>()> step = m_beforeSignOut;
        // A step that fails must not keep the user from signing out.
        try {
            co_await step();
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    co_await m_auth->logout(m_requests);
    if (!self)
        co_return;
    // Raises the number a second time: 7 became 8 when logout began and becomes 9 here, so an
    // action started during the sign-out is dropped as well.
    endSession();
    m_busy = false;
    Q_EMIT changed();
}

QCoro::Task<bool> AuthProvider::deleteAccount(QString password)
{
    QPointer<AuthProvider> self(this);
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    // This lambda is itself a coroutine, and its captures live in the closure, not in the
    // coroutine's frame. runAction() holds the closure as a parameter until the call has finished.
    // The bool stands in for a reply, since std::optional cannot hold void.
    std::function<QCoro::Task<bool>()> call = [auth, owner, password]() -> QCoro::Task<bool> {
        co_await auth->deleteAccount(owner, password);
        co_return true;
    };
    // The session ends only after the service has accepted the deletion; a refused one leaves the
    // user signed in with an error text.
    std::function<void(const bool &)> apply = [this](const bool &) { endSession(); };
    const std::optional<bool> done = co_await runAction<bool>(call, apply);
    co_return self &&done.has_value();
}

QCoro::Task<bool> AuthProvider::setChatLockPin(QString pin, std::optional<QString> currentPin)
{
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<User>()> call = [auth, owner, pin, currentPin]() {
        return auth->setChatLockPin(owner, pin, currentPin);
    };
    // The returned user replaces the one in memory only; the cached record is left as it was.
    const bool ok = co_await runUserAction(call, false);
    co_return ok;
}

QCoro::Task<bool> AuthProvider::removeChatLockPin(QString currentPin)
{
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<User>()> call = [auth, owner, currentPin]() {
        return auth->removeChatLockPin(owner, currentPin);
    };
    const bool ok = co_await runUserAction(call, false);
    co_return ok;
}

QCoro::Task<bool> AuthProvider::updatePrivacy(bool hideEmail, bool hidePhone)
{
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<User>()> call = [auth, owner, hideEmail, hidePhone]() {
        return auth->updatePrivacy(owner, hideEmail, hidePhone);
    };
    const bool ok = co_await runUserAction(call, true);
    co_return ok;
}

QCoro::Task<bool> AuthProvider::changePassword(QString currentPassword, QString newPassword)
{
    QPointer<AuthProvider> self(this);
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<bool>()> call = [auth, owner, currentPassword, newPassword]() -> QCoro::Task<bool> {
        co_await auth->changePassword(owner, currentPassword, newPassword);
        co_return true;
    };
    // An empty function makes runAction() skip the apply step: a password change brings no new
    // user, so only busy and the error text move.
    const std::function<void(const bool &)> noApply;
    const std::optional<bool> done = co_await runAction<bool>(call, noApply);
    co_return self &&done.has_value();
}

QCoro::Task<bool> AuthProvider::updateAccount(std::optional<QString> countryCode, QString email, QString phone,
                                              std::optional<QString> username)
{
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<User>()> call = [auth, owner, countryCode, email, phone, username]() {
        return auth->updateAccount(owner, countryCode, email, phone, username);
    };
    const bool ok = co_await runUserAction(call, true);
    co_return ok;
}

QCoro::Task<bool> AuthProvider::deleteAvatar()
{
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<User>()> call = [auth, owner]() { return auth->deleteAvatar(owner); };
    const bool ok = co_await runUserAction(call, false);
    co_return ok;
}

// Uses runAction() directly because the caller wants the user itself and not just success. The new
// user is kept in memory and not written to the cache.
QCoro::Task<std::optional<User>> AuthProvider::uploadAvatar(QByteArray bytes, QString filePath)
{
    QPointer<AuthProvider> self(this);
    AuthService *auth = m_auth;
    const RequestOwner owner = m_requests;
    std::function<QCoro::Task<User>()> call = [auth, owner, bytes, filePath]() {
        return auth->uploadAvatar(owner, bytes, filePath);
    };
    std::function<void(const User &)> apply = [this](const User &user) { m_user = user; };
    const std::optional<User> user = co_await runAction<User>(call, apply);
    if (!self)
        co_return std::nullopt;
    co_return user;
}

// --- refreshing ----------------------------------------------------------------

QCoro::Task<void> AuthProvider::refreshUser()
{
    QPointer<AuthProvider> self(this);
    const quint64 session = m_session;
    std::optional<User> fresh;
    try {
        User user = co_await m_auth->me(m_requests);
        fresh = std::move(user);
    } catch (...) {
        // Returns before the provider is tested, which is fine because nothing of it is touched.
        // It also guarantees that fresh holds a user below.
        co_return;
    }
    if (!self || session != m_session || m_status != AuthStatus::authenticated)
        co_return;
    m_user = *fresh;
    saveCachedUser(*fresh);
    Q_EMIT changed();
}

QCoro::Task<std::optional<User>> AuthProvider::refreshMe()
{
    QPointer<AuthProvider> self(this);
    // Unlike runAction(), this neither sets busy nor clears an earlier error, so a successful
    // refresh leaves an old error text standing.
    const quint64 session = m_session;
    std::optional<User> fresh;
    std::exception_ptr failure;
    try {
        User user = co_await m_auth->me(m_requests);
        fresh = std::move(user);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || session != m_session)
        co_return std::nullopt;
    if (failure) {
        m_error = errorText(failure);
        Q_EMIT changed();
        co_return std::nullopt;
    }
    // updateUser() ignores the user unless somebody is signed in, but the caller receives the
    // fetched one either way.
    updateUser(*fresh);
    co_return fresh;
}

void AuthProvider::updateUser(User user)
{
    // Nobody is signed in: a late user must not reappear on the sign-in side.
    if (m_status != AuthStatus::authenticated)
        return;
    m_user = user;
    saveCachedUser(user);
    Q_EMIT changed();
}
