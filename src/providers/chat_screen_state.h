#pragma once

#include "models/confirm_spec.h"
#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"
#include "providers/chat_attach_flow.h"
#include "chat/conversation_timeline.h"
#include "net/request_scope.h"
#include "chat/open_conversation.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ChatConversationMenu;
class ChatMessageActions;
class ChatOutbox;
class ChatService;
class NotificationService;
class QTimer;
class TranslateService;
class VoiceNoteRecording;
struct VoiceRecordingResult;

// ---- Attachments: what the chat screen hands over and gets back ----
// One attachment waiting for the service's confirmation (kept after a
// failure so that "Retry" can send it again).
struct PendingAttachmentUpload {
    std::optional<QString> filePath;
    std::optional<QByteArray> bytes;
    QString filename;
    QString mime;
    QString body;
    bool isImage = false;
    QString type;
};
// What an opener tells the chat screen about the conversation. Fixed for the
// life of the screen; the facts seed the conversation's object when no other
// view holds it.
struct ChatScreenArgs {
    qint64 conversationId = 0;
    qint64 peerId = 0;       // 0 or less without a peer
    ConversationFacts facts; // as the opener knows them
    std::optional<qint64> createdBy;
    bool embedded = false;

    // As the home screen opens a conversation: a pushed page, or its pane.
    static ChatScreenArgs fromConversation(const Conversation &c, std::optional<qint64> myUserId, bool embedded);
};

// What one chat screen holds of its own: the reply target, the selection and
// the translations shown. The conversation itself (its timeline with the
// loads and the 500 ms poll, its facts, the text being composed, its sends)
// is the OpenConversation every view of it shares; the state observes it.
// Sends are handed to the service's outbox, which settles the cache whether
// or not the screen is still open; the screen shows their progress and
// outcome in the timeline. No widgets: the chat screen renders it and
// forwards input. changed() names the parts of the screen to render again.
class ChatScreenState : public QObject {
    Q_OBJECT
public:
    using UserSource = std::function<std::optional<User>()>;
    // Asks for the chat-lock PIN; none when cancelled.
    using PinPrompt = std::function<QCoro::Task<std::optional<QString>>()>;
    // Asks a confirmation; false when cancelled or dismissed.
    using ConfirmPrompt = std::function<QCoro::Task<bool>(ConfirmSpec)>;

    // The parts of the screen a change concerns.
    enum class Part {
        Header = 0x1, // title, presence, lock, selection count
        List = 0x2,   // the messages as a whole, the load error, older history
        Footer = 0x4, // reply bar, composer or join bar, drops
        Rows = 0x8,   // some messages in place (rowsUpdated names them)
        All = Header | List | Footer,
    };
    Q_DECLARE_FLAGS(Parts, Part)
    Q_FLAG(Parts)

    static constexpr int kPollIntervalMs = ConversationTimeline::kPollIntervalMs;
    static constexpr int kServerRetryDelayMs = 400;
    static constexpr int kSnippetLimit = 80;
    static constexpr int kSnippetCut = 77;

    static QString lockTitle() { return QStringLiteral("Chat locked"); }
    static QString lockMessage() { return QStringLiteral("Enter your Chat Lock PIN to continue"); }
    static QString lockConfirm() { return QStringLiteral("Unlock"); }
    static QString retryLabel() { return QStringLiteral("Retry"); }

    // `notifications` learns the open conversation and the user's own sends;
    // null where nothing notifies.
    ChatScreenState(ChatService *chat, NotificationService *notifications, UserSource currentUser, ChatScreenArgs args,
                    QObject *parent = nullptr);
    ~ChatScreenState() override;

    // The opening steps: active conversation, the messages held, the first
    // load and (unless turned off) a share in the conversation's poll.
    void start(bool poll = true);
    // The conversation's poll interval (kPollIntervalMs unless tests shorten it).
    void setPollInterval(std::chrono::milliseconds interval);
    void setPinPrompt(PinPrompt prompt) { m_pinPrompt = std::move(prompt); }
    void setConfirmPrompt(ConfirmPrompt prompt) { m_confirmPrompt = std::move(prompt); }

