#pragma once

#include "models/app_info.h"
#include "services/api_client.h"
#include "services/joined_gets.h"
#include "services/request_scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

#include <QCoroTask>

#include <functional>
#include <optional>

// The app directory's requests: the list, opening and pinning an app.
class ChatApps : public QObject {
    Q_OBJECT
public:
    ChatApps(ApiClient &api, const RequestScope &serviceRequests, QObject *parent = nullptr);

    // The chat service's own scope: the owner of a change that must not end
    // with the screen that asked for it (the service may have made it).
    const RequestScope &ownRequests() const { return m_serviceRequests; }

    QCoro::Task<QList<YurnteskAppInfo>> listApps(RequestOwner owner);
    // The mini-app's launch data, unread.
    QCoro::Task<QJsonObject> openApp(RequestOwner owner, qint64 appId);
    // Pins or unpins; the pinned state the reply reports.
    QCoro::Task<bool> togglePinApp(RequestOwner owner, qint64 appId, bool pinnedNow);

private:
    ApiClient &m_api;
    const RequestScope &m_serviceRequests;
    JoinedGets m_joined{&m_api};
};
