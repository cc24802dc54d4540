/*
 * Draws a round avatar and finds its picture in three steps: the shared pixmap cache, then a file
 * the media source already has, then a download. A new source, URL, radius or screen leads to
 * startLoad, which counts m_generation up; fetch and failLater compare their own number with it,
 * so an outdated result is dropped. Until a picture is in, or once loading has failed, paintEvent
 * draws initials or a group icon. The functions in the avatar namespace supply the URL, key and
 * width that both loading and evictAvatarCache build on.
 */
#include "widgets/user_avatar.h"

#include "utils/display_text.h"

#include "config/api_config.h"
#include "ports/media_source.h"
#include "theme/app_theme.h"
#include "utils/logging.h"

#include <QEvent>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace {
const QString kExtension = QStringLiteral(".jpg");

QString firstLetter(const QString &word)
{
    if (word.isEmpty())
        return {};
    // A character outside the basic plane, such as an emoji, takes two UTF-16 units; cutting after
    // one would leave half a character.
    const int len = (word.size() > 1 && word.at(0).isHighSurrogate() && word.at(1).isLowSurrogate()) ? 2 : 1;
    return word.left(len).toUpper();
}

QString memoryKeyFor(const QString &key, int width)
{
    return QStringLiteral("avatar:%1@%2").arg(key).arg(width);
}

// Started outside any coroutine so no temporary argument crosses a co_await.
QCoro::Task<QString> startDownload(MediaSource &media, const QString &url)
{
    return media.ensureCached(url, kExtension);
}

// Decodes near the target width and crops to a centred square (cover fit).
QPixmap decodeCover(const QString &file, int width)
{
    QImageReader reader(file);
    // Turns the picture as its orientation tag says. The size read below is the one before
    // turning, which does no harm as the target is square.
    reader.setAutoTransform(true);
    const QSize source = reader.size();
    if (source.isValid() && source.width() > 0 && source.height() > 0) {
        // The larger ratio makes the shorter side reach the width: 4000 x 3000 for width 96 gives
        // 0.032, so 128 x 96, and the crop below starts at x = 16.
        const qreal scale = qMax(qreal(width) / source.width(), qreal(width) / source.height());
        // Only shrinking is left to the decoder, which saves memory on big photos; smaller
        // pictures are enlarged by the smooth scaling below.
        if (scale < 1.0)
            reader.setScaledSize(
                QSize(qMax(1, qRound(source.width() * scale)), qMax(1, qRound(source.height() * scale))));
    }
    QImage img = reader.read();
    if (img.isNull())
        return {};
    img = img.scaled(width, width, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QRect crop((img.width() - width) / 2, (img.height() - width) / 2, width, width);
    return QPixmap::fromImage(img.copy(crop));
}

QUrl parsed(const QString &text)
{
    // Strict mode makes malformed text an invalid URL instead of repairing it; the callers then go
    // on with the text unchanged.
    return QUrl(text, QUrl::StrictMode);
}
} // namespace

