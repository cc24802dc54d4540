#pragma once

#include <QList>
#include <QString>
#include <QTextLayout>

class QFont;
class QPainter;
class QRectF;

// Emoji in colour inside painted text: the text's emoji runs get the colour
// emoji font as a character format (the text font may draw some of them in
// black and white). Measure and paint through the same calls so sizes agree.
namespace EmojiText {

// Formats for a QTextLayout (or a highlighter) over `text`.
QList<QTextLayout::FormatRange> formats(const QString &text);

// One unwrapped line: its advance, and the line drawn inside `rect`.
qreal width(const QFont &font, const QString &text);
void draw(QPainter &p, const QRectF &rect, Qt::Alignment align, const QFont &font, const QString &text);

} // namespace EmojiText
