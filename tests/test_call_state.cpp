// A call moved by its transition table, as the product runs it: two calls
// (alice's placed, bob's presented) on the fake engine and the devserver,
// driven through sequences of what users and the network do. Each row names
// the rows of the table that reached the effect sink, the state the call
// ends in and the requests it sent.
#include "support/call_pair.h"
#include "support/test_requests.h"

#include "call/call.h"
#include "call/call_effects.h"
#include "call/call_media.h"
#include "call/call_state.h"

#include <QJsonDocument>
#include <QTest>

using namespace std::chrono_literals;

// Scenario rows spell a call out as plain-word steps, which one interpreter plays against a fresh
// CallPair while SinkLog collects the transitions the effect sink reports. When the steps run out,
// each side's log, final state and server requests are compared with the row as whole lists, so an
// extra entry fails as surely as a missing one. A separate test drops a call in the middle of its
// hang-up. The remaining tests need no pair: they query the stage mapping and the transition
// function directly, state by state.
Q_DECLARE_METATYPE(CallState)
Q_DECLARE_METATYPE(CallEvent)

namespace {
using S = CallState;
using E = CallEvent;
using F = CallEffect;
// Written out by hand: a state added to the enum must be added here too, or the loop over every
// pair silently skips it.
constexpr S kAllStates[] = {S::Idle,      S::Placing,      S::RingingOut, S::RingingIn, S::Answering, S::Connecting,
                            S::Connected, S::Reconnecting, S::Recovering, S::Ending,    S::Ended};
// Holds only while HangUpDone is the last enumerator and the values run from 0 without gaps; an
// event declared after it would never be visited.
constexpr int kEventCount = int(E::HangUpDone) + 1;

// Every row that reached the sink, per side: "Event>State Effects".
struct SinkLog {
    QStringList alice, bob;
    // The observer captures this, so the log must stay at one address for as long as it is
    // installed.
    SinkLog()
    {
        // The state is read after the move, so the row names where the call arrived. A move with
        // effects gives "OfferSent>RingingOut StartRingback"; one without gives
        // "HangUpDone>Ended", with no trailing space, and the expected texts match that exactly.
        testCallEffects().setObserver([this](const CallSession &call, CallEvent event, CallEffects effects) {
            const QString row = callEventName(event) + QLatin1Char('>') + callStateName(call.state)
                                + (effects ? QLatin1Char(' ') + callEffectsText(effects) : QString());
            (call.isCaller ? alice : bob) << row;
        });
    }
    // The sink outlives this object, so the observer is removed here; otherwise the next
    // transition would write into a destroyed log.
    ~SinkLog() { testCallEffects().setObserver({}); }
};

// The call requests one side sent, in order, without candidates and pings
// (their number is the network's), each with its end reason when it has one.
QStringList sent(CallPair &p, const ApiClient &from)
{
    // Both sides talk to the same server and share its request list; the bearer token is what
    // tells their requests apart.
    const QByteArray bearer = "Bearer " + from.token().toUtf8();
    QStringList out;
    for (const DevRequest &r : p.http().requests()) {
        if (r.method != "POST" || !r.path.startsWith(QLatin1String("/api/call/")))
            continue;
        const QString path = r.path.mid(int(qstrlen("/api/call/")));
        if (path == QLatin1String("ice") || path == QLatin1String("ping"))
            continue;
        if (r.header("authorization") != bearer)
            continue;
        // A body that is not a JSON object parses to an empty one, so its reason is empty and the
        // path is listed alone.
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        const QString reason = body.value(QStringLiteral("reason")).toString();
        // "/api/call/end" with the reason "declined" becomes "end:declined"; an offer without a
        // reason stays "offer".
        out << (reason.isEmpty() ? path : path + QLatin1Char(':') + reason);
    }
    return out;
}

// These texts are compared literally, so renaming an event, state or effect, or changing the order
// in which effects are printed, means changing them here.
const char *const kPlace = "Place>Placing ArmConnectTimeout";
const char *const kOfferSent = "OfferSent>RingingOut StartRingback";
const char *const kPresent = "Present>RingingIn StartRingtone|SetActiveCall|ArmConnectTimeout";
const char *const kAccept = "Accept>Answering ReleaseTones|CancelIncomingNotice|SetActiveCall|ArmConnectTimeout";
const char *const kAnswerSent = "AnswerSent>Connecting ArmGiveUp";
const char *const kAnswerApplied = "AnswerApplied>Connecting ReleaseTones|ArmGiveUp";
const char *const kConnected = "ConnectionUp>Connected ReleaseTones|StartClock|StartPings";
// Effects only, without the "Event>State" part, because HangUp, RemoteEnd and ConnectTimeout all
// enter Ending with this same set.
const char *const kEnding = "StopTones|CancelIncomingNotice|ClearActiveCall|StopSupervision|HideReconnecting";
} // namespace

