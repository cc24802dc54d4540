/*
 * Cuts text to a number of lines at a given width, ending in "…" when it doesn't fit, and paints
 * it in a label. setFullText() stores a capped one-line form; refresh() breaks it at the current
 * width into m_lines, which paintEvent() draws. Size queries from layouts go through the same
 * per-label cache of broken lines, so a change of text, font or margins has to drop the cached
 * values before refresh() runs.
 */
#include "widgets/elided_label.h"

#include "utils/display_text.h"
#include "utils/emoji_runs.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>

namespace {
// The lines of the text at `width`, laid out anew: a Qt layout shapes its
// text again for every width it is broken at.
QStringList linesAt(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList out;
    if (text.isEmpty() || maxLines < 1)
        return out;
    width = std::max(width, 1);
    // Only as much text as could show is laid out, which bounds the cost for long texts.
    QTextLayout layout(visiblePart(text, width, maxLines), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QString shown = layout.text();
    // The last line takes all the rest, cut to the width with "…".
    constexpr qreal kOneLine = 1 << 18;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        const bool last = int(out.size()) == maxLines - 1;
        // The wide last line holds all the remaining text unbroken, so its natural width tells
        // whether the rest fits.
        line.setLineWidth(last ? kOneLine : width);
        const int start = line.textStart();
        if (!last) {
            out << shown.mid(start, line.textLength()).trimmed();
            continue;
        }
        const QString rest = shown.mid(start).trimmed();
        if (line.naturalTextWidth() <= width) {
            out << rest;
        } else if (rest.isRightToLeft()) {
            // The cut below measures from the left edge, where right-to-left text ends instead of
            // starting.
            out << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
        } else {
            const qreal room = width - QFontMetricsF(font).horizontalAdvance(QChar(0x2026));
            int cut = line.xToCursor(std::max<qreal>(0, room), QTextLine::CursorBetweenCharacters);
            // The nearest position may lie past the room.
            while (cut > start && line.cursorToX(cut) > room)
                cut = layout.previousCursorPosition(cut);
            out << shown.mid(start, std::max(0, cut - start)).trimmed() + QChar(0x2026);
        }
        break;
    }
    layout.endLayout();
    return out;
}
} // namespace

// The lines of one text at the widths asked for so far: layouts ask for the
// same few widths over and over, and each layout of it shapes it again.
class ElidedLines {
public:
    QStringList lines(const QString &text, const QFont &font, int width, int maxLines)
    {
        // The text isn't part of the key, so the owner must call clear() when it changes; the font
        // is checked here.
        const QPair<int, int> key(width, maxLines);
        // Tested before the insert, so up to 17 entries gather and the next call starts over.
        if (font != m_font || m_byWidth.size() > kKept) {
            m_byWidth.clear();
            m_font = font;
        }
        const auto kept = m_byWidth.constFind(key);
        if (kept != m_byWidth.cend())
            return *kept;
        return *m_byWidth.insert(key, linesAt(text, font, width, maxLines));
    }
    void clear() { m_byWidth.clear(); }

private:
    static constexpr qsizetype kKept = 16;
    QHash<QPair<int, int>, QStringList> m_byWidth;
    QFont m_font;
};

QString visiblePart(const QString &text, int width, int lines)
{
    // Two lines at width 200 pass a limit of 2 * 200 / 2 + 1 = 201 here and an emoji budget of 2 *
    // 200 / 8 + 2 = 52 below. The product is taken as qsizetype so that it can't overflow int.
    const QString letters = DisplayText::capped(text, qsizetype(lines) * width / 2 + 1);
    const qsizetype end = DisplayText::cutBefore(letters, endOfEmojiBudget(letters, qsizetype(lines) * width / 8 + 2));
    return end < letters.size() ? letters.first(end) + QChar(0x2026) : letters;
}

QStringList elidedLines(const QString &text, const QFont &font, int width, int maxLines)
{
    return linesAt(DisplayText::oneLine(DisplayText::capped(text)), font, width, maxLines);
}