    const ChatScreenArgs &args() const { return m_args; }
    ChatService *chat() const { return m_chat; }
    // The screen's own requests: they end with it.
    const RequestScope &requests() const { return m_requests; }
    // The conversation's list, shared with its other screens.
    ConversationTimeline &timeline() const { return *m_timeline; }
    // The conversation every view of it shares.
    OpenConversation &conversation() const { return *m_conversation; }
    qint64 conversationId() const { return m_args.conversationId; }
    std::optional<User> currentUser() const;

    // Loading and the list.
    // The conversation's timeline, shared with its other screens.
    const QList<ChatMessage> &messages() const;
    const QList<ReadReceiptMarker> &receipts() const;
    // A load of the conversation runs (or this screen asks for the PIN).
    bool loading() const;
    const std::optional<QString> &loadError() const { return m_loadError; }
    bool serverRetryUsed() const { return m_serverRetryUsed; }
    qint64 reactionCursor() const;
    qint64 deletionCursor() const;
    // The after_id of the next incremental load: the newest id the service
    // returned in a fetch (own sends do not move it).
    qint64 fetchCursor() const;
    bool hasMore() const;
    bool loadingOlder() const;
    bool nearBottom() const { return m_nearBottom; }
    bool initialScrollDone() const { return m_initialScrollDone; }
    bool polling() const;
    // The conversation's loads do not reach the service (no reply, a 5xx,
    // or none for a while): what they reported before, such as the peer
    // being online, is stale.
    bool serviceUnreachable() const;
    static QString unreachableText();

    // Conversation facts, as the conversation's object holds them.
    const ConversationFacts &facts() const { return m_conversation->facts(); }
    const QString &title() const { return facts().title; }
    const std::optional<QString> &avatarUrl() const { return facts().avatarUrl; }
    const std::optional<bool> &peerOnline() const { return facts().peerOnline; }
    const std::optional<QDateTime> &peerLastSeen() const { return facts().peerLastSeen; }
    const std::optional<QString> &peerPresence() const { return facts().peerPresence; }
    bool peerIsPremium() const { return facts().peerIsPremium; }
    bool canPost() const { return facts().canPost; }
    bool subscribed() const { return facts().subscribed; }
    bool notificationsMuted() const { return facts().notificationsMuted; }
    const std::optional<qint64> &memberCount() const { return facts().memberCount; }
    bool isGroup() const { return facts().isGroup; }
    bool isChannel() const { return facts().isChannel; }
    bool isRoom() const { return facts().isRoom(); }
    // The chat's lock as the conversation list last reported it (locking,
    // removing a lock or the PIN change there while the screen is open).
    bool isLocked() const { return facts().isLocked; }

    // The text being composed, shared by every view of the conversation.
    const QString &draft() const { return m_conversation->draft(); }
    void setDraft(const QString &text) { m_conversation->setDraft(text); }

    // Reply and selection.
    const std::optional<ChatMessage> &replyTo() const { return m_replyTo; }
    void setReplyTo(std::optional<ChatMessage> message);
    bool selectionMode() const { return m_selectionMode; }
    const QSet<qint64> &selectedIds() const { return m_selectedIds; }
    void setSelectionMode(bool on);
    void toggleSelected(qint64 messageId);
    // Leaves selection mode and forgets the selection.
    void cancelSelection();
    // The sheet's "Select": selection mode on, the message added.
    void selectMessage(qint64 messageId);
    // The selected ids in the order they were selected.
    QList<qint64> selectedInOrder() const;
    // Selection mode on with this message alone selected.
    void selectOnly(qint64 messageId);
    // Leaves selection mode and forgets the selection, without a rebuild
    // (the caller's next step rebuilds).
    void dropSelection();

    // ---- What the conversation menu learns from its requests ----
    void noteMuted(bool muted);
    // The user left the channel shown in the home pane.
    void noteLeft();
    // A group's name (and, with `avatar`, its picture) as a reply reports it.
    void noteGroup(const Conversation &group, bool avatar);
    void noteJoined(const Conversation &channel);

    // Asks a confirmation through the screen's prompt; false without one.
    QCoro::Task<bool> confirm(ConfirmSpec spec);

