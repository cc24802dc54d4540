#pragma once

#include "models/call_snapshot.h"

#include <QDateTime>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class MediaSource;
class QTimer;
class QToolButton;
class UserAvatar;

// Placement and texts of the bubble, kept apart so they can be checked alone.
namespace CallBubbleRules {
constexpr int kWidth = 112;
constexpr int kHeight = 152;
constexpr int kEdge = 8;

struct Bounds {
    int maxX = kEdge;
    int maxY = kEdge;
    int minY = kEdge; // top inset + edge
};

Bounds bounds(QSize window, int topInset = 0, int bottomInset = 0);
// The start corner, near the top right.
QPoint startCorner(const Bounds &b, int topInset = 0);
// The wanted corner (or the start corner) clamped into the bounds.
QPoint shownCorner(const Bounds &b, std::optional<QPoint> wanted, int topInset = 0);
// One drag movement from `from`, clamped into the bounds.
QPoint dragged(const Bounds &b, QPoint from, QPoint delta);

// "Sharing screen", "Calling…", "Connecting…", the duration, else "Call".
QString statusText(bool sharing, CallStage stage, qint64 elapsedSeconds);
// Whole minutes (unfolded), a colon and two-digit seconds, within 0..86400 s.
QString formatDuration(qint64 seconds);
} // namespace CallBubbleRules

// The floating card of a minimised call: the peer's picture (or a video
// view put in by the host), name and status, and a red end button. It
// places itself in its parent and can be dragged anywhere inside it.
class CallBubble : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    explicit CallBubble(QWidget *parent);
    ~CallBubble() override;

    // Where the peer's picture comes from; not owned, outlives the bubble.
    void setMediaSource(MediaSource *media);
    // The minimised call: its peer, state and clock start.
    void setSnapshot(const CallSnapshot &snapshot);
    const CallSnapshot &call() const { return m_info; }
    // A view that fills the card instead of the gradient and avatar (the
    // remote video); null returns to the picture.
    void setBackgroundView(QWidget *view);
    QWidget *backgroundView() const { return m_backgroundView; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    QString statusText() const;
    std::optional<QPoint> wantedPosition() const { return m_position; }
    bool tickerRunning() const;
    QToolButton *endButton() const { return m_end; }
    // The layer with the name, status and end disc; above the video view.
    QWidget *frontLayer() const { return m_front; }

    // Puts the bubble at its corner for the parent's current size.
    void place();

Q_SIGNALS:
    void tapped();
    void endRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class CallBubbleFront;
    void paintFront(QPainter &p);
    void syncTicker();
    qint64 elapsedNow() const;
    void layoutChildren();

    CallSnapshot m_info;
    bool m_hasInfo = false;
    std::optional<QPoint> m_position;
    QPoint m_lastShown;
    qint64 m_elapsed = 0;
    QTimer *m_ticker = nullptr;
    Clock m_clock;
    UserAvatar *m_avatar = nullptr;
    QToolButton *m_end = nullptr;
    QWidget *m_front = nullptr;
    QPointer<QWidget> m_backgroundView;

    bool m_pressed = false;
    bool m_dragging = false;
    QPoint m_pressGlobal;
    QPoint m_lastGlobal;
};
