/*
 * Brings a video message's file into the media cache and draws a tile that shows how far that has
 * got. The constructor, setUrl, setProgress and the retry button lead to restart, which starts
 * bootstrap with a new generation number. bootstrap sets the state fields, refresh turns them into
 * ring, chip and button, and paintEvent draws the rest. An older bootstrap that is still waiting
 * finds its number outdated and stops, so the newest run alone decides the state.
 */
#include "widgets/chat/chat_video_content.h"

#include "models/message.h"
#include "services/api_exception.h"
#include "services/media_cache_service.h"
#include "utils/logging.h"
#include "models/message_links.h"
#include "widgets/chat/cached_chat_image.h"

#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>

#include <cmath>

namespace {
const QString kVideoExtension = QStringLiteral(".mp4");
constexpr int kRingSize = 52;
constexpr int kBadgeSize = 56;

double clamp01(double v)
{
    return qBound(0.0, v, 1.0);
}
} // namespace

ChatVideoContent::ChatVideoContent(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)), m_ring(new MediaProgressRing(kRingSize, Qt::white, this)),
      m_chip(new QLabel(this)), m_retry(new QPushButton(QStringLiteral("Retry"), this))
{
    setFixedSize(kWidth, kHeight);
    m_chip->setTextFormat(Qt::PlainText);
    m_chip->setAlignment(Qt::AlignCenter);
    m_chip->setStyleSheet(QStringLiteral("background: rgba(0,0,0,140); color: white; border-radius: 8px;"
                                         " padding: 2px 8px; font-size: 11px;"));
    m_retry->setCursor(Qt::PointingHandCursor);
    m_retry->setText(QStringLiteral("\u21BB Retry"));
    m_retry->setStyleSheet(QStringLiteral("QPushButton { background: white; color: #1C2330; border: none;"
                                          " border-radius: 14px; padding: 4px 12px; font-weight: 600; }"));
    connect(m_retry, &QPushButton::clicked, this, &ChatVideoContent::restart);
    // The coroutine runs at once up to its first suspension and may call refresh, so the ring,
    // chip and button must exist by now.
    restart();
}

ChatVideoContent::Options ChatVideoContent::optionsFor(const ChatMessage &message, std::function<void()> onOpen)
{
    Options o;
    o.url = message.mediaUrl();
    o.fileName = message.displayFileName();
    // Only with this flag does bootstrap decode a poster from a file on disk; a local path without
    // it ends as failed unless an upload is running.
    o.isLocal = CachedChatImage::mayShowLocalFile(message);
    o.sizeBytes = message.attachmentSize();
    o.progress = message.uploadProgress();
    o.onOpen = std::move(onOpen);
    return o;
}

void ChatVideoContent::setUrl(QString url)
{
    if (url == m_options.url)
        return;
    m_options.url = url;
    restart();
}

void ChatVideoContent::setProgress(std::optional<double> progress)
{
    // Going from a number to no value ends the upload state, and the run that follows asks the
    // cache for the URL unless the message is local.
    if (progress == m_options.progress)
        return;
    m_options.progress = progress;
    restart();
}

void ChatVideoContent::restart()
{
    bootstrap(++m_generation);
}

// The order of the cases matters: an upload or local file is settled without the cache, then an
// empty URL and a local path are turned away, and only then is the cache asked. After each
// co_await the widget may be gone or a newer run started, so both are checked before a member is
// touched.
QCoro::Task<void> ChatVideoContent::bootstrap(quint64 generation)
{
    QPointer<ChatVideoContent> self(this);
    const QString url = m_options.url;
    m_poster = QImage();
    if (uploading() || m_options.isLocal) {
        m_ready = !url.isEmpty();
        m_failed = false;
        if (m_options.isLocal && !url.isEmpty())
            m_poster = FittedImageView::decode(MediaCacheService::localFileOf(url), kWidth * 2);
        refresh();
        co_return;
    }
    if (url.isEmpty()) {
        m_ready = false;
        refresh();
        co_return;
    }
    if (MediaCacheService::isLocalPath(url)) {
        // A local path on a message from the service: never looked at.
        m_ready = false;
        m_failed = true;
        refresh();
        co_return;
    }

    MediaCacheService &cache = MediaCacheService::instance();
    const QString extension = kVideoExtension;
    const std::optional<QString> fileName = m_options.fileName;
    const std::optional<QString> found = co_await cache.peekCached(url, extension, fileName);
    if (!self || self->m_generation != generation)
        co_return;
    if (found) {
        m_ready = true;
        m_failed = false;
        m_received = 0;
        m_total.reset();
        refresh();
        co_return;
    }

    m_ready = false;
    m_failed = false;
    m_received = 0;
    m_total = m_options.sizeBytes;
    refresh();
    const std::optional<qint64> sizeBytes = m_options.sizeBytes;
    // The callback can outlive the tile or the run that made it, so it goes through the QPointer
    // and drops reports from an older generation.
    MediaCacheService::Progress onProgress = [self, generation, sizeBytes](qint64 received,
                                                                            std::optional<qint64> total) {
        if (!self || self->m_generation != generation)
            return;
        self->m_received = received;
        self->m_total = total ? total : sizeBytes;
        self->refresh();
    };
    try {
        const QString path = co_await cache.ensureCached(url, extension, fileName, onProgress);
        Q_UNUSED(path);
        if (!self || self->m_generation != generation)
            co_return;
        m_ready = true;
        m_failed = false;
    } catch (const std::exception &e) {
        // Needed on failure too: a late error must not write to a deleted tile or mark a newer run
        // as failed.
        if (!self || self->m_generation != generation)
            co_return;
        qCDebug(lcMedia) << "video tile download failed:" << errorText(e);
        m_failed = true;
        m_ready = false;
    }
    refresh();
}

