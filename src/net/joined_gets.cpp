/*
 * Lets callers asking for the same address share one request. The first caller creates a flight,
 * files it under the built URL and starts the request; later callers find it and wait on the same
 * future. The reply goes to every waiter, while the flight leaves the table, so the next call asks
 * anew.
 */
#include "net/joined_gets.h"

#include "platform/errors.h"

#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

struct JoinedGets::Flight {
    QFuture<QJsonObject> reply;
    // Owns the one request: it goes with the last caller's owner.
    std::unique_ptr<RequestScope> scope = std::make_unique<RequestScope>();
    // Each caller is taken off once: by its owner's end, or after its wait. With two callers, the
    // first owner's end makes it 1 and the request goes on; the second makes it 0 and ends it.
    int waiters = 0;
};

namespace {
QCoro::Task<void> fly(ApiClient *api, std::shared_ptr<QPromise<QJsonObject>> promise, RequestOwner owner, QString path,
                      std::optional<ApiClient::Query> query)
{
    try {
        const QJsonObject json = co_await api->get(owner, path, query);
        promise->addResult(json);
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}
} // namespace

JoinedGets::JoinedGets(ApiClient *api) : m_api(api), m_flights(std::make_shared<Flights>()) {}

JoinedGets::~JoinedGets() = default;

QCoro::Task<QJsonObject> JoinedGets::get(RequestOwner owner, QString path, std::optional<ApiClient::Query> query)
{
    const QString key = ApiClient::buildUrl(path, query).toString();
    std::shared_ptr<Flight> flight = m_flights->value(key);
    if (!flight) {
        flight = std::make_shared<Flight>();
        auto promise = std::make_shared<QPromise<QJsonObject>>();
        flight->reply = promise->future();
        promise->start();
        m_flights->insert(key, flight);
        // The address takes new requests once this one has its answer.
        std::weak_ptr<Flights> flights = m_flights;
        std::weak_ptr<Flight> mine = flight;
        // Taking the future rather than its value makes this run after a failure too. It is
        // attached before the request starts, so even an immediate answer clears the entry.
        flight->reply.then([flights, mine, key](QFuture<QJsonObject>) {
            const std::shared_ptr<Flights> all = flights.lock();
            const std::shared_ptr<Flight> f = mine.lock();
            if (all && f && all->value(key) == f)
                all->remove(key);
        });
        fly(m_api, promise, *flight->scope, path, query);
    }
    ++flight->waiters;
    const bool owned = owner.anchor() != nullptr;
    QPointer<const QObject> alive(owner.anchor());
    std::weak_ptr<Flight> weak = flight;
    QMetaObject::Connection gone;
    if (owned) {
        gone = QObject::connect(owner.anchor(), &QObject::destroyed, [weak] {
            const std::shared_ptr<Flight> f = weak.lock();
            if (f && --f->waiters == 0)
                f->scope.reset(); // nobody waits: the request ends
        });
    }
    QFuture<QJsonObject> reply = flight->reply;
    std::optional<QJsonObject> json;
    std::exception_ptr failure;
    try {
        json = co_await reply;
    } catch (...) {
        // Held rather than passed on at once, so that the disconnect below runs on failure too,
        // and a caller whose owner has gone gets CancelledError whatever the outcome.
        failure = std::current_exception();
    }
    QObject::disconnect(gone);
    if (owned && !alive)
        throw CancelledError();
    --flight->waiters;
    if (failure)
        std::rethrow_exception(failure);
    co_return *json;
}
