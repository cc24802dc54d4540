/*
 * Carries out the requests of a chat conversation: reading, posting, uploading, reacting,
 * deleting, clearing, locking and starting one. The methods build a path and a JSON body or form
 * fields, await the API client on behalf of the given owner and turn the reply into message or
 * conversation values. Text and locations go out through postMessage, while voice notes pass
 * through sendAttachment, which may repeat a failed upload once. Nothing is remembered between
 * calls, and errors reach the caller as exceptions.
 */
#include "chat/chat_conversations.h"

#include "net/api_exception.h"
#include "chat/chat_replies.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <QCoroTimer>

using namespace ChatReplies;

namespace {
const QString kInvalidConversation = QStringLiteral("Invalid conversation response");
// Applies once at most, between the first upload and its single repeat.
constexpr int kUploadRetryPauseMs = 600;
} // namespace

ChatConversations::ChatConversations(ApiClient &api, const RequestScope &serviceRequests, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_serviceRequests(serviceRequests)
{
}

// Paging back wins over catching up: with beforeId 50 and afterId 90 only before_id=50 is sent.
// Zero or a negative id counts as unset, and with nothing set there is no query at all.
std::optional<ApiClient::Query> ChatConversations::messagesQuery(const MessageCursors &c)
{
    ApiClient::Query q;
    if (c.beforeId > 0) {
        q.insert(QStringLiteral("before_id"), QString::number(c.beforeId));
    } else if (c.afterId > 0) {
        q.insert(QStringLiteral("after_id"), QString::number(c.afterId));
        // The reaction and deletion cursors only accompany after_id. A reaction cursor of 7 with
        // no afterId gives no query.
        if (c.afterReactionId > 0)
            q.insert(QStringLiteral("after_reaction_id"), QString::number(c.afterReactionId));
        if (c.afterDeletionId > 0)
            q.insert(QStringLiteral("after_deletion_id"), QString::number(c.afterDeletionId));
    }
    if (q.isEmpty())
        return std::nullopt;
    return q;
}

// The arguments are taken by value so that they live in the coroutine while the request is under
// way. The cursors are needed again afterwards, to read the reply.
QCoro::Task<MessagesResult> ChatConversations::messages(RequestOwner owner, qint64 conversationId,
                                                        MessageCursors cursors)
{
    const QString path = conversationPath(conversationId, "/messages");
    const std::optional<ApiClient::Query> query = messagesQuery(cursors);
    const QJsonObject reply = co_await m_api.get(owner, path, query);
    co_return MessagesResult::fromReply(reply, cursors);
}

// For 52.5, 13.25 and 10 the result is {"lat":52.5,"lng":13.25,"accuracy":10,"live":false}.
QString ChatConversations::locationBody(double latitude, double longitude, double accuracy)
{
    // QJsonObject sorts its keys; the order here is fixed, so write it by hand.
    const auto num = [](double v) {
        // Writes a one-element array and cuts off its brackets, so [52.5] leaves 52.5. This gives
        // JSON's own number format, with a point whatever the locale, and turns a value that is
        // not finite into null.
        const QByteArray t = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(t.mid(1, t.size() - 2));
    };
    return QStringLiteral("{\"lat\":") + num(latitude) + QStringLiteral(",\"lng\":") + num(longitude)
           + QStringLiteral(",\"accuracy\":") + num(accuracy) + QStringLiteral(",\"live\":false}");
}

// The client key serves only to build the returned message and is not added to the body. A caller
// that wants the service to see it must put it there, as sendMessage does.
QCoro::Task<ChatMessage> ChatConversations::postMessage(RequestOwner owner, qint64 conversationId, QJsonObject body,
                                                        std::optional<QString> clientKey)
{
    const QString path = conversationPath(conversationId, "/messages");
    const std::optional<QJsonValue> payload = QJsonValue(body);
    const QJsonObject reply = co_await m_api.post(owner, path, payload);
    co_return sentMessageOf(reply, clientKey);
}

QCoro::Task<ChatMessage> ChatConversations::sendMessage(RequestOwner owner, qint64 conversationId, QString body,
                                                        QString clientKey)
{
    QJsonObject payload{{QStringLiteral("body"), body}};
    std::optional<QString> key;
    // An empty key is left out of the payload and passed on as no value, so an empty id is never
    // sent.
    if (!clientKey.isEmpty()) {
        payload.insert(QStringLiteral("client_msg_id"), clientKey);
        key = clientKey;
    }
    const ChatMessage message = co_await postMessage(owner, conversationId, payload, key);
    co_return message;
}

QCoro::Task<ChatMessage> ChatConversations::sendLocation(RequestOwner owner, qint64 conversationId, double latitude,
                                                         double longitude, double accuracy)
{
    // The location travels as a string inside the outer JSON. That keeps its key order, which a
    // nested QJsonObject would sort.
    const QJsonObject payload{{QStringLiteral("type"), QStringLiteral("location")},
                              {QStringLiteral("body"), locationBody(latitude, longitude, accuracy)}};
    const std::optional<QString> noKey;
    const ChatMessage message = co_await postMessage(owner, conversationId, payload, noKey);
    co_return message;
}

// Makes a single try and lets its error through; whether to repeat is decided in sendAttachment.
// The copies taken by value let the same arguments serve a second try.
QCoro::Task<QJsonObject> ChatConversations::uploadOnce(RequestOwner owner, QString path,
                                                       std::optional<QByteArray> bytes, std::optional<QString> mimeType,
                                                       std::optional<QString> filePath, QString fileName,
                                                       QMap<QString, QString> fields,
                                                       ApiClient::Progress onSendProgress)
{
    const QString fieldName = QStringLiteral("attachment");
    const QJsonObject reply = co_await m_api.postMultipart(owner, path, bytes, mimeType, fieldName, filePath, fileName,
                                                           fields, onSendProgress);
    co_return reply;
}

QCoro::Task<ChatMessage> ChatConversations::sendAttachment(RequestOwner owner, qint64 conversationId,
                                                           std::optional<QByteArray> bytes,
                                                           std::optional<QString> filePath, QString fileName,
                                                           std::optional<QString> mimeType, std::optional<QString> body,
                                                           QString type, std::optional<qint64> durationSeconds,
                                                           ApiClient::Progress onSendProgress)
{
    QMap<QString, QString> fields;
    if (body && !body->isEmpty())
        fields.insert(QStringLiteral("body"), *body);
    if (!type.isEmpty())
        fields.insert(QStringLiteral("type"), type);
    // Tests for presence, not size, so a duration of 0 is still sent, whereas an empty body or
    // type is left out.
    if (durationSeconds)
        fields.insert(QStringLiteral("duration_seconds"), QString::number(*durationSeconds));
    const QString path = conversationPath(conversationId, "/attachments");

    QJsonObject reply;
    // The repeat cannot be awaited inside the catch handler, which C++ forbids, so this flag
    // carries the decision out of it.
    bool retry = false;
    try {
        reply = co_await uploadOnce(owner, path, bytes, mimeType, filePath, fileName, fields, onSendProgress);
    } catch (const std::exception &e) {
        // Once more only while the service cannot have the whole body: a
        // second one after that could post the attachment twice.
        if (!ApiClient::mayRetryUpload(e))
            throw;
        retry = true;
    }
    if (retry) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
        // The timer must be running before the await, because QCoro does not wait on an inactive
        // one. The wait suspends only this coroutine and the event loop goes on.
        pause.start(kUploadRetryPauseMs);
        co_await pause;
        // The callback may be empty, as it is for voice notes. The low value takes the display
        // back to the start, since the whole body is sent again.
        if (onSendProgress)
            onSendProgress(0.01);
        // Stands outside the try block, so a second failure goes straight to the caller and there
        // is no third attempt.
        reply = co_await uploadOnce(owner, path, bytes, mimeType, filePath, fileName, fields, onSendProgress);
    }

    // The outbox matches the upload to its optimistic copy itself.
    const std::optional<QString> noKey;
    co_return sentMessageOf(reply, noKey);
}

