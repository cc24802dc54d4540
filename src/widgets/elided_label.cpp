#include "widgets/elided_label.h"

#include "utils/display_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>

namespace {
QString oneLine(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QChar::LineSeparator, QLatin1Char(' '));
    text.replace(QChar::ParagraphSeparator, QLatin1Char(' '));
    return text;
}

QStringList linesOf(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList out;
    if (text.isEmpty() || maxLines < 1)
        return out;
    const QFontMetrics fm(font);
    width = std::max(width, 1);
    if (maxLines == 1)
        return {fm.elidedText(text, Qt::ElideRight, width)};
    QTextLayout tl(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    tl.setTextOption(option);
    tl.beginLayout();
    for (;;) {
        QTextLine line = tl.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (int(out.size()) == maxLines - 1) {
            out << fm.elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    tl.endLayout();
    return out;
}
} // namespace

QStringList elidedLines(const QString &text, const QFont &font, int width, int maxLines)
{
    return linesOf(oneLine(DisplayText::capped(text)), font, width, maxLines);
}

ElidedLabel::ElidedLabel(QWidget *parent, int maxLines) : QLabel(parent), m_maxLines(std::max(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(m_maxLines > 1);
    setSizePolicy(policy);
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_full && !text.isEmpty())
        return;
    m_full = text;
    m_capped = oneLine(DisplayText::capped(text));
    QLabel::setText(m_capped);
    refresh();
    // The text's own width changed.
    updateGeometry();
}

void ElidedLabel::setMaxLines(int lines)
{
    m_maxLines = std::max(1, lines);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(m_maxLines > 1);
    setSizePolicy(policy);
    refresh();
}

void ElidedLabel::fitTextUpTo(int width, int keep)
{
    m_keep = keep;
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    setSizePolicy(policy);
    setMaximumWidth(width);
}

int ElidedLabel::linesHeight(int lines) const
{
    const QMargins m = contentsMargins();
    return std::max(1, lines) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

int ElidedLabel::textWidth() const
{
    const QMargins m = contentsMargins();
    return fontMetrics().horizontalAdvance(m_capped) + 2 + m.left() + m.right();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(m_keep > 0 ? std::min(m_keep, textWidth()) : 0, linesHeight(1));
}

QSize ElidedLabel::sizeHint() const
{
    return QSize(textWidth(), linesHeight(m_maxLines > 1 ? int(m_lines.size()) : 1));
}

int ElidedLabel::heightForWidth(int width) const
{
    if (m_maxLines == 1)
        return linesHeight(1);
    const QMargins m = contentsMargins();
    return linesHeight(int(linesOf(m_capped, font(), width - m.left() - m.right(), m_maxLines).size()));
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    // The frame and the background as a label has them; the text is ours.
    QFrame::paintEvent(event);
    if (m_lines.isEmpty())
        return;
    QPainter p(this);
    const QRect box = contentsRect();
    const int spacing = fontMetrics().lineSpacing();
    const int block = spacing * int(m_lines.size());
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    int top = box.top();
    if (align & Qt::AlignBottom)
        top = box.bottom() + 1 - block;
    else if (!(align & Qt::AlignTop))
        top = box.top() + (box.height() - block) / 2;
    const Qt::Alignment across = (align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    for (const QString &line : m_lines) {
        style()->drawItemText(&p, QRect(box.left(), top, box.width(), spacing), int(across), palette(), isEnabled(),
                              line, foregroundRole());
        top += spacing;
    }
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ContentsRectChange)
        refresh();
}

void ElidedLabel::refresh()
{
    const int room = contentsRect().width();
    // Not laid out yet: the text as it is until it has a width.
    QStringList lines;
    if (room > 0)
        lines = linesOf(m_capped, font(), room, m_maxLines);
    else if (!m_capped.isEmpty())
        lines << m_capped;
    const int before = int(m_lines.size());
    const bool changed = lines != m_lines;
    m_lines = lines;
    if (changed)
        update();
    if (before != int(m_lines.size()) || m_maxLines == 1)
        updateGeometry();
}
