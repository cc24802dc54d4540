/*
 * Carries call signalling over the shared client: offers, answers, candidates, pings and polls go
 * out as JSON, and replies come back as signals. The simple senders share postCall, while both
 * polls pass their replies through readPoll and then noteSkipped. Coroutines that touch members
 * after waiting hold a copy of the m_alive flag, which the destructor clears, and test it first.
 * The ICE server list falls back in steps, from a fresh cache to a new fetch, then the old cache,
 * then STUN entries built from preferences or the defaults.
 */
#include "services/calls/call_signaling_service.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "utils/json_read.h"
#include "utils/logging.h"
#include "utils/worker_task.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <exception>

using std::chrono::milliseconds;

namespace {
// The length of this list is also the length a configured host list must have, and
// fallbackIceServers indexes it up to 2, so change them together.
const QStringList kDefaultStunHosts{QStringLiteral("stun.l.google.com"), QStringLiteral("stun1.l.google.com"),
                                    QStringLiteral("stun.cloudflare.com")};

// The steady clock's starting point is arbitrary: only the difference between two readings means
// anything.
milliseconds steadyNow()
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

QJsonObject stun(const QString &host, int port)
{
    return QJsonObject{{QStringLiteral("urls"), QStringLiteral("stun:%1:%2").arg(host).arg(port)}};
}

// 1: TURN over UDP, 2: TURN over TCP, 3: TURNS, 4: everything else.
int groupOf(const QString &url)
{
    // Lower case is used for the comparison only; the entry keeps the URL as it came.
    // "TURN:h?transport=TCP" gives 2, "turn:h" with no transport gives 1, and a "turns:" URL gives
    // 3 even when it names TCP.
    const QString lower = url.toLower();
    if (lower.startsWith(QLatin1String("turns:")))
        return 3;
    if (lower.startsWith(QLatin1String("turn:")))
        return lower.contains(QLatin1String("transport=tcp")) ? 2 : 1;
    return 4;
}

QStringList urlsOf(const QJsonObject &entry)
{
    // "urls" wins over "url", and either may hold one string or an array of them.
    QJsonValue v = entry.value(QStringLiteral("urls"));
    if (!JsonRead::isPresent(v))
        v = entry.value(QStringLiteral("url"));
    QStringList out;
    if (v.isArray()) {
        for (const QJsonValue &item : v.toArray())
            out << JsonRead::textOf(item).value_or(QString()).trimmed();
    } else if (const auto single = JsonRead::textOf(v)) {
        out << single->trimmed();
    }
    // Array items that are not text were added as empty strings above, so this drops them together
    // with the blank ones.
    out.removeAll(QString());
    return out;
}

QCoro::Task<void> pause(milliseconds ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5% early; the pauses between answer
    // tries are short enough for that to cut them.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(ms);
    co_await timer;
}

// Used for offers, where a reply without a signal is an error; sendAnswer accepts such a reply and
// does not go through here.
CallSignal signalOf(const QJsonObject &reply)
{
    const QJsonValue signal = reply.value(QStringLiteral("signal"));
    if (!signal.isObject())
        throw TypeError(QStringLiteral("Invalid call response"));
    return CallSignal::fromJson(signal.toObject());
}
} // namespace

CallSignalingService::CallSignalingService(ApiClient *api) : m_api(api), m_clock(steadyNow) {}

// Running coroutines share this flag by their own shared_ptr, so they can still read it once the
// service and its members are gone.
CallSignalingService::~CallSignalingService()
{
    *m_alive = false;
}

void CallSignalingService::setClock(Clock clock)
{
    // An empty function restores the steady clock, because calling an empty std::function throws.
    m_clock = clock ? std::move(clock) : Clock(steadyNow);
}

QCoro::Task<CallOfferResult> CallSignalingService::sendOffer(RequestOwner owner, std::optional<QString> callId,
                                                             qint64 conversationId, QJsonObject sdp, bool video,
                                                             bool restart)
{
    QJsonObject body{{QStringLiteral("conversation_id"), conversationId},
                     {QStringLiteral("video"), video},
                     {QStringLiteral("sdp"), sdp}};
    // "call_id" and "restart" are left out rather than sent as null or false when they do not
    // apply.
    if (callId)
        body.insert(QStringLiteral("call_id"), *callId);
    if (restart)
        body.insert(QStringLiteral("restart"), true);
    const QString path = QStringLiteral("/call/offer");
    const std::optional<QJsonValue> sent = QJsonValue(body);
    ApiClient *api = m_api;
    const QJsonObject reply = co_await api->post(owner, path, sent);

    CallOfferResult result;
    result.signal = signalOf(reply);
    // The id is taken from the reply, then from the caller, then from the signal. If "c1" was sent
    // and the reply names no id, the result is "c1". The text "null" in the signal counts as
    // having no id.
    if (const auto replied = JsonRead::textOf(reply.value(QStringLiteral("call_id"))))
        result.callId = *replied;
    else if (callId)
        result.callId = *callId;
    else if (result.signal.callId != QLatin1String("null"))
        result.callId = result.signal.callId;
    else
        throw TypeError(QStringLiteral("Invalid call response"));
    co_return result;
}