    // ---- Message actions: react, save, report, delete the selection ----
    ChatMessageActions *messageActions() const { return m_messageActions; }

    // ---- Translation ----
    bool autoTranslate() const { return m_autoTranslate; }
    const QString &translateTarget() const { return m_translateTarget; }
    const QHash<qint64, QString> &translations() const { return m_translations; }
    const QSet<qint64> &translating() const { return m_translating; }
    // The text a message offers for translation; empty for none.
    static QString messageTranslateText(const ChatMessage &message);
    void initTranslatePrefs();
    void syncTranslatePrefs();
    void queueAutoTranslations(bool force = false);
    QCoro::Task<void> ensureTranslation(ChatMessage message, bool force);
    // The messages on screen and near it, as the list reports them: only
    // these are translated, so a long history is asked for as it comes into
    // view. Until the list reports, the newest kTranslateDefaultWindow.
    void setTranslationWindow(const QList<qint64> &messageIds);
    static constexpr int kTranslateDefaultWindow = 40;
    // Lines that arrive together are shown by one rebuild.
    static constexpr int kTranslationsRenderMs = 50;
    // The language picked in the sheet: stored for the whole client, auto on.
    void applyTranslateLanguage(QString code);

    // ---- Conversation menus ----
    ChatConversationMenu *menu() const { return m_menu; }
    void setPeerIsPremium(bool premium);

    // The list reports where it is; no rebuild.
    void setNearBottom(bool near) { m_nearBottom = near; }

    // A load of the conversation; a call made while one runs returns at
    // once. Silent loads fetch only changes once server messages are shown
    // and never ask for the PIN.
    QCoro::Task<void> load(bool silent);
    // The page before the oldest shown server message; refused while one
    // runs or when no older history exists.
    QCoro::Task<void> loadOlder();
    // Sends `text` as a text message; the composed text is cleared.
    QCoro::Task<void> send(QString text);
    // Sends the composed text.
    QCoro::Task<void> sendDraft() { return send(draft()); }
    // Sends a failed text message again under its client key.
    QCoro::Task<void> retryFailed(qint64 localId, QString clientKey);
    // The retry of a failed bubble, by its kind (text, voice note, upload).
    void retryFromBubble(const ChatMessage &message);
    // The key a failed copy is retried under.
    static QString retryKeyOf(const ChatMessage &message);
    // The PIN prompt and the unlock; true when the chat was opened.
    QCoro::Task<bool> promptUnlockAndRetry();

    void ackOwnSend(qint64 messageId);

    // The first line put in front of a reply: "↩ name: snippet".
    static QString replyQuote(const ChatMessage &replied);
    static QString replySnippet(const ChatMessage &replied);
    // The body of a send: the quote, a new line and the text.
    static QString quotedText(const ChatMessage &replied, const QString &text);
    // ---- Attachments and location (chat_screen_state_attach.cpp) ----
    // Pickers, previews, paste and drops; they end in uploadAttachment.
    ChatAttachFlow *attach() const { return m_attach; }
    // The conversation's uploads the outbox keeps (under way, or failed and
    // waiting for "Retry").
    QHash<QString, PendingAttachmentUpload> pendingAttachmentUploads() const;
    QCoro::Task<void> uploadAttachment(std::optional<QByteArray> bytes, QString caption,
                                       std::optional<QString> filePath, QString fileName, bool imageHint);
    QCoro::Task<void> retryFailedAttachment(qint64 localId, QString clientKey)
    {
        Q_UNUSED(localId)
        return retryKept(clientKey);
    }
    QCoro::Task<void> sendLocation(double latitude, double longitude, double accuracy);

