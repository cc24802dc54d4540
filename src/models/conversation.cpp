/*
 * Builds conversations from JSON, writes them back and derives what a chat list shows of them. The
 * data sits behind a shared pointer to const, so a change goes through copyWith, which copies the
 * data, applies the changes and makes a new Conversation. Both fromJson and copyWith end in the
 * constructor, which keeps the unread count from going negative. Peer state comes from the
 * conversation's own fields first and from its member list second.
 */
#include "models/conversation.h"

#include "utils/reply_quote.h"

#include "utils/json_read.h"

#include <QJsonArray>

using namespace JsonRead;

namespace {

// A known type text wins over the flags: "group" with is_channel set stays a group. The flags do
// win over an unknown text, and with no flag set that text is kept, trimmed and in lower case.
QString readType(const QJsonObject &json)
{
    // The known types are one shared text each, not a copy per conversation.
    const QString type = text(json, {"type"}).trimmed().toLower();
    if (type == QLatin1String("group"))
        return QStringLiteral("group");
    if (type == QLatin1String("channel"))
        return QStringLiteral("channel");
    if (type == QLatin1String("private"))
        return QStringLiteral("private");
    // Older replies flag rooms instead of typing them; these flags take no texts.
    if (strictFlagOf(pick(json, {"is_channel", "isChannel"})))
        return QStringLiteral("channel");
    if (strictFlagOf(pick(json, {"is_group", "isGroup"})))
        return QStringLiteral("group");
    return type.isEmpty() ? QStringLiteral("private") : type;
}

} // namespace

Conversation::Conversation(ConversationData data)
{
    // Must come before the data is moved into the const block; a count of -3 is stored as 0.
    data.unreadCount = std::max<qint64>(0, data.unreadCount);
    d = std::make_shared<const ConversationData>(std::move(data));
}

Conversation Conversation::fromJson(const QJsonObject &json, const QDateTime &now)
{
    ConversationData c;
    c.id = integer(json, {"id"});
    c.type = readType(json);
    const QString name = text(json, {"name"}).trimmed();
    // A blank name is replaced in the data itself, so toJson writes "Chat" as well.
    c.name = name.isEmpty() ? QStringLiteral("Chat") : name;
    c.users = objectList<User>(
        json.value(QLatin1String("users")),
        [&now](const QJsonObject &o) {
            // A member without a usable id would pass for the peer.
            if (!hasPositiveId(o))
                throw FormatError("member without an id");
            return User::fromJson(o, now);
        },
        true);
    // A chat is mostly named after its peer: one copy of the text for both.
    for (const User &u : c.users) {
        if (u.name() == c.name) {
            c.name = u.name();
            break;
        }
    }
    c.avatarUrl = optText(json, {"avatar_url", "avatarUrl"});
    c.createdBy = optInteger(json, {"created_by", "createdBy"});

    const QJsonValue latest = pick(json, {"latest_message", "latestMessage"});
    // A latest message that can't be read costs only that message: the chat is kept, and
    // listPreview falls back to the preview text.
    if (latest.isObject()) {
        try {
            c.latestMessage = ChatMessage::fromJson(latest.toObject(), now);
        } catch (const std::exception &) {
            c.latestMessage.reset();
        }
    }

    const QString updated = text(json, {"updated_at", "updatedAt"}).trimmed();
    if (!updated.isEmpty())
        c.updatedAt = messageDate(updated, now);

    c.isLocked = flag(json, {"is_locked", "isLocked", "locked"});
    // Absent means true here and for can_post and subscribed, so a reply that leaves them out
    // restricts nothing. A locked chat without this flag counts as unlocked.
    c.isUnlocked = flagOr(json, {"is_unlocked", "isUnlocked"}, true);
    c.preview = optText(json, {"preview"});
    c.unreadCount = integer(json, {"unread_count", "unreadCount"});
    c.memberCount = optInteger(json, {"member_count", "memberCount", "users_count"});
    c.canPost = flagOr(json, {"can_post", "canPost"}, true);
    c.subscribed = flagOr(json, {"subscribed"}, true);
    c.notificationsMuted = flag(json, {"notifications_muted", "notificationsMuted"});
    c.peerOnline = optFlag(json, {"peer_online", "peerOnline"});
    // This date and updated_at are read by different rules, and toJson writes each with its own
    // writer; keep the pairs together when changing one.
    c.peerLastSeenAt = optStandardDate(json, {"peer_last_seen_at", "peerLastSeenAt"});
    c.description = optText(json, {"description"});
    return Conversation(std::move(c));
}

