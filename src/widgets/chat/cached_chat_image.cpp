/*
 * Shows one picture from the media cache as a child view that is swapped between a progress ring,
 * the decoded picture and an error view. A source first gets a synchronous cache peek, then
 * render() draws what is known, and the resolve() coroutine finishes the job with a local file, a
 * second peek or a download. render() derives the visible child from m_file, m_loading and
 * m_error, so these must be set before it is called. m_generation ties a coroutine to the source
 * that started it and is compared after a co_await before members are touched.
 */
#include "widgets/chat/cached_chat_image.h"

#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "widgets/progress_ring.h"
#include "models/message.h"
#include "platform/errors.h"
#include "ports/media_source.h"
#include "utils/logging.h"

#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {
constexpr int kDefaultWidth = 220;
constexpr int kDefaultHeight = 180;

QWidget *defaultErrorView(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setText(QStringLiteral("\U0001F5BC"));
    label->setStyleSheet(QStringLiteral("background: %1; color: %2; font-size: 28px;")
                             .arg(AppTheme::fieldFill.name(), AppTheme::muted.name()));
    return label;
}
} // namespace

// ---- FittedImageView ----

FittedImageView::FittedImageView(QImage image, Qt::AspectRatioMode fit, QWidget *parent)
    : QWidget(parent)
    , m_image(std::move(image))
    , m_fit(fit)
{
    // Lets clicks reach the parent instead of ending on the picture.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QImage FittedImageView::decode(const QString &path, std::optional<int> cacheWidth)
{
    QImageReader reader(path);
    // Applies the orientation stored in the file; without it many phone photos would lie on their
    // side.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // Only ever scales down: 4000 x 3000 with a cacheWidth of 800 is decoded at 800 x 600. The
    // qMax keeps very flat pictures valid, since 5000 x 2 would otherwise come out 0 high.
    if (cacheWidth && *cacheWidth > 0 && full.isValid() && full.width() > *cacheWidth)
        reader.setScaledSize(QSize(*cacheWidth, qMax(1, full.height() * *cacheWidth / full.width())));
    return reader.read();
}

void FittedImageView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 400 x 200 picture in a 100 x 100 widget becomes 100 x 50 at y = 25 with contain. With
    // cover it becomes 200 x 100 at x = -50, and the sides are cut off.
    const QSize target = m_image.size().scaled(size(), m_fit);
    const QRect box((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(), target.height());
    p.setClipRect(rect());
    p.drawImage(box, m_image);
}

// ---- MediaProgressRing ----

MediaProgressRing::MediaProgressRing(int size, QColor color, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
    , m_spinner(new ProgressRing(size, qMax(2.0, size / 12.0), color, this))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MediaProgressRing::setValue(std::optional<double> value)
{
    // Clamped before the comparison, so a download that runs past its announced total stays a full
    // ring and causes no more repaints.
    if (value)
        value = qBound(0.0, *value, 1.0);
    if (value == m_value)
        return;
    m_value = value;
    // The spinner child and the arc of paintEvent() exclude each other: one shows without a value,
    // the other with one.
    m_spinner->setVisible(!m_value);
    update();
}

void MediaProgressRing::paintEvent(QPaintEvent *)
{
    if (!m_value)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal line = qMax(2.0, width() / 12.0);
    // The pen is centred on the ellipse, so half its width has to fit inside the widget. At size
    // 28 the line is 2.33 wide and the inset 1.67.
    const qreal inset = line / 2 + 0.5;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QColor track = m_color;
    track.setAlphaF(m_color.alphaF() * 0.25);
    p.setPen(QPen(track, line));
    p.drawEllipse(r);
    QPen pen(m_color, line);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts arcs in sixteenths of a degree, from three o'clock and counterclockwise. This one
    // starts at the top and runs clockwise: 0.25 spans -1440, a quarter turn.
    p.drawArc(r, 90 * 16, -int(*m_value * 360 * 16));
}

// ---- CachedChatImage ----

CachedChatImage::CachedChatImage(Options options, QWidget *parent) : QWidget(parent), m_options(std::move(options))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_options.width)
        setFixedWidth(*m_options.width);
    if (m_options.height)
        setFixedHeight(*m_options.height);

    // A hit here lets the first render() draw the picture at once, without a ring flashing up. A
    // local path that is not allowed does not even get to the peek.
    bool found = false;
    const QString url = m_options.url.trimmed();
    if (m_options.allowLocalFile || !MediaSource::isLocalPath(url)) {
        if (auto hit = media().peekCachedSync(url, m_options.extension, m_options.fileName)) {
            m_file = *hit;
            m_loading = false;
            found = true;
        }
    }
    render();
    resolve(++m_generation, found);
}