QCoro::Task<CallSignal> CallSignalingService::sendAnswer(RequestOwner owner, QString callId, qint64 conversationId,
                                                         QJsonObject sdp, bool video)
{
    const QJsonObject body{{QStringLiteral("conversation_id"), conversationId},
                           {QStringLiteral("call_id"), callId},
                           {QStringLiteral("video"), video},
                           {QStringLiteral("sdp"), sdp}};
    const QString path = QStringLiteral("/call/answer");
    const std::optional<QJsonValue> sent = QJsonValue(body);
    ApiClient *api = m_api;
    // Copied before the first suspension, since m_alive itself cannot be read once the service has
    // been destroyed.
    auto alive = m_alive;
    // The owner may go during a pause: its anchor is only read while it lives.
    const QPointer<const QObject> held(owner.anchor());
    // A first failure waits kAnswerPauses[0], 80 ms, and a second waits kAnswerPauses[1], 160 ms.
    // The third is rethrown before the array is indexed again, so raising the number of tries
    // needs more pauses too.
    for (int attemptNo = 1;; ++attemptNo) {
        // C++ does not allow co_await inside a catch block, so the exception is kept here and the
        // pause happens after the handler.
        std::exception_ptr failure;
        try {
            // Reading the reply is inside the try as well: if CallSignal::fromJson throws, the
            // same answer is posted again.
            const QJsonObject reply = co_await api->post(owner, path, sent);
            const QJsonValue signal = reply.value(QStringLiteral("signal"));
            if (signal.isObject()) {
                CallSignal read = CallSignal::fromJson(signal.toObject());
                co_return read;
            }
            // The post succeeded even though no signal came back, so the result is built from what
            // was sent. Throwing here would enter the catch below and send the answer again.
            CallSignal local;
            local.callId = callId;
            local.conversationId = conversationId;
            local.type = QStringLiteral("answer");
            local.video = video;
            local.payload = QJsonObject{{QStringLiteral("sdp"), sdp}};
            co_return local;
        } catch (...) {
            failure = std::current_exception();
        }
        if (attemptNo >= 3)
            std::rethrow_exception(failure);
        qCDebug(lcCall) << "answer not delivered, try" << attemptNo;
        co_await pause(kAnswerPauses[attemptNo - 1]);
        // The service or the request's owner went meanwhile.
        if (!*alive || !held)
            throw CancelledError();
    }
}

QCoro::Task<void> CallSignalingService::postCall(RequestOwner owner, QString path, QJsonObject body,
                                                 std::chrono::milliseconds stall)
{
    // The optional is a named local that lives in the coroutine's frame for the whole request.
    const std::optional<QJsonValue> sent = QJsonValue(body);
    ApiClient *api = m_api;
    co_await api->post(owner, path, sent, true, int(stall.count()));
}

QCoro::Task<void> CallSignalingService::sendIce(RequestOwner owner, QString callId, QJsonObject candidate,
                                                qint64 conversationId)
{
    return postCall(owner, QStringLiteral("/call/ice"),
                    QJsonObject{{QStringLiteral("conversation_id"), conversationId},
                                {QStringLiteral("call_id"), callId},
                                {QStringLiteral("candidate"), candidate}});
}

QCoro::Task<void> CallSignalingService::endCall(RequestOwner owner, QString callId, qint64 conversationId,
                                                QString reason)
{
    return postCall(owner, QStringLiteral("/call/end"),
                    QJsonObject{{QStringLiteral("conversation_id"), conversationId},
                                {QStringLiteral("call_id"), callId},
                                {QStringLiteral("reason"), reason}});
}

QCoro::Task<void> CallSignalingService::sendPing(RequestOwner owner, QString callId, qint64 conversationId,
                                                 std::chrono::milliseconds stall)
{
    return postCall(
        owner, QStringLiteral("/call/ping"),
        QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("call_id"), callId}}, stall);
}

