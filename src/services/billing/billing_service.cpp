/*
 * Sends the wallet requests and turns their JSON replies into typed results or an ApiException.
 * Each request method awaits one call on the shared client and then works on the reply alone,
 * mostly through the static readers, which keep no state. A top-up goes through addFund for the
 * checkout and then intentStatus, whose raw object is judged by isPaid and by the poll-end test of
 * the page that asked.
 */
#include "services/billing/billing_service.h"

#include "net/api_client.h"
#include "net/api_exception.h"
#include "utils/json_read.h"

#include <QJsonObject>

PurchaseResult BillingService::readPurchase(const QJsonObject &reply, const QString &type)
{
    const QJsonValue user = reply.value(QStringLiteral("user"));
    // This throws after the purchase was made, so a caller must not take the exception as proof
    // that nothing was bought.
    if (!user.isObject())
        throw ApiException(QStringLiteral("Purchase succeeded but user payload missing"));
    PurchaseResult r;
    r.user = User::fromJson(user.toObject());
    // Every type other than "premium" falls to the stars text.
    const QString fallback =
        type == QLatin1String("premium") ? QStringLiteral("Premium activated.") : QStringLiteral("Stars added.");
    r.message = BillingRead::textOr(reply.value(QStringLiteral("message")), fallback);
    return r;
}

AddFundCheckout BillingService::readCheckout(const QJsonObject &reply)
{
    const QString url = BillingRead::textOr(reply.value(QStringLiteral("url")), {});
    if (url.isEmpty())
        throw ApiException(
            BillingRead::textOr(reply.value(QStringLiteral("message")), QStringLiteral("Checkout URL missing")));
    return AddFundCheckout::fromJson(reply);
}

QJsonObject BillingService::addFundBody(double amount, const QString &method, const std::optional<QString> &coin)
{
    QJsonObject body{{QStringLiteral("amount"), amount}, {QStringLiteral("payment_method"), method}};
    if (coin && !coin->isEmpty())
        body.insert(QStringLiteral("coin"), *coin);
    return body;
}

bool BillingService::isPaid(const QJsonObject &status)
{
    return JsonRead::isTrue(status.value(QStringLiteral("paid")));
}

bool BillingService::cardPollEnds(const QJsonObject &status)
{
    // With {"tracking": null} the card page stops while the crypto page goes on; with an empty
    // object neither stops.
    return status.contains(QStringLiteral("tracking")) && !JsonRead::isTrue(status.value(QStringLiteral("tracking")));
}

bool BillingService::cryptoPollEnds(const QJsonObject &status)
{
    const QJsonValue v = status.value(QStringLiteral("tracking"));
    // toBool() gives false for a value that is absent or not a boolean, so without the isBool()
    // test a status lacking "tracking" would end the polling.
    return v.isBool() && !v.toBool();
}

QCoro::Task<BillingCatalog> BillingService::catalog(RequestOwner owner)
{
    ApiClient *api = m_api;
    const QJsonObject reply = co_await api->get(owner, QStringLiteral("/billing/catalog"));
    co_return BillingCatalog::fromJson(reply);
}

QCoro::Task<PurchaseResult> BillingService::buyWithBalance(RequestOwner owner, QString type, qint64 itemId)
{
    ApiClient *api = m_api;
    const QJsonValue body = QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("item_id"), itemId}};
    const QJsonObject reply = co_await api->post(owner, QStringLiteral("/billing/buy-with-balance"), body);
    // `type` is needed after the suspension, which is why it is taken by value into the
    // coroutine's frame.
    co_return readPurchase(reply, type);
}

QCoro::Task<AddFundCheckout> BillingService::addFund(RequestOwner owner, double amount, QString method,
                                                     std::optional<QString> coin)
{
    ApiClient *api = m_api;
    const QJsonValue body = addFundBody(amount, method, coin);
    const QJsonObject reply = co_await api->post(owner, QStringLiteral("/billing/add-fund"), body);
    co_return readCheckout(reply);
}

QCoro::Task<QJsonObject> BillingService::intentStatus(RequestOwner owner, qint64 intentId)
{
    ApiClient *api = m_api;
    const QString path = QStringLiteral("/billing/intents/") + QString::number(intentId);
    const QJsonObject reply = co_await api->get(owner, path);
    co_return reply;
}
