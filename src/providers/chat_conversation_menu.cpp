// The conversation's own menus on a chat screen: mute, leave and join a
// channel, rename and refresh a group, clear the history, report or block the
// peer, and calls. The conversation runs each request and takes its outcome
// into the facts every view shows; this adds the confirmations and the
// snack bars of the screen that asked.
#include "providers/chat_conversation_menu.h"

#include "providers/call_provider.h"
#include "providers/chat_screen_state.h"
#include "net/api_exception.h"
#include "utils/display_text.h"
#include "chat/chat_service.h"
#include "chat/safety_service.h"
#include "utils/logging.h"

#include <QPointer>

ChatConversationMenu::ChatConversationMenu(ChatScreenState *state) : QObject(state), m_state(state) {}

void ChatConversationMenu::setCallProvider(CallProvider *calls)
{
    // Held as a QPointer, so when the provider is destroyed first, startCall and prepareCall do
    // nothing.
    m_calls = calls;
}

bool ChatConversationMenu::isChannelOwner() const
{
    const std::optional<User> me = m_state->currentUser();
    const ConversationFacts &facts = m_state->conversation().facts();
    // An unknown current user or an unknown creator counts as not the owner.
    return facts.isChannel && me && facts.createdBy && *facts.createdBy == me->id();
}

QCoro::Task<void> ChatConversationMenu::toggleChannelMute()
{
    QPointer<ChatConversationMenu> self(this);
    OpenConversation &conversation = m_state->conversation();
    // The request names the wanted state instead of asking for a flip: a channel that is muted now
    // sends false.
    const bool mute = !conversation.facts().notificationsMuted;
    std::optional<bool> muted;
    std::optional<QString> refusal;
    try {
        muted = co_await conversation.setMuted(mute);
    } catch (const ApiException &e) {
        // Only an ApiException carries a message to show. After other standard exceptions both
        // optionals stay empty and the method ends without a snack bar.
        refusal = e.message();
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    if (refusal)
        Q_EMIT m_state->snack(*refusal);
    // The text follows the value setMuted returned, not the one asked for.
    if (muted)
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
    // The screen can close while the question is open, so self is tested before the answer is
    // acted on.
    if (!self || !yes)
        co_return;
    // Kept apart from refusal, because a failure that is no ApiException sets neither: the screen
    // then stays open and shows nothing.
    bool left = false;
    std::optional<QString> refusal;
    try {
        co_await m_state->conversation().leaveChannel();
        left = true;
    } catch (const ApiException &e) {
        refusal = e.message();
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    if (refusal)
        Q_EMIT m_state->snack(*refusal);
    // In the pane the join bar now stands where the composer was.
    if (left && !m_state->embedded())
        Q_EMIT m_state->closeRequested();
}

QCoro::Task<void> ChatConversationMenu::renameGroup(QString name)
{
    // Trimming serves only this test: a name of spaces is dropped, while " Team " goes on with its
    // spaces.
    if (!m_state->conversation().facts().isGroup || name.trimmed().isEmpty())
        co_return;
    QPointer<ChatConversationMenu> self(this);
    std::optional<QString> failure;
    try {
        co_await m_state->conversation().renameGroup(name);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (self && failure)
        Q_EMIT m_state->snack(*failure);
}

QCoro::Task<void> ChatConversationMenu::refreshGroup()
{
    if (!m_state->conversation().facts().isGroup)
        co_return;
    QPointer<ChatConversationMenu> self(this);
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->conversation().conversationId();
    std::optional<Conversation> group;
    try {
        // Uses the screen's own requests, unlike a report or a block, which go through the
        // service's so that they can outlive the chat.
        group = co_await chat->groups().getGroup(m_state->requests(), conv);
    } catch (const std::exception &e) {
        qCDebug(lcChat) << "Group refresh failed:" << e.what();
    }
    // A failed refresh leaves group empty, and the facts keep the name and picture they had.
    if (!self || !group)
        co_return;
    m_state->conversation().noteGroup(*group, true);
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
    // Dropped before the request, so no ids of messages that are being cleared stay selected. It
    // is not restored if the request fails.
    m_state->dropSelection();
    std::optional<QString> failure;
    try {
        co_await m_state->conversation().clearHistory();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // Success needs nothing more here. Only a failure goes on, to show its reason and load the
    // messages again.
    if (!self || !failure)
        co_return;
    Q_EMIT m_state->snack(*failure);
    co_await m_state->load(false);
}

QCoro::Task<void> ChatConversationMenu::reportUser()
{
    QPointer<ChatConversationMenu> self(this);
    // The ids and the service are read before the await, so nothing of the screen's state is
    // needed while the report is on its way.
    const qint64 conv = m_state->conversation().conversationId();
    const qint64 peer = m_state->conversation().facts().peerId;
    ChatService *chat = m_state->chat();
    // Holds either the answer of the safety service or the error's text, so both outcomes end in
    // the same snack bar.
    QString text;
    try {
        text = co_await chat->safety().report(chat->ownRequests(), conv, peer); // a sent report outlives the chat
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
    spec.text = QStringLiteral("Block ") + DisplayText::inlineName(m_state->conversation().facts().title)
                + QStringLiteral("? Their chat will disappear from your list and we will review for abuse.");
    spec.confirmLabel = QStringLiteral("Block");
    spec.destructive = true;
    const bool yes = co_await m_state->confirm(spec);
    if (!self || !yes)
        co_return;
    // The request takes the peer's id; the title served only for the question.
    const qint64 peer = m_state->conversation().facts().peerId;
    ChatService *chat = m_state->chat();
    std::optional<QString> failure;
    try {
        co_await chat->safety().blockUser(chat->ownRequests(), peer); // confirmed: outlives the chat
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        Q_EMIT m_state->snack(*failure);
        // After a failure the chat stays open, so the user can try again from the same screen.
        co_return;
    }
    Q_EMIT m_state->snack(QStringLiteral("User blocked"));
    // A screen of its own closes once the peer is blocked; one embedded in a pane does not ask to
    // close.
    if (!m_state->embedded())
        Q_EMIT m_state->closeRequested();
}

QCoro::Task<void> ChatConversationMenu::joinChannel()
{
    QPointer<ChatConversationMenu> self(this);
    // Tells success from a failure without a message: both leave refusal empty, but only success
    // may go on to load the messages.
    bool joined = false;
    std::optional<QString> refusal;
    try {
        co_await m_state->conversation().joinChannel();
        joined = true;
    } catch (const ApiException &e) {
        refusal = e.message();
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    if (!joined) {
        if (refusal)
            Q_EMIT m_state->snack(*refusal);
        co_return;
    }
    co_await m_state->load(true);
}

QCoro::Task<void> ChatConversationMenu::startCall(bool video)
{
    // The local pointer is tested once and used at once, with no await between. After startCall no
    // member is touched, so this method needs no self check although the call may outlast the
    // screen.
    QPointer<CallProvider> calls = m_calls;
    if (!calls)
        co_return;
    const OpenConversation &conversation = m_state->conversation();
    const qint64 conv = conversation.conversationId();
    const ConversationFacts &facts = conversation.facts();
    // The chat's title and picture name the peer on the call page.
    const qint64 peer = facts.peerId;
    const QString name = facts.title;
    const std::optional<QString> avatar = facts.avatarUrl;
    // The values are passed as copies, because facts is a reference into the conversation, which
    // can change or go while the call page is open.
    co_await calls->startCall(conv, peer, name, avatar, video);
}

void ChatConversationMenu::prepareCall()
{
    if (m_calls)
        m_calls->coordinator().prepareCall();
}
