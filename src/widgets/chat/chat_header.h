#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QString>
#include <QWidget>

#include "utils/chat_status_line.h"

class ChatElidedLabel;
class ElidedLabel;
class PremiumBadge;
class QHBoxLayout;
class QLabel;
class QToolButton;
class UserAvatar;

// Everything the header shows, as plain values.
struct ChatHeaderData {
    QString title;
    qint64 peerId = 0;
    QString avatarUrl;
    // The current kind (updated by messages results).
    bool isGroup = false;
    bool isChannel = false;
    // The kind the screen was opened with; only the "Safety" button follows it.
    bool openedAsGroup = false;
    bool openedAsChannel = false;
    bool subscribed = true;
    bool isLocked = false;
    // The peer's premium flag; shown only in a one-to-one chat.
    bool peerIsPremium = false;
    // Presence and counts for the status line.
    ChatStatusFacts status;
    bool selectionMode = false;
    int selectedCount = 0;
    // Shown in place of the status line (the service is out of reach, so
    // presence is unknown); the avatar then shows no online dot.
    QString statusOverride;

    bool isRoom() const { return isGroup || isChannel; }
};

enum class ChatHeaderAction {
    ChannelOptions,
    GroupSettings,
    RenameGroup,
    SelectMessages,
    ClearHistory,
    Safety,
    VoiceCall,
    VideoCall,
    DeleteSelected,
    CancelSelection,
};

// The actions shown, in order: the app bar of a pushed page or the compact
// strip of the home pane (no "Channel options" or "Rename group" there).
QList<ChatHeaderAction> chatHeaderActions(const ChatHeaderData &data, bool compact);
// The tooltip of an action button ("Voice call", "Delete for everyone", ...).
QString chatHeaderActionTooltip(ChatHeaderAction action);

// The top of the chat screen: avatar, title, premium badge, lock icon, the
// status line and the action buttons. In app-bar form (pushed page) it has a
// back button; in compact form (home pane) it is a white strip. Every action
// is reported through a signal; the header holds no conversation state.
class ChatHeader : public QWidget {
    Q_OBJECT
public:
    enum class Form { AppBar, Compact };

    explicit ChatHeader(Form form, QWidget *parent = nullptr);

    Form form() const { return m_form; }
    void setData(const ChatHeaderData &data);
    // Rebuilds the status line only (the relative last-seen text moves on).
    void refreshStatus();
    const ChatHeaderData &data() const { return m_data; }

    // What is shown now, for the owner and for checks.
    QString titleText() const;
    QString statusText() const;
    bool statusShown() const;
    bool statusOnline() const;
    bool premiumShown() const;
    bool lockShown() const;
    bool backShown() const;
    QList<ChatHeaderAction> shownActions() const;
    bool actionEnabled(ChatHeaderAction action) const;
    QToolButton *actionButton(ChatHeaderAction action) const;
    // The actions that did not fit beside the title and wait in the "More"
    // menu (empty when all are shown as buttons).
    QList<ChatHeaderAction> overflowActions() const { return m_overflow; }
    QToolButton *moreButton() const { return m_more; }
    // Fewer pixels than this for the title move actions into "More".
    static constexpr int kMinTitleWidth = 150;
    // The pane's title wraps over this many lines at most.
    static constexpr int kPaneTitleLines = 2;
    // The title as laid out: the lines shown.
    int titleLines() const;
    UserAvatar *avatar() const { return m_avatar; }

Q_SIGNALS:
    void backRequested();
    // Title tapped: in a group the settings open, in a one-to-one chat with a
    // peer the profile; a channel and the pane's selection mode tap nothing.
    void peerProfileRequested();
    void groupSettingsRequested();
    void channelMenuRequested();
    void renameGroupRequested();
    void selectMessagesRequested();
    void clearHistoryRequested();
    void safetyRequested();
    void voiceCallRequested();
    void videoCallRequested();
    // The pointer is on a call button or menu entry: a click may follow, so
    // the call's media can start loading now.
    void callButtonHovered();
    void deleteSelectedRequested();
    void cancelSelectionRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    // Shows as many action buttons as the width leaves room for beside the
    // title; the rest go into "More" (the calls stay out longest).
    void fitActions();
    void showMoreMenu();
    // A button whose pointer left while the page was covered (a call) still
    // looks hovered: clear what the pointer no longer touches.
    void clearStaleHover();
    void onTitleTapped();
    void trigger(ChatHeaderAction action);

    Form m_form;
    ChatHeaderData m_data;
    QToolButton *m_back = nullptr;
    QWidget *m_titleArea = nullptr;
    UserAvatar *m_avatar = nullptr;
    ElidedLabel *m_title = nullptr;
    PremiumBadge *m_premium = nullptr;
    QLabel *m_lock = nullptr;
    ChatElidedLabel *m_status = nullptr;
    QHBoxLayout *m_actionsLayout = nullptr;
    QList<QToolButton *> m_actionButtons;
    QList<ChatHeaderAction> m_shown;
    QList<ChatHeaderAction> m_overflow;
    QToolButton *m_more = nullptr;
};
