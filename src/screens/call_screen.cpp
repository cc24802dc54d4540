#include "screens/call_screen.h"

#include "widgets/navigator.h"
#include "platform/capture_sources.h"
#include "providers/call_provider.h"
#include "services/notification_service.h"
#include "services/ringtone_service.h"
#include "widgets/call_icons.h"
#include "widgets/progress_ring.h"
#include "widgets/screen_share_source_picker.h"
#include "widgets/snack_bar.h"
#include "widgets/user_avatar.h"
#include "widgets/video_frame_view.h"
#include "utils/logging.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <QCoroTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
const QColor kPage(0x0B, 0x3A, 0x5C);
const QColor kSurround(0x06, 0x1E, 0x30);
const QColor kGradientTop(0x1A, 0x6F, 0xA8);
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kPlaceholder(0x12, 0x26, 0x3A);

QColor whiteAt(double opacity)
{
    return QColor(255, 255, 255, qRound(255 * opacity));
}

QColor accentAt92()
{
    return QColor(0x2A, 0xAB, 0xEE, qRound(255 * 0.92));
}

CallScreen::Timings &defaults()
{
    static CallScreen::Timings timings;
    return timings;
}

// Takes the task by reference: one made inside the co_await expression
// would be destroyed twice by this compiler.
template <typename T>
QCoro::Task<void> quietly(QCoro::Task<T> &task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

QLabel *plainLabel(QWidget *parent, const QString &objectName, const QString &css)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(css);
    return label;
}
} // namespace

// ---- rules ----

namespace CallScreenRules {
QString formatDuration(qint64 seconds)
{
    const qint64 s = std::clamp<qint64>(seconds, 0, 86400);
    const qint64 h = s / 3600;
    const qint64 m = (s % 3600) / 60;
    const qint64 sec = s % 60;
    if (h == 0)
        return QStringLiteral("%1:%2").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0'));
}

QString statusLabel(const StatusInputs &in)
{
    if (in.reconnecting && (in.phase == CallPhase::connected || in.phase == CallPhase::connecting))
        return QStringLiteral("Reconnecting\u2026");
    switch (in.phase) {
    case CallPhase::idle:
        return QString();
    case CallPhase::outgoing:
        return QStringLiteral("Calling\u2026");
    case CallPhase::incoming:
        return in.video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming voice call");
    case CallPhase::connecting:
        return QStringLiteral("Connecting\u2026");
    case CallPhase::connected:
        return QStringLiteral("Call connected");
    case CallPhase::ended:
        if (in.endLabel)
            return *in.endLabel;
        if (in.errorText)
            return *in.errorText;
        return QStringLiteral("Call ended");
    }
    return QString();
}

bool wantsShareLayout(const ShareInputs &in)
{
    if (in.screenSharing)
        return true;
    if (in.remoteScreenSharing)
        return in.remoteShareIsDesktop;
    if (!in.video || !in.hasRemoteVideo || !in.remoteFirstFrame)
        return false;
    if (in.remoteSize.width() < 1 || in.remoteSize.height() < 1)
        return false;
    return in.remoteSize.width() > in.remoteSize.height();
}

Visibility visibility(CallPhase phase, bool video, bool remoteVideoReady, bool localVideoReady, bool screenSharing)
{
    const bool media = phase == CallPhase::connecting || phase == CallPhase::connected;
    Visibility v;
    v.remoteVideo = video && remoteVideoReady && media;
    v.localPreview = video && (screenSharing || localVideoReady)
                     && (phase == CallPhase::outgoing || media);
    v.peerAvatar = !v.remoteVideo;
    v.spinner = video && !v.remoteVideo && media;
    v.minimise = phase == CallPhase::outgoing || media;
    v.clock = phase == CallPhase::connected;
    v.incomingRow = phase == CallPhase::incoming;
    v.audioView = !video && media;
    return v;
}

std::chrono::milliseconds closePause(const std::optional<QString> &endLabel)
{
    if (endLabel && (*endLabel == QLatin1String("Busy") || *endLabel == QLatin1String("No answer")))
        return kClosePause;
    return std::chrono::milliseconds(0);
}

QRect surfaceRect(QSize page, bool shareLayout)
{
    if (shareLayout || page.width() <= kFrameThreshold)
        return QRect(QPoint(0, 0), page);
    const int height = std::min(page.height(), kFrameMaxHeight);
    return QRect((page.width() - kFrameWidth) / 2, (page.height() - height) / 2, kFrameWidth, height);
}
} // namespace CallScreenRules