QCoro::Task<void> CallSignalingService::sendScreenShare(RequestOwner owner, bool active, QString callId,
                                                        qint64 conversationId)
{
    // "desktop" is true in every report, for the start of a share as well as its end; only
    // "active" tells the two apart.
    return postCall(owner, QStringLiteral("/call/screen"),
                    QJsonObject{{QStringLiteral("conversation_id"), conversationId},
                                {QStringLiteral("call_id"), callId},
                                {QStringLiteral("active"), active},
                                {QStringLiteral("desktop"), true}});
}

QCoro::Task<CallPollResult> CallSignalingService::poll(RequestOwner owner, qint64 afterId,
                                                       std::optional<qint64> conversationId,
                                                       std::chrono::milliseconds stall)
{
    ApiClient::Query query{{QStringLiteral("after_id"), QString::number(afterId)}};
    if (conversationId)
        query.insert(QStringLiteral("conversation_id"), QString::number(*conversationId));
    const std::optional<ApiClient::Query> sent = query;
    const QString path = QStringLiteral("/call/poll");
    ApiClient *api = m_api;
    const QJsonObject reply = co_await api->getPolled(owner, path, sent, int(stall.count()));
    auto alive = m_alive;
    CallPollResult result = co_await readPoll(reply);
    // A large reply is read on a worker, and the service may go meanwhile. The log is a member and
    // is then left alone, but the caller still gets the result.
    if (*alive)
        noteSkipped(result);
    co_return result;
}

// Static and given its own reply, so the reading needs nothing from a service that may be
// destroyed while the worker runs.
QCoro::Task<CallPollResult> CallSignalingService::readPoll(QJsonObject reply)
{
    const QJsonValue list = reply.value(QStringLiteral("signals"));
    // A list of 256 signals is still read on the calling thread and one of 257 goes to the worker.
    // A reply without a "signals" array is left to CallPollResult::fromJson here.
    if (!list.isArray() || list.toArray().size() <= kReadOffThreadAbove)
        co_return CallPollResult::fromJson(reply);
    // Plain values only cross: the worker reads its own copy of the reply.
    std::function<CallPollResult()> read = [reply] { return CallPollResult::fromJson(reply); };
    CallPollResult result = co_await onWorker(read);
    co_return result;
}

// A poll with nothing skipped must be reported too, as it tells m_skippedLog that the run of
// failures is over. Text is logged only when that object returns a line.
void CallSignalingService::noteSkipped(const CallPollResult &result)
{
    // The same planted or broken items come back with every poll until the
    // cursor passes them.
    const std::optional<QString> line =
        result.skipped > 0
            ? m_skippedLog.failed(QStringLiteral("call poll skipped %1 unreadable signals").arg(result.skipped))
            : m_skippedLog.succeeded();
    if (line)
        qCDebug(lcCall).noquote() << *line;
}

namespace {
// Shared by pollIfChanged and forgetLastPoll so that both name the kept reply by the same query;
// if they differed, the client would be asked to forget another address.
ApiClient::Query pollQuery(qint64 afterId)
{
    return ApiClient::Query{{QStringLiteral("after_id"), QString::number(afterId)}};
}
} // namespace

QCoro::Task<std::optional<CallPollResult>> CallSignalingService::pollIfChanged(RequestOwner owner, qint64 afterId)
{
    // One kept reply at most: a moved cursor lets the old one go.
    if (m_lastPollAfter && *m_lastPollAfter != afterId)
        forgetLastPoll();
    // Recorded before the request goes out, so a forgetLastPoll during the wait names this cursor.
    // Moving from cursor 10 to 12 first forgets the reply for 10, then records 12.
    m_lastPollAfter = afterId;
    const std::optional<ApiClient::Query> sent = pollQuery(afterId);
    const QString path = QStringLiteral("/call/poll");
    ApiClient *api = m_api;
    const std::optional<QJsonObject> reply = co_await api->getIfChanged(owner, path, sent);
    // An unchanged reply returns before noteSkipped, so it counts neither as a failure nor as a
    // success in the log.
    if (!reply)
        co_return std::nullopt;
    auto alive = m_alive;
    CallPollResult result = co_await readPoll(*reply);
    if (*alive)
        noteSkipped(result);
    co_return result;
}

// Calling this twice is harmless: with no cursor recorded the client is not asked to forget
// anything.
void CallSignalingService::forgetLastPoll()
{
    if (m_lastPollAfter)
        m_api->forgetLastReply(QStringLiteral("/call/poll"), pollQuery(*m_lastPollAfter));
    m_lastPollAfter.reset();
}