MediaSource &CachedChatImage::media() const
{
    return m_options.media ? *m_options.media : MediaSource::none();
}

bool CachedChatImage::mayShowLocalFile(const ChatMessage &message)
{
    return message.id() < 0 && message.isLocalAttachment();
}

void CachedChatImage::setSource(QString url, std::optional<QString> fileName, bool allowLocalFile)
{
    // Setting the same source again neither restarts a running download nor retries a failed one.
    if (url == m_options.url && fileName == m_options.fileName && allowLocalFile == m_options.allowLocalFile)
        return;
    m_options.url = url;
    m_options.fileName = fileName;
    m_options.allowLocalFile = allowLocalFile;
    // Bumped before anything else, so a download of the old source that ends
    // from here on is ignored.
    const quint64 generation = ++m_generation;
    // On a miss m_file keeps the older picture, so render() goes on showing it and resolve() does
    // not switch to the ring.
    bool found = false;
    const QString trimmed = url.trimmed();
    if (allowLocalFile || !MediaSource::isLocalPath(trimmed)) {
        if (auto hit = media().peekCachedSync(trimmed, m_options.extension, fileName)) {
            m_file = *hit;
            m_loading = false;
            m_error = false;
            found = true;
        }
    }
    render();
    resolve(generation, found);
}

QCoro::Task<void> CachedChatImage::resolve(quint64 generation, bool foundSync)
{
    // The widget may be deleted while the coroutine waits, so current() tests the pointer before
    // it reads the generation.
    QPointer<CachedChatImage> self(this);
    const auto current = [&self, generation] { return self && self->m_generation == generation; };

    if (!foundSync && !m_file) {
        m_loading = true;
        m_error = false;
        m_received = 0;
        m_total.reset();
        render();
    }

    // Copied into the coroutine, because setSource() can change m_options during a co_await.
    const QString url = m_options.url.trimmed();
    const QString extension = m_options.extension;
    const std::optional<QString> fileName = m_options.fileName;
    // An empty source is the one failure that also drops m_file, so the error view replaces a
    // picture still shown.
    if (url.isEmpty()) {
        m_loading = false;
        m_error = true;
        m_file.reset();
        render();
        co_return;
    }
    if (MediaSource::isLocalPath(url)) {
        if (!m_options.allowLocalFile) {
            // A path from the service names a file on this machine: never read it.
            m_loading = false;
            m_error = true;
            render();
            co_return;
        }
        const QString path = MediaSource::localFileOf(url);
        // A path that is no file falls through to the cache lookup and download below.
        if (QFileInfo(path).isFile()) {
            m_file = path;
            m_loading = false;
            m_error = false;
            render();
            co_return;
        }
    }

    // Taken before the first co_await, after which the widget behind media() may be gone.
    MediaSource &cache = media();
    try {
        // Also runs after a synchronous hit; if it finds the same file, render() only emits
        // changed().
        const std::optional<QString> found = co_await cache.peekCached(url, extension, fileName);
        if (!current())
            co_return;
        if (found) {
            m_file = *found;
            m_loading = false;
            m_error = false;
            render();
            co_return;
        }
        MediaSource::Progress onProgress = [self, generation](qint64 received, std::optional<qint64> total) {
            if (!self || self->m_generation != generation)
                return;
            self->m_received = received;
            self->m_total = total;
            // There is no ring while an older picture stays on show. An unknown or zero total
            // gives no value, which also avoids dividing by zero; 512 of 2048 bytes gives 0.25.
            if (self->m_ring)
                self->m_ring->setValue(total && *total > 0 ? std::optional<double>(double(received) / double(*total))
                                                           : std::nullopt);
            Q_EMIT self->changed();
        };
        const QString path = co_await cache.ensureCached(url, extension, fileName, onProgress);
        if (!current())
            co_return;
        m_file = path;
        m_loading = false;
        m_error = false;
        render();
    } catch (const std::exception &e) {
        if (!current())
            co_return;
        qCDebug(lcMedia) << "chat image failed:" << errorText(e);
        m_loading = false;
        m_error = true;
        render();
    }
}

