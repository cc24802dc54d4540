/*
 * Shows one chat image or video on a full page, from a local file where one can be found and from
 * the network otherwise. The constructor builds four stacked pages (spinner, image, video,
 * failure) and starts bootstrap(), which settles on a file path and passes on to showImage() or
 * initVideo(). Loading runs in coroutines that can outlive the page, so each load carries a number
 * from m_generation and, after waiting, stops if the page has gone or the number has moved on. A
 * video player becomes m_player only once it is really playing, and syncControls() then mirrors it
 * in the controls. optionsFor() prepares the input from a message before the page exists.
 */
#include "screens/media_viewer_screen.h"

#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "net/api_exception.h"
#include "services/media/media_cache_service.h"
#include "services/media/media_save_service.h"
#include "utils/display_text.h"
#include "utils/chat_time_format.h"
#include "utils/logging.h"
#include "widgets/chat/cached_chat_image.h"
#include "widgets/zoomable_image.h"

#include <QApplication>
#include <QAudioOutput>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>

#include <QCoroTimer>

#include <algorithm>
#include <cmath>

namespace {
const QString kImageExtension = QStringLiteral(".jpg");
const QString kVideoExtension = QStringLiteral(".mp4");
// Pause between two looks at a starting player in startPlayer().
constexpr int kPollMs = 50;
// The slider counts in thousandths of the video instead of milliseconds, so its range stays the
// same for every duration and need not be known before the media loads.
constexpr int kSliderSteps = 1000;

bool isWebUrl(const QString &url)
{
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
           || url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// False for a missing path, an empty one and a directory, so callers can pass an optional straight
// in.
bool fileExists(const std::optional<QString> &path)
{
    return path && !path->isEmpty() && QFileInfo(*path).isFile();
}

// Has the signature that CachedChatImage expects of its errorView, which is how showImage() uses
// it; the parent owns the label.
QWidget *brokenImageIcon(QWidget *parent)
{
    auto *icon = new QLabel(parent);
    icon->setTextFormat(Qt::PlainText);
    icon->setAlignment(Qt::AlignCenter);
    icon->setText(QStringLiteral("\U0001F5BC"));
    icon->setStyleSheet(QStringLiteral("color: %1; font-size: 64px; background: transparent;")
                            .arg(AppTheme::css(AppTheme::whiteAt(138))));
    return icon;
}

QWidget *spinnerPage(QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(new ProgressRing(36, 3, AppTheme::whiteAt(138), page), 0, Qt::AlignCenter);
    return page;
}

// A tap on the video toggles play and pause.
class TapFilter : public QObject {
public:
    // The parent owns the filter. Giving it the watched widget as parent makes both go together.
    TapFilter(std::function<void()> onTap, QObject *parent) : QObject(parent), m_onTap(std::move(onTap)) {}

protected:
    // Acts on the release of the left button and still passes the event on, since the base class
    // returns false. A double click brings two releases and so toggles twice, which leaves
    // playback as it was.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonRelease
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            m_onTap();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onTap;
};
} // namespace

MediaViewerScreen::MediaViewerScreen(MediaViewerOptions options, QWidget *parent)
    : QWidget(parent)
    , m_options(std::move(options))
{
    setObjectName(QStringLiteral("mediaViewer"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::StrongFocus);
    // The two-string arg() fills %1 and %2 in one pass; the next arg() then takes the lowest
    // marker left, %3. Keep the calls in this order when adding values.
    setStyleSheet(QStringLiteral("#mediaViewer { background: %1; }"
                                 "#mediaViewer QLabel { color: %2; background: transparent; }"
                                 "#mediaViewer QToolButton { color: %2; background: transparent; border: none;"
                                 " font-size: %3px; padding: 6px; }")
                      .arg(AppTheme::css(AppTheme::mediaBackdrop), AppTheme::css(AppTheme::onAccent))
                      .arg(Style::px(Style::Text::heading)));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: back, sender and time, save.
    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(4, 4, 8, 4);
    auto *back = new QToolButton(header);
    back->setText(QStringLiteral("\u2190"));
    back->setToolTip(QStringLiteral("Back"));
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QToolButton::clicked, this, &MediaViewerScreen::closePage);
    headerRow->addWidget(back);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    auto *title = new QLabel(header);
    // Names come from users. With the default automatic format, a name that looks like markup
    // would be rendered as rich text.
    title->setTextFormat(Qt::PlainText);
    // "You" is the label optionsFor() writes for the user's own messages and is shown as it is;
    // any other name goes through DisplayText::isolated() first.
    title->setText(m_options.senderName == QLatin1String("You") ? m_options.senderName
                                                                : DisplayText::isolated(m_options.senderName));
    title->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 600;").arg(Style::px(Style::Text::emphasis)));
    titles->addWidget(title);
    if (!m_options.timeLabel.isEmpty()) {
        auto *subtitle = new QLabel(header);
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setText(m_options.timeLabel);
        subtitle->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                                    .arg(AppTheme::css(AppTheme::whiteAt(178)))
                                    .arg(Style::px(Style::Text::small)));
        titles->addWidget(subtitle);
    }
    headerRow->addLayout(titles, 1);
    m_save = new QPushButton(QStringLiteral("\u2913"), header);
    m_save->setToolTip(m_options.isVideo ? QStringLiteral("Save video") : QStringLiteral("Save image"));
    m_save->setCursor(Qt::PointingHandCursor);
    m_save->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                         " font-size: %2px; padding: 6px; }")
                              .arg(AppTheme::css(AppTheme::onAccent))
                              .arg(Style::px(Style::Text::heading)));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    headerRow->addWidget(m_save);
    root->addWidget(header);

    // The media.
    m_pages = new QStackedWidget(this);
    m_spinnerPage = spinnerPage(m_pages);
    m_pages->addWidget(m_spinnerPage);
    m_imagePage = new QWidget(m_pages);
    auto *imageLayout = new QVBoxLayout(m_imagePage);
    imageLayout->setContentsMargins(0, 0, 0, 0);
    m_pages->addWidget(m_imagePage);

    m_videoPage = new QWidget(m_pages);
    auto *videoLayout = new QVBoxLayout(m_videoPage);
    videoLayout->setContentsMargins(12, 0, 12, 16);
    m_video = new QVideoWidget(m_videoPage);
    m_video->setAspectRatioMode(Qt::KeepAspectRatio);
    // The filter belongs to m_video, itself a descendant of this page, so the captured pointer is
    // not used after the page is gone.
    m_video->installEventFilter(new TapFilter([this] { togglePlay(); }, m_video));
    videoLayout->addWidget(m_video, 1);
    auto *controls = new QHBoxLayout;
    m_playButton = new QToolButton(m_videoPage);
    m_playButton->setFixedSize(32, 32);
    m_playButton->setCursor(Qt::PointingHandCursor);
    connect(m_playButton, &QToolButton::clicked, this, &MediaViewerScreen::togglePlay);
    controls->addWidget(m_playButton);
    m_slider = new QSlider(Qt::Horizontal, m_videoPage);
    m_slider->setRange(0, kSliderSteps);
    m_slider->setStyleSheet(
        QStringLiteral(
            "QSlider::groove:horizontal { height: 2px; background: %1; }"
            "QSlider::sub-page:horizontal { background: %2; }"
            "QSlider::handle:horizontal { background: %2; width: 14px; margin: -6px 0; border-radius: 7px; }")
            .arg(AppTheme::css(AppTheme::whiteAt(61)), AppTheme::css(AppTheme::onAccent)));
    // sliderMoved comes only from the user's dragging, not from setValue(), so the updates made by
    // syncControls() do not turn into seeks. Value 250 in a video of 120000 ms seeks to 30000 ms.
    // While the duration is unknown, a drag seeks nowhere.
    connect(m_slider, &QSlider::sliderMoved, this, [this](int value) {
        if (!m_player || m_player->duration() <= 0)
            return;
        m_player->setPosition(std::llround(double(m_player->duration()) * value / kSliderSteps));
    });
    controls->addWidget(m_slider, 1);
    m_timeLabel = new QLabel(m_videoPage);
    m_timeLabel->setTextFormat(Qt::PlainText);
    m_timeLabel->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 600;").arg(Style::px(Style::Text::small)));
    controls->addWidget(m_timeLabel);
    videoLayout->addLayout(controls);
    m_pages->addWidget(m_videoPage);

    m_failurePage = new QWidget(m_pages);
    auto *failureLayout = new QVBoxLayout(m_failurePage);
    failureLayout->addStretch();
    auto *failureIcon = new QLabel(m_failurePage);
    failureIcon->setTextFormat(Qt::PlainText);
    failureIcon->setText(QStringLiteral("\u26A0"));
    failureIcon->setStyleSheet(
        QStringLiteral("color: %1; font-size: 48px;").arg(AppTheme::css(AppTheme::whiteAt(138))));
    failureLayout->addWidget(failureIcon, 0, Qt::AlignCenter);
    m_failureLabel = new QLabel(m_failurePage);
    m_failureLabel->setTextFormat(Qt::PlainText);
    m_failureLabel->setText(kVideoFailedText);
    m_failureLabel->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                                      .arg(AppTheme::css(AppTheme::whiteAt(178)))
                                      .arg(Style::px(Style::Text::emphasis)));
    failureLayout->addWidget(m_failureLabel, 0, Qt::AlignCenter);
    auto *retryButton = new QPushButton(QStringLiteral("Retry"), m_failurePage);
    retryButton->setObjectName(QStringLiteral("videoRetry"));
    retryButton->setCursor(Qt::PointingHandCursor);
    retryButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                              " font-size: %2px; font-weight: 600; }")
                                   .arg(AppTheme::primary.name())
                                   .arg(Style::px(Style::Text::input)));
    connect(retryButton, &QPushButton::clicked, this, &MediaViewerScreen::retry);
    failureLayout->addWidget(retryButton, 0, Qt::AlignCenter);
    failureLayout->addStretch();
    m_pages->addWidget(m_failurePage);
    root->addWidget(m_pages, 1);

    // A caption of nothing but white space counts as none and gets no bar.
    const QString caption = m_options.caption.value_or(QString()).trimmed();
    if (!caption.isEmpty()) {
        auto *bar = new QLabel(this);
        bar->setTextFormat(Qt::PlainText);
        bar->setWordWrap(true);
        bar->setText(caption);
        bar->setStyleSheet(QStringLiteral("background: %1; color: %2; font-size: %3px;"
                                          " padding: 12px 16px 12px 16px;")
                               .arg(AppTheme::css(AppTheme::blackAt(204)), AppTheme::css(AppTheme::onAccent))
                               .arg(Style::px(Style::Text::input)));
        root->addWidget(bar);
    }

    m_pages->setCurrentWidget(m_spinnerPage);
    // Needs the play button, slider and time label to exist. With no player yet it sets them to
    // their idle state.
    syncControls();
    // Must stay last: the coroutine runs at once up to its first wait and may already switch pages
    // or fill the image page, so all widgets have to be in place.
    bootstrap(++m_generation);
}