namespace avatar {

QString initials(const QString &name)
{
    // Only the first and the last word count: a name of megabytes is read
    // at its two ends.
    constexpr qsizetype kEnd = 256;
    // The shortened text has 513 units, below the limit of 1024, so this recurses once at most.
    // The space keeps the two ends from joining into one word.
    if (name.size() > 4 * kEnd)
        return initials(name.first(kEnd) + QLatin1Char(' ') + name.last(kEnd));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QStringList parts = DisplayText::clean(name).trimmed().split(spaces);
    // Splitting an empty string gives one empty part, not an empty list, so the first part has to
    // be checked too.
    if (parts.isEmpty() || parts.first().isEmpty())
        return QStringLiteral("?");
    if (parts.size() == 1)
        return firstLetter(parts.first());
    return firstLetter(parts.first()) + firstLetter(parts.last());
}

QString resolvedUrl(const QString &avatarUrl)
{
    const QString resolved = ApiConfig::resolveMediaUrl(avatarUrl);
    // An avatar comes from the service, so only over the network: a local
    // path or another scheme would make any peer's picture open a file here.
    if (!MediaSource::isWebUrl(resolved))
        return {};
    QUrl url = parsed(resolved);
    if (!url.isValid())
        return resolved;
    if (!url.hasQuery())
        return resolved;
    QUrlQuery query(url);
    // For example a.jpg?t=5&s=2 becomes a.jpg?s=2. With "t" alone, the null string below removes
    // the question mark as well.
    query.removeAllQueryItems(QStringLiteral("t"));
    url.setQuery(query.isEmpty() ? QString() : query.query(QUrl::FullyEncoded));
    return url.toString(QUrl::FullyEncoded);
}

QString cacheKey(const QString &resolvedUrl, qint64 id)
{
    if (resolvedUrl.isEmpty())
        return QStringLiteral("avatar-%1").arg(id);
    const QUrl url = parsed(resolvedUrl);
    // Text that cannot be parsed serves as its own key.
    if (!url.isValid())
        return resolvedUrl;
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

int decodeWidth(qreal radius, qreal devicePixelRatio)
{
    // Radius 24 at ratio 2 gives 96; radius 10 at ratio 1 gives 20, raised to 48; radius 300 at
    // ratio 2 gives 1200, cut to 512.
    const long w = std::lround(2.0 * radius * devicePixelRatio);
    return int(qBound(48L, w, 512L));
}

} // namespace avatar

void evictAvatarCache(MediaSource &media, const QString &avatarUrl)
{
    const QString url = avatar::resolvedUrl(avatarUrl);
    if (url.isEmpty())
        return;
    // The id plays no part in the key of a non-empty URL, so 0 will do.
    const QString key = avatar::cacheKey(url, 0);
    // Every decoded width of this picture lives in the memory cache.
    for (int width = 48; width <= 512; ++width) {
        QPixmapCache::remove(memoryKeyFor(key, width));
        QPixmapCache::remove(memoryKeyFor(url, width));
    }
    // The second candidate still has its "t" parameter, so a file kept under that form of the URL
    // is looked up too.
    const QStringList candidates = {url, ApiConfig::resolveMediaUrl(avatarUrl)};
    for (const QString &candidate : candidates) {
        // Only cache entries go; a lookup of a local path would name that file.
        if (!MediaSource::isWebUrl(candidate))
            continue;
        const std::optional<QString> file = media.peekCachedSync(candidate, kExtension);
        if (file && !QFile::remove(*file))
            qCDebug(lcMedia) << "avatar cache entry not removed";
    }
}

UserAvatar::UserAvatar(QWidget *parent) : QWidget(parent)
{
    // Leaves the corners outside the circle see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

UserAvatar::UserAvatar(const QString &name, qint64 id, const QString &avatarUrl, qreal radius, QWidget *parent)
    : UserAvatar(parent)
{
    m_name = name;
    m_id = id;
    m_radius = radius;
    setFixedSize(sizeHint());
    // No media source is set yet, so this only records the URL; loading begins with
    // setMediaSource.
    setAvatarUrl(avatarUrl);
}

QSize UserAvatar::sizeHint() const
{
    // Rounded up so a fractional diameter is not cut off: radius 24.3 gives 49.
    const int d = qCeil(2 * m_radius);
    return {d, d};
}

void UserAvatar::setMediaSource(MediaSource *media)
{
    if (media == m_media)
        return;
    m_media = media;
    // A picture another source could not give may be in this one.
    m_loadFailed = false;
    // Otherwise startLoad could find the same key again and return without asking the new source.
    m_loadedKey.clear();
    startLoad();
}

void UserAvatar::setName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    update();
}

// The id only picks the fallback colour, since startLoad builds its key from a non-empty URL; a
// repaint is enough.
void UserAvatar::setId(qint64 id)
{
    if (id == m_id)
        return;
    m_id = id;
    update();
}

void UserAvatar::setAvatarUrl(const QString &avatarUrl)
{
    // Setting the same URL again does nothing once it has a picture, a load under way or a
    // failure, so list refreshes do not retry a broken picture. It passes when nothing was
    // started, as before a source is set.
    if (avatarUrl == m_avatarUrl && (!m_pixmap.isNull() || m_loadFailed || !m_loadedKey.isEmpty()))
        return;
    if (avatarUrl != m_avatarUrl)
        m_loadFailed = false;
    m_avatarUrl = avatarUrl;
    startLoad();
}

void UserAvatar::setRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_radius))
        return;
    m_radius = radius;
    setFixedSize(sizeHint());
    // The decode width follows from the radius, so another size may need another decode.
    startLoad();
}

