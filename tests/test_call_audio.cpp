// Call audio on the desktop: device choice, gains and the output floor,
// mute, the speaker toggle, the microphone warm-up and a refused
// microphone. The controllers run on the fake engine against the devserver.
#include "support/fake_webrtc_engine.h"
#include "support/call_pair.h"
#include "support/test_env.h"

#include "platform/audio_devices.h"
#include "platform/call_output_volume.h"
#include "support/fake_window_host.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "call/webrtc_call_controller.h"

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(QList<MediaDeviceInfo>)

namespace {
MediaDeviceInfo output(const QString &id, const QString &label)
{
    return MediaDeviceInfo{MediaDeviceKind::AudioOutput, id, label};
}

MediaDeviceInfo input(const QString &id, const QString &label)
{
    return MediaDeviceInfo{MediaDeviceKind::AudioInput, id, label};
}

QString failureOf(QCoro::Task<void> &&task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

bool allStopped(const FakeWebRtcEngine &engine)
{
    for (const LocalTrackPtr &track : engine.openedTracks)
        if (!track->stopped())
            return false;
    return true;
}
} // namespace

// Alice calls bob in their chat; each has a controller on its own fake engine.
// The floor requests of both sides are recorded.
struct AudioPair : CallPair {
    FakeWindowHost window;
    QList<double> &floors = window.floors;

    AudioPair()
    {
        a.setWindowHost(&window);
        b.setWindowHost(&window);
    }

    // Alice's microphone as her peer sends it.
    LocalTrackPtr aliceMic() const
    {
        for (const TransceiverInfo &t : aliceEngine->lastPeer->transceivers())
            if (t.kind == MediaKind::Audio)
                if (LocalTrackPtr track = aliceEngine->lastPeer->trackOf(t.id))
                    return track;
        return nullptr;
    }
};

namespace {
// Signals sent by either side (polls and ICE server lists are no signals).
int signalsSent(AudioPair &p)
{
    int n = 0;
    for (const char *path : {"/api/call/offer", "/api/call/answer", "/api/call/end", "/api/call/screen"})
        n += p.env.server().http().requestsTo("POST", QString::fromLatin1(path)).size();
    return n;
}
} // namespace

class CallAudioTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- device rules ------------------------------------------------------