// Raising the number makes loads still in flight give up. The player is stopped here, while
// m_video still exists, and not left to the later deletion of the children. A player still being
// tried in startPlayer() is a child of the page and goes with it.
MediaViewerScreen::~MediaViewerScreen()
{
    ++m_generation;
    disposePlayer();
}

// Does nothing when the page is not inside a Navigator.
void MediaViewerScreen::closePage()
{
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this);
}

void MediaViewerScreen::keyPressEvent(QKeyEvent *event)
{
    // Only a bare Escape closes the page; with a modifier held it goes on to the base class.
    // Accepting the event keeps a parent widget from acting on the same key.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        closePage();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MediaViewerScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The page it covers held the focus; keys belong to the viewer now.
    if (!isAncestorOf(QApplication::focusWidget()))
        setFocus(Qt::OtherFocusReason);
}

// The gate before localFileOf() in both bootstrap() and initVideo(). A local reference alone is
// not enough; the options must also permit it, which optionsFor() decides per message.
bool MediaViewerScreen::mayReadLocal(const QString &url) const
{
    return m_options.allowLocalFile && MediaCacheService::isLocalPath(url);
}

QString MediaViewerScreen::timeSubtitle(const QDateTime &t, const QDateTime &now)
{
    const qint64 d = calendarDaysBefore(t, now);
    const QString time = formatMessageTime(t);
    if (d == 0)
        return QStringLiteral("today at ") + time;
    if (d == 1)
        return QStringLiteral("yesterday at ") + time;
    // Reached for every other day difference, a negative one included. The date is taken in local
    // time, and day and month are not padded, so the third of April begins "3/4/".
    const QDate date = t.toLocalTime().date();
    return QString::number(date.day()) + QLatin1Char('/') + QString::number(date.month()) + QLatin1Char('/')
           + QString::number(date.year()) + QStringLiteral(" at ") + time;
}

