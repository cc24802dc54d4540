/*
 * Paints what sits inside a message bubble: pictures, video tiles, file rows, map cards, voice
 * notes, captions and link previews, along with the text and progress helpers they share. The
 * content painters take rectangles already worked out in a MessageRowLayout and ask a
 * BubbleMediaSource for the present state of a picture, video or voice note; that source may be
 * null. The picture, video and file painters take upload progress as an optional, where an empty
 * value means no upload. Nothing is remembered between calls, so each paint shows the state of
 * that moment.
 */
#include "widgets/chat/bubble_style.h"

#include "utils/display_text.h"

#include "config/api_config.h"
#include "models/message_links.h"
#include "theme/icons.h"
#include "utils/voice_format.h"
#include "widgets/chat/cached_chat_image.h"
#include "widgets/chat/voice_message_content.h"
#include "theme/style.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTime>

#include <cmath>

namespace bubble {

// The link runs of a text as character ranges (the pieces join back into
// the text). Most texts have no link at all: skip the pattern for them.
QList<BubbleLink> linkRanges(const QString &text)
{
    QList<BubbleLink> out;
    if (!text.contains(QLatin1String("http"), Qt::CaseInsensitive)
        && !text.contains(QLatin1String("www."), Qt::CaseInsensitive))
        return out;
    // Grows by every piece, link or not, since a skipped one would shift all later ranges. After a
    // plain piece of 4 characters and a link of 10, the next piece starts at 14.
    int at = 0;
    for (const TextPiece &piece : splitMessageLinks(text)) {
        // A link that can't be launched gets no range, so it is neither underlined nor found by
        // linkAt.
        if (piece.isLink && isLaunchableWebUrl(piece.target))
            out.append(BubbleLink{at, int(piece.text.size()), piece.target});
        at += int(piece.text.size());
    }
    return out;
}

// Start and length are carried over unchanged, so the underlined characters are the same ones
// linkAt answers for when given this list.
QList<QTextLayout::FormatRange> linkFormats(const QList<BubbleLink> &links)
{
    QList<QTextLayout::FormatRange> out;
    for (const BubbleLink &link : links) {
        QTextLayout::FormatRange r;
        r.start = link.start;
        r.length = link.length;
        r.format.setForeground(AppTheme::primary);
        r.format.setFontUnderline(true);
        r.format.setUnderlineColor(AppTheme::primary);
        out.append(r);
    }
    return out;
}

// Falls back step by step: the site name, else the domain, makes the label, and the title, else
// that label, makes the heading. Site name and title are trimmed before the test, so blank ones
// count as missing. Only the label line is upper-cased; a heading that borrows the label keeps its
// original case.
PreviewTexts previewTexts(const LinkPreviewData &preview)
{
    PreviewTexts t;
    const QString image = preview.image().value_or(QString()).trimmed();
    // An image address with another scheme is dropped, and t.image stays empty.
    if (image.startsWith(QLatin1String("https://")))
        t.image = image;
    const QString site = preview.siteName().value_or(QString()).trimmed();
    const QString label = site.isEmpty() ? preview.domain() : site;
    t.label = label.toUpper();
    const QString title = preview.title().value_or(QString()).trimmed();
    t.title = title.isEmpty() ? label : title;
    t.description = preview.description().value_or(QString()).trimmed();
    return t;
}

// At most maxLines lines of the text wrapped to width; the last one is
// elided when more would follow.
QStringList wrappedLines(const QString &source, const QFont &font, int width, int maxLines)
{
    QString text = source;
    // One character replaces one character, so the line positions used below still fit the text.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList out;
    if (text.isEmpty())
        return out;
    QTextLayout tl(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    tl.setTextOption(option);
    tl.beginLayout();
    for (;;) {
        QTextLine line = tl.createLine();
        if (!line.isValid())
            break;
        // The width decides where the line breaks, so it has to be set before textLength is read.
        line.setLineWidth(width);
        // The last allowed line takes all the remaining text and lets elidedText cut it, so dots
        // appear only when the rest doesn't fit. With maxLines 2, the first pass adds a wrapped
        // line and the second finds one line in the list and ends the loop. maxLines must be at
        // least 1: with 0 this test never matches and every line is returned.
        if (int(out.size()) == maxLines - 1) {
            out << QFontMetrics(font).elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    tl.endLayout();
    return out;
}

// Only the left, top and width of the rectangle are used. Lines beyond its height are still drawn,
// so the caller has to limit their number, as wrappedLines does.
void paintLines(QPainter &p, const QRect &rect, const QStringList &lines, const QFont &font, const QColor &color)
{
    p.setFont(font);
    p.setPen(color);
    const int h = QFontMetrics(font).height();
    int y = rect.top();
    for (const QString &line : lines) {
        p.drawText(QRect(rect.left(), y, rect.width(), h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += h;
    }
}

// A message without a duration is formatted as zero length.
QString voiceTimeText(const ChatMessage &m)
{
    const auto d = m.voiceDuration();
    return formatVoiceDuration(d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d)
                                 : std::chrono::milliseconds(0));
}

// Upload progress of a bubble's media: only while the message is ours and
// not yet confirmed, 0 when not reported. A failed send shows its retry
// instead of a ring stuck at zero.
std::optional<double> uploadProgressOf(const ChatMessage &m)
{
    // The service's copy of our own message keeps its "tmp-" client key, so
    // only the id tells a local message.
    const bool local = m.id() < 0 || m.isLocalAttachment();
    const bool pending = m.sendStatus() == MessageSendStatus::pending;
    // Failure is tested first because a failed message may still be local. After that, either sign
    // is enough: a local message or a pending send.
    if (m.sendStatus() == MessageSendStatus::failed || !(local || pending))
        return std::nullopt;
    // A reported 1.2 becomes 1.0, so a byte label worked out from it can't exceed the file's size.
    return std::clamp(m.uploadProgress().value_or(0.0), 0.0, 1.0);
}

// The download or upload ring: a filled arc for a value, else a turning arc.
void paintRing(QPainter &p, const QRectF &r, const QColor &color, std::optional<double> value, qreal stroke)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(Qt::NoBrush);
    QColor track = color;
    // The full circle under the arc has a quarter of the colour's own opacity, so a translucent
    // colour stays in proportion.
    track.setAlphaF(color.alphaF() * 0.25f);
    p.setPen(QPen(track, stroke));
    p.drawEllipse(r);
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
    if (value) {
        // Angles are in sixteenths of a degree. 90 starts the arc at the top and the negative
        // sweep fills it clockwise: 0.25 gives -1440, a quarter of the circle.
        p.drawArc(r, 90 * 16, -int(std::clamp(*value, 0.0, 1.0) * 360 * 16));
    } else {
        // The angle comes from the clock, one turn a second, so no animation state is kept: at 250
        // ms the arc starts at -1440, a quarter turn clockwise from three o'clock. It moves only
        // as often as the ring is repainted.
        const int phase = QTime::currentTime().msecsSinceStartOfDay() % 1000;
        p.drawArc(r, -phase * 360 * 16 / 1000, 90 * 16);
    }
    p.restore();
}

void drawCover(QPainter &p, const QRectF &box, const QImage &image)
{
    // Also keeps a zero width or height out of the divisions below.
    if (image.isNull() || box.isEmpty())
        return;
    // The larger ratio fills the box in both directions, and the excess is cropped equally from
    // two sides. A 400 by 200 image in a 100 by 100 box gives max(0.25, 0.5) = 0.5, so the source
    // is the middle 200 by 200, starting at x 100.
    const qreal scale = std::max(box.width() / image.width(), box.height() / image.height());
    const qreal sw = box.width() / scale;
    const qreal sh = box.height() / scale;
    const QRectF source((image.width() - sw) / 2, (image.height() - sh) / 2, sw, sh);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(box, image, source);
    p.restore();
}

// The square of side `s` centred on `c`, where a bubble's icon is painted.
QRectF iconBox(const QPointF &c, qreal s)
{
    return QRectF(c.x() - s / 2, c.y() - s / 2, s, s);
}

// The link under `pos` (relative to the layout's origin), if any.
std::optional<QString> linkAt(const QTextLayout &tl, const QList<BubbleLink> &links, const QPoint &pos)
{
    for (int i = 0; i < tl.lineCount(); ++i) {
        const QTextLine line = tl.lineAt(i);
        // Covers only the text itself, so a click in the empty space after a short line finds no
        // link.
        const QRectF r = line.naturalTextRect();
        if (pos.y() < r.top() || pos.y() >= r.bottom() || pos.x() < r.left() || pos.x() > r.right())
            continue;
        // Asks for the character under the point, not the nearest gap between two, so the right
        // half of a link's last letter still counts as the link.
        const int at = line.xToCursor(pos.x(), QTextLine::CursorOnCharacter);
        for (const BubbleLink &link : links) {
            // The end is exclusive: a link at 4 with length 10 covers characters 4 to 13.
            if (at >= link.start && at < link.start + link.length)
                return link.target.toString();
        }
        // The point belongs to this line, so plain text here ends the search.
        return std::nullopt;
    }
    return std::nullopt;
}

void paintLinkPreview(QPainter &p, const MessageRowLayout &l, const LinkPreviewData &preview, bool isMine,
                      const QString &rowKey, BubbleMediaSource *media)
{
    const Fonts &f = fonts();
    const PreviewTexts t = previewTexts(preview);
    const QColor meta = MessageBubble::metaColor(isMine);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(l.preview), Style::Radius::small, Style::Radius::small);
    p.save();
    p.setClipPath(clip);
    p.fillRect(l.preview, isMine ? AppTheme::whiteAt(89) : AppTheme::blackAt(10));
    // A null rectangle means the layout set no room aside for a picture, and then none is asked
    // for.
    if (!l.previewImage.isNull() && media) {
        // A failed picture shows nothing.
        const BubbleMediaState st = media->picture(MessageBubble::previewSlot(rowKey), t.image, false,
                                                   MessageBubble::kPreviewCacheWidth, MediaSource::Reach::publicWeb);
        drawCover(p, QRectF(l.previewImage), st.image);
    }
    // The rounded clip is needed only for the background and picture; the texts below are fitted
    // to their own rectangles.
    p.restore();
    p.setFont(f.previewLabel);
    p.setPen(meta);
    p.drawText(l.previewLabel, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(f.previewLabel).elidedText(t.label, Qt::ElideRight, l.previewLabel.width()));
    paintLines(p, l.previewTitle, wrappedLines(t.title, f.previewTitle, l.previewTitle.width(), 2), f.previewTitle,
               AppTheme::textColor);
    if (!l.previewDescription.isNull())
        paintLines(p, l.previewDescription, wrappedLines(t.description, f.previewText, l.previewDescription.width(), 2),
                   f.previewText, meta);
}

// The grey box of a picture that can't be had, centred in `area`.
void paintFallbackBox(QPainter &p, const QRect &area, bool failed, bool canRetry)
{
    const Fonts &f = fonts();
    const QRect box(area.left() + (area.width() - std::min(200, area.width())) / 2,
                    area.top() + (area.height() - std::min(140, area.height())) / 2, std::min(200, area.width()),
                    std::min(140, area.height()));
    // The whole area is filled, while the box, at most 200 by 140, only places the icon and text.
    // In a 300 by 200 area it starts 50 px in and 30 px down.
    p.fillRect(area, ChatColors::mediaPlaceholder);
    // The icon and its text keep to the box's upper and lower parts, clear
    // of the retry veil's middle.
    const QPointF c(QRectF(box).center().x(), box.top() + (failed ? 32 : box.height() / 2.0));
    paintIcon(p, Icon::brokenImage, iconBox(c, 30), AppTheme::muted);
    if (failed) {
        p.setFont(f.mediaText);
        p.setPen(AppTheme::muted);
        p.drawText(QRect(box.left(), box.bottom() - 30, box.width(), 20), Qt::AlignCenter | Qt::TextSingleLine,
                   canRetry ? QStringLiteral("Tap to retry") : QStringLiteral("Failed"));
    }
}

void paintImageContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b, const QString &rowKey,
                       std::optional<double> upload, BubbleMediaSource *media)
{
    const Fonts &f = fonts();
    const ChatMessage &m = b.message;
    const QString url = MessageBubble::mediaUrl(m);
    // A message with no attachment address has nothing to load, so it is treated like a failed
    // send whatever its status.
    const bool failed = m.sendStatus() == MessageSendStatus::failed || m.attachmentUrl().value_or(QString()).isEmpty();
    const QRect area = l.media;
    QPainterPath clip;
    clip.addRoundedRect(QRectF(area), kRadius, kRadius);
    p.save();
    p.setClipPath(clip);
    if (url.isEmpty()) {
        paintFallbackBox(p, area, failed, b.canRetry);
    } else {
        BubbleMediaState st;
        st.loading = true;
        if (media)
            st = media->picture(rowKey, url, CachedChatImage::mayShowLocalFile(m), MessageBubble::kImageCacheWidth);
        // The picture is tested before the failure, so one that is at hand is drawn even if the
        // state also says failed.
        if (!st.image.isNull()) {
            drawCover(p, QRectF(area), st.image);
        } else if (st.failed) {
            paintFallbackBox(p, area, failed, b.canRetry);
        } else {
            p.fillRect(area, ChatColors::mediaPlaceholder);
            std::optional<double> value;
            // An unknown or zero total leaves the value empty, which paintRing draws as a turning
            // arc. 300 of 1200 bytes gives 0.25.
            if (st.total && *st.total > 0)
                value = double(st.received) / double(*st.total);
            const QPointF c = QRectF(area).center();
            paintRing(p, QRectF(c.x() - 14, c.y() - 14, 28, 28), AppTheme::primary, value, 3);
        }
    }
    // Lies over whatever was drawn above, be it picture, fallback or placeholder. A running upload
    // takes precedence, so the progress and retry veils never appear together.
    if (upload) {
        p.fillRect(area, AppTheme::blackAt(97));
        const QPointF c = QRectF(area).center();
        paintRing(p, QRectF(c.x() - 24, c.y() - 24, 48, 48), AppTheme::onAccent, *upload, 3.5);
    } else if (failed) {
        p.fillRect(area, AppTheme::blackAt(115));
        const QPointF c = QRectF(area).center();
        paintIcon(p, Icon::reload, iconBox(c - QPointF(0, 12), 22), AppTheme::onAccent);
        p.setFont(f.mediaText);
        p.setPen(AppTheme::onAccent);
        p.drawText(QRectF(area.left(), c.y() + 4, area.width(), 20), Qt::AlignCenter | Qt::TextSingleLine,
                   QStringLiteral("Retry"));
    }
    p.restore();
}

void paintCaption(QPainter &p, const MessageRowLayout &l, const ChatMessage &m)
{
    if (l.caption.isNull())
        return;
    const Fonts &f = fonts();
    QTextLayout tl(withLineSeparators(MessageBubble::captionOf(m)), f.caption);
    // The link ranges count characters of the caption, so this must be the text they were made
    // from, or the underlines would fall on the wrong letters.
    setTextFormats(tl, linkFormats(l.links));
    layoutText(tl, l.caption.width(), QFontMetricsF(f.caption).height());
    // Colours the plain text only; the link ranges bring their own foreground.
    p.setPen(AppTheme::textColor);
    tl.draw(&p, l.caption.topLeft());
}

// An empty result tells paintVideoContent to draw no chip at all.
QString videoByteLabel(bool uploading, std::optional<double> upload, const BubbleMediaState &st,
                       std::optional<qint64> sizeBytes)
{
    if (uploading) {
        const qint64 size = sizeBytes.value_or(0);
        if (size < 1)
            return {};
        // The bytes sent are worked out from the fraction: 0.25 of a 4000 byte file gives 1000 of
        // 4000.
        return formatAttachmentBytes(std::llround(upload.value_or(0) * double(size))) + QStringLiteral(" / ")
               + formatAttachmentBytes(size);
    }
    if (st.ready || st.failed || st.received < 1)
        return {};
    // A total reported with the download wins over the size stated in the message. If the one
    // chosen is missing or below 1, only the bytes received are shown.
    const std::optional<qint64> total = st.total ? st.total : sizeBytes;
    if (!total || *total < 1)
        return formatAttachmentBytes(st.received);
    return formatAttachmentBytes(st.received) + QStringLiteral(" / ") + formatAttachmentBytes(*total);
}

void paintVideoContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b, const QString &rowKey,
                       std::optional<double> upload, BubbleMediaSource *media)
{
    const Fonts &f = fonts();
    const ChatMessage &m = b.message;
    const QRectF tile(l.media);
    QString url = ApiConfig::resolveMediaUrl(m.attachmentUrl().value_or(QString()));
    // Keeps the address as it was given when resolving it yields nothing. For a local file the
    // message's media address replaces both.
    if (url.isEmpty())
        url = m.attachmentUrl().value_or(QString());
    const bool isLocal = CachedChatImage::mayShowLocalFile(m);
    if (isLocal)
        url = m.mediaUrl();
    const bool uploading = upload.has_value();
    BubbleMediaState st;
    // A video being uploaded or held locally needs no download, so the source isn't asked and any
    // address at all makes it ready.
    if (uploading || isLocal)
        st.ready = !url.isEmpty();
    else if (media)
        st = media->video(rowKey, url, m.displayFileName(), m.attachmentSize(), isLocal);

    QPainterPath clip;
    clip.addRoundedRect(tile, kRadius, kRadius);
    p.save();
    p.setClipPath(clip);
    p.fillRect(tile, ChatColors::videoTile);
    QLinearGradient shade(tile.topLeft(), tile.bottomLeft());
    shade.setColorAt(0, AppTheme::blackAt(38));
    shade.setColorAt(1, AppTheme::blackAt(115));
    p.fillRect(tile, shade);
    // Camera mark in the bottom-left corner, its body 8 px in from the edges.
    paintIcon(p, Icon::videoCamera, QRectF(tile.left() + 5, tile.bottom() - 25, 24, 24), AppTheme::onAccent);

    const QPointF c = tile.center();
    // The ring stands for a video still on its way up or down. A failed one goes to the other
    // branch, so it shows the play disc together with the Retry button drawn further down.
    if (uploading || (!st.ready && !st.failed)) {
        std::optional<double> value;
        if (uploading)
            value = upload;
        else if (st.total && *st.total > 0 && st.received > 0)
            value = double(st.received) / double(*st.total);
        const QRectF ring(c.x() - 26, c.y() - 26, 52, 52);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::blackAt(90));
        p.drawEllipse(ring);
        // The ring sits 3 px inside the 52 px dark disc, which keeps it readable on the tile.
        paintRing(p, ring.adjusted(3, 3, -3, -3), AppTheme::onAccent, value, 3);
        if (uploading) {
            paintIcon(p, Icon::close, iconBox(c, 28), AppTheme::onAccent);
        } else {
            paintIcon(p, Icon::download, iconBox(c, 18), AppTheme::onAccent);
        }
        const QString label = videoByteLabel(uploading, upload, st, m.attachmentSize());
        if (!label.isEmpty()) {
            const QFontMetrics fm(f.fileDetail);
            const int w = fm.horizontalAdvance(label) + 16;
            // The 16 px added to the text leave 8 on each side, and a radius of half the height
            // makes the ends fully round.
            const QRectF chip(c.x() - w / 2.0, ring.bottom() + 8, w, fm.height() + 6);
            p.setPen(Qt::NoPen);
            p.setBrush(AppTheme::blackAt(140));
            p.drawRoundedRect(chip, chip.height() / 2, chip.height() / 2);
            p.setFont(f.fileDetail);
            p.setPen(AppTheme::onAccent);
            p.drawText(chip, Qt::AlignCenter | Qt::TextSingleLine, label);
        }
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::blackAt(115));
        p.drawEllipse(c, 28, 28);
        // The triangle is moved 2 px to the right because its weight lies to the left of its box's
        // middle.
        paintIcon(p, Icon::play, iconBox(c + QPointF(2, 0), 20), AppTheme::onAccent);
    }
    if (st.failed && !uploading) {
        const QFontMetrics fm(f.mediaText);
        // Of the 40 px added, the text rectangle below gives up 26 at the left for the icon and 8
        // at the right, which leaves the text 6 to spare.
        const int w = fm.horizontalAdvance(QStringLiteral("Retry")) + 40;
        const QRectF button(c.x() - w / 2.0, tile.bottom() - 12 - 30, w, 30);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::surface);
        p.drawRoundedRect(button, 15, 15);
        paintIcon(p, Icon::reload, iconBox(QPointF(button.left() + 16, button.center().y()), 12),
                  ChatColors::videoTile);
        p.setFont(f.mediaText);
        p.setPen(ChatColors::videoTile);
        p.drawText(button.adjusted(26, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("Retry"));
    }
    p.restore();
}

void paintFileContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b,
                      std::optional<double> upload)
{
    const Fonts &f = fonts();
    const ChatMessage &m = b.message;
    const QColor accent = b.isMine ? ChatColors::mineLink : AppTheme::primary;
    QColor tint = accent;
    tint.setAlphaF(0.14f);
    const QRectF icon(l.media);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(icon, Style::Radius::compact, Style::Radius::compact);
    const QPointF c = icon.center();
    // The ring takes the file icon's place in the tinted square. The menu dots at the end are left
    // out for the same time.
    if (upload) {
        paintRing(p, QRectF(c.x() - 11, c.y() - 11, 22, 22), accent, *upload, 2.5);
    } else {
        paintIcon(p, Icon::file, iconBox(c, 20), accent);
    }
    paintLines(p, l.fileName,
               wrappedLines(DisplayText::isolated(m.displayFileName()), f.fileName, l.fileName.width(), 2), f.fileName,
               accent);
    // A null rectangle means the layout has no detail line for this file.
    if (!l.fileDetail.isNull()) {
        p.setFont(f.fileDetail);
        p.setPen(MessageBubble::metaColor(b.isMine));
        p.drawText(l.fileDetail, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(f.fileDetail)
                       .elidedText(MessageBubble::fileDetailText(m), Qt::ElideRight, l.fileDetail.width()));
    }
    if (!l.fileMore.isNull() && !upload) {
        // Sized so that the dots sit 5 px apart.
        paintIcon(p, Icon::dotsVertical, iconBox(QRectF(l.fileMore).center(), 18.5), accent);
    }
}

