#pragma once

#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"

#include <QHash>

// Users repeat through a reply (the signed-in user is a member of every
// chat, a sender signs every message): equal ones share one copy instead of
// one per appearance.
class UserInterner {
public:
    User intern(const User &user)
    {
        const auto it = m_seen.constFind(user.id());
        if (it != m_seen.constEnd() && *it == user)
            return *it;
        m_seen.insert(user.id(), user);
        return user;
    }
    ChatMessage intern(const ChatMessage &message)
    {
        if (!message.user())
            return message;
        return message.copyWithUser(intern(*message.user()));
    }
    Conversation intern(const Conversation &conversation)
    {
        ConversationData d = conversation.data();
        for (User &u : d.users)
            u = intern(u);
        if (d.latestMessage)
            d.latestMessage = intern(*d.latestMessage);
        return Conversation(std::move(d));
    }

private:
    QHash<qint64, User> m_seen;
};
