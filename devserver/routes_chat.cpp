/*
 * Keeps conversations, messages, read markers and chat locks, and serves them over HTTP. A route
 * on one conversation first passes an access check, then changes state through the DevChatState
 * methods and builds its reply for one viewer, whose cleared history and blocks shape what is
 * shown. Messages and change events draw ids from one growing sequence, and messages are appended
 * in that order, so an id serves as a cursor for both. Deletions and reactions leave events
 * behind, from which other clients learn of them on their next fetch. The seeding functions at the
 * end fill the same state with demo data.
 */
#include "dev_chat_state.h"
#include "dev_link_preview.h"
#include "dev_form.h"
#include "dev_service.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>

#include <QJsonArray>

#include <algorithm>

namespace {
// A time that was never set becomes an empty string. Where the field should be absent instead, the
// caller tests isValid first, as roomFields does for the last-seen time.
QString isoUtc(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// A cursor from the query: a positive decimal integer, else 0.
qint64 cursor(const DevRequest &req, const QString &key)
{
    bool ok = false;
    const qint64 v = req.queryValue(key).trimmed().toLongLong(&ok, 10);
    // The callers read 0 as "no cursor given", so -5, "abc" and an absent key all mean the same.
    return ok && v > 0 ? v : 0;
}

// Derives a key from the typed PIN with the user's salt and compares it with the stored one.
// Digest, 2000 iterations and 32 bytes must equal those used when pinHash was made, or no PIN will
// match. A user without a PIN matches nothing, not even an empty entry.
bool pinMatches(const DevUser &u, const QString &pin)
{
    if (u.pinHash.isEmpty() || pin.isEmpty())
        return false;
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), u.pinSalt, 2000, 32)
           == u.pinHash;
}

// Shared by reading and posting, so a client can tell a locked chat from a missing membership by
// the status: 423 against 403.
DevResponse chatLocked()
{
    return DevResponse::error(423, QStringLiteral("This chat is locked."), QStringLiteral("chat_locked"));
}

// The token identifies one sign-in rather than the user, and unlocked chats are remembered by it.
// The prefix with its space is 7 characters long; a header of another form gives an empty token.
QString bearerToken(const DevRequest &req)
{
    const QByteArray auth = req.header("authorization");
    return auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();
}
} // namespace

// The order of members matters: the first becomes the creator, who may post in a channel and
// delete other people's messages in a group or channel. An empty list leaves the creator at 0.
qint64 DevChatState::addConversation(const QList<qint64> &members, const QString &type, const QString &name,
                                     const QDateTime &createdAt)
{
    DevConversation c;
    c.id = service.nextId();
    c.type = type;
    c.name = name;
    c.members = members;
    c.createdBy = members.value(0);
    // Without a valid time the conversation starts now; the seeding passes times in the past.
    c.createdAt = c.updatedAt = createdAt.isValid() ? createdAt.toUTC() : service.now();
    conversations.insert(c.id, c);
    // The empty message list is created along with the conversation, so the two containers hold
    // the same ids from the start.
    messages.insert(c.id, {});
    return c.id;
}

// Looks for the pair in either order, so both people end up in the same chat whoever starts it.
// The two ids must differ: privateChat(5, 5) would match a chat of 5 and 8, since both contains
// tests pass. The start route rules that out beforehand.
qint64 DevChatState::privateChat(qint64 userId, qint64 peerId)
{
    for (const DevConversation &c : std::as_const(conversations)) {
        if (c.type == QLatin1String("private") && c.members.size() == 2 && c.members.contains(userId)
            && c.members.contains(peerId))
            return c.id;
    }
    return addConversation({userId, peerId});
}

// Checks only that the conversation exists and returns 0 if it does not. Membership, lock and
// posting rights are the caller's business. Appending with a fresh id keeps each list in ascending
// id order, which paging and the unread count build on.
qint64 DevChatState::addMessage(qint64 conversationId, qint64 userId, const QString &body, const QString &type,
                                const QString &clientKey, const QDateTime &createdAt)
{
    auto conv = conversations.find(conversationId);
    if (conv == conversations.end())
        return 0;
    DevChatMessage m;
    m.id = service.nextId();
    m.conversationId = conversationId;
    m.userId = userId;
    m.body = body;
    m.type = type;
    m.clientKey = clientKey;
    m.createdAt = createdAt.isValid() ? createdAt.toUTC() : service.now();
    messages[conversationId].append(m);
    // A backdated message must not move the chat back: with updatedAt at 12:00, a message dated
    // 11:00 leaves it at 12:00.
    conv->updatedAt = std::max(conv->updatedAt, m.createdAt);
    // The sender has read what they wrote.
    setReadMarker(conversationId, userId, m.id);
    return m.id;
}

// The pointer leads into the conversation's list, so adding or deleting a message there can
// invalidate it. Look the message up again after such a change.
DevChatMessage *DevChatState::findMessage(qint64 conversationId, qint64 messageId)
{
    auto it = messages.find(conversationId);
    if (it == messages.end())
        return nullptr;
    for (DevChatMessage &m : *it) {
        if (m.id == messageId)
            return &m;
    }
    return nullptr;
}

bool DevChatState::isMember(qint64 conversationId, qint64 userId) const
{
    const auto it = conversations.constFind(conversationId);
    return it != conversations.constEnd() && it->members.contains(userId);
}

