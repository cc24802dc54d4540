#include "call/call_state.h"

#include <QStringList>

namespace {
using S = CallState;
using E = CallEvent;
using F = CallEffect;

// What every way out of a live call does.
const CallEffects kEnding =
    F::StopTones | F::CancelIncomingNotice | F::StopSupervision | F::ClearActiveCall | F::HideReconnecting;
// Media flow: the tones give the output up, the clock and the pings start.
const CallEffects kConnected = F::ReleaseTones | F::StartClock | F::StartPings;

CallTransition to(S next, CallEffects effects = {})
{
    return {next, effects, true, std::nullopt, std::nullopt};
}

// An end the supervision found: every way out of a live call, with its
// words and the reason the other side hears.
CallTransition endedBy(CallEndReason reason, std::optional<CallEndLabel> label, std::optional<QString> errorText)
{
    return {S::Ending, kEnding, true, CallEndWords{label, std::move(errorText)}, reason};
}
} // namespace

bool callStateLive(CallState state)
{
    return callStageLive(callStageOf(state));
}

bool callStateReconnecting(CallState state)
{
    return state == S::Reconnecting || state == S::Recovering;
}

CallTransition callTransition(CallState state, CallEvent event)
{
    using R = CallEndReason;
    using L = CallEndLabel;
    const CallTransition stay{state, {}, false, std::nullopt, std::nullopt};
    // The notice goes whatever the call does; an ending call takes it down itself.
    if (event == E::NoticeHandled)
        return state == S::Ending ? stay : to(state, F::CancelIncomingNotice);
    // Ends first: they mean the same in every live state.
    if (callStateLive(state)) {
        switch (event) {
        case E::HangUp:
        case E::RemoteEnd: return to(S::Ending, kEnding);
        case E::ConnectTimeout:
            // Only a call that never connected times out.
            if (state == S::Connected || state == S::Reconnecting)
                return stay;
            return endedBy(R::NoAnswer, L::NoAnswer, std::nullopt);
        case E::GiveUp:
            if (state == S::Connected)
                return stay;
            return endedBy(R::NoAnswer, L::NoAnswer, QStringLiteral("No answer"));
        case E::ConnectFailed:
            if (state == S::Connected)
                return stay;
            return endedBy(R::ConnectionFailed, L::CouldNotConnect,
                           QStringLiteral("Could not connect. Check network / firewall and try again."));
        case E::CallLost: return endedBy(R::IceFailed, L::CallFailed, QStringLiteral("Connection lost"));
        case E::Failed: return to(S::Ended, kEnding);
        // Before an answer a drop only arms the give-up.
        case E::EarlyDrop: return to(state, F::ArmGiveUp);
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
        if (event == E::Present && state == S::Idle)
            return to(S::RingingIn, F::StartRingtone | F::SetActiveCall | F::ArmConnectTimeout);
        // The orchestration's rows with no call in hand.
        if (event == E::Announce && state == S::Idle)
            return to(S::Idle, F::SetActiveCall);
        if (event == E::Withdrawn && state == S::Idle)
            return to(S::Idle, F::CancelIncomingNotice | F::ClearActiveCall);
        // A restart offer belongs to a running call: it never rings.
        return stay;
    case S::Placing:
        if (event == E::OfferSent)
            return to(S::RingingOut, F::StartRingback);
        // Answered before the ringback started: it never starts.
        if (event == E::AnswerApplied)
            return to(S::Connecting, F::ReleaseTones | F::ArmGiveUp);
        if (event == E::ConnectionUp)
            return to(S::Connected, kConnected);
        return stay;
    case S::RingingOut:
        if (event == E::AnswerApplied)
            return to(S::Connecting, F::ReleaseTones | F::ArmGiveUp);
        if (event == E::ConnectionUp)
            return to(S::Connected, kConnected);
        return stay;
    case S::RingingIn:
        if (event == E::Accept)
            return to(S::Answering,
                      F::ReleaseTones | F::CancelIncomingNotice | F::SetActiveCall | F::ArmConnectTimeout);
        return stay;
    case S::Answering:
        if (event == E::AnswerSent)
            return to(S::Connecting, F::ArmGiveUp);
        if (event == E::AcceptFailed)
            return to(S::RingingIn);
        if (event == E::ConnectionUp)
            return to(S::Connected, kConnected);
        return stay;
    case S::Connecting:
        // The answer's reply failed after all: the offer rings on.
        if (event == E::AcceptFailed)
            return to(S::RingingIn);
        if (event == E::ConnectionUp)
            return to(S::Connected, kConnected);
        // Only an answered call counts a drop as reconnecting.
        if (event == E::ConnectionDown)
            return to(S::Recovering, F::ShowReconnecting | F::ArmGiveUp);
        return stay;
    case S::Recovering:
        if (event == E::ConnectionUp)
            return to(S::Connected, kConnected | F::HideReconnecting);
        if (event == E::ConnectionDown)
            return to(S::Recovering, F::ArmGiveUp);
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
            return to(S::Reconnecting, F::ArmGiveUp);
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

CallStage callStageOf(CallState state)
{
    switch (state) {
    case S::Idle: return CallStage::idle;
    case S::Placing:
    case S::RingingOut: return CallStage::outgoing;
    case S::RingingIn: return CallStage::incoming;
    case S::Answering:
    case S::Connecting:
    case S::Recovering: return CallStage::connecting;
    case S::Connected:
    case S::Reconnecting: return CallStage::connected;
    case S::Ending:
    case S::Ended: return CallStage::ended;
    }
    return CallStage::idle;
}

std::optional<CallEndLabel> callEndLabelFor(CallEndReason reason)
{
    using R = CallEndReason;
    switch (reason) {
    case R::AnsweredElsewhere:
    case R::DeclinedElsewhere:
    case R::CallCancelled: return std::nullopt;
    case R::Declined:
    case R::Busy:
    case R::Rejected: return CallEndLabel::Busy;
    case R::NoAnswer:
    case R::Timeout:
    case R::Unanswered: return CallEndLabel::NoAnswer;
    case R::IceFailed: return CallEndLabel::ConnectionLost;
    case R::ConnectionFailed:
    case R::ConnectFailed: return CallEndLabel::CouldNotConnect;
    case R::Ended:
    case R::Failed:
    case R::Other: return CallEndLabel::CallEnded;
    }
    return CallEndLabel::CallEnded;
}

CallEndWords callEndWordsFor(CallEvent cause, CallEndReason reason, bool notifyRemote, const CallEndWords &before)
{
    using R = CallEndReason;
    if (cause == E::RemoteEnd)
        return {callEndLabelFor(reason), std::nullopt};
    // An end the other side did not hear of from here is labelled only for
    // the reasons that say why the call did not happen.
    const bool labelledWithoutNotice = reason == R::NoAnswer || reason == R::Timeout || reason == R::Declined
                                       || reason == R::Busy || reason == R::Rejected || reason == R::IceFailed;
    CallEndWords words = before;
    if (!words.label && (notifyRemote || labelledWithoutNotice))
        words.label = callEndLabelFor(reason);
    return words;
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
    static const char *const names[] = {
        "Place",        "OfferSent",      "Failed",        "Present",      "RestartOffer",   "Accept",
        "AcceptFailed", "AnswerSent",     "AnswerApplied", "ConnectionUp", "ConnectionDown", "EarlyDrop",
        "Recovered",    "ConnectTimeout", "GiveUp",        "RemoteEnd",    "HangUp",         "ConnectFailed",
        "CallLost",     "Announce",       "NoticeHandled", "Withdrawn",    "HangUpDone"};
    return QString::fromLatin1(names[int(event)]);
}

QString callEffectsText(CallEffects effects)
{
    static const std::pair<CallEffect, const char *> names[] = {
        {F::StartRingback, "StartRingback"},
        {F::StartRingtone, "StartRingtone"},
        {F::StopTones, "StopTones"},
        {F::ReleaseTones, "ReleaseTones"},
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