// ---- round button ----

RoundAction::RoundAction(QColor color, IconPainter icon, const QString &label, qreal size, QWidget *parent)
    : QAbstractButton(parent), m_color(color), m_icon(std::move(icon)), m_label(label), m_size(size)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    setFont(f);
}

void RoundAction::set(QColor color, IconPainter icon, const QString &label)
{
    m_color = color;
    m_icon = std::move(icon);
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

QSize RoundAction::sizeHint() const
{
    const QFontMetrics fm(font());
    const int width = std::max(qRound(m_size), fm.horizontalAdvance(m_label)) + 4;
    return QSize(width, qRound(m_size) + 6 + fm.height());
}

void RoundAction::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle((width() - m_size) / 2.0, 0, m_size, m_size);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(circle);
    if (isDown()) {
        p.setBrush(QColor(255, 255, 255, 50));
        p.drawEllipse(circle);
    } else if (underMouse()) {
        p.setBrush(QColor(255, 255, 255, 22));
        p.drawEllipse(circle);
    }
    const qreal iconSize = m_size * 0.44;
    const QRectF iconBox(circle.center().x() - iconSize / 2, circle.center().y() - iconSize / 2, iconSize, iconSize);
    if (m_icon)
        m_icon(p, iconBox, Qt::white);
    p.setPen(whiteAt(0.8));
    p.setFont(font());
    p.drawText(QRectF(0, m_size + 6, width(), height() - m_size - 6), Qt::AlignHCenter | Qt::AlignTop, m_label);
}

// ---- the surface ----

class CallScreen::Surface : public QWidget {
public:
    explicit Surface(CallScreen *page) : QWidget(page), m_page(page) {}
    bool remoteShown = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        if (remoteShown) {
            p.fillRect(rect(), Qt::black);
            return;
        }
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, kGradientTop);
        g.setColorAt(1, kPage);
        p.fillRect(rect(), g);
    }
    void resizeEvent(QResizeEvent *) override { m_page->_layoutSurface(); }

private:
    CallScreen *m_page;
};

// ---- the page ----

void CallScreen::setDefaultTimings(const Timings &timings)
{
    defaults() = timings;
}

CallScreen::Timings CallScreen::defaultTimings()
{
    return defaults();
}

CallScreen::CallScreen(CallProvider *calls, WebRtcCallController *controller, bool incoming, bool autoAccept,
                       QWidget *parent)
    : QWidget(parent), m_calls(calls), m_c(controller), m_incoming(incoming), m_autoAccept(autoAccept),
      m_timings(defaults())
{
    setObjectName(QStringLiteral("callScreen"));
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(280, 420);
    _build();
    if (m_calls)
        connect(m_calls, &CallProvider::changed, this, &CallScreen::_rebuild);
    if (m_c)
        connect(m_c, &WebRtcCallController::changed, this, &CallScreen::_onUpdate);
    _syncDurationTimer();
    m_layoutTimer = new QTimer(this);
    m_layoutTimer->setInterval(m_timings.layout);
    connect(m_layoutTimer, &QTimer::timeout, this, &CallScreen::_syncDesktopShareLayout);
    m_layoutTimer->start();
    QTimer::singleShot(0, this, [this] {
        _autoAcceptLoop();
        _syncDesktopShareLayout();
    });
    _rebuild();
}

