// ChatService: sending, message operations, groups, channels, the app
// directory and user requests. Every request is one ApiClient call; none
// changes a conversation's timeline.
#include "services/chat_service.h"

#include "services/api_exception.h"
#include "services/device_contacts_service.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>

namespace {
// Texts of the ApiException thrown when a reply arrives without the object it had to contain.
const QString kInvalidGroup = QStringLiteral("Invalid group response");
const QString kInvalidConversation = QStringLiteral("Invalid conversation response");
const QString kUserNotFound = QStringLiteral("User not found");
// Milliseconds between a failed upload and its one repeat in sendAttachment.
constexpr int kUploadRetryPauseMs = 600;

// Id 42 with "/messages" gives "/conversations/42/messages". Nothing is escaped, so the tail must
// already be valid path text.
QString conversationPath(qint64 id, const char *tail = "")
{
    return QStringLiteral("/conversations/") + QString::number(id) + QString::fromLatin1(tail);
}

// The head must end with a slash, since none is added: "/groups/", 12 and "/members" give
// "/groups/12/members".
QString idPath(const char *head, qint64 id, const char *tail = "")
{
    return QString::fromLatin1(head) + QString::number(id) + QString::fromLatin1(tail);
}

// A list key: absent gives an empty list, anything but a list fails.
QJsonArray listOf(const QJsonObject &json, const char *key)
{
    // Presence is tested before the type because a missing key reads as Undefined, which is not an
    // array either; with the type check alone, a reply that leaves the key out would throw.
    const QJsonValue v = json.value(QLatin1String(key));
    if (!JsonRead::isPresent(v))
        return {};
    if (!v.isArray())
        throw TypeError(QStringLiteral("Invalid response: \"%1\" is not a list").arg(QLatin1String(key)));
    return v.toArray();
}

// Conversations of a list; an element that fails to read fails the whole list.
QList<Conversation> conversationList(const QJsonObject &json, const char *key)
{
    QList<Conversation> out;
    // One timestamp serves the whole list, so all entries are read against the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QJsonValue &item : listOf(json, key)) {
        // Entries that are not objects or have no positive id are skipped silently; only an
        // exception from fromJson ends the whole read.
        if (item.isObject() && JsonRead::hasPositiveId(item.toObject()))
            out.append(Conversation::fromJson(item.toObject(), now));
    }
    return out;
}

// More lenient than conversationList: the try sits inside the loop, so a user that cannot be read
// costs only that entry. A "users" value that is not a list still throws, because listOf runs
// outside the try.
QList<User> userList(const QJsonObject &json)
{
    QList<User> out;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QJsonValue &item : listOf(json, "users")) {
        if (!item.isObject() || !JsonRead::hasPositiveId(item.toObject()))
            continue;
        try {
            out.append(User::fromJson(item.toObject(), now));
        } catch (const std::exception &) {
        }
    }
    return out;
}

// "conversation", else "group", read as a group; none when neither is an object.
std::optional<Conversation> groupOf(const QJsonObject &reply)
{
    // "group" is consulted only when "conversation" is not present. A "conversation" of the wrong
    // kind, such as a string, gives nullopt even if "group" holds an object.
    QJsonValue v = reply.value(QStringLiteral("conversation"));
    if (!JsonRead::isPresent(v))
        v = reply.value(QStringLiteral("group"));
    if (!v.isObject())
        return std::nullopt;
    return Conversation::fromJson(v.toObject());
}

// For replies that have to carry a group. renameGroup calls groupOf directly instead, because it
// can build a substitute.
Conversation requireGroup(const QJsonObject &reply)
{
    if (auto group = groupOf(reply))
        return *group;
    throw ApiException(kInvalidGroup);
}

// "conversation" must be an object; anything else is a malformed reply.
Conversation requireConversationObject(const QJsonObject &reply)
{
    // Stricter than groupOf: "group" is not accepted as a substitute, and the failure is a
    // TypeError where requireGroup throws ApiException. A caller that tells errors apart by type
    // sees the two differently.
    const QJsonValue v = reply.value(QStringLiteral("conversation"));
    if (!v.isObject())
        throw TypeError(QStringLiteral("Invalid channel response"));
    return Conversation::fromJson(v.toObject());
}