// A user holds at most one reaction per message. Sending the same emoji again takes it back, a
// different one replaces the old and moves to the end, and an empty one only removes.
void DevChatState::react(qint64 conversationId, qint64 messageId, qint64 userId, const QString &emoji)
{
    DevChatMessage *m = findMessage(conversationId, messageId);
    if (!m)
        return;
    bool same = false;
    for (qsizetype i = 0; i < m->reactions.size(); ++i) {
        if (m->reactions[i].first == userId) {
            same = m->reactions[i].second == emoji;
            m->reactions.removeAt(i);
            break;
        }
    }
    if (!same && !emoji.isEmpty())
        m->reactions.append({userId, emoji});
    // The event names the message but not the emoji. The fetch route reads the reactions as they
    // stand at that time, so several events on one message become a single update.
    reactionEvents.append({service.nextId(), conversationId, messageId, 0});
}

void DevChatState::deleteMessage(qint64 conversationId, qint64 messageId)
{
    auto it = messages.find(conversationId);
    if (it == messages.end())
        return;
    const auto removed = it->removeIf([&](const DevChatMessage &m) { return m.id == messageId; });
    // Logged only if a message really went, so deleting twice makes one event. The nonzero message
    // id marks it as a deletion for everyone, in contrast to the event of clearHistory.
    if (removed > 0)
        deletionEvents.append({service.nextId(), conversationId, messageId, 0});
}

// Deletes nothing but remembers the highest id at this moment. With messages 5, 9 and 12 the mark
// is 12: this user no longer sees those three, a later 13 shows again, and the other members keep
// everything.
void DevChatState::clearHistory(qint64 conversationId, qint64 userId)
{
    qint64 top = 0;
    for (const DevChatMessage &m : messages.value(conversationId))
        top = std::max(top, m.id);
    clearedUpTo.insert({conversationId, userId}, top);
    // Message id 0 together with the user id means "this user cleared the chat"; the fetch route
    // reports it to that user alone.
    deletionEvents.append({service.nextId(), conversationId, 0, userId});
}

void DevChatState::setReadMarker(qint64 conversationId, qint64 userId, qint64 messageId)
{
    // A first access creates the marker at 0. It only moves forward, so a late request for an
    // older position cannot make read messages unread, and the early return also avoids announcing
    // a change that did not happen.
    qint64 &marker = readMarkers[{conversationId, userId}];
    if (messageId <= marker)
        return;
    marker = messageId;
    // Reading a chat is a read request, but it changes the unread counts.
    service.listsChanged();
}

namespace {
// Counts reactions by emoji. The separate order list is needed because a QHash has no fixed order,
// and groups should appear by first use. Reactions (1, A), (2, B), (3, A) seen by user 3 give A
// with count 2 and mine true, then B with count 1 and mine false.
QJsonArray reactionGroups(const DevChatMessage &m, qint64 viewer)
{
    QList<QString> order;
    QHash<QString, QPair<int, bool>> groups;
    for (const auto &[userId, emoji] : m.reactions) {
        if (!groups.contains(emoji))
            order.append(emoji);
        auto &g = groups[emoji];
        ++g.first;
        g.second = g.second || userId == viewer;
    }
    QJsonArray out;
    for (const QString &emoji : order) {
        const auto g = groups.value(emoji);
        out.append(QJsonObject{
            {QStringLiteral("emoji"), emoji}, {QStringLiteral("count"), g.first}, {QStringLiteral("mine"), g.second}});
    }
    return out;
}
} // namespace

// The lock belongs to one member, the unlock to one sign-in of that member. So a chat opened on
// one device stays locked on another, and the other members notice nothing.
bool DevChatState::isLockedFor(qint64 conversationId, qint64 userId, const QString &token) const
{
    return locks.contains({conversationId, userId}) && !unlockedSessions.contains({conversationId, token});
}

// An empty key matches nothing; otherwise any message sent without a key would look like a repeat
// of another. The match may come from a different sender, so the caller compares the user id.
const DevChatMessage *DevChatState::findByClientKey(qint64 conversationId, const QString &clientKey) const
{
    if (clientKey.isEmpty())
        return nullptr;
    const auto it = messages.constFind(conversationId);
    if (it == messages.constEnd())
        return nullptr;
    for (const DevChatMessage &m : *it) {
        if (m.clientKey == clientKey)
            return &m;
    }
    return nullptr;
}