    // The first row whose word the lower-cased label holds gives the score.
    void outputScores_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("score");
        QTest::newRow("default") << "Default" << 100;
        QTest::newRow("default headset: first row wins") << "Default Headset" << 100;
        QTest::newRow("speaker before realtek") << "Realtek Speaker" << 90;
        QTest::newRow("speakers") << "Front SPEAKERS" << 90;
        QTest::newRow("built-in") << "Built-in Audio Analog Stereo" << 80;
        QTest::newRow("realtek") << "Realtek HD Audio" << 80;
        QTest::newRow("headphones") << "USB Headphones" << 40;
        QTest::newRow("bluetooth") << "Bluetooth A2DP" << 40;
        QTest::newRow("virtual cable") << "VB-Audio Virtual Cable" << 10;
        QTest::newRow("meeting app") << "Zoom Audio Device" << 10;
        QTest::newRow("nothing known") << "HDMI Output" << 50;
        QTest::newRow("empty") << "" << 50;
    }
    void outputScores()
    {
        QFETCH(QString, label);
        QFETCH(int, score);
        QCOMPARE(AudioDevices::outputScore(label), score);
    }

    void loudOutputChoice_data()
    {
        QTest::addColumn<QList<MediaDeviceInfo>>("outputs");
        QTest::addColumn<QString>("chosen"); // empty: none
        QTest::newRow("speaker over headset") << QList{output("hs", "Headset"), output("sp", "Speakers")} << "sp";
        QTest::newRow("equal scores: the first listed")
            << QList{output("one", "HDMI 1"), output("two", "HDMI 2")} << "one";
        QTest::newRow("no id is never chosen") << QList{output("", "Default"), output("hs", "Headset")} << "hs";
        QTest::newRow("only unusable") << QList{output("", "Speakers")} << "";
        QTest::newRow("none") << QList<MediaDeviceInfo>{} << "";
    }
    void loudOutputChoice()
    {
        QFETCH(QList<MediaDeviceInfo>, outputs);
        QFETCH(QString, chosen);
        const std::optional<MediaDeviceInfo> best = AudioDevices::preferLoudOutput(outputs);
        QCOMPARE(best ? best->deviceId : QString(), chosen);
    }

    void inputChoice_data()
    {
        QTest::addColumn<QList<MediaDeviceInfo>>("inputs");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("microphone array second")
            << QList{input("usb", "USB Mic"), input("arr", "Microphone Array (Intel)")} << "arr";
        QTest::newRow("no label matches: the first") << QList{input("a", "Line In"), input("b", "USB Mic")} << "a";
        QTest::newRow("built-in") << QList{input("a", "Line In"), input("b", "Built-in Microphone")} << "b";
        QTest::newRow("no id is skipped") << QList{input("", "Default"), input("b", "USB Mic")} << "b";
        QTest::newRow("none") << QList<MediaDeviceInfo>{} << "";
    }
    void inputChoice()
    {
        QFETCH(QList<MediaDeviceInfo>, inputs);
        QFETCH(QString, chosen);
        const std::optional<MediaDeviceInfo> best = AudioDevices::preferInput(inputs);
        QCOMPARE(best ? best->deviceId : QString(), chosen);
    }

    // The call selects the loudest output and the preferred microphone of
    // what the engine lists (kinds kept apart); a listing that fails
    // selects nothing and the call goes on.
    void callSelectsDevices_data()
    {
        QTest::addColumn<bool>("listingFails");
        QTest::newRow("listed") << false;
        QTest::newRow("listing fails") << true;
    }
    void callSelectsDevices()
    {
        QFETCH(bool, listingFails);
        AudioPair p;
        p.aliceEngine->devices = {output("hs", "Headset"), input("cam", "Webcam Mic"), output("sp", "Speakers"),
                                  input("arr", "Microphone Array"),
                                  MediaDeviceInfo{MediaDeviceKind::VideoInput, "v", "Default camera"}};
        if (listingFails)
            p.aliceEngine->enumerateFailure = QStringLiteral("no sound server");
        p.place();
        QCOMPARE(p.a.stage(), CallStage::outgoing);
        QVERIFY(p.a.call()->facts().errorText == std::nullopt);
        QTRY_VERIFY(p.aliceEngine->enumerations > 0);
        if (listingFails) {
            QTest::qWait(50);
            QVERIFY(p.aliceEngine->selectedOutputs.isEmpty());
            QVERIFY(p.aliceEngine->selectedInputs.isEmpty());
            return;
        }
        QTRY_VERIFY(!p.aliceEngine->selectedOutputs.isEmpty());
        for (const QString &id : std::as_const(p.aliceEngine->selectedOutputs))
            QCOMPARE(id, QStringLiteral("sp"));
        for (const QString &id : std::as_const(p.aliceEngine->selectedInputs))
            QCOMPARE(id, QStringLiteral("arr"));
    }

    // ---- levels --------------------------------------------------------------

    // Remote gain and the floor are clamped where they are applied; a value
    // that is not a number is silence, never passed on.
    void gainAndFloorClamps_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("gain");
        QTest::addColumn<double>("floor");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("inside") << 0.4 << 0.4 << 0.4;
        QTest::newRow("above") << 12.0 << 10.0 << 1.0;
        QTest::newRow("below") << -1.0 << 0.0 << 0.0;
        QTest::newRow("not a number") << nan << 0.0 << 0.0;
    }
    void gainAndFloorClamps()
    {
        QFETCH(double, value);
        QFETCH(double, gain);
        QFETCH(double, floor);
        RemoteTrack track(MediaKind::Audio, QStringLiteral("0"), nullptr);
        track.setVolume(value);
        QCOMPARE(track.volume(), gain);
        QList<double> heard;
        const int listener = CallOutputVolume::addListener([&](double f) { heard.append(f); });
        CallOutputVolume::setFloor(value);
        CallOutputVolume::removeListener(listener);
        QCOMPARE(CallOutputVolume::floor(), floor);
        QCOMPARE(heard, QList<double>{floor});
        CallOutputVolume::setFloor(0.0);
    }

    // Each toggle moves floor and gain between the two modes and lists and
    // selects the devices again; nothing is sent to the other side.
    void speakerToggle()
    {
        AudioPair p;
        p.aliceEngine->devices = {output("sp", "Speakers"), input("mic", "Built-in Microphone")};
        p.fullCall();
        RemoteTrack *voice = p.aliceEngine->lastPeer->addRemoteTrack(MediaKind::Audio);
        QTRY_COMPARE(voice->volume(), 1.8);
        QVERIFY(voice->enabled());
        QVERIFY(!p.floors.isEmpty());
        QCOMPARE(p.floors.last(), 0.4);
        const int posts = signalsSent(p);

        struct Step {
            bool speaker;
            double floor;
            double gain;
        };
        for (const Step step : {Step{true, 0.55, 7.0}, Step{false, 0.4, 1.8}, Step{true, 0.55, 7.0}}) {
            const int listed = p.aliceEngine->enumerations;
            const int selected = p.aliceEngine->selectedOutputs.size();
            p.a.call()->media().toggleSpeaker();
            QCOMPARE(p.a.call()->media().speakerOn(), step.speaker);
            QCOMPARE(p.floors.last(), step.floor);
            QCOMPARE(voice->volume(), step.gain);
            QCOMPARE(p.aliceEngine->enumerations, listed + 1);
            QCOMPARE(p.aliceEngine->selectedOutputs.size(), selected + 1);
            QCOMPARE(p.aliceEngine->selectedOutputs.last(), QStringLiteral("sp"));
        }
        QTest::qWait(100);
        QCOMPARE(signalsSent(p), posts);
    }

    // A remote voice that something turned down gets its gain back from the
    // re-assertions after it arrived, without any user action.
    void remoteGainIsReasserted()
    {
        AudioPair p;
        p.place();
        p.present();
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        RemoteTrack *voice = p.aliceEngine->lastPeer->addRemoteTrack(MediaKind::Audio);
        QTRY_COMPARE(voice->volume(), 1.8);
        voice->setVolume(0.0);
        voice->setEnabled(false);
        QTRY_COMPARE_WITH_TIMEOUT(voice->volume(), 1.8, 2500);
        QVERIFY(voice->enabled());
    }

    // ---- mute ----------------------------------------------------------------

    // Muting before any stream (the call placed, its media a frame away)
    // only flips the flag, and the stream opened later starts muted;
    // unmuting during the call turns the same sender on.
    void muteBeforeAStreamExists()
    {
        AudioPair p;
        QCoro::Task<void> placing = p.a.startOutgoing(CallTarget{p.chat, p.bob, "Bob", std::nullopt, false});
        p.a.call()->media().toggleMute();
        QVERIFY(p.a.call()->media().micMuted());
        QVERIFY(p.aliceEngine->openedTracks.isEmpty());
        await(std::move(placing));
        p.present();
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        p.connectPeers();
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 3000);
        const LocalTrackPtr mic = p.aliceMic();
        QVERIFY(mic);
        QVERIFY(!mic->enabled());
        p.a.call()->media().toggleMute();
        QVERIFY(!p.a.call()->media().micMuted());
        QVERIFY(mic->enabled());
        QCOMPARE(p.aliceMic(), mic);
        // The other side's microphone is its own.
        QVERIFY(!p.b.call()->media().micMuted());
    }

    // ---- capture -------------------------------------------------------------

    // A refused microphone is said as such, naming the camera only on a
    // video call, whichever side opens it; another failure keeps its text,
    // whatever words it holds.
    void refusedMicrophoneIsNamed_data()
    {
        QTest::addColumn<bool>("denied");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("answering");
        QTest::addColumn<QString>("shown");
        const QString blocked = QStringLiteral("Microphone/camera blocked. Enable YurnTesk in System Settings \u2192 "
                                               "Privacy & Security \u2192 Microphone");
        QTest::newRow("voice call") << true << "denied" << false << false << blocked + ".";
        QTest::newRow("video call") << true << "denied" << true << false << blocked + " and Camera.";
        QTest::newRow("answering") << true << "denied" << false << true << blocked + ".";
        QTest::newRow("another failure") << false << "Microphone could not be opened" << false << false
                                         << "Microphone could not be opened";
        QTest::newRow("a failure that names a refusal")
            << false << "NotAllowedError: device busy" << false << false << "NotAllowedError: device busy";
    }
    void refusedMicrophoneIsNamed()
    {
        QFETCH(bool, denied);
        QFETCH(QString, failure);
        QFETCH(bool, video);
        QFETCH(bool, answering);
        QFETCH(QString, shown);
        AudioPair p;
        if (answering) {
            p.bobEngine->captureDenied = denied;
            p.bobEngine->captureFailure = failure;
            p.place(video);
            p.present();
            await(p.b.call()->accept());
            QCOMPARE(p.b.stage(), CallStage::incoming);
            QCOMPARE(p.b.call()->facts().errorText.value_or(QString()), shown);
            return;
        }
        p.aliceEngine->captureDenied = denied;
        p.aliceEngine->captureFailure = failure;
        // Raised to whoever placed the call, which shows it.
        QCOMPARE(failureOf(p.a.startOutgoing(CallTarget{p.chat, p.bob, "Bob", std::nullopt, video})), shown);
        QCOMPARE(p.a.stage(), CallStage::ended);
        // A voice call never asks for the camera.
        if (!video)
            for (const CaptureRequest &r : std::as_const(p.aliceEngine->requests))
                QVERIFY(!r.video);
    }

    // The stream opened while ringing is the one the call sends: the
    // devices are opened once.
    void warmUpIsHandedToTheCall_data()
    {
        QTest::addColumn<bool>("caller");
        QTest::newRow("caller") << true;
        QTest::newRow("callee") << false;
    }
    void warmUpIsHandedToTheCall()
    {
        QFETCH(bool, caller);
        AudioPair p;
        p.place();
        p.present();
        FakeWebRtcEngine *engine = caller ? p.aliceEngine : p.bobEngine;
        if (!caller) {
            QTRY_VERIFY(p.b.call()->media().hasPrewarmedStream());
            QCOMPARE(engine->capturesOpened, 1);
        }
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        QCOMPARE(engine->capturesOpened, 1);
        QVERIFY(!(caller ? p.a : p.b).call()->media().hasPrewarmedStream());
        const LocalTrackPtr sent = caller ? p.aliceMic() : nullptr;
        if (caller) {
            QVERIFY(sent);
            QCOMPARE(sent, engine->openedTracks.first());
            QVERIFY(!sent->stopped());
        }
    }

    // However the call ends, no warmed microphone stays open: also a
    // warm-up that only finishes after the call was already gone.
    void warmUpNeverOutlivesItsCall_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("finishLate");
        QTest::newRow("declined after warming") << "decline" << false;
        QTest::newRow("hung up after warming") << "hangup" << false;
        QTest::newRow("declined while warming") << "decline" << true;
        QTest::newRow("hung up while warming") << "hangup" << true;
        QTest::newRow("reset while warming") << "reset" << true;
    }
    void warmUpNeverOutlivesItsCall()
    {
        QFETCH(QString, end);
        QFETCH(bool, finishLate);
        AudioPair p;
        p.place();
        if (finishLate)
            p.bobEngine->holdCaptures(true);
        p.present();
        if (finishLate)
            QTRY_COMPARE(p.bobEngine->pendingCaptures(), 1);
        else
            QTRY_VERIFY(p.b.call()->media().hasPrewarmedStream());
        if (end == QLatin1String("decline"))
            await(p.b.call()->decline());
        else if (end == QLatin1String("hangup"))
            await(p.b.call()->hangUp());
        else
            await(p.b.reset());
        if (finishLate) {
            p.bobEngine->holdCaptures(false);
            QTRY_COMPARE(p.bobEngine->capturesOpened, 1);
        }
        QTest::qWait(50);
        QVERIFY(!p.b.call() || !p.b.call()->media().hasPrewarmedStream());
        QVERIFY(!p.bobEngine->openedTracks.isEmpty());
        QVERIFY(allStopped(*p.bobEngine));
    }

    // A late warm-up of a call that is gone is not given to the next call:
    // it is stopped, and the next call warms up and sends its own.
    void lateWarmUpIsNotGivenToTheNextCall()
    {
        AudioPair p;
        p.place();
        p.bobEngine->holdCaptures(true);
        p.present();
        QTRY_COMPARE(p.bobEngine->pendingCaptures(), 1);
        await(p.b.reset());
        // The same call presented again while the first warm-up still waits.
        p.present();
        QTRY_COMPARE(p.bobEngine->pendingCaptures(), 2);
        p.bobEngine->holdCaptures(false);
        QTRY_COMPARE(p.bobEngine->capturesOpened, 2);
        QTRY_VERIFY(p.b.call()->media().hasPrewarmedStream());
        auto stopped = [&p] {
            int n = 0;
            for (const LocalTrackPtr &t : std::as_const(p.bobEngine->openedTracks))
                n += t->stopped() ? 1 : 0;
            return n;
        };
        QTRY_COMPARE(stopped(), 1);
        // Answering sends the warmed microphone of this call, no third one.
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::connecting, 3000);
        QCOMPARE(p.bobEngine->capturesOpened, 2);
        QCOMPARE(stopped(), 1);
    }

    // After the call every opened track is stopped, the peer closed and the
    // per-peer audio state forgotten, so the next call chooses devices again.
    void teardownStopsEverything()
    {
        AudioPair p;
        p.fullCall();
        const int listed = p.aliceEngine->enumerations;
        await(p.a.call()->hangUp());
        QVERIFY(allStopped(*p.aliceEngine));
        QVERIFY(!p.a.call()->media().peer());
        QVERIFY(!p.a.call()->media().hasPrewarmedStream());
        await(p.a.reset());
        await(p.b.reset());
        p.fullCall();
        QTRY_VERIFY(p.aliceEngine->enumerations > listed);
    }
};

QTEST_MAIN(CallAudioTest)
#include "test_call_audio.moc"
