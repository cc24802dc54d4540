/*
 * Draws the page of one call and keeps it in step with a CallView. Each changed() signal lands in
 * onUpdate(), which takes a fresh snapshot; the duration timer, the share layout and rebuild()
 * then work from that copy. The button handlers are coroutines that act on the call and test
 * guarded pointers after waiting, because the page or the call can be gone by then. Decline,
 * hang-up, minimise and the ended stage all meet in closeCallUi(), which takes the page off the
 * navigator once. Window size changes are only requested, through layoutWanted().
 */
#include "screens/call_screen.h"

#include "utils/display_text.h"

#include "widgets/navigator.h"
#include "platform/capture_sources.h"
#include "theme/icons.h"
#include "widgets/progress_ring.h"
#include "widgets/screen_share_source_picker.h"
#include "widgets/snack_bar.h"
#include "widgets/user_avatar.h"
#include "widgets/video_frame_view.h"
#include "theme/app_theme.h"
#include "theme/call_colors.h"
#include "theme/style.h"
#include "utils/logging.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTimer>

#include <QCoroTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Turns an opacity of 0 to 1 into an alpha of 0 to 255: 0.24 gives 61.
QColor whiteAt(double opacity)
{
    return AppTheme::whiteAt(qRound(255 * opacity));
}

QColor accentAt92()
{
    return AppTheme::withAlpha(AppTheme::primary, qRound(255 * 0.92));
}

// Takes the task by reference: one made inside the co_await expression
// would be destroyed twice by this compiler.
template <typename T>
QCoro::Task<void> quietly(QCoro::Task<T> &task)
{
    // The result and any exception are dropped on purpose: declining and hanging up close the page
    // whether or not the call's own step succeeded.
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// White text over a video frame vanishes on bright pictures: a dark rim
// round each glyph keeps it readable on any frame.
void paintRimmed(QPainter &p, const QPainterPath &text, QColor fill, qreal rim)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    // The outline is stroked first and the glyph filled after it. A stroke lies centred on the
    // outline, so its inner half would thin the letters if the fill did not cover it; about half
    // of the rim width stays visible outside.
    p.setPen(QPen(AppTheme::blackAt(190), rim, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(text);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(text);
}

// A label of the call column, drawn rimmed while it lies over the picture.
class PictureLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setOverPicture(bool over)
    {
        if (m_over == over)
            return;
        m_over = over;
        update();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (!m_over || text().isEmpty()) {
            QLabel::paintEvent(event);
            return;
        }
        const QRect box = contentsRect();
        // The rim needs the text as a path, which QLabel does not offer, so the lines are broken
        // here by the label's own font and wrap setting. The first loop places the lines to learn
        // the total height, the second turns them into glyph outlines.
        QTextLayout layout(text(), font());
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal height = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(box.width());
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
        // Centres the block vertically: two lines of 30 in a box 100 high start 20 below its top.
        const qreal top = box.top() + (box.height() - height) / 2;
        QPainterPath path;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // A wrapped line keeps the space it was broken at. Trimming it keeps that space out of
            // the width, which would otherwise push the line off centre.
            const QString part = text().mid(line.textStart(), line.textLength()).trimmed();
            const qreal width = QFontMetricsF(font()).horizontalAdvance(part);
            path.addText(QPointF(box.left() + (box.width() - width) / 2, top + line.y() + line.ascent()), font(), part);
        }
        QPainter p(this);
        // The rim grows with the font: 28 px gives 4. Below 21 px the floor of 3 applies, as it
        // does for a font set in points, whose pixelSize() is -1.
        paintRimmed(p, path, palette().color(foregroundRole()), std::max(3.0, font().pixelSize() / 7.0));
    }

private:
    bool m_over = false;
};

// The label is a PictureLabel behind a QLabel pointer, and rebuild() casts some of these labels
// back without a check, so those must be made here. Plain text format keeps a peer's name from
// being read as markup.
QLabel *plainLabel(QWidget *parent, const QString &objectName, const QString &css)
{
    auto *label = new PictureLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(css);
    return label;
}
} // namespace

// ---- rules ----

