#pragma once

#include "chat/chat_service.h"
#include "net/request_scope.h"

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// Where profile links come from: the link the process was started with and
// the links that arrive while it runs.
// Links of later starts come over the hand-off socket; each brings the
// window forward.
class WindowHost;

class AppLinkSource : public QObject {
    Q_OBJECT
public:
    explicit AppLinkSource(QObject *parent = nullptr);
    // The first command-line argument, when there is one; else the latest
    // link handed over before anyone listened to linkArrived.
    virtual std::optional<QUrl> initialLink();

Q_SIGNALS:
    void linkArrived(const QUrl &url);
    // A link from a second start came in: the window comes forward.
    void frontWanted();

private:
    void onHandedOver(const QString &line);

    std::optional<QUrl> m_early;
};

// What a profile link opens: the one-to-one chat (or room) with that user.
struct ChatTarget {
    qint64 conversationId = 0;
    QString title;
    qint64 peerId = 0;
    std::optional<QString> avatarUrl;
    std::optional<bool> peerOnline;
    std::optional<QDateTime> peerLastSeen;
    bool peerPremium = false;
    bool isGroup = false;
    bool isChannel = false;
};

// What opening a link needs of the session; the app fills it in from its
// context, so this service knows nothing of the layers above it.
struct LinkSession {
    QPointer<ChatService> chat;
    // Whether a user is signed in now; none counts as signed out.
    std::function<bool()> signedIn;
    // The signed-in user's id, when known.
    std::function<std::optional<qint64>()> myUserId;

    bool isSignedIn() const { return signedIn && signedIn(); }
    std::optional<qint64> userId() const { return myUserId ? myUserId() : std::nullopt; }
};

// Receives profile links, reads the username out of them, and opens that
// user's chat when signed in, else keeps the username until the next sign-in.
class DeepLinkService {
public:
    // Pushes the chat page on the root navigator and completes when it is
    // closed (the target stays valid until then).
    using ChatOpener = std::function<QCoro::Task<void>(const ChatTarget &target)>;
    // Shows a short message over the window of the context, when it has one.
    using Notifier = std::function<void(QObject *context, const QString &text)>;

    DeepLinkService();
    ~DeepLinkService();
    DeepLinkService(const DeepLinkService &) = delete;
    DeepLinkService &operator=(const DeepLinkService &) = delete;

    // Keeps the navigator and the services, listens to the link source, then
    // handles the start-up link (a failure there is swallowed).
    QCoro::Task<void> start(QObject *navigatorKey, LinkSession session);
    // After sign-in: opens the link that arrived while signed out, once.
    QCoro::Task<void> consumePendingIfAuthenticated(QObject *context, LinkSession session);
    QCoro::Task<void> openUsername(QObject *context, LinkSession session, QString username);

    enum class StartRole {
        // Go on starting: no client of this profile runs (this one now
        // receives the links of later starts), or there is no link.
        run,
        // The link went to the running client: end now.
        handedOver,
        // A client of this profile runs and the link is not a valid
        // profile link: say so and end.
        invalidLink,
    };
    // Before the first window: what a start with its arguments should do.
    // Once per process: the hand-off socket is the process's.
    static QCoro::Task<StartRole> handOffOrReceive();

    // A profile link of the service's public web pages at webHost.
    static std::optional<QString> parseUsername(const QUrl &url, const QString &webHost);
    // The same with the configured web host.
    static std::optional<QString> parseUsername(const QUrl &url);
    static std::optional<QString> clean(const QString &text);
    // The host of the service's public web pages (the configured one, by
    // default the host of the service origin).
    static QString webHost();

    bool busy() const { return m_busy; }
    // Until a chat page exists to open, a matched link goes nowhere.
    void setChatOpener(ChatOpener opener) { m_opener = std::move(opener); }
    void setNotifier(Notifier notifier) { m_notifier = std::move(notifier); }
    // The window that a handed-over link brings forward; null: none.
    void setWindowHost(WindowHost *window) { m_window = window; }
    // Tests replace the platform's source; none restores the default.
    void setSource(std::shared_ptr<AppLinkSource> source);

private:
    QCoro::Task<void> onUri(QUrl url);
    // settled runs once the outcome is final: the chat is about to open, or
    // the user does not exist.
    QCoro::Task<void> open(QObject *context, LinkSession session, QString username, std::function<void()> settled);
    void notify(QObject *context, const QString &text) const;

    std::shared_ptr<AppLinkSource> m_source;
    WindowHost *m_window = nullptr;
    QMetaObject::Connection m_subscription;
    QMetaObject::Connection m_front;
    QPointer<QObject> m_navigatorKey;
    // The app may go away before a link arrives: the session's callbacks
    // then answer "signed out".
    LinkSession m_session;
    bool m_busy = false;
    // A link's user lookup and the conversation it starts belong to the link,
    // not to a screen (none may be shown yet); they end with the service.
    RequestScope m_requests;
    ChatOpener m_opener;
    Notifier m_notifier;
};
