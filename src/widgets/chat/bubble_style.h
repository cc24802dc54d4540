#pragma once

#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "theme/style.h"
#include "widgets/chat/message_bubble.h"
#include "widgets/emoji_text.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>
#include <optional>

class QPainter;

// Sizes, colours, fonts and text helpers shared by the bubble frame
// (message_bubble.cpp) and the content painters (bubble_contents.cpp).
namespace bubble {

constexpr int kSelectionPad = 8;
constexpr int kCheckSize = 26;
constexpr int kCheckGap = 10;
constexpr int kAvatarSlot = 26;
constexpr int kAvatarGap = 4;
constexpr int kBubbleInset = 8;
constexpr int kBubbleVPad = 6;
constexpr int kRadius = Style::Radius::card;
constexpr int kChipHeight = 22;
constexpr int kChipGap = 4;
constexpr int kSeenSize = 16;
// The width avatars in the list are decoded at (a 26 px circle at 2x).
constexpr int kAvatarCacheWidth = 64;
constexpr int kSeenGap = 3;
constexpr int kSeenMax = 4;
constexpr qreal kTextPx = 14.25;
constexpr qreal kLineHeight = 1.25;
struct Fonts {
    QFont text = AppTheme::font(kTextPx);
    QFont meta = Style::font(Style::Text::caption);
    QFont name = Style::font(Style::Text::secondary, 700);
    QFont translation = Style::font(Style::Text::secondary);
    QFont chip = Style::font(Style::Text::secondary);
    QFont day = Style::font(Style::Text::small, 700);
    QFont call = AppTheme::font(12.5, 500);
    QFont avatar = Style::font(Style::Text::caption, 600);
    QFont seen = AppTheme::font(7, 600);
    QFont caption = AppTheme::font(13.5);
    QFont previewLabel = AppTheme::font(10.5, 700);
    QFont previewTitle = Style::font(Style::Text::secondary, 600);
    QFont previewText = AppTheme::font(12.5);
    QFont fileName = AppTheme::font(13.5, 700);
    QFont fileDetail = Style::font(Style::Text::small);
    QFont voiceTime = Style::font(Style::Text::small, 700);
    QFont locationLabel = Style::font(Style::Text::secondary, 600);
    QFont locationHint = Style::font(Style::Text::small);
    QFont mediaText = AppTheme::font(12.5, 600);
    QFont quoteName = AppTheme::font(12.5, 700);
    QFont quoteText = AppTheme::font(12.5);
};

inline const Fonts &fonts()
{
    static const Fonts f;
    return f;
}

inline QString withLineSeparators(QString text)
{
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

// The layout's character formats: its emoji in colour, then `more`. Set
// before layoutText, alike when measuring and painting.
inline void setTextFormats(QTextLayout &layout, const QList<QTextLayout::FormatRange> &more = {})
{
    layout.setFormats(EmojiText::formats(layout.text()) + more);
}

// Lays the text out to `wrapWidth`; returns its natural size.
inline QSizeF layoutText(QTextLayout &layout, qreal wrapWidth, qreal lineHeight)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    qreal y = 0;
    qreal widest = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(wrapWidth);
        line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
        widest = std::max(widest, line.naturalTextWidth());
        y += lineHeight;
    }
    layout.endLayout();
    return {widest, y};
}

inline qreal textLineHeight()
{
    return std::max(QFontMetricsF(fonts().text).height(), kTextPx * kLineHeight);
}

constexpr int kVoiceButton = 34;
struct PreviewTexts {
    QString image;
    QString label;
    QString title;
    QString description;
};

// The link runs of a text as character ranges (web links only).
QList<BubbleLink> linkRanges(const QString &text);
QList<QTextLayout::FormatRange> linkFormats(const QList<BubbleLink> &links);
PreviewTexts previewTexts(const LinkPreviewData &preview);
// At most maxLines lines of the text wrapped to width; the last one is
// elided when more would follow.
QStringList wrappedLines(const QString &source, const QFont &font, int width, int maxLines);
QString voiceTimeText(const ChatMessage &m);
// Upload progress of a bubble's media, or none when nothing uploads.
std::optional<double> uploadProgressOf(const ChatMessage &m);
// The link under `pos` (relative to the layout's origin), if any.
std::optional<QString> linkAt(const QTextLayout &tl, const QList<BubbleLink> &links, const QPoint &pos);

// Fills `box` with the middle of `image`, scaled to cover it.
void drawCover(QPainter &p, const QRectF &box, const QImage &image);

// The content views inside a bubble, drawn into the rects of the layout.
void paintLinkPreview(QPainter &p, const MessageRowLayout &l, const LinkPreviewData &preview, bool isMine,
                      const QString &rowKey, BubbleMediaSource *media);
void paintImageContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b, const QString &rowKey,
                       std::optional<double> upload, BubbleMediaSource *media);
void paintVideoContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b, const QString &rowKey,
                       std::optional<double> upload, BubbleMediaSource *media);
void paintFileContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b,
                      std::optional<double> upload);
void paintLocationContent(QPainter &p, const MessageRowLayout &l, const ChatMessage &m, const QString &rowKey,
                          BubbleMediaSource *media);
void paintVoiceContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b, BubbleMediaSource *media);
// The caption under a picture, a video tile or a file card, when it has one.
void paintCaption(QPainter &p, const MessageRowLayout &l, const ChatMessage &m);

} // namespace bubble