namespace CallScreenRules {
// Hours appear only when there are some: 65 gives "1:05" and 3725 gives "1:02:05". Negative input
// shows "0:00", and anything above a day stays at "24:00:00".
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

// A page in the share layout, or one no wider than the threshold, is filled completely. A wider
// page gets a column of fixed width in its centre, as high as the page allows up to the maximum.
QRect surfaceRect(QSize page, bool shareLayout)
{
    if (shareLayout || page.width() <= kFrameThreshold)
        return QRect(QPoint(0, 0), page);
    const int height = std::min(page.height(), kFrameMaxHeight);
    return QRect((page.width() - kFrameWidth) / 2, (page.height() - height) / 2, kFrameWidth, height);
}
} // namespace CallScreenRules

// ---- round button ----

RoundAction::RoundAction(QColor color, std::optional<Icon> icon, const QString &label, qreal size, QWidget *parent)
    : QAbstractButton(parent)
    , m_color(color)
    , m_icon(std::move(icon))
    , m_label(label)
    , m_size(size)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    QFont f = font();
    f.setPixelSize(Style::px(Style::Text::caption));
    f.setWeight(QFont::Medium);
    setFont(f);
}

void RoundAction::set(QColor color, std::optional<Icon> icon, const QString &label)
{
    m_color = color;
    m_icon = std::move(icon);
    m_label = label;
    setAccessibleName(label);
    // A new label can change the width that sizeHint() reports, so the row's layout has to measure
    // the button again.
    updateGeometry();
    update();
}

// The width fits the wider of circle and label, plus 4: a 52 circle over a label 70 wide gives 74.
// The height is the circle, a gap of 6 and one line of text, the same split that paintEvent()
// draws by.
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
    // Pressed is tested before hovered, because a pressed button is normally under the mouse too
    // and should get only the stronger tint.
    if (isDown()) {
        p.setBrush(AppTheme::whiteAt(50));
        p.drawEllipse(circle);
    } else if (underMouse()) {
        p.setBrush(AppTheme::whiteAt(22));
        p.drawEllipse(circle);
    }
    const qreal iconSize = m_size * 0.44;
    const QRectF iconBox(circle.center().x() - iconSize / 2, circle.center().y() - iconSize / 2, iconSize, iconSize);
    if (m_icon)
        paintIcon(p, *m_icon, iconBox, AppTheme::onAccent);
    const QRectF labelBox(0, m_size + 6, width(), height() - m_size - 6);
    if (!m_overPicture) {
        p.setPen(whiteAt(0.8));
        p.setFont(font());
        p.drawText(labelBox, Qt::AlignHCenter | Qt::AlignTop, m_label);
        return;
    }
    const QFontMetricsF fm(font());
    QPainterPath text;
    // addText() takes the baseline, not the top edge, so the ascent is added to put the label
    // where drawText() puts it in the plain case.
    text.addText(QPointF((width() - fm.horizontalAdvance(m_label)) / 2, labelBox.top() + fm.ascent()), font(), m_label);
    paintRimmed(p, text, AppTheme::onAccent, 3);
}

void RoundAction::setOverPicture(bool over)
{
    if (m_overPicture == over)
        return;
    m_overPicture = over;
    update();
}

// ---- the surface ----

class CallScreen::Surface : public QWidget {
public:
    explicit Surface(CallScreen *page) : QWidget(page), m_page(page) {}
    // Written by rebuild(). It is a bare flag, so a change shows only after update(), which
    // rebuild() calls at its end.
    bool remoteShown = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        if (remoteShown) {
            p.fillRect(rect(), AppTheme::mediaBackdrop);
            return;
        }
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, CallColors::bubbleGradientTop);
        g.setColorAt(1, CallColors::pageBackground);
        p.fillRect(rect(), g);
    }
    // The children overlap and have no common layout, so each resize of the surface places them by
    // hand.
    void resizeEvent(QResizeEvent *) override { m_page->layoutSurface(); }

private:
    CallScreen *m_page;
};

// ---- the page ----

