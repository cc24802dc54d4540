/*
 * Shows and drives one voice note: a play button, a waveform and a time label, fed from a playback
 * controller shared between notes. The controller's changed signal runs refresh(), which asks
 * about this message id and pushes the answers into the three child widgets. Taps go the other
 * way, as toggle() or seek() calls on the controller. Without a controller the row still paints,
 * shows the duration it was given and ignores taps.
 */
#include "widgets/chat/voice_message_content.h"

#include "widgets/snack_bar.h"
#include "ports/voice_playback.h"
#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "utils/voice_format.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

using std::chrono::milliseconds;

namespace {
constexpr int kButtonSize = 34;

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(float(alpha));
    return c;
}

// Paints a disc with a play or pause mark. A click does not change the mark by itself: refresh()
// sets it, so it follows the controller.
class VoicePlayButton : public QAbstractButton {
public:
    VoicePlayButton(QColor color, QWidget *parent) : QAbstractButton(parent), m_color(std::move(color))
    {
        setFixedSize(kButtonSize, kButtonSize);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    void setPlaying(bool playing)
    {
        if (m_playing == playing)
            return;
        m_playing = playing;
        setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
        update();
    }
    bool playing() const { return m_playing; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor ring = m_color;
        ring.setAlphaF(0.16f);
        p.setPen(Qt::NoPen);
        p.setBrush(ring);
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
        // The same marks, at the same places, as a voice bubble's button.
        QRectF mark(0, 0, m_playing ? 12 : 14, m_playing ? 12 : 14);
        // In the 34 px button the 14 px play mark is moved 1 px right and spans 11 to 25; the 12
        // px pause mark is centred and spans 11 to 23.
        mark.moveCenter(QRectF(rect()).center() + QPointF(m_playing ? 0 : 1, 0));
        paintIcon(p, m_playing ? Icon::pause : Icon::play, mark, m_color);
    }

private:
    QColor m_color;
    bool m_playing = false;
};
} // namespace

// The seeded pseudo-waveform with the played part filled.
class VoiceWaveformView : public QWidget {
public:
    VoiceWaveformView(qint64 seed, VoiceMessageContent::Palette palette, bool pending, QWidget *parent)
        : QWidget(parent)
        , m_heights(VoiceMessageContent::waveformHeights(seed))
        , m_palette(std::move(palette))
        , m_pending(pending)
    {
        setFixedHeight(VoiceMessageContent::kWaveformHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumWidth(40);
    }

    void setProgress(double progress)
    {
        if (progress == m_progress)
            return;
        m_progress = progress;
        update();
    }
    double progress() const { return m_progress; }
    std::function<void(int)> onTap;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(m_pending ? 0.85 : 1.0);
        const double w = width();
        const double h = height();
        const double progress = std::clamp(m_progress, 0.0, 1.0);
        if (progress * w > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(m_palette.fill);
            p.drawRoundedRect(QRectF(0, 0, progress * w, h), Style::Radius::small, Style::Radius::small);
        }
        // 59.4 is 36 bars times the 1.65 strokes from one bar to the next, so it has to change
        // together with kBars or the 1.65 below. At a width of 59.4 the stroke is 1 and the last
        // bar is centred at 35 * 1.65 + 0.5 = 58.25.
        const double stroke = w / 59.4;
        for (int i = 0; i < VoiceMessageContent::kBars; ++i) {
            // A bar counts as played once progress reaches its middle. At 0.5, bar 17 is played
            // (17.5 / 36 = 0.486) and bar 18 is not (18.5 / 36 = 0.514).
            const bool played = (i + 0.5) / VoiceMessageContent::kBars <= progress;
            QPen pen(played ? m_palette.played : m_palette.rest, stroke, Qt::SolidLine, Qt::RoundCap);
            p.setPen(pen);
            const double x = i * 1.65 * stroke + stroke / 2;
            // A full bar takes 0.85 of the height, 28.9 of 34 px, which leaves room for the round
            // caps that reach past the line's ends.
            const double len = m_heights.at(i) * h * 0.85;
            p.drawLine(QPointF(x, (h - len) / 2), QPointF(x, (h + len) / 2));
        }
    }

    // The base handler ignores the press, so it still reaches the parent widgets after the tap has
    // been handled.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onTap)
            onTap(int(event->position().x()));
        QWidget::mousePressEvent(event);
    }

private:
    QList<double> m_heights;
    VoiceMessageContent::Palette m_palette;
    bool m_pending;
    double m_progress = 0;
};

VoiceMessageContent::VoiceMessageContent(qint64 messageId, QString url, bool isMine,
                                         std::optional<milliseconds> duration, std::optional<QString> mime,
                                         bool pending, VoicePlayback *controller, QWidget *parent)
    : QWidget(parent)
    , m_messageId(messageId)
    , m_url(std::move(url))
    , m_isMine(isMine)
    , m_duration(duration)
    , m_mime(std::move(mime))
    , m_pending(pending)
    , m_controller(controller)
{
    const Palette palette = paletteFor(isMine);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto *play = new VoicePlayButton(palette.played, this);
    play->setObjectName(QStringLiteral("voicePlayButton"));
    // Set here because the button starts as not playing, and setPlaying(false) then returns before
    // it sets a name.
    play->setAccessibleName(QStringLiteral("Play"));
    m_play = play;
    connect(play, &QAbstractButton::clicked, this, [this] { tapPlay(); });
    row->addWidget(play, 0, Qt::AlignVCenter);

    m_wave = new VoiceWaveformView(messageId, palette, pending, this);
    m_wave->setObjectName(QStringLiteral("voiceWaveform"));
    // The waveform is a child of this widget, so the captured pointer outlives its use.
    m_wave->onTap = [this](int x) { tapWaveform(x); };
    row->addWidget(m_wave, 1, Qt::AlignVCenter);

    m_time = new QLabel(this);
    m_time->setObjectName(QStringLiteral("voiceTime"));
    m_time->setTextFormat(Qt::PlainText);
    m_time->setFont(Style::font(Style::Text::small, 700));
    QPalette timePalette = m_time->palette();
    timePalette.setColor(QPalette::WindowText, palette.played);
    m_time->setPalette(timePalette);
    row->addWidget(m_time, 0, Qt::AlignVCenter);

    if (m_controller)
        connect(m_controller, &VoicePlayback::changed, this, &VoiceMessageContent::refresh);
    refresh();
}

