#pragma once

#include "call/call_state.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class CallLink;
class NotificationService;
class RingtoneService;
class VoicePlaybackController;

// The one place the effects of a call's transitions run: the tones, the
// incoming-call notice, the active call named for the background poller,
// the call's timers (connect limit, give-up), its clock, its pings, the
// "Reconnecting…" notice and the end of its supervision. Nothing else in the
// call code starts a tone, arms a call timer or sets the reconnecting
// notice (scripts/check-layers holds that). Every step ignores its own
// failure: a tone or a notice never stops a call. The services must outlive
// the sink, and the sink the calls using it.
class CallEffectSink {
public:
    // What a test watches: every row of a call's table that reached the sink.
    using Observer = std::function<void(const CallLink &call, CallEvent event, CallEffects effects)>;

    CallEffectSink(RingtoneService &tones, NotificationService &notices, VoicePlaybackController &voice);

    // The notification side the call code also answers to (call actions,
    // the incoming-call page, auto-answer).
    NotificationService &notices() const { return m_notices; }
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    // The effects of `call`'s row for `event`. The steps that take effect at
    // once run before this returns; the task ends when the notice and the
    // tones have (awaited by the steps that need the audio output free).
    // A call the controller let go no longer touches the tones or the
    // active call: a newer one has them.
    QCoro::Task<void> run(CallLink &call, CallEvent event, CallEffects effects);

    // Loads both tones ahead of the first call.
    QCoro::Task<void> prepareTones();
    // The tones give the audio output up to `call`'s media (its peer is built).
    QCoro::Task<void> releaseTones(const CallLink &call);
    // The orchestration's own ends, with no call's row: silence, the
    // incoming-call notice (with the tones, or alone), the banner.
    QCoro::Task<void> stopTones();
    QCoro::Task<void> cancelIncomingNotice();
    QCoro::Task<void> takeDownIncomingNotice();
    QCoro::Task<void> dismissIncomingBanner();
    // Names the call the background poller leaves alone (none: no call).
    void setActiveCall(const std::optional<QString> &callId);
    // A voice note playing stops for the call's audio; its failure is the
    // caller's, as the player's own.
    QCoro::Task<void> stopVoiceForCall();

private:
    RingtoneService &m_tones;
    NotificationService &m_notices;
    VoicePlaybackController &m_voice;
    Observer m_observer;
};
