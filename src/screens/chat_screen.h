#pragma once

#include "screens/app_context.h"
#include "providers/chat_screen_state.h"

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class ChatComposer;
class SnackBar;
class ChatHeader;
class ChatWallpaper;
class JoinBar;
class MessageListView;
class MessageActionsSheet;
class QShortcut;
class ReplyBar;
enum class MessageAction;

// The view of one conversation: a pushed page with an app bar, or (embedded)
// the right pane of the wide home screen with a compact header. Renders its
// ChatScreenState and forwards the user's input to it.
class ChatScreen : public QWidget {
    Q_OBJECT
public:
    ChatScreen(const AppContext &ctx, ChatScreenArgs args, QWidget *parent = nullptr);
    ~ChatScreen() override;

    ChatScreenState *state() const { return m_state; }
    const ChatScreenArgs &args() const { return m_state->args(); }

    ChatHeader *header() const { return m_header; }
    MessageListView *messageList() const { return m_list; }
    ChatComposer *composer() const { return m_composer; }
    ReplyBar *replyBar() const { return m_replyBar; }
    JoinBar *joinBar() const { return m_joinBar; }

    // The message actions sheet of a message, at the point where it was
    // pressed (global coordinates; centred without one); nothing for an
    // unsent message.
    MessageActionsSheet *showMessageActions(const ChatMessage &message, std::optional<QPoint> globalPos = std::nullopt);
    void runMessageAction(const ChatMessage &message, MessageAction action);
    QCoro::Task<void> openTranslateLanguagePicker();
    void showChannelMenu();
    QCoro::Task<void> renameGroupDialog();
    QCoro::Task<void> openGroupSettings();
    void showSafetyMenu();
    void openPeerProfile();
    QCoro::Task<void> openMedia(QString listKey);

    static constexpr int kGroupNameLimit = 100;

private:
    // Renders the parts a change concerns; rows changed in place are
    // redrawn by the list alone.
    void render(ChatScreenState::Parts parts);
    void renderHeader();
    void renderList();
    void renderFooter();
    void sendFromComposer();
    void showFailedSend(qint64 localId, const QString &clientKey, const QString &text);
    // The lasting "Retry" bar of a failed send, and its dismissal once no
    // unsent copy of that message is left.
    void trackRetryBar(SnackBar *bar, qint64 localId, const QString &clientKey);
    void dropSettledRetryBar();
    void toggleEmoji();
    void showKeyboard();
    void close();
    Navigator *navigator() const;
    std::optional<ChatMessage> messageByListKey(const QString &listKey) const;

    AppContext m_ctx;
    ChatScreenState *m_state = nullptr;
    ChatHeader *m_header = nullptr;
    ChatWallpaper *m_wallpaper = nullptr;
    MessageListView *m_list = nullptr;
    ReplyBar *m_replyBar = nullptr;
    ChatComposer *m_composer = nullptr;
    JoinBar *m_joinBar = nullptr;
    QShortcut *m_cancelSelection = nullptr;
    QPointer<SnackBar> m_retryBar;
    qint64 m_retryLocalId = 0;
    QString m_retryKey;
};