// The stand-in map drawn when no static map host is set: nothing is fetched.
void paintDrawnMap(QPainter &p, const QRectF &map, double latitude, double longitude)
{
    const Fonts &f = fonts();
    p.fillRect(map, ChatColors::mapLand);
    p.setPen(QPen(ChatColors::mapGrid, 1));
    // Each line leans 18 px to the left on its way down. The pattern depends only on the map's
    // size, so every place gets the same drawing and only the coordinates tell them apart.
    for (int x = 20; x < map.width(); x += 34)
        p.drawLine(QPointF(map.left() + x, map.top()), QPointF(map.left() + x - 18, map.bottom()));
    for (int y = 18; y < map.height(); y += 30)
        p.drawLine(QPointF(map.left(), map.top() + y), QPointF(map.right(), map.top() + y + 8));
    p.setPen(QPen(ChatColors::mapRoad, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(map.left(), map.top() + 96), QPointF(map.right(), map.top() + 70));
    p.drawLine(QPointF(map.left() + map.width() * 0.62, map.top()),
               QPointF(map.left() + map.width() * 0.5, map.bottom()));
    // The coordinates, small, at the bottom right of the map.
    const QString coords = QStringLiteral("%1, %2").arg(latitude, 0, 'f', 5).arg(longitude, 0, 'f', 5);
    p.setFont(f.fileDetail);
    const QFontMetrics fm(f.fileDetail);
    // Ends 4 px from the right edge and 6 px above the bottom: the box starts 14 px beyond the
    // text's width and is 10 wider than it, and starts 10 px beyond its height and is 4 taller.
    const QRectF chip(map.right() - fm.horizontalAdvance(coords) - 14, map.bottom() - fm.height() - 10,
                      fm.horizontalAdvance(coords) + 10, fm.height() + 4);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::whiteAt(200));
    p.drawRoundedRect(chip, Style::Radius::mini, Style::Radius::mini);
    p.setPen(AppTheme::muted);
    p.drawText(chip, Qt::AlignCenter | Qt::TextSingleLine, coords);
}

