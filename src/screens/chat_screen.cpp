#include "screens/chat_screen.h"

#include "app/navigator.h"
#include "app/snack_bar.h"
#include "providers/auth_provider.h"
#include "services/chat_service.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/chat_header.h"
#include "widgets/chat/chat_wallpaper.h"
#include "widgets/chat/join_bar.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/chat/reply_bar.h"
#include "widgets/pin_dialog.h"

#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const QColor kPageColor(0xDC, 0xE6, 0xEE);

// The PIN dialog over the screen; none when the screen went away first.
QCoro::Task<std::optional<QString>> askChatLockPin(QPointer<QWidget> parent)
{
    if (!parent)
        co_return std::nullopt;
    const QString title = ChatScreenState::lockTitle();
    const QString message = ChatScreenState::lockMessage();
    const QString confirm = ChatScreenState::lockConfirm();
    const std::optional<QString> pin = co_await showChatLockPinDialogAsync(parent, title, message, confirm);
    if (!parent)
        co_return std::nullopt;
    co_return pin;
}
} // namespace

ChatScreen::ChatScreen(const AppContext &ctx, ChatScreenArgs args, QWidget *parent)
    : QWidget(parent), m_ctx(ctx)
{
    setObjectName(QStringLiteral("chatScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kPageColor);
    setPalette(pal);

    AuthProvider *auth = ctx.auth;
    QPointer<AuthProvider> authRef(auth);
    ChatScreenState::UserSource user = [authRef]() -> std::optional<User> {
        return authRef ? authRef->user() : std::nullopt;
    };
    const bool embedded = args.embedded;
    m_state = new ChatScreenState(ctx.chat, std::move(user), std::move(args), this);
    m_state->setPinPrompt([guard = QPointer<QWidget>(this)] { return askChatLockPin(guard); });

    m_header = new ChatHeader(embedded ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar, this);
    m_list = new MessageListView;
    m_wallpaper = new ChatWallpaper(m_list, this);
    m_replyBar = new ReplyBar(this);
    m_composer = new ChatComposer(this);
    m_joinBar = new JoinBar(this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_header);
    column->addWidget(m_wallpaper, 1);
    column->addWidget(m_replyBar);
    column->addWidget(m_joinBar);
    column->addWidget(m_composer);

    // State to view.
    connect(m_state, &ChatScreenState::changed, this, &ChatScreen::render);
    connect(m_state, &ChatScreenState::scrollToBottomRequested, m_list,
            [this](bool instant) { m_list->scrollToBottom(instant); });
    connect(m_state, &ChatScreenState::snack, this, [this](const QString &text) { SnackBar::show(this, text); });
    connect(m_state, &ChatScreenState::failedSendSnack, this, &ChatScreen::showFailedSend);
    connect(m_state, &ChatScreenState::composerCleared, m_composer, &ChatComposer::clear);
    connect(m_state, &ChatScreenState::composerRestored, m_composer, &ChatComposer::setText);
    connect(m_state, &ChatScreenState::keyboardRequested, this, &ChatScreen::showKeyboard);
    if (auth)
        connect(auth, &AuthProvider::changed, this, &ChatScreen::render);

    // The list.
    connect(m_list, &MessageListView::nearTop, this, [this] { m_state->loadOlder(); });
    connect(m_list, &MessageListView::nearBottomChanged, this, [this](bool near) { m_state->setNearBottom(near); });
    connect(m_list, &MessageListView::reloadRequested, this, [this] { m_state->load(true); });
    connect(m_list, &MessageListView::retryRequested, this, [this](qint64 localId, const QString &clientKey) {
        for (const ChatMessage &m : m_state->messages()) {
            if (m.id() == localId || (!clientKey.isEmpty() && m.clientKey() == clientKey)) {
                m_state->retryFromBubble(m);
                return;
            }
        }
    });
    connect(m_list, &MessageListView::messageActivated, this, [this](const QString &listKey) {
        if (!m_state->selectionMode())
            return;
        if (const std::optional<ChatMessage> m = messageByListKey(listKey))
            m_state->toggleSelected(m->id());
    });

    // The composer and the bars.
    connect(m_composer, &ChatComposer::sendRequested, this, &ChatScreen::sendFromComposer);
    connect(m_composer, &ChatComposer::toggleEmojiRequested, this, &ChatScreen::toggleEmoji);
    connect(m_composer, &ChatComposer::showKeyboardRequested, this, &ChatScreen::showKeyboard);
    connect(m_composer, &ChatComposer::inputFocused, this, [this] {
        if (!m_composer->emojiOpen())
            m_list->scrollToBottom(true);
    });
    connect(m_replyBar, &ReplyBar::closeRequested, this, [this] { m_state->setReplyTo(std::nullopt); });

    // The header.
    connect(m_header, &ChatHeader::backRequested, this, &ChatScreen::close);
    connect(m_header, &ChatHeader::selectMessagesRequested, this, [this] { m_state->setSelectionMode(true); });
    connect(m_header, &ChatHeader::cancelSelectionRequested, this, [this] { m_state->cancelSelection(); });

    render();
    m_state->start();
}

ChatScreen::~ChatScreen() = default;

std::optional<ChatMessage> ChatScreen::messageByListKey(const QString &listKey) const
{
    for (const ChatMessage &m : m_state->messages()) {
        if (m.listKey() == listKey)
            return m;
    }
    return std::nullopt;
}

void ChatScreen::render()
{
    const ChatScreenState &s = *m_state;
    const std::optional<User> me = s.currentUser();

    ChatHeaderData h;
    h.title = s.title();
    h.peerId = s.args().peerId;
    h.avatarUrl = s.avatarUrl().value_or(QString());
    h.isGroup = s.isGroup();
    h.isChannel = s.isChannel();
    h.openedAsGroup = s.args().isGroup;
    h.openedAsChannel = s.args().isChannel;
    h.subscribed = s.subscribed();
    h.isLocked = s.args().isLocked;
    h.peerIsPremium = !s.isRoom() && s.peerIsPremium();
    h.status.isGroup = s.isGroup();
    h.status.isChannel = s.isChannel();
    h.status.memberCount = s.memberCount();
    h.status.openedMemberCount = s.args().memberCount;
    h.status.peerOnline = s.peerOnline();
    h.status.peerLastSeen = s.peerLastSeen();
    h.status.peerPresence = s.peerPresence();
    h.selectionMode = s.selectionMode();
    h.selectedCount = int(s.selectedIds().size());
    m_header->setData(h);

    MessageListContext c;
    if (me) {
        c.myUserId = me->id();
        c.me = me;
    }
    c.isGroup = s.isGroup();
    c.isChannel = s.isChannel();
    c.receipts = s.receipts();
    c.selectionMode = s.selectionMode();
    for (const ChatMessage &m : s.messages()) {
        if (s.selectedIds().contains(m.id()))
            c.selectedKeys.insert(m.listKey());
    }
    c.title = s.title();
    c.peerAvatarUrl = s.args().peerAvatarUrl;
    m_list->setMessages(s.messages(), c);
    m_list->setLoadingOlder(s.loadingOlder());
    m_list->setLoadError(s.messages().isEmpty() ? s.loadError() : std::nullopt);

    const bool replying = s.canPost() && s.replyTo().has_value();
    if (replying)
        m_replyBar->setMessage(*s.replyTo());
    m_replyBar->setVisible(replying);

    const ChatBottomBar bar = chatBottomBar(s.isChannel(), s.subscribed(), s.canPost());
    m_joinBar->setVisible(bar == ChatBottomBar::Join || bar == ChatBottomBar::ReadOnly);
    if (bar == ChatBottomBar::Join)
        m_joinBar->setMode(JoinBar::Mode::Join);
    else if (bar == ChatBottomBar::ReadOnly)
        m_joinBar->setMode(JoinBar::Mode::ReadOnly);
    m_composer->setVisible(bar == ChatBottomBar::Composer);
}

void ChatScreen::sendFromComposer()
{
    const QString text = m_composer->text();
    m_state->send(text);
}

void ChatScreen::showFailedSend(qint64 localId, const QString &clientKey, const QString &text)
{
    QPointer<ChatScreenState> state(m_state);
    SnackBar::show(this, text, SnackBar::Duration::Lasting, ChatScreenState::retryLabel(), [state, localId, clientKey] {
        if (state)
            state->retryFailed(localId, clientKey);
    });
}

void ChatScreen::toggleEmoji()
{
    if (m_composer->emojiOpen()) {
        showKeyboard();
        return;
    }
    m_composer->setEmojiOpen(true);
    if (!m_composer->inputHasFocus())
        m_composer->focusInput();
}

void ChatScreen::showKeyboard()
{
    m_composer->setEmojiOpen(false);
    // One turn of the event loop, then the focus and the newest message.
    QPointer<ChatScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->m_composer->focusInput();
        self->m_list->scrollToBottom(true);
    });
}

void ChatScreen::close()
{
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this);
}
