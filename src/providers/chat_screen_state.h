#pragma once

#include "models/confirm_spec.h"
#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"
#include "chat/conversation_registry.h"
#include "net/request_scope.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class ChatAttachFlow;
class ChatConversationMenu;
class ChatMessageActions;
class ChatService;
class NotificationService;
class QTimer;
class TranslateService;
class VoiceNoteRecording;
struct VoiceRecordingResult;

// What an opener tells the chat screen about the conversation: its facts
// seed the conversation's object when no other view holds it.
struct ChatScreenArgs {
    qint64 conversationId = 0;
    ConversationFacts facts; // as the opener knows them
    // The peer's presence as the opener knew it, for the presence book when
    // it knows nothing of the peer yet.
    std::optional<UserPresence> peerPresence;
    bool embedded = false;

    // As the home screen opens a conversation: a pushed page, or its pane.
    static ChatScreenArgs fromConversation(const Conversation &c, std::optional<qint64> myUserId, bool embedded);
};

// What one chat screen holds of its own: the selection, the translations of
// the messages in view, its part of loading (the PIN asked for a locked chat,
// the one repeat after a server error, the error shown, the scrolling), the
// outcome of its sends (the PIN, "Retry"), and the pickers and the recorder.
// The conversation itself (its timeline with the loads and the 500 ms poll,
// its facts and presence, what is being written, its sends and verbs) is the
// OpenConversation every view of it shares, read through conversation().
// No widgets: the chat screen renders it and forwards input. changed() names
// the parts of the screen to render again.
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

    static constexpr int kServerRetryDelayMs = 400;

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
    void setPinPrompt(PinPrompt prompt) { m_pinPrompt = std::move(prompt); }
    void setConfirmPrompt(ConfirmPrompt prompt) { m_confirmPrompt = std::move(prompt); }

    ChatService *chat() const { return m_chat; }
    // The screen's own requests: they end with it.
    const RequestScope &requests() const { return m_requests; }
    // The conversation every view of it shares.
    OpenConversation &conversation() const { return *m_conversation; }
    // Shown in the home screen's pane rather than as a page of its own.
    bool embedded() const { return m_embedded; }
    std::optional<User> currentUser() const;

    // ---- This screen's part of loading ----
    // A load of the conversation runs, or this screen asks for the PIN.
    bool loading() const;
    const std::optional<QString> &loadError() const { return m_loadError; }
    bool serverRetryUsed() const { return m_serverRetryUsed; }
    bool nearBottom() const { return m_nearBottom; }
    bool initialScrollDone() const { return m_initialScrollDone; }
    // The list reports where it is; no rebuild.
    void setNearBottom(bool near) { m_nearBottom = near; }
    // A load of the conversation; a call made while one runs returns at
    // once. Silent loads fetch only changes once server messages are shown
    // and never ask for the PIN.
    QCoro::Task<void> load(bool silent);

    // ---- Selection ----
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

    // Asks a confirmation through the screen's prompt; false without one.
    QCoro::Task<bool> confirm(ConfirmSpec spec);

    // Message actions (react, save, report, delete the selection), the
    // conversation's menus, the pickers and the microphone.
    ChatMessageActions *messageActions() const { return m_messageActions; }
    ChatConversationMenu *menu() const { return m_menu; }
    ChatAttachFlow *attach() const { return m_attach; }
    VoiceNoteRecording *voice() const { return m_voice; }

    // ---- Translation (chat_screen_state_translation.cpp) ----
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

    // ---- Sends: the conversation sends, the screen tells how it went ----
    // Sends `text` as a text message, after the reply quote; what is being
    // written is cleared.
    QCoro::Task<void> send(QString text);
    // Sends what is being written.
    QCoro::Task<void> sendDraft() { return send(m_conversation->composer().draft); }
    // Sends a failed text message again under its client key.
    QCoro::Task<void> retryFailed(qint64 localId, QString clientKey);
    // Sends a failed upload or voice note the outbox keeps again.
    QCoro::Task<void> retryKept(QString clientKey);
    // The retry of a failed bubble, by its kind; false for a voice note the
    // outbox no longer keeps.
    bool retryFromBubble(const ChatMessage &message);
    // The key a failed copy is retried under.
    static QString retryKeyOf(const ChatMessage &message);
    // The PIN prompt and the unlock; true when the chat was opened.
    QCoro::Task<bool> promptUnlockAndRetry();
    void ackOwnSend(qint64 messageId);
    // A picked, pasted or dropped file, prepared and sent.
    QCoro::Task<void> uploadAttachment(std::optional<QByteArray> bytes, QString caption,
                                       std::optional<QString> filePath, QString fileName, bool imageHint);
    QCoro::Task<void> sendLocation(double latitude, double longitude, double accuracy);

Q_SIGNALS:
    void changed(ChatScreenState::Parts parts);
    // Messages changed in place; the list shows them in their rows.
    void rowsUpdated(const QList<ChatMessage> &updated);
    void scrollToBottomRequested(bool instant);
    // A short snack bar.
    void snack(QString text);
    // A lasting snack bar with "Retry" for a failed send, upload or voice note.
    void failedSendSnack(qint64 localId, QString clientKey, QString text);
    void failedUploadSnack(qint64 localId, QString clientKey, QString text);
    void failedVoiceSnack(qint64 localId, QString clientKey, QString text);
    // After a send: focus the composer (and close the emoji panel).
    void keyboardRequested();
    // The pushed page closes (left channel, blocked peer).
    void closeRequested();
    // Clipboard text to put at the composer's selection.
    void pasteTextRequested(QString text);

private:
    // `fromComposer`: what is being written is cleared once the copy shows.
    QCoro::Task<void> sendBody(QString body, qint64 supersededId, bool fromComposer);
    // Delivers a send the conversation has shown.
    QCoro::Task<void> sendKept(ChatMessage local);
    QCoro::Task<void> deliver(QString clientKey, bool retry);
    QCoro::Task<void> sendVoice(VoiceRecordingResult result);
    void onReplied(const MessagesResult &result, const ConversationTimeline::Change &change, bool silent,
                   bool factsChanged);
    void onFactsChanged(const ConversationFacts &previous);
    void onLoadFailed(const ConversationTimeline::LoadFailure &failure, bool silent);
    void rerender(Parts parts) { Q_EMIT changed(parts); }
    void requestScrollToBottom(bool instant);
    void noteTranslationsChanged();
    std::optional<qint64> myId() const;

    ChatService *m_chat;
    NotificationService *m_notifications;
    RequestScope m_requests;
    UserSource m_currentUser;
    // Held while the screen lives: every view of the conversation shares it.
    ConversationHandle m_conversation;
    const bool m_embedded;
    PinPrompt m_pinPrompt;
    ConfirmPrompt m_confirmPrompt;
    ChatConversationMenu *m_menu = nullptr;
    ChatMessageActions *m_messageActions = nullptr;
    ChatAttachFlow *m_attach = nullptr;
    VoiceNoteRecording *m_voice = nullptr;
    bool m_started = false;

    // Set while this screen asks for the PIN after a load: the poll pauses.
    bool m_unlocking = false;
    std::optional<QString> m_loadError;
    bool m_serverRetryUsed = false;
    bool m_nearBottom = true;
    bool m_initialScrollDone = false;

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
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ChatScreenState::Parts)
