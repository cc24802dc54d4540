#pragma once

#include "models/message.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The rules of one conversation's message list, kept by each conversation's
// timeline: when two copies are one message,
// deduplication, order, and how a page, new messages, deletions and
// "cleared" change a list. No state and no requests: each rule takes the
// list and gives the new one.
class TimelineRules {
public:
    // A keyless service copy within this many seconds of a local send may be
    // taken for it.
    static constexpr qint64 kMatchWindowSecs = 120;

    // How strongly a service copy stands for a local send.
    enum class Match {
        None,
        // Same id, or the same client key: certainly one message.
        Same,
        // A keyless service copy that looks like the local send (same user,
        // within the window, same body, file name or both voice notes).
        Likely,
    };
    // The one matching rule. `local` is the client's copy (any id), `server`
    // the service's (id above 0).
    static Match match(const ChatMessage &local, const ChatMessage &server);
    // Whether the service's message `server` confirms the local `local`.
    static bool confirms(const ChatMessage &local, const ChatMessage &server);
    // Whether two entries of a list are the same message for certain.
    static bool sameMessage(const ChatMessage &a, const ChatMessage &b);

    // One copy of each message: service ids once, a local copy gone once its
    // service copy is there (one service copy stands for one send only).
    static QList<ChatMessage> dedupe(const QList<ChatMessage> &list);
    // The service's order: its messages by id, the local copies after them
    // in the order they were made.
    static QList<ChatMessage> inServiceOrder(QList<ChatMessage> list);
    // The page with the client keys `shown` already knows for its ids: the
    // service reports uploads without our key.
    static QList<ChatMessage> withKnownKeys(QList<ChatMessage> page, const QList<ChatMessage> &shown);
    // `list` followed by the local copies of `shown`, deduplicated.
    static QList<ChatMessage> withLocalCopies(const QList<ChatMessage> &list, const QList<ChatMessage> &shown);

    // A full page over what is shown. What is shown beyond the page's newest
    // (a send confirmed after the page was asked for) stays unless the page
    // deletes it or clears the chat; local copies stay. In service order.
    static QList<ChatMessage> mergeFullPage(const QList<ChatMessage> &shown, const QList<ChatMessage> &page,
                                            const QList<qint64> &deletedIds, bool cleared);
    // New messages, deletions and "cleared" of an incremental reply over what
    // is shown. "Cleared" keeps nothing but local copies still under way.
    static QList<ChatMessage> mergeChanges(const QList<ChatMessage> &shown, const QList<ChatMessage> &fresh,
                                           const QList<qint64> &deletedIds, bool cleared);
    // The service's messages among `fetched` that `shown` lacks.
    static QList<ChatMessage> unseen(const QList<ChatMessage> &shown, const QList<ChatMessage> &fetched);
    static QList<ChatMessage> withoutIds(const QList<ChatMessage> &list, const QList<qint64> &ids);

    // Own sends the peer has read up to the highest marker show "delivered"
    // (never "read"); the same list when nothing changes.
    static QList<ChatMessage> withDeliveryTicks(const QList<ChatMessage> &list, qint64 me,
                                                const QList<ReadReceiptMarker> &markers);

    static bool sameReceipts(const QList<ReadReceiptMarker> &a, const QList<ReadReceiptMarker> &b);
    static QList<ChatMessage> applyReactionUpdates(const QList<ChatMessage> &list, const QList<QJsonObject> &updates);
};
