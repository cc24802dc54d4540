/*
 * Measures and paints one line of text so that its emoji come out in the colour emoji font.
 * width() and draw() first ask whether the text holds any emoji run. Without one they use the
 * font's metrics and QPainter::drawText(); with one, both build the same unwrapped QTextLayout
 * line through singleLine(), so a measured width fits what is painted.
 */
#include "widgets/emoji_text.h"

#include "theme/app_theme.h"
#include "utils/emoji_runs.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextCharFormat>

namespace EmojiText {

QList<QTextLayout::FormatRange> formats(const QString &text)
{
    QList<QTextLayout::FormatRange> out;
    const QList<EmojiRun> runs = emojiRuns(text);
    if (runs.isEmpty())
        return out;
    QTextCharFormat emoji;
    emoji.setFontFamilies(QStringList{QString::fromLatin1(AppTheme::kEmojiFamily)});
    for (const EmojiRun &run : runs) {
        QTextLayout::FormatRange r;
        r.start = run.start;
        r.length = run.length;
        r.format = emoji;
        out.append(r);
    }
    return out;
}

namespace {
// Plain text takes the painter's usual path; only emoji need a layout.
bool needsLayout(const QString &text)
{
    return !emojiRuns(text).isEmpty();
}

// The returned line refers to data inside `tl`, so the layout has to outlive it.
QTextLine singleLine(QTextLayout &tl, const QString &text)
{
    tl.setFormats(formats(text));
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    tl.setTextOption(option);
    tl.beginLayout();
    QTextLine line = tl.createLine();
    // 1e6 only gives the line more room than it needs; callers read naturalTextWidth(), the width
    // really used.
    if (line.isValid())
        line.setLineWidth(1e6);
    tl.endLayout();
    return line;
}
} // namespace

qreal width(const QFont &font, const QString &text)
{
    if (!needsLayout(text))
        return QFontMetricsF(font).horizontalAdvance(text);
    QTextLayout tl(text, font);
    const QTextLine line = singleLine(tl, text);
    return line.isValid() ? line.naturalTextWidth() : 0;
}

void draw(QPainter &p, const QRectF &rect, Qt::Alignment align, const QFont &font, const QString &text)
{
    if (!needsLayout(text)) {
        p.setFont(font);
        p.drawText(rect, int(align), text);
        return;
    }
    QTextLayout tl(text, font);
    const QTextLine line = singleLine(tl, text);
    if (!line.isValid())
        return;
    const qreal w = line.naturalTextWidth();
    // Without a right or centre flag the line starts at the left edge. Centring a 140 px line in a
    // 100 px rect gives left - 20, and the clip below cuts both ends.
    qreal x = rect.left();
    if (align & Qt::AlignRight)
        x = rect.right() - w;
    else if (align & Qt::AlignHCenter)
        x = rect.left() + (rect.width() - w) / 2;
    qreal y = rect.top();
    if (align & Qt::AlignBottom)
        y = rect.bottom() - line.height();
    else if (align & Qt::AlignVCenter)
        y = rect.top() + (rect.height() - line.height()) / 2;
    p.save();
    // Narrows the caller's clip instead of replacing it; restore() brings the old one back.
    p.setClipRect(rect, Qt::IntersectClip);
    tl.draw(&p, QPointF(x, y));
    p.restore();
}

} // namespace EmojiText
