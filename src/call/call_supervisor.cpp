/*
 * Watches over a call's connection with timers: it limits how long connecting may take, recovers
 * from drops with ICE restarts, gives up when they fail, and sends pings. A drop enters through
 * connectionDropped, which reports it to the call's state table and then runs recovery at once or
 * after a delay; recovery finds the connection up again, restarts ICE or declares the call lost.
 * The reconnect window and the attempt count span repeated drops, so a flapping connection still
 * runs out of budget. Ends are not carried out here: the words are written into the call's facts,
 * then changed and endCall are emitted in that order.
 */
#include "call/call_supervisor.h"

#include "call/call_link.h"
#include "call/call_media.h"
#include "services/calls/call_signaling_service.h"
#include "utils/logging.h"

#include <QPointer>
#include <QTimer>

#include <exception>

CallSupervisor::CallSupervisor(CallLink &call, CallMedia &media, QObject *parent)
    : QObject(parent)
    , m_call(call)
    , m_media(media)
{
}

CallSupervisor::~CallSupervisor() = default;

bool CallSupervisor::running() const
{
    // The stable timer is left out, so a call with only that one pending does not count as
    // running.
    return m_connectTimeout || m_connectWatch || m_recovery || m_giveUp || m_ping;
}

QDateTime CallSupervisor::now() const
{
    return m_call.now();
}

bool CallSupervisor::over() const
{
    return m_call.state() == CallState::Ending || m_call.state() == CallState::Ended;
}

bool CallSupervisor::answered() const
{
    // connectedAt keeps this true once it is set, whatever the stage; a call still in Connecting
    // without it counts as unanswered here and gets the unanswered give-up time.
    return m_call.stage() == CallStage::connected || m_call.facts().connectedAt;
}

QTimer *CallSupervisor::timer(std::chrono::milliseconds interval, bool singleShot, void (CallSupervisor::*slot)())
{
    // The timer is a child of the supervisor and starts at once; the caller must store it in a
    // member and release it through drop().
    auto *t = new QTimer(this);
    t->setSingleShot(singleShot);
    t->setInterval(interval);
    connect(t, &QTimer::timeout, this, slot);
    t->start();
    return t;
}

void CallSupervisor::drop(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
    // Slots drop the very timer that is calling them, so deletion waits for the event loop.
    // Nulling the member at once lets running() and the "already armed" checks see it as gone.
    timer->deleteLater();
    timer = nullptr;
}

void CallSupervisor::stop()
{
    drop(m_connectTimeout);
    stopConnectWatch();
    clearRecovery();
    drop(m_ping);
    drop(m_stable);
    m_windowStart.reset();
    m_restartAttempts = 0;
    m_restartHeld = false;
}

void CallSupervisor::peerGone()
{
    // The window start and the connect timeout survive the loss of the peer; only stop() clears
    // everything.
    drop(m_ping);
    clearRecovery();
    m_restartAttempts = 0;
    m_restartHeld = false;
}

void CallSupervisor::serviceHeard()
{
    m_serviceHeard.start();
    // The exchange comes first so that the hold is cleared even when the call is no longer
    // reconnecting; a held restart is resumed once.
    if (std::exchange(m_restartHeld, false) && !over() && m_call.state() == CallState::Reconnecting)
        runRecovery();
}

// ---- connect limit and watch -----------------------------------------------

void CallSupervisor::armConnectTimeout()
{
    drop(m_connectTimeout);
    m_connectTimeout = timer(m_timings.connectTimeout, true, &CallSupervisor::onConnectTimeout);
}

void CallSupervisor::onConnectTimeout()
{
    drop(m_connectTimeout);
    const CallStage stage = m_call.stage();
    // A timeout that arrives after the call connected or ended changes nothing.
    if (stage != CallStage::connecting && stage != CallStage::outgoing && stage != CallStage::incoming)
        return;
    // The label has to be in the facts before endCall goes out, because callEndWordsFor keeps a
    // label already given.
    m_call.changeFacts().endLabel = CallEndLabel::NoAnswer;
    m_call.changeFacts().errorText.reset();
    Q_EMIT changed();
    Q_EMIT endCall(CallEvent::ConnectTimeout, CallEndReason::NoAnswer);
}

void CallSupervisor::startConnectWatch()
{
    stopConnectWatch();
    m_connectWatch = timer(m_timings.connectWatch, false, &CallSupervisor::probe);
}

void CallSupervisor::stopConnectWatch()
{
    drop(m_connectWatch);
}

void CallSupervisor::probe()
{
    m_call.probe();
}