// The viewer decides the "mine" flags and how the sender is shown, so the result must not be
// reused for another user. Optional fields are left out when they hold nothing, instead of being
// sent empty or as 0.
QJsonObject DevChatState::messageJson(const DevChatMessage &m, qint64 viewer) const
{
    QJsonObject o{
        {QStringLiteral("id"), m.id},
        {QStringLiteral("conversation_id"), m.conversationId},
        {QStringLiteral("user_id"), m.userId},
        {QStringLiteral("body"), m.body},
        {QStringLiteral("type"), m.type},
        {QStringLiteral("created_at"), isoUtc(m.createdAt)},
        {QStringLiteral("reactions"), reactionGroups(m, viewer)},
    };
    // If the sender is not among the users, the message is still delivered, with user_id alone.
    if (service.users.contains(m.userId))
        o.insert(QStringLiteral("user"), service.userJson(service.users[m.userId], m.userId == viewer));
    if (!m.clientKey.isEmpty())
        o.insert(QStringLiteral("client_key"), m.clientKey);
    if (!m.attachmentUrl.isEmpty())
        o.insert(QStringLiteral("attachment_url"), m.attachmentUrl);
    if (!m.attachmentName.isEmpty())
        o.insert(QStringLiteral("attachment_name"), m.attachmentName);
    if (!m.attachmentMime.isEmpty())
        o.insert(QStringLiteral("attachment_mime"), m.attachmentMime);
    if (m.attachmentSize > 0)
        o.insert(QStringLiteral("attachment_size"), m.attachmentSize);
    if (m.durationSeconds > 0)
        o.insert(QStringLiteral("duration_seconds"), m.durationSeconds);
    // The preview is worked out from the body at each call and not stored with the message. Other
    // types, such as location, do not get one.
    if (m.type == QLatin1String("text")) {
        const QJsonObject preview = devLinkPreviewFor(m.body);
        if (!preview.isEmpty())
            o.insert(QStringLiteral("link_preview"), preview);
    }
    return o;
}

// The messages a member sees: those after their own clearing of the history.
QList<DevChatMessage> DevChatState::visibleMessages(qint64 convId, qint64 viewer) const
{
    // Without a clearing this is 0 and hides nothing. Blocks are asked for at each read, so
    // unblocking someone brings their messages back. The result keeps the ascending id order of
    // the stored list.
    const qint64 hidden = clearedUpTo.value({convId, viewer});
    QList<DevChatMessage> out;
    for (const DevChatMessage &m : messages.value(convId)) {
        // What a blocked user sends is hidden from the one who blocked them.
        if (m.id > hidden && !service.isBlocked(viewer, m.userId))
            out.append(m);
    }
    return out;
}

// Meant for private chats, where just one other id remains. Returns 0 when the viewer is the only
// member, so callers look the id up in users before using it.
qint64 otherMember(const DevConversation &c, qint64 viewer)
{
    for (qint64 id : c.members) {
        if (id != viewer)
            return id;
    }
    return 0;
}

// Adds the same fields to an entry of the conversation list and to a message fetch, so a client
// can refresh the state of the room from either.
void DevChatState::roomFields(const DevConversation &c, qint64 viewer, QJsonObject &o) const
{
    const bool channel = c.type == QLatin1String("channel");
    // The same rule as in postable below, and the two must change together. In a channel created
    // by 1 with poster 4, users 1 and 4 may post and user 7 may not; outside channels this is true
    // for every viewer.
    const bool canPost = !channel || c.createdBy == viewer || c.posters.contains(viewer);
    o.insert(QStringLiteral("type"), c.type);
    o.insert(QStringLiteral("is_group"), c.type == QLatin1String("group"));
    o.insert(QStringLiteral("is_channel"), channel);
    o.insert(QStringLiteral("can_post"), canPost);
    o.insert(QStringLiteral("member_count"), c.members.size());
    // Can be false, since a channel may also be read by people who have not joined it.
    o.insert(QStringLiteral("subscribed"), c.members.contains(viewer));
    o.insert(QStringLiteral("notifications_muted"), c.muted.value(viewer));
    if (c.type == QLatin1String("private")) {
        const qint64 peer = otherMember(c, viewer);
        if (service.users.contains(peer)) {
            const DevUser &u = service.users[peer];
            const bool online = service.isOnline(u);
            o.insert(QStringLiteral("peer_online"), online);
            o.insert(QStringLiteral("peer_presence"), online ? QStringLiteral("online") : QStringLiteral("offline"));
            if (u.lastSeen.isValid())
                o.insert(QStringLiteral("peer_last_seen_at"), isoUtc(u.lastSeen));
        }
    }
}

QJsonObject DevChatState::conversationJson(const DevConversation &c, qint64 viewer, const QString &token) const
{
    QJsonArray members;
    for (qint64 id : c.members) {
        if (!service.users.contains(id))
            continue;
        const DevUser &u = service.users[id];
        members.append(service.userJson(u, id == viewer));
    }
    QString name = c.name;
    // Each side of a private chat sees the other's name as its title. The stored name serves only
    // if that user cannot be found.
    if (c.type == QLatin1String("private")) {
        const qint64 peer = otherMember(c, viewer);
        if (service.users.contains(peer))
            name = service.users[peer].name;
    }
    // is_locked says that the viewer has set a lock, is_unlocked that this sign-in may read now.
    // No lock gives false and true, a lock before the PIN true and false, and after the PIN true
    // and true.
    const bool locked = locks.contains({c.id, viewer});
    QJsonObject o{
        {QStringLiteral("id"), c.id},
        {QStringLiteral("name"), name},
        {QStringLiteral("users"), members},
        {QStringLiteral("created_by"), c.createdBy},
        {QStringLiteral("updated_at"), isoUtc(c.updatedAt)},
        {QStringLiteral("is_locked"), locked},
        {QStringLiteral("is_unlocked"), !isLockedFor(c.id, viewer, token)},
    };
    if (!c.avatarUrl.isEmpty())
        o.insert(QStringLiteral("avatar_url"), c.avatarUrl);
    if (!c.username.isEmpty())
        o.insert(QStringLiteral("username"), c.username);
    if (!c.description.isEmpty())
        o.insert(QStringLiteral("description"), c.description);
    roomFields(c, viewer, o);
    const QList<DevChatMessage> visible = visibleMessages(c.id, viewer);
    // Counted over visible messages, so cleared and blocked ones do not add to it, nor do the
    // viewer's own. With the marker at 10, a peer's messages 8 and 12 and an own 13 give 1.
    const qint64 read = readMarkers.value({c.id, viewer});
    int unread = 0;
    for (const DevChatMessage &m : visible) {
        if (m.userId != viewer && m.id > read)
            ++unread;
    }
    o.insert(QStringLiteral("unread_count"), unread);
    // The latest is the last one stored, not the one with the latest time, and it is absent when
    // the viewer sees no messages.
    if (!visible.isEmpty())
        o.insert(QStringLiteral("latest_message"), messageJson(visible.constLast(), viewer));
    return o;
}

