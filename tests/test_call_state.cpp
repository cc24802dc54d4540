// The call's state rule on its own: no window, engine or server.
#include "call/call_state.h"

#include <QTest>

Q_DECLARE_METATYPE(CallState)
Q_DECLARE_METATYPE(CallEvent)

namespace {
using S = CallState;
using E = CallEvent;
using F = CallEffect;
const CallEffects kEnding = F::StopTones | F::CancelIncomingNotice | F::StopSupervision | F::ClearActiveCall;
constexpr S kAllStates[] = {S::Idle,      S::Placing,      S::RingingOut, S::RingingIn, S::Answering, S::Connecting,
                            S::Connected, S::Reconnecting, S::Recovering, S::Ending,    S::Ended};
constexpr int kEventCount = int(E::Reset) + 1;
} // namespace

class TestCallState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transitions_data()
    {
        QTest::addColumn<CallState>("state");
        QTest::addColumn<CallEvent>("event");
        QTest::addColumn<CallState>("next");
        QTest::addColumn<int>("effects");
        QTest::addColumn<bool>("taken");
        auto row = [](const char *name, S state, E event, S next, CallEffects effects, bool taken = true) {
            QTest::newRow(name) << state << event << next << int(effects) << taken;
        };
        // Placing a call: the ringback starts once, when the offer is out.
        row("place", S::Idle, E::Place, S::Placing, F::ArmConnectTimeout);
        row("an ended call is forgotten first", S::Ended, E::Place, S::Ended, {}, false);
        row("place during a call", S::Connected, E::Place, S::Connected, {}, false);
        row("offer sent rings back", S::Placing, E::OfferSent, S::RingingOut, F::StartRingback);
        row("offer failed", S::Placing, E::PlaceFailed, S::Ended, kEnding);
        row("answer applied", S::RingingOut, E::AnswerApplied, S::Connecting, F::StopTones | F::ArmGiveUp);
        row("a second answer", S::Connecting, E::AnswerApplied, S::Connecting, {}, false);
        row("connected", S::Connecting, E::ConnectionUp, S::Connected, F::StopTones | F::StartClock | F::StartPings);
        row("answered before the ringback", S::Placing, E::AnswerApplied, S::Connecting, F::ArmGiveUp);
        row("a start that fails later", S::Connecting, E::Failed, S::Ended, kEnding);
        row("ringing in cannot connect", S::RingingIn, E::ConnectionUp, S::RingingIn, {}, false);
        // An incoming call: the ringtone starts once, when presented.
        row("present", S::Idle, E::Present, S::RingingIn, F::StartRingtone | F::SetActiveCall | F::ArmConnectTimeout);
        row("present while ringing", S::RingingIn, E::Present, S::RingingIn, {}, false);
        row("present during a call", S::Connected, E::Present, S::Connected, {}, false);
        row("accept", S::RingingIn, E::Accept, S::Answering,
            F::StopTones | F::CancelIncomingNotice | F::ArmConnectTimeout);
        row("accept twice", S::Answering, E::Accept, S::Answering, {}, false);
        row("accept failed rings on", S::Answering, E::AcceptFailed, S::RingingIn, {});
        row("answer sent", S::Answering, E::AnswerSent, S::Connecting, F::ArmGiveUp);
        row("callee connects early", S::Answering, E::ConnectionUp, S::Connected,
            F::StopTones | F::StartClock | F::StartPings);
        // A restart offer never starts a call.
        row("restart offer while idle", S::Idle, E::RestartOffer, S::Idle, {}, false);
        row("restart offer after an end", S::Ended, E::RestartOffer, S::Ended, {}, false);
        row("restart offer while ringing", S::RingingIn, E::RestartOffer, S::RingingIn, {}, false);
        row("restart offer when connected", S::Connected, E::RestartOffer, S::Reconnecting,
            F::ShowReconnecting | F::ArmGiveUp);
        row("restart offer while reconnecting", S::Reconnecting, E::RestartOffer, S::Reconnecting, {});
        // Drops and recovery: the clock runs on.
        row("drop", S::Connected, E::ConnectionDown, S::Reconnecting, F::ShowReconnecting | F::ArmGiveUp);
        row("drop again", S::Reconnecting, E::ConnectionDown, S::Reconnecting, {});
        row("back", S::Reconnecting, E::ConnectionUp, S::Connected, F::HideReconnecting | F::StartPings);
        // An answered call that drops before it ever connected reconnects
        // too, in the connecting phase, and connects for the first time.
        row("answered drop before connecting", S::Connecting, E::ConnectionDown, S::Recovering,
            F::ShowReconnecting | F::ArmGiveUp);
        row("recovering drops again", S::Recovering, E::ConnectionDown, S::Recovering, {});
        row("recovering connects", S::Recovering, E::ConnectionUp, S::Connected,
            F::StopTones | F::HideReconnecting | F::StartClock | F::StartPings);
        row("recovering found up", S::Recovering, E::Recovered, S::Connecting, F::HideReconnecting);
        row("recovering accept failed", S::Recovering, E::AcceptFailed, S::RingingIn, F::HideReconnecting);
        row("recovering never restarts", S::Recovering, E::RestartOffer, S::Recovering, {}, false);
        row("no answer while recovering", S::Recovering, E::ConnectTimeout, S::Ending, kEnding);
        row("give up recovering", S::Recovering, E::GiveUp, S::Ending, kEnding);
        row("reconnecting found up", S::Reconnecting, E::Recovered, S::Connected, F::HideReconnecting);
        row("found up while connected", S::Connected, E::Recovered, S::Connected, {}, false);
        row("found up while connecting", S::Connecting, E::Recovered, S::Connecting, {}, false);
        row("give up reconnecting", S::Reconnecting, E::GiveUp, S::Ending, kEnding);
        row("give up connecting", S::Connecting, E::GiveUp, S::Ending, kEnding);
        row("give up found it up", S::Connected, E::GiveUp, S::Connected, {}, false);
        // The connect limit only ends calls that never connected.
        row("no answer out", S::RingingOut, E::ConnectTimeout, S::Ending, kEnding);
        row("no answer in", S::RingingIn, E::ConnectTimeout, S::Ending, kEnding);
        row("timeout once connected", S::Connected, E::ConnectTimeout, S::Connected, {}, false);
        row("timeout while reconnecting", S::Reconnecting, E::ConnectTimeout, S::Reconnecting, {}, false);
        // Ends.
        row("hang up ringing", S::RingingOut, E::HangUp, S::Ending, kEnding);
        row("decline", S::RingingIn, E::HangUp, S::Ending, kEnding);
        row("far end while connected", S::Connected, E::RemoteEnd, S::Ending, kEnding);
        row("far end while placing", S::Placing, E::RemoteEnd, S::Ending, kEnding);
        row("hang up done", S::Ending, E::HangUpDone, S::Ended, {});
        row("hang up while ending", S::Ending, E::HangUp, S::Ending, {}, false);
        // The hang-up running is the Ending state, with or without a call.
        row("hang up when idle", S::Idle, E::HangUp, S::Ending, kEnding);
        row("hang up after the end", S::Ended, E::HangUp, S::Ending, kEnding);
        row("hang up while recovering", S::Recovering, E::HangUp, S::Ending, kEnding);
        row("a hang-up without a call still ends", S::Idle, E::HangUpDone, S::Ended, {});
        row("far end after the end", S::Ended, E::RemoteEnd, S::Ended, {}, false);
        row("reset", S::Ended, E::Reset, S::Idle, F::ClearActiveCall);
        row("reset idle", S::Idle, E::Reset, S::Idle, {});
        row("reset a live call", S::Connected, E::Reset, S::Connected, {}, false);
    }
    void transitions()
    {
        QFETCH(CallState, state);
        QFETCH(CallEvent, event);
        QFETCH(CallState, next);
        QFETCH(int, effects);
        QFETCH(bool, taken);
        const CallTransition t = callTransition(state, event);
        QCOMPARE(callStateName(t.next), callStateName(next));
        QCOMPARE(callEffectsText(t.effects), callEffectsText(CallEffects(effects)));
        QCOMPARE(t.taken, taken);
    }

    // The phase the views read, and whether they say "Reconnecting…".
    void phaseIsAViewOfTheState_data()
    {
        QTest::addColumn<CallState>("state");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("reconnecting");
        QTest::addColumn<bool>("live");
        auto row = [](S state, const char *phase, bool reconnecting, bool live) {
            QTest::newRow(qPrintable(callStateName(state)))
                << state << QString::fromLatin1(phase) << reconnecting << live;
        };
        row(S::Idle, "CallPhase.idle", false, false);
        row(S::Placing, "CallPhase.outgoing", false, true);
        row(S::RingingOut, "CallPhase.outgoing", false, true);
        row(S::RingingIn, "CallPhase.incoming", false, true);
        row(S::Answering, "CallPhase.connecting", false, true);
        row(S::Connecting, "CallPhase.connecting", false, true);
        row(S::Connected, "CallPhase.connected", false, true);
        row(S::Reconnecting, "CallPhase.connected", true, true);
        row(S::Recovering, "CallPhase.connecting", true, true);
        row(S::Ending, "CallPhase.ended", false, false);
        row(S::Ended, "CallPhase.ended", false, false);
    }
    void phaseIsAViewOfTheState()
    {
        QFETCH(CallState, state);
        QFETCH(QString, phase);
        QFETCH(bool, reconnecting);
        QFETCH(bool, live);
        QCOMPARE(callPhaseText(callPhaseOf(state)), phase);
        QCOMPARE(callStateReconnecting(state), reconnecting);
        QCOMPARE(callStateLive(state), live);
    }

    // Over every pair: only the offer going out starts the ringback and
    // only a presentation the ringtone, never in a call that already rang;
    // every way to Ending silences; a refused event does nothing.
    void tonesStartOnceAndRefusalsAreInert()
    {
        for (S state : kAllStates) {
            for (int e = 0; e < kEventCount; ++e) {
                const CallEvent event = CallEvent(e);
                const CallTransition t = callTransition(state, event);
                const QString where = callStateName(state) + QLatin1Char('+') + callEventName(event);
                if (t.effects.testFlag(F::StartRingback))
                    QVERIFY2(event == E::OfferSent && state == S::Placing, qPrintable(where));
                if (t.effects.testFlag(F::StartRingtone))
                    QVERIFY2(event == E::Present && !callStateLive(state), qPrintable(where));
                if (!t.taken) {
                    QVERIFY2(t.next == state, qPrintable(where));
                    QVERIFY2(!t.effects, qPrintable(where));
                }
                if (t.taken && t.next == S::Ending)
                    QVERIFY2(t.effects.testFlag(F::StopTones), qPrintable(where));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestCallState)
#include "test_call_state.moc"