void UserAvatar::setShowPresence(bool show)
{
    m_showPresence = show;
    update();
}

void UserAvatar::setOnline(bool online)
{
    m_online = online;
    update();
}

void UserAvatar::setIsGroup(bool isGroup)
{
    m_isGroup = isGroup;
    update();
}

void UserAvatar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A move to a screen of another pixel ratio wants another decode width.
    if (event->type() == QEvent::ScreenChangeInternal)
        startLoad();
}

void UserAvatar::startLoad()
{
    // Counted up even when there is nothing to load: a download for a URL that has since been
    // cleared then finds another number and is dropped.
    const quint64 generation = ++m_generation;
    const QString url = m_media ? avatar::resolvedUrl(m_avatarUrl) : QString();
    if (url.isEmpty() || m_loadFailed) {
        const bool hadImage = !m_pixmap.isNull();
        m_pixmap = {};
        m_loadedKey.clear();
        update();
        // Signals only if a picture was really taken away; going from fallback to fallback is no
        // change.
        if (hadImage)
            Q_EMIT imageStateChanged();
        return;
    }
    const int width = avatar::decodeWidth(m_radius, devicePixelRatioF());
    const QString memoryKey = memoryKeyFor(avatar::cacheKey(url, m_id), width);
    if (memoryKey == m_loadedKey)
        return;
    // Set before the result is in, so it also marks a load under way. The old pixmap goes at once,
    // and the fallback stands in rather than the previous picture.
    m_loadedKey = memoryKey;
    m_pixmap = {};
    update();

    QPixmap cached;
    if (QPixmapCache::find(memoryKey, &cached)) {
        m_pixmap = cached;
        update();
        Q_EMIT imageStateChanged();
        return;
    }
    const std::optional<QString> file = m_media->peekCachedSync(url, kExtension);
    if (file) {
        // A file that cannot be decoded counts as a failed load; no download is tried after it.
        if (!takeFile(*file, memoryKey, width))
            failLater(generation);
        return;
    }
    // The returned task is not kept: a QCoro task starts at once and runs on without its handle.
    fetch(generation, url, memoryKey, width);
}

// The strings are taken by value because they must outlive the wait; references to startLoad's
// locals would dangle by then.
QCoro::Task<void> UserAvatar::fetch(quint64 generation, QString url, QString memoryKey, int width)
{
    // The widget can be destroyed during the download; this pointer turns null then, while "this"
    // would not.
    QPointer<UserAvatar> self(this);
    QString file;
    try {
        QCoro::Task<QString> download = startDownload(*m_media, url);
        file = co_await std::move(download);
    } catch (const std::exception &) {
        // An exception ends as an empty path, so it takes the same way out as a download that gave
        // no file.
        file.clear();
    }
    // The pointer must be tested first, as m_generation is read through the widget.
    if (!self || generation != m_generation)
        co_return;
    if (file.isEmpty() || !takeFile(file, memoryKey, width))
        failLater(generation);
}

