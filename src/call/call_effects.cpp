#include "call/call_effects.h"

#include "services/app_presence.h"
#include "services/notification_service.h"
#include "services/ringtone_service.h"
#include "utils/logging.h"

#include <exception>

namespace CallEffectRunner {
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

void run(CallEffects effects, const std::optional<QString> &callId)
{
    if (effects.testFlag(CallEffect::StopTones))
        detached(RingtoneService::instance().stop(), "tones did not stop");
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

QCoro::Task<void> prepareTones()
{
    QCoro::Task<void> step = RingtoneService::instance().prepare();
    co_await quietly(step, "tones not prepared");
}

void startRingback()
{
    detached(RingtoneService::instance().startRingback(), "ringback did not start");
}

void startRingtone()
{
    detached(RingtoneService::instance().startIncoming(), "ringtone did not start");
}

QCoro::Task<void> stopTones()
{
    QCoro::Task<void> step = RingtoneService::instance().stop();
    co_await quietly(step, "tones did not stop");
}

QCoro::Task<void> releaseTonesForMedia()
{
    QCoro::Task<void> step = RingtoneService::instance().releaseForWebRtc();
    co_await quietly(step, "tones kept the output");
}

QCoro::Task<void> cancelIncomingNotice()
{
    QCoro::Task<void> step = NotificationService::instance().cancelIncomingCall();
    co_await quietly(step, "incoming notice stayed");
}

QCoro::Task<void> takeDownIncomingNotice()
{
    co_await cancelIncomingNotice();
    co_await stopTones();
}

QCoro::Task<void> dismissIncomingBanner()
{
    QCoro::Task<void> step = NotificationService::instance().dismissIncomingCallBanner();
    co_await quietly(step, "incoming banner stayed");
}

void setActiveCall(const std::optional<QString> &callId)
{
    NotificationService::instance().presence().setActiveCallId(callId);
}
} // namespace CallEffectRunner
