#pragma once

#include "call/call_state.h"

#include <QString>

#include <QCoroTask>

#include <optional>

class NotificationService;
class RingtoneService;
class VoicePlaybackController;

// The one place the call code plays and silences tones, takes down the
// incoming-call notice, pauses voice notes and names the active call for the
// background poller, on the services of the app it is made for. Every step
// ignores its own failure: a tone or a notice never stops a call. The
// services must outlive the runner, and the runner the calls using it.
class CallEffectRunner {
public:
    CallEffectRunner(RingtoneService &tones, NotificationService &notices, VoicePlaybackController &voice);

    // The notification side the call code also answers to (call actions,
    // the incoming-call page, auto-answer).
    NotificationService &notices() const { return m_notices; }

    // What a transition of the call's state asks for.
    void run(CallEffects effects, const std::optional<QString> &callId);

    // Loads both tones ahead of the first call.
    QCoro::Task<void> prepareTones();
    void startRingback();
    void startRingtone();
    QCoro::Task<void> stopTones();
    // The tones give the audio output up to the call's media.
    QCoro::Task<void> releaseTonesForMedia();
    // The incoming-call notification goes (the tones stay as they are).
    QCoro::Task<void> cancelIncomingNotice();
    // The incoming-call notification goes, and the tones with it.
    QCoro::Task<void> takeDownIncomingNotice();
    // The incoming-call banner goes (a page or an answer took its place).
    QCoro::Task<void> dismissIncomingBanner();
    void setActiveCall(const std::optional<QString> &callId);
    // A voice note playing stops for the call's audio; its failure is the
    // caller's, as the player's own.
    QCoro::Task<void> stopVoiceForCall();

private:
    RingtoneService &m_tones;
    NotificationService &m_notices;
    VoicePlaybackController &m_voice;
};