    // ---- Voice notes (chat_screen_state_voice.cpp) ----
    struct PendingVoiceUpload {
        QString path;
        QString fileName;
        QString mimeType;
        std::chrono::milliseconds duration{0};
    };
    // The composer's microphone; a finished recording is sent from here.
    VoiceNoteRecording *voice() const { return m_voice; }
    QHash<QString, PendingVoiceUpload> pendingVoiceUploads() const;
    QCoro::Task<void> retryFailedVoice(qint64 localId, QString clientKey)
    {
        Q_UNUSED(localId)
        return retryKept(clientKey);
    }
    // The failed bubble's retry of a voice note; false when it is not one
    // with a pending upload.
    bool retryVoiceFromBubble(const ChatMessage &message);

Q_SIGNALS:
    void changed(ChatScreenState::Parts parts);
    // Messages changed in place; the list shows them in their rows.
    void rowsUpdated(const QList<ChatMessage> &updated);
    // The composed text changed (typed in another view, or sent).
    void draftChanged(const QString &text);
    void scrollToBottomRequested(bool instant);
    // A short snack bar.
    void snack(QString text);
    // A lasting snack bar with "Retry" for a failed send.
    void failedSendSnack(qint64 localId, QString clientKey, QString text);
    // After a send: focus the composer (and close the emoji panel).
    void keyboardRequested();
    // The pushed page closes (left channel, blocked peer).
    void closeRequested();
    // ---- Attachments ----
    // A lasting snack bar with "Retry" for a failed upload.
    void failedUploadSnack(qint64 localId, QString clientKey, QString text);
    // Clipboard text to put at the composer's selection.
    void pasteTextRequested(QString text);

    // ---- Voice notes ----
    // A lasting snack bar with "Retry" for a failed voice upload.
    void failedVoiceSnack(qint64 localId, QString clientKey, QString text);

private:
    // `fromComposer`: the composed text is cleared once the copy shows.
    QCoro::Task<void> sendBody(QString body, qint64 supersededId, bool fromComposer);
    // Delivers the outbox's optimistic copy, which its timeline shows.
    QCoro::Task<void> sendKept(std::optional<ChatMessage> local);
    QCoro::Task<void> deliver(QString clientKey, bool retry);
    // Sends a failed copy the outbox keeps again under its key.
    QCoro::Task<void> retryKept(QString clientKey);
    void onReplied(const MessagesResult &result, const ConversationTimeline::Change &change, bool silent,
                   bool factsChanged);
    void onFactsChanged(const ConversationFacts &previous);
    void rerender(Parts parts) { Q_EMIT changed(parts); }
    void onLoadFailed(const ConversationTimeline::LoadFailure &failure, bool silent);
    void applyIncremental(const MessagesResult &result, const ConversationTimeline::Change &change, bool factsChanged);
    void applyFullPage(bool silent);
    void requestScrollToBottom(bool instant);
    std::optional<qint64> myId() const;

    ChatService *m_chat;
    NotificationService *m_notifications;
    RequestScope m_requests;
    // Held while the screen lives: every view of the conversation shares it.
    std::shared_ptr<OpenConversation> m_conversation;
    QPointer<ChatOutbox> m_outbox;
    UserSource m_currentUser;
    PinPrompt m_pinPrompt;
    ConfirmPrompt m_confirmPrompt;
    ChatConversationMenu *m_menu = nullptr;
    ChatMessageActions *m_messageActions = nullptr;
    const ChatScreenArgs m_args;
    bool m_started = false;
    bool m_polls = false; // counted among the conversation's pollers

    QPointer<ConversationTimeline> m_timeline;
    // Set while this screen asks for the PIN after a load: the poll pauses.
    bool m_unlocking = false;
    std::optional<QString> m_loadError;
    bool m_serverRetryUsed = false;
    bool m_nearBottom = true;
    bool m_initialScrollDone = false;

    std::optional<ChatMessage> m_replyTo;
    bool m_selectionMode = false;
    QSet<qint64> m_selectedIds;
    QList<qint64> m_selectionOrder;

    bool m_autoTranslate = false;
    QString m_translateTarget = QStringLiteral("en");
    QHash<qint64, QString> m_translations;
    QSet<qint64> m_translating;
    std::shared_ptr<TranslateService> m_translateService;
    std::optional<QSet<qint64>> m_translateWindow;
    QTimer *m_translationsRender = nullptr;
    void noteTranslationsChanged();

    ChatAttachFlow *m_attach = nullptr;

    // ---- Voice notes ----
    QCoro::Task<void> sendVoice(VoiceRecordingResult result);
    VoiceNoteRecording *m_voice = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ChatScreenState::Parts)
