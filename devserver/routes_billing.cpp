/*
 * Sells premium time and star packs from the account balance, and refills that balance through
 * add-fund intents. An intent starts as pending under a random session name; the checkout page or
 * the mark-paid route moves it on while the app asks for its status by id. Money is credited in
 * markIntentPaid, at most once per intent. Expiry is not stored but worked out from the clock, so
 * a late intent still holds the status pending, yet is shown as expired and cannot be credited.
 */
#include "dev_service.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

// Billing: the catalogue, purchases from the account balance, add-funds
// intents with a local card checkout page and crypto deposits.
namespace {
const QString kInvalid = QStringLiteral("The given data was invalid.");

// Does not test for an invalid time, so callers pass only times that are set.
QString isoUtc(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// Gives 32 characters. The array's size includes the closing null, so one is taken off and the
// index stays within the 36 letters and digits.
QString newSession()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < 32; ++i)
        out += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof kAlphabet - 1))]);
    return out;
}

// A whole JSON number, or a text of decimal digits.
std::optional<qint64> idOf(const QJsonValue &v)
{
    // 12 and 12.0 give 12. 12.5 falls through to the text branch, where a number reads as an empty
    // string and so gives nullopt, as a missing value does.
    if (v.isDouble() && v.toDouble() == std::trunc(v.toDouble()))
        return qint64(v.toDouble());
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// Only a pending intent can expire, so a paid one stays paid for good. The moment of expiresAt
// itself already counts as late.
bool expired(const DevIntent &intent, const QDateTime &now)
{
    return intent.status == DevIntent::Status::pending && now >= intent.expiresAt;
}

QString statusText(const DevIntent &intent, const QDateTime &now)
{
    // Has to come before the switch, because the stored status of a late intent is still pending.
    if (expired(intent, now))
        return QStringLiteral("expired");
    switch (intent.status) {
    case DevIntent::Status::paid: return QStringLiteral("paid");
    case DevIntent::Status::cancelled: return QStringLiteral("cancelled");
    case DevIntent::Status::pending: break;
    }
    return QStringLiteral("pending");
}

// What a deposit of the coin is worth, in dollars per coin.
double rateOf(const QString &coin)
{
    // Matches by prefix, so a coin with a network suffix gets the same rate as the plain one. Any
    // other coin counts as one dollar.
    if (coin.startsWith(QLatin1String("BTC")))
        return 60000.0;
    if (coin.startsWith(QLatin1String("ETH")))
        return 3000.0;
    return 1.0;
}

QString symbolOf(const QString &coin)
{
    // "USDT_TRC20" becomes "USDT"; a name without an underscore is kept whole.
    const qsizetype cut = coin.indexOf(QLatin1Char('_'));
    return cut >= 0 ? coin.left(cut) : coin;
}

DevResponse html(const QString &title, const QString &body)
{
    // Title and body go in as markup without escaping, so callers must pass finished HTML. The
    // two-argument arg fills both places in one pass, so a "%1" inside the title or body is not
    // replaced again.
    const QString page =
        QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                       "<style>body{font-family:sans-serif;background:#f5f7fb;margin:0;padding:48px 16px}"
                       "main{max-width:420px;margin:0 auto;background:#fff;border-radius:16px;padding:28px;"
                       "box-shadow:0 4px 24px rgba(0,0,0,.08)}h1{font-size:22px;margin:0 0 8px}"
                       "p{color:#556;line-height:1.5}.amount{font-size:34px;font-weight:700;color:#132033}"
                       "form{display:inline}button{font-size:16px;padding:12px 26px;border-radius:10px;"
                       "border:0;margin:8px 8px 0 0;cursor:pointer}#pay{background:#2563eb;color:#fff}"
                       "#cancel{background:#e5e7eb;color:#111}</style></head><body><main>%2</main></body></html>")
            .arg(title, body);
    return DevResponse::bytes(page.toUtf8(), "text/html; charset=utf-8");
}

DevResponse redirect(const QString &location)
{
    // Status 303 makes the browser fetch the target with GET, so reloading the result page does
    // not post the form again.
    DevResponse r = DevResponse::bytes(QByteArray(), "text/plain", 303);
    r.extraHeaders.append({"Location", location.toUtf8()});
    return r;
}
} // namespace