// Reads the stored message from the reply and overlays the local state that goes with a finished
// send: status sent and no upload progress. The client key is set only when one was given, so that
// the result can be matched to the local copy; otherwise that change stays unset.
ChatMessage sentMessageOf(const QJsonObject &reply, const std::optional<QString> &clientKey)
{
    const QJsonValue v = reply.value(QStringLiteral("message"));
    if (!v.isObject())
        throw TypeError(QStringLiteral("Invalid message response"));
    ChatMessageChanges changes;
    changes.sendStatus = MessageSendStatus::sent;
    changes.clearUploadProgress = true;
    if (clientKey)
        changes.clientKey = clientKey;
    return ChatMessage::fromJson(v.toObject()).copyWith(changes);
}

// The state comes from the reply and not from which request was made, so a mute call can return
// false if the service reports that.
bool mutedOf(const QJsonObject &reply)
{
    return JsonRead::strictFlagOf(reply.value(QStringLiteral("notifications_muted")));
}

// Order and duplicates are kept; a caller that needs unique ids filters them first, as
// deleteMessages does.
QJsonArray idArray(const QList<qint64> &ids)
{
    QJsonArray out;
    for (qint64 id : ids)
        out.append(id);
    return out;
}
} // namespace

// ---- Sending and message operations ----

QString ChatService::locationBody(double latitude, double longitude, double accuracy)
{
    // QJsonObject sorts its keys; the order here is fixed, so write it by hand.
    const auto num = [](double v) {
        // A JSON document cannot be a bare number, so the value is wrapped in an array and the
        // brackets are cut off: 12.5 becomes "[12.5]", six bytes, and mid(1, 4) leaves "12.5".
        // This keeps JSON number formatting whatever the locale; NaN and infinity come out as
        // null.
        const QByteArray t = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(t.mid(1, t.size() - 2));
    };
    // For 52.5, 4.25 and 10 this gives {"lat":52.5,"lng":4.25,"accuracy":10,"live":false}. A
    // QJsonObject would have put accuracy first.
    return QStringLiteral("{\"lat\":") + num(latitude) + QStringLiteral(",\"lng\":") + num(longitude) +
           QStringLiteral(",\"accuracy\":") + num(accuracy) + QStringLiteral(",\"live\":false}");
}

// The type checks have to run before the text check: an ApiException or an already sent request
// may well carry words such as "timed out", and matching the text first would allow a repeat.
bool ChatService::isTransientUploadFailure(const std::exception &e)
{
    // A refusal is the service's answer, whatever its message says.
    if (dynamic_cast<const ApiException *>(&e))
        return false;
    // An upload that may have reached the service is not sent again: it
    // would post the attachment twice.
    if (auto timeout = dynamic_cast<const TimeoutError *>(&e); timeout && timeout->requestSent())
        return false;
    // The same rule for network errors. One that was never sent is not accepted outright but goes
    // on to the text check below.
    if (auto net = dynamic_cast<const NetworkError *>(&e); net && net->requestSent())
        return false;
    // Lowered once because the marks are compared case-sensitively: "Connection reset by peer"
    // matches "connection reset". A new mark must therefore be written in lower case.
    const QString text = QString::fromUtf8(e.what()).toLower();
    // "connection lost" is how our own HTTP layer words a dropped connection.
    static const char *const kMarks[] = {"broken pipe", "connection reset", "connection closed", "socketexception",
                                         "timed out",   "connection lost"};
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](const char *mark) { return text.contains(QLatin1String(mark)); });
}

QCoro::Task<ChatMessage> ChatService::postMessage(RequestOwner owner, qint64 conversationId, QJsonObject body,
                                                  std::optional<QString> clientKey)
{
    const QString path = conversationPath(conversationId, "/messages");
    const std::optional<QJsonValue> payload = QJsonValue(body);
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);
    // The key given here only labels the returned message. The service sees a key only if the
    // caller has put it into the body, as sendMessage does.
    co_return sentMessageOf(reply, clientKey);
}

