#pragma once

#include "models/user.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// Delivery state of a message, stored by its name.
enum class MessageSendStatus { pending, sent, delivered, read, failed };

QString messageSendStatusName(MessageSendStatus status);
std::optional<MessageSendStatus> messageSendStatusFromName(const QString &name);

// One emoji reaction with its count.
class MessageReactionGroup {
public:
    MessageReactionGroup() = default;
    MessageReactionGroup(QString emoji, qint64 count, bool mine)
        : m_emoji(std::move(emoji))
        , m_count(count)
        , m_mine(mine)
    {
    }

    // Throws JsonRead::FormatError when "count" is present but not a number.
    static MessageReactionGroup fromJson(const QJsonObject &json);
    QJsonObject toJson() const;

    const QString &emoji() const { return m_emoji; }
    qint64 count() const { return m_count; }
    bool mine() const { return m_mine; }

    bool operator==(const MessageReactionGroup &) const = default;

private:
    QString m_emoji{};
    qint64 m_count = 0;
    bool m_mine = false;
};

struct LinkPreviewFields {
    QString url{};
    std::optional<QString> title{};
    std::optional<QString> description{};
    std::optional<QString> image{};
    std::optional<QString> siteName{};

    bool operator==(const LinkPreviewFields &) const = default;
};

// The preview of a link found in a message's text.
class LinkPreviewData {
public:
    LinkPreviewData() = default;
    explicit LinkPreviewData(LinkPreviewFields fields) : d(std::move(fields)) {}

    static LinkPreviewData fromJson(const QJsonObject &json);
    QJsonObject toJson() const;

    const QString &url() const { return d.url; }
    const std::optional<QString> &title() const { return d.title; }
    const std::optional<QString> &description() const { return d.description; }
    const std::optional<QString> &image() const { return d.image; }
    const std::optional<QString> &siteName() const { return d.siteName; }
    // The URL's host without "www.", or the URL itself when it has no host.
    QString domain() const;

    bool operator==(const LinkPreviewData &) const = default;

private:
    LinkPreviewFields d;
};

// How far a member has read a conversation. Read only.
class ReadReceiptMarker {
public:
    static ReadReceiptMarker fromJson(const QJsonObject &json);

    qint64 userId() const { return m_userId; }
    qint64 lastReadMessageId() const { return m_lastReadMessageId; }
    const std::optional<QString> &name() const { return m_name; }
    const std::optional<QString> &avatarUrl() const { return m_avatarUrl; }
    // The reader as a user: the marker's id, name (or "User") and avatar.
    User toUser() const;

private:
    qint64 m_userId = 0;
    qint64 m_lastReadMessageId = 0;
    std::optional<QString> m_name{};
    std::optional<QString> m_avatarUrl{};
};

// The fields of a message, in declared order. The chat screen builds its
// optimistic messages from this directly.
struct ChatMessageData {
    qint64 id = 0; // negative for a message the client made
    qint64 conversationId = 0;
    qint64 userId = 0;
    QString body{};
    QString type = QStringLiteral("text");
    QDateTime createdAt = QDateTime::currentDateTimeUtc();
    std::optional<User> user{};
    std::optional<QString> attachmentUrl{};
    std::optional<QString> attachmentName{};
    std::optional<QString> attachmentMime{};
    std::optional<qint64> attachmentSize{};
    std::optional<qint64> durationSeconds{};
    MessageSendStatus sendStatus = MessageSendStatus::sent;
    std::optional<QString> clientKey{};
    QList<MessageReactionGroup> reactions{};
    std::optional<double> uploadProgress{}; // 0..1 while an upload runs; never stored
    std::optional<LinkPreviewData> linkPreview{};

    bool operator==(const ChatMessageData &) const = default;
};

// Fields copyWith may replace; an unset member keeps the field.
struct ChatMessageChanges {
    std::optional<User> user{};
    std::optional<MessageSendStatus> sendStatus{};
    std::optional<QString> clientKey{};
    std::optional<QList<MessageReactionGroup>> reactions{};
    std::optional<double> uploadProgress{};
    bool clearUploadProgress = false; // wins over uploadProgress
};