DevBillingState::DevBillingState()
{
    // The monthly price and discount are stored, not computed, so they must be changed along with
    // the price. For three months, 24.00 / 3 is 8.00, and against 3 x 9.99 = 29.97 that saves
    // about 20 percent; 79.99 / 12 rounds to 6.67.
    plans = {
        {1, QStringLiteral("1 month"), 1, 9.99, std::nullopt, std::nullopt},
        {2, QStringLiteral("3 months"), 3, 24.0, 8.0, 20},
        {3, QStringLiteral("12 months"), 12, 79.99, 6.67, 33},
    };
    // Packs and plans are looked up in separate lists, chosen by the type a purchase names.
    packs = {{11, 50, 0.99}, {12, 250, 4.49}, {13, 1000, 14.99}};
}

// The result points into intents, or is null for an unknown session. It is read-only and should be
// used before entries are added or removed; to change the intent, look it up by id.
const DevIntent *DevBillingState::intentBySession(const QString &session) const
{
    for (const DevIntent &i : intents)
        if (i.session == session)
            return &i;
    return nullptr;
}

bool DevService::markIntentPaid(qint64 intentId)
{
    auto it = billing.intents.find(intentId);
    // Every refusal comes before the first change. With a balance of 50 and an intent of 25, the
    // first call leaves 75; a second finds the intent paid, returns false and leaves 75.
    if (it == billing.intents.end() || it->status != DevIntent::Status::pending || expired(*it, now()))
        return false;
    // If the account is gone, the intent stays pending rather than being marked paid with nobody
    // credited.
    auto user = users.find(it->userId);
    if (user == users.end())
        return false;
    it->status = DevIntent::Status::paid;
    user->accountBalance += it->amount;
    return true;
}