QCoro::Task<ChatMessage> ChatService::sendMessage(RequestOwner owner, qint64 conversationId, QString body,
                                                  QString clientKey)
{
    QJsonObject payload{{QStringLiteral("body"), body}};
    std::optional<QString> key;
    // An empty key counts as no key: it is neither sent nor put on the result. Otherwise the same
    // value goes to both places, so the local message and the stored one share it.
    if (!clientKey.isEmpty()) {
        payload.insert(QStringLiteral("client_msg_id"), clientKey);
        key = clientKey;
    }
    const ChatMessage message = co_await postMessage(owner, conversationId, payload, key);
    co_return message;
}

QCoro::Task<ChatMessage> ChatService::sendLocation(RequestOwner owner, qint64 conversationId, double latitude,
                                                   double longitude,
                                                   double accuracy)
{
    // The coordinates travel as a string inside the JSON body, not as a nested object, so whoever
    // reads the message has to parse its body a second time.
    const QJsonObject payload{{QStringLiteral("type"), QStringLiteral("location")},
                              {QStringLiteral("body"), locationBody(latitude, longitude, accuracy)}};
    const std::optional<QString> noKey;
    const ChatMessage message = co_await postMessage(owner, conversationId, payload, noKey);
    co_return message;
}

// One upload attempt without any retry logic. The parameters are taken by value and so live in the
// coroutine frame while the request is under way, and sendAttachment keeps its own set for a
// second attempt.
QCoro::Task<QJsonObject> ChatService::uploadOnce(RequestOwner owner, QString path, std::optional<QByteArray> bytes,
                                                 std::optional<QString> mimeType, std::optional<QString> filePath,
                                                 QString fileName, QMap<QString, QString> fields,
                                                 ApiClient::Progress onSendProgress)
{
    const QString fieldName = QStringLiteral("attachment");
    const QJsonObject reply =
        co_await m_api->postMultipart(owner, path, bytes, mimeType, fieldName, filePath, fileName, fields, onSendProgress);
    co_return reply;
}

QCoro::Task<ChatMessage> ChatService::sendAttachment(RequestOwner owner, qint64 conversationId,
                                                     std::optional<QByteArray> bytes,
                                                     std::optional<QString> filePath, QString fileName,
                                                     std::optional<QString> mimeType, std::optional<QString> body,
                                                     QString type, std::optional<qint64> durationSeconds,
                                                     ApiClient::Progress onSendProgress)
{
    QMap<QString, QString> fields;
    // Form fields are text and hold only what was given. An empty body or type is left out like a
    // missing one, while a duration of 0 is still sent as "0", because only the optional itself is
    // tested.
    if (body && !body->isEmpty())
        fields.insert(QStringLiteral("body"), *body);
    if (!type.isEmpty())
        fields.insert(QStringLiteral("type"), type);
    if (durationSeconds)
        fields.insert(QStringLiteral("duration_seconds"), QString::number(*durationSeconds));
    const QString path = conversationPath(conversationId, "/attachments");

    // The reply and the flag live outside the try because C++ does not allow co_await inside a
    // catch handler. The handler only records that a retry is due; the pause and the second upload
    // happen after it.
    QJsonObject reply;
    bool retry = false;
    try {
        reply = co_await uploadOnce(owner, path, bytes, mimeType, filePath, fileName, fields, onSendProgress);
    } catch (const std::exception &e) {
        // A bare throw passes on the original exception with its full type, so callers can still
        // tell a refusal from a transport failure.
        if (!isTransientUploadFailure(e))
            throw;
        retry = true;
    }
    // The second attempt has no try around it, so its failure goes straight to the caller and an
    // upload is tried at most twice.
    if (retry) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
        pause.start(kUploadRetryPauseMs);
        // Awaiting the timer suspends only this coroutine and leaves the event loop running. It
        // has to be started first, as an inactive timer would not make the coroutine wait.
        co_await pause;
        // Pulls the progress back to the start, for example from 0.8 to 0.01, before the upload
        // begins again. The check is needed because calling an empty std::function throws.
        if (onSendProgress)
            onSendProgress(0.01);
        reply = co_await uploadOnce(owner, path, bytes, mimeType, filePath, fileName, fields, onSendProgress);
    }

    // The outbox matches the upload to its optimistic copy itself.
    const std::optional<QString> noKey;
    co_return sentMessageOf(reply, noKey);
}

