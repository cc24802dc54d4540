// The call's video side against the fake engine and the devserver: the
// camera tries and their fall-back to a voice call, first-frame detection,
// the paint fall-back and the replacement of the renderers.
#include "support/fake_webrtc_engine.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "call/call_signal_pump.h"
#include "call/call_media.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "call/webrtc_call_controller.h"

#include <QPointer>

using namespace std::chrono_literals;

namespace {
VideoFrame frameOf(QSize size)
{
    return VideoFrame{size, size.width() * 4, QByteArray(qsizetype(size.width()) * 4 * size.height(), '\x40'), 0};
}

// Alice signed in, in a chat with bob, with a controller on the fake engine.
struct Caller {
    TestEnv env;
    qint64 alice = 0, bob = 0, chat = 0;
    ApiClient api;
    CallSignalingService calls{&api};
    FakeWebRtcEngine *engine = nullptr;
    WebRtcCallController c{&calls, testCallEffects(), [this] {
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               engine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    CallSignalPump pump{&calls, &c};

    Caller()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        chat = s.chat.addConversation({alice, bob});
        api.setTokenInMemory(s.issueToken(alice));
        c.setSelfUserLookup([this] { return std::optional<qint64>(alice); });
        WebRtcCallController::Timings t;
        t.connectTimeout = 5s;
        t.remotePaintFallback = 60ms;
        c.setTimings(t);
        c.engine();
    }
    ~Caller() { await(c.reset()); }

    void place(bool video) { await(c.startOutgoing(CallTarget{chat, bob, "Bob", std::nullopt, video})); }
    FakePeerConnection *peer() const { return engine->lastPeer; }
    LocalTrackPtr camera() const
    {
        const LocalTrackPtr none;
        for (const TransceiverInfo &t : peer()->transceivers())
            if (t.kind == MediaKind::Video && peer()->trackOf(t.id))
                return peer()->trackOf(t.id);
        return none;
    }
};
} // namespace

class CallVideoTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The camera is asked for set by set; the first one it accepts gives
    // the stream. When it refuses all four the call goes on by voice with
    // no error, and nothing asks for the camera again.
    void cameraTriesInOrder_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<QSize>("sentSize");
        QTest::addColumn<bool>("anySize");
        QTest::newRow("first set") << 0 << QSize(640, 480) << false;
        QTest::newRow("second set: high definition") << 1 << QSize(1280, 720) << false;
        QTest::newRow("third set: the camera's own size") << 2 << QSize(640, 480) << true;
        QTest::newRow("fourth set: any camera") << 3 << QSize(640, 480) << true;
        QTest::newRow("every set refused: voice") << -1 << QSize() << false;
    }
    void cameraTriesInOrder()
    {
        QFETCH(int, refusals);
        QFETCH(QSize, sentSize);
        QFETCH(bool, anySize);
        Caller p;
        p.engine->cameraRefusals = refusals;
        p.place(true);
        QCOMPARE(p.c.stage(), CallStage::outgoing);
        QCOMPARE(p.c.call()->facts().errorText, std::nullopt);

        const QList<CaptureRequest> &asked = p.engine->requests;
        const int tries = refusals < 0 ? 5 : refusals + 1;
        QCOMPARE(asked.size(), tries);
        const QList<std::optional<CaptureSpec>> sets = CallMedia::cameraConstraintSets();
        for (int i = 0; i < tries; ++i) {
            QVERIFY(asked[i].audio);
            QCOMPARE(asked[i].video.has_value(), sets[i].has_value());
            if (sets[i])
                QVERIFY(asked[i].video->sameSource(*sets[i]));
        }
        const LocalTrackPtr camera = p.camera();
        if (refusals < 0) {
            QVERIFY(!asked.last().video);
            QVERIFY(!camera);
            QVERIFY(!p.c.call()->media().hasLocalVideo());
            QVERIFY(p.c.call()->facts().video); // still a video call: the far camera is shown
        } else {
            QVERIFY(camera);
            QCOMPARE(camera->spec().size, sentSize);
            QCOMPARE(camera->spec().anySize, anySize);
            QCOMPARE(camera->spec().origin, CaptureSpec::Origin::Device);
            QVERIFY(p.c.call()->media().hasLocalVideo());
        }
    }

    // The sets themselves: standard definition capped at 960 x 540 and
    // 30 fps, then 720p, then whatever the camera gives, then no camera.
    void cameraSetsKeepTheirLimits()
    {
        const QList<std::optional<CaptureSpec>> sets = CallMedia::cameraConstraintSets();
        QCOMPARE(sets.size(), 5);
        QCOMPARE(sets[0]->maxSize, QSize(960, 540));
        QCOMPARE(sets[0]->fps, 24);
        QCOMPARE(sets[0]->maxFps, 30);
        QCOMPARE(sets[1]->maxSize, QSize(1280, 720));
        QCOMPARE(sets[1]->maxFps, 30);
        QVERIFY(sets[2]->anySize && sets[3]->anySize);
        QVERIFY(!sets[4]);
    }

    // A voice call never asks for the camera.
    void voiceCallNeverAsksForTheCamera()
    {
        Caller p;
        p.place(false);
        QCOMPARE(p.engine->requests.size(), 1);
        QVERIFY(!p.engine->requests.first().video);
        QVERIFY(!p.c.call()->media().hasLocalVideo());
    }

    // A picture counts from 3 x 3 on, for the far video and the local tile;
    // the local tile shows the camera's own frames.
    void firstFrameNeedsARealPicture_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::newRow("remote") << true;
        QTest::newRow("local") << false;
    }
    void firstFrameNeedsARealPicture()
    {
        QFETCH(bool, remote);
        Caller p;
        p.c.setTimings([] {
            WebRtcCallController::Timings t;
            t.remotePaintFallback = 10s; // out of the way
            return t;
        }());
        p.place(true);
        VideoFrameSource *in = nullptr;
        if (remote) {
            RemoteTrack *track = p.peer()->addRemoteTrack(MediaKind::Video);
            QTRY_VERIFY(p.c.call()->media().hasRemoteVideo());
            in = track->frames();
        } else {
            QVERIFY(p.camera());
            in = p.camera()->frames();
        }
        QVERIFY(in);
        auto marked = [&] {
            return remote ? p.c.call()->media().remoteFirstFrame() : p.c.call()->media().localFirstFrame();
        };
        VideoFrameSource *out = remote ? p.c.call()->media().remoteRenderer() : p.c.call()->media().localRenderer();
        in->push(frameOf(QSize(2, 2)));
        QTest::qWait(20);
        QVERIFY(!marked());
        QCOMPARE(out->latest().size, QSize(2, 2));
        in->push(frameOf(QSize(3, 3)));
        QTRY_VERIFY(marked());
        QVERIFY(remote ? (p.c.call()->media().hasRemoteVideo() && p.c.call()->media().remoteFirstFrame())
                       : (p.c.call()->media().hasLocalVideo() && p.c.call()->media().localFirstFrame()));
        in->push(frameOf(QSize(640, 480)));
        QCOMPARE(out->latest().size, QSize(640, 480));
    }

    // A far video that never reports a picture is taken as painted after
    // the fall-back time; a voice call arms no fall-back. The far voice is
    // live with no view at all.
    void paintFallbackOnlyForVideo_data()
    {
        QTest::addColumn<bool>("video");
        QTest::newRow("video call") << true;
        QTest::newRow("voice call") << false;
    }
    void paintFallbackOnlyForVideo()
    {
        QFETCH(bool, video);
        Caller p;
        p.place(video);
        RemoteTrack *voice = p.peer()->addRemoteTrack(MediaKind::Audio);
        p.peer()->addRemoteTrack(MediaKind::Video);
        QTRY_VERIFY(p.c.call()->media().hasRemoteVideo());
        QVERIFY(voice->enabled());
        QVERIFY(!p.c.call()->media().remoteFirstFrame());
        QTest::qWait(200);
        QCOMPARE(p.c.call()->media().remoteFirstFrame(), video);
    }

    // Every new call and every teardown replaces both renderers: the
    // generation grows, the old pair goes shortly after, and a late frame
    // of the old call's track never reaches the new pair.
    void renderersAreReplacedPerCall()
    {
        Caller p;
        p.place(true);
        RemoteTrack *track = p.peer()->addRemoteTrack(MediaKind::Video);
        QTRY_VERIFY(p.c.call()->media().hasRemoteVideo());
        QPointer<VideoFrameSource> oldRemote = p.c.call()->media().remoteRenderer();
        QPointer<VideoFrameSource> oldLocal = p.c.call()->media().localRenderer();
        QPointer<VideoFrameSource> lateFrames = track->frames();
        const LocalTrackPtr oldCamera = p.camera();
        const int during = p.c.call()->media().rendererGeneration();

        await(p.c.call()->hangUp());
        QVERIFY(p.c.call()->media().rendererGeneration() > during);
        QVERIFY(p.c.call()->media().remoteRenderer() != oldRemote && p.c.call()->media().localRenderer() != oldLocal);
        QVERIFY(!p.c.call()->media().remoteFirstFrame() && !p.c.call()->media().localFirstFrame());
        if (lateFrames)
            lateFrames->push(frameOf(QSize(320, 240)));
        oldCamera->frames()->push(frameOf(QSize(320, 240)));
        QVERIFY(p.c.call()->media().remoteRenderer()->latest().isNull());
        QVERIFY(p.c.call()->media().localRenderer()->latest().isNull());
        QVERIFY(!p.c.call()->media().remoteFirstFrame() && !p.c.call()->media().localFirstFrame());
        QTRY_VERIFY(!oldRemote && !oldLocal);

        // A new call's pair takes a newer generation than any before it.
        const int ended = p.c.call()->media().rendererGeneration();
        await(p.c.reset());
        p.place(false);
        QVERIFY(p.c.call()->media().rendererGeneration() > ended);
    }
};

QTEST_MAIN(CallVideoTest)
#include "test_call_video.moc"
