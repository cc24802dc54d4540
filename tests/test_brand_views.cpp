/*
 * Draws the brand widgets into images and checks single pixels, size hints and path points against
 * values worked out from the design's proportions. The widgets are grabbed without being shown, so
 * each must first be given a size. The theme test changes the palette, font and style sheet of the
 * whole application; it is declared last and Qt Test runs slots in order, so the drawing tests
 * come before it.
 */
#include "theme/app_theme.h"
#include "widgets/brand_waves.h"
#include "widgets/premium_badge.h"
#include "widgets/yurntesk_logo.h"

#include <QApplication>
#include <QImage>
#include <QtTest>

#include <cmath>

namespace {
// An unshown widget has no layout to size it, so it takes its own size hint. The pixel positions
// in the tests assume one image pixel per logical pixel.
QImage shot(QWidget &w)
{
    w.resize(w.sizeHint());
    return w.grab().toImage();
}
} // namespace

class TestBrandViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void iconAssetAndFallback()
    {
        YurnTeskLogo real(YurnTeskLogoStyle::icon, 96);
        QVERIFY(real.iconLoaded());
        QCOMPARE(real.sizeHint(), QSize(96, 96));

        // A resource path that does not exist forces the painted fallback. It must claim the same
        // size as the real icon, so that layouts do not shift.
        YurnTeskLogo missing(YurnTeskLogoStyle::icon, 96, nullptr, QStringLiteral(":/images/no-such-icon.svg"));
        QVERIFY(!missing.iconLoaded());
        QCOMPARE(missing.sizeHint(), QSize(96, 96));
        const QImage img = shot(missing);
        // Blue disc near the rim, transparent outside the circle.
        QCOMPARE(QColor(img.pixel(48, 4)).name(), QStringLiteral("#2aabee"));
        QCOMPARE(qAlpha(img.pixel(1, 1)), 0);
        // White plane glyph somewhere in the middle.
        bool white = false;
        // Edges are antialiased and the glyph's exact place is not fixed, so the middle square is
        // searched until one pure white pixel turns up.
        for (int x = 30; x < 66 && !white; ++x)
            for (int y = 30; y < 66 && !white; ++y)
                white = QColor(img.pixel(x, y)) == QColor(Qt::white);
        QVERIFY(white);
    }

    void wordmarkSplitsAfterFourLetters()
    {
        QCOMPARE(YurnTeskLogo::firstRun(), QStringLiteral("Yurn"));
        QCOMPARE(YurnTeskLogo::secondRun(), QStringLiteral("Tesk"));
        YurnTeskLogo icon(YurnTeskLogoStyle::icon, 28);
        YurnTeskLogo wordmark(YurnTeskLogoStyle::wordmark, 28);
        YurnTeskLogo stacked(YurnTeskLogoStyle::stacked, 28);
        // The gap is 0.18 of the size: 0.18 * 28 = 5.04, rounded to 5. The wordmark must be wider
        // than icon plus gap, the stacked form taller than 33.
        QVERIFY(wordmark.sizeHint().width() > icon.sizeHint().width() + qRound(0.18 * 28));
        QCOMPARE(wordmark.sizeHint().height(), 28);
        QVERIFY(stacked.sizeHint().height() > 28 + qRound(0.18 * 28));
    }

    void wavePoints_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<qreal>("base");
        QTest::addColumn<qreal>("amplitude");
        QTest::newRow("back") << 0 << 0.42 << 0.12;
        QTest::newRow("middle") << 1 << 0.55 << 0.14;
        QTest::newRow("front") << 2 << 0.68 << 0.10;
    }
    void wavePoints()
    {
        QFETCH(int, index);
        QFETCH(qreal, base);
        QFETCH(qreal, amplitude);
        const BrandWaves::Wave wave = BrandWaves::waves().at(index);
        QCOMPARE(wave.base, base);
        QCOMPARE(wave.amplitude, amplitude);

        // Width and height differ so that swapped axes would show.
        const qreal w = 400, h = 200;
        const QPainterPath path = BrandWaves::wavePath(w, h, base, amplitude);
        // Elements: move (0,h), line (0,bh), curve to (w/2,bh), curve to (w,(b-0.4a)h), line (w,h).
        QCOMPARE(QPointF(path.elementAt(0)), QPointF(0, h));
        QCOMPARE(QPointF(path.elementAt(1)), QPointF(0, base * h));
        QCOMPARE(QPointF(path.pointAtPercent(0)), QPointF(0, h));
        // Each curve adds its control points as elements too, so the joints are searched for
        // instead of indexed. For the back wave they are (200, 84) and (400, 74.4), from (0.42 -
        // 0.4 * 0.12) * 200.
        bool middle = false, end = false;
        for (int i = 0; i < path.elementCount(); ++i) {
            const QPointF p = path.elementAt(i);
            middle = middle || (qFuzzyCompare(p.x(), w / 2) && qFuzzyCompare(p.y(), base * h));
            end = end || (qFuzzyCompare(p.x(), w) && qFuzzyCompare(p.y(), (base - 0.4 * amplitude) * h));
        }
        QVERIFY(middle);
        QVERIFY(end);
    }

    void frontWaveDrawnLast()
    {
        BrandWaves waves(100);
        waves.resize(400, 100);
        const QImage img = waves.grab().toImage();
        // Near the bottom all three overlap; the front wave, at 90 %, dominates.
        const QColor bottom(img.pixel(200, 98));
        // The margins are wide because the waves beneath still tint the pixel.
        QVERIFY(bottom.blue() > 200);
        QVERIFY(qAbs(bottom.red() - 0x2A) < 40);
        // Above the back wave nothing is painted.
        QCOMPARE(qAlpha(img.pixel(5, 2)), 0);
    }

    void badgeStar()
    {
        const QPainterPath star = VerifiedBadgePainter::starPath(20, 20);
        QCOMPARE(star.elementCount(), 33); // 32 points and the closing line
        QCOMPARE(QPointF(star.elementAt(0)), QPointF(10, 0));
        // The first inner point lies clockwise (to the right) of the top.
        const QPointF inner = star.elementAt(1);
        QVERIFY(inner.x() > 10);
        // The notches lie at 0.78 of the outer radius: 0.78 * 10 = 7.8.
        QVERIFY(qAbs(QLineF(QPointF(10, 10), inner).length() - 7.8) < 1e-9);

        const VerifiedBadgePainter plain;
        const VerifiedBadgePainter outlined(QColor(255, 255, 255, 89));
        // A repaint is due only when the outline differs; an equal colour in a new painter is no
        // change.
        QVERIFY(plain.shouldRepaint(outlined));
        QVERIFY(!outlined.shouldRepaint(VerifiedBadgePainter(QColor(255, 255, 255, 89))));

        PremiumBadge badge(15);
        // 15 for the star plus a gap of 4 on its left, hence the 4 added to x below.
        QCOMPARE(badge.sizeHint(), QSize(19, 15));
        const QImage img = shot(badge);
        QCOMPARE(qAlpha(img.pixel(1, 7)), 0); // the gap
        QCOMPARE(QColor(img.pixel(4 + 7, 2)).name(), QStringLiteral("#3a91ff"));
    }

    void themeApplies()
    {
        AppTheme::apply(*qApp);
        QCOMPARE(qApp->palette().color(QPalette::Window), QColor(0xF0, 0xF3, 0xF7));
        QCOMPARE(qApp->palette().color(QPalette::Text), QColor(0x1C, 0x23, 0x30));
        // Without the bundled font the family is left unchecked, so the test still passes there.
        if (AppTheme::ensureFont())
            QCOMPARE(qApp->font().family(), QStringLiteral("Inter"));
        QVERIFY(!qApp->styleSheet().isEmpty());
    }
};

// Widgets need a full QApplication, unlike tests that run without a GUI.
QTEST_MAIN(TestBrandViews)
#include "test_brand_views.moc"