// Minutes are not rolled over into hours: 3725000 ms gives 3725 s and so "62:05". Fractions are
// cut, so 59999 ms is still "00:59". Negative input shows "00:00", and anything beyond a day stays
// at "1440:00".
QString MediaViewerScreen::formatPosition(qint64 ms)
{
    const qint64 seconds = std::clamp<qint64>(ms / 1000, 0, 86400);
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Gives nothing when the message is neither image nor video, or has no address the viewer may use.
// The message is taken by value because the coroutine can suspend; the cache is kept as a pointer
// in the result and must outlive both this call and the viewer.
QCoro::Task<std::optional<MediaViewerOptions>> MediaViewerScreen::optionsFor(MediaCacheService &cache,
                                                                             ChatMessage message, qint64 myUserId,
                                                                             QString chatTitle)
{
    MediaViewerOptions o;
    // Image wins when a message claims to be both.
    o.isVideo = !message.isImage() && message.isVideo();
    if (!message.isImage() && !o.isVideo)
        co_return std::nullopt;
    o.allowLocalFile = CachedChatImage::mayShowLocalFile(message);
    QString url = message.mediaUrl();
    // A video without a media address may fall back to its raw attachment address, but not when
    // that is a local reference; then the address stays empty and the next check ends the call.
    if (url.isEmpty() && o.isVideo) {
        const QString raw = message.attachmentUrl().value_or(QString()).trimmed();
        if (!ChatMessage::isLocalReference(raw))
            url = raw;
    }
    if (url.isEmpty() || (MediaCacheService::isLocalPath(url) && !o.allowLocalFile))
        co_return std::nullopt;
    o.url = url;

    // An id of 0 stands for no known user here, so it does not match a message whose user id is
    // also 0.
    if (myUserId != 0 && message.userId() == myUserId)
        o.senderName = QStringLiteral("You");
    else if (message.user() && !message.user()->displayName().isEmpty())
        o.senderName = message.user()->displayName();
    else
        o.senderName = DisplayText::clean(chatTitle);
    const QString caption = message.imageDisplayCaption();
    if (!caption.isEmpty())
        o.caption = caption;
    o.timeLabel = timeSubtitle(message.createdAt());
    o.fileName = message.displayFileName();
    o.message = message;
    o.cache = &cache;

    // A failed lookup is not fatal. The options go out without localPath, and bootstrap() looks
    // for the file again or downloads it.
    try {
        const QString extension = o.isVideo ? kVideoExtension : kImageExtension;
        const std::optional<QString> name = o.fileName;
        const std::optional<QString> found = co_await cache.peekCached(url, extension, name);
        if (found && o.isVideo) {
            const QString file = *found;
            // Stored only after this call succeeds, so if it throws, localPath stays unset and
            // does not hold the unconverted file.
            const QString playable = co_await cache.playableVideoFile(file, name);
            o.localPath = playable;
        } else if (found) {
            o.localPath = *found;
        }
    } catch (const std::exception &e) {
        qCDebug(lcMedia) << "viewer cache lookup failed:" << errorText(e);
    }
    co_return o;
}

void MediaViewerScreen::retry()
{
    // The new number makes any earlier load stop at its next check, so two loads cannot both set
    // the page.
    bootstrap(++m_generation);
}

// Tries the file found beforehand, then a permitted local address, then a download. A failed
// download leaves the path empty without ending the load: showImage() and initVideo() each have
// their own fallback.
QCoro::Task<void> MediaViewerScreen::bootstrap(quint64 generation)
{
    QPointer<MediaViewerScreen> self(this);
    const QString url = m_options.url;
    const QString extension = m_options.isVideo ? kVideoExtension : kImageExtension;
    const std::optional<QString> fileName = m_options.fileName;

    std::optional<QString> path;
    if (fileExists(m_options.localPath)) {
        path = m_options.localPath;
    } else if (mayReadLocal(url)) {
        // Not checked for existence here; showImage() and initVideo() test the path before they
        // use it.
        path = MediaCacheService::localFileOf(url);
    } else if (isWebUrl(url)) {
        try {
            const MediaCacheService::Progress noProgress;
            const QString cached = co_await m_options.cache->ensureCached(url, extension, fileName, noProgress);
            path = cached;
        } catch (const std::exception &e) {
            qCDebug(lcMedia) << "viewer download failed:" << errorText(e);
        }
        // The page may have been destroyed during the download, so no member may be touched before
        // this check. The other branches do not suspend and need none.
        if (!self || self->m_generation != generation)
            co_return;
    }
    m_resolvedPath = path;
    m_loading = false;
    if (!m_options.isVideo) {
        showImage();
        co_return;
    }
    co_await initVideo(generation);
}

void MediaViewerScreen::showImage()
{
    QWidget *picture = nullptr;
    if (fileExists(m_resolvedPath)) {
        // Decoding gives a null image for a file that is not a readable picture; the cached image
        // widget below then takes over with the address.
        QImage image = FittedImageView::decode(*m_resolvedPath);
        if (!image.isNull())
            picture = new FittedImageView(image, Qt::KeepAspectRatio);
    }
    if (!picture) {
        CachedChatImage::Options o;
        o.url = m_options.url;
        o.fileName = m_options.fileName;
        o.fit = Qt::KeepAspectRatio;
        o.errorView = brokenImageIcon;
        o.progressColor = AppTheme::whiteAt(138);
        o.extension = kImageExtension;
        o.allowLocalFile = m_options.allowLocalFile;
        o.media = m_options.cache;
        picture = new CachedChatImage(o);
    }
    // Deleted later instead of at once, so a call made from one of the old widget's own events
    // does not pull it away underneath.
    if (m_zoom)
        m_zoom->deleteLater();
    m_zoom = new ZoomableImage(picture, kMinScale, kMaxScale, m_imagePage);
    m_imagePage->layout()->addWidget(m_zoom);
    m_pages->setCurrentWidget(m_imagePage);
    Q_EMIT changed();
}

// Clears the result of an earlier try, which brings the spinner back, then goes through the
// sources. After a successful download in bootstrap() the file is already in m_resolvedPath, so
// source 0 plays it and source 2 matters only if that fails.
QCoro::Task<void> MediaViewerScreen::initVideo(quint64 generation)
{
    QPointer<MediaViewerScreen> self(this);
    m_videoFailed = false;
    m_videoReady = false;
    showVideoState();

    MediaCacheService &cache = *m_options.cache;
    const QString url = m_options.url;
    const std::optional<QString> fileName = m_options.fileName;
    // Falls back to the path from the options when the resolved one is missing on disk.
    const std::optional<QString> known = fileExists(m_resolvedPath) ? m_resolvedPath : m_options.localPath;

    // Each source in order; the first that starts playing wins.
    for (int source = 0; source < 3; ++source) {
        std::optional<QUrl> target;
        try {
            // A source whose condition does not hold leaves the target empty, and the loop moves
            // on to the next.
            if (source == 0 && fileExists(known)) {
                const QString file = *known;
                const QString playable = co_await cache.playableVideoFile(file, fileName);
                target = QUrl::fromLocalFile(playable);
            } else if (source == 1 && mayReadLocal(url)) {
                const QString file = MediaCacheService::localFileOf(url);
                const QString playable = co_await cache.playableVideoFile(file, fileName);
                target = QUrl::fromLocalFile(playable);
            } else if (source == 2 && isWebUrl(url)) {
                // The inner try catches a failed download or preparation, so that streaming can
                // still be tried within the same source.
                try {
                    const QString extension = kVideoExtension;
                    const MediaCacheService::Progress noProgress;
                    const QString file = co_await cache.ensureCached(url, extension, fileName, noProgress);
                    const QString playable = co_await cache.playableVideoFile(file, fileName);
                    target = QUrl::fromLocalFile(playable);
                } catch (const std::exception &e) {
                    // Streaming goes where the download would have gone, or nowhere.
                    if (MediaSource::mayFetch(url, MediaSource::Reach::service)) {
                        qCDebug(lcMedia) << "video download failed, streaming instead:" << errorText(e);
                        target = QUrl(url);
                    } else {
                        qCDebug(lcMedia) << "video not fetched:" << errorText(e);
                    }
                }
            }
        } catch (const std::exception &e) {
            qCDebug(lcMedia) << "video source failed:" << errorText(e);
        }
        // Covers every wait above, whether it returned or threw. The next round reads members
        // again through mayReadLocal(), so this must come first.
        if (!self || self->m_generation != generation)
            co_return;
        if (!target)
            continue;
        const QUrl chosen = *target;
        const bool started = co_await startPlayer(generation, chosen);
        // A false result can also mean that the page is gone or the load was replaced. Without
        // this check the loop would go on using a dead page.
        if (!self || self->m_generation != generation)
            co_return;
        if (started) {
            m_videoReady = true;
            m_videoFailed = false;
            showVideoState();
            co_return;
        }
        // A streamed network source is the last resort: nothing follows it.
    }
    // Reached only when no source started; the failure page offers Retry.
    m_videoFailed = true;
    showVideoState();
}

// Starts a player on the side and polls it until it plays, fails or runs out of time. m_player is
// untouched until success, so a failed source needs no undoing.
QCoro::Task<bool> MediaViewerScreen::startPlayer(quint64 generation, QUrl source)
{
    QPointer<MediaViewerScreen> self(this);
    auto *player = new QMediaPlayer(this);
    auto *audio = new QAudioOutput(player);
    player->setAudioOutput(audio);
    // The player is a child of the page and can be deleted during a wait, so the raw pointer is
    // used only after this guard has been checked.
    QPointer<QMediaPlayer> guard(player);
    bool failed = false;
    // The player is the context object, so the connection also ends if the player is deleted with
    // the page, before the captured flag could be written through a dead reference.
    connect(player, &QMediaPlayer::errorOccurred, player, [&failed, guard](QMediaPlayer::Error error, const QString &) {
        if (error != QMediaPlayer::NoError)
            failed = true;
    });
    player->setLoops(QMediaPlayer::Infinite);
    player->setSource(source);
    player->play();

    QElapsedTimer clock;
    clock.start();
    bool started = false;
    while (true) {
        // Waiting on a timer hands control back to the event loop, without which the player could
        // not deliver its state changes and errors.
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(kPollMs);
        co_await tick;
        if (!self || !guard)
            co_return false; // the page went, and its players with it
        if (self->m_generation != generation)
            break;
        const QMediaPlayer::MediaStatus status = player->mediaStatus();
        if (failed || player->error() != QMediaPlayer::NoError || status == QMediaPlayer::InvalidMedia)
            break;
        // The playing state alone does not prove that the media was opened, since play() was
        // called before loading finished; the media status has to agree.
        if (player->playbackState() == QMediaPlayer::PlayingState
            && (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia
                || status == QMediaPlayer::BufferingMedia)) {
            started = true;
            break;
        }
        // Checked last, so a player that got going by the final look still counts. The wait can
        // therefore run past the limit by about one poll.
        if (clock.elapsed() > kStartTimeoutMs)
            break;
    }
    // The callback above points at this frame: cut it before leaving.
    disconnect(player, &QMediaPlayer::errorOccurred, player, nullptr);
    // The page is still there: the loop breaks only after checking it, and nothing has suspended
    // since. A player that started for an outdated load is thrown away as well.
    if (!started || self->m_generation != generation) {
        player->stop();
        player->deleteLater();
        co_return false;
    }
    // The previous player must let go before the new one takes over the members and the video
    // widget.
    disposePlayer();
    m_player = player;
    m_audio = audio;
    player->setVideoOutput(m_video);
    connect(player, &QMediaPlayer::positionChanged, this, &MediaViewerScreen::syncControls);
    connect(player, &QMediaPlayer::durationChanged, this, &MediaViewerScreen::syncControls);
    connect(player, &QMediaPlayer::playbackStateChanged, this, &MediaViewerScreen::syncControls);
    // Changes signalled before these connections were made went unseen, so the controls are
    // brought up to date once by hand.
    syncControls();
    co_return true;
}

void MediaViewerScreen::disposePlayer()
{
    if (!m_player)
        return;
    QMediaPlayer *old = m_player;
    // The members are cleared before stopping, so code that runs in between sees no player.
    // Cutting the connections keeps the stop from reaching syncControls(). The audio output is a
    // child of the player and is deleted with it.
    m_player = nullptr;
    m_audio = nullptr;
    old->disconnect(this);
    old->stop();
    old->deleteLater();
}

// Ready wins over failed, and with neither set the spinner shows. Listeners are told even if the
// page did not change.
void MediaViewerScreen::showVideoState()
{
    if (m_videoReady)
        m_pages->setCurrentWidget(m_videoPage);
    else if (m_videoFailed)
        m_pages->setCurrentWidget(m_failurePage);
    else if (m_loading || (!m_videoReady && !m_videoFailed))
        m_pages->setCurrentWidget(m_spinnerPage);
    Q_EMIT changed();
}

// The button glyph is not set here; it follows from the player's state signal through
// syncControls().
void MediaViewerScreen::togglePlay()
{
    if (!m_player)
        return;
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        m_player->pause();
    else
        m_player->play();
}

// Also works without a player: play glyph, slider at the start and "00:00 / 00:00".
void MediaViewerScreen::syncControls()
{
    const bool playing = m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
    m_playButton->setText(playing ? QStringLiteral("\u23F8") : QStringLiteral("\u25B6"));
    const qint64 duration = m_player ? m_player->duration() : 0;
    const qint64 position = m_player ? m_player->position() : 0;
    // While the user holds the handle, playback must not pull it away. Otherwise 30 s of 120 s
    // gives 0.25 and so step 250; an unknown duration gives 0 without dividing, and a position
    // past the end stays at the last step.
    if (!m_slider->isSliderDown()) {
        const double fraction = duration > 0 ? qBound(0.0, double(position) / double(duration), 1.0) : 0.0;
        m_slider->setValue(int(std::lround(fraction * kSliderSteps)));
    }
    m_timeLabel->setText(formatPosition(position) + QStringLiteral(" / ") + formatPosition(duration));
}

QCoro::Task<void> MediaViewerScreen::save()
{
    // Without a message, or with one that has nothing to download, the click has no effect and
    // shows no notice.
    if (!m_options.message || !m_options.message->hasDownloadableMedia())
        co_return;
    QPointer<MediaViewerScreen> self(this);
    // The message copy and the saver live in the coroutine, so closing the page does not take them
    // away during the save. Only the notice is dropped then, as it needs the page.
    const ChatMessage message = *m_options.message;
    MediaSaveService saver(*m_options.cache, m_options.downloadsFolder);
    try {
        co_await saver.saveMessage(message);
        if (!self)
            co_return;
        SnackBar::show(this, MediaSaveService::savedMessageFor(message));
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        SnackBar::show(this, QStringLiteral("Save failed: ") + errorText(e));
    }
}
