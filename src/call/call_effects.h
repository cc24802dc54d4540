#pragma once

#include "call/call_state.h"

#include <QString>

#include <QCoroTask>

#include <optional>

// The one place the call code plays and silences tones, takes down the
// incoming-call notice and names the active call for the background
// poller. Every step ignores its own failure: a tone or a notice never
// stops a call.
namespace CallEffectRunner {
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
} // namespace CallEffectRunner