CallScreen::~CallScreen() = default;

QDateTime CallScreen::_now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

bool CallScreen::_phaseIs(std::initializer_list<CallPhase> phases) const
{
    if (!m_c)
        return false;
    return std::find(phases.begin(), phases.end(), m_c->phase()) != phases.end();
}

bool CallScreen::_remoteVideoReady() const
{
    return m_c && m_c->remoteVideoReady();
}

bool CallScreen::_localVideoReady() const
{
    return m_c && m_c->localVideoReady();
}

bool CallScreen::isScreenContentView() const
{
    return m_c && (m_c->screenSharing() || m_c->remoteScreenSharing() || m_shareLayoutActive);
}

QString CallScreen::statusText() const
{
    if (!m_c)
        return QString();
    CallScreenRules::StatusInputs in;
    in.phase = m_c->phase();
    in.video = m_c->video();
    in.reconnecting = m_c->reconnecting();
    in.endLabel = m_c->endLabel();
    in.errorText = m_c->errorText();
    return CallScreenRules::statusLabel(in);
}

QWidget *CallScreen::surface() const
{
    return m_surface;
}

bool CallScreen::clockRunning() const
{
    return m_durationTimer != nullptr;
}

void CallScreen::_build()
{
    m_surface = new Surface(this);
    m_surface->setObjectName(QStringLiteral("callSurface"));

    m_remoteView = new VideoFrameView(m_surface);
    m_remoteView->setObjectName(QStringLiteral("remoteVideo"));
    m_remoteView->setEdgeShade(true);
    m_audioView = new VideoFrameView(m_surface);
    m_audioView->setObjectName(QStringLiteral("remoteAudio"));

    m_column = new QWidget(m_surface);
    m_column->setObjectName(QStringLiteral("callColumn"));
    auto *col = new QVBoxLayout(m_column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addSpacing(48);
    m_avatar = new UserAvatar(QString(), 0, QString(), 52, m_column);
    m_avatar->setShowPresence(true);
    m_avatar->setOnline(true);
    auto *avatarBox = new QWidget(m_column);
    avatarBox->setObjectName(QStringLiteral("avatarBox"));
    auto *avatarLayout = new QVBoxLayout(avatarBox);
    avatarLayout->setContentsMargins(0, 0, 0, 20);
    avatarLayout->addWidget(m_avatar, 0, Qt::AlignHCenter);
    col->addWidget(avatarBox);
    m_name = plainLabel(m_column, QStringLiteral("peerName"),
                        QStringLiteral("color: white; font-size: 26px; font-weight: 600;"));
    m_name->setWordWrap(true);
    col->addWidget(m_name);
    col->addSpacing(6);
    m_status = plainLabel(m_column, QStringLiteral("callStatus"),
                          QStringLiteral("color: rgba(255,255,255,0.7); font-size: 15px;"));
    col->addWidget(m_status);
    col->addSpacing(8);
    m_spinner = new ProgressRing(28, 3, Qt::white, m_column);
    m_spinner->setObjectName(QStringLiteral("waitingSpinner"));
    col->addWidget(m_spinner, 0, Qt::AlignHCenter);
    m_clockLabel = plainLabel(m_column, QStringLiteral("callClock"),
                              QStringLiteral("color: white; font-size: 28px; font-weight: 600;"));
    QFont clockFont = m_clockLabel->font();
    clockFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_clockLabel->setFont(clockFont);
    col->addWidget(m_clockLabel);
    m_error = plainLabel(m_column, QStringLiteral("callError"), QStringLiteral("color: #E53935; font-size: 14px;"));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(24, 6, 24, 0);
    col->addWidget(m_error);
    col->addStretch(1);

    m_incomingRow = new QWidget(m_column);
    m_incomingRow->setObjectName(QStringLiteral("incomingActions"));
    auto *inRow = new QHBoxLayout(m_incomingRow);
    inRow->setContentsMargins(0, 0, 0, 0);
    m_decline = new RoundAction(kRed, CallIcons::paintCallEnd, QStringLiteral("Decline"), 52, m_incomingRow);
    m_decline->setObjectName(QStringLiteral("declineButton"));
    m_accept = new RoundAction(kGreen, CallIcons::paintPhone, QStringLiteral("Accept"), 52, m_incomingRow);
    m_accept->setObjectName(QStringLiteral("acceptButton"));
    inRow->addStretch(1);
    inRow->addWidget(m_decline);
    inRow->addStretch(1);
    inRow->addWidget(m_accept);
    inRow->addStretch(1);
    col->addWidget(m_incomingRow);

    m_inCallRow = new QWidget(m_column);
    m_inCallRow->setObjectName(QStringLiteral("inCallActions"));
    auto *callRow = new QHBoxLayout(m_inCallRow);
    callRow->setContentsMargins(0, 0, 0, 0);
    callRow->setSpacing(18);
    m_screen = new RoundAction(whiteAt(0.24), {}, QString(), 52, m_inCallRow);
    m_screen->setObjectName(QStringLiteral("screenButton"));
    m_mute = new RoundAction(whiteAt(0.24), {}, QString(), 52, m_inCallRow);
    m_mute->setObjectName(QStringLiteral("muteButton"));
    m_speaker = new RoundAction(whiteAt(0.24), {}, QString(), 52, m_inCallRow);
    m_speaker->setObjectName(QStringLiteral("speakerButton"));
    m_end = new RoundAction(kRed, CallIcons::paintCallEnd, QStringLiteral("End"), 56, m_inCallRow);
    m_end->setObjectName(QStringLiteral("endButton"));
    callRow->addStretch(1);
    for (RoundAction *b : {m_screen, m_mute, m_speaker, m_end})
        callRow->addWidget(b, 0, Qt::AlignBottom);
    callRow->addStretch(1);
    col->addWidget(m_inCallRow);
    col->addSpacing(56);

    m_localTile = new QWidget(m_surface);
    m_localTile->setObjectName(QStringLiteral("localTile"));
    m_localView = new VideoFrameView(m_localTile);
    m_localView->setObjectName(QStringLiteral("localVideo"));
    m_sharingPlaceholder = new QWidget(m_localTile);
    m_sharingPlaceholder->setObjectName(QStringLiteral("sharingPlaceholder"));
    m_sharingPlaceholder->setAttribute(Qt::WA_StyledBackground);
    m_sharingPlaceholder->setStyleSheet(QStringLiteral("#sharingPlaceholder { background: #12263A; }"));
    auto *ph = new QVBoxLayout(m_sharingPlaceholder);
    ph->addStretch(1);
    auto *phIcon = new QLabel(m_sharingPlaceholder);
    QPixmap icon(28, 28);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        CallIcons::paintScreenShare(p, QRectF(0, 0, 28, 28), Qt::white, false);
    }
    phIcon->setPixmap(icon);
    phIcon->setAlignment(Qt::AlignCenter);
    ph->addWidget(phIcon);
    auto *phText = plainLabel(m_sharingPlaceholder, QStringLiteral("sharingText"),
                              QStringLiteral("color: white; font-size: 12px;"));
    phText->setText(QStringLiteral("Sharing\nscreen"));
    ph->addWidget(phText);
    ph->addStretch(1);

    m_minimise = new QToolButton(m_surface);
    m_minimise->setObjectName(QStringLiteral("minimiseButton"));
    m_minimise->setToolTip(QStringLiteral("Minimize call"));
    m_minimise->setAccessibleName(QStringLiteral("Minimize call"));
    m_minimise->setAutoRaise(true);
    m_minimise->setCursor(Qt::PointingHandCursor);
    m_minimise->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 20px; }"
                                             "QToolButton:hover { background: rgba(255,255,255,0.12); }"));
    QPixmap chevron(24, 24);
    chevron.fill(Qt::transparent);
    {
        QPainter p(&chevron);
        CallIcons::paintChevronDown(p, QRectF(0, 0, 24, 24), Qt::white);
    }
    m_minimise->setIcon(QIcon(chevron));
    m_minimise->setIconSize(QSize(24, 24));
    m_minimise->resize(40, 40);

    m_banner = plainLabel(m_surface, QStringLiteral("busyBanner"),
                          QStringLiteral("#busyBanner { color: white; font-size: 14px; font-weight: bold;"
                                         " background: rgba(0,0,0,0.55); border-radius: 14px; padding: 8px; }"));
    m_banner->setWordWrap(true);
    m_banner->hide();

    connect(m_decline, &QAbstractButton::clicked, this, [this] { _onDecline(); });
    connect(m_accept, &QAbstractButton::clicked, this, [this] { _onAccept(); });
    connect(m_mute, &QAbstractButton::clicked, this, [this] {
        if (m_c)
            m_c->toggleMute();
    });
    connect(m_speaker, &QAbstractButton::clicked, this, [this] {
        if (m_c)
            m_c->toggleSpeaker();
    });
    connect(m_screen, &QAbstractButton::clicked, this, [this] { _onScreenShareTap(); });
    connect(m_end, &QAbstractButton::clicked, this, [this] { _onEnd(); });
    connect(m_minimise, &QToolButton::clicked, this, [this] { _minimize(); });
}

