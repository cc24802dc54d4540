// Call set-up and the cost of a running voice or video call: two webrtcbin
// peers in one process on loopback, next to bare encode/decode pipelines
// (the floor: the same codec work without WebRTC). The video call also
// gives the latency from a frame leaving the test source to the far frame
// source, read from the time stamped into each frame.
#include "support/run_task.h"

#include "plugins/gstcall/gst_webrtc_engine.h"

#include <QElapsedTimer>
#include <QtTest>

#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>

namespace {
// Odd, so that after sorting, times[9 / 2] is the true middle value with four rounds on either
// side.
constexpr int kSetupRounds = 9;
// Length of one load round; a full cpuLoad call takes kCpuRounds times this, about 9 s.
constexpr int kCpuSeconds = 3;
constexpr int kCpuRounds = 3; // the median of these, against a busy machine

// User plus system time of the whole process so far, all threads together, so GStreamer's
// streaming threads count as well as the main one. It means something just as a difference between
// two readings.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per wall second while the event loop runs, median of rounds.
double cpuLoad(int seconds)
{
    QList<double> loads;
    for (int i = 0; i < kCpuRounds; ++i) {
        QElapsedTimer wall;
        const double start = cpuSeconds();
        wall.start();
        // Waits by running the event loop, so queued signals, such as the far frames in the video
        // test, are still delivered while the load is measured.
        QTest::qWait(seconds * 1000);
        // Divides by the measured wall time, since the wait may overrun. 1.5 CPU seconds over 3.0
        // s gives 0.5, printed later as 50% of one core; several busy threads can push it past 1.
        loads.append((cpuSeconds() - start) / (double(wall.elapsed()) / 1000.0));
    }
    std::sort(loads.begin(), loads.end());
    return loads[loads.size() / 2];
}

PeerConfig loopback()
{
    PeerConfig config;
    config.localAddresses = {QStringLiteral("127.0.0.1")};
    config.iceTcp = false;
    config.audioOutput.kind = AudioOutputSpec::Kind::Discard;
    return config;
}

// Any one of the three states is enough, so set-up time may stop at ICE being up, before the peer
// connection as a whole reports connected.
bool connected(const PeerConnection &peer)
{
    return peer.connectionState() == PeerConnectionState::Connected
           || peer.iceConnectionState() == IceConnectionState::Connected
           || peer.iceConnectionState() == IceConnectionState::Completed;
}

// The two ends of one call with their captured media. Members go in reverse order, so the media
// streams are released before the peer connections. setupMs stays -1 unless both sides connected
// in time.
struct Call {
    std::unique_ptr<PeerConnection> caller;
    std::unique_ptr<PeerConnection> callee;
    LocalMediaStream callerMedia;
    LocalMediaStream calleeMedia;
    qint64 setupMs = -1;
};

// Hands candidates from one peer to the other as they are found. Those that come before the
// receiver has its remote description are parked in pending, for flush to deliver. The handler
// keeps the bare pointer, so the list must live until that description is set.
void relay(PeerConnection *from, PeerConnection *to, QList<IceCandidate> *pending)
{
    QObject::connect(from, &PeerConnection::localCandidate, from, [to, pending](const IceCandidate &c) {
        if (to->hasRemoteDescription())
            (void)to->addIceCandidate(c);
        else
            pending->append(c);
    });
}

// Call this after the receiver's remote description is set. The list is emptied before the loop
// starts, so a candidate is not added twice and an append during the loop cannot disturb the
// iteration.
void flush(PeerConnection *to, QList<IceCandidate> *pending)
{
    for (const IceCandidate &c : std::exchange(*pending, {}))
        (void)to->addIceCandidate(c);
}

// The controller's order: voice offer first, microphone linked after.
std::unique_ptr<Call> placeCall(GstWebRtcEngine &engine)
{
    auto call = std::make_unique<Call>();
    call->caller = engine.createPeerConnection(loopback());
    call->callee = engine.createPeerConnection(loopback());
    QList<IceCandidate> toCaller, toCallee;
    relay(call->caller.get(), call->callee.get(), &toCallee);
    relay(call->callee.get(), call->caller.get(), &toCaller);
    CaptureRequest voice;
    voice.audio = CaptureSpec::testTone();

    // Started once both peers exist, so creating them is not timed, while opening both captures
    // further down is.
    QElapsedTimer clock;
    clock.start();
    // Reserves the audio section of the offer while there is no track yet; the returned index is
    // what replaceTrack needs later to put the microphone into the same place.
    const int audio = call->caller->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
    const SessionDescription offer = run(call->caller->createOffer(OfferOptions{true, false}));
    run(call->caller->setLocalDescription(offer));
    call->calleeMedia = run(engine.openCapture(voice));
    call->callee->addTrack(call->calleeMedia.audioTrack());
    run(call->callee->setRemoteDescription(offer));
    flush(call->callee.get(), &toCallee);
    const SessionDescription answer = run(call->callee->createAnswer(OfferOptions{true, false}));
    run(call->callee->setLocalDescription(answer));
    run(call->caller->setRemoteDescription(answer));
    flush(call->caller.get(), &toCaller);
    // The caller's capture opens after the answer is applied, so it does not delay the offer;
    // replaceTrack fills the existing transceiver, and no second offer is made here.
    call->callerMedia = run(engine.openCapture(voice));
    call->caller->replaceTrack(audio, call->callerMedia.audioTrack());
    QElapsedTimer limit;
    limit.start();
    // Turns the event loop in short slices so that the connected moment is noticed promptly. The
    // 10 s limit counts from the end of the signalling, not from clock's start.
    while (!(connected(*call->caller) && connected(*call->callee)) && limit.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    // On a timeout setupMs keeps its -1, which the tests check before they measure anything.
    if (connected(*call->caller) && connected(*call->callee))
        call->setupMs = clock.elapsed();
    return call;
}

// Two encoders and two decoders, as the two peers of the call have.
const char *kFloorPipeline =
    "audiotestsrc is-live=true wave=sine freq=440 volume=0.2 samplesperbuffer=960 ! audioconvert ! audioresample "
    "! audio/x-raw,rate=48000,channels=1 ! volume ! opusenc bitrate=48000 frame-size=20 inband-fec=true "
    "audio-type=voice "
    "! rtpopuspay pt=111 ! queue ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! volume "
    "! fakesink sync=false async=false";
// A video call from the first offer, as a video call of the controller
// sends: voice and the stamped 640 x 480 test pattern at 24 fps, both ways.
std::unique_ptr<Call> placeVideoCall(GstWebRtcEngine &engine)
{
    auto call = std::make_unique<Call>();
    call->caller = engine.createPeerConnection(loopback());
    call->callee = engine.createPeerConnection(loopback());
    QList<IceCandidate> toCaller, toCallee;
    relay(call->caller.get(), call->callee.get(), &toCallee);
    relay(call->callee.get(), call->caller.get(), &toCaller);
    CaptureRequest media;
    media.audio = CaptureSpec::testTone();
    media.video = CaptureSpec::testPattern();
    media.video->size = QSize(640, 480);
    media.video->fps = 24;
    // Puts the time into each frame; the latency test reads it back at the far end with
    // frameStampMs.
    media.video->stampFrames = true;
    QElapsedTimer clock;
    clock.start();
    // Unlike in placeCall, the capture opens before the offer and so lies ahead of it in the timed
    // stretch. The two set-up times therefore do not measure the same thing.
    call->callerMedia = run(engine.openCapture(media));
    call->caller->addTrack(call->callerMedia.audioTrack());
    call->caller->addTrack(call->callerMedia.videoTrack());
    const SessionDescription offer = run(call->caller->createOffer(OfferOptions{true, true}));
    run(call->caller->setLocalDescription(offer));
    call->calleeMedia = run(engine.openCapture(media));
    run(call->callee->setRemoteDescription(offer));
    flush(call->callee.get(), &toCallee);
    // The callee's tracks are added once the offer is applied and before the answer is created, so
    // that the answer can cover them.
    call->callee->addTrack(call->calleeMedia.audioTrack());
    call->callee->addTrack(call->calleeMedia.videoTrack());
    const SessionDescription answer = run(call->callee->createAnswer(OfferOptions{true, true}));
    run(call->callee->setLocalDescription(answer));
    run(call->caller->setRemoteDescription(answer));
    flush(call->caller.get(), &toCaller);
    QElapsedTimer limit;
    limit.start();
    while (!(connected(*call->caller) && connected(*call->callee)) && limit.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (connected(*call->caller) && connected(*call->callee))
        call->setupMs = clock.elapsed();
    return call;
}

// Null until a remote video track has turned up, so callers poll it before using the result.
VideoFrameSource *farVideo(const PeerConnection &peer)
{
    for (RemoteTrack *t : peer.remoteTracks())
        if (t->kind() == MediaKind::Video)
            return t->frames();
    return nullptr;
}

// One direction of the call's video without WebRTC: the same source, the
// same encoder settings, payloader, depayloader, decoder and conversion
// to the frame sources' format.
const char *kVideoFloorPipeline =
    "videotestsrc is-live=true pattern=ball ! videoconvert ! videoscale ! videorate "
    "! video/x-raw,framerate=24/1,width=640,height=480 ! queue max-size-buffers=2 leaky=downstream ! videoconvert "
    "! vp8enc deadline=1 cpu-used=8 target-bitrate=900000 keyframe-max-dist=48 error-resilient=1 "
    "! rtpvp8pay pt=96 ! queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=RGBx "
    "! appsink sync=false async=false max-buffers=1 drop=true";

// The load of two copies of a bare pipeline playing side by side, one per
// direction of a call; none when the description does not parse.
std::optional<double> bothDirectionsLoad(const char *description)
{
    GstElement *a = gst_parse_launch(description, nullptr);
    GstElement *b = gst_parse_launch(description, nullptr);
    std::optional<double> load;
    if (a && b) {
        gst_element_set_state(a, GST_STATE_PLAYING);
        gst_element_set_state(b, GST_STATE_PLAYING);
        // Changing state to PLAYING can finish in the background; this second keeps start-up work
        // out of the measured load.
        QTest::qWait(1000);
        load = cpuLoad(kCpuSeconds);
        // GStreamer wants an element back in the NULL state before its last reference is dropped,
        // which happens just below.
        gst_element_set_state(a, GST_STATE_NULL);
        gst_element_set_state(b, GST_STATE_NULL);
    }
    if (a)
        gst_object_unref(a);
    if (b)
        gst_object_unref(b);
    return load;
}

// Sorts its own copy and picks by rank without interpolation. With 10 values, p 0.5 takes index 5,
// and p 1.0 would give index 10, so it is clamped to 9, the maximum. An empty list gives -1.
double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, qsizetype(p * double(values.size())))];
}
} // namespace

