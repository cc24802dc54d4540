#pragma once

#include "chat/open_conversation.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>

// Gives out the one OpenConversation of a conversation id while any view
// holds it, and lets it go when the last view does (its timeline stays with
// the chat service). Kept by the chat service, which tells it each new
// conversation list.
class OpenConversations : public QObject {
    Q_OBJECT
public:
    // What the objects are made of: the chat service's parts.
    struct Parts {
        std::function<ConversationTimeline &(qint64 conversationId)> timelineOf;
        ChatOutbox *outbox = nullptr;
        OpenConversation::PresenceNote presence;
        // The conversation list's entry, when the list holds one.
        std::function<std::optional<Conversation>(qint64 conversationId)> listEntry;
    };

    explicit OpenConversations(Parts parts, QObject *parent = nullptr);
    ~OpenConversations() override;

    // The conversation's object; made from `facts` (the opener's) when no
    // view holds one.
    std::shared_ptr<OpenConversation> open(qint64 conversationId, const ConversationFacts &facts, qint64 peerId);
    // The object a view holds now; none when no view does.
    std::shared_ptr<OpenConversation> find(qint64 conversationId) const;
    int size() const { return int(m_open.size()); }

    // The chat service's list changed: each open conversation takes its entry.
    void applyList(const QList<Conversation> &list);

private:
    Parts m_parts;
    QHash<qint64, std::weak_ptr<OpenConversation>> m_open;
};