void paintLocationContent(QPainter &p, const MessageRowLayout &l, const ChatMessage &m, const QString &rowKey,
                          BubbleMediaSource *media)
{
    const Fonts &f = fonts();
    const QString label = MessageBubble::locationLabel(m);
    // Without a map rectangle there is no card, only one line of text, and nothing is fetched.
    if (l.media.isNull()) {
        p.setFont(f.text);
        p.setPen(AppTheme::textColor);
        const QString text = QStringLiteral("\U0001F4CD ") + (m.isLiveLocation() ? label : QStringLiteral("Location"));
        p.drawText(l.content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(f.text).elidedText(text, Qt::ElideRight, l.content.width()));
        return;
    }
    const QRectF card(l.content);
    const QRectF map(l.media);
    // Both values are read without a test, so a layout may give a map rectangle only to a message
    // that has a latitude and a longitude.
    const double lat = *m.latitude();
    const double lng = *m.longitude();
    QPainterPath clip;
    clip.addRoundedRect(card, kRadius, kRadius);
    p.save();
    p.setClipPath(clip);
    // The box's icon and spinner sit under the pin's point.
    const QPointF boxMark(map.center().x(), map.top() + 70 + 14);
    if (!MessageBubble::isValidCoordinate(lat, lng)) {
        // A place off the map: nothing to fetch, the error box.
        p.fillRect(map, ChatColors::mediaPlaceholder);
        paintIcon(p, Icon::foldedMap, iconBox(boxMark, 30), AppTheme::muted);
    } else if (MessageBubble::staticMapHost().isEmpty()) {
        paintDrawnMap(p, map, lat, lng);
    } else {
        BubbleMediaState st;
        st.loading = true;
        if (media)
            st = media->picture(rowKey, MessageBubble::staticMapUrl(lat, lng), false, MessageBubble::kMapCacheWidth);
        // As with pictures, an image at hand wins. Otherwise the placeholder carries a map icon
        // after a failure or a turning ring while waiting, and the pin is drawn over whichever it
        // was.
        if (!st.image.isNull()) {
            drawCover(p, map, st.image);
        } else {
            p.fillRect(map, ChatColors::mediaPlaceholder);
            if (st.failed)
                paintIcon(p, Icon::foldedMap, iconBox(boxMark, 30), AppTheme::muted);
            else
                paintRing(p, QRectF(boxMark.x() - 9, boxMark.y() - 9, 18, 18), AppTheme::muted, std::nullopt, 2);
        }
    }
    // The pin's point stands on the centre of the map; the icon is 36 px and
    // centred 52 px from the top.
    paintIcon(p, Icon::mapPin, QRectF(map.center().x() - 18, map.top() + 52 + 18 - 36, 36, 36), ChatColors::redMark);
    // Tints the strip left between the map and the card's lower edge. It has to come before the
    // restore, so that the clip rounds the bottom corners.
    p.fillRect(QRectF(card.left(), map.bottom(), card.width(), card.bottom() - map.bottom()), AppTheme::blackAt(10));
    p.restore();
    p.setFont(f.locationLabel);
    p.setPen(AppTheme::textColor);
    p.drawText(l.locationLabel, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(f.locationLabel).elidedText(label, Qt::ElideRight, l.locationLabel.width()));
    p.setFont(f.locationHint);
    p.setPen(AppTheme::muted);
    p.drawText(l.locationHint, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               m.isLiveLocation() ? QStringLiteral("Tap to open in Maps")
                                  : QStringLiteral("Tap to open in Google Maps"));
}

