#pragma once

#include "models/call_signal.h"
#include "models/call_snapshot.h"

#include <QFlags>
#include <QString>

#include <optional>

// The one state of a call and the table that moves it: given a state and an
// event, the next state and the effects to run. Nothing here waits, polls or
// touches a device; Call::handle applies a row and the effect sink
// (call_effects) runs its effects.
enum class CallState {
    Idle,
    Placing,    // our offer is being made and sent
    RingingOut, // our offer is out, the other side rings
    RingingIn,  // an offer is presented here
    Answering,  // accepted here, the answer is being made and sent
    Connecting, // answered, media not yet flowing
    Connected,
    Reconnecting, // a connected call lost its transport
    Recovering,   // answered, never connected, and its transport dropped
    Ending,       // the hang-up runs
    Ended,
};

enum class CallEvent {
    Place,          // the user places a call
    OfferSent,      // the service took our offer
    Failed,         // the call cannot go on (no offer to answer, a failed start)
    Present,        // a new incoming offer is shown
    RestartOffer,   // an ICE restart offer of a running call arrived
    Accept,         // the user accepts the presented call
    AcceptFailed,   // the answer could not be made: back to ringing
    AnswerSent,     // callee: our answer reached the service
    AnswerApplied,  // caller: the callee's answer is applied
    ConnectionUp,   // ICE or the peer reports connected
    ConnectionDown, // an answered or connected call dropped (disconnected or failed)
    EarlyDrop,      // the transport dropped before the call was answered
    Recovered,      // the connection was found up again without a connection event
    ConnectTimeout, // not connected in time
    GiveUp,         // the reconnect window ran out
    RemoteEnd,      // the other side ended the call
    HangUp,         // ended here
    HangUpDone,     // the hang-up finished
};

enum class CallEffect {
    None = 0,
    StartRingback = 1 << 0,
    StartRingtone = 1 << 1,
    StopTones = 1 << 2,
    CancelIncomingNotice = 1 << 3,
    SetActiveCall = 1 << 4,
    ClearActiveCall = 1 << 5,
    ArmConnectTimeout = 1 << 6,
    ArmGiveUp = 1 << 7,
    StartClock = 1 << 8,
    StartPings = 1 << 9,
    StopSupervision = 1 << 10,
    ShowReconnecting = 1 << 11,
    HideReconnecting = 1 << 12,
    // The tones stop and give the audio output up to the call's media.
    ReleaseTones = 1 << 13,
};
Q_DECLARE_FLAGS(CallEffects, CallEffect)
Q_DECLARE_OPERATORS_FOR_FLAGS(CallEffects)

struct CallTransition {
    CallState next = CallState::Idle;
    CallEffects effects;
    // False when the event means nothing in that state (next is the state).
    bool taken = false;
};

CallTransition callTransition(CallState state, CallEvent event);

// A call is live from placing or presenting until its hang-up starts.
bool callStateLive(CallState state);
// The connection dropped and recovery runs ("Reconnecting…").
bool callStateReconnecting(CallState state);

// The stage the call page, the bubble and the orchestration read.
CallStage callStageOf(CallState state);
// What an ended call shows for the reason it ended with; none for a call
// taken or withdrawn elsewhere.
std::optional<CallEndLabel> callEndLabelFor(CallEndReason reason);
QString callStateName(CallState state);
QString callEventName(CallEvent event);
QString callEffectsText(CallEffects effects);
