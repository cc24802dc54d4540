/*
 * Paints a stack of translucent waves across the full width of a fixed-height strip. Each paint
 * builds the paths anew from fractions of the widget's current size, so a resize leaves no stale
 * geometry behind.
 */
#include "widgets/brand_waves.h"

#include "theme/app_theme.h"

#include <QPainter>

namespace {
QColor withOpacity(QColor c, qreal opacity)
{
    c.setAlphaF(float(opacity));
    return c;
}
} // namespace

BrandWaves::BrandWaves(qreal height, QWidget *parent) : QWidget(parent), m_height(height)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(qMax(0, qRound(height)));
}

void BrandWaves::setWaveHeight(qreal height)
{
    m_height = height;
    setFixedHeight(qMax(0, qRound(height)));
    update();
}

QList<BrandWaves::Wave> BrandWaves::waves()
{
    return {
        {withOpacity(AppTheme::waveLight, 0.55), 0.42, 0.12},
        {withOpacity(AppTheme::waveMid, 0.65), 0.55, 0.14},
        {withOpacity(AppTheme::primary, 0.90), 0.68, 0.10},
    };
}

QPainterPath BrandWaves::wavePath(qreal w, qreal h, qreal b, qreal a)
{
    QPainterPath path;
    path.moveTo(0, h);
    path.lineTo(0, b * h);
    // With h 100, b 0.42 and a 0.12 the edge starts at y 42, is pulled up towards 30, crosses 42
    // at mid-width, is pulled down towards 54 and ends at 37.2.
    path.quadTo(0.25 * w, (b - a) * h, 0.5 * w, b * h);
    path.quadTo(0.75 * w, (b + a) * h, w, (b - 0.4 * a) * h);
    path.lineTo(w, h);
    path.closeSubpath();
    return path;
}

QSize BrandWaves::sizeHint() const
{
    return {400, qRound(m_height)};
}

void BrandWaves::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const qreal h = height();
    for (const Wave &wave : waves())
        p.fillPath(wavePath(w, h, wave.base, wave.amplitude), wave.color);
}
