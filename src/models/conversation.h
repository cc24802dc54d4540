#pragma once

#include "models/message.h"
#include "models/user.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The fields of a conversation, in declared order.
struct ConversationData {
    qint64 id = 0;
    QString type = QStringLiteral("private"); // "private", "group", "channel" or as sent
    QString name = QStringLiteral("Chat");
    QList<User> users{};
    std::optional<QString> avatarUrl{};
    std::optional<qint64> createdBy{};
    std::optional<ChatMessage> latestMessage{};
    std::optional<QDateTime> updatedAt{};
    bool isLocked = false;  // locked by the user's chat-lock PIN
    bool isUnlocked = true; // the locked chat was opened with the PIN
    std::optional<QString> preview{};
    qint64 unreadCount = 0; // never negative
    std::optional<qint64> memberCount{};
    bool canPost = true;
    bool subscribed = true;
    bool notificationsMuted = false;
    std::optional<bool> peerOnline{};
    std::optional<QDateTime> peerLastSeenAt{};
    std::optional<QString> description{}; // a channel's, as its owner wrote it

    bool operator==(const ConversationData &) const = default;
};

// Fields copyWith may replace; an unset member keeps the field. The clear
// flags win over a value given for the same field.
struct ConversationChanges {
    std::optional<QList<User>> users{};
    std::optional<ChatMessage> latestMessage{};
    std::optional<QDateTime> updatedAt{};
    std::optional<bool> isLocked{};
    std::optional<bool> isUnlocked{};
    std::optional<QString> preview{};
    std::optional<qint64> unreadCount{};
    std::optional<bool> peerOnline{};
    std::optional<QDateTime> peerLastSeenAt{};
    bool clearLatestMessage = false;
    bool clearPreview = false;
};

// A one-to-one chat, group or channel. Immutable.
class Conversation {
public:
    Conversation() : d(std::make_shared<const ConversationData>()) {}
    explicit Conversation(ConversationData data);

    // Never fails; a latest message whose reader fails is left out.
    static Conversation fromJson(const QJsonObject &json, const QDateTime &now = QDateTime::currentDateTimeUtc());
    QJsonObject toJson() const;
    Conversation copyWith(const ConversationChanges &changes) const;

    const ConversationData &data() const { return *d; }
    qint64 id() const { return d->id; }
    const QString &type() const { return d->type; }
    const QString &name() const { return d->name; }
    const QList<User> &users() const { return d->users; }
    const std::optional<QString> &avatarUrl() const { return d->avatarUrl; }
    const std::optional<qint64> &createdBy() const { return d->createdBy; }
    const std::optional<ChatMessage> &latestMessage() const { return d->latestMessage; }
    const std::optional<QDateTime> &updatedAt() const { return d->updatedAt; }
    bool isLocked() const { return d->isLocked; }
    bool isUnlocked() const { return d->isUnlocked; }
    const std::optional<QString> &preview() const { return d->preview; }
    qint64 unreadCount() const { return d->unreadCount; }
    const std::optional<qint64> &memberCount() const { return d->memberCount; }
    bool canPost() const { return d->canPost; }
    bool subscribed() const { return d->subscribed; }
    bool notificationsMuted() const { return d->notificationsMuted; }
    const std::optional<bool> &peerOnline() const { return d->peerOnline; }
    const std::optional<QDateTime> &peerLastSeenAt() const { return d->peerLastSeenAt; }
    const std::optional<QString> &description() const { return d->description; }

    bool isGroup() const { return d->type == QLatin1String("group"); }
    bool isChannel() const { return d->type == QLatin1String("channel"); }
    bool isRoom() const { return isGroup() || isChannel(); }

    // The first member who is not the signed-in user.
    std::optional<User> otherUser(qint64 myUserId) const;
    bool peerIsOnline(qint64 myUserId, const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    std::optional<QDateTime> peerLastSeen(qint64 myUserId) const;
    // The one-line summary under the name in the conversation list.
    QString listPreview() const;

    bool operator==(const Conversation &other) const { return d == other.d || *d == *other.d; }

private:
    // Shared by the copies: the service, the home state, its filtered
    // lists and the list view all hold the same conversations.
    std::shared_ptr<const ConversationData> d;
};
