/*
 * Keeps one OpenConversation per id in m_open and lends it out through move-only handles, each
 * counted as a view. When a conversation reports itself idle, it stays for a grace period and is
 * then freed, its known messages moving to m_left, where the next open() picks them up. Reads and
 * writes of messages therefore ask m_open first and m_left only for an id that is not open.
 * closeAll() empties both and raises m_generation, so that a store read still under way drops its
 * result.
 */
#include "chat/conversation_registry.h"

#include "chat/chat_local_store.h"
#include "chat/timeline_rules.h"
#include "models/conversation.h"

#include <QTimer>

ConversationHandle::ConversationHandle(OpenConversation *conversation, std::optional<qint64> me)
    : m_conversation(conversation)
{
    conversation->addView(me);
}

// The view passes over without a new addView(): the source is left null, so its destructor gives
// nothing back and the view stays counted once.
ConversationHandle::ConversationHandle(ConversationHandle &&other) noexcept
    : m_conversation(std::exchange(other.m_conversation, nullptr))
    , m_polls(std::exchange(other.m_polls, false))
{
}

ConversationHandle &ConversationHandle::operator=(ConversationHandle &&other) noexcept
{
    // Moving onto itself would otherwise give up the very view it is to keep.
    if (this != &other) {
        reset();
        m_conversation = std::exchange(other.m_conversation, nullptr);
        m_polls = std::exchange(other.m_polls, false);
    }
    return *this;
}

ConversationHandle::~ConversationHandle()
{
    reset();
}

void ConversationHandle::setPolling(bool polls)
{
    // Only changes are passed on, so setting true twice tells the conversation once. Without a
    // conversation the wish is not remembered.
    if (!m_conversation || polls == m_polls)
        return;
    m_polls = polls;
    m_conversation->setViewPolls(polls);
}

void ConversationHandle::reset()
{
    // Both fields are cleared before removeView() runs, so a repeated reset() finds null and
    // cannot remove the view twice.
    if (OpenConversation *c = std::exchange(m_conversation, nullptr))
        c->removeView(std::exchange(m_polls, false));
}

ConversationRegistry::ConversationRegistry(ConversationParts parts,
                                           std::function<std::optional<Conversation>(qint64)> listEntry,
                                           QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    , m_listEntry(std::move(listEntry))
{
}

ConversationRegistry::~ConversationRegistry() = default;

ConversationHandle ConversationRegistry::open(qint64 conversationId, const ConversationFacts &facts,
                                              std::optional<qint64> me)
{
    OpenConversation *c = m_open.value(conversationId);
    if (c) {
        c->noteOpener(facts);
        return ConversationHandle(c, me);
    }
    // take() also removes the entry from m_left, so the messages have one holder while the
    // conversation is open; an id without an entry gives a default Held.
    c = new OpenConversation(m_parts, conversationId, facts, m_left.take(conversationId), this);
    connect(c, &OpenConversation::idle, this, [this, c] { onIdle(c); });
    m_open.insert(conversationId, c);
    // The list may know more than the opener did (a lock set since).
    if (const std::optional<Conversation> entry = m_listEntry ? m_listEntry(conversationId) : std::nullopt)
        c->applyListEntry(*entry);
    return ConversationHandle(c, me);
}

OpenConversation *ConversationRegistry::find(qint64 conversationId) const
{
    return m_open.value(conversationId);
}

void ConversationRegistry::onIdle(OpenConversation *conversation)
{
    const qint64 id = conversation->conversationId();
    // Pointers are compared, not just ids: after closeAll() the same id may already belong to a
    // newer object.
    if (m_open.value(id) != conversation) {
        // Left over from a sign-out: it goes with its last view.
        conversation->deleteLater();
        return;
    }
    // The conversation may be deleted before the timer fires; the pointer is then null and the
    // wait ends without effect.
    QPointer<OpenConversation> held(conversation);
    QTimer::singleShot(m_grace, this, [this, held] {
        // Opened again meanwhile (and perhaps idle again since, with a
        // grace of its own), or gone.
        if (held && held->views() == 0 && !held->sending() && m_open.value(held->conversationId()) == held)
            free(held);
    });
}

void ConversationRegistry::free(OpenConversation *conversation)
{
    const qint64 id = conversation->conversationId();
    // An unknown timeline is not kept, so messagesOf() goes on giving none for it instead of an
    // empty list.
    if (conversation->timeline().known())
        m_left.insert(id, conversation->timeline().held());
    m_open.remove(id);
    delete conversation;
    // Sent last, when find() no longer gives the conversation and messagesOf() already answers
    // from m_left.
    Q_EMIT freed(id);
}

// None means the messages are not known; an empty list means they are known to be empty.
std::optional<QList<ChatMessage>> ConversationRegistry::messagesOf(qint64 conversationId) const
{
    if (const OpenConversation *c = find(conversationId)) {
        if (!c->timeline().known())
            return std::nullopt;
        return c->timeline().messages();
    }
    const auto left = m_left.constFind(conversationId);
    if (left == m_left.cend() || !left->known)
        return std::nullopt;
    return left->messages;
}

void ConversationRegistry::cacheMessages(qint64 conversationId, const QList<ChatMessage> &messages)
{
    if (OpenConversation *c = find(conversationId)) {
        c->timeline().setMessages(messages);
        return;
    }
    ConversationTimeline::Held &left = m_left[conversationId];
    left.messages = messages;
    left.known = true;
    m_parts.store->saveMessages(conversationId, messages);
}

QCoro::Task<void> ConversationRegistry::readFromStore(qint64 conversationId, std::optional<qint64> me)
{
    if (OpenConversation *c = find(conversationId)) {
        QCoro::Task<bool> read = c->timeline().loadFromStore(me);
        co_await std::move(read);
        co_return;
    }
    if (messagesOf(conversationId))
        co_return;
    // Taken before the wait, during which the registry may be destroyed or closeAll() may run: if
    // m_generation goes from 4 to 5 meanwhile, the list read is dropped.
    QPointer<ConversationRegistry> self(this);
    const quint64 generation = m_generation;
    const std::optional<QList<ChatMessage>> disk = co_await m_parts.store->loadMessages(conversationId);
    // A view made meanwhile reads the store itself; a list held meanwhile is newer.
    if (!self || generation != m_generation || !disk || disk->isEmpty() || find(conversationId)
        || messagesOf(conversationId))
        co_return;
    ConversationTimeline::Held &left = m_left[conversationId];
    left.messages = TimelineRules::inServiceOrder(*disk);
    left.known = true;
}

// Conversations that are not open need nothing here: open() asks m_listEntry for their entry when
// it creates them.
void ConversationRegistry::applyList(const QList<Conversation> &list)
{
    if (m_open.isEmpty())
        return;
    for (const Conversation &c : list) {
        if (OpenConversation *open = m_open.value(c.id()))
            open->applyListEntry(c);
    }
}

void ConversationRegistry::closeAll()
{
    ++m_generation;
    m_left.clear();
    // m_open is emptied before the loop, so whatever the signals below reach finds no open
    // conversation, and a later onIdle() takes these objects as left over and deletes them.
    const QHash<qint64, OpenConversation *> open = std::exchange(m_open, {});
    for (OpenConversation *c : open) {
        if (c->views() == 0) {
            c->deleteLater();
            continue;
        }
        // A view still shows it: it empties instead of going, and goes with
        // its last handle.
        c->timeline().reset();
        Q_EMIT c->timeline().changed();
    }
}