void paintVoiceContent(QPainter &p, const MessageRowLayout &l, const MessageBubbleFields &b, BubbleMediaSource *media)
{
    // With no media source the note is drawn from a default state, and its time comes from the
    // message.
    BubbleVoiceState voice = media ? media->voice(b.message.id()) : BubbleVoiceState{};
    // Until the player knows the length, the message's own duration measures the progress.
    const auto stated = b.message.voiceDuration();
    // The stated duration is counted in seconds and the position in milliseconds: 1500 ms into a 6
    // s note gives 1500 / 6000 = 0.25. A missing or zero duration is skipped, which avoids
    // dividing by zero and leaves the progress as the source gave it.
    if (!voice.durationMs && stated && stated->count() > 0)
        voice.progress = std::clamp(double(voice.positionMs) / (1000.0 * double(stated->count())), 0.0, 1.0);
    const Fonts &f = fonts();
    const VoiceMessageContent::Palette palette = VoiceMessageContent::paletteFor(b.isMine);
    // Only fades the waveform a little; the button and the time keep their full strength.
    const bool pending = b.message.id() < 0 || b.message.sendStatus() == MessageSendStatus::pending;
    const QRectF button = QRectF(l.playButton).adjusted(1, 1, -1, -1);
    QColor ring = palette.played;
    ring.setAlphaF(0.16f);
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(button);
    if (voice.playing) {
        paintIcon(p, Icon::pause, iconBox(button.center(), 12), palette.played);
    } else {
        paintIcon(p, Icon::play, iconBox(button.center() + QPointF(1, 0), 14), palette.played);
    }

    // The same seeded bars as the voice view, so a note looks the same
    // wherever it is drawn.
    const QList<double> heights = VoiceMessageContent::waveformHeights(b.message.id());
    const QRectF wave(l.waveform);
    // Bars are set 1.65 strokes apart, so a width of 59.4 strokes has room for 36 of them and more
    // would run past the right edge. A waveform 118.8 px wide gives a 2 px stroke and a bar every
    // 3.3 px.
    const double stroke = wave.width() / 59.4;
    p.save();
    p.setOpacity(pending ? 0.85 : 1.0);
    // Shades the part already played behind the bars; at 0.25 it covers the first quarter of the
    // width.
    if (voice.progress > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(palette.fill);
        p.drawRoundedRect(QRectF(wave.left(), wave.top(), voice.progress * wave.width(), wave.height()),
                          Style::Radius::small, Style::Radius::small);
    }
    for (int i = 0; i < heights.size(); ++i) {
        // A bar changes colour once the progress reaches its middle: with 10 bars at 0.3, bars 0
        // to 2 count as played, their middles being 0.05, 0.15 and 0.25.
        const bool played = (i + 0.5) / heights.size() <= voice.progress && voice.progress > 0;
        p.setPen(QPen(played ? palette.played : palette.rest, stroke, Qt::SolidLine, Qt::RoundCap));
        // Half a stroke is added because a line is drawn around its centre; without it the first
        // bar would stick out at the left.
        const double x = wave.left() + i * 1.65 * stroke + stroke / 2;
        // The 0.85 leaves room above and below for the round caps, which make each bar one stroke
        // longer than its line.
        const double len = heights.at(i) * wave.height() * 0.85;
        p.drawLine(QPointF(x, wave.center().y() - len / 2), QPointF(x, wave.center().y() + len / 2));
    }
    p.restore();
    p.setFont(f.voiceTime);
    p.setPen(palette.played);
    // The player's own length is preferred once it is known; until then the message's stated
    // duration is shown.
    const QString time =
        voice.durationMs ? formatVoiceDuration(std::chrono::milliseconds(*voice.durationMs)) : voiceTimeText(b.message);
    p.drawText(l.voiceTime, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, time);
}

} // namespace bubble