QString ChatVideoContent::byteLabel() const
{
    if (uploading()) {
        const qint64 size = m_options.sizeBytes.value_or(0);
        if (size < 1)
            return {};
        // An upload brings a fraction and no byte count, so the sent part is worked out: 0.25 of
        // 2000 bytes gives 500.
        const qint64 sent = std::llround(clamp01(*m_options.progress) * double(size));
        return formatAttachmentBytes(sent) + QStringLiteral(" / ") + formatAttachmentBytes(size);
    }
    if (m_ready || m_failed || m_received < 1)
        return {};
    const std::optional<qint64> total = m_total ? m_total : m_options.sizeBytes;
    if (!total || *total < 1)
        return formatAttachmentBytes(m_received);
    return formatAttachmentBytes(m_received) + QStringLiteral(" / ") + formatAttachmentBytes(*total);
}

void ChatVideoContent::refresh()
{
    const bool showRing = uploading() || (!m_ready && !m_failed);
    // The received count may pass the announced total: 1200 of 1000 is clamped to 1. With no total
    // or no bytes yet, the ring gets no value.
    if (uploading())
        m_ring->setValue(clamp01(*m_options.progress));
    else if (m_total && *m_total > 0 && m_received > 0)
        m_ring->setValue(clamp01(double(m_received) / double(*m_total)));
    else
        m_ring->setValue(std::nullopt);
    m_ring->setVisible(showRing);
    m_ring->move((width() - kRingSize) / 2, (height() - kRingSize) / 2 - 10);

    const QString label = showRing ? byteLabel() : QString();
    m_chip->setText(label);
    m_chip->setVisible(!label.isEmpty());
    m_chip->adjustSize();
    // Placed from the ring's geometry, so the ring has to be moved first: its top is (180 - 52) /
    // 2 - 10 = 54, its last row 105, and the chip starts at 113.
    m_chip->move((width() - m_chip->width()) / 2, m_ring->geometry().bottom() + 8);

    m_retry->setVisible(m_failed && !uploading());
    m_retry->adjustSize();
    m_retry->move((width() - m_retry->width()) / 2, height() - m_retry->height() - 12);
    setCursor(m_options.onOpen ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
    Q_EMIT changed();
}

void ChatVideoContent::tap()
{
    // While a download runs both flags are false and a tap does nothing. Without onOpen even a
    // failed tile ignores taps, though its retry button still works.
    if (!m_options.onOpen || uploading() || !(m_ready || m_failed))
        return;
    if (m_failed) {
        restart();
        return;
    }
    m_options.onOpen();
}

void ChatVideoContent::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

void ChatVideoContent::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 12, 12);
    p.setClipPath(clip);
    p.fillRect(rect(), QColor(0x1A, 0x24, 0x30));
    if (!m_poster.isNull()) {
        // Scaled to cover the tile and cropped evenly: a 480 x 270 poster becomes 320 x 180 and is
        // drawn from x = -40.
        const QSize target = m_poster.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRect((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(),
                          target.height()),
                    m_poster);
    }
    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, int(255 * 0.15)));
    shade.setColorAt(1, QColor(0, 0, 0, int(255 * 0.45)));
    p.fillRect(rect(), shade);

    // Camera mark, bottom left.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const QRectF body(8, height() - 8 - 10, 12, 10);
    p.drawRoundedRect(body, 2, 2);
    QPolygonF lens;
    lens << QPointF(body.right() + 1, body.center().y()) << QPointF(body.right() + 6, body.top())
         << QPointF(body.right() + 6, body.bottom());
    p.drawPolygon(lens);

    // The ring sits 10 px above the middle, so the mark inside it has its centre at y = 80, while
    // the play badge uses y = 90.
    const QPointF centre = m_ring->isVisible() ? QRectF(m_ring->geometry()).center() : QRectF(rect()).center();
    // The cross stands for an upload, the arrow for a download. The early return keeps the play
    // badge off the tile for as long as the ring shows.
    if (m_ring->isVisible()) {
        QPen pen(Qt::white, 2.2);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        if (uploading()) {
            p.drawLine(centre + QPointF(-7, -7), centre + QPointF(7, 7));
            p.drawLine(centre + QPointF(-7, 7), centre + QPointF(7, -7));
        } else {
            p.drawLine(centre + QPointF(0, -8), centre + QPointF(0, 7));
            p.drawLine(centre + QPointF(-6, 1), centre + QPointF(0, 7));
            p.drawLine(centre + QPointF(6, 1), centre + QPointF(0, 7));
        }
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, int(255 * 0.45)));
    const QRectF badge(centre.x() - kBadgeSize / 2.0, centre.y() - kBadgeSize / 2.0, kBadgeSize, kBadgeSize);
    p.drawEllipse(badge);
    p.setBrush(Qt::white);
    QPolygonF play;
    play << centre + QPointF(-7, -11) << centre + QPointF(-7, 11) << centre + QPointF(12, 0);
    p.drawPolygon(play);
}
