#pragma once

#include "models/billing.h"
#include "net/request_scope.h"

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <optional>

class ApiClient;

// The client's way to the service's wallet. Holds nothing but the client it
// sends through: users build one when they need it, and each request belongs
// to the owner its caller gives.
class BillingService {
public:
    explicit BillingService(ApiClient *api) : m_api(api) {}

    QCoro::Task<BillingCatalog> catalog(RequestOwner owner);
    // `type` is "premium" (a plan id) or "stars" (a pack id). Sent once:
    // a lost reply is never answered by sending the purchase again.
    QCoro::Task<PurchaseResult> buyWithBalance(RequestOwner owner, QString type, qint64 itemId);
    // `method` is "card" or "crypto"; an empty coin is not sent.
    QCoro::Task<AddFundCheckout> addFund(RequestOwner owner, double amount, QString method,
                                         std::optional<QString> coin = std::nullopt);
    // The intent's status as the service sent it.
    QCoro::Task<QJsonObject> intentStatus(RequestOwner owner, qint64 intentId);

    // The readers of the two replies (after a 2xx status).
    static PurchaseResult readPurchase(const QJsonObject &reply, const QString &type);
    static AddFundCheckout readCheckout(const QJsonObject &reply);
    static QJsonObject addFundBody(double amount, const QString &method, const std::optional<QString> &coin);

    // What an intent status says. Paid only for the JSON value true.
    static bool isPaid(const QJsonObject &status);
    // The card page stops polling when "tracking" is present and not true;
    // the crypto page only when it is the JSON value false.
    static bool cardPollEnds(const QJsonObject &status);
    static bool cryptoPollEnds(const QJsonObject &status);

private:
    ApiClient *m_api;
};