// A voice note is an attachment read from a file, with a fixed body text, the type "voice" and its
// length in seconds. It gets the same single repeat as other uploads but reports no progress.
QCoro::Task<ChatMessage> ChatConversations::sendVoice(RequestOwner owner, qint64 conversationId, QString filePath,
                                                      QString fileName, std::optional<QString> mimeType,
                                                      std::chrono::milliseconds duration)
{
    const std::optional<QByteArray> noBytes;
    const std::optional<QString> path = filePath;
    const std::optional<QString> body = QStringLiteral("Voice message");
    const QString type = QStringLiteral("voice");
    const std::optional<qint64> seconds = voiceSeconds(duration);
    const ApiClient::Progress noProgress;
    const ChatMessage message = co_await sendAttachment(owner, conversationId, noBytes, path, fileName, mimeType, body,
                                                        type, seconds, noProgress);
    co_return message;
}

QCoro::Task<QList<MessageReactionGroup>> ChatConversations::react(RequestOwner owner, qint64 conversationId,
                                                                  qint64 messageId, QString emoji)
{
    const QString path =
        conversationPath(conversationId, "/messages/") + QString::number(messageId) + QStringLiteral("/react");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("emoji"), emoji}});
    const QJsonObject reply = co_await m_api.post(owner, path, payload);

    QList<MessageReactionGroup> groups;
    // Entries that are not objects are skipped, so one malformed group does not lose the others.
    for (const QJsonValue &item : listOf(reply, "reactions")) {
        if (item.isObject())
            groups.append(MessageReactionGroup::fromJson(item.toObject()));
    }
    co_return groups;
}

