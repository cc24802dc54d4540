/*
 * Shows a running call as a small draggable card over its parent widget. The rules at the top are
 * plain functions for position and text; the widget feeds them its snapshot, its elapsed seconds
 * and its parent's size. Painting is split in two: the card's own paint event fills the backdrop,
 * and a front child draws the strip, texts and end disc above an optional background view.
 * Snapshots and a one-second ticker refresh the front, while drags and parent resizes both go
 * through place.
 */
#include "widgets/call_bubble.h"

#include "utils/display_text.h"

#include "theme/app_theme.h"
#include "theme/call_colors.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/user_avatar.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace CallBubbleRules {

namespace {
// Lower bound first: in a window too small for both, the bubble keeps to
// the top left so its corner never leaves the window's origin side.
int clampLow(int value, int low, int high)
{
    // When low exceeds high, low wins; std::clamp would be undefined there.
    return std::max(low, std::min(value, high));
}
} // namespace

Bounds bounds(QSize window, int topInset, int bottomInset)
{
    Bounds b;
    // The largest x that keeps the edge gap on the right. In a window narrower than the bubble the
    // subtraction goes negative, and the clamp brings it back to kEdge.
    b.maxX = clampLow(std::min(window.width() - kWidth - kEdge, window.width()), kEdge, window.width());
    b.maxY =
        clampLow(std::min(window.height() - kHeight - bottomInset - kEdge, window.height()), kEdge, window.height());
    // In a very short window minY can exceed maxY; clampLow then settles on minY, which keeps the
    // bubble below the top inset.
    b.minY = topInset + kEdge;
    return b;
}

QPoint startCorner(const Bounds &b, int topInset)
{
    // This corner is not clamped itself: in a narrow window its x can fall below kEdge, which
    // shownCorner corrects.
    return {b.maxX - 4, topInset + 72};
}

QPoint shownCorner(const Bounds &b, std::optional<QPoint> wanted, int topInset)
{
    const QPoint w = wanted.value_or(startCorner(b, topInset));
    return {clampLow(w.x(), kEdge, b.maxX), clampLow(w.y(), b.minY, b.maxY)};
}

QPoint dragged(const Bounds &b, QPoint from, QPoint delta)
{
    // Clamping each step means movement past an edge is not stored up in the position.
    const QPoint to = from + delta;
    return {clampLow(to.x(), kEdge, b.maxX), clampLow(to.y(), b.minY, b.maxY)};
}

QString formatDuration(qint64 seconds)
{
    // Minutes do not roll over into hours: 3725 seconds gives 62:05, and the cap of 86400 gives
    // 1440:00.
    const qint64 s = std::clamp<qint64>(seconds, 0, 86400);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString statusText(bool sharing, CallStage stage, qint64 elapsedSeconds)
{
    // Sharing outranks the stage, so the timer text is hidden while the screen is shared.
    if (sharing)
        return QStringLiteral("Sharing screen");
    switch (stage) {
    case CallStage::outgoing: return QStringLiteral("Calling\u2026");
    case CallStage::connecting: return QStringLiteral("Connecting\u2026");
    case CallStage::connected: return formatDuration(elapsedSeconds);
    default: return QStringLiteral("Call");
    }
}

} // namespace CallBubbleRules

namespace {
constexpr int kRadius = Style::Radius::sheet;
constexpr int kEndDiameter = 28;
constexpr int kStripHeight = 48;

// A child view covers its parent's painting and ignores its clip: the view
// gets the card's rounded outline as its mask.
QRegion cardRegion(const QRect &rect)
{
    QPainterPath card;
    card.addRoundedRect(QRectF(rect), kRadius, kRadius);
    return QRegion(card.toFillPolygon().toPolygon());
}
} // namespace

// The strip, texts and end disc drawn over whatever fills the card, the
// remote video included (a child view covers its parent's own painting).
class CallBubbleFront : public QWidget {
public:
    explicit CallBubbleFront(CallBubble *bubble) : QWidget(bubble), m_bubble(bubble)
    {
        // Presses pass through to the bubble beneath; otherwise this full-size child would swallow
        // taps and drags.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        m_bubble->paintFront(p);
    }

private:
    CallBubble *m_bubble;
};

