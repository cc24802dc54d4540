// The call page offscreen: its clock, status and layout tables, and the page
// on real controllers (fake engine, devserver) in each phase: buttons, back,
// auto-accept and the pause before closing, in shortened time.
#include "support/test_requests.h"
#include "support/fake_webrtc_engine.h"
#include "utils/display_text.h"
#include "support/fake_window_host.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "app/call_pages.h"
#include "widgets/navigator.h"
#include "providers/call_provider.h"
#include "screens/call_screen.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "services/audio/ringtone_service.h"
#include "call/webrtc_call_controller.h"
#include "widgets/snack_bar.h"

#include <QLabel>
#include <QToolButton>
#include <QImage>

#include <cmath>

using namespace std::chrono_literals;
using namespace CallScreenRules;

// The snapshotOfEachState table keeps whole snapshots in a column. QTest stores table cells
// through Qt's meta-type system, so the type has to be known there before addColumn and QFETCH
// name it.
Q_DECLARE_METATYPE(CallSnapshot)

namespace QTest {
// With this specialization a failed QCOMPARE of two stages prints their names. It has to sit in
// namespace QTest and come before the first comparison that uses it. QTest frees the result with
// delete[], hence qstrdup rather than a pointer into the temporary byte array.
template <>
char *toString(const CallStage &phase)
{
    return qstrdup(callStageName(phase).toUtf8().constData());
}
} // namespace QTest

namespace {
// Counts the snack bars put up anywhere in a window.
class SnackCounter : public QObject {
public:
    // Grows together with texts, so count is also the length of that list. Tests compare it with 0
    // or 1 to prove that a notice stayed away or came a single time.
    int count = 0;
    QStringList texts;
    // Bars in other windows are ignored. While this is null nothing is counted, because
    // QWidget::window() gives at least the widget itself.
    const QWidget *window = nullptr;

protected:
    // Installed on qApp, so it sees the events of the whole application and picks out the moment a
    // parent learns that a child was polished. ChildAdded would come too early: it is sent while
    // the child is still being constructed, when a cast to SnackBar fails.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildPolished) {
            auto *host = qobject_cast<QWidget *>(watched);
            auto *child = static_cast<QChildEvent *>(event)->child();
            // The checks run from cheap to specific: the child is a bar, its parent is a widget,
            // that widget lies in the watched window, and the bar is new. The last one keeps a bar
            // that is polished again under another parent from counting twice.
            if (auto *bar = qobject_cast<SnackBar *>(child);
                bar && host && host->window() == window && !m_seen.contains(bar)) {
                m_seen << bar;
                ++count;
                texts << bar->text();
            }
        }
        // False lets the event go on to its receiver; the filter only watches. Returning true
        // would swallow events of the application under test.
        return false;
    }

private:
    // The addresses are only compared, never followed, so an entry may stay here after its bar has
    // been destroyed.
    QList<QObject *> m_seen;
};
} // namespace