void CallSupervisor::connected(bool wasReconnecting, bool wasConnected)
{
    drop(m_connectTimeout);
    stopConnectWatch();
    clearRecovery();
    // Example: the window opens at 0 s, the connection returns at 10 s and drops again at 12 s. If
    // the stable timer has not fired by then, the window still starts at 0 s and 12 s of the
    // budget are used.
    if (wasReconnecting) {
        // The window closes only once the connection held for a while: a
        // drop within that time goes on counting against it.
        drop(m_stable);
        m_stable = new QTimer(this);
        m_stable->setSingleShot(true);
        connect(m_stable, &QTimer::timeout, this, [this] {
            drop(m_stable);
            // A new drop does not stop this timer, so the state is checked again when it fires.
            if (m_call.state() == CallState::Connected) {
                m_restartAttempts = 0;
                m_windowStart.reset();
            }
        });
        m_stable->start(m_timings.reconnectStable);
    } else if (!wasConnected) {
        m_restartAttempts = 0;
        m_windowStart.reset();
    }
    // A repeated "connected" (the ICE and the peer state both report it)
    // leaves the window to the stable timer.
}

// ---- recovery, restarts and give-up ----------------------------------------

void CallSupervisor::markReconnecting(CallEvent event)
{
    if (over())
        return;
    // Only the first drop opens the window; later ones must not move its start, or the budget
    // would never run out.
    if (!m_windowStart)
        m_windowStart = now();
    // The table shows "Reconnecting…" and arms the give-up.
    m_call.handle(event);
}

bool CallSupervisor::budgetExhausted() const
{
    return m_windowStart && m_windowStart->msecsTo(now()) >= qint64(m_timings.reconnectBudget.count());
}

void CallSupervisor::clearRecovery()
{
    drop(m_recovery);
    drop(m_giveUp);
}

void CallSupervisor::connectionDropped(bool immediate)
{
    if (!m_media.peer() || !m_call.facts().callId || over())
        return;
    if (answered()) {
        markReconnecting(CallEvent::ConnectionDown);
        if (budgetExhausted()) {
            failCallLost();
            return;
        }
    } else {
        // Not answered yet: only the give-up is armed.
        m_call.handle(CallEvent::EarlyDrop);
    }
    // Takes the baseline that mediaArrived() compares with, so only media received after this drop
    // proves the path alive.
    m_mediaSeen = m_media.mediaReceived();
    // Each drop starts the recovery delay afresh, while a give-up already armed keeps running.
    drop(m_recovery);
    if (immediate) {
        runRecovery();
        return;
    }
    m_recovery = timer(m_timings.iceRecoveryDelay, true, &CallSupervisor::runRecovery);
}

bool CallSupervisor::mediaArrived()
{
    const quint64 received = m_media.mediaReceived();
    // Each call moves the baseline. With 100 seen and 140 received it returns true and stores 140;
    // asked again at 140, it returns false.
    return std::exchange(m_mediaSeen, received) < received;
}

void CallSupervisor::runRecovery()
{
    drop(m_recovery);
    if (!m_media.peer() || over())
        return;
    // Media still decoded here: a state that flapped, not a lost path. A
    // restart would only break what works.
    if (m_media.connectionUp() || mediaArrived()) {
        clearRecovery();
        m_call.handle(CallEvent::Recovered);
        Q_EMIT changed();
        return;
    }
    if (budgetExhausted())
        failCallLost();
    else
        tryRestart();
}

bool CallSupervisor::restartAllowed() const
{
    const std::optional<QDateTime> &connectedAt = m_call.facts().connectedAt;
    // A call that never connected counts as zero time.
    const qint64 connectedFor = connectedAt ? connectedAt->msecsTo(now()) : 0;
    return connectedFor >= qint64(m_timings.restartMinConnected.count());
}

void CallSupervisor::restartOfferArrived()
{
    markReconnecting(CallEvent::RestartOffer);
}

