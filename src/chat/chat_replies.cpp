/*
 * Builds request paths and turns decoded JSON replies into model objects, keeping no state between
 * calls. List readers go through listOf, which settles whether the key holds a list before any
 * element is read. Single-object readers check the shape first, then hand the object to the
 * model's fromJson, whose exceptions pass through to the caller. Only userList swallows such
 * failures, element by element.
 */
#include "chat/chat_replies.h"

#include "net/api_exception.h"
#include "utils/json_read.h"

namespace {
const QString kInvalidGroup = QStringLiteral("Invalid group response");
} // namespace

namespace ChatReplies {
QString conversationPath(qint64 id, const char *tail)
{
    // The tail brings its own slash: id 42 with "/messages" gives "/conversations/42/messages".
    // Nothing is escaped here.
    return QStringLiteral("/conversations/") + QString::number(id) + QString::fromLatin1(tail);
}

QString idPath(const char *head, qint64 id, const char *tail)
{
    return QString::fromLatin1(head) + QString::number(id) + QString::fromLatin1(tail);
}

// A list key: absent gives an empty list, anything but a list fails.
QJsonArray listOf(const QJsonObject &json, const char *key)
{
    const QJsonValue v = json.value(QLatin1String(key));
    if (!JsonRead::isPresent(v))
        return {};
    if (!v.isArray())
        throw TypeError(QStringLiteral("Invalid response: \"%1\" is not a list").arg(QLatin1String(key)));
    return v.toArray();
}

// Conversations of a list; an element that fails to read fails the whole list.
QList<Conversation> conversationList(const QJsonObject &json, const char *key)
{
    QList<Conversation> out;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QJsonValue &item : listOf(json, key)) {
        // Elements that are not objects or lack a positive id are skipped silently; only an
        // exception from fromJson loses the whole list.
        if (item.isObject() && JsonRead::hasPositiveId(item.toObject()))
            out.append(Conversation::fromJson(item.toObject(), now));
    }
    return out;
}

QList<User> userList(const QJsonObject &json)
{
    QList<User> out;
    // Taken once, so all users of one reply are read against the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QJsonValue &item : listOf(json, "users")) {
        if (!item.isObject() || !JsonRead::hasPositiveId(item.toObject()))
            continue;
        try {
            // Unlike in conversationList, a user that fails to read is dropped and the others are
            // kept.
            out.append(User::fromJson(item.toObject(), now));
        } catch (const std::exception &) {
        }
    }
    return out;
}

// "conversation", else "group", read as a group; none when neither is an object.
std::optional<Conversation> groupOf(const QJsonObject &reply)
{
    QJsonValue v = reply.value(QStringLiteral("conversation"));
    // The fallback depends on presence, not type: a "conversation" holding a string still hides a
    // valid "group", and the result is none.
    if (!JsonRead::isPresent(v))
        v = reply.value(QStringLiteral("group"));
    if (!v.isObject())
        return std::nullopt;
    return Conversation::fromJson(v.toObject());
}

Conversation requireGroup(const QJsonObject &reply)
{
    if (auto group = groupOf(reply))
        return *group;
    throw ApiException(kInvalidGroup);
}

// "conversation" must be an object; anything else is a malformed reply.
Conversation requireConversationObject(const QJsonObject &reply)
{
    const QJsonValue v = reply.value(QStringLiteral("conversation"));
    if (!v.isObject())
        throw TypeError(QStringLiteral("Invalid channel response"));
    return Conversation::fromJson(v.toObject());
}

ChatMessage sentMessageOf(const QJsonObject &reply, const std::optional<QString> &clientKey)
{
    const QJsonValue v = reply.value(QStringLiteral("message"));
    if (!v.isObject())
        throw TypeError(QStringLiteral("Invalid message response"));
    ChatMessageChanges changes;
    // The reply's copy is marked sent with no upload progress, whatever fromJson read for these.
    changes.sendStatus = MessageSendStatus::sent;
    changes.clearUploadProgress = true;
    // Without a key the message keeps what fromJson gave it.
    if (clientKey)
        changes.clientKey = clientKey;
    return ChatMessage::fromJson(v.toObject()).copyWith(changes);
}

bool mutedOf(const QJsonObject &reply)
{
    return JsonRead::strictFlagOf(reply.value(QStringLiteral("notifications_muted")));
}

QJsonArray idArray(const QList<qint64> &ids)
{
    QJsonArray out;
    // Order and duplicates are kept; no ids give an empty array.
    for (qint64 id : ids)
        out.append(id);
    return out;
}
} // namespace ChatReplies
