/*
 * Measures, paints and hit-tests one row of a chat list: a message bubble with its name, avatar,
 * quote, media, reactions and seen-by pictures, or a centred chip for a call. layout() turns the
 * row's fields and a width into rectangles relative to the row's top left, and paint() and
 * hitTest() take that result back together with the same fields. The layout holds no laid-out
 * text, so both build it again from the same string, font and wrap width; links land where they
 * are drawn only while the three agree. A null rectangle means that the part is absent. Nothing is
 * remembered between calls, and pictures come from the media source handed to paint().
 */
#include "widgets/chat/message_bubble.h"

#include "config/map_hosts.h"
#include "platform/process_runner.h"
#include "platform/scheme_handler.h"

#include "widgets/chat/bubble_style.h"

#include "config/api_config.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "utils/chat_time_format.h"
#include "utils/display_text.h"
#include "utils/reply_quote.h"
#include "models/message_links.h"
#include "utils/voice_format.h"
#include "widgets/chat/cached_chat_image.h"
#include "widgets/chat/voice_message_content.h"
#include "widgets/user_avatar.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLocale>
#include <QTime>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

using namespace bubble;

namespace {

using Kind = BubbleKind;

// The quote block of a reply: a bar on the left, the name over the snippet.
constexpr int kQuoteBar = 3;
// The left inset counts from the bar's right edge, so the quote's text starts 3 + 8 = 11 px into
// the block. The vertical inset is used above the name and again below the snippet, while the gap
// separates the block from the reply's own text.
constexpr int kQuotePadLeft = 8;
constexpr int kQuotePadRight = 8;
constexpr int kQuotePadV = 4;
constexpr int kQuoteGap = 4;

// The text a text bubble shows: a reply's own text (its quote is drawn as a
// block above it), else the body.
QString bubbleText(const ChatMessage &m)
{
    // layout() makes the same choice between quote text and body on its own, while paint() and
    // hitTest() come here. Both places have to change together, or the drawn text no longer fits
    // the measured bubble.
    const std::optional<ReplyQuote> quote = parseReplyQuote(m.body());
    return quote ? quote->text : m.body();
}

// The invisible tail that keeps the last line clear of the time.
QString reservedTail(const QString &timeText, bool isMine)
{
    // The tail is laid out as part of the text, so the last line is measured with room for the
    // time. For a time text of "10:42" on an own message it is two spaces, five characters, a
    // space and two ticks, 10 characters in all. paint() makes it transparent and draws the real
    // time over it.
    QString tail = QStringLiteral("  ") + timeText;
    if (isMine)
        tail += QStringLiteral(" \u2713\u2713");
    return tail;
}

// The count appears from two on: a single reaction is the bare emoji, three are the emoji, a space
// and "3". layout() measures this string and paint() draws it, so the chip's width fits.
QString reactionText(const MessageReactionGroup &g)
{
    return g.count() >= 2 ? g.emoji() + QLatin1Char(' ') + QString::number(g.count()) : g.emoji();
}

// The name in the message's user record wins; the row's own senderName is used when there is no
// user or its name is blank. The blank test trims, but the name is returned untrimmed.
QString senderNameOf(const MessageBubbleFields &b)
{
    if (b.message.user()) {
        const QString n = b.message.user()->displayName();
        if (!n.trimmed().isEmpty())
            return n;
    }
    return b.senderName;
}

// Both the measuring in layout() and the drawing in paint() use this form, so the width and the
// text belong to the same string.
QString displayName(const MessageBubbleFields &b)
{
    return DisplayText::isolated(senderNameOf(b));
}

QString seenLabel(const User &u)
{
    return u.displayName();
}

// Width of the time and, on own messages, a 3 px gap and the tick. A time 30 px wide with a sent
// tick gives 30 + 3 + 13 = 46. layout() cuts the tick's rectangle off the right end of this width,
// so the two have to count the same size.
int metaWidth(const MessageBubbleFields &b)
{
    const QFontMetrics fm(fonts().meta);
    int w = fm.horizontalAdvance(formatMessageTime(b.message.createdAt()));
    if (b.isMine)
        w += 3 + DeliveryTickIcon::size(b.message.sendStatus());
    return w;
}

// The fill colour depends on the id and not on the name, so a person keeps it after a change of
// name.
void paintInitials(QPainter &p, const QRectF &circle, const QString &name, qint64 id, const QFont &font)
{
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::avatarColor(id));
    p.drawEllipse(circle);
    p.setPen(AppTheme::onAccent);
    p.setFont(font);
    p.drawText(circle, Qt::AlignCenter, avatar::initials(name));
}

// A person's picture in a circle once the list has it, else the initials.
void paintAvatar(QPainter &p, const QRectF &circle, const QString &name, qint64 id, const QString &avatarUrl,
                 const QString &slot, BubbleMediaSource *media, const QFont &font)
{
    // The initials stand in for three cases: no media source, no usable address, and a picture
    // that has not arrived yet. The slot tells apart the several pictures one row can ask for,
    // such as the sender's and each seen-by one.
    const QString url = avatar::resolvedUrl(avatarUrl);
    if (media && !url.isEmpty()) {
        const BubbleMediaState st = media->picture(slot, url, false, kAvatarCacheWidth);
        if (!st.image.isNull()) {
            QPainterPath clip;
            clip.addEllipse(circle);
            // The clip has to end with this picture; without the save and restore everything
            // painted later would be cut to the circle.
            p.save();
            p.setClipPath(clip);
            drawCover(p, circle, st.image);
            p.restore();
            return;
        }
    }
    paintInitials(p, circle, name, id, font);
}

// The tail over the square corner of a run's last bubble.
void paintReplyQuote(QPainter &p, const QRect &box, const ReplyQuote &quote, bool isMine)
{
    // Draws into the block that layout() sized as padding, one name line, one snippet line and
    // padding. Both texts are elided to one line, so a long quote never makes the block taller.
    const Fonts &f = fonts();
    p.save();
    p.setPen(Qt::NoPen);
    // One rounded clip shapes the tint and the square-cornered bar together. It is switched off
    // before the text is drawn.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(box), Style::Radius::tight, Style::Radius::tight);
    p.setClipPath(clip);
    p.fillRect(box, isMine ? AppTheme::withAlpha(ChatColors::mineAccent, 34)
                           : AppTheme::withAlpha(ChatColors::senderName, 24));
    const QColor accent = isMine ? ChatColors::mineAccent : ChatColors::senderName;
    p.fillRect(QRect(box.left(), box.top(), kQuoteBar, box.height()), accent);
    p.setClipping(false);
    const int x = box.left() + kQuoteBar + kQuotePadLeft;
    // QRect::right() is the last pixel inside, hence the + 1. A box at 12 that is 100 wide gives x
    // = 23 and w = 112 - 8 - 23 = 81. The lower bound of 1 keeps a very narrow box from giving a
    // negative width.
    const int w = std::max(1, box.right() + 1 - kQuotePadRight - x);
    const QFontMetrics nm(f.quoteName);
    const QFontMetrics sm(f.quoteText);
    const QRect nameRect(x, box.top() + kQuotePadV, w, nm.height());
    const QRect textRect(x, nameRect.bottom() + 1, w, sm.height());
    p.setFont(f.quoteName);
    p.setPen(isMine ? ChatColors::mineAccentText : ChatColors::senderName);
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               nm.elidedText(DisplayText::isolated(quote.name), Qt::ElideRight, w));
    p.setFont(f.quoteText);
    p.setPen(MessageBubble::metaColor(isMine));
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               sm.elidedText(DisplayText::clean(quote.snippet), Qt::ElideRight, w));
    p.restore();
}

