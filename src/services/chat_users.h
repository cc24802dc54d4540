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

    // Reads only: a screen's loads take the screen's scope and end when it
    // goes. The same search under way is one request.
    QCoro::Task<QList<User>> search(RequestOwner owner, QString text);
    // Fails with "User not found" when the reply has no user.
    QCoro::Task<User> fetchUser(RequestOwner owner, qint64 userId);
    QCoro::Task<QList<User>> matchContacts(RequestOwner owner, QStringList phones,
                                           std::optional<QString> defaultCountryCode);
    QCoro::Task<QList<User>> usersFromDeviceContacts(RequestOwner owner, std::optional<QString> defaultCountryCode);

private:
    ApiClient &m_api;
    JoinedGets m_joined{&m_api};
};
