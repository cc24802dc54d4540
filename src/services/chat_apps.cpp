/*
 * Wraps the app directory's requests: each method builds a path, awaits the client and returns
 * what the reply holds, keeping no app state between calls.
 */
#include "services/chat_apps.h"

#include "services/api_exception.h"
#include "services/chat_replies.h"
#include "utils/json_read.h"

using namespace ChatReplies;

ChatApps::ChatApps(ApiClient &api, const RequestScope &serviceRequests, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_serviceRequests(serviceRequests)
{
}

QCoro::Task<QList<YurnteskAppInfo>> ChatApps::listApps(RequestOwner owner)
{
    const QString path = QStringLiteral("/apps");
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await m_api.get(owner, path, noQuery);
    // One unreadable entry is left out; the rest of the directory still shows.
    const QList<YurnteskAppInfo> apps =
        JsonRead::objectList<YurnteskAppInfo>(QJsonValue(listOf(reply, "apps")), &YurnteskAppInfo::fromJson, true);
    co_return apps;
}

QCoro::Task<QJsonObject> ChatApps::openApp(RequestOwner owner, qint64 appId)
{
    const QString path = idPath("/apps/", appId, "/open");
    // An empty optional means the post carries no body; the app's id travels in the path.
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api.post(owner, path, noBody);
    co_return reply;
}

QCoro::Task<bool> ChatApps::togglePinApp(RequestOwner owner, qint64 appId, bool pinnedNow)
{
    // `pinnedNow` is the state before the change, so true posts to "/unpin".
    const QString path = idPath("/apps/", appId, pinnedNow ? "/unpin" : "/pin");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api.post(owner, path, noBody);
    // The answer comes from the reply rather than from flipping `pinnedNow`, so a reply without
    // "pinned" does not read as pinned.
    co_return JsonRead::isTrue(reply.value(QStringLiteral("pinned")));
}