void CallScreen::_layoutSurface()
{
    const QRect all(QPoint(0, 0), m_surface->size());
    m_remoteView->setGeometry(all);
    m_audioView->setGeometry(0, 0, 1, 1);
    m_column->setGeometry(all);
    m_localTile->setGeometry(all.width() - 16 - 110, 16, 110, 150);
    m_localView->setGeometry(0, 0, 110, 150);
    m_sharingPlaceholder->setGeometry(0, 0, 110, 150);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, 110, 150), 12, 12);
    m_localTile->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    m_minimise->move(8, 8);
    const int bannerWidth = std::max(0, all.width() - 32);
    m_banner->setFixedWidth(bannerWidth);
    m_banner->setGeometry(16, 8, bannerWidth, m_banner->heightForWidth(bannerWidth));
    m_localTile->raise();
    m_minimise->raise();
    m_banner->raise();
}

void CallScreen::resizeEvent(QResizeEvent *)
{
    m_surface->setGeometry(CallScreenRules::surfaceRect(size(), m_shareLayoutActive));
}

void CallScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const bool framed = m_surface->geometry() != rect();
    p.fillRect(rect(), framed ? kSurround : kPage);
    if (!m_callLayoutAsked) {
        // The page is on screen in the window as it was (framed, in a wide
        // one) before the window shrinks to the call layout: resized first,
        // the window showed the page under it cut down until this one drew.
        m_callLayoutAsked = true;
        qCDebug(lcCall) << "call page drawn:" << (m_incoming ? "incoming" : "outgoing");
        QTimer::singleShot(0, this, [this] { Q_EMIT layoutWanted(WindowLayout::call); });
    }
}