QCoro::Task<void> CallSupervisor::tryRestart()
{
    PeerConnection *peer = m_media.peer();
    const CallSession &facts = m_call.facts();
    // The in-flight flag keeps a second recovery from sending another offer while the first is
    // still awaited.
    if (!peer || !facts.conversationId || !facts.callId || over() || m_restartInFlight
        || m_call.stage() != CallStage::connected || !m_media.remoteDescriptionSet())
        co_return;
    // A drop in the call's first seconds is not restarted: it comes back by
    // itself or the give-up ends it.
    if (!restartAllowed())
        co_return;
    markReconnecting(CallEvent::ConnectionDown);
    // The attempts allowed are already used up here, so the next need for a restart ends the call
    // instead.
    if (m_restartAttempts >= kMaxIceRestarts || budgetExhausted()) {
        failCallLost();
        co_return;
    }
    if (!facts.isCaller)
        co_return; // the caller's restart offer is answered by the signal handling
    // Until the service has been heard once the clock is invalid and nothing is held. A held
    // restart does not use up an attempt, since the count rises only further down; serviceHeard()
    // picks it up again.
    if (m_serviceHeard.isValid() && m_serviceHeard.elapsed() > qint64(m_timings.serviceSilence.count())) {
        // Nothing reaches the service now: the offer would be lost, and the
        // candidates gathered on a network that is gone.
        if (!std::exchange(m_restartHeld, true))
            qCInfo(lcCall) << "ICE restart waits for the service";
        co_return;
    }

    // The supervisor may be destroyed while the offer is awaited, so members are touched after the
    // await only when this pointer is still set.
    QPointer<CallSupervisor> self(this);
    m_restartInFlight = true;
    ++m_restartAttempts;
    try {
        // A new ICE session on the running tracks (an engine that cannot
        // is left to refuse the offer).
        if (!peer->restartIce())
            qCInfo(lcCall) << "the engine did not restart ICE";
        QCoro::Task<void> offer = m_call.offerIceRestart();
        co_await std::move(offer);
        // Throwing shares the failure path below, which skips the reconnecting mark when the call
        // is over and does nothing when the supervisor is gone.
        if (!self || over())
            throw WebRtcError(QStringLiteral("the call ended during the restart"));
        startConnectWatch();
    } catch (const std::exception &e) {
        if (self) {
            qCInfo(lcCall).noquote() << QStringLiteral("ICE restart failed: ") + QString::fromUtf8(e.what());
            // Reporting the drop again arms the give-up if none is running, so a failed restart
            // still has a limit.
            if (!over())
                markReconnecting(CallEvent::ConnectionDown);
        }
    }
    if (self)
        m_restartInFlight = false;
}

void CallSupervisor::armGiveUp()
{
    // Repeated drops do not extend a running give-up: it counts from the first one until
    // clearRecovery() removes it.
    if (m_giveUp || over())
        return;
    m_giveUp = timer(answered() ? m_timings.iceGiveUpAnswered : m_timings.iceGiveUpUnanswered, true,
                     &CallSupervisor::onGiveUp);
}

void CallSupervisor::onGiveUp()
{
    drop(m_giveUp);
    if (over() || !m_media.peer())
        return;
    // One last look before ending: a connection that is up, or media received since the last
    // check, keeps the call.
    if (m_media.connectionUp() || mediaArrived()) {
        m_call.handle(CallEvent::Recovered);
        clearRecovery();
        Q_EMIT changed();
        return;
    }
    if (answered()) {
        failCallLost();
        return;
    }
    CallSession &facts = m_call.changeFacts();
    CallEndReason reason;
    // With a remote description the two sides had exchanged descriptions and the connection is to
    // blame; without one, no answer was ever applied.
    if (m_media.remoteDescriptionSet()) {
        facts.errorText = QStringLiteral("Could not connect. Check network / firewall and try again.");
        facts.endLabel = CallEndLabel::CouldNotConnect;
        reason = CallEndReason::ConnectionFailed;
    } else {
        facts.errorText = QStringLiteral("No answer");
        facts.endLabel = CallEndLabel::NoAnswer;
        reason = CallEndReason::NoAnswer;
    }
    Q_EMIT changed();
    Q_EMIT endCall(CallEvent::GiveUp, reason);
}

void CallSupervisor::failCallLost()
{
    // These words replace any set earlier, and every path that loses an answered call comes
    // through here.
    m_call.changeFacts().errorText = QStringLiteral("Connection lost");
    m_call.changeFacts().endLabel = CallEndLabel::CallFailed;
    Q_EMIT changed();
    Q_EMIT endCall(CallEvent::GiveUp, CallEndReason::IceFailed);
}

// ---- pings -------------------------------------------------------------------

void CallSupervisor::startPings()
{
    // Dropping the old timer first keeps a reconnect from leaving two running, and the direct send
    // below spares the first ping a full interval.
    drop(m_ping);
    m_ping = timer(m_timings.pingInterval, false, &CallSupervisor::sendPing);
    sendPing();
}

void CallSupervisor::sendPing()
{
    const CallState state = m_call.state();
    const bool up = state == CallState::Connected || state == CallState::Reconnecting || state == CallState::Recovering;
    const CallSession &facts = m_call.facts();
    // The timer keeps ticking in other states, but those ticks send nothing.
    if (!facts.callId || !facts.conversationId || !up)
        return;
    // Fire and forget: a lost ping is followed by the next one.
    auto send = [](CallSignalingService *signaling, RequestOwner owner, QString id, qint64 conversation,
                   std::chrono::milliseconds stall) -> QCoro::Task<void> {
        try {
            co_await signaling->sendPing(owner, id, conversation, stall);
        } catch (...) {
        }
    };
    send(m_call.signaling(), m_call.requests(), *facts.callId, *facts.conversationId, m_timings.serviceSilence);
}
