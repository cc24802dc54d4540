/*
 * Draws a product icon clipped to a circle, alone or with the two-coloured product name beside or
 * below it, in a widget of fixed size. The constructor loads the icon once, as SVG or as pixmap,
 * and painting uses whichever loaded, or a drawn shape when neither did. Measuring and painting
 * share one font and one gap factor, so the size fixed at construction fits what paintEvent draws.
 */
#include "widgets/yurntesk_logo.h"

#include "theme/app_theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

YurnTeskLogo::YurnTeskLogo(YurnTeskLogoStyle style, qreal size, QWidget *parent, const QString &iconPath)
    : QWidget(parent)
    , m_style(style)
    , m_size(size)
{
    setAttribute(Qt::WA_TranslucentBackground);
    if (iconPath.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        // The renderer is kept only after a successful load, so a non-null m_renderer means there
        // is something to draw. A broken SVG is not tried as a pixmap: m_raster stays null too,
        // and paintIcon draws the fallback.
        auto *renderer = new QSvgRenderer(this);
        if (renderer->load(iconPath) && renderer->isValid())
            m_renderer = renderer;
        else
            delete renderer;
    } else {
        m_raster.load(iconPath);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

bool YurnTeskLogo::iconLoaded() const
{
    return m_renderer || !m_raster.isNull();
}

QString YurnTeskLogo::firstRun()
{
    return QString::fromLatin1(kProductName).left(kFirstRunLength);
}

QString YurnTeskLogo::secondRun()
{
    return QString::fromLatin1(kProductName).mid(kFirstRunLength);
}

QFont YurnTeskLogo::nameFont() const
{
    QFont f = AppTheme::font(0.42 * m_size, 800);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    return f;
}

QSizeF YurnTeskLogo::nameSize() const
{
    const QFontMetricsF fm(nameFont());
    return {fm.horizontalAdvance(QString::fromLatin1(kProductName)), fm.height()};
}

QSize YurnTeskLogo::sizeHint() const
{
    // paintEvent repeats this factor, so change both together or the name no longer fits the fixed
    // size. At size 96 the gap is 17.28; rounding the sums up keeps such fractions from being cut
    // off.
    const qreal gap = 0.18 * m_size;
    const QSizeF name = nameSize();
    switch (m_style) {
    case YurnTeskLogoStyle::icon: return {qCeil(m_size), qCeil(m_size)};
    case YurnTeskLogoStyle::wordmark: return {qCeil(m_size + gap + name.width()), qCeil(qMax(m_size, name.height()))};
    case YurnTeskLogoStyle::stacked: return {qCeil(qMax(m_size, name.width())), qCeil(m_size + gap + name.height())};
    }
    return {};
}

void YurnTeskLogo::paintIcon(QPainter &p, const QRectF &rect) const
{
    // The circular clip must not outlive this call, or it would cut off the name painted next.
    p.save();
    QPainterPath circle;
    circle.addEllipse(rect);
    p.setClipPath(circle);
    if (m_renderer) {
        m_renderer->render(&p, rect);
    } else if (!m_raster.isNull()) {
        p.drawPixmap(rect, m_raster, QRectF(m_raster.rect()));
    } else {
        // Missing asset: a blue disc with a white paper plane, 0.45 x size.
        p.fillPath(circle, AppTheme::primary);
        // For a rect 96 wide, g is 43.2 and the box starts 26.4 from the left edge, which centres
        // it.
        const qreal g = 0.45 * rect.width();
        const QRectF box(rect.center().x() - g / 2, rect.center().y() - g / 2, g, g);
        QPainterPath plane;
        plane.moveTo(box.left(), box.top() + 0.42 * g);
        plane.lineTo(box.right(), box.top());
        plane.lineTo(box.left() + 0.62 * g, box.bottom());
        plane.lineTo(box.left() + 0.45 * g, box.top() + 0.58 * g);
        plane.closeSubpath();
        p.setPen(Qt::NoPen);
        p.fillPath(plane, AppTheme::onAccent);
    }
    p.restore();
}

void YurnTeskLogo::paintName(QPainter &p, const QPointF &topLeft) const
{
    const QFont f = nameFont();
    const QFontMetricsF fm(f);
    p.setFont(f);
    // drawText takes the baseline, not the top of the text, so the ascent is added.
    const qreal baseline = topLeft.y() + fm.ascent();
    p.setPen(AppTheme::textColor);
    p.drawText(QPointF(topLeft.x(), baseline), firstRun());
    p.setPen(AppTheme::primary);
    // The second run starts where the advance of the first ends, so the two read as one word.
    p.drawText(QPointF(topLeft.x() + fm.horizontalAdvance(firstRun()), baseline), secondRun());
}

void YurnTeskLogo::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal gap = 0.18 * m_size;
    const QSizeF name = nameSize();
    switch (m_style) {
    case YurnTeskLogoStyle::icon: paintIcon(p, QRectF(0, 0, m_size, m_size)); break;
    case YurnTeskLogoStyle::wordmark: {
        const qreal h = height();
        paintIcon(p, QRectF(0, (h - m_size) / 2, m_size, m_size));
        paintName(p, QPointF(m_size + gap, (h - name.height()) / 2));
        break;
    }
    case YurnTeskLogoStyle::stacked: {
        const qreal w = width();
        paintIcon(p, QRectF((w - m_size) / 2, 0, m_size, m_size));
        paintName(p, QPointF((w - name.width()) / 2, m_size + gap));
        break;
    }
    }
}
