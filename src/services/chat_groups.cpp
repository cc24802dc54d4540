/*
 * Turns each group operation into one awaited HTTP request and reads a Conversation out of the
 * reply. The single read goes through m_joined, while changes go straight to m_api under the owner
 * the caller names. Most replies must yield a group through requireGroup; removing a member and
 * renaming also accept a reply without one. No group is kept between calls, so callers must pass
 * the result on to whatever shows it.
 */
#include "services/chat_groups.h"

#include "services/api_exception.h"
#include "services/chat_replies.h"
#include "utils/json_read.h"

using namespace ChatReplies;

// Both references are stored, not copied, so the client and the scope must outlive this object.
ChatGroups::ChatGroups(ApiClient &api, const RequestScope &serviceRequests, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_serviceRequests(serviceRequests)
{
}

QCoro::Task<Conversation> ChatGroups::getGroup(RequestOwner owner, qint64 groupId)
{
    const QString path = idPath("/groups/", groupId);
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await m_joined.get(owner, path, noQuery);
    co_return requireGroup(reply);
}

QCoro::Task<Conversation> ChatGroups::createGroup(RequestOwner owner, QString name, QList<qint64> userIds)
{
    const QString path = QStringLiteral("/groups");
    const std::optional<QJsonValue> payload =
        QJsonValue(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("user_ids"), idArray(userIds)}});
    const QJsonObject reply = co_await m_api.post(owner, path, payload);
    co_return requireGroup(reply);
}

QCoro::Task<Conversation> ChatGroups::addGroupMembers(RequestOwner owner, qint64 groupId, QList<qint64> userIds)
{
    const QString path = idPath("/groups/", groupId, "/members");
    const std::optional<QJsonValue> payload = QJsonValue(QJsonObject{{QStringLiteral("user_ids"), idArray(userIds)}});
    const QJsonObject reply = co_await m_api.post(owner, path, payload);
    co_return requireGroup(reply);
}

QCoro::Task<std::optional<Conversation>> ChatGroups::removeGroupMember(RequestOwner owner, qint64 groupId,
                                                                       qint64 userId)
{
    // The second id is appended by hand: group 12 and user 7 give "/groups/12/members/7".
    const QString path = idPath("/groups/", groupId, "/members/") + QString::number(userId);
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api.del(owner, path, noBody);
    const QJsonValue v = reply.value(QStringLiteral("conversation"));
    // A missing key reads as Undefined, so it ends in nullopt like any other non-object. Callers
    // must not take nullopt for a failed removal.
    if (!v.isObject())
        co_return std::nullopt;
    co_return Conversation::fromJson(v.toObject());
}

QCoro::Task<Conversation> ChatGroups::renameGroup(RequestOwner owner, qint64 groupId, QString name)
{
    const QString path = idPath("/groups/", groupId);
    const QJsonValue payload = QJsonObject{{QStringLiteral("name"), name}};
    const QJsonObject reply = co_await m_api.patch(owner, path, payload);
    // The fallback below carries an empty user list, so replacing a fuller copy of the group with
    // it would lose the members.
    if (auto group = groupOf(reply))
        co_return *group;
    // The rename went through; the caller still gets the group by its new name.
    co_return Conversation::fromJson(QJsonObject{{QStringLiteral("id"), groupId},
                                                 {QStringLiteral("type"), QStringLiteral("group")},
                                                 {QStringLiteral("name"), name},
                                                 {QStringLiteral("users"), QJsonArray()}});
}

QCoro::Task<Conversation> ChatGroups::uploadGroupAvatar(RequestOwner owner, QByteArray jpegBytes, qint64 groupId,
                                                        QString filePath)
{
    const QString path = idPath("/groups/", groupId, "/avatar");
    // A non-empty filePath wins over jpegBytes, and exactly one of bytes and noPath is set. The
    // type and file name are fixed either way, so the file must hold a JPEG too.
    const bool fromFile = !filePath.isEmpty();
    const std::optional<QByteArray> bytes = fromFile ? std::nullopt : std::optional<QByteArray>(jpegBytes);
    const std::optional<QString> mime = QStringLiteral("image/jpeg");
    const QString fieldName = QStringLiteral("avatar");
    const std::optional<QString> noPath = fromFile ? std::optional<QString>(filePath) : std::nullopt;
    const QString fileName = QStringLiteral("avatar.jpg");
    const QMap<QString, QString> noFields;
    const ApiClient::Progress noProgress;
    const QJsonObject reply =
        co_await m_api.postMultipart(owner, path, bytes, mime, fieldName, noPath, fileName, noFields, noProgress);
    co_return requireGroup(reply);
}

QCoro::Task<Conversation> ChatGroups::deleteGroupAvatar(RequestOwner owner, qint64 groupId)
{
    const QString path = idPath("/groups/", groupId, "/avatar");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await m_api.del(owner, path, noBody);
    co_return requireGroup(reply);
}