void CallScreen::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        onSystemBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CallScreen::_rebuild()
{
    if (!m_c)
        return;
    WebRtcCallController *c = m_c;
    const CallPhase phase = c->phase();
    const CallScreenRules::Visibility v =
        CallScreenRules::visibility(phase, c->video(), _remoteVideoReady(), _localVideoReady(), c->screenSharing());

    if (m_viewGeneration != c->rendererGeneration()) {
        // A new pair of renderers binds the views afresh.
        m_viewGeneration = c->rendererGeneration();
        m_remoteView->setSource(c->remoteRenderer());
        m_audioView->setSource(c->remoteRenderer());
        m_localView->setSource(c->localRenderer());
    }
    m_remoteView->setVisible(v.remoteVideo);
    m_remoteView->setFit(isScreenContentView() ? VideoFrameView::Fit::contain : VideoFrameView::Fit::cover);
    m_audioView->setVisible(v.audioView);
    m_surface->remoteShown = v.remoteVideo;
    m_localTile->setVisible(v.localPreview);
    m_sharingPlaceholder->setVisible(c->screenSharing());
    m_localView->setVisible(!c->screenSharing());
    m_localView->setMirrored(c->mirrorLocal());
    m_minimise->setVisible(v.minimise);

    m_avatar->parentWidget()->setVisible(v.peerAvatar);
    m_avatar->setName(c->peerName());
    m_avatar->setId(c->peerUserId().value_or(0));
    m_avatar->setAvatarUrl(c->peerAvatarUrl().value_or(QString()));
    m_name->setText(c->peerName());
    m_status->setText(statusText());
    m_spinner->setVisible(v.spinner);
    m_clockLabel->setVisible(v.clock);
    m_clockLabel->setText(CallScreenRules::formatDuration(m_elapsedSeconds));
    const std::optional<QString> error = c->errorText();
    m_error->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));

    m_incomingRow->setVisible(v.incomingRow);
    m_inCallRow->setVisible(!v.incomingRow);
    if (c->screenSharing())
        m_screen->set(accentAt92(), [](QPainter &p, const QRectF &b, const QColor &col) {
            CallIcons::paintScreenShare(p, b, col, true);
        }, QStringLiteral("Video"));
    else
        m_screen->set(whiteAt(0.24), [](QPainter &p, const QRectF &b, const QColor &col) {
            CallIcons::paintScreenShare(p, b, col, false);
        }, QStringLiteral("Screen"));
    const bool muted = c->micMuted();
    m_mute->set(whiteAt(muted ? 0.38 : 0.24), [muted](QPainter &p, const QRectF &b, const QColor &col) {
        CallIcons::paintMicrophone(p, b, col, muted);
    }, muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
    const bool loud = c->speakerOn();
    m_speaker->set(loud ? accentAt92() : whiteAt(0.24), [loud](QPainter &p, const QRectF &b, const QColor &col) {
        CallIcons::paintVolume(p, b, col, loud);
    }, loud ? QStringLiteral("Loud") : QStringLiteral("Speaker"));

    const std::optional<QString> banner = m_calls ? m_calls->anotherCallBanner() : std::nullopt;
    const bool showBanner = banner && !banner->isEmpty();
    m_banner->setText(banner.value_or(QString()));
    m_banner->setVisible(showBanner);
    if (showBanner)
        _layoutSurface();
    m_surface->update();
}

