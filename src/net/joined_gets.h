#pragma once

#include "net/api_client.h"
#include "net/request_scope.h"

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

// GETs of one address asked for while one is under way join it: one
// request, one reply for all. Each caller keeps its own owner: one that goes
// ends its own wait (cancelled), and the request ends when every caller's
// owner has gone.
class JoinedGets {
public:
    explicit JoinedGets(ApiClient *api);
    ~JoinedGets();

    QCoro::Task<QJsonObject> get(RequestOwner owner, QString path, std::optional<ApiClient::Query> query);

    // Requests under way (tests).
    int inFlight() const { return int(m_flights->size()); }

private:
    struct Flight;
    using Flights = QHash<QString, std::shared_ptr<Flight>>;

    ApiClient *m_api;
    std::shared_ptr<Flights> m_flights;
};