// Two users on one devserver, each with an API client, signaling, a controller on a fake engine,
// and a provider that the pages use as their CallView. The member order matters: each layer takes
// the address of one declared above it, and destruction runs backwards, so the window and its
// pages go before the providers and controllers they look at.
struct CallPageFixture {
    TestEnv env;
    qint64 alice = 0, bob = 0, chat = 0;
    ApiClient aliceApi, bobApi;
    CallSignalingService aliceSignals{&aliceApi}, bobSignals{&bobApi};
    // A borrowed pointer: the factory below hands the engine itself to the controller and keeps
    // the address here. It is declared before the controller so that its null initializer has run
    // before the factory can store anything in it.
    FakeWebRtcEngine *aliceEngine = nullptr;
    FakeWebRtcEngine *bobEngine = nullptr;
    // The raw address is taken before the unique_ptr is moved out, since e is empty afterwards.
    // The move also turns the pointer to the fake into a pointer to the WebRtcEngine interface
    // that the controller expects.
    WebRtcCallController a{&aliceSignals, testCallEffects(), [this] {
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               aliceEngine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    WebRtcCallController b{&bobSignals, testCallEffects(), [this] {
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               bobEngine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    CallProvider aliceCalls{&aliceSignals, &a, testCallEffects()};
    CallProvider bobCalls{&bobSignals, &b, testCallEffects()};
    // The same object as aliceCalls seen through the interface that CallScreen takes, so one
    // open() serves the real providers and a ScriptedCall alike.
    CallView &aliceView = aliceCalls;
    CallView &bobView = bobCalls;
    CallScreen::Timings timings;
    QWidget window;
    Navigator *nav = new Navigator(&window);
    SnackCounter snacks;

    CallPageFixture()
    {
        // Short ticks let the QTRY checks on the clock text pass quickly. The closing pause stays
        // much longer than the ticks, because closeTiming tells a pausing end from an immediate
        // one by a limit of 600 ms: 800 ms lies clearly above it.
        timings.clock = 20ms;
        timings.layout = 40ms;
        timings.closePause = 800ms;
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        chat = s.chat.addConversation({alice, bob});
        // Each client gets the token of its own user, issued directly by the server object, so the
        // tests need no sign-in and the two sides act as different people.
        aliceApi.setTokenInMemory(s.issueToken(alice));
        bobApi.setTokenInMemory(s.issueToken(bob));
        a.setSelfUserLookup([this] { return std::optional<qint64>(alice); });
        b.setSelfUserLookup([this] { return std::optional<qint64>(bob); });
        // The engines are asked for here, with the result unused, so that the factories have run
        // and aliceEngine and bobEngine are set before a test reaches connect().
        a.engine();
        b.engine();
        // The plain root page stands for whatever lies under a call. It stays when the call pages
        // close, which is why a navigator without calls has a depth of 1.
        nav->setRoot(new QWidget);
        window.resize(1000, 700);
        nav->resize(1000, 700);
        snacks.window = &window;
        qApp->installEventFilter(&snacks);
        window.show();
    }
    // The filter goes first, so nothing that happens during teardown is counted. The pages are
    // popped while the calls they show still exist, and the short wait runs the event loop for
    // what that left pending. Only then are both controllers reset, with the server still alive
    // because members are destroyed after this body.
    ~CallPageFixture()
    {
        qApp->removeEventFilter(&snacks);
        nav->popToRoot();
        QTest::qWait(20);
        await(a.reset());
        await(b.reset());
    }

    // Opens a page on the shared navigator with the shortened timings. Once the page may have
    // closed, tests ask nav->isShown() with the pointer and no longer call the page itself.
    CallScreen *open(CallView &call, bool incoming)
    {
        auto *page = new CallScreen(&call, incoming, timings);
        nav->open(page);
        return page;
    }
    // Alice calls; bob's controller rings with the offer.
    void ring(bool video = false)
    {
        await(a.startOutgoing(CallTarget{chat, bob, "Bob", std::nullopt, video}));
        std::optional<CallSignal> offer;
        // The offer reaches the server on its own time, so bob polls until it is there: at most
        // 100 rounds with 20 ms between them, which gives it at least two seconds before the check
        // below fails.
        for (int i = 0; i < 100 && !offer; ++i) {
            const CallPollResult r = await(bobSignals.poll(testRequests(), 0, chat));
            for (const CallSignal &s : r.signals)
                if (s.type == QLatin1String("offer"))
                    offer = s;
            if (!offer)
                QTest::qWait(20);
        }
        // On failure QVERIFY records it and returns from ring() alone, before the empty optional
        // would be dereferenced; the calling test carries on from there.
        QVERIFY(offer);
        await(b.prepareIncoming(*offer, std::nullopt, "Alice"));
    }
    // Plays the part of the network: both fake peers report that they are connected. Both engines
    // must have created a peer by then, so the tests first wait until alice's stage is connecting,
    // which follows bob's accept.
    void connect()
    {
        aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        bobEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
    }
    // A name that finds no child gives false, just like a child that is hidden.
    static bool visible(CallScreen *page, const char *name)
    {
        // Shown within the page, whether or not the page is on top.
        auto *w = page->findChild<QWidget *>(QString::fromLatin1(name));
        return w && w->isVisibleTo(page);
    }
    // Looks the button up afresh on each call, so it can be used inside QTRY_COMPARE, which
    // evaluates its expression again until it matches. A missing button gives an empty label.
    static QString labelOf(CallScreen *page, const char *name)
    {
        auto *b = page->findChild<RoundAction *>(QString::fromLatin1(name));
        return b ? b->label() : QString();
    }
};

namespace {
// A call whose facts the test sets, with a remote picture of one colour.
class ScriptedCall : public CallView {
public:
    // The test writes these facts directly. Writing alone tells nobody: a page that is already
    // open learns of the new values when the test emits changed() and the page reads snapshot()
    // again.
    CallSnapshot shown;
    VideoFrameSource remote;
    VideoFrameSource local;

    // Fills a portrait frame of 320 by 480 with one byte value. A row takes 320 * 4 = 1280 bytes
    // and the frame 1280 * 480 = 614400. As the bytes are all equal, the order of the colour
    // channels makes no difference to the grey.
    void showPicture(int grey)
    {
        VideoFrame frame;
        frame.size = QSize(320, 480);
        frame.stride = 320 * 4;
        frame.pixels = QByteArray(frame.stride * 480, char(grey));
        // The picture is in the source before the facts say that there is one, and changed() comes
        // last, so whoever reacts to the signal finds frame, flags and size in agreement.
        remote.push(frame);
        shown.hasRemoteVideo = true;
        shown.remoteFirstFrame = true;
        shown.remoteFrameSize = frame.size;
        Q_EMIT changed();
    }
    CallSnapshot snapshot() const override { return shown; }
    // The interface hands out a source that can be changed from a const method, so the constness
    // is cast away. The object keeps ownership, and the pointer is good only as long as the
    // ScriptedCall lives.
    VideoFrameSource *remoteVideo() const override { return const_cast<VideoFrameSource *>(&remote); }
    VideoFrameSource *localVideo() const override { return const_cast<VideoFrameSource *>(&local); }
    // Permission is granted at once, so no test on a scripted call stops at a permission question.
    QCoro::Task<bool> ensurePermission(bool) override { co_return true; }
    void showPermissionHelp(bool) override {}
    // These actions finish at once and leave the facts alone. A button pressed on the page
    // therefore changes nothing by itself, and the state on show is exactly what the test last
    // wrote.
    QCoro::Task<void> accept() override { co_return; }
    QCoro::Task<void> decline() override { co_return; }
    QCoro::Task<void> hangUp() override { co_return; }
    void toggleMute() override {}
    void toggleSpeaker() override {}
    QCoro::Task<void> startScreenShare(QString) override { co_return; }
    QCoro::Task<void> stopScreenShare() override { co_return; }
    void minimize() override {}
    void restore() override {}
    void endFromBubble() override {}
    // Acknowledges the notice by clearing the flag, which unseenShareIsToldOnce checks afterwards.
    // It emits no changed(), so the test decides when the page looks again.
    void shareUnseenShown() override { shown.shareUnseen = false; }
};

// Relative luminance of an sRGB colour, from 0 for black to 1 for white. Each channel is made
// linear before weighting, because stored values are not proportional to light: grey 128 is about
// half of 255 but gives only about 0.216. The weights add up to 1, so a grey has the luminance of
// its single channel value.
double luminance(QRgb c)
{
    const auto channel = [](int v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// The contrast between the lightest and the darkest pixel of the area: the
// label's strokes against what lies right behind them.
double contrastIn(const QImage &image, const QRect &area)
{
    // The two start at the opposite ends of the range, so the first pixel replaces both unless it
    // is pure black or white. An area without pixels leaves them as they are and gives 0.05 /
    // 1.05, about 0.05, which fails the 4.5 limit and does not pass unnoticed.
    double light = 0, dark = 1;
    // The bounds are inclusive because QRect::bottom() and right() name the last row and column
    // inside the rectangle, not the ones after it.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const double l = luminance(image.pixel(x, y));
            light = std::max(light, l);
            dark = std::min(dark, l);
        }
    // White on black gives 1.05 / 0.05 = 21. White on grey 128 gives 1.05 / 0.266, about 3.95, and
    // would miss the 4.5 that the label test asks for.
    return (light + 0.05) / (dark + 0.05);
}

// The common starting point for scripted calls: connected just now, with a name and video on, but
// no remote track or frame until showPicture() adds them. Tests then change single facts, such as
// turning video off or setting another stage.
CallSnapshot connectedVideo()
{
    CallSnapshot f;
    f.stage = CallStage::connected;
    f.callId = QStringLiteral("call-1");
    f.video = true;
    f.peerName = QStringLiteral("Bob");
    f.peerUserId = 2;
    f.connectedAt = QDateTime::currentDateTimeUtc();
    return f;
}
} // namespace

// QTest runs each private slot as a test and feeds it the rows of the slot with the same name plus
// _data. Tests that need real controllers build their own CallPageFixture, so calls do not carry
// over; the ringtone service is shared, and the test that alters it puts it back.
class CallScreenTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows sit around the places where the format changes. A negative time reads as zero,
    // seconds have two digits, and minutes are padded only once there is an hour in front: 750 is
    // 12 * 60 + 30 and reads 12:30, while 3723 is 3600 + 2 * 60 + 3 and reads 1:02:03.
    void clockText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << "0:00";
        QTest::newRow("7 s") << qint64(7) << "0:07";
        QTest::newRow("59 s") << qint64(59) << "0:59";
        QTest::newRow("12:30") << qint64(750) << "12:30";
        QTest::newRow("an hour") << qint64(3600) << "1:00:00";
        QTest::newRow("1:02:03") << qint64(3723) << "1:02:03";
        QTest::newRow("over a day") << qint64(90000) << "24:00:00";
    }
    void clockText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(formatDuration(seconds), text);
    }

    // The rows fix which fact wins when several are set. Reconnecting replaces the text of a
    // connecting or connected call but not of one still calling. After the end the label comes
    // first, then the error text, then the plain "Call ended".
    void statusTexts_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("reconnecting");
        QTest::addColumn<QString>("endLabel"); // "-" for none
        QTest::addColumn<QString>("error");    // "-" for none
        QTest::addColumn<QString>("text");
        const int idle = int(CallStage::idle), out = int(CallStage::outgoing), in = int(CallStage::incoming),
                  connecting = int(CallStage::connecting), connected = int(CallStage::connected),
                  ended = int(CallStage::ended);
        QTest::newRow("idle") << idle << false << false << "-"
                              << "-"
                              << "";
        QTest::newRow("calling") << out << false << false << "-"
                                 << "-"
                                 << "Calling\u2026";
        QTest::newRow("reconnecting does not apply while calling") << out << false << true << "-"
                                                                   << "-"
                                                                   << "Calling\u2026";
        QTest::newRow("incoming voice") << in << false << false << "-"
                                        << "-"
                                        << "Incoming voice call";
        QTest::newRow("incoming video") << in << true << false << "-"
                                        << "-"
                                        << "Incoming video call";
        QTest::newRow("connecting") << connecting << false << false << "-"
                                    << "-"
                                    << "Connecting\u2026";
        QTest::newRow("connected") << connected << false << false << "-"
                                   << "-"
                                   << "Call connected";
        QTest::newRow("reconnecting") << connected << false << true << "-"
                                      << "-"
                                      << "Reconnecting\u2026";
        QTest::newRow("reconnecting while connecting") << connecting << true << true << "-"
                                                       << "-"
                                                       << "Reconnecting\u2026";
        QTest::newRow("ended with label") << ended << false << false << "Busy"
                                          << "oops"
                                          << "Busy";
        QTest::newRow("ended with error") << ended << false << false << "-"
                                          << "oops"
                                          << "oops";
        // An error that is present but empty is not the same as no error: it gives an empty
        // status, whereas the row below, with no error at all, falls back to "Call ended".
        QTest::newRow("ended with empty error") << ended << false << false << "-"
                                                << ""
                                                << "";
        QTest::newRow("ended plainly") << ended << false << false << "-"
                                       << "-"
                                       << "Call ended";
    }
    void statusTexts()
    {
        QFETCH(int, phase);
        QFETCH(bool, video);
        QFETCH(bool, reconnecting);
        QFETCH(QString, endLabel);
        QFETCH(QString, error);
        QFETCH(QString, text);
        CallSnapshot in;
        in.stage = CallStage(phase);
        in.video = video;
        in.reconnecting = reconnecting;
        // Turns the label's text in the table back into its enum value by trying them one after
        // another. The dash matches none of them, so endLabel stays unset for those rows.
        for (CallEndLabel label : {CallEndLabel::Busy, CallEndLabel::NoAnswer, CallEndLabel::ConnectionLost,
                                   CallEndLabel::CouldNotConnect, CallEndLabel::CallEnded, CallEndLabel::CallFailed})
            if (callEndLabelText(label) == endLabel)
                in.endLabel = label;
        // Guards the table itself: a label text that matches no enum value would otherwise leave
        // endLabel unset and test a different case from the one named.
        QVERIFY(endLabel == "-" || in.endLabel);
        // An empty string passes this test and sets errorText to a present but empty value, which
        // is what the "ended with empty error" row needs.
        if (error != "-")
            in.errorText = error;
        QCOMPARE(in.status(), text);
    }

    // Sharing from this side, or from a desktop on the other, is enough without any picture size.
    // A phone's share is not, even at 1280 by 720. Without a share, it takes a video call whose
    // picture is wider than it is high, so a square of 640 by 640 does not count.
    void shareLayoutWish_data()
    {
        QTest::addColumn<bool>("sharing");
        QTest::addColumn<bool>("remoteSharing");
        QTest::addColumn<bool>("remoteDesktop");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QSize>("remote");
        QTest::addColumn<bool>("wish");
        QTest::newRow("this side shares") << true << false << false << false << QSize() << true;
        QTest::newRow("desktop shares to us") << false << true << true << false << QSize() << true;
        QTest::newRow("a phone shares to us") << false << true << false << true << QSize(1280, 720) << false;
        QTest::newRow("voice call") << false << false << false << false << QSize(1280, 720) << false;
        QTest::newRow("landscape video") << false << false << false << true << QSize(1280, 720) << true;
        QTest::newRow("portrait video") << false << false << false << true << QSize(720, 1280) << false;
        QTest::newRow("square video") << false << false << false << true << QSize(640, 640) << false;
        QTest::newRow("no frame size") << false << false << false << true << QSize(0, 0) << false;
    }
    void shareLayoutWish()
    {
        QFETCH(bool, sharing);
        QFETCH(bool, remoteSharing);
        QFETCH(bool, remoteDesktop);
        QFETCH(bool, video);
        QFETCH(QSize, remote);
        QFETCH(bool, wish);
        CallSnapshot in;
        in.stage = CallStage::connected;
        in.screenSharing = sharing;
        in.remoteScreenSharing = remoteSharing;
        in.remoteShareIsDesktop = remoteDesktop;
        in.video = video;
        // A default QSize() is -1 by -1 and invalid, so those rows have no remote video at all.
        // QSize(0, 0) counts as valid in Qt, so the "no frame size" row does have a track and a
        // first frame, only without a usable size.
        in.hasRemoteVideo = remote.isValid();
        in.remoteFirstFrame = remote.isValid();
        in.remoteFrameSize = remote;
        QCOMPARE(in.wantsShareLayout(), wish);
    }

    // What the call's views show in each state: which layers, which row,
    // the buttons' faces, the bubble. "shown" lists the flags that hold.
    void snapshotOfEachState_data()
    {
        // Each row sets a few facts and names the flags that must hold, in the order of the flags
        // list in the test. Flags that are not named must be off, so a row also proves what stays
        // hidden.
        QTest::addColumn<CallSnapshot>("facts");
        QTest::addColumn<bool>("shareLayout");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("buttons"); // screen, mute, speaker faces
        // Facts other than stage, video and name keep their defaults, so what a row sets
        // afterwards is all that makes it differ from a plain call.
        auto facts = [](CallStage stage, bool video) {
            CallSnapshot f;
            f.stage = stage;
            f.video = video;
            f.peerName = QStringLiteral("Bob");
            return f;
        };
        const QString plain = QStringLiteral("Screen Mute Speaker");
        QTest::newRow("voice, calling") << facts(CallStage::outgoing, false) << false << "avatar minimise" << plain;
        QTest::newRow("voice, ringing") << facts(CallStage::incoming, false) << false << "avatar incoming" << plain;
        QTest::newRow("voice, connected")
            << facts(CallStage::connected, false) << false << "avatar minimise clock audio" << plain;
        // Our own camera is ready but nothing has come from the other side: the preview shows, and
        // the avatar with a spinner fills the place of the missing picture. The clock is absent
        // because the call is not connected yet.
        CallSnapshot waiting = facts(CallStage::connecting, true);
        waiting.localVideoReady = true;
        QTest::newRow("video before the far frame") << waiting << false << "preview avatar spinner minimise" << plain;
        CallSnapshot seen = facts(CallStage::connected, true);
        seen.localVideoReady = true;
        seen.hasRemoteVideo = true;
        seen.remoteFirstFrame = true;
        QTest::newRow("video with the far frame") << seen << false << "remote preview minimise clock" << plain;
        QTest::newRow("far frame, share layout") << seen << true << "remote preview minimise clock content" << plain;
        // A track alone is not a picture. Until the first frame has arrived the avatar and spinner
        // stay, although the call is connected and its clock is already on show.
        CallSnapshot track = facts(CallStage::connected, true);
        track.hasRemoteVideo = true;
        QTest::newRow("far track, no frame yet") << track << false << "avatar spinner minimise clock" << plain;
        // A copy of the call with both pictures, so only the share and the two switches differ.
        // The content flag holds even though the row passes false for the share layout: sharing
        // from this side is enough for it. The stars mark buttons drawn as active.
        CallSnapshot sharing = seen;
        sharing.screenSharing = true;
        sharing.micMuted = true;
        sharing.speakerOn = true;
        QTest::newRow("sharing, muted, loud") << sharing << false << "remote preview minimise clock content share"
                                              << "Video* Unmute* Loud*";
        // The local video is ready here as well, yet the preview must stay off while the call is
        // still ringing.
        CallSnapshot ringingVideo = facts(CallStage::incoming, true);
        ringingVideo.localVideoReady = true;
        QTest::newRow("video ringing: no preview") << ringingVideo << false << "avatar incoming" << plain;
        CallSnapshot ended = facts(CallStage::ended, false);
        ended.endLabel = CallEndLabel::NoAnswer;
        // Present but empty, so the "error" flag is expected in the row below: that flag only asks
        // whether there is a value, not whether it has any text.
        ended.errorText = QString();
        QTest::newRow("ended without answer") << ended << false << "avatar error pause" << plain;
        CallSnapshot busy = facts(CallStage::ended, false);
        busy.endLabel = CallEndLabel::Busy;
        QTest::newRow("busy") << busy << false << "avatar pause" << plain;
        // The counterpart of the two rows above: a failed call carries a label too, but not one of
        // those that hold the page open, so "pause" is missing.
        CallSnapshot lost = facts(CallStage::ended, false);
        lost.endLabel = CallEndLabel::CallFailed;
        lost.errorText = QStringLiteral("Connection lost");
        QTest::newRow("lost: no pause") << lost << false << "avatar error" << plain;
        CallSnapshot minimised = facts(CallStage::connecting, false);
        minimised.minimized = true;
        minimised.banner = QStringLiteral("Another call from Carol");
        QTest::newRow("minimised, busy banner") << minimised << false << "avatar minimise audio banner bubble" << plain;
        // Minimised still holds, but the call has ended, so there is nothing left for a bubble to
        // lead back to.
        CallSnapshot gone = facts(CallStage::ended, false);
        gone.minimized = true;
        QTest::newRow("minimised, ended: no bubble") << gone << false << "avatar" << plain;
        CallSnapshot emptyBanner = facts(CallStage::outgoing, false);
        emptyBanner.banner = QString();
        QTest::newRow("empty banner hidden") << emptyBanner << false << "avatar minimise" << plain;
    }
    void snapshotOfEachState()
    {
        QFETCH(CallSnapshot, facts);
        QFETCH(bool, shareLayout);
        QFETCH(QString, shown);
        QFETCH(QString, buttons);
        const CallSnapshot &s = facts;
        // The order here is the order of the words in the table's "shown" column, since the names
        // of the flags that hold are joined and compared as one string. A new flag has to take the
        // same place in both.
        const QList<std::pair<const char *, bool>> flags = {
            {"remote", s.remoteVideoShown()},          {"preview", s.localPreviewShown()},
            {"avatar", s.peerAvatarShown()},           {"spinner", s.spinnerShown()},
            {"minimise", s.minimiseShown()},           {"clock", s.clockShown()},
            {"incoming", s.incomingRowShown()},        {"audio", s.audioViewShown()},
            {"content", s.screenContent(shareLayout)}, {"share", s.wantsShareLayout()},
            {"error", s.errorText.has_value()},        {"pause", s.pauseBeforeClosing()},
            {"banner", !s.banner.isEmpty()},           {"bubble", s.bubble()}};
        QStringList got;
        for (const auto &[name, on] : flags)
            if (on)
                got << QString::fromLatin1(name);
        QCOMPARE(got.join(' '), shown);
        QStringList faces;
        // The faces are joined in the order screen, mute, speaker, with a star after an active
        // one, so "Video* Unmute* Loud*" means that all three are switched on.
        for (const CallButtonFace &face : {s.screenButton(), s.muteButton(), s.speakerButton()})
            faces << face.label + (face.active ? "*" : "");
        QCOMPARE(faces.join(' '), buttons);
        QCOMPARE(s.peerName, QStringLiteral("Bob"));
    }

    void surfaceFrame()
    {
        // Frame: 438 and less fill the page; wider gets the 390 frame.
        QCOMPARE(surfaceRect(QSize(438, 700), false), QRect(0, 0, 438, 700));
        // One pixel past the limit the surface becomes 390 wide and is centred: (439 - 390) / 2 is
        // 24 after rounding down, with 10 px left free above and below, so 700 - 20 = 680. At 438
        // exactly 24 px would be left on each side.
        QCOMPARE(surfaceRect(QSize(439, 700), false), QRect(24, 10, 390, 680));
        // A window only 500 high gives up the free space above and below, and the surface takes
        // the full height. Across it is still centred: (1000 - 390) / 2 = 305.
        QCOMPARE(surfaceRect(QSize(1000, 500), false), QRect(305, 0, 390, 500));
        // The second argument asks for the share layout, which uses the whole page however wide it
        // is.
        QCOMPARE(surfaceRect(QSize(1000, 700), true), QRect(0, 0, 1000, 700));
    }

    // From the smallest window the call layout allows to a very wide one,
    // every button, the name and the status stay whole inside the call
    // surface and clear of each other.
    void pageWholeAtEverySize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("ringing");
        for (const QSize size : {WindowSizes::callMinimum, WindowSizes::call, QSize(1000, 700), QSize(2300, 1200)})
            for (const bool ringing : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1x%2%3")
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(ringing ? QStringLiteral(", ringing") : QString())))
                    << size << ringing;
    }
    void pageWholeAtEverySize()
    {
        QFETCH(QSize, size);
        QFETCH(bool, ringing);
        CallPageFixture f;
        f.ring(true);
        // ring() has put both sides into the same video call, so the row only chooses whose page
        // is looked at: bob's ringing one with two buttons or alice's calling one with four.
        CallScreen *page = ringing ? f.open(f.bobView, true) : f.open(f.aliceView, false);
        // The navigator is resized by hand along with the window, as the fixture does. The wait
        // below lets the page reach the new size before anything is measured.
        f.window.resize(size);
        f.nav->resize(size);
        QTRY_COMPARE(page->size(), size);
        QTRY_VERIFY(f.visible(page, ringing ? "incomingActions" : "inCallActions"));
        QWidget *surface = page->surface();
        QVERIFY(surface->width() <= size.width() && surface->height() <= size.height());
        const QRect inside = surface->rect();
        QList<QRect> placed;
        const QStringList names = ringing ? QStringList{"declineButton", "acceptButton"}
                                          : QStringList{"screenButton", "muteButton", "speakerButton", "endButton"};
        for (const QString &name : names) {
            auto *b = page->findChild<RoundAction *>(name);
            QVERIFY(b);
            // The buttons may sit in different parent widgets, so their own geometry cannot be
            // compared. Mapped to the surface, they share one coordinate system with each other
            // and with the two labels.
            const QRect r(b->mapTo(surface, QPoint(0, 0)), b->size());
            QVERIFY2(inside.contains(r), qPrintable(name));
            // Lying inside the surface is not enough, as a squeezed button would pass too. The
            // height must cover the size hint, and the width at least the round part.
            QVERIFY2(r.height() >= b->sizeHint().height() && r.width() >= qRound(b->diameter()), qPrintable(name));
            for (const QRect &other : placed)
                QVERIFY2(!other.intersects(r), qPrintable(name));
            placed << r;
        }
        for (const char *name : {"peerName", "callStatus"}) {
            auto *label = page->findChild<QLabel *>(QString::fromLatin1(name));
            const QRect r(label->mapTo(surface, QPoint(0, 0)), label->size());
            QVERIFY2(inside.contains(r), name);
            // Measures the full text on one line against the label's width, so a name or status
            // that would be cut at the smallest window fails here.
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= r.width(), name);
            for (const QRect &button : placed)
                QVERIFY2(!button.intersects(r), name);
        }
    }

    // Over the other side's picture, white or grey, every text of the page
    // stands out from what lies behind it (4.5:1 at least): the button
    // labels, the name, the status ("Reconnecting…" too) and the clock.
    void labelsReadableOverThePicture_data()
    {
        QTest::addColumn<int>("grey");
        QTest::addColumn<bool>("reconnecting");
        QTest::newRow("white") << 255 << false;
        QTest::newRow("white, reconnecting") << 255 << true;
        QTest::newRow("light grey") << 200 << false;
        QTest::newRow("grey, reconnecting") << 128 << true;
    }
    void labelsReadableOverThePicture()
    {
        QFETCH(int, grey);
        QFETCH(bool, reconnecting);
        // Declared before the page that reads from it, so the page is destroyed first.
        ScriptedCall call;
        call.shown = connectedVideo();
        call.shown.reconnecting = reconnecting;
        call.showPicture(grey);
        CallScreen::Timings timings;
        CallScreen page(&call, false, timings);
        page.resize(WindowSizes::call);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(page.findChild<QWidget *>(QStringLiteral("remoteVideo"))->isVisible());
        // Both sides are booleans: the status must read "Reconnecting…" exactly in the rows that
        // ask for it. Otherwise the contrast below would be measured on a different text from the
        // one the row names.
        QCOMPARE(page.statusText() == QStringLiteral("Reconnecting\u2026"), reconnecting);
        const QImage shot = page.grab().toImage();
        // Widgets are measured in logical pixels, the grabbed image in device pixels. At a ratio
        // of 2, an area at (10, 20) of 30 by 12 is found in the image at (20, 40) with 60 by 24.
        const qreal ratio = shot.devicePixelRatio();
        // Gives an empty string for a text that passes and a message with the measured contrast
        // for one that does not. The empty ones are dropped at the end, so a single run reports
        // every text that failed.
        auto readable = [&](const QString &what, const QRect &area) {
            const QRect pixels(QPointF(area.topLeft() * ratio).toPoint(), QSizeF(area.size() * ratio).toSize());
            const double contrast = contrastIn(shot, pixels);
            return contrast >= 4.5 ? QString() : QStringLiteral("%1: %2:1").arg(what).arg(contrast, 0, 'f', 2);
        };
        QStringList unreadable;
        for (const char *name : {"screenButton", "muteButton", "speakerButton", "endButton"}) {
            auto *b = page.findChild<RoundAction *>(QString::fromLatin1(name));
            QVERIFY(b && b->isVisible());
            const QFontMetrics fm(b->font());
            const int textWidth = fm.horizontalAdvance(b->label());
            // The button draws its own label, so there is no child widget to ask for its place.
            // The label is taken to be centred, with its top 6 px under the circle: for a diameter
            // of 56 that is y = 62. If the button's painting moves its label, this has to move
            // with it.
            const QPoint at = b->mapTo(&page, QPoint((b->width() - textWidth) / 2, qRound(b->diameter()) + 6));
            unreadable << readable(QStringLiteral("\"%1\"").arg(b->label()), QRect(at, QSize(textWidth, fm.height())));
        }
        for (const char *name : {"peerName", "callStatus", "callClock"}) {
            auto *label = page.findChild<QLabel *>(QString::fromLatin1(name));
            QVERIFY(label && label->isVisible());
            // Narrows the area to the text itself. A label can be much wider than its words, and
            // the contrast should come from the strokes and what lies directly behind them.
            const QRect text = label->fontMetrics().boundingRect(label->contentsRect(), Qt::AlignCenter, label->text());
            unreadable << readable(QStringLiteral("\"%1\"").arg(label->text()),
                                   QRect(label->mapTo(&page, text.topLeft()), text.size()));
        }
        unreadable.removeAll(QString());
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QStringLiteral(", "))));
    }

    // The busy banner lies beside the minimise chevron, which stays free to
    // press; without the chevron it takes the whole strip.
    void bannerLeavesTheChevronFree_data()
    {
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("chevron");
        QTest::newRow("calling") << int(CallStage::outgoing) << true;
        QTest::newRow("connected") << int(CallStage::connected) << true;
        QTest::newRow("ringing here") << int(CallStage::incoming) << false;
    }
    void bannerLeavesTheChevronFree()
    {
        QFETCH(int, stage);
        QFETCH(bool, chevron);
        ScriptedCall call;
        call.shown = connectedVideo();
        call.shown.video = false;
        call.shown.stage = CallStage(stage);
        // Long enough to need more than one line beside the chevron, which is what puts the check
        // of the banner's height to work.
        call.shown.banner = QStringLiteral("Another call from Carol Nguyen, who has a rather long name");
        CallScreen::Timings timings;
        CallScreen page(&call, stage == int(CallStage::incoming), timings);
        page.resize(WindowSizes::call);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *banner = page.findChild<QLabel *>(QStringLiteral("busyBanner"));
        auto *minimise = page.findChild<QToolButton *>(QStringLiteral("minimiseButton"));
        QTRY_VERIFY(banner->isVisible());
        QCOMPARE(minimise->isVisible(), chevron);
        const QRect strip = banner->geometry();
        // QRect::right() is the last column inside the rectangle. In a surface of 390 a banner
        // that keeps 16 px free ends at column 373, within the limit of 374.
        QVERIFY(strip.right() <= page.surface()->width() - 16);
        // The label wraps, so its text needs more height the narrower the strip is. This asks for
        // the height at the width it was really given.
        QVERIFY2(banner->heightForWidth(strip.width()) <= strip.height(), "the banner's text is cut");
        if (!chevron) {
            QCOMPARE(strip.left(), 16);
            return;
        }
        QVERIFY2(!strip.intersects(minimise->geometry()), qPrintable(QStringLiteral("banner from x %1, chevron to x %2")
                                                                         .arg(strip.left())
                                                                         .arg(minimise->geometry().right())));
        // Asks which child is on top at the chevron's centre. This also catches some other widget
        // lying over it, which comparing the two rectangles would miss.
        QCOMPARE(page.surface()->childAt(minimise->geometry().center()), minimise);
    }

    // A notice never lies over the call page's buttons: the one a page
    // under it raised stays hidden there, and the page's own rises above its
    // button row.
    void noticesKeepOffTheCallButtons_data()
    {
        QTest::addColumn<bool>("ringing");
        QTest::newRow("ringing") << true;
        QTest::newRow("in call") << false;
    }
    void noticesKeepOffTheCallButtons()
    {
        QFETCH(bool, ringing);
        CallPageFixture f;
        f.window.resize(WindowSizes::call);
        f.nav->resize(WindowSizes::call);
        QWidget *under = f.nav->root();
        // Put up before the call page opens and made to last, so it cannot simply have run out by
        // the time the overlap is checked.
        SnackBar::show(under, QStringLiteral("Your session has ended. Please sign in again."),
                       SnackBar::Duration::Lasting, QStringLiteral("OK"), [] {});
        f.ring();
        CallScreen *page = ringing ? f.open(f.bobView, true) : f.open(f.aliceView, false);
        QTRY_VERIFY(page->isVisible());
        const QStringList names = ringing ? QStringList{"declineButton", "acceptButton"}
                                          : QStringList{"screenButton", "muteButton", "speakerButton", "endButton"};
        // Compares visible bars with the phase's buttons in window coordinates, since the two may
        // belong to different pages. Hidden bars are passed over, because staying hidden under the
        // call page is one of the accepted outcomes. A failing QVERIFY2 returns from the lambda
        // only, but the test is still marked as failed.
        const auto check = [&](const QString &what) {
            for (SnackBar *bar : f.window.findChildren<SnackBar *>()) {
                if (!bar->isVisible())
                    continue;
                const QRect r(bar->mapTo(&f.window, QPoint()), bar->size());
                for (const QString &name : names) {
                    auto *b = page->findChild<RoundAction *>(name);
                    const QRect br(b->mapTo(&f.window, QPoint()), b->size());
                    QVERIFY2(!r.intersects(br), qPrintable(what + QStringLiteral(": \"") + bar->text()
                                                           + QStringLiteral("\" over ") + name));
                }
            }
        };
        check(QStringLiteral("the page under it"));
        SnackBar::show(page, QStringLiteral("Could not answer call. Try again."));
        // Without this the next check could pass for the wrong reason: it skips bars that are not
        // visible.
        QVERIFY(SnackBar::current(page)->isVisible());
        check(QStringLiteral("its own"));
    }

    // The buttons of each phase, and what Mute and Speaker turn them into.
    void buttonsPerPhase()
    {
        CallPageFixture f;
        f.ring();
        CallScreen *callee = f.open(f.bobView, true);
        QTRY_VERIFY(f.visible(callee, "acceptButton"));
        QVERIFY(f.visible(callee, "declineButton"));
        QVERIFY(!f.visible(callee, "inCallActions"));
        QVERIFY(!f.visible(callee, "minimiseButton"));
        QCOMPARE(callee->statusText(), QStringLiteral("Incoming voice call"));
        QCOMPARE(callee->findChild<QLabel *>("peerName")->text(), DisplayText::isolated("Alice"));
        QVERIFY(f.visible(callee, "avatarBox"));

        // Opened on the same navigator and so on top of bob's page. Both pages stay in use from
        // here on, which is why the checks ask what is visible within a page and the clicks go
        // directly to a page's own buttons.
        CallScreen *caller = f.open(f.aliceView, false);
        QTRY_VERIFY(f.visible(caller, "inCallActions"));
        QVERIFY(!f.visible(caller, "incomingActions"));
        QVERIFY(f.visible(caller, "minimiseButton"));
        QCOMPARE(caller->findChild<QToolButton *>("minimiseButton")->toolTip(), QStringLiteral("Minimize call"));
        QCOMPARE(f.labelOf(caller, "screenButton"), QStringLiteral("Screen"));
        QCOMPARE(f.labelOf(caller, "muteButton"), QStringLiteral("Mute"));
        QCOMPARE(f.labelOf(caller, "speakerButton"), QStringLiteral("Speaker"));
        QCOMPARE(f.labelOf(caller, "endButton"), QStringLiteral("End"));
        QCOMPARE(caller->findChild<RoundAction *>("endButton")->diameter(), 56.0);
        QCOMPARE(caller->statusText(), QStringLiteral("Calling\u2026"));

        QTest::mouseClick(caller->findChild<RoundAction *>("muteButton"), Qt::LeftButton);
        QTest::mouseClick(caller->findChild<RoundAction *>("speakerButton"), Qt::LeftButton);
        QTRY_COMPARE(f.labelOf(caller, "muteButton"), QStringLiteral("Unmute"));
        QTRY_COMPARE(f.labelOf(caller, "speakerButton"), QStringLiteral("Loud"));
        // The labels show only what the page displays. These two lines confirm that the clicks
        // reached the media state of alice's call.
        QVERIFY(f.a.call()->media().micMuted());
        QVERIFY(f.a.call()->media().speakerOn());

        // Accept: both sides connect and the clock shows from zero.
        QTest::mouseClick(callee->findChild<RoundAction *>("acceptButton"), Qt::LeftButton);
        // Bob's answer travels through the devserver to alice. Only when she is connecting do both
        // sides have a peer, which connect() needs.
        QTRY_COMPARE_WITH_TIMEOUT(f.a.stage(), CallStage::connecting, 3000);
        f.connect();
        QTRY_COMPARE_WITH_TIMEOUT(f.b.stage(), CallStage::connected, 3000);
        QTRY_VERIFY(f.visible(callee, "inCallActions"));
        QTRY_VERIFY(f.visible(callee, "callClock"));
        QVERIFY(callee->clockRunning());
        QVERIFY(f.visible(callee, "remoteAudio"));
        QCOMPARE(callee->statusText(), QStringLiteral("Call connected"));

        // End closes the page, and the other side's page follows.
        QTest::mouseClick(callee->findChild<RoundAction *>("endButton"), Qt::LeftButton);
        QTRY_VERIFY(!f.nav->isShown(callee));
        // Alice's page closes only after the end of the call has come to her through the server,
        // so it gets its own time limit.
        QTRY_VERIFY_WITH_TIMEOUT(!f.nav->isShown(caller), 3000);
        // Only the root page is left, so both call pages have really gone from the stack.
        QCOMPARE(f.nav->depth(), 1);
    }

    // The window takes the call layout only once the page has drawn itself
    // in it: never over the page that was on top before.
    void callLayoutAfterThePageIsDrawn()
    {
        CallPageFixture f;
        QStringList sent;
        QPointer<CallScreen> page;
        bool drawnWhenAsked = false;
        // Marks an object at its first paint event. A filter runs before the object handles the
        // event, so the mark means that painting has begun by the time a later signal arrives.
        class Drawn : public QObject {
        protected:
            bool eventFilter(QObject *o, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    o->setProperty("drawn", true);
                return false;
            }
        } drawn;
        // Built by hand instead of through open(), so that the signal is connected and the filter
        // installed before the navigator shows the page.
        page = new CallScreen(&f.aliceView, false, f.timings);
        QObject::connect(page, &CallScreen::layoutWanted, page, [&](CallScreen::WindowLayout layout) {
            sent << (layout == CallScreen::WindowLayout::call ? "call" : "share");
            // Read at the moment of the request, not after the wait: by then the page would have
            // been painted in any case, and the order would no longer show.
            if (layout == CallScreen::WindowLayout::call)
                drawnWhenAsked = page && page->property("drawn").toBool();
        });
        page->installEventFilter(&drawn);
        QVERIFY(sent.isEmpty());
        f.nav->open(page);
        QTRY_VERIFY(sent.contains(QStringLiteral("call")));
        QVERIFY(drawnWhenAsked);
        QCOMPARE(sent.count(QStringLiteral("call")), 1);
        // A second repaint must not ask again. The 50 ms are longer than the fixture's layout time
        // of 40 ms, so a request delayed by that time would still be seen.
        page->update();
        QTest::qWait(50);
        QCOMPARE(sent, QStringList{"call"});
    }

    // Through the app's call pages the page's wishes reach the window: the
    // call layout once it has drawn, leaving the layouts once it is gone.
    void pagesAskTheWindow()
    {
        CallPageFixture f;
        FakeWindowHost window;
        installCallPages(&f.aliceCalls, f.nav, &window);
        await(f.a.startOutgoing(CallTarget{f.chat, f.bob, "Bob", std::nullopt, false}));
        CallPageRequest request;
        // The task is kept instead of awaited here, because the test has to act while the page is
        // up. It is awaited after close(), when showing has come to its end.
        QCoro::Task<void> shown = f.aliceCalls.coordinator().pages().show(request);
        QTRY_COMPARE(window.requests, QStringList{"call"});
        f.aliceCalls.coordinator().pages().close();
        await(std::move(shown));
        QTRY_COMPARE(window.requests, (QStringList{"call", "exit"}));
    }

    // The clock counts from the orchestration's start, else the
    // controller's, and shows whole seconds.
    void clockCountsFromTheCallStart()
    {
        CallPageFixture f;
        f.ring();
        CallScreen *page = f.open(f.bobView, true);
        await(f.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(f.a.stage(), CallStage::connecting, 3000);
        f.connect();
        QTRY_COMPARE_WITH_TIMEOUT(f.b.stage(), CallStage::connected, 3000);
        QTRY_VERIFY(f.bobCalls.snapshot().connectedAt.has_value());
        // The start comes from the call itself, and the page's clock is then replaced by fixed
        // offsets from it. The expected text does not depend on how long the test takes: 65
        // seconds after the start reads 1:05.
        const QDateTime start = *f.bobCalls.snapshot().connectedAt;
        page->setClock([start] { return start.addSecs(65); });
        QTRY_COMPARE(page->findChild<QLabel *>("callClock")->text(), QStringLiteral("1:05"));
        // A clock that lies before the start, as when the two come from clocks that disagree, must
        // read zero and not a negative time.
        page->setClock([start] { return start.addSecs(-30); });
        QTRY_COMPARE(page->findChild<QLabel *>("callClock")->text(), QStringLiteral("0:00"));
    }

    // Back: ringing declines and closes; calling minimises and closes;
    // after the end it closes; while closing it does nothing.
    void backAction()
    {
        {
            // Each half has its own fixture in its own scope, so the second call starts on a fresh
            // server with nothing left over from the declined one.
            CallPageFixture f;
            f.ring();
            CallScreen *page = f.open(f.bobView, true);
            QTest::keyClick(page, Qt::Key_Escape);
            QTRY_VERIFY(!f.nav->isShown(page));
            QTRY_COMPARE_WITH_TIMEOUT(f.a.stage(), CallStage::ended, 3000);
            // Declining reaches the caller as "Busy", so this also shows that Back sent a refusal
            // to the other side and did not just close bob's page.
            QCOMPARE(f.a.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::Busy));
        }
        {
            CallPageFixture f;
            // Only alice's side is needed here, so the call is started without ring() and bob
            // never prepares an answer.
            await(f.a.startOutgoing(CallTarget{f.chat, f.bob, "Bob", std::nullopt, false}));
            CallScreen *page = f.open(f.aliceView, false);
            page->onSystemBack();
            QVERIFY(f.aliceCalls.coordinator().minimized());
            // Closing is set at once, while the page itself goes a little later. The second Back
            // falls into that gap.
            QVERIFY(page->closing());
            page->onSystemBack(); // closing: nothing more
            QTRY_VERIFY(!f.nav->isShown(page));
            // Minimising takes away the page and leaves the call itself ringing at the other side.
            QCOMPARE(f.a.stage(), CallStage::outgoing);
        }
    }

    // "Busy" and "No answer" keep the page 1.4 s (shortened here); any other
    // end closes at once. An end with an error shows it once.
    void closeTiming_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("pauses");
        QTest::newRow("busy") << "busy" << true;
        QTest::newRow("no answer") << "no_answer" << true;
        QTest::newRow("ended") << "ended" << false;
    }
    void closeTiming()
    {
        QFETCH(QString, reason);
        QFETCH(bool, pauses);
        CallPageFixture f;
        f.ring();
        CallScreen *page = f.open(f.aliceView, false);
        // Bob ends the call through signaling and not through his controller, so the test can
        // choose the reason freely. The call id is taken from alice's facts, where it must be set
        // by now.
        QCoro::Task<void> end = f.bobSignals.endCall(testRequests(), *f.a.call()->facts().callId, f.chat, reason);
        await(std::move(end));
        QTRY_COMPARE_WITH_TIMEOUT(f.a.stage(), CallStage::ended, 3000);
        // Timing starts once alice's controller has ended, not when bob sent the end, so the trip
        // through the server is left out. The limit of 600 ms leaves 200 ms below the 800 ms pause
        // for noticing the end late, and is still long enough for a page that closes at once.
        QElapsedTimer shown;
        shown.start();
        QTRY_VERIFY(!f.nav->isShown(page));
        if (pauses)
            QVERIFY2(shown.elapsed() >= 600, qPrintable(QString::number(shown.elapsed())));
        else
            QVERIFY2(shown.elapsed() < 600, qPrintable(QString::number(shown.elapsed())));
        // None of these ends carries an error text, so no snack bar may appear.
        QCOMPARE(f.snacks.count, 0);
    }

    // An end with an error text shows it in a snack bar once, however many
    // notifications find the call ended.
    void errorSnackShowsOnce()
    {
        CallPageFixture f;
        // Built by hand and given to bob's controller directly, without the server. It has no
        // session description, which goes unnoticed while ringing and makes the call fail only
        // when it is accepted.
        CallSignal offer;
        offer.id = 1;
        offer.callId = QStringLiteral("call-nosdp");
        offer.conversationId = f.chat;
        offer.fromUserId = f.alice;
        offer.toUserId = f.bob;
        offer.type = QStringLiteral("offer");
        offer.createdAt = QDateTime::currentDateTimeUtc();
        await(f.b.prepareIncoming(offer, std::nullopt, "Alice"));
        CallScreen *page = f.open(f.bobView, true);
        QTRY_VERIFY(f.visible(page, "acceptButton"));
        QTest::mouseClick(page->findChild<RoundAction *>("acceptButton"), Qt::LeftButton);
        QTRY_COMPARE(f.b.stage(), CallStage::ended);
        QTRY_VERIFY(!f.nav->isShown(page));
        // Leaves time for later notifications after the page has gone. A second bar raised by one
        // of them would be counted below.
        QTest::qWait(100);
        QCOMPARE(f.snacks.count, 1);
        // value(0) gives an empty string when the list is empty, so the comparison fails with a
        // message and does not stop the program.
        QCOMPARE(f.snacks.texts.value(0), QStringLiteral("Missing offer SDP"));
    }

    // A share the other side never took is told once, on the page open
    // when it lapsed or on the first one opened after it (a call restored
    // from the bubble), however many notifications follow.
    void unseenShareIsToldOnce_data()
    {
        QTest::addColumn<bool>("beforeThePage");
        QTest::newRow("while the page is open") << false;
        QTest::newRow("before the page opened") << true;
    }
    void unseenShareIsToldOnce()
    {
        QFETCH(bool, beforeThePage);
        CallPageFixture f;
        ScriptedCall call;
        call.shown = connectedVideo();
        call.shown.video = false;
        call.shown.screenSharing = true;
        // With beforeThePage the flag is already set when the page is built, so the page must read
        // it at opening without waiting for changed().
        call.shown.shareUnseen = beforeThePage;
        CallScreen *page = f.open(call, false);
        QTRY_VERIFY(page->isVisible());
        if (!beforeThePage) {
            // Shows first that sharing alone raises no notice, so the bar counted later can only
            // come from the flag.
            QTest::qWait(50);
            QCOMPARE(f.snacks.count, 0);
            call.shown.shareUnseen = true;
            Q_EMIT call.changed();
        }
        QTRY_COMPARE(f.snacks.count, 1);
        QCOMPARE(f.snacks.texts.value(0), QStringLiteral("The other side cannot see your screen."));
        // The page has to report that it told the user: shareUnseenShown() is what clears this
        // flag in the scripted call. The two signals after it then find nothing new to tell.
        QVERIFY(!call.shown.shareUnseen);
        Q_EMIT call.changed();
        Q_EMIT call.changed();
        QTest::qWait(100);
        QCOMPARE(f.snacks.count, 1);
    }

    // The page answers nothing by itself: a ringing call stays ringing
    // until Accept (the orchestration answers a call opened to answer).
    void pageAnswersNothingByItself()
    {
        CallPageFixture f;
        f.ring();
        CallScreen *page = f.open(f.bobView, true);
        QTRY_VERIFY(f.visible(page, "acceptButton"));
        // Ten times the fixture's clock step of 20 ms and five times its layout time, so anything
        // the page did on a timer of its own would have happened by now.
        QTest::qWait(200);
        QCOMPARE(f.b.stage(), CallStage::incoming);
    }

    // The page starts and stops no tone; a tap that answers, declines or
    // ends still silences the ringing, and a page alone starts none.
    void tapsSilenceTheRinging_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("accept") << "acceptButton";
        QTest::newRow("decline") << "declineButton";
    }
    void tapsSilenceTheRinging()
    {
        QFETCH(QString, button);
        // Replaces the players of the shared test service with plain RingtonePlayer objects, one
        // for each request, so that the test can ask them whether they are playing.
        testRingtones()->setPlayerFactory([](RingtoneService::Tone) -> QCoro::Task<RingtoneService::Player> {
            co_return std::make_shared<RingtonePlayer>();
        });
        // True if either tone is playing. A tone that has no player yet counts as silent.
        const auto sounding = [] {
            for (RingtoneService::Tone tone : {RingtoneService::Tone::ringtone, RingtoneService::Tone::ringback})
                if (RingtoneService::Player p = testRingtones()->player(tone); p && p->playing())
                    return true;
            return false;
        };
        {
            CallPageFixture f;
            f.ring();
            // Stops whatever ring() may have started, so the silence checked below says something
            // about the two pages alone.
            await(testRingtones()->stop());
            CallScreen *callee = f.open(f.bobView, true);
            f.open(f.aliceView, false);
            QTest::qWait(100);
            QVERIFY(!sounding());
            // The ringing is started by the test, since the pages start none. The check after it
            // makes sure there is really something for the tap to silence.
            await(testRingtones()->startIncoming());
            QVERIFY(sounding());
            QTRY_VERIFY(f.visible(callee, qPrintable(button)));
            QTest::mouseClick(callee->findChild<RoundAction *>(button), Qt::LeftButton);
            QTRY_VERIFY(!sounding());
        }
        testRingtones()->stop();
        // The service outlives this test, so the replacement factory is taken out again. That
        // happens after the inner scope, when the fixture and its calls are gone.
        testRingtones()->setPlayerFactory({});
    }
};

QTEST_MAIN(CallScreenTest)
#include "test_call_screen.moc"