void CallScreen::_onUpdate()
{
    if (!m_c)
        return;
    if (_phaseIs({CallPhase::connecting, CallPhase::connected, CallPhase::ended})) {
        RingtoneService::instance().stop();
        NotificationService::instance().cancelIncomingCall();
    }
    _syncDurationTimer();
    _syncDesktopShareLayout();
    _rebuild();
    if (m_c->phase() == CallPhase::ended && !m_endScheduled) {
        // One ended step for the call: its error shows once.
        m_endScheduled = true;
        const std::optional<QString> error = m_c->errorText();
        const std::chrono::milliseconds pause =
            CallScreenRules::closePause(m_c->endLabel()).count() > 0 ? m_timings.closePause
                                                                     : std::chrono::milliseconds(0);
        QTimer::singleShot(0, this, [this, error, pause] { _endedStep(error, pause); });
    }
}

QCoro::Task<void> CallScreen::_endedStep(std::optional<QString> error, std::chrono::milliseconds pause)
{
    QPointer<CallScreen> self(this);
    if (pause.count() > 0) {
        co_await _pause(pause);
        if (!self)
            co_return;
    }
    if (error && !error->isEmpty())
        SnackBar::show(window(), *error);
    _closeCallUi();
}

void CallScreen::_closeCallUi()
{
    if (m_closing)
        return;
    m_closing = true;
    _rebuild();
    QTimer::singleShot(0, this, [this] {
        // This page by name: whatever was opened over it stays.
        if (Navigator *nav = Navigator::of(this))
            nav->removePage(this);
    });
}

