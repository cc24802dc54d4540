/*
 * Paints the doodle background behind the chat and holds one child widget on top of it. The work
 * is cached in two steps: one pattern cell is stroked into a shared pixmap, then fill, dots and
 * repeated cells are combined into a background of the widget's size, which a paint event copies
 * to the screen. ChatDoodlePainter::paint goes without these caches, stroking each cell directly
 * and leaving the fill to its caller.
 */
#include "widgets/chat/chat_wallpaper.h"

#include "theme/chat_colors.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr qreal kDesignGrid = 120.0;

// Positions are fractions of the area while radii are fixed: on 400 x 800 the first dot lies at
// (48, 144) with radius 1. Since they depend on the full size, the dots can't be part of the
// repeated cell.
void drawDots(QPainter &p, const QSizeF &size)
{
    struct Dot {
        qreal fx, fy, r;
        QColor color;
    };
    static const Dot dots[] = {{0.12, 0.18, 1.0, ChatColors::wallpaperGlint},
                               {0.72, 0.42, 1.2, ChatColors::wallpaperSpeck},
                               {0.38, 0.78, 1.0, ChatColors::wallpaperGlintSoft},
                               {0.88, 0.12, 1.5, ChatColors::wallpaperSpeckDark}};
    p.setPen(Qt::NoPen);
    for (const Dot &d : dots) {
        p.setBrush(d.color);
        p.drawEllipse(QPointF(d.fx * size.width(), d.fy * size.height()), d.r, d.r);
    }
}

QPen strokePen()
{
    QPen pen(ChatColors::wallpaperStroke, 1.2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// The design uses a 120-unit grid. For a 160 cell s is 160 / 120 = 1.33, so (18, 28) lands about
// (24, 37.3) from the cell's corner. The caller sets pen and brush.
void drawTile(QPainter &p, qreal x, qreal y, qreal s)
{
    auto pt = [&](qreal a, qreal b) { return QPointF(x + a * s, y + b * s); };
    auto polyline = [&](std::initializer_list<std::pair<qreal, qreal>> design) {
        QPainterPath path;
        bool first = true;
        for (const auto &[a, b] : design) {
            if (first)
                path.moveTo(pt(a, b));
            else
                path.lineTo(pt(a, b));
            first = false;
        }
        p.drawPath(path);
    };
    polyline({{18, 28}, {26, 18}, {40, 20}, {44, 30}});
    polyline({{78, 22}, {84, 26}, {88, 36}, {82, 44}});
    p.drawEllipse(pt(42, 70), 7 * s, 7 * s);
    polyline({{90, 78}, {82, 80}, {76, 88}, {80, 96}});
    polyline({{20, 92}, {28, 88}, {32, 96}});
}

} // namespace

void ChatDoodlePainter::paint(QPainter &p, const QSizeF &size)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    drawDots(p, size);
    p.setPen(strokePen());
    p.setBrush(Qt::NoBrush);
    const int rows = int(std::ceil(size.height() / kTileSize));
    const int cols = int(std::ceil(size.width() / kTileSize));
    const qreal s = kTileSize / kDesignGrid;
    for (int j = 0; j <= rows; ++j)
        for (int k = 0; k <= cols; ++k)
            drawTile(p, kTileSize * k, kTileSize * j, s);
    p.restore();
}

// Keeps one cell, for the last pixel ratio asked for; another ratio replaces it. At ratio 1.5 the
// pixmap has 240 x 240 pixels but is still drawn in 160 x 160 coordinates.
QPixmap ChatDoodlePainter::tile(qreal devicePixelRatio)
{
    static QPixmap cached;
    if (!cached.isNull() && qFuzzyCompare(cached.devicePixelRatio(), devicePixelRatio))
        return cached;
    // Every stroke of the design stays inside its 160 x 160 cell, so one
    // transparent cell repeated draws the same pattern as stroking each tile.
    QPixmap pm(QSize(kTileSize, kTileSize) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(strokePen());
    p.setBrush(Qt::NoBrush);
    drawTile(p, 0, 0, kTileSize / kDesignGrid);
    p.end();
    cached = pm;
    return cached;
}

void ChatDoodlePainter::paintCached(QPainter &p, const QSizeF &size, qreal devicePixelRatio)
{
    p.save();
    p.fillRect(QRectF(QPointF(0, 0), size), ChatWallpaper::fillColor());
    p.setRenderHint(QPainter::Antialiasing, true);
    drawDots(p, size);
    p.drawTiledPixmap(QRectF(QPointF(0, 0), size), tile(devicePixelRatio));
    p.restore();
}

ChatWallpaper::ChatWallpaper(QWidget *child, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The doodles are costly to stroke; the cached tile makes a repaint a
    // few blits.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setChild(child);
}

// Takes ownership of the child. The old one is detached at once but deleted from the event loop,
// so a signal of its own may lead here. Null leaves the wallpaper empty.
void ChatWallpaper::setChild(QWidget *child)
{
    // Without this stop, setting the same child again would schedule the widget in use for
    // deletion.
    if (m_child == child)
        return;
    if (m_child) {
        layout()->removeWidget(m_child);
        m_child->setParent(nullptr);
        m_child->deleteLater();
    }
    m_child = child;
    if (child)
        layout()->addWidget(child);
}

QColor ChatWallpaper::fillColor()
{
    return ChatColors::wallpaper;
}

void ChatWallpaper::paintEvent(QPaintEvent *)
{
    // The pattern depends on the size alone: paint it once per size and
    // blit it for every frame of scrolling above it.
    const qreal dpr = devicePixelRatioF();
    // The ratio is compared as well as the pixel size, because 200 x 200 at ratio 2 and 400 x 400
    // at ratio 1 both need 400 x 400 pixels.
    if (m_background.isNull() || m_background.size() != size() * dpr
        || !qFuzzyCompare(m_background.devicePixelRatio(), dpr)) {
        m_background = QPixmap(size() * dpr);
        m_background.setDevicePixelRatio(dpr);
        QPainter bp(&m_background);
        ChatDoodlePainter::paintCached(bp, QSizeF(size()), dpr);
    }
    QPainter p(this);
    p.drawPixmap(0, 0, m_background);
}