// Gives 230 x 38: the taller of button and waveform, both 34, plus 4.
QSize VoiceMessageContent::sizeHint() const
{
    return {kWidth, std::max(kButtonSize, kWaveformHeight) + 4};
}

// An id and its negative give the same bars. The negation is done on unsigned values because the
// smallest qint64 has no positive counterpart; here it becomes 2^63.
QList<double> VoiceMessageContent::waveformHeights(qint64 seed)
{
    // splitmix64 over |seed|: small, fast and the same everywhere.
    quint64 state = seed < 0 ? quint64(0) - quint64(seed) : quint64(seed);
    QList<double> out;
    out.reserve(kBars);
    for (int i = 0; i < kBars; ++i) {
        state += 0x9E3779B97F4A7C15ull;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits fit a double exactly, so r is at least 0 and below 1. The next line maps
        // it to the bar's range: r = 0.5 gives 0.64.
        const double r = double(z >> 11) / double(1ull << 53);
        out << 0.28 + 0.72 * r;
    }
    return out;
}

VoiceMessageContent::Palette VoiceMessageContent::paletteFor(bool isMine)
{
    if (isMine)
        return {ChatColors::mineLink, withAlpha(ChatColors::mineLink, 0.28), withAlpha(ChatColors::mineLink, 0.14)};
    return {AppTheme::primary, ChatColors::voiceBarIdle, withAlpha(AppTheme::accentTint, 0.85)};
}

// The controller may be playing another note, so the message id has to match too.
bool VoiceMessageContent::isPlayingHere() const
{
    return m_controller && m_controller->isPlaying() && m_controller->currentMessageId() == m_messageId;
}

namespace {
// The controller's duration for this id wins over the one that came with the message. The result
// is empty when neither is known.
std::optional<milliseconds> totalOf(const VoicePlayback *c, qint64 id, std::optional<milliseconds> fallback)
{
    if (c) {
        if (const auto d = c->durationFor(id))
            return d;
    }
    return fallback;
}
} // namespace

// At 3000 of 12000 ms this is 0.25. An unknown, zero or negative total gives 0 instead of a
// division, and a position past the end is held at 1.
double VoiceMessageContent::progress() const
{
    const milliseconds position = m_controller ? m_controller->positionFor(m_messageId) : milliseconds(0);
    const auto total = totalOf(m_controller, m_messageId, m_duration);
    if (!total || total->count() <= 0)
        return 0;
    return std::clamp(double(position.count()) / double(total->count()), 0.0, 1.0);
}

// Shows the total when it is known, so the label stands still during playback; the position stands
// in when there is no total.
QString VoiceMessageContent::timeText() const
{
    if (const auto total = totalOf(m_controller, m_messageId, m_duration))
        return formatVoiceDuration(*total);
    const milliseconds position = m_controller ? m_controller->positionFor(m_messageId) : milliseconds(0);
    return formatVoiceDuration(position);
}

QAbstractButton *VoiceMessageContent::playButton() const
{
    return m_play;
}

QWidget *VoiceMessageContent::waveform() const
{
    return m_wave;
}

// Runs for changes to other notes too, so each step skips its work when its value is the same. The
// cast holds because the constructor is where m_play is set, to a VoicePlayButton.
void VoiceMessageContent::refresh()
{
    static_cast<VoicePlayButton *>(m_play)->setPlaying(isPlayingHere());
    m_wave->setProgress(progress());
    const QString t = timeText();
    if (m_time->text() != t)
        m_time->setText(t);
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void VoiceMessageContent::tapPlay()
{
    runToggle();
}

// Turns x into a fraction of the width: 40 of 160 px seeks to 0.25. The width test also keeps the
// division from being by zero.
void VoiceMessageContent::tapWaveform(int x)
{
    const int w = m_wave->width();
    if (m_url.isEmpty() || w <= 0 || !m_controller)
        return;
    m_controller->seek(m_messageId, double(x) / double(w));
}

QCoro::Task<void> VoiceMessageContent::runToggle()
{
    if (!m_controller)
        co_return;
    // The row or the controller may be destroyed while toggle() is awaited. What the call needs is
    // copied into the coroutine frame, and no member is read again until both pointers have been
    // checked.
    QPointer<VoiceMessageContent> self(this);
    QPointer<VoicePlayback> controller = m_controller;
    const qint64 id = m_messageId;
    const QString url = m_url;
    const std::optional<QString> mime = m_mime;
    co_await controller->toggle(id, url, mime);
    if (!self || !controller)
        co_return;
    const std::optional<QString> error = controller->lastError();
    // An error text alone is not enough: if this note is playing after all, nothing is reported.
    if (error && !error->isEmpty() && !isPlayingHere()) {
        Q_EMIT playFailed();
        SnackBar::show(this, QStringLiteral("Could not play voice note"));
    }
}