void CallScreen::_syncDurationTimer()
{
    if (!m_c)
        return;
    const CallPhase phase = m_c->phase();
    if (phase == CallPhase::connected) {
        std::optional<QDateTime> start = m_calls ? m_calls->connectedAt() : std::nullopt;
        if (!start)
            start = m_c->connectedAt();
        if (start)
            m_callStart = start;
        else if (!m_callStart)
            m_callStart = _now();
        if (!m_durationTimer) {
            m_durationTimer = new QTimer(this);
            m_durationTimer->setInterval(m_timings.clock);
            connect(m_durationTimer, &QTimer::timeout, this, [this] {
                if (!m_callStart)
                    return;
                const qint64 s = std::max<qint64>(0, m_callStart->secsTo(_now()));
                if (s != m_elapsedSeconds) {
                    m_elapsedSeconds = s;
                    m_clockLabel->setText(CallScreenRules::formatDuration(m_elapsedSeconds));
                }
            });
            m_durationTimer->start();
        }
        m_elapsedSeconds = std::max<qint64>(0, m_callStart->secsTo(_now()));
        return;
    }
    if (m_durationTimer) {
        m_durationTimer->stop();
        m_durationTimer->deleteLater();
        m_durationTimer = nullptr;
    }
    if (phase == CallPhase::ended || phase == CallPhase::idle) {
        m_callStart.reset();
        m_elapsedSeconds = 0;
    }
}

void CallScreen::_syncDesktopShareLayout()
{
    if (m_closing || !m_c)
        return;
    CallScreenRules::ShareInputs in;
    in.screenSharing = m_c->screenSharing();
    in.remoteScreenSharing = m_c->remoteScreenSharing();
    in.remoteShareIsDesktop = m_c->remoteShareIsDesktop();
    in.video = m_c->video();
    in.hasRemoteVideo = m_c->hasRemoteVideo();
    in.remoteFirstFrame = m_c->remoteFirstFrame();
    if (m_c->remoteRenderer())
        in.remoteSize = m_c->remoteRenderer()->latest().size;
    const bool wish = CallScreenRules::wantsShareLayout(in);
    if (wish == m_shareLayoutActive)
        return;
    m_shareLayoutActive = wish;
    if (wish)
        Q_EMIT layoutWanted(WindowLayout::share);
    else if (!_phaseIs({CallPhase::ended, CallPhase::idle}))
        Q_EMIT layoutWanted(WindowLayout::call);
    m_surface->setGeometry(CallScreenRules::surfaceRect(size(), m_shareLayoutActive));
    update();
    _rebuild();
}

void CallScreen::onSystemBack()
{
    if (m_closing || !m_c)
        return;
    if (m_c->phase() == CallPhase::incoming)
        _onBackWhileRinging();
    else if (_phaseIs({CallPhase::ended, CallPhase::idle}))
        _closeCallUi();
    else
        _minimize();
}

QCoro::Task<void> CallScreen::_onBackWhileRinging()
{
    QPointer<CallScreen> self(this);
    QPointer<WebRtcCallController> c = m_c;
    co_await c->rejectIncoming();
    if (self)
        _closeCallUi();
}

void CallScreen::_minimize()
{
    if (m_closing)
        return;
    if (m_calls)
        m_calls->minimizeCall();
    _closeCallUi();
}

