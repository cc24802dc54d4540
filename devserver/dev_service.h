#pragma once

#include "dev_billing_state.h"
#include "dev_call_state.h"
#include "dev_chat_state.h"
#include "dev_http_server.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// An account held by the devserver.
struct DevUser {
    qint64 id = 0;
    QString name;
    QString username;
    QString email;
    QString phone;
    QString countryCode;
    QString countryName;
    QByteArray passwordSalt;
    QByteArray passwordHash;
    QString avatarUrl;
    bool hideEmail = false;
    bool hidePhone = false;
    QDateTime lastSeen;
    QDateTime createdAt;
    QDateTime updatedAt;
    // Profile: membership, balances and the chat-lock PIN (salted hash only).
    bool isPremium = false;
    QDateTime premiumExpiresAt;
    qint64 starsBalance = 0;
    double accountBalance = 0.0;
    QByteArray pinSalt;
    QByteArray pinHash;
    int avatarVersion = 0;
};

// The in-memory service: state, seed data and the routes of the interface.
// Each area registers its routes from its own routes_*.cpp file.
class DevService : public QObject {
    Q_OBJECT
public:
    explicit DevService(QObject *parent = nullptr);

    bool start(quint16 port = 0);
    quint16 port() const { return m_http.port(); }
    // "http://127.0.0.1:PORT/api" and "http://127.0.0.1:PORT".
    QString apiBase() const;
    QString origin() const;
    DevHttpServer &http() { return m_http; }

    // Two demo accounts (and what later areas seed for them).
    void seedDemo();
    static constexpr const char *kDemoPassword = "demo-pass-1";

    qint64 addUser(const QString &username, const QString &email, const QString &password, const QString &name = {});
    std::optional<qint64> userIdByLogin(const QString &login) const;
    QString issueToken(qint64 userId);
    bool checkPassword(const DevUser &user, const QString &password) const;
    void setPassword(DevUser &user, const QString &password);
    QJsonObject userJson(const DevUser &user, bool forSelf) const;
    // While set, userJson keeps what it built (a long list names the same
    // users in every entry); only for the span of one reply.
    QHash<QPair<qint64, bool>, QJsonObject> *userJsonMemo = nullptr;

    // Increasing ids shared by every record kind.
    qint64 nextId() { return ++m_lastId; }
    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }
    // Tests set the service's time (UTC).
    std::function<QDateTime()> clock;
    // Online: a presence ping within the last 75 s.
    static constexpr qint64 kOnlineSeconds = 75;
    bool isOnline(const DevUser &u) const { return u.lastSeen.isValid() && u.lastSeen.secsTo(now()) < kOnlineSeconds; }

    QHash<qint64, DevUser> users;
    QHash<QString, qint64> tokens;
    DevChatState chat{*this};
    DevCallState calls{*this};
    DevBillingState billing;
    // Credits a pending, unexpired intent's amount once; false otherwise.
    bool markIntentPaid(qint64 intentId);

    // Wraps a handler so that it needs a valid bearer token (401 otherwise);
    // the handler finds the caller in DevRequest::userId.
    DevHttpServer::Handler authed(DevHttpServer::Handler handler);
    void api(const QByteArray &method, const QString &pattern, DevHttpServer::Handler handler);
    void apiAuthed(const QByteArray &method, const QString &pattern, DevHttpServer::Handler handler);

    static std::optional<QJsonObject> jsonBody(const DevRequest &request);
    static DevResponse validationError(const QString &field, const QString &message);

    // Media files served on the origin by path ("/attachments/...", "/storage/...", "/avatars/...",
    // "/group-avatars/..."); tests may put any DevResponse here (slow, without length, refusals).
    QHash<QString, DevResponse> media;
    void putMedia(const QString &path, const QByteArray &bytes, const QByteArray &contentType);

    // Safety: (blocker, blocked) pairs and the reports received, each with the reporter's "reporter_id".
    QSet<QPair<qint64, qint64>> blocks;
    QList<QJsonObject> reports;
    // Whether `blocker` has blocked `other`.
    bool isBlocked(qint64 blocker, qint64 other) const;

    // --- the conversation list reply ---
    // Kept serialised per sign-in until a request may have changed what it
    // shows (anything but a read) or a peer's online flag turns: a long
    // list is polled every second and costs seconds to build. Off unless
    // set: a test that edits the state in place calls listsChanged().
    bool cacheListReplies = false;
    void listsChanged() { ++m_listGeneration; }
    DevResponse conversationListReply(const DevRequest &req);
    // How many list replies were built rather than taken as kept.
    quint64 listRepliesBuilt() const { return m_listRepliesBuilt; }
    // Reads that change nothing a list shows (a chat's messages move the
    // reader's marker, which says so itself).
    static bool isPureRead(const DevRequest &req);

private:
    void registerAccountRoutes();
    void registerProfileRoutes();
    void registerMediaRoutes();
    void registerChatRoutes();
    void registerGroupRoutes();
    void registerCallRoutes();
    void registerSafetyRoutes();
    void registerBillingRoutes();

    DevHttpServer m_http;
    qint64 m_lastId = 1000;
    struct ListReply {
        QByteArray body;
        QByteArray etag;
        quint64 generation = 0;
        QDateTime validUntil; // a peer's online flag turns then (none: never)
    };
    quint64 m_listGeneration = 0;
    quint64 m_listRepliesBuilt = 0;
    QHash<QPair<qint64, QString>, ListReply> m_listReplies; // (viewer, token)
    // When the first online flag of a list turns by the clock alone.
    QDateTime nextPresenceTurn() const;
};
