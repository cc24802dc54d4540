#include "call/call_state.h"

#include <QStringList>

namespace {
using S = CallState;
using E = CallEvent;
using F = CallEffect;

// What every way out of a live call does.
const CallEffects kEnding = F::StopTones | F::CancelIncomingNotice | F::StopSupervision | F::ClearActiveCall;

CallTransition to(S next, CallEffects effects = {})
{
    return {next, effects, true};
}
} // namespace

QString callPhaseText(CallPhase phase)
{
    switch (phase) {
    case CallPhase::idle: return QStringLiteral("CallPhase.idle");
    case CallPhase::outgoing: return QStringLiteral("CallPhase.outgoing");
    case CallPhase::incoming: return QStringLiteral("CallPhase.incoming");
    case CallPhase::connecting: return QStringLiteral("CallPhase.connecting");
    case CallPhase::connected: return QStringLiteral("CallPhase.connected");
    case CallPhase::ended: return QStringLiteral("CallPhase.ended");
    }
    return {};
}

bool callStateLive(CallState state)
{
    switch (state) {
    case S::Placing:
    case S::RingingOut:
    case S::RingingIn:
    case S::Answering:
    case S::Connecting:
    case S::Connected:
    case S::Reconnecting:
    case S::Recovering: return true;
    case S::Idle:
    case S::Ending:
    case S::Ended: return false;
    }
    return false;
}

bool callStateReconnecting(CallState state)
{
    return state == S::Reconnecting || state == S::Recovering;
}

CallTransition callTransition(CallState state, CallEvent event)
{
    const CallTransition stay{state, {}, false};
    // Ends first: they mean the same in every live state.
    if (callStateLive(state)) {
        switch (event) {
        case E::HangUp:
        case E::RemoteEnd: return to(S::Ending, kEnding);
        case E::ConnectTimeout:
            // Only a call that never connected times out.
            if (state == S::Connected || state == S::Reconnecting)
                return stay;
            return to(S::Ending, kEnding);
        case E::GiveUp:
            if (state == S::Connected)
                return stay;
            return to(S::Ending, kEnding);
        case E::Failed: return to(S::Ended, kEnding);
        default: break;
        }
    }
    switch (state) {
    case S::Idle:
    case S::Ended:
        // A new call starts from a forgotten one.
        if (event == E::Place && state == S::Idle)
            return to(S::Placing, F::ArmConnectTimeout);
        // A hang-up with no call in hand still runs, and ends.
        if (event == E::HangUp)
            return to(S::Ending, kEnding);
        if (event == E::HangUpDone)
            return to(S::Ended);
        if (event == E::Present)
            return to(S::RingingIn, F::StartRingtone | F::SetActiveCall | F::ArmConnectTimeout);
        if (event == E::Reset)
            return to(S::Idle, state == S::Idle ? CallEffects{} : CallEffects{F::ClearActiveCall});
        // A restart offer belongs to a running call: it never rings.
        return stay;
    case S::Placing:
        if (event == E::OfferSent)
            return to(S::RingingOut, F::StartRingback);
        if (event == E::PlaceFailed)
            return to(S::Ended, kEnding);
        // Answered before the ringback started: it never starts.
        if (event == E::AnswerApplied)
            return to(S::Connecting, F::ArmGiveUp);
        if (event == E::ConnectionUp)
            return to(S::Connected, F::StopTones | F::StartClock | F::StartPings);
        return stay;
    case S::RingingOut:
        if (event == E::AnswerApplied)
            return to(S::Connecting, F::StopTones | F::ArmGiveUp);
        if (event == E::ConnectionUp)
            return to(S::Connected, F::StopTones | F::StartClock | F::StartPings);
        return stay;
    case S::RingingIn:
        if (event == E::Accept)
            return to(S::Answering, F::StopTones | F::CancelIncomingNotice | F::ArmConnectTimeout);
        return stay;
    case S::Answering:
        if (event == E::AnswerSent)
            return to(S::Connecting, F::ArmGiveUp);
        if (event == E::AcceptFailed)
            return to(S::RingingIn);
        if (event == E::ConnectionUp)
            return to(S::Connected, F::StopTones | F::StartClock | F::StartPings);
        return stay;
    case S::Connecting:
        // The answer's reply failed after all: the offer rings on.
        if (event == E::AcceptFailed)
            return to(S::RingingIn);
        if (event == E::ConnectionUp)
            return to(S::Connected, F::StopTones | F::StartClock | F::StartPings);
        // Only an answered call counts a drop as reconnecting.
        if (event == E::ConnectionDown)
            return to(S::Recovering, F::ShowReconnecting | F::ArmGiveUp);
        return stay;
    case S::Recovering:
        if (event == E::ConnectionUp)
            return to(S::Connected, F::StopTones | F::HideReconnecting | F::StartClock | F::StartPings);
        if (event == E::ConnectionDown)
            return to(S::Recovering);
        if (event == E::Recovered)
            return to(S::Connecting, F::HideReconnecting);
        if (event == E::AcceptFailed)
            return to(S::RingingIn, F::HideReconnecting);
        return stay;
    case S::Connected:
        if (event == E::ConnectionDown || event == E::RestartOffer)
            return to(S::Reconnecting, F::ShowReconnecting | F::ArmGiveUp);
        return stay;
    case S::Reconnecting:
        // The clock runs on from the first connection.
        if (event == E::ConnectionUp)
            return to(S::Connected, F::HideReconnecting | F::StartPings);
        if (event == E::ConnectionDown || event == E::RestartOffer)
            return to(S::Reconnecting);
        if (event == E::Recovered)
            return to(S::Connected, F::HideReconnecting);
        return stay;
    case S::Ending:
        if (event == E::HangUpDone)
            return to(S::Ended);
        return stay;
    }
    return stay;
}

