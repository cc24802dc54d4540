/*
 * Decides which copies stand for the same message and merges pages, changes, local sends, receipts
 * and reactions into new lists. The sign of the id carries the main distinction: above 0 is a
 * service copy, below 0 a local one. match() judges a pair, confirms() narrows that to local
 * copies, and dedupe() applies it across a list; both merge functions build on dedupe(). Nothing
 * is remembered between calls, so a result depends on the lists passed in and on their order.
 */
#include "chat/timeline_rules.h"

#include "utils/json_read.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cstdlib>

namespace {
bool hasKey(const std::optional<QString> &key)
{
    return key && !key->isEmpty();
}

bool isMedia(const ChatMessage &m)
{
    return m.isImage() || m.isFile() || m.isVideo();
}
} // namespace

// Certain signs are tested before guesses. Same needs an equal id or an equal client key; Likely
// rests on the same sender, a short time gap and one shared trait.
TimelineRules::Match TimelineRules::match(const ChatMessage &local, const ChatMessage &server)
{
    if (server.id() <= 0 || local.userId() != server.userId())
        return Match::None;
    if (local.id() == server.id())
        return Match::Same;
    // From here on only a local copy can match: two different service ids are two messages,
    // however alike they look.
    if (local.id() >= 0)
        return Match::None;
    if (hasKey(local.clientKey()) && server.clientKey() == local.clientKey())
        return Match::Same;
    // A service copy with a key of its own belongs to that send alone; the
    // guesses below are for copies the service reports without a key.
    if (hasKey(server.clientKey()))
        return Match::None;
    // The gap counts in both directions, as either time may be the earlier one. A gap of exactly
    // kMatchWindowSecs is already too long.
    if (std::abs(local.createdAt().secsTo(server.createdAt())) >= kMatchWindowSecs)
        return Match::None;
    if (local.isVoice() && server.isVoice())
        return Match::Likely;
    // The name must not be empty, or two unnamed uploads would pass for one.
    if (isMedia(local) && isMedia(server) && !local.displayFileName().isEmpty()
        && local.displayFileName() == server.displayFileName())
        return Match::Likely;
    if (!local.body().isEmpty() && local.body() == server.body())
        return Match::Likely;
    return Match::None;
}

bool TimelineRules::confirms(const ChatMessage &local, const ChatMessage &server)
{
    return local.id() < 0 && match(local, server) != Match::None;
}

// Unlike match(), this makes no guess from time or content, and takes ids of either sign.
bool TimelineRules::sameMessage(const ChatMessage &a, const ChatMessage &b)
{
    return a.id() == b.id() || (hasKey(a.clientKey()) && a.clientKey() == b.clientKey());
}

QList<ChatMessage> TimelineRules::withKnownKeys(QList<ChatMessage> page, const QList<ChatMessage> &shown)
{
    // The service reports some sends (uploads) without our client key. A
    // keyless copy of a message we already hold keyed keeps that key, or the
    // guesses in confirms() would take it for the next local send.
    QHash<qint64, QString> keys;
    for (const ChatMessage &m : shown) {
        if (m.id() > 0 && hasKey(m.clientKey()))
            keys.insert(m.id(), *m.clientKey());
    }
    if (keys.isEmpty())
        return page;
    for (ChatMessage &m : page) {
        if (hasKey(m.clientKey()))
            continue;
        const auto known = keys.constFind(m.id());
        if (known == keys.cend())
            continue;
        ChatMessageChanges changes;
        changes.clientKey = *known;
        m = m.copyWith(changes);
    }
    return page;
}

