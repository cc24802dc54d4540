#include "dev_chat_state.h"
#include "dev_service.h"

#include <QJsonArray>

#include <algorithm>

namespace {
QString isoUtc(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// A cursor from the query: a positive decimal integer, else 0.
qint64 cursor(const DevRequest &req, const QString &key)
{
    bool ok = false;
    const qint64 v = req.queryValue(key).trimmed().toLongLong(&ok, 10);
    return ok && v > 0 ? v : 0;
}

bool isRecentlySeen(const QDateTime &lastSeen, const QDateTime &now)
{
    return lastSeen.isValid() && lastSeen.secsTo(now) < 75;
}
} // namespace

qint64 DevChatState::addConversation(const QList<qint64> &members, const QString &type, const QString &name)
{
    DevConversation c;
    c.id = service.nextId();
    c.type = type;
    c.name = name;
    c.members = members;
    c.createdBy = members.value(0);
    c.createdAt = c.updatedAt = service.now();
    conversations.insert(c.id, c);
    messages.insert(c.id, {});
    return c.id;
}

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
    conv->updatedAt = std::max(conv->updatedAt, m.createdAt);
    // The sender has read what they wrote.
    setReadMarker(conversationId, userId, m.id);
    return m.id;
}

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
    reactionEvents.append({service.nextId(), conversationId, messageId, 0});
}

void DevChatState::deleteMessage(qint64 conversationId, qint64 messageId)
{
    auto it = messages.find(conversationId);
    if (it == messages.end())
        return;
    const auto removed = it->removeIf([&](const DevChatMessage &m) { return m.id == messageId; });
    if (removed > 0)
        deletionEvents.append({service.nextId(), conversationId, messageId, 0});
}

void DevChatState::clearHistory(qint64 conversationId, qint64 userId)
{
    qint64 top = 0;
    for (const DevChatMessage &m : messages.value(conversationId))
        top = std::max(top, m.id);
    clearedUpTo.insert({conversationId, userId}, top);
    deletionEvents.append({service.nextId(), conversationId, 0, userId});
}

void DevChatState::setReadMarker(qint64 conversationId, qint64 userId, qint64 messageId)
{
    qint64 &marker = readMarkers[{conversationId, userId}];
    marker = std::max(marker, messageId);
}

namespace {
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
        out.append(QJsonObject{{QStringLiteral("emoji"), emoji},
                               {QStringLiteral("count"), g.first},
                               {QStringLiteral("mine"), g.second}});
    }
    return out;
}
} // namespace

