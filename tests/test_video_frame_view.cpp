// The video view: fit and crop, mirroring, bars, and repaints that stay
// inside the view.
#include "platform/webrtc_engine.h"
#include "widgets/video_frame_view.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

namespace {
// Left half red, right half blue, RGBX.
VideoFrame halves(QSize size)
{
    VideoFrame f{size, size.width() * 4, QByteArray(qsizetype(size.width()) * 4 * size.height(), '\0'), 0};
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            char *px = f.pixels.data() + y * f.stride + x * 4;
            px[x < size.width() / 2 ? 0 : 2] = char(255);
            px[3] = char(255);
        }
    return f;
}

class CountingParent : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        ++paints;
        QPainter(this).fillRect(rect(), QColor(0x20, 0x60, 0x20));
    }
};
} // namespace

class VideoFrameViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A 2:1 frame in a square view: fitted whole with black bars above and
    // below, or cropped to fill; mirroring swaps the sides.
    void placementAndMirroring_data()
    {
        QTest::addColumn<VideoFrameView::Fit>("fit");
        QTest::addColumn<bool>("mirrored");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QColor>("colour");
        using F = VideoFrameView::Fit;
        QTest::newRow("contain: bar above") << F::contain << false << QPoint(50, 5) << QColor(Qt::black);
        QTest::newRow("contain: left is red") << F::contain << false << QPoint(10, 50) << QColor(Qt::red);
        QTest::newRow("contain mirrored: left is blue") << F::contain << true << QPoint(10, 50) << QColor(Qt::blue);
        QTest::newRow("cover: no bar") << F::cover << false << QPoint(10, 3) << QColor(Qt::red);
        QTest::newRow("cover: right is blue") << F::cover << false << QPoint(90, 97) << QColor(Qt::blue);
        QTest::newRow("cover mirrored: right is red") << F::cover << true << QPoint(90, 50) << QColor(Qt::red);
    }
    void placementAndMirroring()
    {
        QFETCH(VideoFrameView::Fit, fit);
        QFETCH(bool, mirrored);
        QFETCH(QPoint, at);
        QFETCH(QColor, colour);
        VideoFrameSource source;
        source.push(halves(QSize(64, 32)));
        VideoFrameView view;
        view.resize(100, 100);
        view.setFit(fit);
        view.setMirrored(mirrored);
        view.setSource(&source);
        const QImage shot = view.grab().toImage();
        QCOMPARE(shot.pixelColor(at).rgb(), colour.rgb());
    }

    // The edge shade darkens the top and bottom of the picture, never its middle.
    void edgeShadeDarkensOnlyTheEdges()
    {
        VideoFrameSource source;
        VideoFrame white{QSize(40, 40), 160, QByteArray(160 * 40, char(255)), 0};
        source.push(white);
        VideoFrameView view;
        view.resize(300, 600);
        view.setSource(&source);
        view.setEdgeShade(true);
        const QImage shot = view.grab().toImage();
        QVERIFY(qGray(shot.pixel(150, 2)) < 200);
        QVERIFY(qGray(shot.pixel(150, 597)) < 200);
        QCOMPARE(shot.pixelColor(150, 300).rgb(), QColor(Qt::white).rgb());
    }

    // A new frame repaints the view alone; what lies behind it is not
    // painted again. A replaced source's frames do not reach the view.
    void framesRepaintOnlyTheirView()
    {
        CountingParent parent;
        parent.resize(300, 300);
        auto *view = new VideoFrameView(&parent);
        view->setGeometry(50, 50, 200, 150);
        VideoFrameSource first, second;
        view->setSource(&first);
        first.push(halves(QSize(64, 48)));
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        QTest::qWait(50);
        const int before = parent.paints;
        for (int i = 0; i < 5; ++i) {
            first.push(halves(QSize(64, 48)));
            QTest::qWait(20);
        }
        QCOMPARE(parent.paints, before);

        view->setSource(&second);
        QVERIFY(view->grab().toImage().pixelColor(100, 75) != QColor(Qt::red));
        first.push(halves(QSize(64, 48)));
        QCOMPARE(view->source(), &second);
        QVERIFY(view->grab().toImage().pixelColor(10, 75).rgb() != QColor(Qt::red).rgb());
    }
};

QTEST_MAIN(VideoFrameViewTest)
#include "test_video_frame_view.moc"
