/*
 * Lists, creates, joins, leaves and mutes channels, turning replies into conversations or flags.
 * Joining and leaving also emit membershipChanged, but only after the request has succeeded and
 * while this object still exists. Muting returns the state from the reply and emits nothing.
 */
#include "services/chat_channels.h"

#include "services/api_exception.h"
#include "services/chat_replies.h"
#include "utils/json_read.h"

#include <QPointer>

using namespace ChatReplies;

ChatChannels::ChatChannels(ApiClient &api, const RequestScope &serviceRequests, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_serviceRequests(serviceRequests)
{
}

QCoro::Task<ChannelLists> ChatChannels::listChannels(RequestOwner owner)
{
    const QString path = QStringLiteral("/channels");
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await m_joined.get(owner, path, noQuery);
    ChannelLists lists;
    lists.mine = conversationList(reply, "mine");
    lists.discover = conversationList(reply, "discover");
    co_return lists;
}

QCoro::Task<Conversation> ChatChannels::createChannel(RequestOwner owner, QString name, QString username,
                                                      QString description)
{
    // The name is sent even when trimming leaves it empty, whereas a username or description of
    // spaces alone is left out of the body.
    QJsonObject body{{QStringLiteral("name"), name.trimmed()}};
    if (!username.trimmed().isEmpty())
        body.insert(QStringLiteral("username"), username.trimmed());
    if (!description.trimmed().isEmpty())
        body.insert(QStringLiteral("description"), description.trimmed());
    const QString path = QStringLiteral("/channels");
    const std::optional<QJsonValue> payload = QJsonValue(body);
    const QJsonObject reply = co_await m_api.post(owner, path, payload);
    co_return requireConversationObject(reply);
}

QCoro::Task<Conversation> ChatChannels::subscribeChannel(RequestOwner owner, qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/subscribe");
    const std::optional<QJsonValue> noBody;
    // The object may be deleted while the request is pending; the guarded pointer then becomes
    // null and the signal is skipped.
    QPointer<ChatChannels> self(this);
    const QJsonObject reply = co_await m_api.post(owner, path, noBody);
    // The reply is checked before the signal goes out: if this throws, listeners hear nothing of
    // the subscription.
    const Conversation channel = requireConversationObject(reply);
    if (self)
        Q_EMIT self->membershipChanged(channelId);
    co_return channel;
}

QCoro::Task<void> ChatChannels::leaveChannel(RequestOwner owner, qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/leave");
    const std::optional<QJsonValue> noBody;
    QPointer<ChatChannels> self(this);
    // A failed request throws here, so membershipChanged is not emitted for a channel that was not
    // left.
    co_await m_api.post(owner, path, noBody);
    if (self)
        Q_EMIT self->membershipChanged(channelId);
}

QCoro::Task<bool> ChatChannels::muteChannel(RequestOwner owner, qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/mute");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api.post(owner, path, noBody);
    // Both mute methods return what the reply says, so the caller should show this value rather
    // than assume the request's intent.
    co_return mutedOf(reply);
}

QCoro::Task<bool> ChatChannels::unmuteChannel(RequestOwner owner, qint64 channelId)
{
    const QString path = idPath("/channels/", channelId, "/unmute");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api.post(owner, path, noBody);
    co_return mutedOf(reply);
}
