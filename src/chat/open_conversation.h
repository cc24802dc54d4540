#pragma once

#include "chat/chat_outbox.h"
#include "chat/conversation_timeline.h"
#include "chat/messages_result.h"
#include "chat/presence_book.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class Conversation;

// What is known about one conversation: what its header, menus and
// composer show. One copy per open conversation.
struct ConversationFacts {
    QString title;
    std::optional<QString> avatarUrl;
    // The other person of a one-to-one chat; 0 or less without one.
    qint64 peerId = 0;
    // The creator of a group or channel, where the opener knew it.
    std::optional<qint64> createdBy;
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

// Tells the presence book what a reply said of the peer; true when that
// was news.
using PresenceNote = std::function<bool(qint64 conversationId, qint64 peerUserId, std::optional<bool> online,
                                        std::optional<QDateTime> lastSeenAt, std::optional<QString> text)>;

// What a conversation's object is made of: the chat service's parts, which
// outlive it.
struct ConversationParts {
    ChatLocalStore *store = nullptr;
    ConversationTimeline::Fetch fetch;
    // The conversation list's preview follows each message fetched or sent.
    std::function<void(qint64 conversationId, const ChatMessage &message)> preview;
    ChatOutbox *outbox = nullptr;
    PresenceBook *presence = nullptr;
    PresenceNote notePresence;
};

// One open conversation, shared by every view of it (the home pane and a
// pushed page of the same chat see one object): its timeline with the loads
// and the poll, its facts, the text being composed and its sends. Replies
// and the conversation list update the facts here, once, and every view
// observes the change. Made by the ConversationRegistry, which gives each
// view a handle and frees the object a while after the last view and the
// last send are gone.
class OpenConversation : public QObject {
    Q_OBJECT
public:
    // `facts` are the first opener's; `held` what the conversation's
    // timeline held when its object last went.
    OpenConversation(const ConversationParts &parts, qint64 conversationId, ConversationFacts facts,
                     ConversationTimeline::Held held, QObject *parent = nullptr);
    ~OpenConversation() override;

    qint64 conversationId() const { return m_conversationId; }
    ConversationTimeline &timeline() { return m_timeline; }
    const ConversationTimeline &timeline() const { return m_timeline; }

    // ---- Facts ----
    const ConversationFacts &facts() const { return m_facts; }
    // The facts as the first opener gave them: what the views go by where
    // the kind they were opened with counts.
    const ConversationFacts &openedWith() const { return m_opened; }
    // The one road by which facts change: a view's own request (rename,
    // mute, join) reports what the service now holds.
    void setFacts(const ConversationFacts &facts);
    // The conversation list's entry for this conversation (its lock, its
    // members' pictures).
    void applyListEntry(const Conversation &entry);
    // A later opener: what it knows that the facts lack (the peer, the
    // creator).
    void noteOpener(const ConversationFacts &opener);
    // The peer's presence as the presence book has it; empty in a room or
    // while nothing is known.
    UserPresence presence() const;

    // ---- The text being composed ----
    const QString &draft() const { return m_draft; }
    void setDraft(const QString &text);

    // ---- Views ----
    // How many views show it now.
    int views() const { return m_views; }
    // True while a send of it travels: the object stays for it.
    bool sending() const { return m_sending > 0; }

    // ---- Sends ----
    // Hands a send to the outbox and shows its optimistic copy here; the
    // copy (for a location only its key).
    ChatMessage send(OutboxSend send, const User &me);
    // Delivers what the outbox keeps under the key; see ChatOutbox::deliver.
    QCoro::Task<OutboxOutcome> deliver(QString clientKey, bool holdLocked = false);
    bool showFailed(qint64 localId, const QString &clientKey);
    ChatOutbox &outbox() const { return *m_parts.outbox; }
    // The keys of this conversation's sends of a kind, oldest first.
    QList<QString> outboxKeys(OutboxSend::Kind kind) const;

Q_SIGNALS:
    // The facts differ from `previous`.
    void factsChanged(const ConversationFacts &previous);
    // The peer's presence changed.
    void presenceChanged();
    void draftChanged(const QString &text);
    // A load's reply was merged into the timeline and the facts taken from
    // it; `factsChanged` tells whether they differ from before.
    void replied(const MessagesResult &reply, const ConversationTimeline::Change &change, bool silent,
                 bool factsChanged);
    // No view shows it and no send travels: the registry may let it go.
    void idle();

private:
    friend class ConversationHandle;
    // A view starts or stops showing it; `polls` counts it among those that
    // want the poll.
    void addView(std::optional<qint64> me);
    void removeView(bool polls);
    void setViewPolls(bool polls);

    void applyReply(const MessagesResult &reply, const ConversationTimeline::Change &change, bool silent);
    // The room and presence a reply reports, over `facts`.
    static ConversationFacts factsFromReply(ConversationFacts facts, const MessagesResult &reply);
    void noteIfIdle();

    ConversationParts m_parts;
    const qint64 m_conversationId;
    ConversationTimeline m_timeline;
    ConversationFacts m_opened;
    ConversationFacts m_facts;
    QString m_draft;
    int m_views = 0;
    int m_pollers = 0;
    int m_sending = 0;
};
