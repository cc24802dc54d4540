/*
 * Turns the JSON reply of a message fetch into a MessagesResult. fromReply settles the merge mode
 * from the cursors and the reply, then leaves the reading of the keys to fromJson. Strictness has
 * two levels: a list or cursor key of the wrong kind throws and fails the whole reply, while a bad
 * entry inside a list is skipped and the rest is kept. The result is built in a local value, so a
 * throw leaves nothing half filled.
 */
#include "services/messages_result.h"

#include "models/user_interner.h"
#include "services/api_exception.h"
#include "utils/json_read.h"

#include <QJsonArray>

namespace {
const QString kInvalidMessages = QStringLiteral("Invalid messages response");

// A list key: absent gives an empty list, anything but a list fails.
QJsonArray listField(const QJsonObject &json, const char *key, const QString &failure)
{
    const QJsonValue v = json.value(QLatin1String(key));
    if (!JsonRead::isPresent(v))
        return {};
    if (!v.isArray())
        throw TypeError(failure);
    return v.toArray();
}

// A cursor key: absent gives 0, anything but a number fails.
qint64 cursorField(const QJsonObject &json, const char *key)
{
    const QJsonValue v = json.value(QLatin1String(key));
    if (!JsonRead::isPresent(v))
        return 0;
    if (!v.isDouble())
        throw TypeError(kInvalidMessages);
    // A number that integerOf gives no value for reads as 0, like an absent key.
    return JsonRead::integerOf(v).value_or(0);
}

// All three conditions must hold: a message with id 0 that has a body or another type is kept.
bool isPlaceholder(const ChatMessage &m)
{
    return m.id() == 0 && m.body().isEmpty() && m.type() == QLatin1String("text");
}

// Any one of three signs is enough: the snake_case flag, the camelCase flag or the "type" text.
// Only the reply's text is lowered, so `type` must be passed in lower case; " Group " then matches
// "group".
bool roomType(const QJsonObject &json, const char *snake, const char *camel, QLatin1String type)
{
    if (JsonRead::strictFlagOf(json.value(QLatin1String(snake))) || JsonRead::isTrue(json.value(QLatin1String(camel))))
        return true;
    const QJsonValue t = json.value(QStringLiteral("type"));
    return t.isString() && t.toString().trimmed().toLower() == type;
}
} // namespace

MessagesResult MessagesResult::fromJson(const QJsonObject &json, bool incremental)
{
    using namespace JsonRead;
    MessagesResult r;
    r.incremental = incremental;

    const QJsonArray messages = listField(json, "messages", kInvalidMessages);
    // Taken once, so every message of the reply is parsed with the same time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    r.messages.reserve(messages.size());
    UserInterner users;
    for (const QJsonValue &item : messages) {
        // A message whose id is no number can't be told apart from others.
        if (!item.isObject() || !integerOf(item.toObject().value(QLatin1String("id"))))
            continue;
        // A message that fails to parse costs only itself.
        try {
            ChatMessage m = ChatMessage::fromJson(item.toObject(), now);
            if (!isPlaceholder(m))
                r.messages.append(users.intern(m));
        } catch (const std::exception &) {
        }
    }

    const QJsonValue online = json.value(QStringLiteral("peer_online"));
    // Only a bool or the numbers 1 and 0 count. Anything else, such as 2, leaves the value unset,
    // which is not the same as offline.
    if (online.isBool())
        r.peerOnline = online.toBool();
    else if (online.isDouble() && (online.toDouble() == 1 || online.toDouble() == 0))
        r.peerOnline = online.toDouble() == 1;

    const QJsonValue lastSeen = pick(json, {"peer_last_seen_at", "peerLastSeenAt"});
    if (lastSeen.isString() && !lastSeen.toString().isEmpty()) {
        if (const auto t = standardDate(lastSeen.toString()))
            r.peerLastSeenAt = t->toLocalTime();
    }
    r.peerPresence = optText(json, {"peer_presence", "peerPresence"});

    for (const QJsonValue &item : listField(json, "read_receipts", kInvalidMessages)) {
        if (!item.isObject())
            continue;
        try {
            const ReadReceiptMarker marker = ReadReceiptMarker::fromJson(item.toObject());
            if (marker.userId() > 0 && marker.lastReadMessageId() > 0)
                r.readReceipts.append(marker);
        } catch (const std::exception &) {
        }
    }

    // The two room flags are read independently: is_channel set together with type "group" makes
    // both true.
    r.isGroup = roomType(json, "is_group", "isGroup", QLatin1String("group"));
    r.isChannel = roomType(json, "is_channel", "isChannel", QLatin1String("channel"));
    r.canPost = flagOr(json, {"can_post", "canPost"}, true);
    r.memberCount = optInteger(json, {"member_count", "memberCount"});
    r.subscribed = flagOr(json, {"subscribed"}, true);
    r.notificationsMuted = flag(json, {"notifications_muted", "notificationsMuted"});
    r.hasMore = strictFlagOf(json.value(QStringLiteral("has_more")));

    for (const QJsonValue &item : listField(json, "reaction_updates", kInvalidMessages)) {
        if (item.isObject())
            r.reactionUpdates.append(item.toObject());
    }
    r.lastReactionId = cursorField(json, "last_reaction_id");

    for (const QJsonValue &item : listField(json, "deleted_ids", kInvalidMessages)) {
        // An entry without an integer becomes 0 and is dropped with the other non-positive ids:
        // [5, 0, -3] gives just 5.
        const qint64 id = integerOf(item).value_or(0);
        if (id > 0)
            r.deletedIds.append(id);
    }
    r.cleared = strictFlagOf(json.value(QStringLiteral("cleared")));
    r.lastDeletionId = cursorField(json, "last_deletion_id");
    return r;
}

MessagesResult MessagesResult::fromReply(const QJsonObject &json, const MessageCursors &cursors)
{
    // An older page wins over an incremental one: beforeId 50 with afterId 40 gives older true and
    // incremental false, so the two are never both set here.
    const bool older = JsonRead::isTrue(json.value(QStringLiteral("older"))) || cursors.beforeId > 0;
    const bool incremental =
        !older && (cursors.afterId > 0 || JsonRead::isTrue(json.value(QStringLiteral("incremental"))));
    MessagesResult result = fromJson(json, incremental);
    // fromJson does not read "older", so it has to be set afterwards.
    result.older = older;
    return result;
}
