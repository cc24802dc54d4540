/*
 * Turns actions on messages into requests to the conversation, the safety service and the media
 * saver, and shows their outcome through the owning screen state's snack bars. Both ways to delete
 * meet in deleteSelected, which takes its ids from the state's selection; deleteMessage therefore
 * first narrows that selection to one message. Errors are carried over each await as text and
 * shown only after a QPointer has confirmed that this object still exists.
 */
#include "providers/chat_message_actions.h"

#include "providers/chat_screen_state.h"
#include "net/api_exception.h"
#include "chat/chat_service.h"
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
    // Ids of 0 or below belong to local messages, which cannot be reacted to.
    if (message.id() <= 0)
        co_return;
    QPointer<ChatMessageActions> self(this);
    std::optional<QString> failure;
    try {
        co_await m_state->conversation().react(message.id(), emoji);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (self && failure)
        Q_EMIT m_state->snack(*failure);
}

QCoro::Task<void> ChatMessageActions::saveMessageMedia(ChatMessage message)
{
    if (!message.hasDownloadableMedia())
        co_return;
    QPointer<ChatMessageActions> self(this);
    // The saver lives in the coroutine's frame, so it lasts until the awaited save has ended.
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
    // A message with no usable sender, an id below 1, is reported against the conversation's peer
    // instead.
    const qint64 reported = message.userId() >= 1 ? message.userId() : m_state->conversation().facts().peerId;
    const qint64 conv = m_state->conversation().conversationId();
    const std::optional<qint64> messageId = message.id();
    ChatService *chat = m_state->chat();
    QString text;
    try {
        const RequestOwner owner = chat->ownRequests(); // a sent report outlives the chat
        text = co_await chat->safety().report(owner, conv, reported, messageId);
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
        // Only positive ids go into the request: from 12, -3 and 15 it takes 12 and 15. With -3
        // alone the list stays empty and the local branch below runs, without a question.
        if (id > 0)
            collected.append(id);
    }
    OpenConversation &conversation = m_state->conversation();
    if (collected.isEmpty()) {
        // Copied before dropSelection, which would otherwise take away the ids that takeIds needs.
        const QSet<qint64> local = m_state->selectedIds();
        m_state->dropSelection();
        conversation.timeline().takeIds(local);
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

    m_state->dropSelection();
    // A QCoro task starts running at once, so the deletion has reached its first suspension before
    // changed() redraws the views. The result is awaited further down.
    QCoro::Task<QList<ChatMessage>> deletion = m_state->conversation().deleteMessages(collected);
    Q_EMIT m_state->changed(ChatScreenState::Part::All);
    std::optional<QList<ChatMessage>> kept;
    QString failure;
    try {
        kept = co_await std::move(deletion);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    // No list means the whole request failed, so the messages are loaded again. A list holds the
    // messages that were not deleted: two left of five shows "2 message(s) could not be deleted".
    if (!kept) {
        Q_EMIT m_state->snack(failure);
        co_await m_state->load(false);
        co_return;
    }
    if (!kept->isEmpty())
        Q_EMIT m_state->snack(notDeletedText(int(kept->size())));
}