CallScreen::CallScreen(CallView *call, bool incoming, Timings timings, QWidget *parent)
    : QWidget(parent)
    , m_call(call)
    , m_incoming(incoming)
    , m_timings(timings)
{
    setObjectName(QStringLiteral("callScreen"));
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(WindowSizes::callMinimum);
    // The widgets must exist before anything below runs: the update, timer and layout steps write
    // to them without null checks. The first snapshot is then taken before syncDurationTimer(),
    // which reads the start time from it.
    build();
    if (m_call)
        connect(m_call, &CallView::changed, this, &CallScreen::onUpdate);
    refresh();
    syncDurationTimer();
    m_layoutTimer = new QTimer(this);
    m_layoutTimer->setInterval(m_timings.layout);
    connect(m_layoutTimer, &QTimer::timeout, this, &CallScreen::syncDesktopShareLayout);
    m_layoutTimer->start();
    // Runs once the constructor has returned, so the creator can connect to layoutWanted() before
    // the first request goes out.
    QTimer::singleShot(0, this, [this] {
        syncDesktopShareLayout();
        // A page restored from the bubble tells what happened meanwhile.
        tellShareUnseen();
    });
    rebuild();
}

CallScreen::~CallScreen() = default;

void CallScreen::setMediaSource(MediaSource *media)
{
    m_avatar->setMediaSource(media);
}

QDateTime CallScreen::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// The snapshot is a copy and ages until the next call of this. With the call gone the last copy
// stays, so code that reads it still has values.
void CallScreen::refresh()
{
    if (m_call)
        m_snapshot = m_call->snapshot();
}

QWidget *CallScreen::surface() const
{
    return m_surface;
}

// syncDurationTimer() creates the timer for the connected stage and clears the pointer on leaving
// it, so the pointer doubles as the running flag.
bool CallScreen::clockRunning() const
{
    return m_durationTimer != nullptr;
}