// Writes the first of the key spellings that fromJson accepts. Unset optionals are left out so
// that they read back as none, not as an empty text or zero.
QJsonObject Conversation::toJson() const
{
    QJsonObject json;
    json.insert(QLatin1String("id"), d->id);
    json.insert(QLatin1String("type"), d->type);
    json.insert(QLatin1String("name"), d->name);
    QJsonArray users;
    for (const User &u : d->users)
        users.append(u.toJson());
    json.insert(QLatin1String("users"), users);
    if (d->avatarUrl)
        json.insert(QLatin1String("avatar_url"), *d->avatarUrl);
    if (d->createdBy)
        json.insert(QLatin1String("created_by"), *d->createdBy);
    if (d->latestMessage)
        json.insert(QLatin1String("latest_message"), d->latestMessage->toJson());
    if (d->updatedAt)
        json.insert(QLatin1String("updated_at"), writeUtcDate(*d->updatedAt));
    json.insert(QLatin1String("is_locked"), d->isLocked);
    json.insert(QLatin1String("is_unlocked"), d->isUnlocked);
    if (d->preview)
        json.insert(QLatin1String("preview"), *d->preview);
    json.insert(QLatin1String("unread_count"), d->unreadCount);
    if (d->memberCount)
        json.insert(QLatin1String("member_count"), *d->memberCount);
    json.insert(QLatin1String("can_post"), d->canPost);
    json.insert(QLatin1String("subscribed"), d->subscribed);
    json.insert(QLatin1String("notifications_muted"), d->notificationsMuted);
    if (d->peerOnline)
        json.insert(QLatin1String("peer_online"), *d->peerOnline);
    if (d->peerLastSeenAt)
        json.insert(QLatin1String("peer_last_seen_at"), writeStandardDate(*d->peerLastSeenAt));
    if (d->description)
        json.insert(QLatin1String("description"), *d->description);
    return json;
}

Conversation Conversation::copyWith(const ConversationChanges &changes) const
{
    // Starts from a full copy, so whatever the changes leave unset keeps its value.
    ConversationData next = *d;
    if (changes.users)
        next.users = *changes.users;
    // An unset optional already means "keep", so removing the message takes a flag of its own. The
    // flag wins when a new message is given too; the preview below follows the same rule.
    if (changes.clearLatestMessage)
        next.latestMessage.reset();
    else if (changes.latestMessage)
        next.latestMessage = changes.latestMessage;
    if (changes.updatedAt)
        next.updatedAt = changes.updatedAt;
    if (changes.isLocked)
        next.isLocked = *changes.isLocked;
    if (changes.isUnlocked)
        next.isUnlocked = *changes.isUnlocked;
    if (changes.clearPreview)
        next.preview.reset();
    else if (changes.preview)
        next.preview = changes.preview;
    if (changes.unreadCount)
        next.unreadCount = *changes.unreadCount;
    // Can set the state to true or false, but can't take it back to unknown.
    if (changes.peerOnline)
        next.peerOnline = changes.peerOnline;
    if (changes.peerLastSeenAt)
        next.peerLastSeenAt = changes.peerLastSeenAt;
    return Conversation(std::move(next));
}

// Gives the first member with another id, in list order, which names the peer only in a private
// chat. None when the user is the sole member or the list is empty.
std::optional<User> Conversation::otherUser(qint64 myUserId) const
{
    for (const User &u : d->users) {
        if (u.id() != myUserId)
            return u;
    }
    return std::nullopt;
}

bool Conversation::peerIsOnline(qint64 myUserId, const QDateTime &now) const
{
    if (isRoom())
        return false;
    // A known false also wins, even if the member's own data would say online.
    if (d->peerOnline)
        return *d->peerOnline;
    const std::optional<User> other = otherUser(myUserId);
    return other && other->effectiveOnline(now);
}

std::optional<QDateTime> Conversation::peerLastSeen(qint64 myUserId) const
{
    if (isRoom())
        return std::nullopt;
    // As with the online state, the member is asked only when the conversation holds no date.
    if (d->peerLastSeenAt)
        return d->peerLastSeenAt;
    const std::optional<User> other = otherUser(myUserId);
    return other ? other->lastSeenAt() : std::nullopt;
}

QString Conversation::listPreview() const
{
    const auto previewOr = [this](const char *fallback) {
        // A preview that is set but empty is still used; the fallback is for a missing one.
        return d->preview ? *d->preview : QString::fromUtf8(fallback);
    };
    // An unlocked chat gets past this only with a message to show. Locked with is_unlocked false
    // gives the preview or "Locked chat" even when a message is there, so its content stays out of
    // the list.
    if (d->isLocked && (!d->isUnlocked || !d->latestMessage))
        return previewOr("Locked chat");
    if (!d->latestMessage)
        return previewOr("No messages yet");

    const ChatMessage &m = *d->latestMessage;
    // The kinds are tested before the body, so a photo with a caption shows as "Photo" and not as
    // its text.
    if (m.type() == QLatin1String("location"))
        return m.isLiveLocation() ? QStringLiteral("📍 Live location") : QStringLiteral("📍 Location");
    if (m.isVoice())
        return QStringLiteral("🎤 Voice message");
    if (m.isImage())
        return QStringLiteral("📷 Photo");
    if (m.isFile())
        return QStringLiteral("📎 Attachment");
    // Returned even when empty, unlike an ordinary message, which falls through to the preview.
    if (m.type() == QLatin1String("call"))
        return m.body();
    if (!m.body().isEmpty()) {
        // A reply's one line is the reply, not the quote in front of it.
        const std::optional<ReplyQuote> quote = parseReplyQuote(m.body());
        return quote ? quote->text : m.body();
    }
    return previewOr("No messages yet");
}