void DevService::registerBillingRoutes()
{
    apiAuthed("GET", QStringLiteral("/billing/catalog"), [this](DevRequest &req) {
        const DevUser &u = users[req.userId];
        QJsonArray plans;
        for (const DevPlan &p : billing.plans) {
            QJsonObject o{{QStringLiteral("id"), p.id},
                          {QStringLiteral("duration_label"), p.durationLabel},
                          {QStringLiteral("price"), p.price}};
            // Figures a plan does not have are left out instead of sent as null; the one-month
            // plan sends neither.
            if (p.monthlyPrice)
                o.insert(QStringLiteral("monthly_price"), *p.monthlyPrice);
            if (p.discountPercent)
                o.insert(QStringLiteral("discount_percent"), *p.discountPercent);
            plans.append(o);
        }
        QJsonArray packs;
        for (const DevStarPack &p : billing.packs)
            packs.append(QJsonObject{
                {QStringLiteral("id"), p.id}, {QStringLiteral("stars"), p.stars}, {QStringLiteral("price"), p.price}});
        // Nothing here clears isPremium when the time runs out, so is_premium also requires an end
        // date that is still ahead.
        QJsonObject catalog{
            {QStringLiteral("account_balance"), u.accountBalance},
            {QStringLiteral("stars_balance"), u.starsBalance},
            {QStringLiteral("is_premium"), u.isPremium && u.premiumExpiresAt > now()},
            {QStringLiteral("premium_plans"), plans},
            {QStringLiteral("star_packs"), packs},
            {QStringLiteral("gateways"),
             QJsonObject{{QStringLiteral("card"), billing.cardEnabled},
                         {QStringLiteral("crypto"), billing.cryptoEnabled},
                         {QStringLiteral("crypto_provider"), billing.cryptoProvider},
                         {QStringLiteral("crypnio_coins"), QJsonArray::fromStringList(billing.coins)}}},
        };
        // Sent even when the date has passed; is_premium tells whether it still counts.
        if (u.premiumExpiresAt.isValid())
            catalog.insert(QStringLiteral("premium_expires_at"), isoUtc(u.premiumExpiresAt));
        return DevResponse::json(catalog);
    });

    apiAuthed("POST", QStringLiteral("/billing/buy-with-balance"), [this](DevRequest &req) {
        // Every refusal in this handler returns before the balance is touched. The item id is
        // checked ahead of the type, so a request lacking both is told about the id.
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const QString type = body->value(QStringLiteral("type")).toString();
        const std::optional<qint64> itemId = idOf(body->value(QStringLiteral("item_id")));
        if (!itemId)
            return validationError(QStringLiteral("item_id"), QStringLiteral("The item id field is required."));
        DevUser &u = users[req.userId];
        QString message;
        if (type == QLatin1String("premium")) {
            const auto it = std::find_if(billing.plans.cbegin(), billing.plans.cend(),
                                         [&](const DevPlan &p) { return p.id == *itemId; });
            if (it == billing.plans.cend())
                return DevResponse::error(404, QStringLiteral("Plan not found."));
            // Doubles cannot hold most cent amounts exactly. The small margin lets a balance that
            // is a hair below the price through, where a plain comparison would refuse someone
            // with just enough.
            if (u.accountBalance + 1e-9 < it->price)
                return DevResponse::error(422, QStringLiteral("Insufficient balance."),
                                          QStringLiteral("insufficient_balance"));
            // 50.00 less 9.99 may land a tiny fraction off 40.01; the rounding after the branches
            // puts it back on the cent.
            u.accountBalance -= it->price;
            // Running premium is extended from its end, so no paid time is lost: one month bought
            // in February on premium lasting to 10 March ends on 10 April. Lapsed or first-time
            // premium starts now.
            const QDateTime from = u.isPremium && u.premiumExpiresAt > now() ? u.premiumExpiresAt : now();
            u.premiumExpiresAt = from.addMonths(it->months);
            u.isPremium = true;
            message = QStringLiteral("Premium activated for ") + it->durationLabel + QLatin1Char('.');
        } else if (type == QLatin1String("stars")) {
            const auto it = std::find_if(billing.packs.cbegin(), billing.packs.cend(),
                                         [&](const DevStarPack &p) { return p.id == *itemId; });
            if (it == billing.packs.cend())
                return DevResponse::error(404, QStringLiteral("Star pack not found."));
            if (u.accountBalance + 1e-9 < it->price)
                return DevResponse::error(422, QStringLiteral("Insufficient balance."),
                                          QStringLiteral("insufficient_balance"));
            u.accountBalance -= it->price;
            u.starsBalance += it->stars;
            message = QString::number(it->stars) + QStringLiteral(" Stars added.");
        } else {
            return validationError(QStringLiteral("type"), QStringLiteral("The selected type is invalid."));
        }
        // Cents stay cents.
        u.accountBalance = std::round(u.accountBalance * 100.0) / 100.0;
        // Reached only when something was bought, so refused requests are not counted.
        ++billing.purchases;
        return DevResponse::json(
            QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("user"), userJson(u, true)}});
    });

    apiAuthed("POST", QStringLiteral("/billing/add-fund"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const QJsonValue amountValue = body->value(QStringLiteral("amount"));
        const double amount = amountValue.toDouble();
        if (!amountValue.isDouble() || !std::isfinite(amount) || amount < 1.0 || amount > 10000.0)
            return validationError(QStringLiteral("amount"), QStringLiteral("The amount must be between 1 and 10000."));
        const QString method = body->value(QStringLiteral("payment_method")).toString();
        const QString coin = body->value(QStringLiteral("coin")).toString();
        // Filled in locally and stored only after all checks, so a refused request leaves no
        // intent behind and uses up no id.
        DevIntent intent;
        if (method == QLatin1String("card")) {
            if (!billing.cardEnabled)
                return DevResponse::error(422, QStringLiteral("Card payments are disabled."));
        } else if (method == QLatin1String("crypto")) {
            if (!billing.cryptoEnabled)
                return DevResponse::error(422, QStringLiteral("Crypto payments are disabled."));
            // The coin list binds only this provider; with another one, any coin name is taken.
            if (billing.cryptoProvider == QLatin1String("crypnio") && !billing.coins.contains(coin))
                return validationError(QStringLiteral("coin"), QStringLiteral("The selected coin is invalid."));
            // An empty coin gets a default here, so the rate and symbol below always have a name
            // to work from.
            intent.coin = coin.isEmpty() ? QStringLiteral("USDT_TRC20") : coin;
        } else {
            return validationError(QStringLiteral("payment_method"),
                                   QStringLiteral("The selected payment method is invalid."));
        }
        intent.id = nextId();
        intent.userId = req.userId;
        // Rounds to whole cents, so 10.006 is stored, shown and later credited as 10.01.
        intent.amount = std::round(amount * 100.0) / 100.0;
        intent.method = method;
        intent.session = newSession();
        intent.createdAt = now();
        // The end is fixed now; changing the lifetime later does not move intents that already
        // exist.
        intent.expiresAt = now().addSecs(billing.checkoutLifetimeSeconds);
        billing.intents.insert(intent.id, intent);

        QJsonObject reply{{QStringLiteral("intent_id"), intent.id},
                          {QStringLiteral("expires_in"), billing.checkoutLifetimeSeconds}};
        // A card payer needs only the checkout page, so the reply ends here; the remaining fields
        // describe a deposit.
        if (method == QLatin1String("card")) {
            reply.insert(QStringLiteral("url"),
                         QString(origin() + QStringLiteral("/billing/checkout/") + intent.session));
            return DevResponse::json(reply);
        }
        const double rate = rateOf(intent.coin);
        // Coins worth more than a dollar need eight decimals: 30 dollars at 60000 is 0.00050000,
        // which two decimals would turn into 0.00. At a rate of 1, 25 dollars reads "25.00". It is
        // sent as text to keep the zeros.
        const QString cryptoAmount = QString::number(intent.amount / rate, 'f', rate > 1.0 ? 8 : 2);
        // Made from the session and not from a wallet: "T" and the 32 session characters in
        // capitals.
        const QString address = QString(QStringLiteral("T") + intent.session.left(33).toUpper());
        reply.insert(QStringLiteral("url"), QString(origin() + QStringLiteral("/billing/crypto/") + intent.session));
        reply.insert(QStringLiteral("expires_at"), isoUtc(intent.expiresAt));
        reply.insert(QStringLiteral("address"), address);
        reply.insert(QStringLiteral("crypto_amount"), cryptoAmount);
        reply.insert(QStringLiteral("symbol"), symbolOf(intent.coin));
        reply.insert(QStringLiteral("rate_usd"), rate);
        reply.insert(QStringLiteral("usd_amount"), intent.amount);
        return DevResponse::json(reply);
    });

    apiAuthed("GET", QStringLiteral("/billing/intents/{id}"), [this](DevRequest &req) {
        bool ok = false;
        const qint64 id = req.args.value(0).toLongLong(&ok, 10);
        // An intent of another user gets the same 404 as one that does not exist. The parse result
        // is tested as well, since text that is not a number reads as id 0.
        const auto it = billing.intents.constFind(id);
        if (!ok || it == billing.intents.constEnd() || it->userId != req.userId)
            return DevResponse::error(404, QStringLiteral("Intent not found."));
        // Goes through statusText so that a late intent reads "expired". "tracking" is true only
        // for "pending", which tells the app whether asking again makes sense.
        const QString status = statusText(*it, now());
        return DevResponse::json(QJsonObject{
            {QStringLiteral("id"), it->id},
            {QStringLiteral("status"), status},
            {QStringLiteral("paid"), it->status == DevIntent::Status::paid},
            {QStringLiteral("tracking"), status == QLatin1String("pending")},
            {QStringLiteral("amount"), it->amount},
        });
    });

    // The card provider's checkout, played by a local page.
    m_http.route("GET", QStringLiteral("/billing/checkout/{session}"), [this](DevRequest &req) {
        const DevIntent *intent = billing.intentBySession(req.args.value(0));
        if (!intent)
            return html(QStringLiteral("Checkout"), QStringLiteral("<h1>Checkout not found</h1>"));
        // A paid, cancelled or late intent gets a page without buttons, so it is not offered for
        // payment again.
        if (intent->status != DevIntent::Status::pending || expired(*intent, now()))
            return html(QStringLiteral("Checkout"), QStringLiteral("<h1>This checkout is closed</h1>"));
        // A path without a host, so the forms post back to the server that sent the page. The
        // template uses it twice, once for each button.
        const QString action = QStringLiteral("/billing/checkout/") + intent->session;
        return html(
            QStringLiteral("Card payment"),
            QStringLiteral("<h1>Add funds</h1><p>Test card checkout of the devserver.</p>"
                           "<p class=\"amount\">$%1</p>"
                           "<form method=\"post\" action=\"%2/pay\"><button id=\"pay\">Pay</button></form>"
                           "<form method=\"post\" action=\"%2/cancel\"><button id=\"cancel\">Cancel</button></form>")
                .arg(QString::number(intent->amount, 'f', 2), action));
    });
    m_http.route("POST", QStringLiteral("/billing/checkout/{session}/pay"), [this](DevRequest &req) {
        const DevIntent *intent = billing.intentBySession(req.args.value(0));
        if (!intent)
            return DevResponse::error(404, QStringLiteral("Not found"));
        // Pressing Pay twice credits once, because the second call finds the intent no longer
        // pending.
        markIntentPaid(intent->id);
        return redirect(QStringLiteral("/billing/success?intent=") + QString::number(intent->id));
    });
    m_http.route("POST", QStringLiteral("/billing/checkout/{session}/cancel"), [this](DevRequest &req) {
        const DevIntent *found = billing.intentBySession(req.args.value(0));
        if (!found)
            return DevResponse::error(404, QStringLiteral("Not found"));
        // The session lookup gives a read-only entry, so the writable one is fetched by id. It is
        // known to exist, so the brackets cannot insert a blank intent.
        DevIntent &intent = billing.intents[found->id];
        // A paid intent keeps its status, so opening cancel after paying does not hide that the
        // money was credited.
        if (intent.status == DevIntent::Status::pending)
            intent.status = DevIntent::Status::cancelled;
        return redirect(QStringLiteral("/billing/cancel?intent=") + QString::number(intent.id));
    });
    // A fixed page: it does not read the intent in the query and credits nothing itself.
    m_http.route("GET", QStringLiteral("/billing/success"), [](DevRequest &) {
        return html(QStringLiteral("Payment received"),
                    QStringLiteral("<h1>Payment received</h1><p>You can close this page.</p>"));
    });
    m_http.route("GET", QStringLiteral("/billing/cancel"), [](DevRequest &) {
        return html(QStringLiteral("Payment cancelled"), QStringLiteral("<h1>Payment cancelled</h1>"));
    });
    m_http.route("GET", QStringLiteral("/billing/crypto/{session}"), [](DevRequest &) {
        return html(QStringLiteral("Crypto deposit"),
                    QStringLiteral("<h1>Crypto deposit</h1><p>Send the amount shown in the app.</p>"));
    });

    // For tests and the demo: the deposit of a crypto intent (by id, or
    // "latest" for the newest pending one) has arrived.
    m_http.route("POST", QStringLiteral("/dev/billing/intents/{id}/mark-paid"), [this](DevRequest &req) {
        bool ok = false;
        // "latest" is not a number, so id starts at 0. The loop then keeps the highest pending
        // crypto id, and as ids only grow, that is the newest: of 1010 and 1014 it takes 1014.
        // With none found, id stays 0 and the request is refused.
        qint64 id = req.args.value(0).toLongLong(&ok, 10);
        if (req.args.value(0) == QLatin1String("latest")) {
            for (const DevIntent &i : billing.intents)
                if (i.method == QLatin1String("crypto") && i.status == DevIntent::Status::pending && i.id > id)
                    id = i.id;
            ok = id > 0;
        }
        // One answer covers an id that is unreadable or unknown and an intent that is paid,
        // cancelled or expired.
        if (!ok || !markIntentPaid(id))
            return DevResponse::error(409, QStringLiteral("Intent is not pending."));
        return DevResponse::json(QJsonObject{{QStringLiteral("paid"), true}});
    });
}