// Conversations and message fetching with cursors.
void DevService::registerChatRoutes()
{
    const auto messageJson = [this](const DevChatMessage &m, qint64 viewer) {
        QJsonObject o{
            {QStringLiteral("id"), m.id},
            {QStringLiteral("conversation_id"), m.conversationId},
            {QStringLiteral("user_id"), m.userId},
            {QStringLiteral("body"), m.body},
            {QStringLiteral("type"), m.type},
            {QStringLiteral("created_at"), isoUtc(m.createdAt)},
            {QStringLiteral("reactions"), reactionGroups(m, viewer)},
        };
        if (users.contains(m.userId))
            o.insert(QStringLiteral("user"), userJson(users[m.userId], m.userId == viewer));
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
        return o;
    };

    // The messages a member sees: those after their own clearing of the history.
    const auto visibleMessages = [this](qint64 convId, qint64 viewer) {
        const qint64 hidden = chat.clearedUpTo.value({convId, viewer});
        QList<DevChatMessage> out;
        for (const DevChatMessage &m : chat.messages.value(convId)) {
            if (m.id > hidden)
                out.append(m);
        }
        return out;
    };

    const auto otherMember = [](const DevConversation &c, qint64 viewer) -> qint64 {
        for (qint64 id : c.members) {
            if (id != viewer)
                return id;
        }
        return 0;
    };

    const auto roomFields = [this, otherMember](const DevConversation &c, qint64 viewer, QJsonObject &o) {
        const bool channel = c.type == QLatin1String("channel");
        const bool canPost = !channel || c.createdBy == viewer || c.posters.contains(viewer);
        o.insert(QStringLiteral("type"), c.type);
        o.insert(QStringLiteral("is_group"), c.type == QLatin1String("group"));
        o.insert(QStringLiteral("is_channel"), channel);
        o.insert(QStringLiteral("can_post"), canPost);
        o.insert(QStringLiteral("member_count"), c.members.size());
        o.insert(QStringLiteral("subscribed"), c.members.contains(viewer));
        o.insert(QStringLiteral("notifications_muted"), c.muted.value(viewer));
        if (c.type == QLatin1String("private")) {
            const qint64 peer = otherMember(c, viewer);
            if (users.contains(peer)) {
                const DevUser &u = users[peer];
                const bool online = isRecentlySeen(u.lastSeen, now());
                o.insert(QStringLiteral("peer_online"), online);
                o.insert(QStringLiteral("peer_presence"), online ? QStringLiteral("online") : QStringLiteral("offline"));
                if (u.lastSeen.isValid())
                    o.insert(QStringLiteral("peer_last_seen_at"), isoUtc(u.lastSeen));
            }
        }
    };

    // Finds the conversation and checks that the caller is a member.
    const auto access = [this](const DevRequest &req, const DevConversation **out) -> std::optional<DevResponse> {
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

    apiAuthed("GET", QStringLiteral("/conversations"),
              [this, messageJson, visibleMessages, otherMember, roomFields](DevRequest &req) {
        QList<const DevConversation *> mine;
        for (const DevConversation &c : std::as_const(chat.conversations)) {
            if (c.members.contains(req.userId))
                mine.append(&c);
        }
        std::stable_sort(mine.begin(), mine.end(), [](const DevConversation *a, const DevConversation *b) {
            return a->updatedAt > b->updatedAt;
        });
        QJsonArray list;
        for (const DevConversation *c : std::as_const(mine)) {
            QJsonArray members;
            for (qint64 id : c->members) {
                if (users.contains(id))
                    members.append(userJson(users[id], id == req.userId));
            }
            QString name = c->name;
            if (c->type == QLatin1String("private")) {
                const qint64 peer = otherMember(*c, req.userId);
                if (users.contains(peer))
                    name = users[peer].name;
            }
            QJsonObject o{
                {QStringLiteral("id"), c->id},
                {QStringLiteral("name"), name},
                {QStringLiteral("users"), members},
                {QStringLiteral("created_by"), c->createdBy},
                {QStringLiteral("updated_at"), isoUtc(c->updatedAt)},
                {QStringLiteral("is_locked"), false},
                {QStringLiteral("is_unlocked"), true},
            };
            if (!c->avatarUrl.isEmpty())
                o.insert(QStringLiteral("avatar_url"), c->avatarUrl);
            roomFields(*c, req.userId, o);
            const QList<DevChatMessage> visible = visibleMessages(c->id, req.userId);
            const qint64 read = chat.readMarkers.value({c->id, req.userId});
            int unread = 0;
            for (const DevChatMessage &m : visible) {
                if (m.userId != req.userId && m.id > read)
                    ++unread;
            }
            o.insert(QStringLiteral("unread_count"), unread);
            if (!visible.isEmpty())
                o.insert(QStringLiteral("latest_message"), messageJson(visible.constLast(), req.userId));
            list.append(o);
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("conversations"), list}});
    });

    apiAuthed("GET", QStringLiteral("/conversations/{id}/messages"),
              [this, access, messageJson, visibleMessages, roomFields](DevRequest &req) {
        const DevConversation *conv = nullptr;
        if (auto refused = access(req, &conv))
            return *refused;
        const qint64 convId = conv->id;
        const qint64 beforeId = cursor(req, QStringLiteral("before_id"));
        const qint64 afterId = cursor(req, QStringLiteral("after_id"));
        const QList<DevChatMessage> visible = visibleMessages(convId, req.userId);

        QJsonObject reply;
        QList<DevChatMessage> page;
        bool hasMore = false;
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
            hasMore = newer.size() > chat.incrementalLimit;
            page = newer.mid(0, chat.incrementalLimit);
            reply.insert(QStringLiteral("incremental"), true);

            // Event cursors default to after_id: every id comes from one
            // increasing sequence, so later events have larger ids.
            qint64 afterReaction = cursor(req, QStringLiteral("after_reaction_id"));
            qint64 afterDeletion = cursor(req, QStringLiteral("after_deletion_id"));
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
                if (e.messageId > 0)
                    deleted.append(e.messageId);
                else if (e.clearedBy == req.userId)
                    cleared = true;
            }
            reply.insert(QStringLiteral("deleted_ids"), deleted);
            reply.insert(QStringLiteral("cleared"), cleared);
        } else {
            hasMore = visible.size() > chat.pageSize;
            page = visible.mid(std::max<qsizetype>(0, visible.size() - chat.pageSize));
        }

        QJsonArray list;
        for (const DevChatMessage &m : std::as_const(page))
            list.append(messageJson(m, req.userId));
        reply.insert(QStringLiteral("messages"), list);
        reply.insert(QStringLiteral("has_more"), hasMore);

        qint64 lastReaction = 0;
        for (const DevChatEvent &e : std::as_const(chat.reactionEvents)) {
            if (e.conversationId == convId)
                lastReaction = std::max(lastReaction, e.id);
        }
        qint64 lastDeletion = 0;
        for (const DevChatEvent &e : std::as_const(chat.deletionEvents)) {
            if (e.conversationId == convId && (e.messageId > 0 || e.clearedBy == req.userId))
                lastDeletion = std::max(lastDeletion, e.id);
        }
        reply.insert(QStringLiteral("last_reaction_id"), lastReaction);
        reply.insert(QStringLiteral("last_deletion_id"), lastDeletion);

        // Reading the newest page marks the conversation as read.
        if (beforeId == 0 && !visible.isEmpty())
            chat.setReadMarker(convId, req.userId, visible.constLast().id);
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
}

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
    const qint64 long_ = addConversation({alice, bob});
    const QDateTime start = now.addSecs(-3600 - 60 * 1000);
    for (int i = 1; i <= 1000; ++i) {
        const qint64 from = (i % 3 == 0) ? bob : alice;
        addMessage(long_, from, QStringLiteral("Message %1 of our long chat").arg(i), QStringLiteral("text"), {},
                   start.addSecs(60 * i));
    }

    const qint64 ac = addConversation({alice, carol});
    addMessage(ac, carol, QStringLiteral("Hi Alice, are we still on for Friday?"), QStringLiteral("text"), {},
               now.addSecs(-1800));
    addMessage(ac, alice, QStringLiteral("Yes! 7 pm at the usual place."), QStringLiteral("text"), {},
               now.addSecs(-1700));

    const qint64 group = addConversation({alice, bob, carol, dave}, QStringLiteral("group"),
                                         QStringLiteral("Weekend trip"));
    addMessage(group, dave, QStringLiteral("Who brings the tent?"), QStringLiteral("text"), {}, now.addSecs(-900));
    const qint64 reply = addMessage(group, bob, QStringLiteral("I will."), QStringLiteral("text"), {},
                                    now.addSecs(-800));
    react(group, reply, alice, QStringLiteral("👍"));

    const qint64 bd = addConversation({bob, dave});
    addMessage(bd, dave, QStringLiteral("Did you get the tickets?"), QStringLiteral("text"), {}, now.addSecs(-300));
}
