#pragma once

#include <QFlags>
#include <QString>

// The phase the views and the orchestration read: a view of the state.
enum class CallPhase { idle, outgoing, incoming, connecting, connected, ended };

// "CallPhase.idle", ... (not toString: QtTest would pick it over its own)
QString callPhaseText(CallPhase phase);

// The one state of a call and the pure rule that moves it: given a state
// and an event, the next state and the effects to run. Nothing here waits,
// polls or touches a device; the session applies the result and the
// effects are run in one place.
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
    PlaceFailed,    // the offer could not be made or sent
    Failed,         // the call cannot go on (no offer to answer, a failed start)
    Present,        // a new incoming offer is shown
    RestartOffer,   // an ICE restart offer of a running call arrived
    Accept,         // the user accepts the presented call
    AcceptFailed,   // the answer could not be made: back to ringing
    AnswerSent,     // callee: our answer reached the service
    AnswerApplied,  // caller: the callee's answer is applied
    ConnectionUp,   // ICE or the peer reports connected
    ConnectionDown, // an answered or connected call dropped (disconnected or failed)
    Recovered,      // the connection was found up again without a connection event
    ConnectTimeout, // not connected in time
    GiveUp,         // the reconnect window ran out
    RemoteEnd,      // the other side ended the call
    HangUp,         // ended here
    HangUpDone,     // the hang-up finished
    Reset,          // forget the call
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

// The phase the call page, the bubble and the orchestration read.
CallPhase callPhaseOf(CallState state);
QString callStateName(CallState state);
QString callEventName(CallEvent event);
QString callEffectsText(CallEffects effects);