// The straight upright edge lies against the bubble, and the curve runs from its foot to the outer
// top corner. The shape for the other side is the mirror image, each x replaced by w - x, so a
// change to one set of control points needs the same in the other.
void paintBubbleTail(QPainter &p, const QRectF &box, const QColor &color, bool isMine)
{
    const qreal w = box.width();
    const qreal h = box.height();
    QPainterPath path;
    if (isMine) {
        path.moveTo(0, 0);
        path.lineTo(0, h);
        path.cubicTo(0.25 * w, 0.9 * h, 0.55 * w, 0.55 * h, w, 0);
    } else {
        path.moveTo(w, 0);
        path.lineTo(w, h);
        path.cubicTo(0.75 * w, 0.9 * h, 0.45 * w, 0.55 * h, 0, 0);
    }
    path.closeSubpath();
    p.save();
    p.translate(box.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
    p.restore();
}

// Rounded rectangle; the bottom corner on the sender's side may be square.
// Built by hand: a boolean path operation per bubble per frame is costly.
QPainterPath bubblePath(const QRectF &r, bool squareCorner, bool isMine)
{
    // arcTo() takes the box of the whole corner circle, so its side is twice the radius. Angles
    // start at three o'clock and grow anticlockwise; a sweep of -90 therefore goes clockwise, as
    // the path does from the top left all the way round.
    const qreal d = 2.0 * kRadius;
    const bool squareRight = squareCorner && isMine;
    const bool squareLeft = squareCorner && !isMine;
    QPainterPath path;
    path.moveTo(r.left() + kRadius, r.top());
    path.lineTo(r.right() - kRadius, r.top());
    path.arcTo(QRectF(r.right() - d, r.top(), d, d), 90, -90);
    if (squareRight) {
        path.lineTo(r.right(), r.bottom());
    } else {
        path.lineTo(r.right(), r.bottom() - kRadius);
        path.arcTo(QRectF(r.right() - d, r.bottom() - d, d, d), 0, -90);
    }
    if (squareLeft) {
        path.lineTo(r.left(), r.bottom());
    } else {
        path.lineTo(r.left() + kRadius, r.bottom());
        path.arcTo(QRectF(r.left(), r.bottom() - d, d, d), 270, -90);
    }
    path.lineTo(r.left(), r.top() + kRadius);
    path.arcTo(QRectF(r.left(), r.top(), d, d), 180, -90);
    path.closeSubpath();
    return path;
}

} // namespace

// The first match wins, so the order of the tests matters. A video without an address is not taken
// as one and goes on to the file, location and text tests. Text is the fallback for whatever
// matches nothing else.
BubbleKind MessageBubble::kindOf(const ChatMessage &m)
{
    if (m.isCall())
        return Kind::call;
    if (m.isVoice())
        return Kind::voice;
    if (m.isImage())
        return Kind::image;
    if (m.isVideo()) {
        const QString raw = m.attachmentUrl().value_or(QString());
        // Either form of the address is enough: one that resolves, or a raw one that is merely not
        // empty.
        if (!ApiConfig::resolveMediaUrl(raw).isEmpty() || !raw.isEmpty())
            return Kind::video;
    }
    if (m.isFile())
        return Kind::file;
    if (m.isLocation())
        return Kind::location;
    return Kind::text;
}

// The chip is measured and drawn with this one string. The body "Missed call" from Ana at 10:42
// reads "Ana: Missed call · 10:42"; the reader's own call, or one without a known name, starts
// with the body.
QString MessageBubble::callChipText(const MessageBubbleFields &b)
{
    // The chip stands in the middle, on neither side: another's call says
    // whose it is, or it reads as if the reader had placed it.
    QString text = b.message.body();
    if (const QString name = senderNameOf(b).trimmed(); !b.isMine && !name.isEmpty())
        text = DisplayText::isolated(name) + QStringLiteral(": ") + text;
    return text + QStringLiteral(" \u00B7 ") + formatMessageTime(b.message.createdAt());
}

// Only pictures, videos and files have a caption. The empty result for the other kinds makes
// layout() leave out the caption rectangle and its links.
QString MessageBubble::captionOf(const ChatMessage &m)
{
    const Kind kind = kindOf(m);
    if (kind == Kind::image)
        return m.imageDisplayCaption();
    if (kind == Kind::video || kind == Kind::file)
        return m.attachmentCaption();
    return {};
}

QString MessageBubble::mediaUrl(const ChatMessage &m)
{
    // Local paths only for our own unsent messages (the model drops them
    // for everything the service sent).
    return m.mediaUrl();
}

namespace {
const QString kGeoScheme = QStringLiteral("geo");
} // namespace

QString MessageBubble::staticMapHost()
{
    return MapHosts::staticMapHost();
}

// The ends of the ranges count as valid, so 90 and -180 pass, while NaN and the infinities do not.
// Both the map picture and the opening of a location depend on this test.
bool MessageBubble::isValidCoordinate(double latitude, double longitude)
{
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90 && latitude <= 90 && longitude >= -180
           && longitude <= 180;
}

QString MessageBubble::coordinateText(double v)
{
    // Fixed notation: a map service reads "0.00001", not "1e-05".
    return QString::number(v, 'f', QLocale::FloatingPointShortest);
}

// Gives an empty string when the coordinate is out of range or the configured host yields no
// origin. For 48.85 and 2.35 both the centre and the marker become "48.85,2.35", which puts the
// pin in the middle of the picture.
QString MessageBubble::staticMapUrl(double latitude, double longitude)
{
    if (!isValidCoordinate(latitude, longitude))
        return {};
    const QString origin = MapHosts::originOf(staticMapHost());
    if (origin.isEmpty())
        return {};
    const QString pair = coordinateText(latitude) + QLatin1Char(',') + coordinateText(longitude);
    return origin + QStringLiteral("/staticmap.php?center=") + pair + QStringLiteral("&zoom=15&size=280x160&markers=")
           + pair + QStringLiteral(",red-pushpin");
}