ElidedLabel::ElidedLabel(QWidget *parent, int maxLines)
    : QLabel(parent)
    , m_layout(std::make_unique<ElidedLines>())
    , m_maxLines(std::max(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored lets a layout make the label narrower than its text; the height depends on the width
    // only with several lines.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(m_maxLines > 1);
    setSizePolicy(policy);
}

ElidedLabel::~ElidedLabel() = default;

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_full && !text.isEmpty())
        return;
    m_full = text;
    m_capped = DisplayText::oneLine(DisplayText::capped(text));
    // The cache doesn't see the text change by itself; refresh() below would get the old lines
    // back.
    m_layout->clear();
    m_textWidth = -1;
    m_measuredWidth = -1;
    QLabel::setText(m_capped);
    refresh();
    // The text's own width changed.
    updateGeometry();
}

void ElidedLabel::setMaxLines(int lines)
{
    m_maxLines = std::max(1, lines);
    // The line cache can stay, since the line count is in its key; this measure is kept by width
    // alone.
    m_measuredWidth = -1;
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(m_maxLines > 1);
    setSizePolicy(policy);
    refresh();
}

void ElidedLabel::fitTextUpTo(int width, int keep)
{
    m_keep = keep;
    QSizePolicy policy = sizePolicy();
    // Preferred makes the layout heed sizeHint(), so the label is as wide as its text up to the
    // maximum.
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    setSizePolicy(policy);
    setMaximumWidth(width);
}

int ElidedLabel::linesHeight(int lines) const
{
    const QMargins m = contentsMargins();
    // Empty text still takes the height of one line, so a row doesn't collapse.
    return std::max(1, lines) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

int ElidedLabel::textWidth() const
{
    // Layouts ask for it over and over; the text's width changes with the
    // text or the font only.
    if (m_textWidth < 0)
        m_textWidth = fontMetrics().horizontalAdvance(m_capped) + 2;
    const QMargins m = contentsMargins();
    return m_textWidth + m.left() + m.right();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // With a keep of 80, text 50 wide asks for 50 and text 200 wide for 80; without a keep the
    // label may shrink to nothing.
    return QSize(m_keep > 0 ? std::min(m_keep, textWidth()) : 0, linesHeight(1));
}

QSize ElidedLabel::sizeHint() const
{
    // Uses the lines of the last refresh(), while heightForWidth() measures for whatever width it
    // is asked about.
    return QSize(textWidth(), linesHeight(m_maxLines > 1 ? int(m_lines.size()) : 1));
}

int ElidedLabel::heightForWidth(int width) const
{
    if (m_maxLines == 1)
        return linesHeight(1);
    // Layouts ask this many times over for the same width.
    if (width != m_measuredWidth) {
        const QMargins m = contentsMargins();
        m_measuredLines = int(m_layout->lines(m_capped, font(), width - m.left() - m.right(), m_maxLines).size());
        m_measuredWidth = width;
    }
    return linesHeight(m_measuredLines);
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    // The frame and the background as a label has them; the text is ours.
    QFrame::paintEvent(event);
    // QLabel's own painting is bypassed, since it would draw the uncut text.
    if (m_lines.isEmpty())
        return;
    QPainter p(this);
    const QRect box = contentsRect();
    const int spacing = fontMetrics().lineSpacing();
    const int block = spacing * int(m_lines.size());
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    int top = box.top();
    // QRect::bottom() is top + height - 1, hence the + 1. Without a top or bottom flag the block
    // is centred: two lines of 18 in a box of 60 start 12 down.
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
    // New margins change the room for text at the same outer width, so the measured line count is
    // stale then too.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ContentsRectChange) {
        m_layout->clear();
        m_textWidth = -1;
        m_measuredWidth = -1;
        refresh();
    }
}

void ElidedLabel::refresh()
{
    const int room = contentsRect().width();
    // Not laid out yet: the text as it is until it has a width.
    QStringList lines;
    if (room > 0)
        lines = m_layout->lines(m_capped, font(), room, m_maxLines);
    else if (!m_capped.isEmpty())
        lines << m_capped;
    // With several lallowed lines only their number affects the height, so the layout is asked
    // again just when it changes; a one-line label asks each time.
    const int before = int(m_lines.size());
    const bool changed = lines != m_lines;
    m_lines = lines;
    if (changed)
        update();
    if (before != int(m_lines.size()) || m_maxLines == 1)
        updateGeometry();
}