void CallScreen::build()
{
    m_surface = new Surface(this);
    m_surface->setObjectName(QStringLiteral("callSurface"));

    // Made before its siblings, so it lies beneath them; the column's text and buttons are drawn
    // over the picture.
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
    // The box holds the avatar together with the 20 px gap below it. rebuild() hides the avatar's
    // parent widget, so the gap goes with it; the avatar must stay a direct child of this box.
    auto *avatarBox = new QWidget(m_column);
    avatarBox->setObjectName(QStringLiteral("avatarBox"));
    auto *avatarLayout = new QVBoxLayout(avatarBox);
    avatarLayout->setContentsMargins(0, 0, 0, 20);
    avatarLayout->addWidget(m_avatar, 0, Qt::AlignHCenter);
    col->addWidget(avatarBox);
    m_name = plainLabel(
        m_column, QStringLiteral("peerName"),
        QStringLiteral("color: %1; font-size: 26px; font-weight: 600;").arg(AppTheme::css(AppTheme::onAccent)));
    m_name->setWordWrap(true);
    col->addWidget(m_name);
    col->addSpacing(6);
    m_status = plainLabel(m_column, QStringLiteral("callStatus"),
                          QStringLiteral("color: %1; font-size: %2px;")
                              .arg(AppTheme::css(AppTheme::whiteAt(178)))
                              .arg(Style::px(Style::Text::input)));
    col->addWidget(m_status);
    col->addSpacing(8);
    m_spinner = new ProgressRing(28, 3, AppTheme::onAccent, m_column);
    m_spinner->setObjectName(QStringLiteral("waitingSpinner"));
    col->addWidget(m_spinner, 0, Qt::AlignHCenter);
    m_clockLabel = plainLabel(
        m_column, QStringLiteral("callClock"),
        QStringLiteral("color: %1; font-size: 28px; font-weight: 600;").arg(AppTheme::css(AppTheme::onAccent)));
    QFont clockFont = m_clockLabel->font();
    clockFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_clockLabel->setFont(clockFont);
    col->addWidget(m_clockLabel);
    m_error = plainLabel(m_column, QStringLiteral("callError"),
                         QStringLiteral("color: %1; font-size: %2px;")
                             .arg(AppTheme::css(AppTheme::error))
                             .arg(Style::px(Style::Text::body)));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(24, 6, 24, 0);
    col->addWidget(m_error);
    // Takes up the spare height, which keeps the button rows at the bottom whatever the labels
    // above need.
    col->addStretch(1);

    // Both rows sit in the column, but rebuild() shows exactly one of them, so the other takes no
    // space.
    m_incomingRow = new QWidget(m_column);
    m_incomingRow->setObjectName(QStringLiteral("incomingActions"));
    auto *inRow = new QHBoxLayout(m_incomingRow);
    inRow->setContentsMargins(0, 0, 0, 0);
    m_decline = new RoundAction(CallColors::endRed, Icon::callEnd, QStringLiteral("Decline"), 52, m_incomingRow);
    m_decline->setObjectName(QStringLiteral("declineButton"));
    m_accept = new RoundAction(CallColors::acceptGreen, Icon::callAnswer, QStringLiteral("Accept"), 52, m_incomingRow);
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
    // These three start without icon and label; rebuild() fills them in from the call's state
    // through set().
    m_screen = new RoundAction(whiteAt(0.24), {}, QString(), 52, m_inCallRow);
    m_screen->setObjectName(QStringLiteral("screenButton"));
    m_mute = new RoundAction(whiteAt(0.24), {}, QString(), 52, m_inCallRow);
    m_mute->setObjectName(QStringLiteral("muteButton"));
    m_speaker = new RoundAction(whiteAt(0.24), {}, QString(), 52, m_inCallRow);
    m_speaker->setObjectName(QStringLiteral("speakerButton"));
    m_end = new RoundAction(CallColors::endRed, Icon::callEnd, QStringLiteral("End"), 56, m_inCallRow);
    m_end->setObjectName(QStringLiteral("endButton"));
    callRow->addStretch(1);
    // The End button is 4 px taller than the others. Aligned at the bottom, all labels stand on
    // one line and only its circle rises higher.
    for (RoundAction *b : {m_screen, m_mute, m_speaker, m_end})
        callRow->addWidget(b, 0, Qt::AlignBottom);
    callRow->addStretch(1);
    col->addWidget(m_inCallRow);
    col->addSpacing(56);
    // A notice on this page rises above the buttons and their labels.
    SnackBar::keepClear(m_incomingRow);
    SnackBar::keepClear(m_inCallRow);

    m_localTile = new QWidget(m_surface);
    m_localTile->setObjectName(QStringLiteral("localTile"));
    m_localView = new VideoFrameView(m_localTile);
    m_localView->setObjectName(QStringLiteral("localVideo"));
    m_sharingPlaceholder = new QWidget(m_localTile);
    m_sharingPlaceholder->setObjectName(QStringLiteral("sharingPlaceholder"));
    m_sharingPlaceholder->setAttribute(Qt::WA_StyledBackground);
    m_sharingPlaceholder->setStyleSheet(
        QStringLiteral("#sharingPlaceholder { background: %1; }").arg(AppTheme::css(CallColors::sharingPlaceholder)));
    auto *ph = new QVBoxLayout(m_sharingPlaceholder);
    ph->addStretch(1);
    auto *phIcon = new QLabel(m_sharingPlaceholder);
    phIcon->setPixmap(iconPixmap(Icon::screenShare, AppTheme::onAccent, 28, devicePixelRatioF()));
    phIcon->setAlignment(Qt::AlignCenter);
    ph->addWidget(phIcon);
    auto *phText = plainLabel(m_sharingPlaceholder, QStringLiteral("sharingText"),
                              QStringLiteral("color: %1; font-size: %2px;")
                                  .arg(AppTheme::css(AppTheme::onAccent))
                                  .arg(Style::px(Style::Text::small)));
    phText->setText(QStringLiteral("Sharing\nscreen"));
    ph->addWidget(phText);
    ph->addStretch(1);

    m_minimise = new QToolButton(m_surface);
    m_minimise->setObjectName(QStringLiteral("minimiseButton"));
    m_minimise->setToolTip(QStringLiteral("Minimize call"));
    m_minimise->setAccessibleName(QStringLiteral("Minimize call"));
    m_minimise->setAutoRaise(true);
    m_minimise->setCursor(Qt::PointingHandCursor);
    m_minimise->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: %2px; }"
                                             "QToolButton:hover { background: %1; }")
                                  .arg(AppTheme::css(AppTheme::whiteAt(30)))
                                  .arg(Style::Radius::round40));
    m_minimise->setIcon(makeIcon(Icon::chevronDown, AppTheme::onAccent, 24));
    m_minimise->setIconSize(QSize(24, 24));
    m_minimise->resize(40, 40);

    m_banner = plainLabel(m_surface, QStringLiteral("busyBanner"),
                          QStringLiteral("#busyBanner { color: %1; font-size: %3px; font-weight: bold;"
                                         " background: %2; border-radius: %4px; padding: 8px; }")
                              .arg(AppTheme::css(AppTheme::onAccent), AppTheme::css(AppTheme::blackAt(140)))
                              .arg(Style::px(Style::Text::body))
                              .arg(Style::Radius::control));
    m_banner->setWordWrap(true);
    m_banner->hide();

    // The handlers return QCoro tasks, which start at once and run on after the returned task is
    // dropped. Nobody awaits them here, so they deal with a vanished page or call themselves.
    connect(m_decline, &QAbstractButton::clicked, this, [this] { onDecline(); });
    connect(m_accept, &QAbstractButton::clicked, this, [this] { onAccept(); });
    connect(m_mute, &QAbstractButton::clicked, this, [this] {
        if (m_call)
            m_call->toggleMute();
    });
    connect(m_speaker, &QAbstractButton::clicked, this, [this] {
        if (m_call)
            m_call->toggleSpeaker();
    });
    connect(m_screen, &QAbstractButton::clicked, this, [this] { onScreenShareTap(); });
    connect(m_end, &QAbstractButton::clicked, this, [this] { onEnd(); });
    connect(m_minimise, &QToolButton::clicked, this, [this] { minimize(); });
}

