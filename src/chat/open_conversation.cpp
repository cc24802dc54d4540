/*
 * Holds what one open conversation knows and turns news from outside into signals for its views. A
 * timeline reply enters through applyReply(), which folds it into the facts, passes the peer's
 * presence on and then re-emits the reply. List entries and reported changes end in the same
 * setFacts(), so a value equal to the present one emits nothing. The outbox watch taken in the
 * constructor is given back by detach().
 */
#include "chat/open_conversation.h"

#include "models/conversation.h"

OpenConversation::OpenConversation(ConversationTimeline *timeline, ChatOutbox *outbox, PresenceNote presence,
                                   qint64 conversationId, ConversationFacts facts, qint64 peerId, QObject *parent)
    : QObject(parent)
    , m_presence(std::move(presence))
    , m_conversationId(conversationId)
    , m_peerId(peerId)
    , m_timeline(timeline)
    , m_outbox(outbox)
    , m_facts(std::move(facts))
{
    // Made before any view listens to the timeline: the facts are taken
    // from a reply before the views hear of it.
    connect(m_timeline, &ConversationTimeline::replied, this, &OpenConversation::applyReply);
    m_outbox->watch(conversationId);
    m_watching = true;
}

OpenConversation::~OpenConversation()
{
    detach();
}

void OpenConversation::detach()
{
    if (m_timeline)
        disconnect(m_timeline, nullptr, this, nullptr);
    // The flag pairs one unwatch() with the constructor's watch(). The registry's deleter detaches
    // at once and the destructor detaches again later; the second call must not unwatch twice.
    if (m_watching && m_outbox)
        m_outbox->unwatch(m_conversationId);
    m_watching = false;
}

void OpenConversation::notePeer(qint64 peerId)
{
    // The first known peer stays: from 0, a call with 7 stores 7, and a later 9 is ignored.
    if (m_peerId <= 0 && peerId > 0)
        m_peerId = peerId;
}

void OpenConversation::setFacts(const ConversationFacts &facts)
{
    if (facts == m_facts)
        return;
    const ConversationFacts previous = m_facts;
    m_facts = facts;
    Q_EMIT factsChanged(previous);
}

void OpenConversation::applyListEntry(const Conversation &entry)
{
    ConversationFacts next = m_facts;
    next.isLocked = entry.isLocked();
    // Rebuilt from empty, so a member who left or no longer has a picture drops out.
    next.memberAvatars.clear();
    for (const User &u : entry.users()) {
        const QString resolved = u.resolvedAvatarUrl();
        const QString url = resolved.isEmpty() ? u.avatarUrl().value_or(QString()) : resolved;
        if (!url.isEmpty())
            next.memberAvatars.insert(u.id(), url);
    }
    setFacts(next);
}

QList<QString> OpenConversation::outboxKeys(OutboxSend::Kind kind) const
{
    return m_outbox ? m_outbox->keys(m_conversationId, kind) : QList<QString>();
}

void OpenConversation::setDraft(const QString &text)
{
    if (text == m_draft)
        return;
    m_draft = text;
    Q_EMIT draftChanged(m_draft);
}

ConversationFacts OpenConversation::factsFromReply(ConversationFacts f, const MessagesResult &r)
{
    if (r.peerOnline)
        f.peerOnline = r.peerOnline;
    if (r.peerLastSeenAt)
        f.peerLastSeen = r.peerLastSeenAt;
    if (r.memberCount)
        f.memberCount = r.memberCount;
    if (r.peerPresence && !r.peerPresence->isEmpty())
        f.peerPresence = r.peerPresence;
    f.canPost = r.canPost;
    // A reply that is neither channel nor group leaves the room kind as it was.
    if (r.isChannel) {
        f.subscribed = r.subscribed;
        f.notificationsMuted = r.notificationsMuted;
        f.isChannel = true;
        f.isGroup = false;
    } else if (r.isGroup) {
        f.isGroup = true;
        f.isChannel = false;
    }
    return f;
}

void OpenConversation::applyReply(const MessagesResult &r, const ConversationTimeline::Change &change, bool silent)
{
    // Kept for the flag sent with replied(). By then setFacts() has already emitted
    // factsChanged(), and a slot that changed the facts again counts in the comparison too.
    const ConversationFacts before = m_facts;
    setFacts(factsFromReply(m_facts, r));
    // The home list shows the presence the chat learnt.
    if (!m_facts.isRoom() && m_peerId > 0 && r.peerOnline && m_presence)
        m_presence(m_conversationId, m_facts.peerLastSeen, *r.peerOnline, m_peerId);
    Q_EMIT replied(r, change, silent, !(before == m_facts));
}