CallPhase callPhaseOf(CallState state)
{
    switch (state) {
    case S::Idle: return CallPhase::idle;
    case S::Placing:
    case S::RingingOut: return CallPhase::outgoing;
    case S::RingingIn: return CallPhase::incoming;
    case S::Answering:
    case S::Connecting: return CallPhase::connecting;
    case S::Recovering: return CallPhase::connecting;
    case S::Connected:
    case S::Reconnecting: return CallPhase::connected;
    case S::Ending:
    case S::Ended: return CallPhase::ended;
    }
    return CallPhase::idle;
}

QString callStateName(CallState state)
{
    static const char *const names[] = {"Idle",       "Placing",    "RingingOut", "RingingIn",
                                        "Answering",  "Connecting", "Connected",  "Reconnecting",
                                        "Recovering", "Ending",     "Ended"};
    return QString::fromLatin1(names[int(state)]);
}

QString callEventName(CallEvent event)
{
    static const char *const names[] = {"Place",      "OfferSent",      "PlaceFailed",  "Failed",
                                        "Present",    "RestartOffer",   "Accept",       "AcceptFailed",
                                        "AnswerSent", "AnswerApplied",  "ConnectionUp", "ConnectionDown",
                                        "Recovered",  "ConnectTimeout", "GiveUp",       "RemoteEnd",
                                        "HangUp",     "HangUpDone",     "Reset"};
    return QString::fromLatin1(names[int(event)]);
}

QString callEffectsText(CallEffects effects)
{
    static const std::pair<CallEffect, const char *> names[] = {
        {F::StartRingback, "StartRingback"},
        {F::StartRingtone, "StartRingtone"},
        {F::StopTones, "StopTones"},
        {F::CancelIncomingNotice, "CancelIncomingNotice"},
        {F::SetActiveCall, "SetActiveCall"},
        {F::ClearActiveCall, "ClearActiveCall"},
        {F::ArmConnectTimeout, "ArmConnectTimeout"},
        {F::ArmGiveUp, "ArmGiveUp"},
        {F::StartClock, "StartClock"},
        {F::StartPings, "StartPings"},
        {F::StopSupervision, "StopSupervision"},
        {F::ShowReconnecting, "ShowReconnecting"},
        {F::HideReconnecting, "HideReconnecting"},
    };
    QStringList out;
    for (const auto &[flag, name] : names)
        if (effects.testFlag(flag))
            out << QString::fromLatin1(name);
    return out.join(QLatin1Char('|'));
}