// The fields most messages leave unset, held apart so a plain text message
// does not carry their room.
struct ChatMessageExtras {
    std::optional<QString> attachmentUrl{};
    std::optional<QString> attachmentName{};
    std::optional<QString> attachmentMime{};
    std::optional<qint64> attachmentSize{};
    std::optional<qint64> durationSeconds{};
    std::optional<QString> clientKey{};
    QList<MessageReactionGroup> reactions{};
    std::optional<double> uploadProgress{};
    std::optional<LinkPreviewData> linkPreview{};

    bool operator==(const ChatMessageExtras &) const = default;
};

// One message of a conversation. Immutable.
class ChatMessage {
public:
    ChatMessage();
    explicit ChatMessage(ChatMessageData data);

    // Throws JsonRead::FormatError only when "reactions" is present and not a
    // list. `now` stands in for missing or unreadable times.
    static ChatMessage fromJson(const QJsonObject &json, const QDateTime &now = QDateTime::currentDateTimeUtc());
    QJsonObject toJson() const;
    ChatMessage copyWith(const ChatMessageChanges &changes) const;
    ChatMessage copyWithUser(const std::optional<User> &user) const;

    // The fields as one value, built on each call.
    ChatMessageData data() const;
    qint64 id() const { return d->id; }
    qint64 conversationId() const { return d->conversationId; }
    qint64 userId() const { return d->userId; }
    const QString &body() const { return d->body; }
    const QString &type() const { return d->type; }
    const QDateTime &createdAt() const { return d->createdAt; }
    const std::optional<User> &user() const { return d->user; }
    const std::optional<QString> &attachmentUrl() const { return extras().attachmentUrl; }
    const std::optional<QString> &attachmentName() const { return extras().attachmentName; }
    const std::optional<QString> &attachmentMime() const { return extras().attachmentMime; }
    const std::optional<qint64> &attachmentSize() const { return extras().attachmentSize; }
    const std::optional<qint64> &durationSeconds() const { return extras().durationSeconds; }
    MessageSendStatus sendStatus() const { return d->sendStatus; }
    const std::optional<QString> &clientKey() const { return extras().clientKey; }
    const QList<MessageReactionGroup> &reactions() const { return extras().reactions; }
    const std::optional<double> &uploadProgress() const { return extras().uploadProgress; }
    const std::optional<LinkPreviewData> &linkPreview() const { return extras().linkPreview; }

    // The client made this message itself: a negative id or a "tmp-" key.
    bool isClientMade() const;
    // The client key, else "m" and the id: one list slot for a message and
    // its confirmed copy.
    QString listKey() const;
    // The loadable attachment address. A local-file reference counts only on
    // messages the client made; from the service it gives the empty text.
    QString mediaUrl() const;
    bool isLocalAttachment() const;
    QString displayFileName() const;
    QString imageDisplayCaption() const;
    // The caption shown under a file or a video: the body, unless it only
    // repeats the file's name.
    QString attachmentCaption() const;
    std::optional<std::chrono::seconds> voiceDuration() const;
    bool hasDownloadableMedia() const;

    std::optional<QJsonObject> locationData() const;
    std::optional<double> latitude() const;
    std::optional<double> longitude() const;
    bool isLiveLocation() const;

    bool isImage() const;
    bool isVideo() const;
    bool isVoice() const;
    bool isFile() const;
    bool isCall() const { return d->type == QLatin1String("call"); }
    bool isLocation() const { return d->type == QLatin1String("location"); }
    bool isText() const;

    // Trimmed, lower-cased text ending in a picture extension.
    static bool looksLikeImageFilename(const QString &name);
    // "file:", "localfile:", a drive letter, a UNC path, or a rooted path
    // outside the service's media folders.
    static bool isLocalReference(const QString &reference);

    bool operator==(const ChatMessage &other) const { return d == other.d || *d == *other.d; }

private:
    struct Held {
        qint64 id = 0;
        qint64 conversationId = 0;
        qint64 userId = 0;
        QString body{};
        QString type{};
        QDateTime createdAt{};
        std::optional<User> user{};
        MessageSendStatus sendStatus = MessageSendStatus::sent;
        std::shared_ptr<const ChatMessageExtras> extras{}; // null when every extra is unset

        bool operator==(const Held &other) const;
    };

    const ChatMessageExtras &extras() const;
    bool hasAttachment() const;

    // Shared by the copies: one message sits in the service's cache, the
    // chat's timeline, the screen and the list view at once.
    std::shared_ptr<const Held> d;
};
