#include "call/call_effects.h"

#include "services/notifications/app_presence.h"
#include "services/notifications/notification_service.h"
#include "services/audio/ringtone_service.h"
#include "services/audio/voice_playback_controller.h"
#include "utils/logging.h"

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

CallEffectRunner::CallEffectRunner(RingtoneService &tones, NotificationService &notices, VoicePlaybackController &voice)
    : m_tones(tones)
    , m_notices(notices)
    , m_voice(voice)
{
}

void CallEffectRunner::run(CallEffects effects, const std::optional<QString> &callId)
{
    if (effects.testFlag(CallEffect::StopTones))
        detached(m_tones.stop(), "tones did not stop");
    if (effects.testFlag(CallEffect::CancelIncomingNotice))
        detached(takeDownIncomingNotice(), "incoming notice stayed");
    if (effects.testFlag(CallEffect::StartRingback))
        startRingback();
    if (effects.testFlag(CallEffect::StartRingtone))
        startRingtone();
    if (effects.testFlag(CallEffect::SetActiveCall))
        setActiveCall(callId);
    if (effects.testFlag(CallEffect::ClearActiveCall))
        setActiveCall(std::nullopt);
}

QCoro::Task<void> CallEffectRunner::prepareTones()
{
    QCoro::Task<void> step = m_tones.prepare();
    co_await quietly(step, "tones not prepared");
}

void CallEffectRunner::startRingback()
{
    detached(m_tones.startRingback(), "ringback did not start");
}

void CallEffectRunner::startRingtone()
{
    detached(m_tones.startIncoming(), "ringtone did not start");
}

QCoro::Task<void> CallEffectRunner::stopTones()
{
    QCoro::Task<void> step = m_tones.stop();
    co_await quietly(step, "tones did not stop");
}

QCoro::Task<void> CallEffectRunner::releaseTonesForMedia()
{
    QCoro::Task<void> step = m_tones.releaseForWebRtc();
    co_await quietly(step, "tones kept the output");
}

QCoro::Task<void> CallEffectRunner::cancelIncomingNotice()
{
    QCoro::Task<void> step = m_notices.cancelIncomingCall();
    co_await quietly(step, "incoming notice stayed");
}

QCoro::Task<void> CallEffectRunner::takeDownIncomingNotice()
{
    co_await cancelIncomingNotice();
    co_await stopTones();
}

QCoro::Task<void> CallEffectRunner::dismissIncomingBanner()
{
    QCoro::Task<void> step = m_notices.dismissIncomingCallBanner();
    co_await quietly(step, "incoming banner stayed");
}

void CallEffectRunner::setActiveCall(const std::optional<QString> &callId)
{
    m_notices.presence().setActiveCallId(callId);
}

QCoro::Task<void> CallEffectRunner::stopVoiceForCall()
{
    return m_voice.stopForCall();
}
