#include "call/call_effects.h"

#include "call/call_link.h"
#include "call/call_supervisor.h"
#include "services/audio/ringtone_service.h"
#include "services/audio/voice_playback_controller.h"
#include "services/notifications/app_presence.h"
#include "services/notifications/notification_service.h"
#include "utils/logging.h"

#include <QPointer>

#include <exception>

namespace {
// Takes the task by reference: one made inside the co_await expression
// would be destroyed twice by this compiler.
QCoro::Task<void> quietly(QCoro::Task<void> &task, const char *what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCDebug(lcCall).noquote() << QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
    }
}

QCoro::Task<void> swallow(QCoro::Task<void> task, const char *what)
{
    co_await quietly(task, what);
}

// Not awaited: the call goes on while the tone loads.
void detached(QCoro::Task<void> task, const char *what)
{
    swallow(std::move(task), what);
}
} // namespace

CallEffectSink::CallEffectSink(RingtoneService &tones, NotificationService &notices, VoicePlaybackController &voice)
    : m_tones(tones)
    , m_notices(notices)
    , m_voice(voice)
{
}

QCoro::Task<void> CallEffectSink::run(CallLink &call, CallEvent event, CallEffects effects)
{
    using F = CallEffect;
    if (m_observer)
        m_observer(call.facts(), event, effects);
    CallSupervisor &supervisor = call.supervisor();
    CallSession &facts = call.changeFacts();

    // The call's own: its timers, its clock, its pings, its notice.
    if (effects.testFlag(F::StopSupervision))
        supervisor.stop();
    if (effects.testFlag(F::ArmConnectTimeout))
        supervisor.armConnectTimeout();
    if (effects.testFlag(F::ArmGiveUp))
        supervisor.armGiveUp();
    if (effects.testFlag(F::StartClock)) {
        // From the answer's time when the service gave one.
        if (!facts.connectedAt)
            facts.connectedAt = facts.answeredAt ? *facts.answeredAt : call.now();
        if (facts.answeredAt && *facts.answeredAt < *facts.connectedAt)
            facts.connectedAt = facts.answeredAt;
    }
    if (effects.testFlag(F::StartPings))
        supervisor.startPings();
    if (effects.testFlag(F::ShowReconnecting) || effects.testFlag(F::HideReconnecting)) {
        facts.reconnecting = effects.testFlag(F::ShowReconnecting);
        call.factsChanged();
    }

    // The process's: only the call in hand has them.
    QPointer<QObject> guard(call.lifetime());
    CallLink *link = &call;
    const std::function<bool()> held = [guard, link] { return guard && link->inHand(); };
    if (held())
        startNow(effects, facts.callId);
    // Made before it is awaited: a temporary in the co_await would be
    // destroyed twice by this compiler.
    QCoro::Task<void> steps = waitingSteps(effects, held);
    co_await std::move(steps);
}

QCoro::Task<void> CallEffectSink::runWithoutCall(CallEvent event, std::optional<QString> callId)
{
    const CallTransition t = callTransition(CallState::Idle, event);
    if (!t.taken)
        co_return;
    if (m_observer) {
        CallSession facts;
        facts.callId = callId;
        m_observer(facts, event, t.effects);
    }
    startNow(t.effects, callId);
    const std::function<bool()> always = [] { return true; };
    QCoro::Task<void> steps = waitingSteps(t.effects, always);
    co_await std::move(steps);
}

void CallEffectSink::startNow(CallEffects effects, const std::optional<QString> &callId)
{
    using F = CallEffect;
    if (effects.testFlag(F::SetActiveCall))
        setActiveCall(callId);
    if (effects.testFlag(F::ClearActiveCall))
        setActiveCall(std::nullopt);
    // Not awaited: the call goes on while the tone loads.
    if (effects.testFlag(F::StartRingback))
        detached(m_tones.startRingback(), "ringback did not start");
    if (effects.testFlag(F::StartRingtone))
        detached(m_tones.startIncoming(), "ringtone did not start");
}

QCoro::Task<void> CallEffectSink::waitingSteps(CallEffects effects, std::function<bool()> held)
{
    using F = CallEffect;
    // In order; the call may go meanwhile.
    if (effects.testFlag(F::ReleaseTones) && held())
        co_await releaseTones();
    if (effects.testFlag(F::CancelIncomingNotice))
        co_await cancelIncomingNotice();
    // A newer call's ringtone plays on.
    if (effects.testFlag(F::StopTones) && held())
        co_await stopTones();
}

QCoro::Task<void> CallEffectSink::prepareTones()
{
    QCoro::Task<void> step = m_tones.prepare();
    co_await quietly(step, "tones not prepared");
}

QCoro::Task<void> CallEffectSink::releaseTones()
{
    QCoro::Task<void> step = m_tones.releaseForWebRtc();
    co_await quietly(step, "tones kept the output");
}

QCoro::Task<void> CallEffectSink::stopTones()
{
    QCoro::Task<void> step = m_tones.stop();
    co_await quietly(step, "tones did not stop");
}

QCoro::Task<void> CallEffectSink::cancelIncomingNotice()
{
    QCoro::Task<void> step = m_notices.cancelIncomingCall();
    co_await quietly(step, "incoming notice stayed");
}

void CallEffectSink::setActiveCall(const std::optional<QString> &callId)
{
    m_notices.presence().setActiveCallId(callId);
}

QCoro::Task<void> CallEffectSink::stopVoiceForCall()
{
    return m_voice.stopForCall();
}
