/*
 * Keeps at most one call in hand and swaps it only through take() and letGo(). Placing or
 * presenting builds a Call from the shared context, puts it in hand and then starts it; resetting
 * or dropping lets it go and announces that on a later turn of the event loop. Candidates read
 * along with an offer are buffered under its call id until prepareIncoming collects them, so
 * buffering has to come before presenting. The engine is built on first request and then reused
 * through the context.
 */
#include "call/webrtc_call_controller.h"

#include "call/call_effects.h"
#include "call/call_media.h"
#include "call/call_supervisor.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "services/calls/call_signaling_service.h"
#include "services/notifications/notification_service.h"
#include "utils/logging.h"

#include <QJsonObject>

WebRtcCallController::WebRtcCallController(CallSignalingService *signaling, CallEffectSink &sink,
                                           EngineFactory engineFactory, QObject *parent)
    : QObject(parent)
    , m_engineFactory(std::move(engineFactory))
{
    m_context.signaling = signaling;
    m_context.sink = &sink;
    // A lambda rather than a pointer, so the engine is built only once a call asks for it. It
    // captures this, so no call may use it after the controller is gone.
    m_context.engine = [this] { return engine(); };
    setClock({});
}

WebRtcCallController::~WebRtcCallController()
{
    // The calls close their peers on the engine: they go before it does.
    const QList<Call *> calls = findChildren<Call *>(Qt::FindDirectChildrenOnly);
    // QObject would delete its children only in its own destructor, after m_engine is already
    // destroyed. The list also holds calls that were let go earlier and are still finishing a
    // hang-up.
    qDeleteAll(calls);
}

void WebRtcCallController::setTimings(const Timings &timings)
{
    m_context.timings = timings;
    if (m_call)
        m_call->setTimings(timings);
}

void WebRtcCallController::setClock(Call::Clock clock)
{
    m_context.clock = clock ? std::move(clock) : Call::Clock([] { return QDateTime::currentDateTimeUtc(); });
    if (m_call)
        m_call->setClock(m_context.clock);
}

WebRtcEngine *WebRtcCallController::engine()
{
    if (!m_engine && m_engineFactory)
        m_engine = m_engineFactory();
    return m_engine.get();
}

void WebRtcCallController::take(Call *call)
{
    letGo();
    m_call = call;
    connect(call, &Call::changed, this, &WebRtcCallController::changed);
    connect(call, &Call::signalsWanted, this, &WebRtcCallController::signalsWanted);
    // The call notifies of itself from its first step on.
}

void WebRtcCallController::letGo()
{
    // The member is cleared before the call is touched, so a nested drop() of the same call finds
    // nothing in hand and returns.
    Call *call = m_call;
    m_call.clear();
    if (!call)
        return;
    disconnect(call, nullptr, this, nullptr);
    if (call->leaving() && call->state() != CallState::Ended) {
        // Its decline or hang-up still waits on the service and finishes on
        // its own; its media go now, so a newer call has the devices.
        call->letGo();
        // An already ended call takes the other branch, since its ended() may have fired before
        // this connection could hear it.
        connect(call, &Call::ended, call, &QObject::deleteLater);
    } else {
        call->forget();
        call->deleteLater();
    }
}

QCoro::Task<void> WebRtcCallController::startOutgoing(CallTarget target)
{
    if (m_call)
        co_return;
    Call *call = Call::placed(m_context, target, this);
    take(call);
    co_await call->place();
}

QCoro::Task<void> WebRtcCallController::prepareIncoming(CallSignal offer, std::optional<QString> peerAvatarUrl,
                                                        QString peerName)
{
    // When the own user id is unknown the check is skipped and the offer rings. With own id 7, an
    // offer from 7 or one to 9 is ignored, while one from 9 to 7 goes on.
    const std::optional<qint64> me = m_context.selfUser ? m_context.selfUser() : std::nullopt;
    if (me && (offer.fromUserId == *me || offer.toUserId != *me)) {
        // Our own offer, or one meant for another account: never ring for it.
        qCInfo(lcCall) << "Ignored an offer not addressed to this user";
        co_return;
    }
    QList<IceCandidate> offerIce;
    // Candidates buffered for a different call are not handed over.
    if (m_offerIceCallId == offer.callId)
        offerIce = std::exchange(m_offerIce, {});
    m_offerIceCallId.clear();
    Call *call = Call::presented(m_context, offer, std::move(peerName), std::move(peerAvatarUrl), offerIce, this);
    take(call);
    call->present();
}

QCoro::Task<void> WebRtcCallController::reset()
{
    letGo();
    m_offerIceCallId.clear();
    m_offerIce.clear();
    QMetaObject::invokeMethod(this, &WebRtcCallController::changed, Qt::QueuedConnection);
    co_return;
}

void WebRtcCallController::drop(Call *call)
{
    // A late drop of a call that was already replaced must not take the newer one out of hand.
    if (!call || call != m_call)
        return;
    letGo();
    QMetaObject::invokeMethod(this, &WebRtcCallController::changed, Qt::QueuedConnection);
}

qint64 WebRtcCallController::bufferRemoteIceCandidates(const QList<CallSignal> &signals, const QString &callId)
{
    // Batches for the same call add up; a different call id empties the buffer first.
    if (m_offerIceCallId != callId) {
        m_offerIceCallId = callId;
        m_offerIce.clear();
    }
    const std::optional<qint64> me = m_context.selfUser ? m_context.selfUser() : std::nullopt;
    qint64 highest = 0;
    for (const CallSignal &signal : signals) {
        if (signal.kind() != CallSignalKind::Ice || signal.callId != callId)
            continue;
        if (me && signal.fromUserId == *me)
            continue;
        const std::optional<QJsonObject> c = signal.candidate();
        if (!c)
            continue;
        // Counted before the size limit is checked, so candidates that a full buffer discards
        // still raise the result. Signals 5, 9 and 7 give 9.
        highest = std::max(highest, signal.id);
        if (m_offerIce.size() < Call::kMaxRemoteCandidates)
            m_offerIce.append(Call::candidateOf(*c));
    }
    return highest;
}

QString WebRtcCallController::toString() const
{
    return QStringLiteral("WebRtcCallController(phase=CallPhase.") + callStageName(stage())
           + QStringLiteral(", callId=")
           + (m_call ? m_call->facts().callId : std::nullopt).value_or(QStringLiteral("null"))
           + QStringLiteral(", video=")
           + (m_call && m_call->facts().video ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')');
}