QCoro::Task<ChatMessage> ChatService::sendVoice(RequestOwner owner, qint64 conversationId, QString filePath,
                                                QString fileName,
                                                std::optional<QString> mimeType, std::chrono::milliseconds duration)
{
    // A recording is sent from its file only, hence the empty bytes. Going through sendAttachment
    // gives it the same single retry, and the empty progress callback means that no upload
    // progress is reported.
    const std::optional<QByteArray> noBytes;
    const std::optional<QString> path = filePath;
    const std::optional<QString> body = QStringLiteral("Voice message");
    const QString type = QStringLiteral("voice");
    const std::optional<qint64> seconds = voiceSeconds(duration);
    const ApiClient::Progress noProgress;
    const ChatMessage message =
        co_await sendAttachment(owner, conversationId, noBytes, path, fileName, mimeType, body, type, seconds, noProgress);
    co_return message;
}

QCoro::Task<QList<MessageReactionGroup>> ChatService::react(qint64 conversationId, qint64 messageId, QString emoji)
{
    const QString path = conversationPath(conversationId, "/messages/") + QString::number(messageId) +
                         QStringLiteral("/react");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("emoji"), emoji}});
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);

    // A reply without "reactions" gives an empty list, one where it is not a list throws, and
    // elements that are not objects are dropped.
    QList<MessageReactionGroup> groups;
    for (const QJsonValue &item : listOf(reply, "reactions")) {
        if (item.isObject())
            groups.append(MessageReactionGroup::fromJson(item.toObject()));
    }
    co_return groups;
}

QCoro::Task<QList<qint64>> ChatService::deleteMessages(qint64 conversationId, QList<qint64> messageIds)
{
    // Keeps the first occurrence of each positive id in the given order: 5, -3, 5, 8 becomes 5, 8.
    // The search is linear, which suits a selection of messages but grows quadratically with long
    // lists.
    QList<qint64> wanted;
    for (qint64 id : messageIds) {
        if (id > 0 && !wanted.contains(id))
            wanted.append(id);
    }
    // With nothing left to delete, no request is made at all, and the empty result is not an
    // error.
    if (wanted.isEmpty())
        co_return QList<qint64>();

    const QString path = conversationPath(conversationId, "/messages/delete");
    const std::optional<QJsonValue> payload = QJsonValue(
        QJsonObject{{QStringLiteral("message_ids"), idArray(wanted)}, {QStringLiteral("for_everyone"), true}});
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);

    QList<qint64> deleted;
    // Presence matters here, not just content: an empty "deleted_ids" means that nothing was
    // deleted and gives an empty list, while a missing key is taken as success for all the ids
    // sent.
    const QJsonValue reported = reply.value(QStringLiteral("deleted_ids"));
    if (JsonRead::isPresent(reported)) {
        for (const QJsonValue &item : listOf(reply, "deleted_ids")) {
            // An element that is not an integer becomes 0 and is then dropped by the check below,
            // so one odd entry does not spoil the others.
            const qint64 id = JsonRead::integerOf(item).value_or(0);
            if (id > 0)
                deleted.append(id);
        }
    } else {
        deleted = wanted;
    }
    co_return deleted;
}

// The reply is not read; finishing without an exception is the only sign of success. Messages held
// in memory are left as they are, so the caller has to clear those.
QCoro::Task<void> ChatService::clearHistory(qint64 conversationId)
{
    const QString path = conversationPath(conversationId, "/clear");
    const std::optional<QJsonValue> noBody;
    co_await m_api->post(m_requests, path, noBody);
}

