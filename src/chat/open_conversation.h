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

class ChatChannels;
class ConversationRequests;
class ChatGroups;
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

// What is being written in a conversation: one for all its views.
struct ConversationComposer {
    QString draft;
    // The message being answered.
    std::optional<ChatMessage> replyTo;

    // The first line put in front of a reply: "↩ name: snippet".
    static QString replyQuote(const ChatMessage &replied);
    static QString replySnippet(const ChatMessage &replied);
    // The body of a send: the quote, a new line and the text.
    static QString quotedText(const ChatMessage &replied, const QString &text);
    static constexpr int kSnippetLimit = 80;
    static constexpr int kSnippetCut = 77;
};

// Tells the presence book what a reply said of the peer; true when that
// was news.
using PresenceNote = std::function<bool(qint64 conversationId, qint64 peerUserId, std::optional<bool> online,
                                        std::optional<QDateTime> lastSeenAt, std::optional<QString> text)>;

// What a conversation's object is made of: the chat service's parts, which
// outlive it.
struct ConversationParts {
    ChatLocalStore *store = nullptr;
    ConversationRequests *requests = nullptr;
    ChatChannels *channels = nullptr;
    ChatGroups *groups = nullptr;
    ConversationTimeline::Fetch fetch;
    // The conversation list's preview follows each message fetched or sent.
    std::function<void(qint64 conversationId, const ChatMessage &message)> preview;
    ChatOutbox *outbox = nullptr;
    PresenceBook *presence = nullptr;
    PresenceNote notePresence;
};

// One open conversation, shared by every view of it (the home pane and a
// pushed page of the same chat see one object): its timeline with the loads
// and the poll, its facts, what is being written, its sends and the verbs
// that change it (react, delete, clear, mute, leave, join, rename), each a
// request owned by the conversation: one still running when the last view
// goes ends with the object. Replies, the conversation list and the verbs
// update the facts here, once, and every view observes the change. Made by
// the ConversationRegistry, which gives each view a handle and frees the
// object a while after the last view and the last send are gone.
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
    // The conversation list's entry for this conversation (its lock, its
    // members' pictures).
    void applyListEntry(const Conversation &entry);
    // A group's name (and, with `avatar`, its picture) as a reply reports it.
    void noteGroup(const Conversation &group, bool avatar);
    // The peer's premium badge, as their profile has it.
    void notePeerPremium(bool premium);
    // A later opener: what it knows that the facts lack (the peer, the
    // creator).
    void noteOpener(const ConversationFacts &opener);
    // The peer's presence as the presence book has it; empty in a room or
    // while nothing is known.
    UserPresence presence() const;

    // ---- What is being written ----
    const ConversationComposer &composer() const { return m_composer; }
    void setDraft(const QString &text);
    void setReplyTo(std::optional<ChatMessage> message);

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

    // ---- Verbs; each fails as its request does ----
    // Loads (see ConversationTimeline::load, loadOlder) are the timeline's.
    // The reaction groups the service now holds, shown at once.
    QCoro::Task<QList<MessageReactionGroup>> react(qint64 messageId, QString emoji);
    // Deletes for everyone: the messages leave the list at once; those the
    // service kept come back, and are given. A refusal leaves the list
    // without them (a reload brings them back).
    QCoro::Task<QList<ChatMessage>> deleteMessages(QList<qint64> messageIds);
    // Empties the list at once, then clears the history for everyone.
    QCoro::Task<void> clearHistory();
    // The channel's muted state as the service reports it after the request.
    QCoro::Task<bool> setMuted(bool muted);
    QCoro::Task<void> leaveChannel();
    QCoro::Task<void> joinChannel();
    // A blank name sends nothing.
    QCoro::Task<void> renameGroup(QString name);

Q_SIGNALS:
    // The facts differ from `previous`.
    void factsChanged(const ConversationFacts &previous);
    // The peer's presence changed.
    void presenceChanged();
    void draftChanged(const QString &text);
    void replyToChanged();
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
    void setFacts(const ConversationFacts &facts);

    ConversationParts m_parts;
    const qint64 m_conversationId;
    // The verbs' requests: they end with the object.
    RequestScope m_requests;
    ConversationTimeline m_timeline;
    ConversationFacts m_opened;
    ConversationFacts m_facts;
    ConversationComposer m_composer;
    int m_views = 0;
    int m_pollers = 0;
    int m_sending = 0;
};