// Conversations and message fetching with cursors.
void DevService::registerChatRoutes()
{
    // These wrappers hold only this, so the handlers can copy them and use them after registration
    // has returned.
    const auto messageJson = [this](const DevChatMessage &m, qint64 viewer) { return chat.messageJson(m, viewer); };
    const auto visibleMessages = [this](qint64 convId, qint64 viewer) { return chat.visibleMessages(convId, viewer); };
    const auto roomFields = [this](const DevConversation &c, qint64 viewer, QJsonObject &o) {
        chat.roomFields(c, viewer, o);
    };

    // Finds the conversation and checks that the caller is a member.
    const auto access = [this](const DevRequest &req, const DevConversation **out) -> std::optional<DevResponse> {
        // An id that does not parse is refused by ok, whatever number it reads as. On success out
        // points into chat.conversations, so a handler may use it as long as it adds or removes no
        // conversation; on refusal it is left alone.
        bool ok = false;
        const qint64 id = req.args.value(0).toLongLong(&ok, 10);
        const auto it = chat.conversations.constFind(id);
        if (!ok || it == chat.conversations.constEnd())
            return DevResponse::error(404, QStringLiteral("Conversation not found."));
        if (!it->members.contains(req.userId))
            return DevResponse::error(403, QStringLiteral("You are not a member of this conversation."));
        *out = &*it;
        return std::nullopt;
    };

    // Reading is open to everyone in a channel (channels are public, joined
    // from their chat); every other conversation is for members only.
    const auto readAccess = [this, access](const DevRequest &req,
                                           const DevConversation **out) -> std::optional<DevResponse> {
        // Only a channel that exists is let through here. Any other case, an unknown or malformed
        // id included, goes on to access, which then words the refusal.
        bool ok = false;
        const auto it = chat.conversations.constFind(req.args.value(0).toLongLong(&ok, 10));
        if (ok && it != chat.conversations.constEnd() && it->type == QLatin1String("channel")) {
            *out = &*it;
            return std::nullopt;
        }
        return access(req, out);
    };

    apiAuthed("GET", QStringLiteral("/conversations"), [this](DevRequest &req) { return conversationListReply(req); });

    apiAuthed(
        "GET", QStringLiteral("/conversations/{id}/messages"),
        [this, readAccess, messageJson, visibleMessages, roomFields](DevRequest &req) {
            const DevConversation *conv = nullptr;
            if (auto refused = readAccess(req, &conv))
                return *refused;
            const qint64 convId = conv->id;
            // Tested before anything else is read, so a locked fetch neither returns messages nor
            // moves the read marker.
            if (chat.isLockedFor(convId, req.userId, bearerToken(req)))
                return chatLocked();
            const qint64 beforeId = cursor(req, QStringLiteral("before_id"));
            const qint64 afterId = cursor(req, QStringLiteral("after_id"));
            // All paging below works on this list, so has_more does not promise messages that are
            // hidden from the caller.
            const QList<DevChatMessage> visible = visibleMessages(convId, req.userId);

            QJsonObject reply;
            QList<DevChatMessage> page;
            bool hasMore = false;
            // before_id wins if both cursors are given. The page is the end of the older part:
            // with a pageSize of 50, visible ids 1 to 120 and before_id 100, 99 messages are
            // older, mid starts at index 49, and ids 50 to 99 go out with has_more true.
            if (beforeId > 0) {
                QList<DevChatMessage> older;
                for (const DevChatMessage &m : visible) {
                    if (m.id < beforeId)
                        older.append(m);
                }
                hasMore = older.size() > chat.pageSize;
                page = older.mid(std::max<qsizetype>(0, older.size() - chat.pageSize));
                reply.insert(QStringLiteral("older"), true);
            } else if (afterId > 0) {
                QList<DevChatMessage> newer;
                for (const DevChatMessage &m : visible) {
                    if (m.id > afterId)
                        newer.append(m);
                }
                // Cut from the other end than the older page: the oldest of the new messages come
                // first, so a client that continues from the last id it received leaves no gap.
                // With a limit of 100 and 250 new ones, three fetches bring them all.
                hasMore = newer.size() > chat.incrementalLimit;
                page = newer.mid(0, chat.incrementalLimit);
                reply.insert(QStringLiteral("incremental"), true);

                // Event cursors default to after_id: every id comes from one
                // increasing sequence, so later events have larger ids.
                qint64 afterReaction = cursor(req, QStringLiteral("after_reaction_id"));
                qint64 afterDeletion = cursor(req, QStringLiteral("after_deletion_id"));
                // The separate cursors keep events from being sent again. If the last message is
                // 40 and a reaction made event 41, a fetch after 40 alone would report that
                // reaction each time; with after_reaction_id 41 it is passed over.
                if (afterReaction == 0)
                    afterReaction = afterId;
                if (afterDeletion == 0)
                    afterDeletion = afterId;
                QList<qint64> reacted;
                for (const DevChatEvent &e : std::as_const(chat.reactionEvents)) {
                    if (e.conversationId == convId && e.id > afterReaction && !reacted.contains(e.messageId))
                        reacted.append(e.messageId);
                }
                QJsonArray updates;
                for (qint64 messageId : std::as_const(reacted)) {
                    // A message may have been deleted after it was reacted to. It is then skipped
                    // here, and the client hears of it through deleted_ids.
                    if (const DevChatMessage *m = chat.findMessage(convId, messageId)) {
                        updates.append(QJsonObject{{QStringLiteral("message_id"), messageId},
                                                   {QStringLiteral("reactions"), reactionGroups(*m, req.userId)}});
                    }
                }
                reply.insert(QStringLiteral("reaction_updates"), updates);
                QJsonArray deleted;
                bool cleared = false;
                for (const DevChatEvent &e : std::as_const(chat.deletionEvents)) {
                    if (e.conversationId != convId || e.id <= afterDeletion)
                        continue;
                    // A message id means a deletion that concerns every reader. Without one the
                    // event is a clearing, which matters only to the user who did it.
                    if (e.messageId > 0)
                        deleted.append(e.messageId);
                    else if (e.clearedBy == req.userId)
                        cleared = true;
                }
                reply.insert(QStringLiteral("deleted_ids"), deleted);
                reply.insert(QStringLiteral("cleared"), cleared);
            } else {
                // Without a cursor the client gets the newest page, cut from the end in the same
                // way as an older one.
                hasMore = visible.size() > chat.pageSize;
                page = visible.mid(std::max<qsizetype>(0, visible.size() - chat.pageSize));
            }

            QJsonArray list;
            for (const DevChatMessage &m : std::as_const(page))
                list.append(messageJson(m, req.userId));
            reply.insert(QStringLiteral("messages"), list);
            reply.insert(QStringLiteral("has_more"), hasMore);

            // Taken over all events of the conversation, not just those in this reply, so a first
            // load also gives the client a point to continue from. 0 means that there are none
            // yet.
            qint64 lastReaction = 0;
            for (const DevChatEvent &e : std::as_const(chat.reactionEvents)) {
                if (e.conversationId == convId)
                    lastReaction = std::max(lastReaction, e.id);
            }
            qint64 lastDeletion = 0;
            for (const DevChatEvent &e : std::as_const(chat.deletionEvents)) {
                // Other members' clearings are left out, matching the rule by which the loop above
                // reports them.
                if (e.conversationId == convId && (e.messageId > 0 || e.clearedBy == req.userId))
                    lastDeletion = std::max(lastDeletion, e.id);
            }
            reply.insert(QStringLiteral("last_reaction_id"), lastReaction);
            reply.insert(QStringLiteral("last_deletion_id"), lastDeletion);

            // Fetching new messages marks what the reply holds as read.
            if (beforeId == 0 && !page.isEmpty())
                chat.setReadMarker(convId, req.userId, page.constLast().id);
            // Receipts cover the other members; a marker of 0 means nothing has been read, and
            // that member is omitted.
            QJsonArray receipts;
            for (qint64 member : conv->members) {
                const qint64 marker = chat.readMarkers.value({convId, member});
                if (member == req.userId || marker <= 0)
                    continue;
                QJsonObject r{{QStringLiteral("user_id"), member}, {QStringLiteral("last_read_message_id"), marker}};
                if (users.contains(member)) {
                    r.insert(QStringLiteral("name"), users[member].name);
                    if (!users[member].avatarUrl.isEmpty())
                        r.insert(QStringLiteral("avatar_url"), users[member].avatarUrl);
                }
                receipts.append(r);
            }
            reply.insert(QStringLiteral("read_receipts"), receipts);
            roomFields(*conv, req.userId, reply);
            return DevResponse::json(reply);
        });

    // ---- Sending and message operations ----
    // The sender is always the token's user; membership is checked first.

    // Checks membership, the chat lock and, for channels, the right to post.
    const auto postable = [this, access](const DevRequest &req,
                                         const DevConversation **out) -> std::optional<DevResponse> {
        // Has to come first: it sets *out, which the lock and channel checks then dereference.
        if (auto refused = access(req, out))
            return refused;
        if (chat.isLockedFor((*out)->id, req.userId, bearerToken(req)))
            return chatLocked();
        const DevConversation &c = **out;
        if (c.type == QLatin1String("channel") && c.createdBy != req.userId && !c.posters.contains(req.userId))
            return DevResponse::error(403, QStringLiteral("Only the channel's admins can post."));
        return std::nullopt;
    };

    apiAuthed("POST", QStringLiteral("/conversations/{id}/messages"), [this, postable](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = postable(req, &conv))
            return *refused;
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        // The trimmed text is used only to refuse blank messages; what is stored keeps its outer
        // spaces.
        const QJsonValue text = body->value(QStringLiteral("body"));
        if (!text.isString() || text.toString().trimmed().isEmpty())
            return validationError(QStringLiteral("body"), QStringLiteral("The body field is required."));
        // QString counts UTF-16 units, so an emoji outside the basic plane takes 2 of the 10000.
        if (text.toString().size() > 10000)
            return validationError(QStringLiteral("body"),
                                   QStringLiteral("The body may not be greater than 10000 characters."));
        // A missing type means text. Media types go through the attachments route, and "call"
        // messages are written by the call offer, so neither is accepted here.
        const QString type = body->value(QStringLiteral("type")).toString(QStringLiteral("text"));
        if (type != QLatin1String("text") && type != QLatin1String("location"))
            return validationError(QStringLiteral("type"), QStringLiteral("The selected type is invalid."));
        // Cut before both the lookup and the storing, so a key longer than 120 characters still
        // matches on a retry.
        const QString key = body->value(QStringLiteral("client_msg_id")).toString().left(120);
        // A repeated send (a retry after a lost reply) gets the stored copy.
        if (const DevChatMessage *known = chat.findByClientKey(conv->id, key)) {
            // A key counts as a repeat only for its own sender. If the match belongs to someone
            // else, the message is stored as a new one.
            if (known->userId == req.userId)
                return DevResponse::json(
                    QJsonObject{{QStringLiteral("message"), chat.messageJson(*known, req.userId)}});
        }
        const qint64 id = chat.addMessage(conv->id, req.userId, text.toString(), type, key);
        // The conversation was found above, so addMessage has stored the message and this lookup
        // succeeds; that is why m is used without a null test.
        const DevChatMessage *m = chat.findMessage(conv->id, id);
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), chat.messageJson(*m, req.userId)}}, 201);
    });

    apiAuthed("POST", QStringLiteral("/conversations/{id}/attachments"), [this, postable](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = postable(req, &conv))
            return *refused;
        const auto parts = parseFormData(req.header("content-type"), req.body);
        if (!parts)
            return DevResponse::error(400, QStringLiteral("Malformed multipart body"));
        const DevFormPart *file = findFormPart(*parts, "attachment", true);
        // A file without content is treated like a missing one.
        if (!file || file->data.isEmpty())
            return validationError(QStringLiteral("attachment"), QStringLiteral("The attachment field is required."));
        const auto field = [&](const QByteArray &name) {
            const DevFormPart *p = findFormPart(*parts, name, false);
            return p ? QString::fromUtf8(p->data) : QString();
        };
        // A part that states no content type counts as plain bytes, and without a type field it
        // therefore becomes a "file".
        const QByteArray mime =
            file->contentType.isEmpty() ? QByteArray("application/octet-stream") : file->contentType;
        // The form's own type wins over the one guessed from the content type. Voice and audio can
        // only be named by the form: an audio/ogg upload without a type field is stored as "file".
        QString type = field("type");
        if (type.isEmpty()) {
            type = mime.startsWith("image/")   ? QStringLiteral("image")
                   : mime.startsWith("video/") ? QStringLiteral("video")
                                               : QStringLiteral("file");
        }
        static const QStringList kTypes{QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("file"),
                                        QStringLiteral("voice"), QStringLiteral("audio")};
        if (!kTypes.contains(type))
            return validationError(QStringLiteral("type"), QStringLiteral("The selected type is invalid."));
        bool ok = false;
        const int duration = field("duration_seconds").toInt(&ok);
        // The message is added first because its id is part of the attachment's path. The media
        // fields are then filled in through the pointer, so no other message may be added to the
        // conversation in between.
        const qint64 id = chat.addMessage(conv->id, req.userId, field("body"), type);
        DevChatMessage *m = chat.findMessage(conv->id, id);
        // Server-chosen path: nothing of the upload's file name reaches it.
        m->attachmentUrl = QStringLiteral("/attachments/%1/%2").arg(conv->id).arg(id);
        // Keeps only what follows the last slash or backslash, so "C:\pics\a.png" is shown as
        // "a.png".
        m->attachmentName =
            QString::fromUtf8(file->fileName).section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
        m->attachmentMime = QString::fromLatin1(mime);
        m->attachmentSize = file->data.size();
        // Text that is no number, or a value below 1, is stored as 0, and messageJson then omits
        // the duration.
        m->durationSeconds = ok && duration > 0 ? duration : 0;
        // The bytes are filed under the very path the message carries, so the two must stay equal.
        putMedia(m->attachmentUrl, file->data, mime);
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), chat.messageJson(*m, req.userId)}}, 201);
    });

    apiAuthed("POST", QStringLiteral("/conversations/{id}/messages/{messageId}/react"),
              [this, access](DevRequest &req) {
                  const DevConversation *conv = nullptr;
                  if (auto refused = access(req, &conv))
                      return *refused;
                  const auto body = jsonBody(req);
                  if (!body)
                      return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
                  // An empty emoji is refused here although react would take it as a removal; a
                  // client takes its reaction back by sending the same emoji again.
                  const QString emoji = body->value(QStringLiteral("emoji")).toString();
                  if (emoji.isEmpty() || emoji.size() > 16)
                      return validationError(QStringLiteral("emoji"), QStringLiteral("The emoji field is required."));
                  const qint64 messageId = req.args.value(1).toLongLong();
                  // A message the caller has cleared from view gets the same 404 as one that does
                  // not exist.
                  const qint64 hidden = chat.clearedUpTo.value({conv->id, req.userId});
                  const DevChatMessage *m = chat.findMessage(conv->id, messageId);
                  if (!m || m->id <= hidden)
                      return DevResponse::error(404, QStringLiteral("Message not found."));
                  chat.react(conv->id, messageId, req.userId, emoji);
                  m = chat.findMessage(conv->id, messageId);
                  return DevResponse::json(QJsonObject{{QStringLiteral("reactions"), reactionGroups(*m, req.userId)}});
              });

    // Deletes for everyone what the caller may delete: their own messages, or
    // any message of a group or channel they created.
    apiAuthed("POST", QStringLiteral("/conversations/{id}/messages/delete"), [this, access](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = access(req, &conv))
            return *refused;
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const QJsonValue ids = body->value(QStringLiteral("message_ids"));
        if (!ids.isArray() || ids.toArray().isEmpty())
            return validationError(QStringLiteral("message_ids"), QStringLiteral("The message ids field is required."));
        // The creator of a private chat gets no such right: there each side can delete only its
        // own messages.
        const bool owner = conv->type != QLatin1String("private") && conv->createdBy == req.userId;
        const qint64 convId = conv->id;
        QJsonArray deleted;
        // Ids that are unknown or not the caller's to delete are skipped without an error, and the
        // reply names what was really removed. For [5, 5, 9], where 9 is another person's, the
        // second 5 is no longer found and the reply holds [5].
        for (const QJsonValue &v : ids.toArray()) {
            const qint64 id = v.toInteger();
            const DevChatMessage *m = chat.findMessage(convId, id);
            if (!m || (m->userId != req.userId && !owner))
                continue;
            chat.deleteMessage(convId, id);
            deleted.append(id);
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("deleted_ids"), deleted}});
    });

    apiAuthed("POST", QStringLiteral("/conversations/{id}/clear"), [this, access](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = access(req, &conv))
            return *refused;
        chat.clearHistory(conv->id, req.userId);
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("History cleared.")}});
    });

    apiAuthed("POST", QStringLiteral("/conversations/{id}/lock"), [this, access](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = access(req, &conv))
            return *refused;
        // A lock without a PIN could not be opened again, since pinMatches refuses a user who has
        // none.
        if (users[req.userId].pinHash.isEmpty())
            return validationError(QStringLiteral("pin"), QStringLiteral("Set a chat lock PIN first."));
        chat.locks.insert({conv->id, req.userId});
        // The lock holds at once for every sign-in of the user, the locking
        // one too: each asks for the PIN again.
        for (auto it = chat.unlockedSessions.begin(); it != chat.unlockedSessions.end();) {
            // The token leads to its user, so only this user's unlocks of this chat go and other
            // members keep theirs. A token that is no longer known gives -1 and is passed over.
            // erase returns the next entry, so the iterator moves on only in the other branch.
            if (it->first == conv->id && tokens.value(it->second, -1) == req.userId)
                it = chat.unlockedSessions.erase(it);
            else
                ++it;
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Chat locked.")}});
    });

    // A member of the conversation who sent the right chat-lock PIN.
    const auto pinAccess = [this, access](const DevRequest &req,
                                          const DevConversation **out) -> std::optional<DevResponse> {
        // Membership is settled before the PIN is looked at, so an outsider gets the plain 404 or
        // 403 whatever PIN was sent.
        if (auto refused = access(req, out))
            return refused;
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        if (!pinMatches(users[req.userId], body->value(QStringLiteral("pin")).toString()))
            return validationError(QStringLiteral("pin"), QStringLiteral("The PIN is incorrect."));
        return std::nullopt;
    };

    apiAuthed("DELETE", QStringLiteral("/conversations/{id}/lock"), [this, pinAccess](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = pinAccess(req, &conv))
            return *refused;
        // This ends the lock for all of the user's sign-ins. Remembered unlocks may stay behind:
        // they mean nothing without a lock, and setting a new lock drops those of the user's known
        // sign-ins.
        chat.locks.remove({conv->id, req.userId});
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Chat lock removed.")}});
    });

    apiAuthed("POST", QStringLiteral("/conversations/{id}/unlock"), [this, pinAccess](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = pinAccess(req, &conv))
            return *refused;
        // Opens the chat for this sign-in alone, and the lock itself stays. Other devices of the
        // user have to send the PIN themselves.
        chat.unlockedSessions.insert({conv->id, bearerToken(req)});
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Chat unlocked.")}});
    });

    apiAuthed("POST", QStringLiteral("/conversations/start"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        // A missing or non-integer value reads as 0 and ends in the 404 below, unless a user has
        // that id.
        const qint64 peer = body->value(QStringLiteral("user_id")).toInteger();
        if (peer == req.userId)
            return validationError(QStringLiteral("user_id"), QStringLiteral("You cannot start a chat with yourself."));
        if (!users.contains(peer))
            return DevResponse::error(404, QStringLiteral("User not found."));
        // The count tells whether privateChat found a chat or made one: 3 before and 4 after means
        // a new chat and status 201, while an unchanged count means an existing one and 200.
        const qsizetype before = chat.conversations.size();
        const qint64 id = chat.privateChat(req.userId, peer);
        // A chat started here shows in the other member's list only once it
        // holds a message.
        if (chat.conversations.size() > before)
            chat.conversations[id].startedByRequest = true;
        return DevResponse::json(
            QJsonObject{{QStringLiteral("conversation"),
                         chat.conversationJson(chat.conversations[id], req.userId, bearerToken(req))}},
            chat.conversations.size() > before ? 201 : 200);
    });
}