// Qt Test runs the slots in the order they are declared, and the two floor tests must come first
// because the call tests divide by what they store. If a call test is run alone its floor is 0,
// and the printed ratio is 0.0 instead of a division by zero.
class CallSetupBench : public QObject {
    Q_OBJECT
    double m_floor = 0;
    double m_videoFloor = 0;

private Q_SLOTS:
    // A skip in initTestCase skips the whole class, so no test runs without the needed elements.
    void initTestCase()
    {
        const QStringList missing = GstWebRtcEngine::missingElements();
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("GStreamer elements missing: ") + missing.join(QStringLiteral(", "))));
    }

    void floorOpusPipeline()
    {
        const std::optional<double> load = bothDirectionsLoad(kFloorPipeline);
        QVERIFY(load);
        m_floor = *load;
        qInfo("floor: bare Opus encode+decode, both directions: %.1f%% of one core", m_floor * 100);
    }

    void floorVp8Pipeline()
    {
        const std::optional<double> load = bothDirectionsLoad(kVideoFloorPipeline);
        QVERIFY(load);
        m_videoFloor = *load;
        qInfo("floor: bare VP8 640x480 24 fps encode+decode, both directions: %.1f%% of one core", m_videoFloor * 100);
    }

    void setupTime()
    {
        GstWebRtcEngine engine;
        QList<qint64> times;
        for (int i = 0; i < kSetupRounds; ++i) {
            // Each round's call is destroyed before the next one starts, while the engine is
            // shared by all nine and outlives them.
            std::unique_ptr<Call> call = placeCall(engine);
            QVERIFY2(call->setupMs >= 0, "the call did not connect within 10 s");
            times.append(call->setupMs);
        }
        std::sort(times.begin(), times.end());
        qInfo("create-offer to both connected, %d rounds: median %lld ms (min %lld, max %lld); aim 300 ms",
              kSetupRounds, times[times.size() / 2], times.first(), times.last());
    }

    void voiceCallCpu()
    {
        GstWebRtcEngine engine;
        std::unique_ptr<Call> call = placeCall(engine);
        QVERIFY(call->setupMs >= 0);
        // Waits until voice really flows both ways, so the load is that of a running call and not
        // of its set-up.
        QTRY_VERIFY_WITH_TIMEOUT(
            call->callee->rtpCounters().audioReceived > 50 && call->caller->rtpCounters().audioReceived > 50, 5000);
        QTest::qWait(1000);
        const double load = cpuLoad(kCpuSeconds);
        // The counter also includes packets from before the measured stretch, so it shows that
        // audio arrived and is not a rate.
        const RtpCounters counters = call->callee->rtpCounters();
        qInfo("voice call, both peers: %.1f%% of one core; floor %.1f%%; ratio %.2f (aim at most 2); callee got %llu "
              "Opus packets",
              load * 100, m_floor * 100, m_floor > 0 ? load / m_floor : 0.0, counters.audioReceived);
    }

    void videoCallCpuAndLatency()
    {
        GstWebRtcEngine engine;
        std::unique_ptr<Call> call = placeVideoCall(engine);
        QVERIFY2(call->setupMs >= 0, "the video call did not connect within 10 s");
        QTRY_VERIFY_WITH_TIMEOUT(farVideo(*call->callee) && farVideo(*call->caller), 8000);
        VideoFrameSource *far = farVideo(*call->callee);
        // More than 24 frames is about one second of video at 24 fps on each side, enough to leave
        // the start behind.
        QTRY_VERIFY_WITH_TIMEOUT(far->frameCount() > 24 && farVideo(*call->caller)->frameCount() > 24, 8000);
        QCOMPARE(far->latest().size, QSize(640, 480));

        QList<double> ages;
        int unreadable = 0;
        // Runs during cpuLoad's waits below, so the ages come from the same stretch as the load,
        // and reading the stamps is part of the measured cost.
        QObject::connect(far, &VideoFrameSource::frameReady, far, [&] {
            const std::optional<quint32> stamp = frameStampMs(far->latest());
            // Unsigned subtraction survives a wrap of the 32-bit clock: now 5 and stamp 4294967290
            // give 11 ms. A stamp ahead of now becomes a huge age, which the 10 s bound below
            // counts as unreadable.
            const quint32 age = stamp ? monotonicStampMs() - *stamp : 0;
            if (stamp && age < 10000)
                ages.append(age);
            else
                ++unreadable;
        });
        const int before = far->frameCount();
        const double load = cpuLoad(kCpuSeconds);
        const int frames = far->frameCount() - before;
        // The nominal length of all rounds, 3 x 3 = 9 s; 216 new frames would print as 24.0 per
        // second.
        const double seconds = kCpuSeconds * kCpuRounds;
        // The call carries voice as well as video, so its fair floor is the sum of both bare
        // pipelines.
        const double floor = m_videoFloor + m_floor;
        qInfo("video call 640x480 24 fps with voice, both peers: %.1f%% of one core; floor VP8 %.1f%% + Opus %.1f%% = "
              "%.1f%%; "
              "ratio %.2f (aim at most 1.5)",
              load * 100, m_videoFloor * 100, m_floor * 100, floor * 100, floor > 0 ? load / floor : 0.0);
        qInfo("far frames: %.1f per second; source to far frame source: median %.0f ms, 95th %.0f ms, max %.0f ms "
              "over %lld frames (aim under 100 ms); %d stamps unreadable",
              frames / seconds, percentile(ages, 0.5), percentile(ages, 0.95), percentile(ages, 1.0),
              qlonglong(ages.size()), unreadable);
    }
};

QTEST_MAIN(CallSetupBench)
#include "bench_call_setup.moc"
