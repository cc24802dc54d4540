#pragma once

#include "chat/open_conversation.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class ConversationRegistry;

// One view's hold on an open conversation: while it lives the view counts
// among those that show it. Moved, never copied.
class ConversationHandle {
public:
    ConversationHandle() = default;
    ConversationHandle(ConversationHandle &&other) noexcept;
    ConversationHandle &operator=(ConversationHandle &&other) noexcept;
    ConversationHandle(const ConversationHandle &) = delete;
    ConversationHandle &operator=(const ConversationHandle &) = delete;
    ~ConversationHandle();

    OpenConversation *get() const { return m_conversation.data(); }
    OpenConversation *operator->() const { return m_conversation.data(); }
    OpenConversation &operator*() const { return *m_conversation; }
    explicit operator bool() const { return !m_conversation.isNull(); }

    // This view takes part in the conversation's poll (or no longer).
    void setPolling(bool polls);
    // Lets go now.
    void reset();

private:
    friend class ConversationRegistry;
    ConversationHandle(OpenConversation *conversation, std::optional<qint64> me);

    QPointer<OpenConversation> m_conversation;
    bool m_polls = false;
};

// Gives out the one OpenConversation of a conversation id, to as many views
// as show it, each through a handle. When the last handle goes and no send
// of it travels, the object is freed after a short grace (a chat opened
// again meanwhile finds it as it was); what its timeline held stays here,
// so opening it later shows that at once. Sign-out frees all. Kept by the
// chat service, which tells it each new conversation list.
class ConversationRegistry : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kGrace{5000};

    // `listEntry` gives the conversation list's entry, when the list holds one.
    ConversationRegistry(ConversationParts parts,
                         std::function<std::optional<Conversation>(qint64 conversationId)> listEntry,
                         QObject *parent = nullptr);
    ~ConversationRegistry() override;

    // A hold on the conversation's object for a view of the user `me`; made
    // from `facts` (the opener's) when none lives.
    ConversationHandle open(qint64 conversationId, const ConversationFacts &facts = {},
                            std::optional<qint64> me = std::nullopt);
    // The object that lives now; none when none does.
    OpenConversation *find(qint64 conversationId) const;
    // Objects alive now.
    int size() const { return int(m_open.size()); }
    void setGrace(std::chrono::milliseconds grace) { m_grace = grace; }

    // The conversation's messages, live or as they were left; none while it
    // has none.
    std::optional<QList<ChatMessage>> messagesOf(qint64 conversationId) const;
    // Stores `messages` as the conversation's list (the store too).
    void cacheMessages(qint64 conversationId, const QList<ChatMessage> &messages);
    // The store's copy of a conversation that holds nothing yet.
    QCoro::Task<void> readFromStore(qint64 conversationId, std::optional<qint64> me);

    // The chat service's list changed: each open conversation takes its entry.
    void applyList(const QList<Conversation> &list);
    // Sign-out, or another user: every object goes (one a view still holds
    // empties and goes with its last handle), and what they left is forgotten.
    void closeAll();

Q_SIGNALS:
    // The object of a conversation went.
    void freed(qint64 conversationId);

private:
    void onIdle(OpenConversation *conversation);
    void free(OpenConversation *conversation);

    ConversationParts m_parts;
    std::function<std::optional<Conversation>(qint64)> m_listEntry;
    QHash<qint64, OpenConversation *> m_open;
    // What the timelines of freed conversations held.
    QHash<qint64, ConversationTimeline::Held> m_left;
    std::chrono::milliseconds m_grace = kGrace;
    // Bumped by closeAll: a store read begun before drops its result.
    quint64 m_generation = 0;
};
