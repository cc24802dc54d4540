#pragma once

#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>

class QWidget;

// Placement of menus, sheets and cards that open from something on screen.
// Top-level popups are placed by us: without a window manager nothing centres
// them, and with one they would land wherever it likes.
namespace AnchoredPopup {
// Kept free between the popup and the edges of its area.
constexpr int kMargin = 8;
// Between the anchor and the popup.
constexpr int kGap = 4;

// Where a popup of `size` goes beside `anchor` inside `bounds` (all in one
// coordinate system): below the anchor when it fits there, else above it,
// else on the side with more room, moved in so it stays inside. It lines up
// with the anchor's left edge, or with its right edge when the anchor is in
// the right half. Taller or wider than the room, it gets the room's size.
QRect rectBeside(const QSize &size, const QRect &anchor, const QRect &bounds);
// A popup of `size` centred in `bounds`, limited to it as above.
QRect rectCentred(const QSize &size, const QRect &bounds);

// Turns `popup` (not shown yet) into a frameless popup with rounded corners
// of `radius` that opens beside `anchor` within the visible part of `area`,
// and stays there when its size changes later (content loaded). A click
// outside or Esc dismisses it. Its own style sheet draws the edge.
void placeBeside(QWidget *popup, QWidget *anchor, QWidget *area, int radius);
// The same beside one point in global coordinates (where a message was
// pressed).
void placeAt(QWidget *popup, const QPoint &globalPos, QWidget *area, int radius);
// The same centred in `area` (a list that belongs to no single control).
void placeCentred(QWidget *popup, QWidget *area, int radius);
// A question or form over the window (a confirmation, a form): a frameless
// modal card centred in `area`'s window, with no title bar of its own. Unlike
// the popups it stays open on a click outside; Esc still cancels it.
void placeAsCard(QWidget *dialog, QWidget *area, int radius);

// The visible part of `area` in global coordinates: its rect cut by its
// window's.
QRect visibleArea(const QWidget *area);

// The pixels of a rectangle of `size` with corners rounded by `radius` whose
// centres lie inside it: the mask of a rounded popup.
QRegion roundedMask(const QSize &size, int radius);
} // namespace AnchoredPopup
