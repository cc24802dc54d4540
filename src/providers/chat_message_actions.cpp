#include "providers/chat_message_actions.h"

#include "providers/chat_screen_state.h"
#include "net/api_exception.h"
#include "chat/chat_service.h"
#include "chat/conversation_timeline.h"
#include "services/media/media_save_service.h"
#include "chat/safety_service.h"

#include <QPointer>
#include <QSet>

ChatMessageActions::ChatMessageActions(ChatScreenState *state) : QObject(state), m_state(state) {}

QString ChatMessageActions::deleteQuestion(int count)
{
    return QStringLiteral("Delete ") + QString::number(count)
           + QStringLiteral(" message(s) for everyone in this chat?");
}

QString ChatMessageActions::notDeletedText(int count)
{
    return QString::number(count) + QStringLiteral(" message(s) could not be deleted");
}

QCoro::Task<void> ChatMessageActions::reactToMessage(ChatMessage message, QString emoji)
{
    if (message.id() <= 0)
        co_return;
    QPointer<ChatMessageActions> self(this);
    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->conversationId();
    const qint64 id = message.id();
    std::optional<QList<MessageReactionGroup>> groups;
    QString failure;
    try {
        groups = co_await chat->conversationOps().react(chat->conversationOps().ownRequests(), conv, id, emoji);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (!groups) {
        Q_EMIT m_state->snack(failure);
        co_return;
    }
    m_state->timeline().setReactions(id, *groups);
}

QCoro::Task<void> ChatMessageActions::saveMessageMedia(ChatMessage message)
{
    if (!message.hasDownloadableMedia())
        co_return;
    QPointer<ChatMessageActions> self(this);
    MediaSaveService saver(*m_state->chat()->mediaCache());
    std::optional<QString> failure;
    try {
        co_await saver.saveMessage(message);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (failure)
        Q_EMIT m_state->snack(QStringLiteral("Save failed: ") + *failure);
    else
        Q_EMIT m_state->snack(MediaSaveService::savedMessageFor(message));
}

QCoro::Task<void> ChatMessageActions::reportMessage(ChatMessage message)
{
    QPointer<ChatMessageActions> self(this);
    const qint64 reported = message.userId() >= 1 ? message.userId() : m_state->conversation().facts().peerId;
    const qint64 conv = m_state->conversationId();
    const std::optional<qint64> messageId = message.id();
    ChatService *chat = m_state->chat();
    QString text;
    try {
        text = co_await chat->safety().report(chat->ownRequests(), conv, reported, messageId);
    } catch (const std::exception &e) {
        text = errorText(e);
    }
    if (!self)
        co_return;
    Q_EMIT m_state->snack(text);
}

QCoro::Task<void> ChatMessageActions::deleteMessage(qint64 messageId)
{
    m_state->selectOnly(messageId);
    co_await deleteSelected();
}

QCoro::Task<void> ChatMessageActions::deleteSelected()
{
    QList<qint64> collected;
    for (qint64 id : m_state->selectedInOrder()) {
        if (id > 0)
            collected.append(id);
    }
    QPointer<ConversationTimeline> timeline = &m_state->timeline();
    if (collected.isEmpty()) {
        const QSet<qint64> local = m_state->selectedIds();
        m_state->dropSelection();
        timeline->takeIds(local);
        // The selection's end shows in the header and the foot too.
        Q_EMIT m_state->changed(ChatScreenState::Part::All);
        co_return;
    }

    QPointer<ChatMessageActions> self(this);
    ConfirmSpec spec;
    spec.title = QStringLiteral("Delete message");
    spec.text = deleteQuestion(int(collected.size()));
    spec.confirmLabel = QStringLiteral("Delete");
    spec.destructive = true;
    const bool yes = co_await m_state->confirm(spec);
    if (!self || !yes)
        co_return;

    const QSet<qint64> wanted(collected.cbegin(), collected.cend());
    m_state->dropSelection();
    const QList<ChatMessage> removed = timeline->takeIds(wanted);
    Q_EMIT m_state->changed(ChatScreenState::Part::All);

    ChatService *chat = m_state->chat();
    const qint64 conv = m_state->conversationId();
    std::optional<QList<qint64>> deleted;
    QString failure;
    try {
        deleted =
            co_await chat->conversationOps().deleteMessages(chat->conversationOps().ownRequests(), conv, collected);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (!deleted) {
        Q_EMIT m_state->snack(failure);
        co_await m_state->load(false);
        co_return;
    }
    const QSet<qint64> gone(deleted->cbegin(), deleted->cend());
    if (!gone.isEmpty())
        timeline->takeIds(gone);
    // The service deletes only what the user may delete; the rest stays in
    // the chat for everyone, so it comes back into the list.
    QList<ChatMessage> kept;
    for (const ChatMessage &m : removed) {
        if (!gone.contains(m.id()))
            kept.append(m);
    }
    if (!kept.isEmpty()) {
        timeline->restore(kept);
        Q_EMIT m_state->snack(notDeletedText(int(kept.size())));
    }
}