// Takes the list front to back, so its order decides what survives. With keyless messages of one
// sender, all "hi" and close in time, ids [-1, 10] give [10], while [10, -1, -2] give [10, -2]:
// copy 10 is used up by -1 and cannot absorb -2 as well.
QList<ChatMessage> TimelineRules::dedupe(const QList<ChatMessage> &list)
{
    QList<ChatMessage> out;
    out.reserve(list.size());
    QSet<qint64> seenIds;
    QSet<QString> seenKeys;
    // One service copy stands for one local send only, the oldest it matches.
    QSet<qint64> usedServerIds;
    // Local copies kept so far: without any, a service copy has none to
    // replace and the search is skipped (a long history is all service
    // copies, and searching for each made the pass quadratic).
    int locals = 0;
    for (const ChatMessage &m : list) {
        if (m.id() > 0) {
            // The first copy of an id wins, so a caller puts the one it wants kept in front.
            if (seenIds.contains(m.id()))
                continue;
            seenIds.insert(m.id());
            if (hasKey(m.clientKey()))
                seenKeys.insert(*m.clientKey());
            if (locals > 0) {
                // Searching from the front finds the oldest local send. It is removed and the
                // service copy goes to the end, not into the freed place.
                const auto local = std::find_if(out.begin(), out.end(),
                                                [&](const ChatMessage &o) { return o.id() < 0 && confirms(o, m); });
                if (local != out.end()) {
                    out.erase(local);
                    --locals;
                    usedServerIds.insert(m.id());
                }
            }
            out.append(m);
        } else {
            // A key already seen settles it without a guess. This also drops a keyed local send
            // that was appended to the list twice.
            if (hasKey(m.clientKey()) && seenKeys.contains(*m.clientKey()))
                continue;
            const auto server = std::find_if(out.cbegin(), out.cend(), [&](const ChatMessage &o) {
                return o.id() > 0 && !usedServerIds.contains(o.id()) && confirms(m, o);
            });
            if (server != out.cend()) {
                usedServerIds.insert(server->id());
                continue;
            }
            if (hasKey(m.clientKey()))
                seenKeys.insert(*m.clientKey());
            out.append(m);
            ++locals;
        }
    }
    return out;
}

QList<ChatMessage> TimelineRules::inServiceOrder(QList<ChatMessage> list)
{
    // Service copies ascend by id and local ones follow. Two local copies compare as equal, so the
    // stable sort keeps their given order: [12, -1, 10, -2] becomes [10, 12, -1, -2].
    const auto before = [](const ChatMessage &a, const ChatMessage &b) {
        const bool aLocal = a.id() <= 0;
        const bool bLocal = b.id() <= 0;
        if (aLocal != bLocal)
            return bLocal;
        return !aLocal && a.id() < b.id();
    };
    // Almost always in order already: one pass, no copy.
    if (!std::is_sorted(list.cbegin(), list.cend(), before))
        std::stable_sort(list.begin(), list.end(), before);
    return list;
}

QList<ChatMessage> TimelineRules::withLocalCopies(const QList<ChatMessage> &list, const QList<ChatMessage> &shown)
{
    QList<ChatMessage> out = list;
    for (const ChatMessage &m : shown) {
        if (m.id() < 0)
            out.append(m);
    }
    // With the local copies behind the service ones, dedupe() can drop those that a service copy
    // confirms.
    return dedupe(out);
}

QList<ChatMessage> TimelineRules::mergeFullPage(const QList<ChatMessage> &shown, const QList<ChatMessage> &page,
                                                const QList<qint64> &deletedIds, bool cleared)
{
    // A page asked for before a send can land after its confirmation: what
    // is shown beyond the page's newest stays.
    qint64 newest = 0;
    for (const ChatMessage &m : page)
        newest = std::max(newest, m.id());
    // Keys are restored before dedupe() runs, since it falls back on guesses for a keyless copy.
    QList<ChatMessage> list = withKnownKeys(page, shown);
    if (!cleared) {
        const QSet<qint64> gone(deletedIds.cbegin(), deletedIds.cend());
        // With a newest id of 20 and 21 deleted, shown 22 is kept but 21 is not. A shown 18
        // survives only if the page has it. An empty page leaves newest at 0, so shown service
        // copies stay unless deleted.
        for (const ChatMessage &m : shown) {
            if (m.id() > newest && !gone.contains(m.id()))
                list.append(m);
        }
    }
    return inServiceOrder(dedupe(withLocalCopies(list, shown)));
}

QList<ChatMessage> TimelineRules::unseen(const QList<ChatMessage> &shown, const QList<ChatMessage> &fetched)
{
    QSet<qint64> known;
    known.reserve(shown.size());
    for (const ChatMessage &m : shown)
        known.insert(m.id());
    QList<ChatMessage> fresh;
    for (const ChatMessage &m : fetched) {
        if (m.id() > 0 && !known.contains(m.id()))
            fresh.append(m);
    }
    return fresh;
}