// The order is the order of preference, since openLocation() stops at the first link that opens.
// The coordinates are not checked here; the caller has to do that first.
QStringList MessageBubble::mapLinks(double latitude, double longitude)
{
    // The hosts are settings, never built in; a link without its host is left out.
    const QString web = MapHosts::webMapsHost();
    const QString alt = MapHosts::webMapsAltHost();
    const QString lat = coordinateText(latitude);
    const QString lng = coordinateText(longitude);
    const QString pair = lat + QLatin1Char(',') + lng;
    // For 48.85 and 2.35 this is "geo:48.85,2.35?q=48.85,2.35(Location)". It needs no host, so the
    // list is never empty.
    QStringList links{kGeoScheme + QLatin1Char(':') + pair + QStringLiteral("?q=") + pair
                      + QStringLiteral("(Location)")};
    if (!web.isEmpty())
        links << QStringLiteral("https://") + web + QStringLiteral("/maps/search/?api=1&query=") + lat
                     + QStringLiteral("%2C") + lng;
    if (!alt.isEmpty())
        links << QStringLiteral("https://") + alt + QStringLiteral("/?q=") + pair;
    if (!web.isEmpty())
        links << QStringLiteral("https://") + web + QStringLiteral("/maps?q=") + pair;
    return links;
}

// The message and the launcher are taken by value because the coroutine can be suspended while the
// scheme is looked up, and references to the caller's objects might not outlive that. The result
// is true as soon as one link was launched, and false for missing or invalid coordinates or when
// no link could be opened.
QCoro::Task<bool> MessageBubble::openLocation(ChatMessage message, ExternalUrlLauncher launcher)
{
    const auto lat = message.latitude();
    const auto lng = message.longitude();
    if (!lat || !lng || !isValidCoordinate(*lat, *lng))
        co_return false;
    const QStringList links = mapLinks(*lat, *lng);
    for (const QString &link : links) {
        const QUrl url(link);
        if (url.scheme() == kGeoScheme) {
            // The launcher starts the desktop's opener for any link and calls
            // that done, so "geo:" is only tried when a program claims it.
            auto query = desktopHandlesScheme(ProcessRunner::instance(), kGeoScheme);
            const bool handled = co_await std::move(query);
            if (!handled)
                continue;
        } else if (!isLaunchableWebUrl(url)) {
            continue;
        }
        // A failed launch is not the end: the loop goes on to the next link.
        if (launchExternalUrl(url, launcher))
            co_return true;
    }
    co_return false;
}

// The suffix keeps the preview's picture apart from the row's other slots, which end in "#avatar"
// or "#seen0".
QString MessageBubble::previewSlot(const QString &rowKey)
{
    return rowKey + QStringLiteral("#preview");
}

// A live location ignores any name it carries. Missing data becomes an empty object, so a missing
// name and a blank one both end as "Location".
QString MessageBubble::locationLabel(const ChatMessage &m)
{
    if (m.isLiveLocation())
        return QStringLiteral("Live location");
    const QString name = m.locationData().value_or(QJsonObject()).value(QStringLiteral("name")).toString().trimmed();
    return name.isEmpty() ? QStringLiteral("Location") : name;
}

QString MessageBubble::fileDetailText(const ChatMessage &m)
{
    QStringList parts;
    // The progress is a fraction of the whole: 0.5 of 2,000,000 bytes shows the text for
    // 1,000,000, a slash and the text for 2,000,000. Without a known size there is nothing to
    // multiply, and only the plain size text is added.
    const auto upload = uploadProgressOf(m);
    const qint64 size = m.attachmentSize().value_or(0);
    if (upload && size > 0)
        parts << formatAttachmentBytes(std::llround(*upload * double(size))) + QStringLiteral(" / ")
                     + formatAttachmentBytes(size);
    else
        parts << formatAttachmentBytes(m.attachmentSize());
    parts << attachmentTypeLabel(m.displayFileName(), m.attachmentMime());
    // An unknown size or type can leave an empty part, which would otherwise put a stray space
    // into the joined text. When nothing is left the result is empty, and layout() then gives the
    // file card no detail line.
    parts.removeAll(QString());
    return parts.join(QLatin1Char(' '));
}

// 74 percent of the width, held between 140 and 420: 400 gives 296, 800 gives 420, and 160 gives
// 140 instead of 118. On a very narrow list the lower bound can exceed the width itself, so
// layout() limits the column once more.
int MessageBubble::bubbleMaxWidth(int w)
{
    return std::clamp(int(std::lround(0.74 * w)), 140, 420);
}

// The outer width of a voice bubble: 55 percent, from 160 up to at most 320, and never wider than
// other bubbles. A width of 400 gives 220. At 200 the share is 110, raised to 160 and then cut to
// the bubble limit of 148. The inner max keeps the upper clamp bound from falling below the lower
// one, which std::clamp does not allow.
int MessageBubble::voiceContentWidth(int w)
{
    const int maxBubble = bubbleMaxWidth(w);
    const int upper = std::min(std::max(maxBubble, 160), 320);
    const int v = std::clamp(int(std::lround(0.55 * w)), 160, upper);
    return std::min(v, maxBubble);
}

// A room's row may be 30 px wider than its bubble, but not wider than the list. layout() takes the
// avatar's place out of this width again.
int MessageBubble::rowWidth(int w, bool isRoom)
{
    return std::min(bubbleMaxWidth(w) + (isRoom ? 30 : 0), w);
}

QColor MessageBubble::bubbleColor(bool isMine)
{
    return isMine ? ChatColors::mineBubble : AppTheme::surface;
}

QColor MessageBubble::metaColor(bool isMine)
{
    return isMine ? ChatColors::mineMeta : AppTheme::muted;
}

