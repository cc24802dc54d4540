#include "theme/icons.h"

#include <QImage>
#include <QPainter>
#include <QTest>

Q_DECLARE_METATYPE(Icon)

namespace {
QImage blank(int side, const QColor &fill = Qt::transparent)
{
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(fill);
    return img;
}

struct Ink {
    int inside = 0;
    int outside = 0;
    int opaque = 0;
    int opaqueInColour = 0;
};

// Counts the painted pixels in and around `box` and how many of the solid
// ones are `color`.
Ink inkOf(const QImage &img, const QRect &box, const QColor &color)
{
    Ink ink;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = QColor::fromRgba(img.pixel(x, y));
            if (c.alpha() == 0)
                continue;
            (box.contains(x, y) ? ink.inside : ink.outside)++;
            if (c.alpha() == 255) {
                ++ink.opaque;
                if (qAbs(c.red() - color.red()) + qAbs(c.green() - color.green()) + qAbs(c.blue() - color.blue()) < 24)
                    ++ink.opaqueInColour;
            }
        }
    }
    return ink;
}
} // namespace

class TestIcons : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyIconPaintsInsideItsBox_data();
    void everyIconPaintsInsideItsBox();
    void paintingLeavesThePainterAndTheBackgroundAlone();
    void pixmapsAreCachedPerKey();
    void iconsFadeWhenDisabled();
};

void TestIcons::everyIconPaintsInsideItsBox_data()
{
    QTest::addColumn<Icon>("icon");
    QTest::addColumn<int>("side");
    for (Icon icon : allIcons()) {
        for (int side : {12, 20, 48})
            QTest::addRow("%d@%d", int(icon), side) << icon << side;
    }
}

void TestIcons::everyIconPaintsInsideItsBox()
{
    QFETCH(Icon, icon);
    QFETCH(int, side);
    const QColor color(0x20, 0x60, 0xC0);
    // The box sits in the middle of an image three times its size, so ink
    // drawn off the box (a wrong grid, a missing translate) is seen.
    QImage img = blank(side * 3);
    {
        QPainter p(&img);
        paintIcon(p, icon, QRectF(side, side, side, side), color);
    }
    // Round strokes, and the optical overhang of the play mark and the
    // second tick, may reach a little past the box edge.
    const int slack = qMax(2, side / 12);
    const Ink ink = inkOf(img, QRect(side - slack, side - slack, side + 2 * slack, side + 2 * slack), color);
    QVERIFY2(ink.inside >= side / 2, qPrintable(QStringLiteral("only %1 pixels painted").arg(ink.inside)));
    QCOMPARE(ink.outside, 0);
    // Drawn in the colour asked for (white details aside), at sizes where
    // some pixels are fully covered.
    if (side >= 20 && ink.opaque > 0)
        QVERIFY2(ink.opaqueInColour * 2 >= ink.opaque,
                 qPrintable(QStringLiteral("%1 of %2 solid pixels in colour").arg(ink.opaqueInColour).arg(ink.opaque)));
}

void TestIcons::paintingLeavesThePainterAndTheBackgroundAlone()
{
    for (Icon icon : allIcons()) {
        QImage img = blank(40, Qt::white);
        QPainter p(&img);
        p.setPen(QPen(Qt::red, 3));
        p.setBrush(Qt::green);
        p.translate(3, 4);
        p.setRenderHint(QPainter::Antialiasing, false);
        paintIcon(p, icon, QRectF(4, 4, 28, 28), Qt::blue);
        QCOMPARE(p.pen(), QPen(Qt::red, 3));
        QCOMPARE(p.brush(), QBrush(Qt::green));
        QCOMPARE(p.transform(), QTransform::fromTranslate(3, 4));
        QVERIFY(!p.testRenderHint(QPainter::Antialiasing));
        QCOMPARE(p.compositionMode(), QPainter::CompositionMode_SourceOver);
        p.end();
        // An icon with a hole shows what lies under it; it never erases.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                QVERIFY2(qAlpha(img.pixel(x, y)) == 255,
                         qPrintable(QStringLiteral("icon %1 erased the background").arg(int(icon))));
    }
}

void TestIcons::pixmapsAreCachedPerKey()
{
    const QPixmap a = iconPixmap(Icon::send, Qt::white, 22, 2.0);
    QCOMPARE(a.size(), QSize(44, 44));
    QCOMPARE(a.devicePixelRatio(), 2.0);
    QCOMPARE(iconPixmap(Icon::send, Qt::white, 22, 2.0).cacheKey(), a.cacheKey());
    QCOMPARE(iconPixmap(Icon::send, QColor(255, 255, 255), 22, 2.0).cacheKey(), a.cacheKey());

    // Any part of the key that differs gives another pixmap.
    QVERIFY(iconPixmap(Icon::mic, Qt::white, 22, 2.0).cacheKey() != a.cacheKey());
    QVERIFY(iconPixmap(Icon::send, Qt::black, 22, 2.0).cacheKey() != a.cacheKey());
    QVERIFY(iconPixmap(Icon::send, Qt::white, 24, 2.0).cacheKey() != a.cacheKey());
    const QPixmap single = iconPixmap(Icon::send, Qt::white, 22, 1.0);
    QVERIFY(single.cacheKey() != a.cacheKey());
    QCOMPARE(single.size(), QSize(22, 22));
    QCOMPARE(iconPixmap(Icon::send, Qt::white, 22, 1.5).size(), QSize(33, 33));

    // The pixmap holds the same drawing as painting the icon by hand.
    QImage byHand = blank(44);
    byHand.setDevicePixelRatio(2.0);
    {
        QPainter p(&byHand);
        paintIcon(p, Icon::send, QRectF(0, 0, 22, 22), Qt::white);
    }
    QCOMPARE(a.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), byHand);

    // Icons are cached too, and built on the cached pixmap.
    const QIcon icon = makeIcon(Icon::send, Qt::white, 22);
    QCOMPARE(makeIcon(Icon::send, Qt::white, 22).cacheKey(), icon.cacheKey());
    QVERIFY(makeIcon(Icon::send, Qt::black, 22).cacheKey() != icon.cacheKey());

    // Many colours (a caller animating one) do not grow the cache without
    // end, and a key asked for again after that is drawn anew, the same.
    for (int i = 0; i < 2000; ++i)
        iconPixmap(Icon::dotsVertical, QColor::fromRgb(i % 256, i / 256, 0), 16);
    QCOMPARE(iconPixmap(Icon::send, Qt::white, 22, 2.0).toImage(), a.toImage());
}

void TestIcons::iconsFadeWhenDisabled()
{
    const QIcon icon = makeIcon(Icon::close, Qt::black, 20);
    const QImage normal = icon.pixmap(QSize(20, 20), 2.0, QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(QSize(20, 20), 2.0, QIcon::Disabled).toImage();
    QCOMPARE(disabled.size(), normal.size());
    int strongest = 0;
    int strongestDisabled = 0;
    for (int y = 0; y < normal.height(); ++y) {
        for (int x = 0; x < normal.width(); ++x) {
            strongest = qMax(strongest, qAlpha(normal.pixel(x, y)));
            strongestDisabled = qMax(strongestDisabled, qAlpha(disabled.pixel(x, y)));
        }
    }
    QCOMPARE(strongest, 255);
    // The same drawing at about 38 % opacity.
    QVERIFY2(strongestDisabled > 80 && strongestDisabled < 110, qPrintable(QString::number(strongestDisabled)));
}

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
