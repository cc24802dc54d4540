#include "services/notifications/background_inbox.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "models/call_signal.h"
#include "platform/desktop_notifications.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "services/notifications/app_presence.h"
#include "net/http_transport.h"
#include "services/notifications/notification_service.h"
#include "utils/display_text.h"
#include "utils/json_extent.h"
#include "utils/logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>
#include <exception>
#include <memory>
#include <string_view>

namespace {

// Bumped by clearKnown: a poll that began before a sign-out writes nothing
// after it, so the next sign-in still starts with a seeding poll.
quint64 g_generation = 0;

// Ends the whole poll quietly: a transport failure, a failed write, or a
// value of the wrong kind where a number is needed.
struct PollStop : std::exception {
    const char *what() const noexcept override { return "background poll stopped"; }
};

struct HttpResult {
    int status = 0;
    QByteArray body;
};

std::optional<QUrl> endpoint(const QString &base, const QString &path)
{
    QUrl url(base + path, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return url;
}

// `spare`: a reply as long as the conversation list, read into the
// transport's spare buffer.
QCoro::Task<HttpResult> getWithLimit(RequestOwner owner, QUrl url, QString token, int limitMs, bool spare = false)
{
    HttpTransport::Request req;
    req.owner = owner.anchor();
    req.spare = spare;
    req.url = url;
    req.headers = {QByteArrayLiteral("Accept: application/json"), "Authorization: Bearer " + token.toUtf8()};
    // The token goes nowhere but the configured address.
    req.follow = false;
    req.limitMs = limitMs;
    HttpTransport::Pending pending = HttpTransport::instance().start(req);
    co_await pending;
    HttpTransport::Result result = pending.take();
    HttpResult out;
    out.status = result.error == QNetworkReply::NoError ? result.status : 0;
    out.body = std::move(result.body);
    if (result.timedOut || out.status == 0) {
        qCDebug(lcNet) << "background poll request failed:" << url.path();
        throw PollStop();
    }
    co_return out;
}

// The reply's object, or none when the reply is not a JSON object. An empty
// body counts as "{}".
std::optional<QJsonObject> bodyObject(const HttpResult &result)
{
    if (result.status >= 400)
        return std::nullopt;
    if (result.body.trimmed().isEmpty())
        return QJsonObject();
    const std::optional<QJsonDocument> doc = JsonExtent::parseSkippingItems(result.body);
    if (!doc || !doc->isObject())
        return std::nullopt;
    return doc->object();
}

// A number cut to an integer; none when absent; anything else stops the poll.
std::optional<qint64> truncatedNumber(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        throw PollStop();
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
        throw PollStop();
    return qint64(std::trunc(d));
}

// A JSON value's text form; empty when absent.
QString textOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return QString::number(qint64(d));
        return QString::number(d);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default: return QString();
    }
}

