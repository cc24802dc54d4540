#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// What the status line under a conversation's title is made from. The kind
// flags are the current ones (updated by every messages result).
struct ChatStatusFacts {
    bool isGroup = false;
    bool isChannel = false;
    // The count the state keeps; the one the screen was opened with stands in
    // when it is missing.
    std::optional<qint64> memberCount{};
    std::optional<qint64> openedMemberCount{};
    std::optional<bool> peerOnline{};
    std::optional<QDateTime> peerLastSeen{};
    std::optional<QString> peerPresence{};
};

// Channel: "Channel", "1 subscriber" or "<n> subscribers" (also for 0);
// group: "Group · Tap for settings"; one-to-one: the peer's last-seen label.
QString chatStatusLine(const ChatStatusFacts &facts, const QDateTime &now = QDateTime::currentDateTime());

// The status line is drawn in the online colour: a one-to-one chat whose peer
// is known to be online. Rooms are never online.
bool chatStatusOnline(const ChatStatusFacts &facts);
