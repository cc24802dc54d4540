/*
 * Tests the full-screen viewer for pictures and videos together with the zoomable widget inside
 * it. The zoom tests send mouse and wheel events to the widget and compare its transformation with
 * worked-out values. The viewer tests fill in MediaViewerOptions, serve media from the dev server
 * and watch states that change as downloads and the player progress, so they mostly poll with a
 * time limit. All viewers share one cache, which has to be idle before its folder goes away.
 */
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include "widgets/navigator.h"
#include "seed_media.h"
#include "widgets/snack_bar.h"
#include "screens/media_viewer_screen.h"
#include "services/media/media_cache_service.h"
#include "services/media/media_save_service.h"
#include "widgets/chat/cached_chat_image.h"
#include "widgets/zoomable_image.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPushButton>
#include <QWheelEvent>

namespace {
// Wheel angles come in eighths of a degree and 120 is one usual notch, so positive notches turn
// away from the user. The event is delivered directly, and its effect is there when this returns.
void wheel(QWidget *target, QPointF pos, int notches)
{
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// Allows a hundredth of a pixel, since mapping a point through a matrix and its inverse leaves
// small rounding errors.
bool near(QPointF a, QPointF b)
{
    return std::abs(a.x() - b.x()) < 0.01 && std::abs(a.y() - b.y()) < 0.01;
}

ChatMessage imageMessage(qint64 id, const QString &attachment)
{
    ChatMessageData d;
    d.id = id;
    // The sender's id, which ownMessageReadsYou() compares with the id of the person viewing.
    d.userId = 2;
    d.type = "image";
    d.attachmentUrl = attachment;
    d.attachmentName = "photo.png";
    d.attachmentMime = "image/png";
    return ChatMessage(d);
}
} // namespace

class MediaViewerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
    DevService &server() { return m_env->server(); }
    QString url(const QString &path) const { return m_env->server().origin() + path; }

private Q_SLOTS:
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        m_dir = std::make_unique<QTemporaryDir>();
        // The cache uses a subfolder, so a test can put its downloads folder next to it in the
        // same temporary directory.
        testMediaCache()->setFolder(m_dir->path() + "/cache");
    }
    void cleanup()
    {
        // A fetch may outlive the viewer that started it. Waiting for it keeps it from writing
        // into a folder or asking a server that is being removed.
        QTRY_COMPARE(testMediaCache()->inFlightCount(), 0);
        testMediaCache()->setFolder({});
        m_dir.reset();
        m_env.reset();
    }

    // Zooming keeps the content point under the pointer in place, within
    // the scale range.
    void wheelZoomKeepsPointerPoint_data()
    {
        QTest::addColumn<QPointF>("pos");
        QTest::addColumn<QList<int>>("notches");
        QTest::addColumn<qreal>("scale");
        QTest::newRow("one notch in") << QPointF(100, 80) << QList<int>{1} << 1.2;
        // Each notch multiplies the scale by 1.2, so three of them give 1.2 * 1.2 * 1.2 = 1.728.
        QTest::newRow("in at two points") << QPointF(300, 200) << QList<int>{2, 1} << 1.728;
        // Thirty notches would be a scale of more than 200; it stops at the maximum given to the
        // widget.
        QTest::newRow("far in clamps at 4") << QPointF(50, 250) << QList<int>{30} << 4.0;
        // Five notches in reach about 2.49, still below the limit, so nothing is cut off and going
        // two back leaves exactly three.
        QTest::newRow("in then partly out") << QPointF(200, 150) << QList<int>{5, -2} << 1.728;
    }
    void wheelZoomKeepsPointerPoint()
    {
        QFETCH(QPointF, pos);
        QFETCH(QList<int>, notches);
        QFETCH(qreal, scale);
        auto *child = new QWidget;
        ZoomableImage zoom(child, 1.0, 4.0);
        zoom.resize(400, 300);
        zoom.show();
        for (int n : notches) {
            // Finds the content point under the pointer before the event. Afterwards the new
            // transformation has to map that same point back to the pointer.
            const QPointF content = zoom.transformation().inverted().map(pos);
            wheel(&zoom, pos, n);
            QVERIFY2(near(zoom.transformation().map(content), pos), "the point under the pointer moved");
        }
        QCOMPARE(zoom.scale(), scale);
        const QTransform t = zoom.transformation();
        // The child is really resized, not just painted larger. One notch at (100, 80) moves it by
        // 100 - 120 = -20 and 80 - 96 = -16, with a size of 480 by 360.
        QCOMPARE(child->geometry(), QRectF(t.dx(), t.dy(), 400 * scale, 300 * scale).toRect());
    }

    void zoomOutStopsAtFit()
    {
        ZoomableImage zoom(new QWidget, 1.0, 4.0);
        zoom.resize(400, 300);
        wheel(&zoom, QPointF(390, 290), 4);
        // Four notches give about 2.07.
        QVERIFY(zoom.scale() > 2);
        // Zooms out around a different corner and much further than needed. The result must still
        // be the identity: scale 1 with no offset left over from the two pointer positions.
        wheel(&zoom, QPointF(10, 10), -20);
        QCOMPARE(zoom.transformation(), QTransform());
    }

    void doubleClickZoomsAroundPointAndBack()
    {
        auto *child = new QWidget;
        ZoomableImage zoom(child, 1.0, 5.0);
        zoom.resize(400, 300);
        zoom.show();
        const QPoint at(120, 90);
        QTest::mouseDClick(&zoom, Qt::LeftButton, Qt::NoModifier, at);
        // The zoom is animated, so the scale and offset below are only final once the animation
        // has ended.
        QVERIFY(zoom.isAnimating());
        QTRY_VERIFY_WITH_TIMEOUT(!zoom.isAnimating(), 1000);
        QCOMPARE(zoom.scale(), ZoomableImage::kDoubleTapScale);
        QVERIFY(near(zoom.transformation().map(QPointF(at)), QPointF(at)));

        // While zoomed in, a double click anywhere goes back to fit; its position plays no part.
        QTest::mouseDClick(&zoom, Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
        QTRY_VERIFY_WITH_TIMEOUT(!zoom.isAnimating(), 1000);
        QCOMPARE(zoom.transformation(), QTransform());

        // Barely zoomed counts as at rest: the double click zooms in.
        zoom.setTransformation(QTransform(1.04, 0, 0, 1.04, -4, -3));
        QTest::mouseDClick(&zoom, Qt::LeftButton, Qt::NoModifier, at);
        QTRY_VERIFY_WITH_TIMEOUT(!zoom.isAnimating(), 1000);
        QCOMPARE(zoom.scale(), ZoomableImage::kDoubleTapScale);
    }

    void panStaysInsidePicture()
    {
        ZoomableImage zoom(new QWidget, 1.0, 4.0);
        zoom.resize(400, 300);
        zoom.show();
        // At scale 1 the child fills the widget exactly, so there is no room to drag it and the
        // transformation stays the identity.
        QTest::mousePress(&zoom, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
        QTest::mouseMove(&zoom, QPoint(300, 250));
        QTest::mouseRelease(&zoom, Qt::LeftButton, Qt::NoModifier, QPoint(300, 250));
        QCOMPARE(zoom.transformation(), QTransform()); // nothing to pan at fit

        zoom.setTransformation(QTransform(2, 0, 0, 2, -100, -100));
        QTest::mousePress(&zoom, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
        QTest::mouseMove(&zoom, QPoint(150, 100));
        QTest::mouseRelease(&zoom, Qt::LeftButton, Qt::NoModifier, QPoint(150, 100));
        // The pointer moved by (-50, -50), which takes the offset from -100 to -150 in both
        // directions; a drag is not scaled by the zoom.
        QCOMPARE(zoom.transformation(), QTransform(2, 0, 0, 2, -150, -150));
        zoom.setTransformation(QTransform(2, 0, 0, 2, 500, -1000));
        // At scale 2 the child is 800 by 600 in a 400 by 300 widget, so offsets may run from -400
        // to 0 and from -300 to 0. Thus 500 becomes 0 and -1000 becomes -300, and no empty edge
        // shows.
        QCOMPARE(zoom.transformation(), QTransform(2, 0, 0, 2, 0, -300));
    }

    void timeSubtitles_data()
    {
        QTest::addColumn<QDateTime>("t");
        QTest::addColumn<QString>("expected");
        const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
        QTest::newRow("today") << QDateTime(QDate(2026, 3, 10), QTime(8, 5)) << "today at 08:05";
        // Days are calendar days: this is only 12 hours and one minute before noon of the 10th,
        // yet it reads as yesterday.
        QTest::newRow("yesterday") << QDateTime(QDate(2026, 3, 9), QTime(23, 59)) << "yesterday at 23:59";
        // Day and month have no leading zero, while hours and minutes do.
        QTest::newRow("earlier") << QDateTime(QDate(2026, 3, 1), QTime(7, 30)) << "1/3/2026 at 07:30";
        QTest::newRow("later") << QDateTime(QDate(2026, 3, 11), QTime(9, 0)) << "11/3/2026 at 09:00";
    }
    void timeSubtitles()
    {
        QFETCH(QDateTime, t);
        QFETCH(QString, expected);
        // The current time is passed in to keep the result fixed. It has to be the same moment the
        // rows above were written for.
        QCOMPARE(MediaViewerScreen::timeSubtitle(t, QDateTime(QDate(2026, 3, 10), QTime(12, 0))), expected);
    }

    void positions_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << qint64(0) << "00:00";
        // Part seconds are dropped and not rounded: 75.9 s shows as 1 minute and 15 seconds.
        QTest::newRow("75 s") << qint64(75'900) << "01:15";
        QTest::newRow("negative") << qint64(-5000) << "00:00";
        // Two days would be 2880 minutes, but the value is capped at one day, 1440. Minutes do not
        // turn into hours.
        QTest::newRow("two days") << qint64(2 * 86'400'000LL) << "1440:00";
    }
    void positions()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, expected);
        QCOMPARE(MediaViewerScreen::formatPosition(ms), expected);
    }

    void ownMessageReadsYou()
    {
        const ChatMessage m = imageMessage(40, "/storage/demo/photo.png");
        // The third argument is the viewing user. It equals the message's sender here, so the name
        // becomes "You"; with 3 below, the title passed in is used.
        const auto mine = await(MediaViewerScreen::optionsFor(*testMediaCache(), m, 2, "Chat"));
        QVERIFY(mine);
        QCOMPARE(mine->senderName, QStringLiteral("You"));
        // The relative reference has been completed with the service's address.
        QCOMPARE(mine->url, url("/storage/demo/photo.png"));
        const auto theirs = await(MediaViewerScreen::optionsFor(*testMediaCache(), m, 3, "Chat"));
        QCOMPARE(theirs->senderName, QStringLiteral("Chat"));
        // A service message naming a local file opens nothing.
        QVERIFY(
            !await(MediaViewerScreen::optionsFor(*testMediaCache(), imageMessage(41, "/etc/hosts.png"), 3, "Chat")));
    }

    void cachedImageShowsAtOnceWithoutRequest()
    {
        server().putMedia("/attachments/1/photo.png", pngOf(Qt::darkGreen, QSize(40, 30)), "image/png");
        const QString u = url("/attachments/1/photo.png");
        await(testMediaCache()->ensureCached(u, ".jpg", QStringLiteral("photo.png")));
        // Forgets the request that filled the cache, so that the check at the end sees only what
        // the viewer asked for.
        server().http().clearRequests();

        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = u;
        o.fileName = "photo.png";
        MediaViewerScreen viewer(o);
        // Checked straight after construction, before the event loop runs again, so the cached
        // picture has to be in place without waiting.
        QVERIFY(!viewer.isLoading());
        QVERIFY(viewer.zoomable());
        QCOMPARE(viewer.zoomable()->maxScale(), MediaViewerScreen::kMaxScale);
        QVERIFY(viewer.findChild<FittedImageView *>());
        QVERIFY(server().http().requests().isEmpty());
    }

    // The result of saving is shown over the viewer, not left for the chat
    // screen underneath.
    void saveShowsSnackBarInViewer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::newRow("saved") << "/storage/demo/photo.png"
                               << "Image saved to Downloads";
        QTest::newRow("failed") << "/attachments/demo/gone.jpg"
                                << "Save failed: Download failed (404)";
    }
    void saveShowsSnackBarInViewer()
    {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QWidget window;
        window.resize(800, 600);
        auto *nav = new Navigator(&window);
        nav->resize(800, 600);
        nav->setRoot(new QWidget);
        window.show();

        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = url(path);
        o.fileName = "photo.png";
        // With a message set, saving goes through it, and its path decides whether the row ends in
        // a file or in a 404.
        o.message = imageMessage(77, path);
        o.downloadsFolder = m_dir->path() + "/downloads";
        auto *viewer = new MediaViewerScreen(o);
        nav->open(viewer);
        QCOMPARE(viewer->saveButton()->toolTip(), QStringLiteral("Save image"));
        viewer->saveButton()->click();
        // Saving runs in the background, so the bar appears some time after the click.
        QTRY_VERIFY(SnackBar::current(viewer));
        SnackBar *bar = SnackBar::current(viewer);
        QCOMPARE(bar->text(), text);
        QVERIFY(bar->isVisible());
        QCOMPARE(nav->top(), viewer);
        // On the viewer, above everything else it shows.
        QCOMPARE(bar->parentWidget(), viewer);
        QWidget *topmost = nullptr;
        // Qt keeps child widgets in stacking order with the last one on top, so the last child
        // that is not hidden is what the user sees above the rest.
        for (QObject *child : viewer->children())
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isHidden())
                topmost = w;
        QCOMPARE(topmost, bar);
        if (!text.startsWith("Save failed"))
            QVERIFY(QFileInfo::exists(m_dir->path() + "/downloads/photo.png"));
    }

    // Esc closes the viewer, even though the page beneath held the focus
    // when it opened.
    void escapeCloses()
    {
        QWidget window;
        window.resize(800, 600);
        auto *nav = new Navigator(&window);
        nav->resize(800, 600);
        auto *root = new QWidget;
        auto *field = new QLineEdit(root);
        nav->setRoot(root);
        window.show();
        // Keyboard focus is only given out in an active window; without this wait the focus checks
        // below could not succeed.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);

        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = url("/storage/demo/photo.png");
        o.fileName = "photo.png";
        auto *viewer = new MediaViewerScreen(o);
        nav->open(viewer);
        QCOMPARE(nav->top(), viewer);
        QTRY_VERIFY(QApplication::focusWidget() == viewer || viewer->isAncestorOf(QApplication::focusWidget()));
        // The key goes to whatever holds the focus, as a real key press would, so Escape has to
        // work from the viewer's inner widgets too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(nav->depth(), 1);
        QCOMPARE(nav->top(), root);
    }

    void brokenVideoShowsFailureAndRetries()
    {
        server().putMedia("/attachments/9/broken.mp4", QByteArray("this is not a video at all"), "video/mp4");
        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = url("/attachments/9/broken.mp4");
        o.fileName = "broken.mp4";
        o.isVideo = true;
        MediaViewerScreen viewer(o);
        viewer.resize(640, 480);
        viewer.show();
        QCOMPARE(viewer.saveButton()->toolTip(), QStringLiteral("Save video"));
        // Failure is only known once the media backend has given up on the data, so the limit is
        // generous.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isVideoFailed(), 40000);
        QVERIFY(!viewer.isVideoReady());
        QVERIFY(viewer.failureLabel()->isVisible());
        QCOMPARE(viewer.failureLabel()->text(), QStringLiteral("Could not play video"));
        // After a failure the viewer no longer holds a player.
        QVERIFY(!viewer.player());

        auto *retry = viewer.findChild<QPushButton *>("videoRetry");
        QVERIFY(retry);
        retry->click();
        // First the failure has to go away, which shows that the retry really starts over; the
        // same broken data then leads to the failure again.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.isVideoFailed(), 5000); // starting again
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isVideoFailed(), 40000);
        QVERIFY(viewer.failureLabel()->isVisible());
    }

    void workingVideoPlaysAndLoops()
    {
        server().putMedia("/attachments/10/clip.avi", devMjpegAvi(20, QSize(64, 48)), "video/x-msvideo");
        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = url("/attachments/10/clip.avi");
        o.fileName = "clip.avi";
        o.isVideo = true;
        MediaViewerScreen viewer(o);
        viewer.resize(640, 480);
        viewer.show();
        // Waits for either outcome, so a machine that cannot decode the clip is skipped below
        // instead of running into the time limit.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isVideoReady() || viewer.isVideoFailed(), 30000);
        NEED_OR_SKIP(!viewer.isVideoFailed(), QStringLiteral("a media backend that plays motion JPEG"));
        QVERIFY(viewer.player());
        QCOMPARE(viewer.player()->loops(), int(QMediaPlayer::Infinite));
        // Playback has started by itself; nothing was clicked before this.
        QCOMPARE(viewer.player()->playbackState(), QMediaPlayer::PlayingState);
        viewer.togglePlay();
        QCOMPARE(viewer.player()->playbackState(), QMediaPlayer::PausedState);
        QVERIFY(!viewer.failureLabel()->isVisible());
    }

    void closingWhileStartingIsSafe_data()
    {
        QTest::addColumn<int>("afterMs");
        QTest::newRow("during download") << 0;
        QTest::newRow("during player start") << 150;
    }
    void closingWhileStartingIsSafe()
    {
        QFETCH(int, afterMs);
        DevResponse slow = DevResponse::bytes(devMjpegAvi(10, QSize(32, 24)), "video/x-msvideo");
        slow.chunkSize = 2048;
        // With 0 ms the chunks are spaced 30 ms apart, so the download is still running when the
        // viewer is deleted. With 150 ms they arrive without a pause, which leaves time to get as
        // far as starting the player.
        slow.chunkDelayMs = afterMs == 0 ? 30 : 0;
        server().media.insert("/attachments/11/c.avi", slow);
        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = url("/attachments/11/c.avi");
        o.fileName = "c.avi";
        o.isVideo = true;
        auto *viewer = new MediaViewerScreen(o);
        viewer->show();
        QTest::qWait(afterMs);
        // Deleted directly, without a navigator, so whatever the viewer has started must cope with
        // its sudden end.
        delete viewer;
        QTest::qWait(600); // late downloads and player checks find nothing to touch
        // The download belongs to the shared cache and not to the viewer, so it has to come to its
        // own end.
        QTRY_COMPARE(testMediaCache()->inFlightCount(), 0);
    }

    void missingVideoFallsBackToNetworkThenFails()
    {
        MediaViewerOptions o;
        o.cache = testMediaCache();
        o.url = url("/attachments/demo/gone.mp4");
        o.fileName = "gone.mp4";
        o.isVideo = true;
        MediaViewerScreen viewer(o);
        viewer.show();
        // The viewer must not stay in its loading state when the file cannot be had; it has to end
        // in the visible failure.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isVideoFailed(), 40000);
        QVERIFY(viewer.failureLabel()->isVisible());
    }
};

QTEST_MAIN(MediaViewerTest)
#include "test_media_viewer.moc"