// Works from top to bottom: the day label, then either the call chip or a column of name, bubble,
// translation, reactions and seen-by pictures. The column's width is known only after its last
// part, so the parts are measured at x = 0 and moved to the sender's side at the end.
MessageRowLayout MessageBubble::layout(const MessageRowFields &row, int width)
{
    const MessageBubbleFields &b = row.bubble;
    const Fonts &f = fonts();
    MessageRowLayout out;
    out.width = width;
    out.kind = kindOf(b.message);
    int y = 0;
    if (row.showDayLabel) {
        out.dayChip = QRect(0, 0, width, DateSeparatorChip::height());
        // QRect::bottom() is the last row inside the rectangle, so the + 1 here and in the sums
        // below gives the first free row: a chip at 0 with a height of 40 has its bottom at 39,
        // and y becomes 40.
        y = out.dayChip.bottom() + 1;
    }

    const Kind kind = kindOf(b.message);
    int left = 0;
    int w = width;
    if (row.selectionMode) {
        // The check circle takes a strip on the left, so own and other messages are both laid out
        // in the narrower rest. w is the width to use from here on; the full width still serves
        // for the row's box.
        left = kSelectionPad + kCheckSize + kCheckGap;
        w = std::max(1, width - left - kSelectionPad);
    }

    if (kind == Kind::call) {
        const QFontMetrics fm(f.call);
        // The 2 px are slack against rounding, and the 24 px are the 12 px of padding on each side
        // that content takes off again. With a font height of 16 the chip is 26 high and its box
        // 46, 10 px above and below. A longer text is elided by paint().
        const int textW = std::min(fm.horizontalAdvance(callChipText(b)) + 2, std::max(1, w - 24));
        const int chipW = textW + 24;
        const int chipH = fm.height() + 10;
        out.callChip = true;
        out.box = QRect(0, y, width, chipH + 20);
        out.bubble = QRect(left + (w - chipW) / 2, y + 10, chipW, chipH);
        out.content = out.bubble.adjusted(12, 5, -12, -5);
        out.height = out.box.bottom() + 1;
        if (row.selectionMode)
            out.checkCircle = QRect(kSelectionPad, out.box.center().y() - kCheckSize / 2, kCheckSize, kCheckSize);
        // A call has no time row, ticks or reactions, so those rectangles stay null. paint()
        // leaves at the matching point.
        return out;
    }

    const bool lastInRun = b.isLastInRun;
    const int farPad = 10;
    const int senderPad = lastInRun ? 4 : 6;
    const int topPad = b.groupedWithPrevious ? 1 : 7;
    // The avatar's place is kept for every bubble of others in a room, also where showAvatar is
    // off; otherwise the bubbles of one run would not line up at the left.
    const bool avatarSlot = b.isRoom && !b.isMine;
    const int available = std::max(1, w - farPad - senderPad);
    const int rowW = std::min(rowWidth(w, b.isRoom), available);
    // The widest a column part may be. In a chat of two at a width of 400 it is the bubble limit,
    // 296. At 150 the limit is 140, but the pads leave only 150 - 10 - 6 = 134 for a bubble inside
    // a run, and that wins.
    const int colMax = std::max(1, std::min(bubbleMaxWidth(w), rowW - (avatarSlot ? kAvatarSlot + kAvatarGap : 0)));

    // Column parts, measured at x = 0 and placed after.
    int cy = 0;
    QRect name;
    if (b.showSenderName) {
        const QFontMetrics fm(f.name);
        // A pixel of slack: the integer advance can round below what elision needs.
        name = QRect(0, 0, std::min(fm.horizontalAdvance(displayName(b)) + 2, colMax), fm.height());
        cy = name.height() + 2;
    }

    const int metaW = metaWidth(b);
    const int metaH = QFontMetrics(f.meta).height();
    const int innerMax = std::max(1, colMax - 2 * kBubbleInset);
    QRect content;
    QRect bubble;
    QRect meta;
    // Parts inside the bubble are laid out relative to its top left and
    // moved with it once it is placed.
    if (kind == Kind::text) {
        const QString timeText = formatMessageTime(b.message.createdAt());
        const std::optional<ReplyQuote> quote = parseReplyQuote(b.message.body());
        const QString body = quote ? quote->text : b.message.body();
        int textTop = kBubbleVPad;
        if (quote) {
            const QFontMetrics nm(f.quoteName);
            const QFontMetrics sm(f.quoteText);
            // The wider of name and snippet, with the bar, both side insets and 2 px of slack. The
            // block is cut to innerMax and the texts are then elided, so a quote can widen a short
            // reply but not push the bubble past its limit.
            const int wanted = std::max(nm.horizontalAdvance(DisplayText::isolated(quote->name)),
                                        sm.horizontalAdvance(DisplayText::clean(quote->snippet)))
                               + kQuoteBar + kQuotePadLeft + kQuotePadRight + 2;
            out.quote = QRect(kBubbleInset, kBubbleVPad, std::min(wanted, innerMax),
                              2 * kQuotePadV + nm.height() + sm.height());
            textTop = out.quote.bottom() + 1 + kQuoteGap;
        }
        // The invisible tail is measured with the text. Without it the time would be drawn over
        // the last words.
        QTextLayout tl(withLineSeparators(body) + reservedTail(timeText, b.isMine), f.text);
        setTextFormats(tl);
        const QSizeF size = layoutText(tl, innerMax, textLineHeight());
        // paint() and hitTest() have to wrap at this width and not at the narrower content width,
        // where rounding could break a line at another place than here.
        out.textWrapWidth = innerMax;
        // The ranges count positions in the body before withLineSeparators() and are applied to
        // the text after it, so that step must not change the length.
        out.links = linkRanges(body);
        // The bubble is at least as wide as its time and its quote, so that a one-letter message
        // still has room for both.
        const int textW = std::max({int(std::ceil(size.width())), metaW, out.quote.width()});
        const int textH = std::max(int(std::ceil(size.height())), metaH);
        content = QRect(kBubbleInset, textTop, std::min(textW, innerMax), textH);
        int innerW = content.width();
        int bottom = content.bottom();
        if (const auto preview = effectiveLinkPreview(b.message)) {
            const PreviewTexts t = previewTexts(*preview);
            const int cardW = std::min(kPreviewMaxWidth, innerMax);
            // The 16 px are 8 px on each side of the card. From here iy runs down the card and
            // stands at the first free row. With a label of 12, one title line of 16 and neither
            // picture nor description, the card is 6 + 12 + 2 + 16 + 6 = 42 high.
            const int textWidth = std::max(1, cardW - 16);
            int iy = bottom + 1 + 6;
            const int cardTop = iy;
            if (!t.image.isEmpty()) {
                out.previewImage = QRect(kBubbleInset, iy, cardW, kPreviewImageHeight);
                iy = out.previewImage.bottom() + 1;
            }
            iy += 6;
            out.previewLabel = QRect(kBubbleInset + 8, iy, textWidth, QFontMetrics(f.previewLabel).height());
            iy = out.previewLabel.bottom() + 1 + 2;
            const int titleLines = int(wrappedLines(t.title, f.previewTitle, textWidth, 2).size());
            out.previewTitle =
                QRect(kBubbleInset + 8, iy, textWidth, titleLines * QFontMetrics(f.previewTitle).height());
            iy = out.previewTitle.bottom() + 1;
            if (!t.description.isEmpty()) {
                const int lines = int(wrappedLines(t.description, f.previewText, textWidth, 2).size());
                out.previewDescription =
                    QRect(kBubbleInset + 8, iy + 2, textWidth, lines * QFontMetrics(f.previewText).height());
                iy = out.previewDescription.bottom() + 1;
            }
            out.preview = QRect(kBubbleInset, cardTop, cardW, iy + 6 - cardTop);
            innerW = std::max(innerW, cardW);
            bottom = out.preview.bottom();
        }
        bubble = QRect(0, cy, innerW + 2 * kBubbleInset, bottom + 1 + kBubbleVPad);
        // The time sits at the bottom right of the text, over the reserved tail. It follows the
        // text's own edge even when a preview card below makes the bubble wider.
        meta = QRect(kBubbleInset + content.width() - metaW, content.bottom() + 1 - metaH, metaW, metaH);
    } else {
        // Media kinds: the content, then the time row under it at its right.
        int inset = kBubbleInset;
        int top = kBubbleVPad;
        int bottomPad = kBubbleVPad;
        switch (kind) {
        case Kind::image: {
            // A picture goes closer to the edge than other content, so its limit is worked out
            // from this inset and not taken from innerMax. Without an address a smaller box of 200
            // by 140 is kept in its place.
            inset = 3;
            top = 3;
            bottomPad = 4;
            const int maxW = std::max(1, colMax - 2 * inset);
            const bool noUrl = b.message.mediaUrl().isEmpty();
            const int pw = std::min(noUrl ? 200 : kImageWidth, maxW);
            const int ph = noUrl ? 140 : kImageHeight;
            out.media = QRect(inset, top, pw, ph);
            content = out.media;
            break;
        }
        case Kind::video: {
            out.media = QRect(inset, top, std::min(kVideoWidth, innerMax), kVideoHeight);
            content = out.media;
            break;
        }
        case Kind::file: {
            const QString detail = fileDetailText(b.message);
            const bool more = b.canFileTap;
            const QFontMetrics nameFm(f.fileName);
            const QFontMetrics detailFm(f.fileDetail);
            // The 44 px tile, a gap of 10, the wider of the two texts, 24 for the menu button if
            // there is one, and 2 of slack. A text of 120 with the button wants 200, which leaves
            // 200 - 54 - 24 = 122 for the text. The card stays within 180 to 260, and the name may
            // then wrap to two lines.
            const int natural = 44 + 10
                                + std::max(nameFm.horizontalAdvance(DisplayText::isolated(b.message.displayFileName())),
                                           detailFm.horizontalAdvance(detail))
                                + (more ? 24 : 0) + 2;
            const int cardW = std::min(std::clamp(natural, 180, 260), innerMax);
            const int textX = inset + 44 + 10;
            const int textW = std::max(1, cardW - 54 - (more ? 24 : 0));
            const int nameLines =
                int(wrappedLines(DisplayText::isolated(b.message.displayFileName()), f.fileName, textW, 2).size());
            const int nameH = std::max(1, nameLines) * nameFm.height();
            const int detailH = detail.isEmpty() ? 0 : detailFm.height() + 2;
            const int textH = nameH + detailH;
            // The card is as high as the taller of tile and text, and the other one is centred in
            // it. A two-line name therefore moves the tile down instead of running out of the
            // card.
            const int cardH = std::max(44, textH);
            out.media = QRect(inset, top + (cardH - 44) / 2, 44, 44);
            out.fileName = QRect(textX, top + (cardH - textH) / 2, textW, nameH);
            if (!detail.isEmpty())
                out.fileDetail = QRect(textX, out.fileName.bottom() + 1 + 2, textW, detailFm.height());
            if (more)
                out.fileMore = QRect(inset + cardW - 20, top + (cardH - 24) / 2, 20, 24);
            content = QRect(inset, top, cardW, cardH);
            break;
        }
        case Kind::location: {
            const auto lat = b.message.latitude();
            const auto lng = b.message.longitude();
            // Without coordinates there is only a line of text. The media rectangle stays null,
            // and by that hitTest() knows that there is no place to open.
            if (!lat || !lng) {
                const QFontMetrics fm(f.text);
                const int lineH = int(std::ceil(textLineHeight()));
                content =
                    QRect(inset, top, std::min(fm.horizontalAdvance(locationLabel(b.message)) + 24, innerMax), lineH);
                break;
            }
            const int cardW = std::min(kMapWidth, innerMax);
            out.media = QRect(inset, top, cardW, kMapHeight);
            const int labelH = QFontMetrics(f.locationLabel).height();
            const int hintH = QFontMetrics(f.locationHint).height();
            out.locationLabel = QRect(inset + 10, out.media.bottom() + 1 + 8, cardW - 20, labelH);
            out.locationHint = QRect(inset + 10, out.locationLabel.bottom() + 1 + 2, cardW - 20, hintH);
            content = QRect(inset, top, cardW, out.locationHint.bottom() + 1 + 8 - top);
            break;
        }
        case Kind::voice: {
            // voiceContentWidth() gives the width of the whole bubble, so both insets come off
            // first.
            const int cw = std::min(std::max(1, voiceContentWidth(w) - 2 * inset), innerMax);
            const int h = std::max(kVoiceButton, VoiceMessageContent::kWaveformHeight) + 4;
            content = QRect(inset, top, cw, h);
            out.playButton = QRect(inset, top + (h - kVoiceButton) / 2, kVoiceButton, kVoiceButton);
            const QFontMetrics fm(f.voiceTime);
            const int timeW =
                std::max(fm.horizontalAdvance(voiceTimeText(b.message)), fm.horizontalAdvance(QStringLiteral("0:00")))
                + 2;
            out.voiceTime = QRect(inset + cw - timeW, top, timeW, h);
            // The waveform takes what is left between the button and the time, with 8 px free on
            // both sides. It is at least 1 px wide, and hitTest() divides by that width when it
            // turns a point into a position.
            out.waveform = QRect(out.playButton.right() + 1 + 8, top + (h - VoiceMessageContent::kWaveformHeight) / 2,
                                 std::max(1, out.voiceTime.left() - 8 - (out.playButton.right() + 1 + 8)),
                                 VoiceMessageContent::kWaveformHeight);
            break;
        }
        // Neither kind gets here: calls have returned already and text has its own branch. They
        // are named so that the switch covers the whole enum.
        case Kind::call:
        case Kind::text: break;
        }
        if (const QString caption = captionOf(b.message); !caption.isEmpty()) {
            // Under the picture, the tile or the card, lined up with the
            // text of the other kinds (a picture sits closer to the edge).
            const int pad = kind == Kind::image ? 5 : 0;
            const int wrap = std::max(1, content.width() - 2 * pad);
            QTextLayout tl(withLineSeparators(caption), f.caption);
            setTextFormats(tl);
            const QSizeF size = layoutText(tl, wrap, QFontMetricsF(f.caption).height());
            out.caption = QRect(content.left() + pad, content.bottom() + 1 + 4, wrap, int(std::ceil(size.height())));
            out.links = linkRanges(caption);
            // Growing the content by the caption is what moves the time row below it.
            content = content.united(out.caption);
        }
        // Content narrower than the time widens the bubble, so that the time does not begin left
        // of the inset.
        const int contentRight = std::max(content.right() + 1, inset + metaW);
        meta = QRect(contentRight - metaW, content.bottom() + 1 + 3, metaW, metaH);
        bubble = QRect(0, cy, contentRight + inset, meta.bottom() + 1 + bottomPad);
    }
    cy = bubble.bottom() + 1;
    int colW = std::max(bubble.width(), name.width());

    QRect translation;
    // Trimming only decides whether there is a translation at all; the text is laid out as it
    // came. A translation of nothing but spaces gets no rectangle.
    const QString translated = b.translation.value_or(QString()).trimmed();
    if (!translated.isEmpty()) {
        QTextLayout tl(QStringLiteral("\u21B3 ") + withLineSeparators(*b.translation), f.translation);
        setTextFormats(tl);
        const QSizeF size = layoutText(tl, colMax, QFontMetricsF(f.translation).height());
        translation = QRect(0, cy + 2, std::min(int(std::ceil(size.width())), colMax), int(std::ceil(size.height())));
        cy = translation.bottom() + 1;
        colW = std::max(colW, translation.width());
    }

    QList<QPair<QRect, QString>> chips;
    int chipsRight = 0;
    if (!b.message.reactions().isEmpty()) {
        int cx = 0;
        int lineTop = cy + 4;
        for (const MessageReactionGroup &g : b.message.reactions()) {
            const int chipW = std::min(int(std::ceil(EmojiText::width(f.chip, reactionText(g)))) + 16, colMax);
            // A chip that would pass colMax starts a new line. With colMax at 100, chips of 40 and
            // a gap of 4, the first two stand at 0 and 44, and the third would end at 128 and
            // wraps. The cx > 0 test keeps a chip as wide as the column from leaving an empty line
            // above it.
            if (cx > 0 && cx + chipW > colMax) {
                cx = 0;
                lineTop += kChipHeight + kChipGap;
            }
            chips.append({QRect(cx, lineTop, chipW, kChipHeight), g.emoji()});
            colW = std::max(colW, cx + chipW);
            // The right edge of the longest line, which the placing below needs to move all lines
            // together.
            chipsRight = std::max(chipsRight, cx + chipW);
            cx += chipW + kChipGap;
        }
        cy = lineTop + kChipHeight;
    }

    QRect seen;
    if (!b.seenBy.isEmpty()) {
        // Only the first kSeenMax people get a picture. paint() and seenTooltipAt() use the same
        // limit, and the gaps number one less than the pictures.
        const int n = std::min<int>(int(b.seenBy.size()), kSeenMax);
        seen = QRect(0, cy + 3, n * kSeenSize + (n - 1) * kSeenGap, kSeenSize);
        cy = seen.bottom() + 1;
        colW = std::max(colW, seen.width());
    }
    const int colH = cy;

    // Place the column on the sender's side.
    const int slot = avatarSlot ? kAvatarSlot + kAvatarGap : 0;
    int colLeft;
    if (b.isMine)
        colLeft = left + w - senderPad - colW;
    else
        colLeft = left + senderPad + slot;
    const int top = y + topPad;
    // Own parts are pushed to the column's right edge by the difference in width: a bubble of 120
    // in a column of 200 moves by 80. A null rectangle is returned as it is, because moving it
    // would give an absent part a position.
    auto place = [&](QRect r, bool alignToSide) {
        if (r.isNull())
            return r;
        int dx = colLeft;
        if (alignToSide && b.isMine)
            dx += colW - r.width();
        return r.translated(dx, top);
    };
    out.name = place(name, true);
    out.bubble = place(bubble, true);
    out.content = content.translated(out.bubble.topLeft());
    // These parts were measured from the bubble's corner, so the bubble has to be placed before
    // this loop. A new part inside the bubble has to be added to the list, or it stays at the top
    // left of the row.
    for (QRect *r : {&out.quote, &out.caption, &out.media, &out.preview, &out.previewImage, &out.previewLabel,
                     &out.previewTitle, &out.previewDescription, &out.playButton, &out.waveform, &out.voiceTime,
                     &out.fileName, &out.fileDetail, &out.fileMore, &out.locationLabel, &out.locationHint}) {
        if (!r->isNull())
            r->translate(out.bubble.topLeft());
    }
    out.meta = meta.translated(out.bubble.topLeft());
    if (b.isMine)
        out.ticks = QRect(out.meta.right() + 1 - DeliveryTickIcon::size(b.message.sendStatus()), out.meta.top(),
                          DeliveryTickIcon::size(b.message.sendStatus()), out.meta.height());
    out.translation = place(translation, true);
    // The chips of an own message move as one block. Aligning each by itself would put all of them
    // on the same right edge.
    const int chipShift = b.isMine ? colW - chipsRight : 0;
    for (const auto &c : chips)
        out.reactions.append({c.first.translated(colLeft + chipShift, top), c.second});
    out.seen = place(seen, true);
    // The avatar stands at the foot of the whole column, beside reactions and seen-by pictures if
    // there are any, and not at the foot of the bubble.
    if (avatarSlot && b.showAvatar)
        out.avatar = QRect(left + senderPad, top + colH - kAvatarSlot, kAvatarSlot, kAvatarSlot);

    // The box spans the full width but starts below the day label. So a press beside the bubble
    // counts as the row, while one on the label does not.
    out.box = QRect(0, y, width, topPad + colH);
    out.height = out.box.bottom() + 1;
    if (row.selectionMode)
        out.checkCircle = QRect(kSelectionPad, out.box.center().y() - kCheckSize / 2, kCheckSize, kCheckSize);
    return out;
}

