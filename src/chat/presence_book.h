#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class Conversation;

// What the service last said of one person's presence.
struct UserPresence {
    std::optional<bool> online;
    std::optional<QDateTime> lastSeen;
    // The service's own word for it ("online", "away"), where it gave one.
    std::optional<QString> text;

    // Times count to the millisecond.
    bool operator==(const UserPresence &other) const;
};

// The one record of people's presence, by user id: what the conversation
// list and the replies of open one-to-one conversations last said of each
// peer. An open conversation's header reads it here, and the home list lays
// what the conversations learnt since the list was read over its rows. Each
// source counts when it has news: a list that says of someone what it said
// before leaves what a conversation learnt since.
class PresenceBook : public QObject {
    Q_OBJECT
public:
    explicit PresenceBook(QObject *parent = nullptr);

    std::optional<UserPresence> of(qint64 userId) const;

    // An open conversation's reply: what it gave of the peer's flag, time
    // and word (what it left out stays as known); true when that was news.
    bool note(qint64 userId, std::optional<bool> online, std::optional<QDateTime> lastSeen,
              std::optional<QString> text);
    // What an opener knew of someone the book knows nothing of yet.
    void noteOpened(qint64 userId, const UserPresence &presence);
    // A conversation list, as read from the service or the store: each
    // one-to-one entry's peer, for the signed-in user `me`.
    void noteList(const QList<Conversation> &list, qint64 me);
    // Sign-out: everything known goes.
    void clear();

    // `list` with what conversations learnt since the list was read laid
    // over its one-to-one entries (the same list when they learnt nothing).
    QList<Conversation> laidOver(const QList<Conversation> &list, std::optional<qint64> me) const;
    Conversation laidOver(const Conversation &entry, std::optional<qint64> me) const;

Q_SIGNALS:
    // What is known of these people changed.
    void changed(const QSet<qint64> &userIds);

private:
    void set(qint64 userId, const UserPresence &presence, QSet<qint64> &changed);

    QHash<qint64, UserPresence> m_people;
    // What the list last said of each peer.
    QHash<qint64, UserPresence> m_fromList;
    // People whose presence a conversation learnt after the list last
    // changed it.
    QSet<qint64> m_newerThanList;
};