void CachedChatImage::clearContent()
{
    // deleteLater() waits for the event loop, so the old view is hidden now to free its place in
    // the layout.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    m_content = nullptr;
    // The ring is a child of the content and dies with it, so this plain pointer must be cleared
    // together with it.
    m_ring = nullptr;
    m_renderedFile.clear();
}

void CachedChatImage::render()
{
    Shown next;
    if (m_error && !m_file)
        next = Shown::Error;
    else if (!m_file && m_loading)
        next = Shown::Progress;
    else if (m_file)
        next = Shown::Picture;
    else
        next = Shown::Error;

    // The file is already on screen, so it is not decoded again; listeners still hear of the state
    // change.
    if (next == Shown::Picture && m_content && m_shown == Shown::Picture && m_renderedFile == *m_file) {
        Q_EMIT changed();
        return;
    }
    // Progress only moves the existing ring. m_content is tested because m_shown starts as
    // Progress before any view has been built.
    if (next == m_shown && next != Shown::Picture && m_content) {
        if (m_ring)
            m_ring->setValue(m_total && *m_total > 0 ? std::optional<double>(double(m_received) / double(*m_total))
                                                     : std::nullopt);
        Q_EMIT changed();
        return;
    }

    QWidget *content = nullptr;
    if (next == Shown::Picture) {
        // A file that does not decode ends in the error view. The old content is cleared only
        // after this is known.
        const QImage image = FittedImageView::decode(*m_file, m_options.cacheWidth);
        if (image.isNull()) {
            next = Shown::Error;
        } else {
            clearContent();
            content = new FittedImageView(image, m_options.fit, this);
            m_renderedFile = *m_file;
        }
    }
    if (next == Shown::Error) {
        clearContent();
        content = m_options.errorView ? m_options.errorView(this) : defaultErrorView(this);
    } else if (next == Shown::Progress) {
        clearContent();
        auto *box = new QWidget(this);
        box->setAttribute(Qt::WA_StyledBackground);
        box->setStyleSheet(QStringLiteral("background: %1;").arg(ChatColors::mediaPlaceholder.name()));
        if (!m_options.width && !m_options.height)
            box->setMinimumSize(qMin(kDefaultWidth, 220), qMin(kDefaultHeight, 180));
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setAlignment(Qt::AlignCenter);
        m_ring = new MediaProgressRing(28, m_options.progressColor.value_or(AppTheme::primary), box);
        m_ring->setValue(m_total && *m_total > 0 ? std::optional<double>(double(m_received) / double(*m_total))
                                                 : std::nullopt);
        boxLayout->addWidget(m_ring, 0, Qt::AlignCenter);
        content = box;
    }
    // Stored before changed() is emitted, so that listeners read the new state.
    m_shown = next;
    m_content = content;
    // An errorView callback may return null; then nothing is shown.
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
    Q_EMIT changed();
}

QSize CachedChatImage::sizeHint() const
{
    return QSize(m_options.width.value_or(kDefaultWidth), m_options.height.value_or(kDefaultHeight));
}
