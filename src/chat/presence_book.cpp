/*
 * Keeps one presence record per user id, fed by two sources whose news can arrive in either order.
 * note() merges a conversation's reply and marks the person as newer than the list; noteList()
 * accepts a list's word where it differs from the list's previous one, and then removes the mark.
 * laidOver() reads the marks to decide which list rows to rewrite. set() collects the ids that
 * really changed, so changed() goes out at most once per call, after the maps are up to date.
 */
#include "chat/presence_book.h"

#include "models/conversation.h"

namespace {
// Two absent times are equal; an absent and a present one are not.
bool sameMillisecond(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->toMSecsSinceEpoch() == b->toMSecsSinceEpoch();
}
} // namespace

bool UserPresence::operator==(const UserPresence &other) const
{
    return online == other.online && text == other.text && sameMillisecond(lastSeen, other.lastSeen);
}

PresenceBook::PresenceBook(QObject *parent) : QObject(parent) {}

std::optional<UserPresence> PresenceBook::of(qint64 userId) const
{
    const auto it = m_people.constFind(userId);
    if (it == m_people.cend())
        return std::nullopt;
    return *it;
}

void PresenceBook::set(qint64 userId, const UserPresence &presence, QSet<qint64> &changed)
{
    const auto it = m_people.find(userId);
    if (it != m_people.end() && *it == presence)
        return;
    m_people.insert(userId, presence);
    changed.insert(userId);
}

bool PresenceBook::note(qint64 userId, std::optional<bool> online, std::optional<QDateTime> lastSeen,
                        std::optional<QString> text)
{
    if (userId <= 0)
        return false;
    // Merged in a copy, so that set() can compare the result with the stored record and report
    // only a real difference.
    UserPresence next = m_people.value(userId);
    if (online)
        next.online = online;
    if (lastSeen)
        next.lastSeen = lastSeen;
    if (text && !text->isEmpty())
        next.text = text;
    QSet<qint64> changed;
    set(userId, next, changed);
    if (changed.isEmpty())
        return false;
    // Marked before the signal, so a slot that calls laidOver() already gets the new presence.
    m_newerThanList.insert(userId);
    Q_EMIT this->changed(changed);
    return true;
}

void PresenceBook::noteOpened(qint64 userId, const UserPresence &presence)
{
    // Sets no mark in m_newerThanList: what an opener brought is not laid over the list's rows.
    if (userId <= 0 || m_people.contains(userId))
        return;
    QSet<qint64> changed;
    set(userId, presence, changed);
    if (!changed.isEmpty())
        Q_EMIT this->changed(changed);
}

void PresenceBook::noteList(const QList<Conversation> &list, qint64 me)
{
    QSet<qint64> changed;
    for (const Conversation &c : list) {
        if (c.isRoom())
            continue;
        const std::optional<User> peer = c.otherUser(me);
        if (!peer)
            continue;
        UserPresence said;
        said.online = c.peerIsOnline(me);
        said.lastSeen = c.peerLastSeen(me);
        // Compared with the list's own last word, not with m_people. If the list said offline, a
        // reply then said online and the list repeats offline with the same time, online stands. A
        // list with a later last-seen time is news and replaces it.
        const auto before = m_fromList.find(peer->id());
        if (before != m_fromList.end() && *before == said)
            continue; // no news of this peer: what a conversation learnt stands
        // Stored before the text is filled in below; otherwise the next list, which carries no
        // text, would look like news.
        m_fromList.insert(peer->id(), said);
        m_newerThanList.remove(peer->id());
        // The list has no word of its own; the conversation's stays.
        said.text = m_people.value(peer->id()).text;
        set(peer->id(), said, changed);
    }
    if (!changed.isEmpty())
        Q_EMIT this->changed(changed);
}

void PresenceBook::clear()
{
    m_people.clear();
    m_fromList.clear();
    m_newerThanList.clear();
}

Conversation PresenceBook::laidOver(const Conversation &entry, std::optional<qint64> me) const
{
    if (!me || entry.isRoom() || m_newerThanList.isEmpty())
        return entry;
    const std::optional<User> peer = entry.otherUser(*me);
    if (!peer || !m_newerThanList.contains(peer->id()))
        return entry;
    const UserPresence p = m_people.value(peer->id());
    // Without a known flag the member's own is used, so the flag alone never causes a rewrite of
    // the member.
    const bool online = p.online.value_or(peer->isOnline());
    // With no time known the entry's stays, so only the flag can differ.
    const auto timeDiffers = [&](const std::optional<QDateTime> &current) {
        return p.lastSeen && !sameMillisecond(current, p.lastSeen);
    };
    bool memberChanged = false;
    QList<User> users = entry.users();
    for (User &u : users) {
        if (u.id() != peer->id() || (u.isOnline() == online && !timeDiffers(u.lastSeenAt())))
            continue;
        UserChanges changes;
        changes.isOnline = online;
        changes.lastSeenAt = p.lastSeen;
        u = u.copyWith(changes);
        memberChanged = true;
    }
    if (entry.peerOnline() == p.online && !timeDiffers(entry.peerLastSeenAt()) && !memberChanged)
        return entry;
    ConversationChanges changes;
    changes.users = users;
    changes.peerOnline = p.online;
    changes.peerLastSeenAt = p.lastSeen;
    return entry.copyWith(changes);
}

QList<Conversation> PresenceBook::laidOver(const QList<Conversation> &list, std::optional<qint64> me) const
{
    if (!me || m_newerThanList.isEmpty())
        return list;
    QList<Conversation> out = list;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const Conversation &entry = list.at(i);
        Conversation over = laidOver(entry, me);
        // The address of data() tells a rewritten entry from one handed back as it was. Assigning
        // only rewritten entries lets `out` share its storage with `list` until the first real
        // change.
        if (&over.data() != &entry.data())
            out[i] = std::move(over);
    }
    return out;
}
