#pragma once

#include "chat/chat_outbox.h"
#include "chat/conversation_timeline.h"
#include "chat/messages_result.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class Conversation;

// What is known about one conversation: what its header, menus and
// composer show. One copy per open conversation.
struct ConversationFacts {
    QString title;
    std::optional<QString> avatarUrl;
    std::optional<bool> peerOnline;
    std::optional<QDateTime> peerLastSeen;
    std::optional<QString> peerPresence;
    bool peerIsPremium = false;
    bool canPost = true;
    bool subscribed = true;
    bool notificationsMuted = false;
    std::optional<qint64> memberCount;
    bool isGroup = false;
    bool isChannel = false;
    bool isLocked = false;
    // The members' pictures as the conversation list last had them, by user
    // id: fresher than the sender a message was fetched with.
    QHash<qint64, QString> memberAvatars;

    bool isRoom() const { return isGroup || isChannel; }
    bool operator==(const ConversationFacts &) const = default;
};

// One open conversation, shared by every view of it (the home pane and a
// pushed page of the same chat see one object): its timeline, its facts,
// the text being composed and its sends in the outbox. Replies and the
// conversation list update the facts here, once, and every view observes
// the change. Handed out by OpenConversations while a view holds it.
class OpenConversation : public QObject {
    Q_OBJECT
public:
    // Tells the conversation list what a reply said of the peer's presence.
    using PresenceNote =
        std::function<void(qint64 conversationId, std::optional<QDateTime> lastSeenAt, bool online, qint64 peerUserId)>;

    // `facts` are the first opener's; `peerId` is the other person of a
    // one-to-one chat (0 or less without one). The timeline and the outbox
    // are the chat service's and outlive the object.
    OpenConversation(ConversationTimeline *timeline, ChatOutbox *outbox, PresenceNote presence, qint64 conversationId,
                     ConversationFacts facts, qint64 peerId, QObject *parent = nullptr);
    ~OpenConversation() override;

    qint64 conversationId() const { return m_conversationId; }
    qint64 peerId() const { return m_peerId; }
    // A later opener that knows the peer when the first did not.
    void notePeer(qint64 peerId);
    ConversationTimeline &timeline() const { return *m_timeline; }

    // ---- Facts ----
    const ConversationFacts &facts() const { return m_facts; }
    // The one road by which facts change: a view's own request (rename,
    // mute, join) reports what the service now holds.
    void setFacts(const ConversationFacts &facts);
    // The conversation list's entry for this conversation (its lock, its
    // members' pictures).
    void applyListEntry(const Conversation &entry);

    // ---- The text being composed ----
    const QString &draft() const { return m_draft; }
    void setDraft(const QString &text);

    // ---- Sends ----
    ChatOutbox &outbox() const { return *m_outbox; }
    // The keys of this conversation's sends of a kind, oldest first.
    QList<QString> outboxKeys(OutboxSend::Kind kind) const;

    // Drops the object's hold on the timeline and the outbox; the registry
    // does this when the last view lets go.
    void detach();

Q_SIGNALS:
    // The facts differ from `previous`.
    void factsChanged(const ConversationFacts &previous);
    void draftChanged(const QString &text);
    // A load's reply was merged into the timeline and the facts taken from
    // it; `factsChanged` tells whether they differ from before.
    void replied(const MessagesResult &reply, const ConversationTimeline::Change &change, bool silent,
                 bool factsChanged);

private:
    void applyReply(const MessagesResult &reply, const ConversationTimeline::Change &change, bool silent);
    // The room and presence a reply reports, over `facts`.
    static ConversationFacts factsFromReply(ConversationFacts facts, const MessagesResult &reply);

    PresenceNote m_presence;
    const qint64 m_conversationId;
    qint64 m_peerId;
    QPointer<ConversationTimeline> m_timeline;
    QPointer<ChatOutbox> m_outbox;
    bool m_watching = false;
    ConversationFacts m_facts;
    QString m_draft;
};
