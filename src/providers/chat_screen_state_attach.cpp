// Photos, files and locations of ChatScreenState as sends: the prepared
// upload or the fix goes to the outbox and the list mirrors it.
#include "providers/chat_screen_state.h"

#include "chat/chat_outbox.h"
#include "chat/chat_service.h"
#include "chat/chat_uploads.h"

#include <QPointer>

#include <algorithm>

// Preparing can end without a send, and then prepared.refusal is the text shown to the user. The
// state may be destroyed while the preparation runs, so self is checked before any member is used
// again.
QCoro::Task<void> ChatScreenState::uploadAttachment(std::optional<QByteArray> bytes, QString caption,
                                                    std::optional<QString> filePath, QString fileName, bool imageHint)
{
    const std::optional<User> me = currentUser();
    if (!me)
        co_return;
    QPointer<ChatScreenState> self(this);
    const ChatUploads::Prepared prepared = co_await ChatUploads::prepare(bytes, caption, filePath, fileName, imageHint);
    if (!self)
        co_return;
    if (!prepared.send) {
        Q_EMIT snack(prepared.refusal);
        co_return;
    }
    const OutboxSend send = *prepared.send;
    co_await sendKept(m_conversation->send(send, *me));
}

QHash<QString, PendingAttachmentUpload> ChatScreenState::pendingAttachmentUploads() const
{
    QHash<QString, PendingAttachmentUpload> out;
    for (const QString &key : m_conversation->outboxKeys(OutboxSend::Kind::Attachment)) {
        // The keys come from the same conversation's outbox in this same call, with no wait
        // between, so the send is read without a check. A key listed there must keep its send
        // until the loop ends.
        const std::optional<OutboxSend> send = m_conversation->outbox().send(key);
        PendingAttachmentUpload record;
        record.filePath = send->filePath;
        record.bytes = send->bytes;
        record.filename = send->fileName;
        record.mime = send->mime;
        record.body = send->body;
        record.isImage = send->type == QLatin1String("image");
        record.type = send->type;
        out.insert(key, record);
    }
    return out;
}

// Queues the fix under a client key first and then waits for that key's delivery, so the list can
// show the bubble before the outcome is known.
QCoro::Task<void> ChatScreenState::sendLocation(double latitude, double longitude, double accuracy)
{
    QPointer<ChatScreenState> self(this);
    OutboxSend send;
    send.kind = OutboxSend::Kind::Location;
    send.latitude = latitude;
    send.longitude = longitude;
    send.accuracy = accuracy;
    const QString key = m_conversation->send(send, currentUser().value_or(User())).clientKey().value_or(QString());
    QCoro::Task<OutboxOutcome> delivery = m_conversation->deliver(key);
    const OutboxOutcome outcome = co_await std::move(delivery);
    if (!self)
        co_return;
    if (!outcome.sent) {
        // A refusal already carries text meant for the user and is shown as it is; other failures
        // are put into words by friendlyLocationError().
        Q_EMIT snack(outcome.refused ? outcome.failure : ChatUploads::friendlyLocationError(outcome.failure));
        co_return;
    }
    // The acknowledgement needs the server's id, which is known only from outcome.sent.
    ackOwnSend(outcome.sent->id());
    requestScrollToBottom(false);
}
