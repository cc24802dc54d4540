#pragma once

#include "screens/app_context.h"
#include "models/conversation.h"
#include "models/user.h"
#include "providers/conversations_screen_state.h"

#include <QHash>
#include <QVariant>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class AppsScreen;
class ChannelsScreen;
class ConversationListView;
class HomeSideNav;
class PremiumBadge;
class ProgressRing;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;
class UserAvatar;

// The home screen of a signed-in user: the side navigation, the list pane
// (header, search, tab chips and body) and, at 900 px and wider, the right
// pane with the selected chat. Below that width the list stands alone and a
// chat opens as a page on the root navigator.
class ConversationsScreen : public QWidget {
    Q_OBJECT
public:
    using ChatFactory = std::function<QWidget *(const AppContext &, const Conversation &, bool embedded)>;
    using PageFactory = std::function<QWidget *(const AppContext &)>;
    // The pages this screen opens that live elsewhere. A page that closes
    // with a Conversation as its result opens that conversation.
    enum class Page { newChat, createGroup, createChannel, settings };

    static constexpr int kWideMinWidth = 900;
    static constexpr int kListPaneWidth = 340;

    static constexpr const char *kLoadingText = "Loading chats…";
    static constexpr const char *kNoChatsText = "No chats yet\nTap New chat to start";
    static constexpr const char *kSelectChatText = "Select a chat to start messaging";
    static constexpr const char *kSetPinFirst = "Set a Chat Lock PIN in Settings first";
    static constexpr const char *kCouldNotOpen = "Could not open chat: ";
    static constexpr const char *kChatLocked = "Chat locked";
    static constexpr const char *kLockRemoved = "Chat lock removed";
    static QString noUsersText(const QString &query);

    explicit ConversationsScreen(const AppContext &ctx, QWidget *parent = nullptr);
    ~ConversationsScreen() override;

    void setChatFactory(ChatFactory factory) { m_chatFactory = std::move(factory); }
    void setPageFactory(Page page, PageFactory factory) { m_pageFactories[int(page)] = std::move(factory); }

    ConversationsScreenState *state() const { return m_state; }
    bool isWide() const { return width() >= kWideMinWidth; }
    InboxBody body() const { return m_shownBody; }
    // The centred text of the body; empty when it shows a list or a directory.
    QString bodyText() const;

    QLineEdit *searchField() const { return m_search; }
    QPushButton *retryButton() const { return m_retry; }
    QPushButton *tabChip(InboxTab tab) const;
    HomeSideNav *sideNav() const { return m_sideNav; }
    QWidget *listPane() const { return m_listPane; }
    QWidget *rightPane() const { return m_rightPane; }
    // The chat view in the right pane, or none while it is empty.
    QWidget *paneChat() const { return m_paneChat; }
    ConversationListView *list() const { return m_list; }
    QToolButton *composeButton() const { return m_compose; }
    QMenu *composeMenu() const { return m_composeMenu; }

    // What the controls run.
    QCoro::Task<void> openChat(Conversation conversation);
    QCoro::Task<bool> ensureUnlocked(Conversation conversation);
    QCoro::Task<void> openUserChat(User user);
    QCoro::Task<void> lockChat(Conversation conversation);
    QCoro::Task<void> unlockChat(Conversation conversation);
    QCoro::Task<void> openSettings();
    QCoro::Task<void> openNewChat();
    QCoro::Task<void> openCreateGroup();
    QCoro::Task<void> openCreateChannel();
    // Pulling the list down: one non-silent reload at a time.
    QCoro::Task<void> refresh();

    // The list pane's own minimum, also while wide: narrower than
    // kWideMinWidth the list stands alone, so the side nav, the fixed list
    // width and the chat pane must not hold the window wider.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildListPane();
    void applyLayout();
    void render();
    void renderHeader();
    void renderPane();
    // The conversation whose row is marked as open.
    std::optional<qint64> highlightedId() const;
    void showRowMenu(const Conversation &conversation);
    void showComposeMenu();
    void addNewEntries(QMenu *menu);
    QMenu *replaceMenu(const QString &name);
    // True when the user has a chat-lock PIN; else says so and opens the
    // settings to set one.
    QCoro::Task<bool> requireChatLockPin();
    // Awaits the operation; a failure is shown in a snack bar. True when it
    // succeeded and the screen is still shown.
    QCoro::Task<bool> succeeded(QCoro::Task<void> operation);
    // The page's result when one was pushed and has closed.
    QCoro::Task<std::optional<QVariant>> pushPage(Page which);
    QWidget *makeChat(const Conversation &conversation, bool embedded);
    // Shows the chat page on the navigator until it closes.
    QCoro::Task<void> pushChat(Conversation conversation, QWidget *page);
    // Across the width limit the open chat changes form (page or pane) and
    // keeps its draft; one view of it at a time.
    void paneChatToPage();
    void pageChatToPane();
    bool homeOnTop() const;
    Navigator *navigator() const;
    QCoro::Task<void> openPageForConversation(Page page);

    AppContext m_ctx;
    ConversationsScreenState *m_state;
    ChatFactory m_chatFactory;
    QHash<int, PageFactory> m_pageFactories;

    HomeSideNav *m_sideNav = nullptr;
    QWidget *m_listPane = nullptr;
    QWidget *m_rightPane = nullptr;
    QStackedWidget *m_rightStack = nullptr;
    QWidget *m_emptyThread = nullptr;
    QPointer<QWidget> m_paneChat;
    qint64 m_paneChatId = 0;

    UserAvatar *m_meAvatar = nullptr;
    QLabel *m_meName = nullptr;
    QWidget *m_wordmark = nullptr;
    QLabel *m_connecting = nullptr; // in the wordmark's place while the service is out of reach
    PremiumBadge *m_meBadge = nullptr;
    QToolButton *m_compose = nullptr;
    QLineEdit *m_search = nullptr;
    QList<QPushButton *> m_chips;

    QStackedWidget *m_body = nullptr;
    QLabel *m_loadingLabel = nullptr;
    QWidget *m_errorPage = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_retry = nullptr;
    ConversationListView *m_list = nullptr;
    QLabel *m_noChatsLabel = nullptr;
    QWidget *m_searchingPage = nullptr;
    QLabel *m_noUsersLabel = nullptr;
    QPointer<AppsScreen> m_apps;
    ChannelsScreen *m_channels = nullptr;
    QMenu *m_composeMenu = nullptr;
    QPointer<QMenu> m_menu;

    InboxBody m_shownBody = InboxBody::loading;
    std::optional<qint64> m_pushedChatId;
    QPointer<QWidget> m_pushedChat;
    std::optional<Conversation> m_pushedConversation;
    // Pages closed because their chat moved into the pane.
    QList<const QObject *> m_movedToPane;
    QString m_carriedDraft; // for the pane's next view
    std::optional<bool> m_laidOutWide;
    bool m_refreshing = false;
};