// The painter is moved to the row's corner, so the layout's rectangles can be used unchanged. The
// layout must come from the same row: some steps read an optional value or a list on the strength
// of a rectangle being there.
void MessageBubble::paint(QPainter &p, const QRect &rect, const MessageRowFields &row, const MessageRowLayout &l,
                          BubbleMediaSource *media)
{
    const MessageBubbleFields &b = row.bubble;
    const Fonts &f = fonts();
    p.save();
    p.translate(rect.topLeft());
    p.setRenderHint(QPainter::Antialiasing, true);

    if (row.showDayLabel)
        DateSeparatorChip::paint(p, l.dayChip, row.dayLabel);

    // Painted before anything else in the box, so that the tint lies behind the bubble.
    if (row.selectionMode && row.selected)
        p.fillRect(l.box, ChatColors::selectedRow);

    if (row.selectionMode) {
        const QRectF c = QRectF(l.checkCircle).adjusted(1, 1, -1, -1);
        if (row.selected) {
            // The glyph's disc fills 17/20 of its box; grown so it covers the circle.
            const qreal side = QRectF(l.checkCircle).width() * 20.0 / 17.0;
            QRectF box(0, 0, side, side);
            box.moveCenter(c.center());
            paintIcon(p, Icon::checkCircle, box, ChatColors::selectionCheck);
        } else {
            p.setPen(QPen(ChatColors::uncheckedRing, 2));
            p.setBrush(AppTheme::surface);
            p.drawEllipse(c);
        }
    }

    if (l.callChip) {
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::accentTint);
        p.drawRoundedRect(QRectF(l.bubble), l.bubble.height() / 2.0, l.bubble.height() / 2.0);
        p.setPen(ChatColors::senderName);
        p.setFont(f.call);
        const QString text = QFontMetrics(f.call).elidedText(callChipText(b), Qt::ElideRight, l.content.width());
        p.drawText(l.content, Qt::AlignCenter | Qt::TextSingleLine, text);
        // This early way out needs its own restore to match the save at the top.
        p.restore();
        return;
    }

    if (!l.name.isNull()) {
        p.setFont(f.name);
        p.setPen(ChatColors::senderName);
        const QString text = QFontMetrics(f.name).elidedText(displayName(b), Qt::ElideRight, l.name.width());
        p.drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }

    if (!l.avatar.isNull())
        paintAvatar(p, l.avatar, displayName(b), b.senderId, b.senderAvatarUrl.value_or(QString()),
                    b.message.listKey() + QStringLiteral("#avatar"), media, f.avatar);

    // Bubble with a faint shadow; a run's last bubble gets a square corner
    // and the tail on the sender's side.
    const QColor fill = bubbleColor(b.isMine);
    // The shape is drawn twice: first 1 px lower in a thin black, then in the bubble's colour on
    // top, which leaves only a faint line of shadow at the lower edge.
    const QPainterPath shape = bubblePath(QRectF(l.bubble), b.isLastInRun, b.isMine);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::blackAt(16));
    p.drawPath(shape.translated(0, 1));
    p.setBrush(fill);
    p.drawPath(shape);
    if (b.isLastInRun) {
        // The tail is 8 px wide and overlaps the bubble by 2, so 6 px stand out and no seam shows
        // between the two. Both are filled with the same colour.
        const QRectF tail = b.isMine ? QRectF(l.bubble.right() + 1 - 2, l.bubble.bottom() + 1 - 12, 8, 12)
                                     : QRectF(l.bubble.left() - 6, l.bubble.bottom() + 1 - 12, 8, 12);
        paintBubbleTail(p, tail, fill, b.isMine);
    }

    const QColor meta = metaColor(b.isMine);
    const Kind kind = kindOf(b.message);
    const QString rowKey = b.message.listKey();
    const std::optional<double> upload = uploadProgressOf(b.message);
    switch (kind) {
    case Kind::text: {
        const QString timeText = formatMessageTime(b.message.createdAt());
        if (!l.quote.isNull()) {
            if (const std::optional<ReplyQuote> quote = parseReplyQuote(b.message.body()))
                paintReplyQuote(p, l.quote, *quote, b.isMine);
        }
        const QString body = withLineSeparators(bubbleText(b.message));
        QTextLayout tl(body + reservedTail(timeText, b.isMine), f.text);
        // Character formats, not selections: selections are painted over
        // the text and would leave the reserved tail visible.
        QList<QTextLayout::FormatRange> formats = linkFormats(l.links);
        QTextLayout::FormatRange hidden;
        // The hidden part starts where the body ends: for "Hi" with a tail of 10 characters it
        // starts at 2 and is 10 long. The body is measured after withLineSeparators(), in the same
        // form as in the layout's text.
        hidden.start = int(body.size());
        hidden.length = int(tl.text().size()) - hidden.start;
        hidden.format.setForeground(Qt::transparent);
        formats.append(hidden);
        setTextFormats(tl, formats);
        layoutText(tl, l.textWrapWidth, textLineHeight());
        p.setPen(AppTheme::textColor);
        tl.draw(&p, l.content.topLeft());
        if (!l.preview.isNull()) {
            if (const auto preview = effectiveLinkPreview(b.message))
                paintLinkPreview(p, l, *preview, b.isMine, rowKey, media);
        }
        break;
    }
    case Kind::image: paintImageContent(p, l, b, rowKey, upload, media); break;
    case Kind::video: paintVideoContent(p, l, b, rowKey, upload, media); break;
    case Kind::file: paintFileContent(p, l, b, upload); break;
    case Kind::location: paintLocationContent(p, l, b.message, rowKey, media); break;
    case Kind::voice: paintVoiceContent(p, l, b, media); break;
    case Kind::call: break;
    }
    paintCaption(p, l, b.message);

    p.setFont(f.meta);
    p.setPen(meta);
    p.drawText(l.meta, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, formatMessageTime(b.message.createdAt()));
    if (!l.ticks.isNull()) {
        // The ticks' rectangle is as high as the time text, so the icon is drawn as a square
        // centred on it.
        const int s = DeliveryTickIcon::size(b.message.sendStatus());
        DeliveryTickIcon::paint(p, QRectF(l.ticks.left(), l.ticks.center().y() - s / 2.0, s, s), b.message.sendStatus(),
                                meta);
    }

    if (!l.translation.isNull()) {
        // Reading the optional here relies on layout(), which gives a rectangle only when there is
        // a translation that is not blank.
        QTextLayout tl(QStringLiteral("\u21B3 ") + withLineSeparators(*b.translation), f.translation);
        setTextFormats(tl);
        // The extra pixel keeps the text from wrapping differently because of the rounding in
        // layout().
        layoutText(tl, l.translation.width() + 1, QFontMetricsF(f.translation).height());
        QTextLayout::FormatRange mark;
        mark.start = 0;
        // The two characters are the arrow and the space after it; both change together with the
        // prefix above.
        mark.length = 2;
        mark.format.setForeground(ChatColors::redMark);
        p.setPen(AppTheme::muted);
        tl.draw(&p, l.translation.topLeft(), {mark});
    }

    const auto &reactions = b.message.reactions();
    // layout() adds one rectangle for each group in the same order, so an index joins the two
    // lists. Both lengths limit the loop.
    for (int i = 0; i < l.reactions.size() && i < reactions.size(); ++i) {
        const QRect &chip = l.reactions[i].first;
        p.setPen(Qt::NoPen);
        p.setBrush(reactions[i].mine() ? ChatColors::myReaction : AppTheme::fieldFill);
        p.drawRoundedRect(QRectF(chip), kChipHeight / 2.0, kChipHeight / 2.0);
        p.setPen(AppTheme::textColor);
        EmojiText::draw(p, QRectF(chip), Qt::AlignCenter, f.chip, reactionText(reactions[i]));
    }

    if (!l.seen.isNull()) {
        int x = l.seen.left();
        for (int i = 0; i < b.seenBy.size() && i < kSeenMax; ++i) {
            const User &u = b.seenBy[i];
            const QString resolved = u.resolvedAvatarUrl();
            // The resolved address comes first and the raw one is the fallback. The index in the
            // slot keeps the pictures of several people in one row apart.
            paintAvatar(p, QRectF(x, l.seen.top(), kSeenSize, kSeenSize), seenLabel(u), u.id(),
                        resolved.isEmpty() ? u.avatarUrl().value_or(QString()) : resolved,
                        b.message.listKey() + QStringLiteral("#seen") + QString::number(i), media, f.seen);
            x += kSeenSize + kSeenGap;
        }
    }
    p.restore();
}

