#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

class DevService;

struct DevChatMessage {
    qint64 id = 0;
    qint64 conversationId = 0;
    qint64 userId = 0;
    QString body;
    QString type = QStringLiteral("text");
    QDateTime createdAt;
    QString clientKey;
    QString attachmentUrl;
    QString attachmentName;
    QString attachmentMime;
    qint64 attachmentSize = 0;
    int durationSeconds = 0;
    QList<QPair<qint64, QString>> reactions; // (user id, emoji), one per user
};

struct DevConversation {
    qint64 id = 0;
    QString type = QStringLiteral("private"); // "private", "group" or "channel"
    QString name;
    QList<qint64> members;
    qint64 createdBy = 0;
    QString avatarUrl;
    QDateTime createdAt;
    QDateTime updatedAt;
    QList<qint64> posters; // who may post in a channel (empty: the creator only)
    QHash<qint64, bool> muted;
    QString username;    // channels: the public handle
    QString description; // channels
    int avatarVersion = 0;
    // A one-to-one chat opened by its starter: the other member sees it once
    // it holds a message.
    bool startedByRequest = false;
};

// The first member who is not the viewer (0 when none is).
qint64 otherMember(const DevConversation &c, qint64 viewer);

// One entry of the app directory.
struct DevApp {
    qint64 id = 0;
    QString name;
    QString type = QStringLiteral("webapp");
    QString description;
    QString avatarEmoji;
    QString monthlyUsersLabel;
    bool verified = false;
    QString webAppUrl;
    QString actionKey;
    qint64 botUserId = 0; // bots: the account that chats with the user, made on first open
};

// A change that a cursor can follow: a reaction changed on a message, or a
// message was deleted (messageId), or a member cleared the history (clearedBy).
struct DevChatEvent {
    qint64 id = 0;
    qint64 conversationId = 0;
    qint64 messageId = 0;
    qint64 clearedBy = 0;
};

// Conversations and messages of the devserver. Ids come from
// DevService::nextId, so they increase across every record kind.
struct DevChatState {
    explicit DevChatState(DevService &service) : service(service) {}

    DevService &service;
    QMap<qint64, DevConversation> conversations;
    QHash<qint64, QList<DevChatMessage>> messages; // per conversation, oldest first
    QList<DevChatEvent> reactionEvents;
    QList<DevChatEvent> deletionEvents;
    QHash<QPair<qint64, qint64>, qint64> readMarkers; // (conversation, user) -> last read id
    QHash<QPair<qint64, qint64>, qint64> clearedUpTo; // (conversation, user) -> hidden up to id
    QSet<QPair<qint64, qint64>> locks;                // (conversation, user) with the chat lock on
    QSet<QPair<qint64, QString>> unlockedSessions;    // (conversation, token) opened with the PIN
    QList<DevApp> apps;
    QSet<QPair<qint64, qint64>> pinnedApps; // (user, app)
    int pageSize = 50;
    int incrementalLimit = 200;

    // For tests and the demo seed. A seeded chat opens at `createdAt` (now
    // when not given), so the list's order follows the seed's own times.
    qint64 addConversation(const QList<qint64> &members, const QString &type = QStringLiteral("private"),
                           const QString &name = {}, const QDateTime &createdAt = {});
    // The one-to-one chat of the two users, made when there is none yet.
    qint64 privateChat(qint64 userId, qint64 peerId);
    qint64 addMessage(qint64 conversationId, qint64 userId, const QString &body,
                      const QString &type = QStringLiteral("text"), const QString &clientKey = {},
                      const QDateTime &createdAt = {});
    void react(qint64 conversationId, qint64 messageId, qint64 userId, const QString &emoji);
    void deleteMessage(qint64 conversationId, qint64 messageId);
    void clearHistory(qint64 conversationId, qint64 userId);
    void setReadMarker(qint64 conversationId, qint64 userId, qint64 messageId);
    DevChatMessage *findMessage(qint64 conversationId, qint64 messageId);
    bool isMember(qint64 conversationId, qint64 userId) const;
    // Locked for this user and not opened by this sign-in.
    bool isLockedFor(qint64 conversationId, qint64 userId, const QString &token) const;
    // The message with this client key in the conversation, if any.
    const DevChatMessage *findByClientKey(qint64 conversationId, const QString &clientKey) const;
    // Reply shapes, as the viewer sees them.
    QJsonObject messageJson(const DevChatMessage &message, qint64 viewer) const;
    QJsonObject conversationJson(const DevConversation &conversation, qint64 viewer, const QString &token = {}) const;
    void roomFields(const DevConversation &conversation, qint64 viewer, QJsonObject &out) const;
    QList<DevChatMessage> visibleMessages(qint64 conversationId, qint64 viewer) const;
    // Demo users "carol" and "dave" and chats among them, "alice" and "bob".
    void seedDemo();
    // For the demo run on top of seedDemo(): phone numbers to search by and
    // alice's channel with a few posts, which bob can discover.
    void seedDemoPeopleAndChannels();
};