// Accounts are looked up by login before they are created, so existing ones are reused.
// Conversations are added anew at each call, so a second run on the same state would double them.
void DevChatState::seedDemo()
{
    const auto idOf = [this](const char *login, const char *name) {
        const QString l = QString::fromLatin1(login);
        if (const auto id = service.userIdByLogin(l))
            return *id;
        return service.addUser(l, l + QStringLiteral("@demo.test"), QString::fromLatin1(DevService::kDemoPassword),
                               QString::fromLatin1(name));
    };
    const qint64 alice = idOf("alice", "Alice Martin");
    const qint64 bob = idOf("bob", "Bob Okafor");
    const qint64 carol = idOf("carol", "Carol Nguyen");
    const qint64 dave = idOf("dave", "Dave Kowalski");
    const QDateTime now = service.now();

    // A long chat for paging: 1,000 messages, one a minute, ending an hour ago.
    const QDateTime start = now.addSecs(-3600 - 60 * 1000);
    const qint64 long_ = addConversation({alice, bob}, QStringLiteral("private"), {}, start);
    for (int i = 1; i <= 1000; ++i) {
        // Every third message is Bob's, 333 in all, the last of them number 999. As sending marks
        // a chat as read, Bob starts with one unread message, number 1000, and Alice with none.
        const qint64 from = (i % 3 == 0) ? bob : alice;
        addMessage(long_, from, QStringLiteral("Message %1 of our long chat").arg(i), QStringLiteral("text"), {},
                   start.addSecs(60 * i));
    }

    // The messages are added in the order of their times, because lists and previews follow the
    // order of adding. Alice wrote last, so the chat begins with one unread message for Carol.
    const qint64 ac = addConversation({alice, carol}, QStringLiteral("private"), {}, now.addSecs(-1800));
    addMessage(ac, carol, QStringLiteral("Hi Alice, are we still on for Friday?"), QStringLiteral("text"), {},
               now.addSecs(-1800));
    addMessage(ac, alice, QStringLiteral("Yes! 7 pm at the usual place."), QStringLiteral("text"), {},
               now.addSecs(-1700));

    // Alice comes first in the list and so becomes the group's creator, who may delete anyone's
    // messages in it.
    const qint64 group = addConversation({alice, bob, carol, dave}, QStringLiteral("group"),
                                         QStringLiteral("Weekend trip"), now.addSecs(-900));
    addMessage(group, dave, QStringLiteral("Who brings the tent?"), QStringLiteral("text"), {}, now.addSecs(-900));
    const qint64 reply =
        addMessage(group, bob, QStringLiteral("I will."), QStringLiteral("text"), {}, now.addSecs(-800));
    react(group, reply, alice, QStringLiteral("👍"));

    // A chat without Alice: her requests for it are answered with 403.
    const qint64 bd = addConversation({bob, dave}, QStringLiteral("private"), {}, now.addSecs(-300));
    addMessage(bd, dave, QStringLiteral("Did you get the tickets?"), QStringLiteral("text"), {}, now.addSecs(-300));
}

