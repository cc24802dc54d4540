/*
 * Qt Test suite for the minimised-call bubble, the overlay that hosts it, and the screen-share
 * source picker. It starts with table-driven checks of pure rules (corner bounds, dragging, status
 * text), then drives real widgets with synthetic mouse events and window resizes. The last overlay
 * tests run a whole call against a test server and a fake WebRTC engine, so the bubble appears
 * because call stage and minimised state change, not because a test creates it. State that settles
 * through the event loop is polled with the QTRY macros, while plain checks demand an immediate
 * effect.
 */
#include "widgets/call_bubble.h"
#include "app/call_pages.h"
#include "widgets/screen_share_source_picker.h"
#include "widgets/snack_bar.h"
#include "platform/errors.h"
#include "platform/webrtc_engine.h"
#include "providers/call_provider.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "widgets/call_pip_overlay.h"
#include "widgets/user_avatar.h"
#include "widgets/video_frame_view.h"

#include "support/fake_webrtc_engine.h"
#include "support/test_env.h"
#include "support/fixtures.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>

using Kind = CaptureSource::Kind;

namespace {
// Builds a picker entry whose id has the right prefix for its kind. Entries of the same kind share
// one id, so the tests tell them apart by name only.
CaptureSource source(const QString &name, Kind kind)
{
    return {kind == Kind::screen ? QStringLiteral("screen:0,0,640,480") : QStringLiteral("window:42"), name, kind, {}};
}
} // namespace

