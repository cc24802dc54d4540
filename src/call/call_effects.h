#pragma once

#include "call/call_session.h"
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
// "Reconnecting…" notice and the end of its supervision. Nothing else starts
// or stops a tone, takes the notice down, names or clears the active call,
// arms a call timer or sets the reconnecting notice (scripts/check-layers
// holds that): the others raise events, a call's to the call, the
// orchestration's with no call in hand here. Every step ignores its own
// failure: a tone or a notice never stops a call. The services must outlive
// the sink, and the sink the calls using it.
class CallEffectSink {
public:
    // What a test watches: every row that reached the sink, with the facts of
    // its call (the state it moved to), or for a row of no call an idle
    // call's facts naming only the call id it was raised with.
    using Observer = std::function<void(const CallSession &call, CallEvent event, CallEffects effects)>;

    CallEffectSink(RingtoneService &tones, NotificationService &notices, VoicePlaybackController &voice);

    // The notification side the call code also answers to (call actions,
    // the wake mark, auto-answer).
    NotificationService &notices() const { return m_notices; }
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    // The effects of `call`'s row for `event` (Call::handle alone). The
    // steps that take effect at once run before this returns; the task ends
    // when the notice and the tones have (awaited by the steps that need the
    // audio output free). A call the controller let go no longer touches the
    // tones or the active call: a newer one has them.
    QCoro::Task<void> run(CallLink &call, CallEvent event, CallEffects effects);
    // The orchestration's rows with no call in hand: the idle state's row
    // for `event`, for the call `callId` names (an offer not yet presented,
    // a call the background poll rang). Only what belongs to the process
    // runs: the tones, the notice, the active call.
    QCoro::Task<void> runWithoutCall(CallEvent event, std::optional<QString> callId = std::nullopt);

    // Loads both tones ahead of the first call.
    QCoro::Task<void> prepareTones();
    // A voice note playing stops for the call's audio; its failure is the
    // caller's, as the player's own.
    QCoro::Task<void> stopVoiceForCall();

private:
    // The process's steps that take effect at once: the active call, tones starting.
    void startNow(CallEffects effects, const std::optional<QString> &callId);
    // Then those that wait, in order, while `held` (the call is still the one in hand).
    QCoro::Task<void> waitingSteps(CallEffects effects, std::function<bool()> held);
    QCoro::Task<void> releaseTones();
    QCoro::Task<void> stopTones();
    QCoro::Task<void> cancelIncomingNotice();
    // Names the call the background poller leaves alone (none: no call).
    void setActiveCall(const std::optional<QString> &callId);

    RingtoneService &m_tones;
    NotificationService &m_notices;
    VoicePlaybackController &m_voice;
    Observer m_observer;
};