// Locking sends no PIN, whereas removeLock and sessionUnlock both do.
QCoro::Task<void> ChatService::lockConversation(qint64 conversationId)
{
    const QString path = conversationPath(conversationId, "/lock");
    const std::optional<QJsonValue> noBody;
    co_await m_api->post(m_requests, path, noBody);
}

// Uses the same path as lockConversation; only the HTTP method tells setting the lock from
// removing it. The PIN goes in the body of the DELETE, which keeps it out of the URL.
QCoro::Task<void> ChatService::removeLock(qint64 conversationId, QString pin)
{
    const QString path = conversationPath(conversationId, "/lock");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("pin"), pin}});
    co_await m_api->del(m_requests, path, payload);
}

// Posts to "/unlock" and leaves the "/lock" resource alone, so this is no substitute for
// removeLock.
QCoro::Task<void> ChatService::sessionUnlock(qint64 conversationId, QString pin)
{
    const QString path = conversationPath(conversationId, "/unlock");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("pin"), pin}});
    co_await m_api->post(m_requests, path, payload);
}

QCoro::Task<Conversation> ChatService::startConversation(qint64 userId)
{
    const QString path = QStringLiteral("/conversations/start");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("user_id"), userId}});
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);
    const QJsonValue v = reply.value(QStringLiteral("conversation"));
    // Only "conversation" is accepted here, without the fallback to "group" that groupOf has.
    if (!v.isObject())
        throw ApiException(kInvalidConversation);
    co_return Conversation::fromJson(v.toObject());
}

QCoro::Task<QList<User>> ChatService::users(QString search, RequestOwner owner)
{
    // Trimming makes "ann" and " ann " the same query, and a search of blanks only leaves the
    // parameter out, just like an empty one.
    const QString text = search.trimmed();
    std::optional<ApiClient::Query> query;
    if (!text.isEmpty())
        query = ApiClient::Query{{QStringLiteral("q"), text}};
    const QString path = QStringLiteral("/users");
    const QJsonObject reply = co_await m_joined.get(owner, path, query);
    co_return userList(reply);
}

// ---- Groups, channels, app directory and users ----

QCoro::Task<Conversation> ChatService::getGroup(qint64 groupId, RequestOwner owner)
{
    const QString path = idPath("/groups/", groupId);
    const std::optional<ApiClient::Query> noQuery;
    // Runs under the caller's owner and through m_joined, unlike the group changes below, which go
    // to m_api under m_requests.
    const QJsonObject reply = co_await m_joined.get(owner, path, noQuery);
    co_return requireGroup(reply);
}

QCoro::Task<Conversation> ChatService::createGroup(QString name, QList<qint64> userIds)
{
    const QString path = QStringLiteral("/groups");
    const std::optional<QJsonValue> payload =
        QJsonValue(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("user_ids"), idArray(userIds)}});
    // Issued under m_requests rather than an owner from the caller, so the creation is not tied to
    // the screen that asked for it.
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);
    co_return requireGroup(reply);
}

QCoro::Task<Conversation> ChatService::addGroupMembers(qint64 groupId, QList<qint64> userIds)
{
    const QString path = idPath("/groups/", groupId, "/members");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("user_ids"), idArray(userIds)}});
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);
    // An exception from here does not prove that the members were not added: the request has
    // already been answered and only its reply lacks a group. Load the group again before
    // repeating the call.
    co_return requireGroup(reply);
}

QCoro::Task<std::optional<Conversation>> ChatService::removeGroupMember(qint64 groupId, qint64 userId)
{
    const QString path = idPath("/groups/", groupId, "/members/") + QString::number(userId);
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->del(m_requests, path, noBody);
    const QJsonValue v = reply.value(QStringLiteral("conversation"));
    // Without a conversation object the removal still counts as done, and the caller learns only
    // that there is no updated group to show.
    if (!v.isObject())
        co_return std::nullopt;
    co_return Conversation::fromJson(v.toObject());
}

