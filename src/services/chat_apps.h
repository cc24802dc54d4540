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
    explicit ChatApps(ApiClient &api, QObject *parent = nullptr);

    QCoro::Task<QList<YurnteskAppInfo>> listApps(RequestOwner owner);
    QCoro::Task<QList<YurnteskAppInfo>> listApps() { return listApps(m_requests); }
    // The mini-app's launch data, unread.
    QCoro::Task<QJsonObject> openApp(qint64 appId);
    // Pins or unpins; the pinned state the reply reports.
    QCoro::Task<bool> togglePinApp(qint64 appId, bool pinnedNow);

private:
    ApiClient &m_api;
    // The area's own requests; a screen's loads take the screen's scope.
    RequestScope m_requests;
    JoinedGets m_joined{&m_api};
};
