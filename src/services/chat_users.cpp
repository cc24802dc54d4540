/*
 * Sends the user requests and turns their JSON replies into User values. Each method is a
 * coroutine that awaits a reply and decodes it; nothing is caught here, so a failed request
 * reaches whoever awaits the method. Searches go through the joined getter, the other requests
 * straight to the client. Device contacts end in the same match request as a phone list handed in
 * by a caller.
 */
#include "services/chat_users.h"

#include "services/api_exception.h"
#include "services/chat_replies.h"
#include "services/device_contacts_service.h"
#include "utils/json_read.h"

using namespace ChatReplies;

namespace {
const QString kUserNotFound = QStringLiteral("User not found");
} // namespace

ChatUsers::ChatUsers(ApiClient &api, QObject *parent) : QObject(parent), m_api(api) {}

QCoro::Task<QList<User>> ChatUsers::search(RequestOwner owner, QString text)
{
    const QString trimmed = text.trimmed();
    std::optional<ApiClient::Query> query;
    // Blank text sends no q at all; trimming makes " ann " and "ann" the same query, so they can
    // share one request.
    if (!trimmed.isEmpty())
        query = ApiClient::Query{{QStringLiteral("q"), trimmed}};
    const QString path = QStringLiteral("/users");
    const QJsonObject reply = co_await m_joined.get(owner, path, query);
    co_return userList(reply);
}

QCoro::Task<User> ChatUsers::fetchUser(RequestOwner owner, qint64 userId)
{
    const QString path = idPath("/users/", userId);
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await m_api.get(owner, path, noQuery);
    const QJsonValue v = reply.value(QStringLiteral("user"));
    // A missing key, a null and any other non-object value all end here.
    if (!v.isObject())
        throw ApiException(kUserNotFound);
    co_return User::fromJson(v.toObject());
}

QCoro::Task<QList<User>> ChatUsers::matchContacts(RequestOwner owner, QStringList phones,
                                                  std::optional<QString> defaultCountryCode)
{
    if (phones.isEmpty())
        co_return QList<User>();
    QJsonObject body{{QStringLiteral("phones"), QJsonArray::fromStringList(phones)}};
    // An empty code counts as none: the key is left out rather than sent empty.
    if (defaultCountryCode && !defaultCountryCode->isEmpty())
        body.insert(QStringLiteral("default_country_code"), *defaultCountryCode);
    const QString path = QStringLiteral("/users/match-contacts");
    const std::optional<QJsonValue> payload = QJsonValue(body);
    const QJsonObject reply = co_await m_api.post(owner, path, payload);
    co_return userList(reply);
}

QCoro::Task<QList<User>> ChatUsers::usersFromDeviceContacts(RequestOwner owner,
                                                            std::optional<QString> defaultCountryCode)
{
    DeviceContactsService contacts;
    const bool granted = co_await contacts.requestAccess();
    // Refused access gives the same empty list as no matches.
    if (!granted)
        co_return QList<User>();
    const QStringList phones = co_await contacts.readPhoneNumbers();
    const QList<User> found = co_await matchContacts(owner, phones, defaultCountryCode);
    co_return found;
}