QList<ChatMessage> TimelineRules::withoutIds(const QList<ChatMessage> &list, const QList<qint64> &ids)
{
    if (ids.isEmpty())
        return list;
    const QSet<qint64> gone(ids.cbegin(), ids.cend());
    QList<ChatMessage> out = list;
    out.removeIf([&](const ChatMessage &m) { return gone.contains(m.id()); });
    return out;
}

QList<ChatMessage> TimelineRules::mergeChanges(const QList<ChatMessage> &shown, const QList<ChatMessage> &fresh,
                                               const QList<qint64> &deletedIds, bool cleared)
{
    // A clear empties everything here, local sends and fresh messages included, whereas
    // mergeFullPage() still keeps local sends.
    if (cleared)
        return {};
    QList<ChatMessage> list = shown;
    if (!fresh.isEmpty()) {
        list.append(fresh);
        list = withLocalCopies(dedupe(list), shown);
    }
    // Deletions come last, so a message that is both fresh and deleted in the same call does not
    // stay.
    return withoutIds(list, deletedIds);
}

QList<ChatMessage> TimelineRules::withDeliveryTicks(const QList<ChatMessage> &list, qint64 me,
                                                    const QList<ReadReceiptMarker> &markers)
{
    // The furthest reader decides: with markers at 5 and 9, sent messages of `me` up to id 9
    // become delivered. Without markers this stays 0 and the list is returned as it came.
    qint64 highest = 0;
    for (const ReadReceiptMarker &m : markers)
        highest = std::max(highest, m.lastReadMessageId());
    if (highest <= 0)
        return list;
    const auto ticks = [&](const ChatMessage &m) {
        return m.userId() == me && m.id() > 0 && m.id() <= highest && m.sendStatus() == MessageSendStatus::sent;
    };
    // Checked first because the loop below detaches the list's storage even when it changes
    // nothing.
    if (std::none_of(list.cbegin(), list.cend(), ticks))
        return list;
    QList<ChatMessage> out = list;
    ChatMessageChanges delivered;
    delivered.sendStatus = MessageSendStatus::delivered;
    for (ChatMessage &m : out) {
        if (ticks(m))
            m = m.copyWith(delivered);
    }
    return out;
}

bool TimelineRules::sameReceipts(const QList<ReadReceiptMarker> &a, const QList<ReadReceiptMarker> &b)
{
    if (&a == &b)
        return true;
    if (a.size() != b.size())
        return false;
    // Compared position by position, so the same markers in another order count as different.
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].userId() != b[i].userId() || a[i].lastReadMessageId() != b[i].lastReadMessageId())
            return false;
    }
    return true;
}

QList<ChatMessage> TimelineRules::applyReactionUpdates(const QList<ChatMessage> &list,
                                                       const QList<QJsonObject> &updates)
{
    if (updates.isEmpty())
        return list;
    QList<ChatMessage> out = list;
    // Updates apply in order to the same list, so of two for one message the later decides. The
    // try block sits inside the loop, so an update that throws is skipped and the rest still
    // apply.
    for (const QJsonObject &update : updates) {
        try {
            QJsonValue idValue = update.value(QStringLiteral("message_id"));
            if (!JsonRead::isPresent(idValue))
                idValue = update.value(QStringLiteral("messageId"));
            const std::optional<qint64> id = JsonRead::integerOf(idValue);
            if (!id)
                continue;
            QList<MessageReactionGroup> groups;
            const QJsonValue reactions = update.value(QStringLiteral("reactions"));
            // A value of the wrong type skips the update and leaves the reactions alone. A list
            // that is not present goes on with no groups, and that empty set is what the message
            // is given.
            if (JsonRead::isPresent(reactions) && !reactions.isArray())
                continue;
            if (reactions.isArray()) {
                for (const QJsonValue &item : reactions.toArray()) {
                    if (!item.isObject())
                        continue;
                    // Caught per item, so one unreadable group is left out while the others still
                    // count.
                    try {
                        const MessageReactionGroup g = MessageReactionGroup::fromJson(item.toObject());
                        if (!g.emoji().isEmpty())
                            groups.append(g);
                    } catch (const std::exception &) {
                    }
                }
            }
            const auto found =
                std::find_if(out.begin(), out.end(), [&](const ChatMessage &m) { return m.id() == *id; });
            if (found == out.end())
                continue;
            ChatMessageChanges changes;
            changes.reactions = groups;
            *found = found->copyWith(changes);
        } catch (const std::exception &) {
        }
    }
    return out;
}
