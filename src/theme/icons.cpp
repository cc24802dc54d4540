/*
 * Paints icons as vectors and hands them out as cached pixmaps and QIcons. makeIcon takes its
 * drawing from iconPixmap, which runs paintIcon on a transparent pixmap, and the strokes
 * themselves come from IconGlyphs. Two static hashes share one key type and fill on first use,
 * with no lock around them.
 */
#include "theme/icons.h"

#include "theme/icon_glyphs.h"

#include <QHash>
#include <QPainter>

#include <tuple>

namespace {
// Enough for every icon the client shows in its few colours and sizes; a
// caller that makes more (a colour per frame) empties it rather than
// growing it without end.
constexpr int kCacheLimit = 512;

struct CacheKey {
    Icon icon;
    QRgb color;
    int px;
    int dprPercent;
    bool operator==(const CacheKey &o) const
    {
        return std::tie(icon, color, px, dprPercent) == std::tie(o.icon, o.color, o.px, o.dprPercent);
    }
};

size_t qHash(const CacheKey &k, size_t seed = 0)
{
    return qHashMulti(seed, int(k.icon), k.color, k.px, k.dprPercent);
}

// A full cache is emptied only for a new key, so a hit keeps its value. The reference is good
// until the next insert into the same cache; a new slot holds a null T, which tells the caller to
// fill it.
template <typename T>
T &cacheSlot(QHash<CacheKey, T> &cache, const CacheKey &key)
{
    if (!cache.contains(key) && cache.size() >= kCacheLimit)
        cache.clear();
    return cache[key];
}

QHash<CacheKey, QPixmap> &pixmapCache()
{
    static QHash<CacheKey, QPixmap> cache;
    return cache;
}

QHash<CacheKey, QIcon> &iconCache()
{
    static QHash<CacheKey, QIcon> cache;
    return cache;
}

CacheKey keyOf(Icon icon, const QColor &color, int px, qreal dpr)
{
    // Whole percents keep tiny float differences from splitting entries: 1.25 and 1.251 both
    // become 125.
    return {icon, color.rgba(), px, qRound(dpr * 100)};
}
} // namespace

QList<Icon> allIcons()
{
    QList<Icon> out;
    // Complete only while screenShareStop is the last value and the values run from 0 without
    // gaps.
    for (int i = 0; i <= int(Icon::screenShareStop); ++i)
        out << Icon(i);
    return out;
}

void paintIcon(QPainter &p, Icon icon, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A positive grid means the glyph draws in its own units: a grid of 24 in a box 48 wide is
    // scaled by 2.
    if (const qreal grid = IconGlyphs::gridOf(icon); grid > 0) {
        p.translate(box.topLeft());
        p.scale(box.width() / grid, box.height() / grid);
        IconGlyphs::paintOnGrid(p, icon, color);
    } else {
        IconGlyphs::paintInBox(p, icon, box, color);
    }
    p.restore();
}

QPixmap iconPixmap(Icon icon, const QColor &color, int px, qreal dpr)
{
    px = qMax(1, px);
    dpr = qBound<qreal>(1.0, dpr, 8.0);
    const CacheKey key = keyOf(icon, color, px, dpr);
    QPixmap &slot = cacheSlot(pixmapCache(), key);
    if (slot.isNull()) {
        // Device pixels: 20 logical pixels at 1.25 give a side of 25. The ratio is set before the
        // painter opens, so painting still uses the 20 by 20 logical box.
        const int side = qRound(px * dpr);
        QPixmap pm(side, side);
        pm.fill(Qt::transparent);
        pm.setDevicePixelRatio(dpr);
        QPainter p(&pm);
        paintIcon(p, icon, QRectF(0, 0, px, px), color);
        p.end();
        slot = pm;
    }
    return slot;
}

QIcon makeIcon(Icon icon, const QColor &color, int px, qreal dpr)
{
    // Clamped just as iconPixmap does, so both caches agree on the key.
    const CacheKey key = keyOf(icon, color, qMax(1, px), qBound<qreal>(1.0, dpr, 8.0));
    QIcon &slot = cacheSlot(iconCache(), key);
    if (slot.isNull()) {
        // This may clear the pixmap cache but never touches the icon cache, so slot stays valid.
        const QPixmap pm = iconPixmap(icon, color, px, dpr);
        QPixmap faded(pm.size());
        faded.setDevicePixelRatio(pm.devicePixelRatio());
        faded.fill(Qt::transparent);
        QPainter f(&faded);
        f.setOpacity(0.38);
        f.drawPixmap(0, 0, pm);
        f.end();
        QIcon made(pm);
        made.addPixmap(faded, QIcon::Disabled);
        slot = made;
    }
    return slot;
}