// True or the number 1; "true" as text does not count.
bool strictFlag(const QJsonValue &value)
{
    return (value.isBool() && value.toBool()) || (value.isDouble() && value.toDouble() == 1.0);
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void requireWrite(bool written)
{
    if (!written)
        throw PollStop();
}

void requireSameSession(quint64 generation)
{
    if (generation != g_generation)
        throw PollStop();
}

// What the message poll gathers from the conversations list, one entry at
// a time: the latest message of each, and the last one worth a heads-up.
struct ConversationScan {
    QJsonObject known;
    bool seeding = true;
    std::optional<qint64> openConversation;
    qint64 myUserId = 0;
    QJsonObject fresh;
    std::optional<QPair<QString, QString>> candidate;

    void see(const QJsonValue &item);
};

void ConversationScan::see(const QJsonValue &item)
{
    if (!item.isObject())
        return;
    const QJsonObject c = item.toObject();
    const std::optional<qint64> conversationId = truncatedNumber(c.value(QLatin1String("id")));
    if (!conversationId)
        return;
    const QJsonValue latestValue = c.value(QLatin1String("latest_message"));
    qint64 messageId = 0;
    qint64 senderId = 0;
    QString messageBody;
    QString type = QStringLiteral("text");
    if (latestValue.isObject()) {
        const QJsonObject latest = latestValue.toObject();
        messageId = truncatedNumber(latest.value(QLatin1String("id"))).value_or(0);
        senderId = truncatedNumber(latest.value(QLatin1String("user_id"))).value_or(0);
        messageBody = textOf(latest.value(QLatin1String("body")));
        const QJsonValue typeValue = latest.value(QLatin1String("type"));
        if (!typeValue.isUndefined() && !typeValue.isNull())
            type = textOf(typeValue);
    }
    const QJsonValue nameValue = c.value(QLatin1String("name"));
    const QString title = (nameValue.isUndefined() || nameValue.isNull()) ? QStringLiteral("Chat") : textOf(nameValue);
    const QString key = QString::number(*conversationId);
    const QJsonValue knownValue = known.value(key);
    qint64 knownId = 0;
    if (knownValue.isObject())
        knownId = truncatedNumber(knownValue.toObject().value(QLatin1String("mid"))).value_or(0);
    else if (knownValue.isDouble())
        knownId = truncatedNumber(knownValue).value_or(0);
    fresh.insert(key, QJsonObject{{QStringLiteral("mid"), messageId}});

    if (seeding)
        return;
    if (messageId <= 0 || knownId >= messageId)
        return;
    if (openConversation && *openConversation == *conversationId)
        return;
    if (myUserId > 0 && myUserId == senderId)
        return;
    if (type == QLatin1String("call"))
        return;
    if (messageBody == QLatin1String("Started a voice call") || messageBody == QLatin1String("Started a video call"))
        return;
    candidate = qMakePair(title, BackgroundInbox::preview(type, messageBody));
}

// One item of a list, parsed on its own but as deep as it lies in the reply
// ("[[" and "]]" stand for the reply's object and list), so that the
// parser's nesting limit and its refusal of a bare scalar come out as for
// the whole reply. None where the parser refuses it, which the whole
// reply's reading skips too. `buffer` is reused from item to item.
std::optional<QJsonValue> listItem(std::string_view raw, QByteArray &buffer)
{
    buffer.resize(0);
    buffer.append("[[", 2).append(raw.data(), qsizetype(raw.size())).append("]]", 2);
    const std::optional<QJsonDocument> doc = JsonExtent::parseSkippingItems(buffer);
    if (!doc || !doc->isArray() || doc->array().size() != 1)
        return std::nullopt;
    const QJsonArray inner = doc->array().at(0).toArray();
    if (inner.size() != 1)
        return std::nullopt;
    return inner.at(0);
}

} // namespace

bool BackgroundInbox::clearKnown()
{
    ++g_generation;
    Preferences &prefs = Preferences::instance();
    if (!prefs.remove(PrefKeys::bgKnownConversations))
        return false;
    return prefs.remove(PrefKeys::bgCallAfterId);
}

qint64 BackgroundInbox::storedCallCursor()
{
    const Preferences &prefs = Preferences::instance();
    if (const auto n = prefs.getInt(PrefKeys::bgCallAfterId))
        return *n;
    if (const auto d = prefs.getDouble(PrefKeys::bgCallAfterId)) {
        if (std::isfinite(*d) && std::fabs(*d) < 9.0e18)
            return qint64(std::trunc(*d));
    }
    return 0;
}

// --- helpers -----------------------------------------------------------------

bool BackgroundInbox::offerIsFresh(const QJsonObject &signal)
{
    return offerIsFresh(signal, QDateTime::currentDateTimeUtc());
}

bool BackgroundInbox::offerIsFresh(const QJsonObject &signal, const QDateTime &now)
{
    return CallOffer::isFreshRaw(signal, now, CallOffer::kBackgroundWindow);
}

QString BackgroundInbox::preview(const QString &type, const QString &body)
{
    if (type == QLatin1String("image"))
        return QStringLiteral("📷 Photo");
    if (type == QLatin1String("voice") || type == QLatin1String("audio"))
        return QStringLiteral("🎤 Voice message");
    if (type == QLatin1String("file"))
        return QStringLiteral("📎 File");
    if (type == QLatin1String("location"))
        return QStringLiteral("📍 Location");
    if (type == QLatin1String("call")) {
        const QString t = body.trimmed();
        return t.isEmpty() ? QStringLiteral("Call") : t;
    }
    if (body.trimmed().isEmpty())
        return QStringLiteral("New message");
    return NotificationService::shortenText(body);
}

// --- the poll ------------------------------------------------------------------