// Divides the distance from the left by picture plus gap, so the gap after a picture still belongs
// to that picture. The order and the limit are those of paint(). The position is relative to the
// row, like the layout.
QString MessageBubble::seenTooltipAt(const MessageRowFields &row, const MessageRowLayout &l, const QPoint &pos)
{
    if (l.seen.isNull() || !l.seen.contains(pos))
        return {};
    const int i = (pos.x() - l.seen.left()) / (kSeenSize + kSeenGap);
    if (i < 0 || i >= std::min<int>(int(row.bubble.seenBy.size()), kSeenMax))
        return {};
    return DisplayText::isolated(seenLabel(row.bubble.seenBy[i])) + QStringLiteral(" saw this");
}

// The smallest targets are tested first and the row itself last, because the first match is
// returned and a link or a chip lies inside a larger part. A point outside the box gives an empty
// hit.
BubbleHit MessageBubble::hitTest(const MessageRowFields &row, const MessageRowLayout &l, const QPoint &pos)
{
    const MessageBubbleFields &b = row.bubble;
    if (!l.box.contains(pos))
        return {};
    // While messages are being selected the whole row is one target; links, reactions and media do
    // not answer.
    if (row.selectionMode)
        return {BubblePart::row, {}};
    // The ticks are only 13 or 14 px wide, so 4 px around them count as well.
    if (b.canRetry && l.ticks.adjusted(-4, -4, 4, 4).contains(pos))
        return {BubblePart::retry, {}};
    for (const auto &chip : l.reactions) {
        // A chip that cannot be used returns an empty hit instead of passing the press on to the
        // row behind it.
        if (chip.first.contains(pos))
            return b.canReact ? BubbleHit{BubblePart::reaction, chip.second} : BubbleHit{};
    }
    switch (l.kind) {
    case Kind::text:
        // The text is built again just as in layout(), with the hidden tail, so the lines break at
        // the same places. The point is then taken relative to the content's corner. Without a
        // link there is nothing to look up and the work is skipped.
        if (!l.links.isEmpty() && l.content.contains(pos)) {
            const QString timeText = formatMessageTime(b.message.createdAt());
            QTextLayout tl(withLineSeparators(bubbleText(b.message)) + reservedTail(timeText, b.isMine), fonts().text);
            setTextFormats(tl);
            layoutText(tl, l.textWrapWidth, textLineHeight());
            if (const auto url = linkAt(tl, l.links, pos - l.content.topLeft()))
                return {BubblePart::link, {}, *url};
        }
        if (l.preview.contains(pos)) {
            if (const auto preview = effectiveLinkPreview(b.message))
                return {BubblePart::link, {}, preview->url()};
        }
        break;
    case Kind::image:
    case Kind::video:
    case Kind::file:
        if (!l.links.isEmpty() && l.caption.contains(pos)) {
            QTextLayout tl(withLineSeparators(captionOf(b.message)), fonts().caption);
            setTextFormats(tl);
            layoutText(tl, l.caption.width(), QFontMetricsF(fonts().caption).height());
            if (const auto url = linkAt(tl, l.links, pos - l.caption.topLeft()))
                return {BubblePart::link, {}, *url};
        }
        break;
    case Kind::voice:
        if (l.playButton.contains(pos))
            return {BubblePart::voicePlay, {}, {}};
        // The position is a share of the waveform's width: 50 px into a width of 200 gives 0.25.
        // The left edge gives 0, and the last pixel stays just below 1.
        if (l.waveform.contains(pos) && l.waveform.width() > 0)
            return {BubblePart::voiceSeek, {}, {}, double(pos.x() - l.waveform.left()) / double(l.waveform.width())};
        break;
    case Kind::location:
        if (!l.media.isNull() && l.content.contains(pos))
            return {BubblePart::location, {}, {}};
        break;
    case Kind::call: break;
    }
    // A failed picture retries from anywhere on it.
    if (l.bubble.contains(pos) && b.canRetry && b.message.isImage())
        return {BubblePart::retry, {}};
    // Reached when no finer part matched, so a link in a caption or the retry of a failed picture
    // comes before opening the content.
    if (l.bubble.contains(pos) && (b.canOpenImage || b.canOpenVideo || b.canFileTap))
        return {BubblePart::content, {}};
    return {BubblePart::row, {}};
}

