/*
 * Paints an on/off switch by hand. QAbstractButton holds the checked state, flips it on input and
 * asks for repaints, so the code here fixes the size and reads the state afresh at each paint.
 */
#include "widgets/toggle_switch.h"

#include "theme/app_theme.h"

#include <QPainter>

namespace {
constexpr int kWidth = 44;
constexpr int kHeight = 26;
constexpr int kKnobInset = 3;
} // namespace

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const
{
    return {kWidth, kHeight};
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset leaves room for the focus outline, which is centred on the track's
    // edge.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor trackColour = isChecked() ? AppTheme::primary : AppTheme::popupEdge;
    if (!isEnabled())
        trackColour.setAlphaF(0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColour);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    // At 44 x 26 the track is 43 x 25 and the knob 19 across, at x = 3.5 when off and 21.5 when
    // on.
    const qreal d = track.height() - 2 * kKnobInset;
    const qreal x = isChecked() ? track.right() - kKnobInset - d : track.left() + kKnobInset;
    p.setBrush(AppTheme::onAccent);
    p.drawEllipse(QRectF(x, track.top() + kKnobInset, d, d));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(AppTheme::secondary, 1.2));
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    }
}
