/*
 * Draws a blue sixteen-pointed star with a check mark, and wraps it in a small fixed-size widget.
 * The painter scales its shapes from the given size, while the widget adds a gap on the left and
 * picks the outline for accent backgrounds.
 */
#include "widgets/premium_badge.h"

#include "theme/app_theme.h"

#include <QPainter>

#include <cmath>

QPainterPath VerifiedBadgePainter::starPath(qreal w, qreal h)
{
    const QPointF c(w / 2, h / 2);
    const qreal outer = w / 2;
    const qreal inner = 0.78 * w / 2;
    // Angle 0 is straight up; screen y grows downwards, so clockwise is +x first.
    auto at = [&](qreal radius, qreal turns) {
        const qreal a = turns * 2 * M_PI;
        return QPointF(c.x() + radius * std::sin(a), c.y() - radius * std::cos(a));
    };
    QPainterPath path;
    // Each turn adds an outer point and the inner one half a step later. With w = h = 20 the
    // centre is (10, 10): i = 0 gives (10, 0), and i = 4 is a quarter turn, giving (20, 10).
    for (int i = 0; i < 16; ++i) {
        const QPointF o = at(outer, i / 16.0);
        if (i == 0)
            path.moveTo(o);
        else
            path.lineTo(o);
        path.lineTo(at(inner, (i + 0.5) / 16.0));
    }
    path.closeSubpath();
    return path;
}

void VerifiedBadgePainter::paint(QPainter &p, const QSizeF &size) const
{
    const qreal w = size.width();
    const qreal h = size.height();
    const QPainterPath star = starPath(w, h);
    // Pen, brush and render hint are changed below; save() and restore() keep that from the
    // caller's painter.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(star, AppTheme::badgeBlue);
    if (m_outline) {
        p.setPen(QPen(*m_outline, 0.8));
        p.setBrush(Qt::NoBrush);
        p.drawPath(star);
    }
    QPainterPath check;
    check.moveTo(0.28 * w, 0.52 * h);
    check.lineTo(0.44 * w, 0.68 * h);
    check.lineTo(0.74 * w, 0.34 * h);
    p.setPen(QPen(AppTheme::onAccent, 0.14 * w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
    p.restore();
}

PremiumBadge::PremiumBadge(qreal size, bool onAccent, QWidget *parent)
    : QWidget(parent)
    , m_size(size)
    , m_onAccent(onAccent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

void PremiumBadge::setOnAccent(bool onAccent)
{
    if (onAccent == m_onAccent)
        return;
    m_onAccent = onAccent;
    update();
}

QSize PremiumBadge::sizeHint() const
{
    // Rounded up so that a fractional size isn't clipped: 15 gives 19 x 15, and 15.5 gives 20 x
    // 16.
    return {kGap + qCeil(m_size), qCeil(m_size)};
}

void PremiumBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.translate(kGap, 0);
    const std::optional<QColor> outline =
        m_onAccent ? std::optional<QColor>(AppTheme::whiteAt(qRound(0.35 * 255))) : std::nullopt;
    VerifiedBadgePainter(outline).paint(p, QSizeF(m_size, m_size));
}