class TestCallState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- the product: calls moved only through the sink ----

    void callsMoveByTheirTable_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("alice");
        QTest::addColumn<QString>("aliceState");
        QTest::addColumn<QStringList>("aliceSent");
        QTest::addColumn<QStringList>("bob");
        QTest::addColumn<QString>("bobState");
        QTest::addColumn<QStringList>("bobSent");
        const QString ending = QString::fromLatin1(kEnding);
        const QStringList answered{kPlace, kOfferSent, kAnswerApplied, kConnected};
        const QStringList accepted{kPresent, kAccept, kAnswerSent, kConnected};

        // Bob is never presented the call, so his log is empty and his state reads "-".
        QTest::newRow("caller hangs up while it rings")
            << QStringList{"place", "alice hangs up"}
            << QStringList{kPlace, kOfferSent, "HangUp>Ending " + ending, "HangUpDone>Ended"} << "Ended"
            << QStringList{"offer", "end:ended"} << QStringList{} << "-" << QStringList{};
        // Only the side that ends the call sends "end". Alice learns of it as RemoteEnd and must
        // not answer with an end request of her own.
        QTest::newRow("callee declines") << QStringList{"place", "present", "bob declines", "alice hears"}
                                         << QStringList{kPlace, kOfferSent, "RemoteEnd>Ending " + ending,
                                                        "HangUpDone>Ended"}
                                         << "Ended" << QStringList{"offer"}
                                         << QStringList{kPresent, "HangUp>Ending " + ending, "HangUpDone>Ended"}
                                         << "Ended" << QStringList{"end:declined"};
        QTest::newRow("answered and connected")
            << QStringList{"place", "present", "bob accepts", "connect"} << answered << "Connected"
            << QStringList{"offer"} << accepted << "Connected" << QStringList{"answer"};
        // Coming back starts the pings again but not the clock, so StartClock appears once per
        // call. Only Alice's peer drops, which is why Bob's rows stop at Connected.
        QTest::newRow("a drop and back") << QStringList{"place",   "present",     "bob accepts",
                                                        "connect", "alice drops", "alice back"}
                                         << (QStringList(answered)
                                             << "ConnectionDown>Reconnecting ArmGiveUp|ShowReconnecting"
                                             << "ConnectionUp>Connected StartPings|HideReconnecting")
                                         << "Connected" << QStringList{"offer"} << accepted << "Connected"
                                         << QStringList{"answer"};
        QTest::newRow("the far end hangs up")
            << QStringList{"place", "present", "bob accepts", "connect", "alice hangs up", "bob hears"}
            << (QStringList(answered) << "HangUp>Ending " + ending << "HangUpDone>Ended") << "Ended"
            << QStringList{"offer", "end:ended"}
            << (QStringList(accepted) << "RemoteEnd>Ending " + ending << "HangUpDone>Ended") << "Ended"
            << QStringList{"answer"};
        // The limit is shortened before placing, because the Place transition is what arms the
        // connect timeout. Only Alice's controller gets it, so the timeout is hers and Bob sees a
        // RemoteEnd.
        QTest::newRow("nobody answers") << QStringList{"short limit", "place", "present", "alice times out",
                                                       "bob hears"}
                                        << QStringList{kPlace, kOfferSent, "ConnectTimeout>Ending " + ending,
                                                       "HangUpDone>Ended"}
                                        << "Ended" << QStringList{"offer", "end:no_answer"}
                                        << QStringList{kPresent, "RemoteEnd>Ending " + ending, "HangUpDone>Ended"}
                                        << "Ended" << QStringList{};
    }
    void callsMoveByTheirTable()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, alice);
        QFETCH(QString, aliceState);
        QFETCH(QStringList, aliceSent);
        QFETCH(QStringList, bob);
        QFETCH(QString, bobState);
        QFETCH(QStringList, bobSent);
        CallPair p;
        // Declared after the pair and so destroyed before it: transitions during the pair's
        // teardown find no observer.
        SinkLog log;
        auto stateOf = [](WebRtcCallController &side) {
            return side.call() ? callStateName(side.call()->state()) : QStringLiteral("-");
        };
        for (const QString &step : std::as_const(steps)) {
            if (step == "short limit") {
                CallTimings t;
                t.connectTimeout = 400ms;
                p.a.setTimings(t);
            } else if (step == "place") {
                p.place();
                // The offer goes out asynchronously; waiting for RingingOut ensures OfferSent is
                // logged before the next step acts.
                QTRY_COMPARE(stateOf(p.a), QStringLiteral("RingingOut"));
            } else if (step == "present") {
                p.present();
            } else if (step == "bob accepts") {
                await(p.b.call()->accept());
                // Bob's accept finishing does not mean Alice has the answer. Waiting for her stage
                // to leave outgoing puts AnswerApplied ahead of ConnectionUp in her log.
                QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
            } else if (step == "bob declines") {
                await(p.b.call()->decline());
            } else if (step == "connect") {
                p.connectPeers();
                QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 3000);
                QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::connected, 3000);
            } else if (step == "alice drops") {
                p.aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Disconnected);
                // The stage cannot be used here, since it reads connected in both Connected and
                // Reconnecting.
                QTRY_VERIFY(p.a.call()->reconnecting());
            } else if (step == "alice back") {
                p.aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
                QTRY_VERIFY(!p.a.call()->reconnecting());
            } else if (step == "alice hangs up") {
                await(p.a.call()->hangUp());
            } else if (step == "alice hears") {
                QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::ended, 3000);
            } else if (step == "bob hears") {
                QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
            } else if (step == "alice times out") {
                // Waits for the state, not the stage: the stage already reads ended in Ending,
                // while the HangUpDone row comes only with Ended.
                QTRY_COMPARE_WITH_TIMEOUT(stateOf(p.a), QStringLiteral("Ended"), 3000);
            } else {
                // A misspelt step fails the row instead of being skipped.
                QFAIL(qPrintable("unknown step " + step));
            }
        }
        QCOMPARE(log.alice, alice);
        QCOMPARE(stateOf(p.a), aliceState);
        QCOMPARE(sent(p, p.aliceApi), aliceSent);
        QCOMPARE(log.bob, bob);
        QCOMPARE(stateOf(p.b), bobState);
        QCOMPARE(sent(p, p.bobApi), bobSent);
    }

    // A call forgotten while its hang-up runs finishes that hang-up (the
    // other side hears of it) and only then goes.
    void aCallLetGoFinishesItsHangUp()
    {
        CallPair p;
        SinkLog log;
        p.place();
        p.present();
        // The delay holds the end request open for 300 ms, so the reset below lands while the call
        // is still Ending.
        p.http().setFault("POST", "/api/call/end", DevFault::delay(300));
        // The task starts running at once and is kept unawaited, leaving the hang-up in flight.
        QCoro::Task<void> leaving = p.b.call()->hangUp();
        QTRY_COMPARE(p.b.call()->state(), CallState::Ending);
        // Taken before the reset, after which the controller no longer hands the call out. A
        // QPointer turns null when its object is deleted, so it shows both that the call survives
        // and that it later goes.
        const QPointer<Call> old = p.b.call();
        await(p.b.reset());
        QVERIFY(!p.b.call());
        QVERIFY(old);
        await(std::move(leaving));
        QTRY_VERIFY(!old); // deleted once its hang-up finished
        // Exactly one end request: letting the call go neither cancels the running one nor sends a
        // second.
        QCOMPARE(sent(p, p.bobApi), QStringList{"end:ended"});
    }

    // ---- the table's own rules ----

    // The stage the views read, and whether they say "Reconnecting…".
    void stageIsAViewOfTheState_data()
    {
        QTest::addColumn<CallState>("state");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("live");
        // Names each data row after its state, so a failure reports the state directly.
        auto row = [](S state, const char *stage, bool live) {
            QTest::newRow(qPrintable(callStateName(state))) << state << QString::fromLatin1(stage) << live;
        };
        row(S::Idle, "idle", false);
        row(S::Placing, "outgoing", true);
        row(S::RingingOut, "outgoing", true);
        row(S::RingingIn, "incoming", true);
        row(S::Answering, "connecting", true);
        row(S::Connecting, "connecting", true);
        row(S::Connected, "connected", true);
        // Reconnecting keeps the connected stage, whereas Recovering falls back to connecting;
        // both still count as live.
        row(S::Reconnecting, "connected", true);
        row(S::Recovering, "connecting", true);
        // Already ended and no longer live for the views, although the hang-up may still be
        // running.
        row(S::Ending, "ended", false);
        row(S::Ended, "ended", false);
    }
    void stageIsAViewOfTheState()
    {
        QFETCH(CallState, state);
        QFETCH(QString, stage);
        QFETCH(bool, live);
        QCOMPARE(callStageName(callStageOf(state)), stage);
        QCOMPARE(callStateLive(state), live);
    }

    // Over every pair: only the offer going out starts the ringback and
    // only a presentation the ringtone, never in a call that already rang;
    // every way to Ending silences and hides "Reconnecting…"; a refused
    // event does nothing.
    void tonesStartOnceAndRefusalsAreInert()
    {
        for (S state : kAllStates) {
            for (int e = 0; e < kEventCount; ++e) {
                const CallEvent event = CallEvent(e);
                const CallTransition t = callTransition(state, event);
                const QString where = callStateName(state) + QLatin1Char('+') + callEventName(event);
                // Checked in one direction only: the effect implies this pair. That the pair
                // really raises it is shown by the scenario rows, such as kOfferSent.
                if (t.effects.testFlag(F::StartRingback))
                    QVERIFY2(event == E::OfferSent && state == S::Placing, qPrintable(where));
                if (t.effects.testFlag(F::StartRingtone))
                    QVERIFY2(event == E::Present && state == S::Idle, qPrintable(where));
                // A refused event returns the unchanged state and no effects, so applying the
                // result without looking at taken would change nothing.
                if (!t.taken) {
                    QVERIFY2(t.next == state, qPrintable(where));
                    QVERIFY2(!t.effects, qPrintable(where));
                }
                // The taken check matters: an event refused in Ending also has Ending as its next
                // state but carries no effects, and would fail here without it.
                if (t.taken && t.next == S::Ending) {
                    QVERIFY2(t.effects.testFlag(F::StopTones), qPrintable(where));
                    QVERIFY2(t.effects.testFlag(F::HideReconnecting), qPrintable(where));
                }
            }
        }
    }
};

// Runs on a core application without a GUI, which still provides the event loop that the waits and
// awaited tasks depend on.
QTEST_GUILESS_MAIN(TestCallState)
#include "test_call_state.moc"