QCoro::Task<QList<qint64>> ChatConversations::deleteMessages(RequestOwner owner, qint64 conversationId,
                                                             QList<qint64> messageIds)
{
    // Drops ids that are not positive and repeats, keeping the first order: 5, 0, 5, -2, 9 becomes
    // 5, 9. If nothing is left, no request is made.
    QList<qint64> wanted;
    for (qint64 id : messageIds) {
        if (id > 0 && !wanted.contains(id))
            wanted.append(id);
    }
    if (wanted.isEmpty())
        co_return QList<qint64>();

    const QString path = conversationPath(conversationId, "/messages/delete");
    const std::optional<QJsonValue> payload = QJsonValue(
        QJsonObject{{QStringLiteral("message_ids"), idArray(wanted)}, {QStringLiteral("for_everyone"), true}});
    const QJsonObject reply = co_await m_api.post(owner, path, payload);

    QList<qint64> deleted;
    const QJsonValue reported = reply.value(QStringLiteral("deleted_ids"));
    // An absent list and an empty one differ. Without deleted_ids, all the requested ids are
    // reported as deleted; with an empty list, none are.
    if (JsonRead::isPresent(reported)) {
        for (const QJsonValue &item : listOf(reply, "deleted_ids")) {
            // An entry that cannot be read as an integer becomes 0 and is then dropped by the test
            // for a positive id.
            const qint64 id = JsonRead::integerOf(item).value_or(0);
            if (id > 0)
                deleted.append(id);
        }
    } else {
        deleted = wanted;
    }
    co_return deleted;
}

QCoro::Task<void> ChatConversations::clearHistory(RequestOwner owner, qint64 conversationId)
{
    const QString path = conversationPath(conversationId, "/clear");
    // No value means a request without a body, which is not the same as sending an empty JSON
    // object.
    const std::optional<QJsonValue> noBody;
    co_await m_api.post(owner, path, noBody);
}

// Locking sends no PIN, while removeLock and sessionUnlock both do.
QCoro::Task<void> ChatConversations::lockConversation(RequestOwner owner, qint64 conversationId)
{
    const QString path = conversationPath(conversationId, "/lock");
    const std::optional<QJsonValue> noBody;
    co_await m_api.post(owner, path, noBody);
}

// Uses the same path as lockConversation and differs by the DELETE method, with the PIN in the
// request body.
QCoro::Task<void> ChatConversations::removeLock(RequestOwner owner, qint64 conversationId, QString pin)
{
    const QString path = conversationPath(conversationId, "/lock");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("pin"), pin}});
    co_await m_api.del(owner, path, payload);
}

// Posts to a path of its own, so the lock that removeLock would delete is not addressed here.
QCoro::Task<void> ChatConversations::sessionUnlock(RequestOwner owner, qint64 conversationId, QString pin)
{
    const QString path = conversationPath(conversationId, "/unlock");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("pin"), pin}});
    co_await m_api.post(owner, path, payload);
}

QCoro::Task<Conversation> ChatConversations::startConversation(RequestOwner owner, qint64 userId)
{
    const QString path = QStringLiteral("/conversations/start");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("user_id"), userId}});
    const QJsonObject reply = co_await m_api.post(owner, path, payload);
    const QJsonValue v = reply.value(QStringLiteral("conversation"));
    // A missing key also fails this test. Throwing keeps a reply without a conversation from
    // turning into one with default values.
    if (!v.isObject())
        throw ApiException(kInvalidConversation);
    co_return Conversation::fromJson(v.toObject());
}