void CallScreen::layoutSurface()
{
    const QRect all(QPoint(0, 0), m_surface->size());
    m_remoteView->setGeometry(all);
    // Bound to the same source as the remote picture but kept to one pixel, so it covers nothing
    // of the page while it is shown.
    m_audioView->setGeometry(0, 0, 1, 1);
    m_column->setGeometry(all);
    // Pinned 16 px from the top and right edges: on a surface 400 wide the left edge is at 274.
    m_localTile->setGeometry(all.width() - 16 - 110, 16, 110, 150);
    m_localView->setGeometry(0, 0, 110, 150);
    m_sharingPlaceholder->setGeometry(0, 0, 110, 150);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, 110, 150), Style::Radius::card, Style::Radius::card);
    // The video view and the placeholder fill the tile to its corners, so the rounding is cut out
    // of the tile itself with a mask.
    m_localTile->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    m_minimise->move(8, 8);
    // Beside the chevron while it shows: the banner never takes its place.
    const int bannerLeft = m_minimise->isHidden() ? 16 : m_minimise->geometry().right() + 1 + 8;
    // With the 40 px chevron at x = 8, right() is 47 and the banner starts at 56, which leaves it
    // 328 on a surface 400 wide. isHidden() is asked because isVisible() would also be false while
    // the page itself is not yet shown.
    const int bannerWidth = std::max(0, all.width() - bannerLeft - 16);
    m_banner->setFixedWidth(bannerWidth);
    m_banner->setGeometry(bannerLeft, 8, bannerWidth, m_banner->heightForWidth(bannerWidth));
    // The last one raised lies on top, so the banner, which reaches across the width, covers the
    // local tile when both show.
    m_localTile->raise();
    m_minimise->raise();
    m_banner->raise();
}

void CallScreen::resizeEvent(QResizeEvent *)
{
    // Setting the geometry triggers the surface's own resize event when its size changes, and that
    // places the children.
    m_surface->setGeometry(CallScreenRules::surfaceRect(size(), m_shareLayoutActive));
}

void CallScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const bool framed = m_surface->geometry() != rect();
    p.fillRect(rect(), framed ? CallColors::pageSurround : CallColors::pageBackground);
    if (!m_callLayoutAsked) {
        // The page is on screen in the window as it was (framed, in a wide
        // one) before the window shrinks to the call layout: resized first,
        // the window showed the page under it cut down until this one drew.
        m_callLayoutAsked = true;
        qCDebug(lcCall) << "call page drawn:" << (m_incoming ? "incoming" : "outgoing");
        // Sent from the event loop, not from inside the paint event, because the receiver may
        // resize the window. The flag above keeps it to one request for each page.
        QTimer::singleShot(0, this, [this] { Q_EMIT layoutWanted(WindowLayout::call); });
    }
}