CallBubble::CallBubble(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("callBubble"));
    setFixedSize(CallBubbleRules::kWidth, CallBubbleRules::kHeight);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 4);
    shadow->setColor(AppTheme::blackAt(138));
    setGraphicsEffect(shadow);

    m_avatar = new UserAvatar(this);
    m_avatar->setRadius(28);
    m_avatar->setShowPresence(true);
    // The other party of a live call, as the call page shows them.
    m_avatar->setOnline(true);
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_front = new CallBubbleFront(this);

    m_end = new QToolButton(this);
    m_end->setObjectName(QStringLiteral("callBubbleEnd"));
    m_end->setFixedSize(kEndDiameter, kEndDiameter);
    m_end->setCursor(Qt::PointingHandCursor);
    m_end->setToolTip(QStringLiteral("End call"));
    m_end->setAccessibleName(QStringLiteral("End call"));
    m_end->setAutoRaise(true);
    m_end->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    // The button is transparent and its disc is painted by the front, so the filter has to repaint
    // the front when hovering starts or ends.
    m_end->installEventFilter(this);
    connect(m_end, &QToolButton::clicked, this, &CallBubble::endRequested);

    m_ticker = new QTimer(this);
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, [this] {
        // Ticks are skipped while hidden without losing time: the next visible one recomputes the
        // seconds from connectedAt rather than adding one.
        if (!isVisible() || !m_info.connectedAt)
            return;
        m_elapsed = elapsedNow();
        m_front->update();
    });

    if (parent)
        parent->installEventFilter(this);
    // Comes after the children are created, because it uses the avatar, the front and the end
    // button unchecked.
    layoutChildren();
}

CallBubble::~CallBubble() = default;

void CallBubble::setMediaSource(MediaSource *media)
{
    m_avatar->setMediaSource(media);
}

qint64 CallBubble::elapsedNow() const
{
    if (!m_info.connectedAt)
        return 0;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    // A start time ahead of the local clock counts as zero, not as a negative duration.
    return std::max<qint64>(0, m_info.connectedAt->secsTo(now));
}

bool CallBubble::tickerRunning() const
{
    return m_ticker->isActive();
}

void CallBubble::syncTicker()
{
    // The ticker runs only for a connected call with a known start time. The elapsed value is set
    // at once, so the text need not wait a second for the first tick.
    m_ticker->stop();
    if (m_info.stage == CallStage::connected && m_info.connectedAt) {
        m_elapsed = elapsedNow();
        m_ticker->start();
    } else if (m_info.stage == CallStage::ended || m_info.stage == CallStage::idle) {
        m_elapsed = 0;
    }
}

void CallBubble::setSnapshot(const CallSnapshot &info)
{
    // Compared before m_info is overwritten. Restarting the ticker on every snapshot would reset
    // its interval, and frequent updates could hold back the next tick.
    const bool timingChanged = !m_hasInfo || info.stage != m_info.stage || info.connectedAt != m_info.connectedAt;
    m_info = info;
    m_hasInfo = true;
    m_avatar->setName(info.peerName);
    m_avatar->setId(info.peerUserId);
    m_avatar->setAvatarUrl(info.peerAvatarUrl);
    if (timingChanged)
        syncTicker();
    setAccessibleName(DisplayText::capped(info.peerName));
    update();
    m_front->update();
}

QString CallBubble::statusText() const
{
    return CallBubbleRules::statusText(m_info.screenSharing, m_info.stage, m_elapsed);
}

void CallBubble::setBackgroundView(QWidget *view)
{
    if (m_backgroundView == view)
        return;
    // The bubble owns its view: a replaced one is deleted once control returns to the event loop,
    // and a new one is reparented here. Null removes the view and brings the avatar back.
    if (m_backgroundView)
        m_backgroundView->deleteLater();
    m_backgroundView = view;
    if (view) {
        view->setParent(this);
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        view->setGeometry(rect());
        view->setMask(cardRegion(rect()));
        view->show();
        view->lower();
    }
    m_avatar->setVisible(!view);
    // Restores the stacking from bottom to top: view, front, end button. The button must stay
    // above the front to keep its place as the clickable layer.
    m_front->raise();
    m_end->raise();
    update();
}

void CallBubble::layoutChildren()
{
    const QSize a = m_avatar->sizeHint();
    // Centred in the space above the strip, then shifted 4 pixels down.
    m_avatar->setGeometry((width() - a.width()) / 2, (height() - kStripHeight - a.height()) / 2 + 4, a.width(),
                          a.height());
    m_end->move(width() - kEndDiameter - 4, 4);
    m_front->setGeometry(rect());
    m_front->raise();
    m_end->raise();
    if (m_backgroundView) {
        m_backgroundView->setGeometry(rect());
        m_backgroundView->setMask(cardRegion(rect()));
    }
}