// Needs the four accounts that seedDemo creates, so it has to run after it.
void DevChatState::seedDemoPeopleAndChannels()
{
    const auto idOf = [this](const char *login) {
        return service.userIdByLogin(QString::fromLatin1(login)).value_or(0);
    };
    const qint64 alice = idOf("alice");
    const qint64 bob = idOf("bob");
    const qint64 carol = idOf("carol");
    const qint64 dave = idOf("dave");
    // A login that was not found reads as 0. One missing account skips the whole step, so no phone
    // numbers or channel are left half set up.
    if (!alice || !bob || !carol || !dave)
        return;
    const QDateTime now = service.now();

    // Numbers to find people by; dave keeps his hidden.
    service.users[bob].phone = QStringLiteral("+1 555 0102");
    service.users[carol].phone = QStringLiteral("+1 555 0103");
    service.users[dave].phone = QStringLiteral("+1 555 0104");
    service.users[dave].hidePhone = true;

    // Alice's channel with a few posts; bob finds it under Discover.
    const qint64 news =
        addConversation({alice, carol}, QStringLiteral("channel"), QStringLiteral("Trail Notes"), now.addSecs(-7200));
    // addConversation takes no user name or description, so both are set on the stored entry
    // afterwards. Alice is listed first and is therefore the one who can post; Carol has joined,
    // and Bob can read the channel without being a member.
    conversations[news].username = QStringLiteral("trail_notes");
    conversations[news].description = QStringLiteral("Routes, weather and gear for weekend hikes.");
    // Oldest first again, and all from Alice, as the channel has no other posters.
    addMessage(news, alice, QStringLiteral("Welcome to Trail Notes!"), QStringLiteral("text"), {}, now.addSecs(-7200));
    addMessage(news, alice, QStringLiteral("Saturday: the ridge loop, 14 km, start 8 am."), QStringLiteral("text"), {},
               now.addSecs(-5400));
    addMessage(news, alice, QStringLiteral("Rain expected after 3 pm, pack a shell."), QStringLiteral("text"), {},
               now.addSecs(-3600));
}