QCoro::Task<void> BackgroundInbox::pollAndNotify(NotificationService &notes, bool notify, Limits limits)
{
    NotificationService *service = &notes;
    try {
        const quint64 generation = g_generation;
        SecureStore &store = SecureStore::instance();
        const QString tokenKey = SecureKeys::bgToken;
        const SecureStore::ReadResult token = co_await store.read(tokenKey);
        if (!token.found() || token.value.isEmpty() || generation != g_generation)
            co_return;
        // The token goes only to the configured service, never to an address
        // read back from the preference file, which anything may have edited.
        QString base = ApiConfig::baseUrl();
        if (base.endsWith(u'/'))
            base.chop(1);
        if (base.isEmpty() || !ApiConfig::isSafeBaseUrl(base))
            co_return;

        const QString tokenValue = token.value;
        co_await pollCalls(service, base, tokenValue, limits.callPollMs, generation);
        co_await pollMessages(service, base, tokenValue, notify, limits.messagePollMs, generation);
    } catch (const std::exception &) {
        // Nothing is retried until the next poll.
    }
}

QCoro::Task<void> BackgroundInbox::pollCalls(NotificationService *notes, QString base, QString token, int limitMs,
                                             quint64 generation)
{
    Preferences &prefs = Preferences::instance();
    AppPresence &presence = notes->presence();
    const qint64 cursor = storedCallCursor();
    std::optional<QUrl> url = endpoint(base, QStringLiteral("/call/poll"));
    if (!url)
        co_return;
    if (cursor >= 1) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("after_id"), QString::number(cursor));
        url->setQuery(query);
    }
    const QUrl target = *url;
    const HttpResult result = co_await getWithLimit(notes->inboxRequests(), target, token, limitMs);
    requireSameSession(generation);
    const std::optional<QJsonObject> body = bodyObject(result);
    if (!body || !body->value(QLatin1String("signals")).isArray())
        co_return;
    QList<QJsonObject> signalList;
    for (const QJsonValue &item : body->value(QLatin1String("signals")).toArray()) {
        if (item.isObject())
            signalList.append(item.toObject());
    }

    const QString activeId = presence.activeCallId();
    const QString rungId = presence.rungCallId();
    qint64 highest = cursor;
    QSet<QString> ended;
    for (const QJsonObject &s : std::as_const(signalList)) {
        const qint64 id = truncatedNumber(s.value(QLatin1String("id"))).value_or(0);
        highest = std::max(highest, id);
        const QString callId = textOf(s.value(QLatin1String("call_id")));
        if (textOf(s.value(QLatin1String("type"))) == QLatin1String("end") && !callId.isEmpty())
            ended.insert(callId);
    }

    if ((!activeId.isEmpty() && ended.contains(activeId)) || (!rungId.isEmpty() && ended.contains(rungId))) {
        // The call side takes its notice down and clears the active call.
        if (const auto &told = notes->backgroundCallHandler().ended) {
            QCoro::Task<void> step = told();
            co_await std::move(step);
        }
        requireSameSession(generation);
    }

    std::optional<QJsonObject> winner;
    qint64 winnerId = 0;
    for (const QJsonObject &s : std::as_const(signalList)) {
        if (textOf(s.value(QLatin1String("type"))) != QLatin1String("offer"))
            continue;
        const QJsonValue payloadValue = s.value(QLatin1String("payload"));
        const QJsonObject payload = payloadValue.isObject() ? payloadValue.toObject() : QJsonObject();
        // The same restart rule as the client's own poll: a restart never rings.
        if (CallOffer::isRestartPayload(payload) || CallOffer::isRestartPayload(s))
            continue;
        const QString callId = textOf(s.value(QLatin1String("call_id")));
        if (callId.isEmpty() || ended.contains(callId) || callId == activeId || callId == rungId)
            continue;
        if (!offerIsFresh(s))
            continue;
        const qint64 id = truncatedNumber(s.value(QLatin1String("id"))).value_or(0);
        if (id > 0 && id > winnerId) {
            winner = s;
            winnerId = id;
        }
    }

    if (!winner) {
        if (highest > cursor)
            requireWrite(prefs.setInt(PrefKeys::bgCallAfterId, highest));
        co_return;
    }

    const QString offerText = compactJson(*winner);
    if (presence.uiInForeground()) {
        // The UI's own call side presents it and moves the cursor.
        prefs.setString(PrefKeys::pendingIncomingOffer, offerText);
        co_return;
    }

    const QString callId = textOf(winner->value(QLatin1String("call_id")));
    prefs.setString(PrefKeys::pendingIncomingOffer, offerText);
    if (!callId.isEmpty() && presence.rungCallId() == callId)
        co_return;
    presence.setPendingCallAction(QString(CallAction::incoming));
    QString caller = textOf(winner->value(QLatin1String("from_user_name"))).trimmed();
    if (caller.isEmpty())
        caller = QStringLiteral("Incoming call");
    const bool video = strictFlag(winner->value(QLatin1String("video")));
    prefs.setString(PrefKeys::fgsRingNow,
                    compactJson(QJsonObject{{QStringLiteral("caller"), caller}, {QStringLiteral("video"), video}}));
    if (!callId.isEmpty()) {
        // Marked before ringing, so a poll running alongside does not ring
        // it again; the call side names it the active call.
        presence.setRungCallId(callId);
        if (const auto &told = notes->backgroundCallHandler().rang)
            told(callId);
    }
    if (highest > cursor)
        requireWrite(prefs.setInt(PrefKeys::bgCallAfterId, highest));

    bool rang = true;
    try {
        co_await notes->openIncomingCallUi(caller, video);
    } catch (const std::exception &) {
        rang = false;
    }
    if (!rang) {
        try {
            co_await showClosedIncomingCall(notes, video);
        } catch (const std::exception &) {
        }
    }
}

