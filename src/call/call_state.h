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
    GiveUp,         // never answered, and the connection stayed down
    RemoteEnd,      // the other side ended the call
    HangUp,         // ended here
    // The answer was applied, and the connection never came up.
    ConnectFailed,
    // An answered call lost its connection for good.
    CallLost,
    // With no call in hand (the orchestration's own): an offer rings before
    // a call is made of it (taken to present, or rung by the background
    // poll), and is named the active call.
    Announce,
    // The incoming-call notice has served: the page is up, or an action was
    // picked on the notice.
    NoticeHandled,
    // With no call in hand: the background poll read the end of the call it
    // rang or that was named active.
    Withdrawn,
    HangUpDone, // the hang-up finished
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

// What an ended call says: the label in place of its status and the red
// line under it (none: no line).
struct CallEndWords {
    std::optional<CallEndLabel> label;
    std::optional<QString> errorText;
};

struct CallTransition {
    CallState next = CallState::Idle;
    CallEffects effects;
    // False when the event means nothing in that state (next is the state).
    bool taken = false;
    // The ends the supervision finds: the call ends with these words and
    // tells the other side this reason.
    std::optional<CallEndWords> words;
    std::optional<CallEndReason> reason;
};

CallTransition callTransition(CallState state, CallEvent event);

// The words of an end that carries its own reason (a hang-up here, the far
// end's end): the far end's says why it ended, without an error line; a
// hang-up here is labelled when the other side hears of it or its reason
// says why the call did not happen, and keeps a label already given.
CallEndWords callEndWordsFor(CallEvent cause, CallEndReason reason, bool notifyRemote, const CallEndWords &before);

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
