#include "chat/open_conversations.h"

#include "models/conversation.h"

OpenConversations::OpenConversations(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts)) {}

OpenConversations::~OpenConversations()
{
    // Views still holding an object keep it; it no longer hears of lists.
    for (const std::weak_ptr<OpenConversation> &held : std::as_const(m_open)) {
        if (const std::shared_ptr<OpenConversation> c = held.lock())
            c->detach();
    }
}

std::shared_ptr<OpenConversation> OpenConversations::open(qint64 conversationId, const ConversationFacts &facts,
                                                          qint64 peerId)
{
    if (std::shared_ptr<OpenConversation> held = find(conversationId)) {
        held->notePeer(peerId);
        return held;
    }
    QPointer<OpenConversations> self(this);
    // The last view to let go may do so inside one of the object's own
    // signals: it is deleted on a later turn, its holds dropped at once.
    auto *object = new OpenConversation(&m_parts.timelineOf(conversationId), m_parts.outbox, m_parts.presence,
                                        conversationId, facts, peerId);
    // The list may know more than the opener did (a lock set since).
    if (const std::optional<Conversation> entry = m_parts.listEntry ? m_parts.listEntry(conversationId) : std::nullopt)
        object->applyListEntry(*entry);
    std::shared_ptr<OpenConversation> made(object, [self, conversationId](OpenConversation *c) {
        if (self) {
            const auto it = self->m_open.constFind(conversationId);
            if (it != self->m_open.constEnd() && it->expired())
                self->m_open.erase(it);
        }
        c->detach();
        c->deleteLater();
    });
    m_open.insert(conversationId, made);
    return made;
}

std::shared_ptr<OpenConversation> OpenConversations::find(qint64 conversationId) const
{
    return m_open.value(conversationId).lock();
}

void OpenConversations::applyList(const QList<Conversation> &list)
{
    if (m_open.isEmpty())
        return;
    for (const Conversation &c : list) {
        if (!m_open.contains(c.id()))
            continue;
        if (const std::shared_ptr<OpenConversation> held = find(c.id()))
            held->applyListEntry(c);
    }
}