QCoro::Task<void> BackgroundInbox::pollMessages(NotificationService *notes, QString base, QString token, bool notify,
                                                int limitMs, quint64 generation)
{
    Preferences &prefs = Preferences::instance();
    const std::optional<QUrl> url = endpoint(base, QStringLiteral("/conversations"));
    if (!url)
        co_return;
    const QUrl target = *url;
    HttpResult result = co_await getWithLimit(notes->inboxRequests(), target, token, limitMs, true);
    requireSameSession(generation);
    if (result.status >= 400)
        co_return;
    // A tree of a long list is many times the reply's size: a reply of the
    // plain form is read one item at a time, any other the general way.
    const std::optional<QList<std::string_view>> items =
        JsonExtent::itemsOf(result.body.constData(), result.body.size(), "conversations");
    std::optional<QJsonObject> body;
    if (!items) {
        body = bodyObject(result);
        if (!body || !body->value(QLatin1String("conversations")).isArray())
            co_return;
    }

    ConversationScan scan;
    if (const auto text = prefs.getString(PrefKeys::bgKnownConversations)) {
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
        if (doc.isObject())
            scan.known = doc.object();
    }
    scan.seeding = scan.known.isEmpty();
    scan.openConversation = notes->presence().activeConversation();
    if (!scan.seeding && prefs.contains(PrefKeys::bgUserId)) {
        const auto stored = prefs.getInt(PrefKeys::bgUserId);
        if (!stored)
            throw PollStop();
        scan.myUserId = *stored;
    }

    if (items) {
        QByteArray buffer;
        // A refused item later in the list wins over a value that stops the
        // poll, as when the whole reply is parsed before it is read.
        bool stopped = false;
        for (const std::string_view raw : *items) {
            const std::optional<QJsonValue> item = listItem(raw, buffer);
            if (!item) {
                // Not UTF-8: the whole reply would not be read, and nothing is written.
                if (!QByteArrayView(raw.data(), qsizetype(raw.size())).isValidUtf8())
                    co_return;
                continue;
            }
            if (stopped)
                continue;
            try {
                scan.see(*item);
            } catch (const PollStop &) {
                stopped = true;
            }
        }
        if (stopped)
            throw PollStop();
    } else {
        for (const QJsonValue &item : body->value(QLatin1String("conversations")).toArray())
            scan.see(item);
    }
    HttpTransport::instance().keepSpare(std::move(result.body));

    requireWrite(prefs.setString(PrefKeys::bgKnownConversations, compactJson(scan.fresh)));
    if (scan.seeding || !notify || !scan.candidate)
        co_return;
    const QString title = scan.candidate->first;
    const QString text = scan.candidate->second;
    try {
        co_await showHeadsUp(notes, title, text);
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> BackgroundInbox::showHeadsUp(NotificationService *notes, QString title, QString text)
{
    Preferences &prefs = Preferences::instance();
    qint64 id = kFirstHeadsUpId;
    if (prefs.contains(PrefKeys::bgNotificationId)) {
        const auto stored = prefs.getInt(PrefKeys::bgNotificationId);
        if (!stored)
            throw PollStop();
        id = *stored;
    }
    requireWrite(prefs.setInt(PrefKeys::bgNotificationId, id + 1));
    const QString shownTitle = DisplayText::clean(title);
    const QString shownText = DisplayText::clean(text);
    co_await notes->notifications().show(int(id), shownTitle, shownText);
}

QCoro::Task<void> BackgroundInbox::showClosedIncomingCall(NotificationService *notes, bool video)
{
    const QString title = QStringLiteral("Incoming call");
    const QString text = video ? QStringLiteral("Video call") : QStringLiteral("Voice call");
    co_await notes->notifications().show(NotificationService::kIncomingCallNotificationId, title, text);
}