bool UserAvatar::takeFile(const QString &file, const QString &memoryKey, int width)
{
    const QPixmap pixmap = decodeCover(file, width);
    if (pixmap.isNull())
        return false;
    // The cache may refuse or drop an entry at any time, so the widget keeps its own pixmap as
    // well.
    QPixmapCache::insert(memoryKey, pixmap);
    m_pixmap = pixmap;
    update();
    Q_EMIT imageStateChanged();
    return true;
}

void UserAvatar::failLater(quint64 generation)
{
    // After the current frame, and only if nothing newer was asked for.
    QPointer<UserAvatar> self(this);
    // With "this" as context the timer's call is cancelled if the widget is destroyed first.
    QTimer::singleShot(0, this, [self, generation] {
        if (!self || generation != self->m_generation || self->m_loadFailed)
            return;
        // From here startLoad goes straight to the fallback until another URL or media source
        // clears the flag.
        self->m_loadFailed = true;
        self->m_pixmap = {};
        self->update();
        Q_EMIT self->imageStateChanged();
    });
}

void UserAvatar::paintFallback(QPainter &p, const QRectF &square)
{
    // Fills the whole square; the clip set in paintEvent makes it round.
    p.fillRect(square, AppTheme::avatarColor(m_id));
    p.setPen(AppTheme::onAccent);
    if (m_isGroup) {
        // Two heads and shoulders, 1.1 x radius across.
        const qreal s = 1.1 * m_radius;
        const QRectF box(square.center().x() - s / 2, square.center().y() - s / 2, s, s);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::onAccent);
        auto person = [&](qreal cx, qreal scale) {
            const qreal head = 0.32 * s * scale;
            p.drawEllipse(QPointF(cx, box.top() + 0.3 * s), head / 2 * 1.0, head / 2 * 1.0);
            QPainterPath body;
            const qreal bw = 0.56 * s * scale;
            const QRectF bodyRect(cx - bw / 2, box.top() + 0.52 * s, bw, 0.5 * s);
            body.addRoundedRect(bodyRect, bw / 2, bw / 2);
            // The body reaches from 0.52 to 1.02 of the box height and is cut flat at 0.86, which
            // leaves round shoulders over a straight base.
            p.drawPath(body.intersected([&] {
                QPainterPath clip;
                clip.addRect(QRectF(box.left(), box.top(), s, 0.86 * s));
                return clip;
            }()));
        };
        // The centres lie 0.36 s apart: the heads, 0.272 s wide, stay separate while the bodies,
        // 0.476 s wide, overlap.
        person(box.center().x() - 0.18 * s, 0.85);
        person(box.center().x() + 0.18 * s, 0.85);
        return;
    }
    p.setFont(AppTheme::font(0.72 * m_radius, 700));
    p.drawText(square, Qt::AlignCenter, avatar::initials(m_name));
}

void UserAvatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal d = 2 * m_radius;
    const QRectF square(0, 0, d, d);

    p.save();
    QPainterPath circle;
    circle.addEllipse(square);
    p.setClipPath(circle);
    // The pixmap is in device pixels and is fitted to the logical square: 96 pixels fill 48 units
    // at ratio 2.
    if (showsImage())
        p.drawPixmap(square, m_pixmap, QRectF(m_pixmap.rect()));
    else
        paintFallback(p, square);
    // The circular clip must end here, or it would cut the presence dot, which sits in the
    // square's corner: at radius 24 it spans 34.8 to 48 both ways.
    p.restore();

    if (m_showPresence) {
        const qreal dot = 0.55 * m_radius;
        const QRectF dotRect(d - dot, d - dot, dot, dot);
        p.setBrush(m_online ? AppTheme::onlineGreen : AppTheme::muted);
        QPen border(AppTheme::surface, 2);
        p.setPen(border);
        // Inset by half the border's width, so the outline stays inside the dot's square and the
        // widget.
        p.drawEllipse(dotRect.adjusted(1, 1, -1, -1));
    }
}