void CallBubble::place()
{
    QWidget *host = parentWidget();
    if (!host)
        return;
    const CallBubbleRules::Bounds b = CallBubbleRules::bounds(host->size());
    // Only the shown corner is clamped here; m_position keeps the wanted one. A bubble pushed
    // inwards by a shrinking window therefore returns when the window grows again.
    m_lastShown = CallBubbleRules::shownCorner(b, m_position);
    move(m_lastShown);
    raise();
}

void CallBubble::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.setClipPath(card);

    // Without a view the gradient is the visible backdrop behind the avatar; with one, a plain
    // fill lies beneath it.
    if (!m_backgroundView) {
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, CallColors::bubbleGradientTop);
        g.setColorAt(1, CallColors::bubbleCard);
        p.fillRect(rect(), g);
    } else {
        p.fillRect(rect(), CallColors::bubbleCard);
    }
}

void CallBubble::paintFront(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.setClipPath(card);

    // The strip stays readable over a bright video frame.
    const QRect strip(0, height() - kStripHeight, width(), kStripHeight);
    QLinearGradient shade(0, strip.top(), 0, strip.bottom());
    shade.setColorAt(0, AppTheme::blackAt(0));
    shade.setColorAt(1, AppTheme::blackAt(184));
    p.fillRect(strip, shade);

    const int pad = 8;
    QFont nameFont = Style::font(Style::Text::small, QFont::Bold);
    p.setFont(nameFont);
    p.setPen(AppTheme::onAccent);
    const QFontMetrics nm(nameFont);
    const QString name = nm.elidedText(DisplayText::isolated(m_info.peerName), Qt::ElideRight, width() - 2 * pad);
    // The name's baseline sits 24 pixels above the bottom and the status baseline 9, so both lines
    // fall inside the 48-pixel strip.
    const int nameBase = height() - pad - 16;
    p.drawText(QPoint(pad, nameBase), name);
    p.setFont(Style::font(Style::Text::caption, QFont::DemiBold));
    p.setPen(CallColors::white(0.9));
    const QFontMetrics sm(p.font());
    p.drawText(QPoint(pad, height() - pad - 1), sm.elidedText(statusText(), Qt::ElideRight, width() - 2 * pad));

    // The end button's disc and icon, under the transparent button.
    const QRectF disc(m_end->geometry());
    p.setPen(Qt::NoPen);
    p.setBrush(m_end->underMouse() ? CallColors::endRed.darker(115) : CallColors::endRed);
    p.drawEllipse(disc);
    // The insets leave a 16 x 14 icon box inside the 28-pixel disc.
    paintIcon(p, Icon::callEnd, disc.adjusted(6, 7, -6, -7), AppTheme::onAccent);
}

bool CallBubble::eventFilter(QObject *watched, QEvent *event)
{
    // Both events are only observed: they still go on to the parent and the button.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    else if (watched == m_end && (event->type() == QEvent::Enter || event->type() == QEvent::Leave))
        m_front->update();
    return QWidget::eventFilter(watched, event);
}

void CallBubble::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_dragging = false;
    m_pressGlobal = m_lastGlobal = event->globalPosition().toPoint();
}

void CallBubble::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !parentWidget())
        return;
    const QPoint global = event->globalPosition().toPoint();
    // Until the pointer has travelled the platform's drag distance from the press, the gesture
    // still counts as a tap. m_lastGlobal stays at the press point meanwhile, so the first real
    // step covers the whole distance and the bubble catches up.
    if (!m_dragging && (global - m_pressGlobal).manhattanLength() < QApplication::startDragDistance())
        return;
    m_dragging = true;
    const CallBubbleRules::Bounds b = CallBubbleRules::bounds(parentWidget()->size());
    // Before the first drag there is no chosen position, so the move starts from where place last
    // put the bubble.
    m_position = CallBubbleRules::dragged(b, m_position.value_or(m_lastShown), global - m_lastGlobal);
    m_lastGlobal = global;
    place();
}

void CallBubble::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    // A tap needs a release inside the card without a drag; sliding off before releasing cancels
    // it.
    if (!m_dragging && rect().contains(event->position().toPoint()))
        Q_EMIT tapped();
    m_dragging = false;
}