// A margin of 10, the text with 4 px of padding above and below, and another margin of 10: a font
// height of 14 gives 42. paint() builds its chip from the same numbers, so they have to change
// together.
int DateSeparatorChip::height()
{
    return 10 + QFontMetrics(fonts().day).height() + 8 + 10;
}

void DateSeparatorChip::paint(QPainter &p, const QRect &rect, const QString &label)
{
    const QFontMetrics fm(fonts().day);
    // Of the 40 px, 20 are the chip's own padding and 20 stay free beside it. In a width of 300 a
    // label of 400 is elided to 260, and the chip is 280 wide with 10 px left on each side.
    const int textW = std::min(fm.horizontalAdvance(label), std::max(1, rect.width() - 40));
    const QRect chip(rect.left() + (rect.width() - textW - 20) / 2, rect.top() + 10, textW + 20, fm.height() + 8);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::whiteAt(230));
    p.drawRoundedRect(QRectF(chip), chip.height() / 2.0, chip.height() / 2.0);
    p.setPen(AppTheme::muted);
    p.setFont(fonts().day);
    p.drawText(chip, Qt::AlignCenter | Qt::TextSingleLine, fm.elidedText(label, Qt::ElideRight, textW));
    p.restore();
}

// The one source for the icon's size: the time row's width, the ticks' rectangle and the painting
// all ask here. The failed icon is a pixel larger, so a failed message has a slightly wider time
// row.
int DeliveryTickIcon::size(MessageSendStatus status)
{
    return status == MessageSendStatus::failed ? 14 : 13;
}

// Delivered, read and failed have fixed colours; pending and sent keep the caller's, which in a
// bubble is the colour of the time.
QColor DeliveryTickIcon::effectiveColor(MessageSendStatus status, const QColor &color)
{
    switch (status) {
    case MessageSendStatus::delivered:
    case MessageSendStatus::read: return ChatColors::mineAccent;
    case MessageSendStatus::failed: return ChatColors::failedTick;
    case MessageSendStatus::pending:
    case MessageSendStatus::sent: break;
    }
    return color;
}

void DeliveryTickIcon::paint(QPainter &p, const QRectF &r, MessageSendStatus status, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor c = effectiveColor(status, color);
    // Pending shows one tick; sent, delivered and read show two. So only the colour separates sent
    // from delivered, and delivered and read look the same.
    switch (status) {
    case MessageSendStatus::pending: paintIcon(p, Icon::check, r, c); break;
    case MessageSendStatus::sent:
    case MessageSendStatus::delivered:
    case MessageSendStatus::read: paintIcon(p, Icon::doubleCheck, r, c); break;
    case MessageSendStatus::failed: paintIcon(p, Icon::alertCircle, r, c); break;
    }
    p.restore();
}