QCoro::Task<std::optional<CallSignal>> CallSignalingService::fetchPending(RequestOwner owner)
{
    try {
        const QString path = QStringLiteral("/call/pending");
        ApiClient *api = m_api;
        const QJsonObject reply = co_await api->get(owner, path);
        const QJsonValue pending = reply.value(QStringLiteral("pending_offer"));
        // A reply without an offer object is an ordinary outcome and falls through to none without
        // a log line.
        if (pending.isObject()) {
            std::optional<CallSignal> offer = CallSignal::fromJson(pending.toObject());
            co_return offer;
        }
    } catch (const std::exception &e) {
        qCDebug(lcCall) << "pending offer not fetched:" << e.what();
    }
    co_return std::nullopt;
}

QCoro::Task<CallSignalingService::IceServers> CallSignalingService::fetchIceServers(RequestOwner owner, bool force)
{
    if (!force && m_cachedIceServers && m_iceServersFetchedAt) {
        // The cast drops the fraction: a list 89.9 s old counts as 89 and is served, while at 90 s
        // it is fetched again.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_clock() - *m_iceServersFetchedAt);
        // A clock that went back (another clock injected) does not count as fresh.
        if (elapsed.count() >= 0 && elapsed.count() < kIceCacheSeconds) {
            IceServers cached = *m_cachedIceServers;
            co_return cached;
        }
    }

    auto alive = m_alive;
    // Stays empty both when the request throws and when the reply lists no server objects, so the
    // two cases share the fallbacks below.
    std::optional<IceServers> fetched;
    try {
        const QString path = QStringLiteral("/call/ice-servers");
        ApiClient *api = m_api;
        const QJsonObject reply = co_await api->get(owner, path);
        IceServers entries;
        for (const QJsonValue &item : reply.value(QStringLiteral("iceServers")).toArray())
            if (item.isObject())
                entries << item.toObject();
        if (!entries.isEmpty())
            fetched = flattenIceServers(entries);
    } catch (const std::exception &e) {
        // The reason only: a reply may carry TURN credentials.
        qCDebug(lcCall) << "ICE servers not fetched:" << e.what();
    }
    if (fetched) {
        // The service may have gone during the request: the cache is then not written, though the
        // caller still gets the list. The age counts from the reply's arrival, not from the
        // sending.
        if (*alive) {
            m_cachedIceServers = fetched;
            m_iceServersFetchedAt = m_clock();
        }
        IceServers out = *fetched;
        co_return out;
    }
    // The time stamp is not renewed for an old list, so once it has expired the next call tries
    // the service again.
    if (*alive && m_cachedIceServers) {
        IceServers stale = *m_cachedIceServers;
        co_return stale;
    }
    co_return fallbackIceServers();
}

// Each URL goes into one of four buckets, which are joined in order; within a bucket the incoming
// order stays. An entry with "turns:a" and "turn:a" yields "turn:a" first, each with its own copy
// of the credentials.
CallSignalingService::IceServers CallSignalingService::flattenIceServers(const IceServers &servers)
{
    IceServers groups[4];
    for (const QJsonObject &entry : servers) {
        for (const QString &url : urlsOf(entry)) {
            QJsonObject flat{{QStringLiteral("urls"), url}};
            for (const char *key : {"username", "credential"}) {
                const QJsonValue v = entry.value(QLatin1String(key));
                if (JsonRead::isPresent(v))
                    flat.insert(QLatin1String(key), v);
            }
            // groupOf counts from 1 and the array from 0; a fifth group would need a larger array
            // and another term in the sum below.
            groups[groupOf(url) - 1] << flat;
        }
    }
    return groups[0] + groups[1] + groups[2] + groups[3];
}

QStringList CallSignalingService::fallbackStunHosts()
{
    QStringList hosts = Preferences::instance().getStringList(PrefKeys::stunFallbackHosts).value_or(QStringList());
    for (QString &h : hosts)
        h = h.trimmed();
    // The setting is used whole or not at all: two hosts, or three with one blank, give the
    // complete default list. This check is what lets fallbackIceServers index 0 to 2.
    if (hosts.size() != kDefaultStunHosts.size() || hosts.contains(QString()))
        return kDefaultStunHosts;
    return hosts;
}

CallSignalingService::IceServers CallSignalingService::fallbackIceServers()
{
    const QStringList hosts = fallbackStunHosts();
    // The first host is listed twice, once per port, which makes four entries from three hosts.
    return {stun(hosts[0], 19302), stun(hosts[0], 3478), stun(hosts[1], 19302), stun(hosts[2], 3478)};
}
