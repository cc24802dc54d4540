#pragma once

#include "models/user.h"
#include "services/api_client.h"
#include "services/joined_gets.h"
#include "services/request_scope.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

// The user requests: search, one user, and the people among the device's
// contacts.
class ChatUsers : public QObject {
    Q_OBJECT
public:
    explicit ChatUsers(ApiClient &api, QObject *parent = nullptr);

    // A screen's own list loads take the screen's scope: they are cancelled
    // when it goes (without one they belong to the service). The same
    // search under way is one request.
    QCoro::Task<QList<User>> search(QString text, RequestOwner owner);
    QCoro::Task<QList<User>> search(QString text) { return search(text, m_requests); }
    // Fails with "User not found" when the reply has no user.
    QCoro::Task<User> fetchUser(qint64 userId, RequestOwner owner);
    QCoro::Task<User> fetchUser(qint64 userId) { return fetchUser(userId, m_requests); }
    // The screen that looks contacts up owns the request.
    QCoro::Task<QList<User>> matchContacts(QStringList phones, std::optional<QString> defaultCountryCode,
                                           RequestOwner owner);
    QCoro::Task<QList<User>> matchContacts(QStringList phones, std::optional<QString> defaultCountryCode)
    {
        return matchContacts(phones, defaultCountryCode, m_requests);
    }
    QCoro::Task<QList<User>> usersFromDeviceContacts(std::optional<QString> defaultCountryCode, RequestOwner owner);
    QCoro::Task<QList<User>> usersFromDeviceContacts(std::optional<QString> defaultCountryCode)
    {
        return usersFromDeviceContacts(defaultCountryCode, m_requests);
    }

private:
    ApiClient &m_api;
    // The area's own requests; a screen's loads take the screen's scope.
    RequestScope m_requests;
    JoinedGets m_joined{&m_api};
};