QCoro::Task<void> CallScreen::_pause(std::chrono::milliseconds ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

QCoro::Task<void> CallScreen::_autoAcceptLoop()
{
    QPointer<CallScreen> self(this);
    for (int pass = 0; pass < m_timings.autoAcceptPasses; ++pass) {
        if (!self || !m_c)
            co_return;
        if (_phaseIs({CallPhase::connecting, CallPhase::connected}))
            co_return;
        const bool wanted = m_autoAccept || (m_calls && m_calls->autoAnswerPending());
        if (wanted && m_c->phase() == CallPhase::incoming) {
            co_await _tryAutoAccept();
            co_return;
        }
        co_await _pause(m_timings.autoAcceptPause);
    }
}

QCoro::Task<void> CallScreen::_tryAutoAccept()
{
    QPointer<CallScreen> self(this);
    if (!m_c || m_c->phase() != CallPhase::incoming)
        co_return;
    try {
        co_await RingtoneService::instance().stop();
        if (!self || !m_calls || !m_c)
            co_return;
        QPointer<CallProvider> calls = m_calls;
        const bool video = m_c->video();
        const bool granted = co_await calls->ensureCallPermission(video);
        if (!self || !granted || !m_c || m_c->phase() != CallPhase::incoming)
            co_return;
        QPointer<WebRtcCallController> c = m_c;
        co_await c->acceptIncoming();
        if (!self)
            co_return;
        co_await NotificationService::instance().cancelIncomingCall();
        if (!self)
            co_return;
        if (m_calls)
            m_calls->clearAutoAnswerPending();
    } catch (...) {
        // The controller shows what went wrong; Accept stays.
    }
}

QCoro::Task<void> CallScreen::_onAccept()
{
    QPointer<CallScreen> self(this);
    if (!m_c || !m_calls)
        co_return;
    {
        auto step = RingtoneService::instance().stop();
        co_await quietly(step);
    }
    if (!self)
        co_return;
    {
        auto step = NotificationService::instance().cancelIncomingCall();
        co_await quietly(step);
    }
    if (!self || !m_c || !m_calls)
        co_return;
    QPointer<CallProvider> calls = m_calls;
    const bool video = m_c->video();
    const bool granted = co_await calls->ensureCallPermission(video);
    if (!self || !m_c)
        co_return;
    if (!granted) {
        if (m_calls)
            m_calls->showMicDeniedHelp(video);
        co_return;
    }
    try {
        QPointer<WebRtcCallController> c = m_c;
        co_await c->acceptIncoming();
    } catch (...) {
        if (self)
            SnackBar::show(window(), QStringLiteral("Could not answer call. Try again."));
    }
}

QCoro::Task<void> CallScreen::_onDecline()
{
    QPointer<CallScreen> self(this);
    QPointer<WebRtcCallController> c = m_c;
    if (!c)
        co_return;
    {
        auto step = c->rejectIncoming();
        co_await quietly(step);
    }
    if (self)
        _closeCallUi();
}

QCoro::Task<void> CallScreen::_onEnd()
{
    QPointer<CallScreen> self(this);
    QPointer<WebRtcCallController> c = m_c;
    if (!c)
        co_return;
    {
        auto step = c->hangUp();
        co_await quietly(step);
    }
    if (self)
        _closeCallUi();
}

QCoro::Task<void> CallScreen::_onScreenShareTap()
{
    QPointer<CallScreen> self(this);
    QPointer<WebRtcCallController> c = m_c;
    if (!c)
        co_return;
    if (c->screenSharing()) {
        co_await c->stopScreenShare();
        if (self)
            _syncDesktopShareLayout();
        co_return;
    }
    QWidget *page = this;
    const std::optional<CaptureSource> source = co_await showScreenShareSourcePicker(page);
    if (!self || !source || !c)
        co_return;
    const QString id = source->id;
    co_await c->startScreenShare(id);
    if (!self || !c)
        co_return;
    if (c->screenSharing())
        _syncDesktopShareLayout();
    else
        SnackBar::show(window(), QStringLiteral("Could not start screen share. Try again."));
}