void CallScreen::keyPressEvent(QKeyEvent *event)
{
    // Escape acts as the back action: it declines an incoming call and minimises a running one.
    // With a modifier held, the key goes to the base class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        onSystemBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Works from the last snapshot and does not refresh it, so callers that want new state call
// refresh() first. It can run any number of times; the video sources are bound again only when the
// renderer generation has changed.
void CallScreen::rebuild()
{
    if (!m_call)
        return;
    const CallSnapshot &s = m_snapshot;

    if (m_viewGeneration != s.rendererGeneration) {
        // A new pair of renderers binds the views afresh.
        m_viewGeneration = s.rendererGeneration;
        m_remoteView->setSource(m_call->remoteVideo());
        m_audioView->setSource(m_call->remoteVideo());
        m_localView->setSource(m_call->localVideo());
    }
    m_remoteView->setVisible(s.remoteVideoShown());
    m_remoteView->setFit(s.screenContent(m_shareLayoutActive) ? VideoFrameView::Fit::contain
                                                              : VideoFrameView::Fit::cover);
    m_audioView->setVisible(s.audioViewShown());
    m_surface->remoteShown = s.remoteVideoShown();
    for (RoundAction *b : {m_decline, m_accept, m_screen, m_mute, m_speaker, m_end})
        b->setOverPicture(s.remoteVideoShown());
    for (QLabel *label : {m_name, m_status, m_clockLabel, m_error})
        static_cast<PictureLabel *>(label)->setOverPicture(s.remoteVideoShown());
    m_localTile->setVisible(s.localPreviewShown());
    m_sharingPlaceholder->setVisible(s.screenSharing);
    m_localView->setVisible(!s.screenSharing);
    m_localView->setMirrored(s.mirrorLocal);
    m_minimise->setVisible(s.minimiseShown());

    // Hides the box around the avatar, not just the avatar, so its bottom margin closes up as
    // well.
    m_avatar->parentWidget()->setVisible(s.peerAvatarShown());
    m_avatar->setName(s.peerName);
    m_avatar->setId(s.peerUserId);
    m_avatar->setAvatarUrl(s.peerAvatarUrl);
    m_name->setText(DisplayText::isolated(s.peerName));
    m_status->setText(s.status());
    m_spinner->setVisible(s.spinnerShown());
    m_clockLabel->setVisible(s.clockShown());
    m_clockLabel->setText(CallScreenRules::formatDuration(m_elapsedSeconds));
    m_error->setVisible(s.errorText.has_value());
    m_error->setText(s.errorText.value_or(QString()));

    m_incomingRow->setVisible(s.incomingRowShown());
    // The exact opposite of the line above: an answered or outgoing call shows the in-call
    // buttons, and so does one that has ended.
    m_inCallRow->setVisible(!s.incomingRowShown());
    const bool sharing = s.screenButton().active;
    m_screen->set(sharing ? accentAt92() : whiteAt(0.24), sharing ? Icon::screenShareStop : Icon::screenShare,
                  s.screenButton().label);
    const bool muted = s.muteButton().active;
    m_mute->set(whiteAt(muted ? 0.38 : 0.24), muted ? Icon::micOff : Icon::mic, s.muteButton().label);
    const bool loud = s.speakerButton().active;
    m_speaker->set(loud ? accentAt92() : whiteAt(0.24), loud ? Icon::volumeUp : Icon::volumeDown,
                   s.speakerButton().label);

    const bool showBanner = !s.banner.isEmpty();
    m_banner->setText(s.banner);
    m_banner->setVisible(showBanner);
    // The height of the banner depends on its text, and its left edge on whether the chevron
    // shows. Both were set above, so the placing has to come after them.
    if (showBanner)
        layoutSurface();
    m_surface->update();
}

void CallScreen::onUpdate()
{
    if (!m_call)
        return;
    // The order matters. The snapshot comes first because the rest reads it; the timer and the
    // share layout come before rebuild(), which prints the elapsed seconds and picks the picture's
    // fit from their results.
    refresh();
    syncDurationTimer();
    syncDesktopShareLayout();
    rebuild();
    tellShareUnseen();
    if (currentStage() == CallStage::ended && !m_endScheduled) {
        // One ended step for the call: its error shows once.
        m_endScheduled = true;
        // Error and pause are copied now, since another update could replace the snapshot before
        // the step runs.
        const std::optional<QString> error = m_snapshot.errorText;
        const std::chrono::milliseconds pause =
            m_snapshot.pauseBeforeClosing() ? m_timings.closePause : std::chrono::milliseconds(0);
        QTimer::singleShot(0, this, [this, error, pause] { endedStep(error, pause); });
    }
}

void CallScreen::tellShareUnseen()
{
    if (!m_call || m_closing || !m_snapshot.shareUnseen)
        return;
    // Cleared in the copy and reported to the call, so the next rebuild or update does not bring
    // the same notice again. A closing page returned above and leaves the flag as it is.
    m_snapshot.shareUnseen = false;
    m_call->shareUnseenShown();
    SnackBar::show(this, QStringLiteral("The other side cannot see your screen."));
}

QCoro::Task<void> CallScreen::endedStep(std::optional<QString> error, std::chrono::milliseconds pause)
{
    QPointer<CallScreen> self(this);
    if (pause.count() > 0) {
        co_await pauseFor(pause);
        if (!self)
            co_return;
    }
    if (error && !error->isEmpty()) {
        // On the page the call returns to: this one is about to close.
        Navigator *nav = Navigator::of(this);
        QWidget *under = nav ? nav->below(this) : nullptr;
        // With no page below, the notice goes to the window, which outlives this page.
        SnackBar::show(under ? under : window(), *error);
    }
    closeCallUi();
}

void CallScreen::closeCallUi()
{
    if (m_closing)
        return;
    // Set once and not taken back: a second request to close, from a late reply or an update, ends
    // at the check above.
    m_closing = true;
    rebuild();
    // Removal waits for the event loop because the caller is often a click handler or coroutine of
    // this very page, which must finish first. With the page as context, the timer is dropped if
    // the page is destroyed earlier.
    QTimer::singleShot(0, this, [this] {
        // This page by name: whatever was opened over it stays.
        if (Navigator *nav = Navigator::of(this))
            nav->removePage(this);
    });
}

// Starts, feeds or stops the call clock to match the stage. It may be called on each update: an
// existing timer is kept, and leaving the connected stage removes it.
void CallScreen::syncDurationTimer()
{
    const CallStage stage = currentStage();
    if (stage == CallStage::connected) {
        // The call's own start time wins. Without one, the moment the page first saw the
        // connection is used and kept, so later updates do not restart the count.
        const std::optional<QDateTime> start = m_snapshot.connectedAt;
        if (start)
            m_callStart = start;
        else if (!m_callStart)
            m_callStart = now();
        if (!m_durationTimer) {
            m_durationTimer = new QTimer(this);
            m_durationTimer->setInterval(m_timings.clock);
            connect(m_durationTimer, &QTimer::timeout, this, [this] {
                if (!m_callStart)
                    return;
                // A start time slightly ahead of the local clock would give a negative count; it
                // shows as 0:00 instead.
                const qint64 s = std::max<qint64>(0, m_callStart->secsTo(now()));
                // The label is written only when the second changes, so a timer that ticks faster
                // costs no extra repaints.
                if (s != m_elapsedSeconds) {
                    m_elapsedSeconds = s;
                    m_clockLabel->setText(CallScreenRules::formatDuration(m_elapsedSeconds));
                }
            });
            m_durationTimer->start();
        }
        // Counted right away too, so rebuild() shows the right time without waiting for the first
        // tick.
        m_elapsedSeconds = std::max<qint64>(0, m_callStart->secsTo(now()));
        return;
    }
    if (m_durationTimer) {
        m_durationTimer->stop();
        m_durationTimer->deleteLater();
        m_durationTimer = nullptr;
    }
    // Only an ended or idle call forgets its start. Any other stage keeps it, so a call that drops
    // out of connected and comes back counts on from the same moment.
    if (stage == CallStage::ended || stage == CallStage::idle) {
        m_callStart.reset();
        m_elapsedSeconds = 0;
    }
}

void CallScreen::syncDesktopShareLayout()
{
    if (m_closing || !m_call)
        return;
    // The remote frame's shape changes without a notice: read it afresh.
    refresh();
    const bool wish = m_snapshot.wantsShareLayout();
    if (wish == m_shareLayoutActive)
        return;
    // Changed before the signal: a receiver that resizes the window sets off resizeEvent(), which
    // already needs the new value.
    m_shareLayoutActive = wish;
    refresh();
    if (wish)
        Q_EMIT layoutWanted(WindowLayout::share);
    else if (currentStage() != CallStage::ended && currentStage() != CallStage::idle)
        Q_EMIT layoutWanted(WindowLayout::call);
    // Needed even though resizeEvent() does the same, because that runs only when the page changes
    // size, and the window may keep its size.
    m_surface->setGeometry(CallScreenRules::surfaceRect(size(), m_shareLayoutActive));
    update();
    rebuild();
}

// Back does what fits the stage: an incoming call is declined, an ended or idle one just closes
// the page, and any other goes on minimised.
void CallScreen::onSystemBack()
{
    if (m_closing || !m_call)
        return;
    const CallStage stage = currentStage();
    if (stage == CallStage::incoming)
        onDecline();
    else if (stage == CallStage::ended || stage == CallStage::idle)
        closeCallUi();
    else
        minimize();
}

void CallScreen::minimize()
{
    if (m_closing)
        return;
    // The call is told first, then only the page closes; nothing here hangs up.
    if (m_call)
        m_call->minimize();
    closeCallUi();
}

// The timer lives in the coroutine's frame and not under the page, so the wait ends even if the
// page is destroyed meanwhile. Callers must test their guarded pointer afterwards.
QCoro::Task<void> CallScreen::pauseFor(std::chrono::milliseconds ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

QCoro::Task<void> CallScreen::onAccept()
{
    QPointer<CallScreen> self(this);
    QPointer<CallView> call = m_call;
    if (!call)
        co_return;
    // Kept for the whole handler: the snapshot may be replaced during the wait, and the help must
    // name the same permission that was asked for.
    const bool video = m_snapshot.video;
    const bool granted = co_await call->ensurePermission(video);
    if (!self || !call)
        co_return;
    // A refusal leaves the page and the call as they are, so the user can grant the permission and
    // press Accept again.
    if (!granted) {
        call->showPermissionHelp(video);
        co_return;
    }
    try {
        co_await call->accept();
    } catch (...) {
        if (self)
            SnackBar::show(this, QStringLiteral("Could not answer call. Try again."));
    }
}

QCoro::Task<void> CallScreen::onDecline()
{
    QPointer<CallScreen> self(this);
    QPointer<CallView> call = m_call;
    if (!call)
        co_return;
    {
        // quietly() takes a reference, so the task needs a name; the block ends its life before
        // the page starts to close.
        auto step = call->decline();
        co_await quietly(step);
    }
    if (self)
        closeCallUi();
}

// Follows onDecline() with hangUp() in place of decline(). If the call also reports its ended
// stage meanwhile, both ways reach closeCallUi(), and the first one closes the page.
QCoro::Task<void> CallScreen::onEnd()
{
    QPointer<CallScreen> self(this);
    QPointer<CallView> call = m_call;
    if (!call)
        co_return;
    {
        auto step = call->hangUp();
        co_await quietly(step);
    }
    if (self)
        closeCallUi();
}

QCoro::Task<void> CallScreen::onScreenShareTap()
{
    QPointer<CallScreen> self(this);
    QPointer<CallView> call = m_call;
    if (!call)
        co_return;
    // One button serves both ways: while sharing it stops, otherwise it asks for a source and
    // starts.
    if (m_snapshot.screenSharing) {
        co_await call->stopScreenShare();
        if (self)
            syncDesktopShareLayout();
        co_return;
    }
    QWidget *page = this;
    const std::optional<CaptureSource> source = co_await showScreenShareSourcePicker(page);
    // No source means that nothing was chosen in the picker, and the call goes on unchanged
    // without a notice.
    if (!self || !source || !call)
        co_return;
    const QString id = source->id;
    co_await call->startScreenShare(id);
    if (!self || !call)
        co_return;
    // No result of the start is read here. A fresh snapshot tells whether sharing really began,
    // and that decides between the layout check and the notice.
    refresh();
    if (m_snapshot.screenSharing)
        syncDesktopShareLayout();
    else
        SnackBar::show(this, QStringLiteral("Could not start screen share. Try again."));
}