QCoro::Task<Conversation> ChatService::renameGroup(qint64 groupId, QString name)
{
    const QString path = idPath("/groups/", groupId);
    const QJsonValue payload = QJsonObject{{QStringLiteral("name"), name}};
    const QJsonObject reply = co_await m_api->patch(m_requests, path, payload);
    // The reply's group is preferred because it is complete. The substitute below knows only the
    // id, type and new name, and its empty user list must not be mistaken for a group without
    // members.
    if (auto group = groupOf(reply))
        co_return *group;
    // The rename went through; the caller still gets the group by its new name.
    co_return Conversation::fromJson(QJsonObject{{QStringLiteral("id"), groupId},
                                                 {QStringLiteral("type"), QStringLiteral("group")},
                                                 {QStringLiteral("name"), name},
                                                 {QStringLiteral("users"), QJsonArray()}});
}

QCoro::Task<Conversation> ChatService::uploadGroupAvatar(QByteArray jpegBytes, qint64 groupId, QString filePath)
{
    const QString path = idPath("/groups/", groupId, "/avatar");
    // Chooses one source: with a path the bytes stay unset even if jpegBytes holds data, and
    // without one noPath stays unset. Both are sent as image/jpeg under the same file name.
    const bool fromFile = !filePath.isEmpty();
    const std::optional<QByteArray> bytes = fromFile ? std::nullopt : std::optional<QByteArray>(jpegBytes);
    const std::optional<QString> mime = QStringLiteral("image/jpeg");
    const QString fieldName = QStringLiteral("avatar");
    const std::optional<QString> noPath = fromFile ? std::optional<QString>(filePath) : std::nullopt;
    const QString fileName = QStringLiteral("avatar.jpg");
    const QMap<QString, QString> noFields;
    const ApiClient::Progress noProgress;
    const QJsonObject reply =
        co_await m_api->postMultipart(m_requests, path, bytes, mime, fieldName, noPath, fileName, noFields, noProgress);
    co_return requireGroup(reply);
}

QCoro::Task<Conversation> ChatService::deleteGroupAvatar(qint64 groupId)
{
    const QString path = idPath("/groups/", groupId, "/avatar");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->del(m_requests, path, noBody);
    // The reply has to carry the group as it is without the picture; removal is not reported by an
    // empty result as in removeGroupMember.
    co_return requireGroup(reply);
}

QCoro::Task<ChannelLists> ChatService::listChannels(RequestOwner owner)
{
    const QString path = QStringLiteral("/channels");
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await m_joined.get(owner, path, noQuery);
    ChannelLists lists;
    // Both lists come from one reply. Either may be missing and is then empty, but a malformed one
    // throws and the caller gets neither.
    lists.mine = conversationList(reply, "mine");
    lists.discover = conversationList(reply, "discover");
    co_return lists;
}

QCoro::Task<Conversation> ChatService::createChannel(QString name, QString username, QString description)
{
    // The name is sent even if trimming leaves it empty, so checking it is up to the caller or the
    // service. The username and description are left out when blank.
    QJsonObject body{{QStringLiteral("name"), name.trimmed()}};
    if (!username.trimmed().isEmpty())
        body.insert(QStringLiteral("username"), username.trimmed());
    if (!description.trimmed().isEmpty())
        body.insert(QStringLiteral("description"), description.trimmed());
    const QString path = QStringLiteral("/channels");
    const std::optional<QJsonValue> payload = QJsonValue(body);
    const QJsonObject reply = co_await m_api->post(m_requests, path, payload);
    co_return requireConversationObject(reply);
}

QCoro::Task<Conversation> ChatService::subscribeChannel(qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/subscribe");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->post(m_requests, path, noBody);
    // The reply is read before the signal goes out, so a malformed one throws and listeners hear
    // nothing. Directly connected listeners run before the caller gets the channel back.
    const Conversation channel = requireConversationObject(reply);
    Q_EMIT channelMembershipChanged(channelId);
    co_return channel;
}

QCoro::Task<void> ChatService::leaveChannel(qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/leave");
    const std::optional<QJsonValue> noBody;
    co_await m_api->post(m_requests, path, noBody);
    // Reached only when the request did not throw, so a failed leave does not mark the channel
    // lists as stale.
    Q_EMIT channelMembershipChanged(channelId);
}

