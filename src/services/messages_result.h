#pragma once

#include "models/message.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The cursors of a message fetch; 0 means not given.
struct MessageCursors {
    qint64 beforeId = 0;
    qint64 afterId = 0;
    qint64 afterReactionId = 0;
    qint64 afterDeletionId = 0;
};

// The reply of one message fetch. Built once, never changed.
struct MessagesResult {
    QList<ChatMessage> messages; // as fetched, placeholders dropped
    std::optional<bool> peerOnline;
    std::optional<QDateTime> peerLastSeenAt; // local time
    std::optional<QString> peerPresence;
    QList<ReadReceiptMarker> readReceipts;
    bool isGroup = false;
    bool isChannel = false;
    bool canPost = true;
    std::optional<qint64> memberCount;
    bool subscribed = true;
    bool notificationsMuted = false;
    bool older = false;       // a page of older history (before_id, or the reply says so)
    bool incremental = false; // new messages and changes since the cursors
    bool hasMore = false;
    QList<QJsonObject> reactionUpdates;
    qint64 lastReactionId = 0;
    QList<qint64> deletedIds;
    bool cleared = false;
    qint64 lastDeletionId = 0;

    // Reads a whole reply. Throws TypeError when a list key or a cursor key
    // holds a value of the wrong kind, before anything is merged.
    static MessagesResult fromJson(const QJsonObject &json, bool incremental);
    // The merge mode of a reply to a fetch with these cursors.
    static MessagesResult fromReply(const QJsonObject &json, const MessageCursors &cursors);
};
