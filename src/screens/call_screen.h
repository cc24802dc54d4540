#pragma once

#include "models/call_snapshot.h"
#include "platform/window_host.h"
#include "ports/call_view.h"
#include "theme/icons.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class MediaSource;
class ProgressRing;
class QLabel;
class QTimer;
class QToolButton;
class UserAvatar;
class VideoFrameView;

// The page's own rules (the call's texts and flags are its snapshot's),
// kept apart so they can be checked without a window.
namespace CallScreenRules {
// The frame matches the call window.
inline constexpr int kFrameWidth = WindowSizes::call.width();
inline constexpr int kFrameMaxHeight = WindowSizes::call.height();
inline constexpr int kFrameThreshold = 438;

// 0:07, 12:30, 1:02:03; negative counts as 0, a day and more as 24:00:00.
QString formatDuration(qint64 seconds);

// Where the call surface sits in a page of this size.
QRect surfaceRect(QSize page, bool shareLayout);
} // namespace CallScreenRules

// One round call button: a filled circle with a white icon and a label
// under it.
class RoundAction : public QAbstractButton {
    Q_OBJECT
public:
    RoundAction(QColor color, std::optional<Icon> icon, const QString &label, qreal size, QWidget *parent = nullptr);
    void set(QColor color, std::optional<Icon> icon, const QString &label);
    QColor color() const { return m_color; }
    QString label() const { return m_label; }
    qreal diameter() const { return m_size; }
    QSize sizeHint() const override;
    // The label is drawn for a video frame under it rather than the plain
    // backdrop.
    void setOverPicture(bool over);
    bool overPicture() const { return m_overPicture; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    std::optional<Icon> m_icon;
    QString m_label;
    qreal m_size;
    bool m_overPicture = false;
};

// The page's times; tests shorten them.
struct CallScreenTimings {
    std::chrono::milliseconds clock{1000};
    std::chrono::milliseconds layout{400};
    // After "Busy" or "No answer".
    std::chrono::milliseconds closePause{1400};
};

// The full-window page of the one call in progress. It renders the call's
// snapshot, forwards taps to the call and closes itself once the call has
// ended, after Decline or End, or when minimised.
class CallScreen : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>; // UTC

    using Timings = CallScreenTimings;

    enum class WindowLayout { call, share };

    CallScreen(CallView *call, bool incoming, Timings timings = {}, QWidget *parent = nullptr);
    ~CallScreen() override;

    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Where the peer's picture comes from; not owned, outlives the page.
    void setMediaSource(MediaSource *media);

    bool incoming() const { return m_incoming; }
    bool closing() const { return m_closing; }
    bool shareLayoutActive() const { return m_shareLayoutActive; }
    bool isScreenContentView() const { return m_snapshot.screenContent(m_shareLayoutActive); }
    const CallSnapshot &snapshot() const { return m_snapshot; }
    qint64 elapsedSeconds() const { return m_elapsedSeconds; }
    QString statusText() const { return m_snapshot.status(); }
    bool clockRunning() const;
    QWidget *surface() const;

    // The system's back action (Esc here).
    void onSystemBack();

Q_SIGNALS:
    // The window layout the page wants: the call layout once it has drawn
    // itself (not before, so the window never shows the page under it cut
    // down), the share layout while it shows screen content. Whoever
    // opened the page leaves the layouts when it is gone.
    void layoutWanted(CallScreen::WindowLayout layout);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    class Surface;

    QDateTime now() const;
    CallStage currentStage() const { return m_snapshot.stage; }
    void refresh();
    void build();
    void rebuild();
    void layoutSurface();
    void onUpdate();
    void syncDurationTimer();
    void syncDesktopShareLayout();
    // Once per call: our share reaches only this side.
    void tellShareUnseen();
    QCoro::Task<void> endedStep(std::optional<QString> error, std::chrono::milliseconds pause);
    void closeCallUi();
    void minimize();
    QCoro::Task<void> onAccept();
    QCoro::Task<void> onDecline();
    QCoro::Task<void> onEnd();
    QCoro::Task<void> onScreenShareTap();
    QCoro::Task<void> pauseFor(std::chrono::milliseconds ms);

    QPointer<CallView> m_call;
    const bool m_incoming;
    const Timings m_timings;
    Clock m_clock;
    CallSnapshot m_snapshot;

    QTimer *m_durationTimer = nullptr;
    QTimer *m_layoutTimer = nullptr;
    qint64 m_elapsedSeconds = 0;
    std::optional<QDateTime> m_callStart;
    bool m_closing = false;
    bool m_shareLayoutActive = false;
    bool m_endScheduled = false;
    bool m_callLayoutAsked = false;
    int m_viewGeneration = -1;

    Surface *m_surface = nullptr;
    VideoFrameView *m_remoteView = nullptr;
    VideoFrameView *m_audioView = nullptr;
    QWidget *m_localTile = nullptr;
    VideoFrameView *m_localView = nullptr;
    QWidget *m_sharingPlaceholder = nullptr;
    QToolButton *m_minimise = nullptr;
    QWidget *m_column = nullptr;
    UserAvatar *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_status = nullptr;
    ProgressRing *m_spinner = nullptr;
    QLabel *m_clockLabel = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_incomingRow = nullptr;
    QWidget *m_inCallRow = nullptr;
    RoundAction *m_decline = nullptr;
    RoundAction *m_accept = nullptr;
    RoundAction *m_screen = nullptr;
    RoundAction *m_mute = nullptr;
    RoundAction *m_speaker = nullptr;
    RoundAction *m_end = nullptr;
    QLabel *m_banner = nullptr;
};