QCoro::Task<bool> ChatService::muteChannel(qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/mute");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->post(m_requests, path, noBody);
    co_return mutedOf(reply);
}

QCoro::Task<bool> ChatService::unmuteChannel(qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/unmute");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->post(m_requests, path, noBody);
    co_return mutedOf(reply);
}

QCoro::Task<QList<YurnteskAppInfo>> ChatService::listApps(RequestOwner owner)
{
    const QString path = QStringLiteral("/apps");
    const std::optional<ApiClient::Query> noQuery;
    // Leniency applies to single entries only: a missing "apps" gives an empty directory, but a
    // value that is not a list throws in listOf.
    const QJsonObject reply = co_await m_api->get(owner, path, noQuery);
    // One unreadable entry is left out; the rest of the directory still shows.
    const QList<YurnteskAppInfo> apps = JsonRead::objectList<YurnteskAppInfo>(
        QJsonValue(listOf(reply, "apps")), &YurnteskAppInfo::fromJson, true);
    co_return apps;
}

QCoro::Task<QJsonObject> ChatService::openApp(qint64 appId)
{
    const QString path = idPath("/apps/", appId, "/open");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->post(m_requests, path, noBody);
    // The reply is handed over unread, so the caller has to check for the keys it needs.
    co_return reply;
}

QCoro::Task<bool> ChatService::togglePinApp(qint64 appId, bool pinnedNow)
{
    // pinnedNow is the state before the call: true asks to unpin, false to pin. The result is the
    // state after it as the reply reports it, so callers should show that instead of inverting
    // their own flag.
    const QString path = idPath("/apps/", appId, pinnedNow ? "/unpin" : "/pin");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api->post(m_requests, path, noBody);
    co_return JsonRead::isTrue(reply.value(QStringLiteral("pinned")));
}

QCoro::Task<User> ChatService::fetchUser(qint64 userId, RequestOwner owner)
{
    const QString path = idPath("/users/", userId);
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await m_api->get(owner, path, noQuery);
    const QJsonValue v = reply.value(QStringLiteral("user"));
    // This covers a reply that arrived but holds no user object; a request that fails throws its
    // own exception from the await above.
    if (!v.isObject())
        throw ApiException(kUserNotFound);
    co_return User::fromJson(v.toObject());
}

QCoro::Task<QList<User>> ChatService::matchContacts(QStringList phones, std::optional<QString> defaultCountryCode,
                                                    RequestOwner owner)
{
    // An empty phone list never reaches the service; the answer is known to be empty.
    if (phones.isEmpty())
        co_return QList<User>();
    QJsonObject body{{QStringLiteral("phones"), QJsonArray::fromStringList(phones)}};
    // An empty country code is treated as none, so the key is either absent or holds text.
    if (defaultCountryCode && !defaultCountryCode->isEmpty())
        body.insert(QStringLiteral("default_country_code"), *defaultCountryCode);
    const QString path = QStringLiteral("/users/match-contacts");
    const std::optional<QJsonValue> payload = QJsonValue(body);
    const QJsonObject reply = co_await m_api->post(owner, path, payload);
    co_return userList(reply);
}

QCoro::Task<QList<User>> ChatService::usersFromDeviceContacts(std::optional<QString> defaultCountryCode,
                                                              RequestOwner owner)
{
    // Lives in the coroutine frame, so the same object serves both awaits below. Access has to be
    // requested before the numbers are read.
    DeviceContactsService contacts;
    const bool granted = co_await contacts.requestAccess();
    // A refusal gives the same empty list as having no matches, so a caller that wants to explain
    // the difference must check access itself.
    if (!granted)
        co_return QList<User>();
    const QStringList phones = co_await contacts.readPhoneNumbers();
    // Only this request belongs to the owner; asking for access and reading the numbers do not
    // receive it. With no numbers, matchContacts returns without a request.
    const QList<User> found = co_await matchContacts(phones, defaultCountryCode, owner);
    co_return found;
}
