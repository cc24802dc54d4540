// The conversation's own menus on a chat screen: mute, leave and join a
// channel, rename and refresh a group, clear the history, report or block the
// peer, and calls. Each is one request; the screen's header facts follow.
#include "providers/chat_conversation_menu.h"

#include "providers/call_provider.h"
#include "providers/chat_screen_state.h"
#include "net/api_exception.h"
#include "chat/chat_service.h"
#include "chat/safety_service.h"
#include "utils/logging.h"

#include <QPointer>

ChatConversationMenu::ChatConversationMenu(ChatScreenState *state) : QObject(state), m_state(state) {}

void ChatConversationMenu::setCallProvider(CallProvider *calls)
{
    m_calls = calls;
}

bool ChatConversationMenu::isChannelOwner() const
{
    const std::optional<User> me = m_state->currentUser();
    return m_state->isChannel() && me && m_state->conversation().facts().createdBy
           && *m_state->conversation().facts().createdBy == me->id();
}

QCoro::Task<void> ChatConversationMenu::toggleChannelMute()
{
    QPointer<ChatConversationMenu> self(this);
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->args().conversationId;
    const bool wasMuted = m_state->notificationsMuted();
    std::optional<bool> muted;
    std::optional<QString> refusal;
    try {
        if (wasMuted)
            muted = co_await chat->channels().unmuteChannel(chat->channels().ownRequests(), conv);
        else
            muted = co_await chat->channels().muteChannel(chat->channels().ownRequests(), conv);
    } catch (const ApiException &e) {
        refusal = e.message();
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    if (refusal)
        Q_EMIT m_state->snack(*refusal);
    if (!muted)
        co_return;
    m_state->noteMuted(*muted);
    Q_EMIT m_state->snack(*muted ? QStringLiteral("Channel muted") : QStringLiteral("Channel unmuted"));
}

QCoro::Task<void> ChatConversationMenu::leaveChannel()
{
    QPointer<ChatConversationMenu> self(this);
    ConfirmSpec spec;
    spec.title = QStringLiteral("Leave channel?");
    spec.text = QStringLiteral("You will stop receiving updates from this channel.");
    spec.confirmLabel = QStringLiteral("Leave");
    const bool yes = co_await m_state->confirm(spec);
    if (!self || !yes)
        co_return;
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->args().conversationId;
    bool left = false;
    std::optional<QString> refusal;
    try {
        co_await chat->channels().leaveChannel(chat->channels().ownRequests(), conv);
        left = true;
    } catch (const ApiException &e) {
        refusal = e.message();
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    if (refusal)
        Q_EMIT m_state->snack(*refusal);
    if (!left)
        co_return;
    if (m_state->args().embedded) {
        m_state->noteLeft();
    } else {
        Q_EMIT m_state->closeRequested();
    }
}

QCoro::Task<void> ChatConversationMenu::renameGroup(QString name)
{
    const QString trimmed = name.trimmed();
    if (!m_state->isGroup() || trimmed.isEmpty())
        co_return;
    QPointer<ChatConversationMenu> self(this);
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->args().conversationId;
    std::optional<Conversation> group;
    QString failure;
    try {
        group = co_await chat->groups().renameGroup(chat->groups().ownRequests(), conv, trimmed);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (!group) {
        Q_EMIT m_state->snack(failure);
        co_return;
    }
    m_state->noteGroup(*group, false);
}

QCoro::Task<void> ChatConversationMenu::refreshGroup()
{
    if (!m_state->isGroup())
        co_return;
    QPointer<ChatConversationMenu> self(this);
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->args().conversationId;
    std::optional<Conversation> group;
    try {
        group = co_await chat->groups().getGroup(m_state->requests(), conv);
    } catch (const std::exception &e) {
        qCDebug(lcChat) << "Group refresh failed:" << e.what();
    }
    if (!self || !group)
        co_return;
    m_state->noteGroup(*group, true);
}

QCoro::Task<void> ChatConversationMenu::clearHistory()
{
    QPointer<ChatConversationMenu> self(this);
    ConfirmSpec spec;
    spec.title = QStringLiteral("Clear history?");
    spec.text = QStringLiteral("This permanently deletes all messages and files in this chat for everyone.");
    spec.confirmLabel = QStringLiteral("Clear");
    spec.destructive = true;
    const bool yes = co_await m_state->confirm(spec);
    if (!self || !yes)
        co_return;
    m_state->dropSelection();
    m_state->timeline().setMessages({});
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->args().conversationId;
    std::optional<QString> failure;
    try {
        co_await chat->conversationOps().clearHistory(chat->conversationOps().ownRequests(), conv);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self || !failure)
        co_return;
    Q_EMIT m_state->snack(*failure);
    co_await m_state->load(false);
}

QCoro::Task<void> ChatConversationMenu::reportUser()
{
    QPointer<ChatConversationMenu> self(this);
    const qint64 conv = m_state->args().conversationId;
    const qint64 peer = m_state->conversation().facts().peerId;
    ChatService *chat = m_state->chat();
    QString text;
    try {
        text = co_await chat->safety().report(chat->ownRequests(), conv, peer);
    } catch (const std::exception &e) {
        text = errorText(e);
    }
    if (!self)
        co_return;
    Q_EMIT m_state->snack(text);
}

QCoro::Task<void> ChatConversationMenu::blockUser()
{
    QPointer<ChatConversationMenu> self(this);
    ConfirmSpec spec;
    spec.title = QStringLiteral("Block user?");
    spec.text = QStringLiteral("Block ") + m_state->args().facts.title
                + QStringLiteral("? Their chat will disappear from your list and we will review for abuse.");
    spec.confirmLabel = QStringLiteral("Block");
    spec.destructive = true;
    const bool yes = co_await m_state->confirm(spec);
    if (!self || !yes)
        co_return;
    const qint64 peer = m_state->conversation().facts().peerId;
    ChatService *chat = m_state->chat();
    std::optional<QString> failure;
    try {
        co_await chat->safety().blockUser(chat->ownRequests(), peer);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        Q_EMIT m_state->snack(*failure);
        co_return;
    }
    Q_EMIT m_state->snack(QStringLiteral("User blocked"));
    if (!m_state->args().embedded)
        Q_EMIT m_state->closeRequested();
}

QCoro::Task<void> ChatConversationMenu::joinChannel()
{
    QPointer<ChatConversationMenu> self(this);
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->args().conversationId;
    std::optional<Conversation> channel;
    std::optional<QString> refusal;
    try {
        channel = co_await chat->channels().subscribeChannel(chat->channels().ownRequests(), conv);
    } catch (const ApiException &e) {
        refusal = e.message();
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    if (!channel) {
        if (refusal)
            Q_EMIT m_state->snack(*refusal);
        co_return;
    }
    m_state->noteJoined(*channel);
    co_await m_state->load(true);
}

QCoro::Task<void> ChatConversationMenu::startCall(bool video)
{
    QPointer<CallProvider> calls = m_calls;
    if (!calls)
        co_return;
    const qint64 conv = m_state->args().conversationId;
    const qint64 peer = m_state->conversation().facts().peerId;
    // The chat's title names the peer on the call page.
    const QString name = m_state->title();
    const std::optional<QString> avatar = m_state->args().facts.avatarUrl;
    co_await calls->startCall(conv, peer, name, avatar, video);
}

void ChatConversationMenu::prepareCall()
{
    if (m_calls)
        m_calls->coordinator().prepareCall();
}
