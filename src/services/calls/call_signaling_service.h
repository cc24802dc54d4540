#pragma once

#include "models/call_signal.h"
#include "net/request_scope.h"
#include "utils/repeated_failure_log.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ApiClient;

struct CallOfferResult {
    QString callId;
    CallSignal signal;
};

// The client of every "/call/" request. Stateless apart from the ICE server
// cache; knows nothing of the media engine. Requests raise what ApiClient
// raises unless stated otherwise, and end when their owner or the service
// goes.
class CallSignalingService {
public:
    using IceServers = QList<QJsonObject>;
    // A monotonic clock, so setting the wall clock back never keeps expired
    // TURN credentials in use.
    using Clock = std::function<std::chrono::milliseconds()>;

    static constexpr int kIceCacheSeconds = 90;
    // A poll reply with more signals than this is read on a worker thread:
    // reading thousands of them would hold the UI for longer than a frame.
    static constexpr int kReadOffThreadAbove = 256;
    static constexpr std::chrono::milliseconds kAnswerPauses[2] = {std::chrono::milliseconds(80),
                                                                   std::chrono::milliseconds(160)};

    explicit CallSignalingService(ApiClient *api);
    ~CallSignalingService();
    CallSignalingService(const CallSignalingService &) = delete;
    CallSignalingService &operator=(const CallSignalingService &) = delete;

    ApiClient *api() const { return m_api; }

    // Without a call id the service makes one. A reply without "call_id"
    // keeps the id that was sent; throws when the reply has no "signal"
    // object or no call id can be told at all.
    QCoro::Task<CallOfferResult> sendOffer(RequestOwner owner, std::optional<QString> callId, qint64 conversationId,
                                           QJsonObject sdp, bool video, bool restart = false);
    // Up to three tries, 80 ms and 160 ms apart; the third failure is raised.
    // A reply without a "signal" object gives a local answer signal (id 0).
    QCoro::Task<CallSignal> sendAnswer(RequestOwner owner, QString callId, qint64 conversationId, QJsonObject sdp,
                                       bool video);
    QCoro::Task<void> sendIce(RequestOwner owner, QString callId, QJsonObject candidate, qint64 conversationId);
    QCoro::Task<void> endCall(RequestOwner owner, QString callId, qint64 conversationId, QString reason);
    // `stall`: given up when no byte comes back for this long (zero: only
    // the request's own limit).
    QCoro::Task<void> sendPing(RequestOwner owner, QString callId, qint64 conversationId,
                               std::chrono::milliseconds stall = {});
    QCoro::Task<void> sendScreenShare(RequestOwner owner, bool active, QString callId, qint64 conversationId);
    // `stall`: an attempt with no byte for this long is given up and sent
    // again on a new connection (zero: only the request's own limit).
    QCoro::Task<CallPollResult> poll(RequestOwner owner, qint64 afterId,
                                     std::optional<qint64> conversationId = std::nullopt,
                                     std::chrono::milliseconds stall = {});
    // The idle poll of the orchestration: none when the reply is the same,
    // byte for byte, as the last one to the same cursor (nothing is read).
    QCoro::Task<std::optional<CallPollResult>> pollIfChanged(RequestOwner owner, qint64 afterId);
    // The next pollIfChanged reads its reply whatever it is (a result that
    // was dropped unread, a fresh start).
    void forgetLastPoll();
    // Never fails: every failure gives none.
    QCoro::Task<std::optional<CallSignal>> fetchPending(RequestOwner owner);
    // Never fails. Served from the cache for 90 s unless forced; a failure
    // gives the cached list whatever its age, else the built-in list.
    QCoro::Task<IceServers> fetchIceServers(RequestOwner owner, bool force = false);

    // One map per URL with only "urls", "username" and "credential": TURN
    // over UDP first, then TURN over TCP, then TURNS, then the rest.
    static IceServers flattenIceServers(const IceServers &servers);
    // Four STUN entries on the hosts of the "yurntesk_stun_fallback_hosts"
    // setting (primary, its sibling, another provider's).
    static IceServers fallbackIceServers();
    static QStringList fallbackStunHosts();

    void setClock(Clock clock);
    const std::optional<IceServers> &cachedIceServers() const { return m_cachedIceServers; }

private:
    // Posts one call request. The senders return this task directly rather
    // than awaiting it, so their body temporaries never sit in a co_await.
    QCoro::Task<void> postCall(RequestOwner owner, QString path, QJsonObject body,
                               std::chrono::milliseconds stall = {});
    // Reads a poll reply, a large one away from the UI thread.
    static QCoro::Task<CallPollResult> readPoll(QJsonObject reply);
    // Notes the unreadable items of one poll reply, once per repeat.
    void noteSkipped(const CallPollResult &result);

    ApiClient *m_api;
    Clock m_clock;
    std::optional<qint64> m_lastPollAfter; // the address pollIfChanged keeps a reply for
    std::optional<IceServers> m_cachedIceServers;
    std::optional<std::chrono::milliseconds> m_iceServersFetchedAt;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    RepeatedFailureLog m_skippedLog;
};