// Qt Test runs the private slots in declaration order and feeds each test from the slot of the
// same name ending in _data, once per row. The class has no fields: each test builds its own
// widgets and services, so tests can be added, moved or run alone.
class TestCallBubble : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void geometry_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("bottom");
        QTest::addColumn<int>("maxX");
        QTest::addColumn<int>("maxY");
        QTest::addColumn<QPoint>("start");
        // The bubble is 112 x 152 and keeps 8 px from the edges, so the largest corner is 1000 -
        // 112 - 8 = 880 by 700 - 152 - 8 = 540. The start corner sits 12 px from the right edge,
        // 1000 - 112 - 12 = 876, and 72 px down.
        QTest::newRow("1000x700, no insets") << QSize(1000, 700) << 0 << 0 << 880 << 540 << QPoint(876, 72);
        // The top inset pushes the start corner down, 72 + 24 = 96, and the bottom inset lowers
        // the limit, 540 - 30 = 510. Neither affects the horizontal values.
        QTest::newRow("insets") << QSize(1000, 700) << 24 << 30 << 880 << 510 << QPoint(876, 96);
        // 100 - 120 would give a limit of -20, so the limit is raised to the left margin of 8, and
        // the start corner is clamped to the same 8.
        QTest::newRow("narrower than 128") << QSize(100, 700) << 0 << 0 << 8 << 540 << QPoint(8, 72);
        // Too short for both bounds: the corner keeps to the top bound.
        QTest::newRow("too short") << QSize(400, 150) << 0 << 0 << 280 << 8 << QPoint(276, 8);
    }
    void geometry()
    {
        QFETCH(QSize, window);
        QFETCH(int, top);
        QFETCH(int, bottom);
        QFETCH(int, maxX);
        QFETCH(int, maxY);
        QFETCH(QPoint, start);
        const auto b = CallBubbleRules::bounds(window, top, bottom);
        QCOMPARE(b.maxX, maxX);
        QCOMPARE(b.maxY, maxY);
        // With no dragged corner, the start position is used, already clamped to the bounds.
        QCOMPARE(CallBubbleRules::shownCorner(b, std::nullopt, top), start);
    }

    void dragStopsAtEdges()
    {
        // These insets allow corners from (8, 28) to (880, 530): the top inset of 20 adds to the 8
        // px margin, and the bottom inset of 10 comes off 540.
        const auto b = CallBubbleRules::bounds(QSize(1000, 700), 20, 10);
        QCOMPARE(CallBubbleRules::dragged(b, QPoint(500, 300), QPoint(-900, -900)), QPoint(8, 28));
        QCOMPARE(CallBubbleRules::dragged(b, QPoint(500, 300), QPoint(900, 900)), QPoint(1000 - 120, 700 - 160 - 10));
        // A move that stays inside the bounds is applied unchanged: 500 + 5 and 300 - 7.
        QCOMPARE(CallBubbleRules::dragged(b, QPoint(500, 300), QPoint(5, -7)), QPoint(505, 293));
        // A dragged corner outside a shrunk window is clamped for the view
        // but kept, so it comes back when the window grows again.
        const auto small = CallBubbleRules::bounds(QSize(400, 300));
        // A 400 x 300 window allows at most 400 - 120 = 280 by 300 - 160 = 140, so both
        // coordinates are cut back here.
        QCOMPARE(CallBubbleRules::shownCorner(small, QPoint(800, 500)), QPoint(280, 140));
        QCOMPARE(CallBubbleRules::shownCorner(b, QPoint(800, 500)), QPoint(800, 500));
    }

    void statusTexts_data()
    {
        QTest::addColumn<bool>("sharing");
        QTest::addColumn<CallStage>("stage");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("text");
        // Sharing takes priority over the stage, so even a connected call with a running time
        // shows the sharing text.
        QTest::newRow("sharing wins") << true << CallStage::connected << 10LL << "Sharing screen";
        QTest::newRow("sharing outgoing") << true << CallStage::outgoing << 0LL << "Sharing screen";
        QTest::newRow("outgoing") << false << CallStage::outgoing << 0LL << QStringLiteral("Calling\u2026");
        QTest::newRow("connecting") << false << CallStage::connecting << 0LL << QStringLiteral("Connecting\u2026");
        QTest::newRow("connected") << false << CallStage::connected << 5LL << "0:05";
        // Minutes are not folded into hours: 75 * 60 + 3 seconds reads 75:03.
        QTest::newRow("75 min 3 s") << false << CallStage::connected << qint64(75 * 60 + 3) << "75:03";
        // The time stops at 24 hours, 1440 minutes, however large the elapsed value is.
        QTest::newRow("capped") << false << CallStage::connected << 999999LL << "1440:00";
        // A connection time ahead of the local clock gives a negative elapsed time, which is shown
        // as zero.
        QTest::newRow("negative") << false << CallStage::connected << -4LL << "0:00";
        // Stages without a text of their own fall back to the plain word.
        QTest::newRow("incoming") << false << CallStage::incoming << 0LL << "Call";
    }
    void statusTexts()
    {
        QFETCH(bool, sharing);
        QFETCH(CallStage, stage);
        QFETCH(qint64, elapsed);
        QFETCH(QString, text);
        QCOMPARE(CallBubbleRules::statusText(sharing, stage, elapsed), text);
    }

    // The bubble ticks only while connected, from the connection time.
    void tickerFollowsPhase()
    {
        QWidget host;
        host.resize(1000, 700);
        auto *bubble = new CallBubble(&host);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A frozen clock makes the elapsed time exact; with the real one, a slow run could read a
        // second more than expected.
        bubble->setClock([now] { return now; });
        CallSnapshot info;
        info.peerName = QStringLiteral("Bob");
        info.stage = CallStage::connecting;
        bubble->setSnapshot(info);
        QVERIFY(!bubble->tickerRunning());
        QCOMPARE(bubble->statusText(), QStringLiteral("Connecting\u2026"));
        info.stage = CallStage::connected;
        // Connected 63 seconds before the frozen now, hence 1:03 below.
        info.connectedAt = now.addSecs(-63);
        bubble->setSnapshot(info);
        QVERIFY(bubble->tickerRunning());
        QCOMPARE(bubble->statusText(), QStringLiteral("1:03"));
        // The connection time is still set in this snapshot, so the stage alone has to stop the
        // ticker and drop the time from the text.
        info.stage = CallStage::ended;
        bubble->setSnapshot(info);
        QVERIFY(!bubble->tickerRunning());
        QCOMPARE(bubble->statusText(), QStringLiteral("Call"));
    }

    // A press and release without movement restores; a drag moves the
    // bubble instead; the end button takes its own clicks.
    void tapDragAndEnd()
    {
        QWidget host;
        host.resize(1000, 700);
        // The host must be visible for its later resizes to reach it at once; Qt holds back resize
        // events for hidden widgets.
        host.show();
        auto *bubble = new CallBubble(&host);
        bubble->setSnapshot({});
        bubble->place();
        bubble->show();
        QCOMPARE(bubble->pos(), QPoint(876, 72));
        QSignalSpy taps(bubble, &CallBubble::tapped);
        QSignalSpy ends(bubble, &CallBubble::endRequested);
        QTest::mouseClick(bubble, Qt::LeftButton, {}, QPoint(40, 100));
        QCOMPARE(taps.size(), 1);

        QTest::mousePress(bubble, Qt::LeftButton, {}, QPoint(40, 100));
        // The event is built by hand so that its local point equals the press point and only the
        // global point moves, by (-500, 200). The bubble moves under the cursor while dragged, so
        // the drag has to be measured globally: (876, 72) becomes (376, 272).
        QMouseEvent move(QEvent::MouseMove, QPointF(40, 100), bubble->mapToGlobal(QPointF(-460, 300)), Qt::LeftButton,
                         Qt::LeftButton, {});
        QCoreApplication::sendEvent(bubble, &move);
        QTest::mouseRelease(bubble, Qt::LeftButton, {}, QPoint(40, 100));
        QCOMPARE(taps.size(), 1);
        QCOMPARE(bubble->pos(), QPoint(376, 272));
        // The dragged corner is stored apart from the shown position, which is what lets the
        // bubble return after the window shrinks and grows.
        QCOMPARE(bubble->wantedPosition(), std::optional<QPoint>(QPoint(376, 272)));
        // Shrinking the window clamps the bubble; growing brings it back.
        host.resize(300, 400);
        // The limits are now 300 - 120 = 180 and 400 - 160 = 240. Nothing calls place() here, so
        // the bubble has to follow its host's resize by itself.
        QCOMPARE(bubble->pos(), QPoint(180, 240));
        host.resize(1000, 700);
        QCOMPARE(bubble->pos(), QPoint(376, 272));

        QTest::mouseClick(bubble->endButton(), Qt::LeftButton);
        QCOMPARE(ends.size(), 1);
        QCOMPARE(taps.size(), 1);
    }

    void pickerSections_data()
    {
        QTest::addColumn<QList<CaptureSource>>("sources");
        QTest::addColumn<QStringList>("sections");
        // The window sits between the two screens on purpose: sources are grouped by kind, so
        // there are still just two sections, with screens first.
        QTest::newRow("both") << QList<CaptureSource>{source("Screen 1", Kind::screen), source("Editor", Kind::window),
                                                      source("Screen 2", Kind::screen)}
                              << QStringList{"Screens", "Windows"};
        QTest::newRow("only windows") << QList<CaptureSource>{source("Editor", Kind::window)} << QStringList{"Windows"};
        QTest::newRow("only screens") << QList<CaptureSource>{source("Screen 1", Kind::screen)}
                                      << QStringList{"Screens"};
    }
    void pickerSections()
    {
        QFETCH(QList<CaptureSource>, sources);
        QFETCH(QStringList, sections);
        QWidget window;
        window.resize(900, 700);
        window.show();
        auto *picker = new ScreenSharePicker(sources, &window);
        QCOMPARE(picker->sectionTitles(), sections);
        QCOMPARE(picker->thumbs().size(), sources.size());
        // At most 560 x 480, centred.
        QCOMPARE(picker->card()->geometry(), QRect(170, 110, 560, 480));
        window.resize(400, 300);
        // In a small window the card shrinks to keep 28 px free at each side and 40 px above and
        // below: 400 - 56 = 344 and 300 - 80 = 220.
        QCOMPARE(picker->card()->geometry(), QRect(28, 40, 344, 220));
        // Screens keep the engine's order.
        QCOMPARE(picker->thumbs().first()->source().name, sources.first().name);
        picker->finish(std::nullopt);
    }

    // What the picker returns and says for each way it can end.
    void pickerOutcomes_data()
    {
        QTest::addColumn<int>("way"); // 0 tile, 1 cancel, 2 outside, 3 empty, 4 failure
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("snack");
        QTest::newRow("tile") << 0 << "Editor"
                              << "";
        QTest::newRow("cancel") << 1 << ""
                                << "";
        QTest::newRow("tap outside") << 2 << ""
                                     << "";
        QTest::newRow("nothing to share") << 3 << ""
                                          << "No screen or window available to share";
        QTest::newRow("listing failed") << 4 << ""
                                        << "Could not list screens: no display";
    }
    void pickerOutcomes()
    {
        QFETCH(int, way);
        QFETCH(QString, chosen);
        QFETCH(QString, snack);
        QWidget window;
        window.resize(900, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Stands in for the engine's listing. The size check turns a wrong thumbnail request into
        // a listing failure, whose snack text then matches no row.
        CaptureSourceLister lister = [way](QSize size) -> QList<CaptureSource> {
            if (size != QSize(180, 112))
                throw AppError(QStringLiteral("wrong thumbnail size"));
            if (way == 3)
                return {};
            if (way == 4)
                throw AppError(QStringLiteral("no display"));
            return {source("Screen 1", Kind::screen), source("Editor", Kind::window)};
        };
        bool done = false;
        std::optional<CaptureSource> result;
        auto run = [&]() -> QCoro::Task<void> {
            result = co_await showScreenShareSourcePicker(&window, lister);
            done = true;
        };
        // A QCoro task starts running when called, so by the time this returns the picker is open,
        // or the flow has ended without one. The lambda and the locals it refers to must outlive
        // the coroutine, which the wait for done below ensures.
        run();
        auto *picker = window.findChild<ScreenSharePicker *>();
        if (way <= 2) {
            QVERIFY(picker);
            if (way == 0) {
                // The lister puts the window after the screen, so the last tile is Editor, the
                // name the row expects.
                SourceThumb *tile = picker->thumbs().last();
                QTest::mouseClick(tile, Qt::LeftButton);
            } else if (way == 1) {
                QTest::mouseClick(picker->findChild<QPushButton *>(QStringLiteral("pickerCancel")), Qt::LeftButton);
            } else {
                // The card starts at (170, 110) in this 900 x 700 window, so (5, 5) lands on the
                // picker outside it.
                QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(5, 5));
            }
        } else {
            QVERIFY(!picker);
        }
        QTRY_VERIFY(done);
        QCOMPARE(result ? result->name : QString(), chosen);
        SnackBar *bar = SnackBar::current(&window);
        QCOMPARE(bar ? bar->text() : QString(), snack);
    }

    // The overlay hosts a bubble only while a live call is minimised, at the
    // start corner of its own size, and a tap unfolds the call again.
    void overlayShowsBubbleForLiveMinimisedCall()
    {
        TestEnv env;
        DevService &s = env.server();
        const qint64 alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        const qint64 bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        const qint64 chat = s.chat.addConversation({alice, bob});
        ApiClient api;
        api.setTokenInMemory(s.issueToken(alice));
        CallSignalingService signaling(&api);
        WebRtcCallController call(&signaling, testCallEffects(),
                                  [] { return std::unique_ptr<WebRtcEngine>(std::make_unique<FakeWebRtcEngine>()); });
        call.setSelfUserLookup([alice] { return std::optional<qint64>(alice); });
        CallProvider calls(&signaling, &call, testCallEffects());
        // The page the bubble unfolds into; here it closes at once.
        int restored = 0;
        CallPages pages;
        pages.available = [] { return true; };
        pages.show = [&restored](CallPageRequest) -> QCoro::Task<void> {
            ++restored;
            co_return;
        };
        calls.coordinator().setPages(pages);
        QWidget window;
        window.resize(1000, 700);
        CallView &callView = calls;
        auto *overlay = new CallPipOverlay(&callView, new QWidget, &window);
        overlay->resize(1000, 700);
        window.show();

        calls.coordinator().setMinimized(true);
        QVERIFY(!overlay->bubble()); // idle: nothing to show
        // Unfolded again before the call starts, so the next check proves that a live call alone
        // brings up no bubble.
        calls.coordinator().setMinimized(false);
        await(call.startOutgoing(CallTarget{chat, bob, QStringLiteral("Bob"), std::nullopt, false}));
        QTRY_COMPARE(call.stage(), CallStage::outgoing);
        QVERIFY(!overlay->bubble());
        calls.coordinator().setMinimized(true);
        QTRY_VERIFY(overlay->bubble() && overlay->bubble()->isVisible());
        QCOMPARE(overlay->bubble()->geometry(), QRect(876, 72, 112, 152));
        QCOMPARE(overlay->bubble()->statusText(), QStringLiteral("Calling\u2026"));
        // childAt returns the innermost widget that accepts the mouse, so getting the bubble
        // itself means none of its children would swallow a tap at this spot.
        QCOMPARE(overlay->childAt(QPoint(900, 150)), overlay->bubble());
        QTest::mouseClick(overlay->bubble(), Qt::LeftButton, {}, QPoint(40, 100));
        QVERIFY(!calls.coordinator().minimized());
        QCOMPARE(restored, 1);
        QTRY_VERIFY(!overlay->bubble());
        await(call.reset());
    }

    // A video call's bubble shows the other side's video once its first
    // frame is in and the call is connecting or connected, and the avatar
    // before that.
    void overlayShowsRemoteVideoFromTheFirstFrame()
    {
        TestEnv env;
        DevService &s = env.server();
        const qint64 alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        const qint64 bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        const qint64 chat = s.chat.addConversation({alice, bob});
        ApiClient api;
        api.setTokenInMemory(s.issueToken(alice));
        CallSignalingService signaling(&api);
        FakeWebRtcEngine *engine = nullptr;
        // The controller owns the engine; the raw pointer is kept only to reach the fake peer. It
        // stays null until the factory runs, so it must not be used before the call has started.
        WebRtcCallController call(&signaling, testCallEffects(), [&engine] {
            auto e = std::make_unique<FakeWebRtcEngine>();
            engine = e.get();
            return std::unique_ptr<WebRtcEngine>(std::move(e));
        });
        call.setSelfUserLookup([alice] { return std::optional<qint64>(alice); });
        CallProvider calls(&signaling, &call, testCallEffects());
        QWidget window;
        window.resize(800, 600);
        CallView &callView = calls;
        auto *overlay = new CallPipOverlay(&callView, new QWidget, &window);
        overlay->resize(800, 600);
        window.show();

        await(call.startOutgoing(CallTarget{chat, bob, QStringLiteral("Bob"), std::nullopt, true}));
        calls.coordinator().setMinimized(true);
        QTRY_VERIFY(overlay->bubble() && overlay->bubble()->isVisible());
        QVERIFY(!overlay->bubble()->backgroundView());
        // The other party of a live call shows as online.
        QVERIFY(overlay->bubble()->findChild<UserAvatar *>()->online());

        RemoteTrack *remote = engine->lastPeer->addRemoteTrack(MediaKind::Video);
        // An absence cannot be polled for, so the event loop gets some time in which a premature
        // video view would show up.
        QTest::qWait(50);
        QVERIFY(!overlay->bubble()->backgroundView()); // no frame yet
        VideoFrame frame;
        // A stride of 16 bytes over 2 rows gives the 32 bytes below. All bytes are equal, so the
        // picture has one even tone and brightness differences in the later grab come from what is
        // painted over it.
        frame.size = QSize(4, 2);
        frame.stride = 16;
        frame.pixels = QByteArray(32, char(0x7f));
        remote->frames()->push(frame);
        // Still calling: the picture waits for the connection.
        QTRY_VERIFY(call.call()->media().remoteFirstFrame());
        QTest::qWait(50);
        QVERIFY(!overlay->bubble()->backgroundView());
        // The frame has already arrived, so the change of stage alone must bring up the video,
        // with no further frame pushed.
        engine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        QTRY_COMPARE(call.stage(), CallStage::connected);
        QTRY_VERIFY(qobject_cast<VideoFrameView *>(overlay->bubble()->backgroundView()));
        auto *view = qobject_cast<VideoFrameView *>(overlay->bubble()->backgroundView());
        QCOMPARE(view->source(), call.call()->media().remoteRenderer());
        QCOMPARE(view->geometry(), overlay->bubble()->rect());
        // The video keeps to the card's rounded corners.
        QVERIFY(!view->mask().contains(QPoint(1, 1)));
        QVERIFY(!view->mask().contains(QPoint(view->width() - 2, view->height() - 2)));
        QVERIFY(view->mask().contains(view->rect().center()));
        // Name, status and end button stay over the video: the end disc is
        // red and the strip under the texts darker than the picture.
        CallBubble *bubble = overlay->bubble();
        const QImage shot = bubble->grab().toImage();
        const QPoint disc = bubble->endButton()->geometry().center();
        // Widget coordinates are logical while the grabbed image is in device pixels, so each
        // point is scaled by the pixel ratio; without that the samples would miss on high-DPI
        // screens.
        const QColor atDisc = shot.pixelColor(disc * shot.devicePixelRatio());
        QVERIFY2(atDisc.red() > 180 && atDisc.green() < 120, qPrintable(atDisc.name()));
        // Off the text, inside the rounded corners.
        const int x = bubble->width() - 20;
        const QColor middle = shot.pixelColor(QPoint(x, bubble->height() / 2) * shot.devicePixelRatio());
        const QColor bottom = shot.pixelColor(QPoint(x, bubble->height() - 4) * shot.devicePixelRatio());
        // The strip must be more than 40 of 255 brightness levels darker: with a middle of 127,
        // the bottom has to be below 87.
        QVERIFY2(bottom.value() + 40 < middle.value(), qPrintable(bottom.name() + " " + middle.name()));
        await(call.reset());
    }

    void captureIds()
    {
        // Building an id and parsing it back must give the same area; the offset of 1280 shows
        // that the position survives as well as the size.
        const auto screen = CaptureSources::parseId(CaptureSources::screenId(QRect(1280, 0, 1920, 1080)));
        QVERIFY(screen && screen->kind == Kind::screen && screen->area == QRect(1280, 0, 1920, 1080));
        const auto window = CaptureSources::parseId(CaptureSources::windowId(0x3a00007));
        QVERIFY(window && window->kind == Kind::window && window->windowId == 0x3a00007u);
        // Refused ids include a missing or zero-width area, text in place of numbers, a negative
        // origin, a fifth number, window 0 and an unknown prefix. The id doubles as the failure
        // message, so a broken case names itself.
        for (const char *bad : {"", "screen:", "screen:0,0,0,10", "screen:a,b,c,d", "screen:-5,0,10,10", "window:0",
                                "window:x", "file:/etc/passwd", "screen:0,0,10,10,5"})
            QVERIFY2(!CaptureSources::parseId(QString::fromLatin1(bad)), bad);
    }
};

// Supplies main() with an application object, which the widgets need before they can be created.
// The moc include after it is required because the Q_OBJECT class is defined in a source file, not
// a header.
QTEST_MAIN(TestCallBubble)
#include "test_call_bubble.moc"
