/*
 * Turns the facts about a conversation into the text under its title and the choice of the online
 * colour. The channel flag is tested before the group flag, so a chat with both set reads as a
 * channel.
 */
#include "utils/chat_status_line.h"

#include "utils/presence_label.h"

QString chatStatusLine(const ChatStatusFacts &facts, const QDateTime &now)
{
    if (facts.isChannel) {
        // Only a missing count falls through to the opened one; a kept 0 is used.
        const std::optional<qint64> count = facts.memberCount ? facts.memberCount : facts.openedMemberCount;
        if (!count)
            return QStringLiteral("Channel");
        if (*count == 1)
            return QStringLiteral("1 subscriber");
        return QString::number(*count) + QStringLiteral(" subscribers");
    }
    if (facts.isGroup)
        return QStringLiteral("Group \u00B7 Tap for settings");
    return formatLastSeenLabel(facts.peerLastSeen, facts.peerOnline.value_or(false), facts.peerPresence, now);
}

bool chatStatusOnline(const ChatStatusFacts &facts)
{
    if (facts.isGroup || facts.isChannel)
        return false;
    return facts.peerOnline.value_or(false);
}
