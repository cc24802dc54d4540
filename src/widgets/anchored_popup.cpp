#include "widgets/anchored_popup.h"

#include <QBitmap>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <algorithm>

namespace AnchoredPopup {
namespace {
QRect roomIn(const QRect &bounds)
{
    const QRect room = bounds.adjusted(kMargin, kMargin, -kMargin, -kMargin);
    return room.isValid() ? room : bounds;
}

int clampedStart(int wanted, int length, int first, int end)
{
    return std::max(first, std::min(wanted, end - length));
}

// Places its popup at every show and resize, from the anchor's position at
// that moment.
class Placer : public QObject {
public:
    enum class Mode { Beside, At, Centred };

    Placer(QWidget *popup, Mode mode, QWidget *anchor, QPoint point, QWidget *area, int radius)
        : QObject(popup)
        , m_popup(popup)
        , m_mode(mode)
        , m_anchor(anchor)
        , m_point(point)
        , m_area(area)
        , m_radius(radius)
    {
        popup->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_popup && !m_placing) {
            if (event->type() == QEvent::Show)
                place(true);
            else if (event->type() == QEvent::Resize && m_popup->isVisible())
                place(false);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QRect bounds() const
    {
        if (m_area)
            return visibleArea(m_area);
        if (QWidget *parent = m_popup->parentWidget())
            return visibleArea(parent->window());
        return QRect(m_popup->pos(), m_popup->size());
    }

    QRect target(const QSize &size) const
    {
        const QRect area = bounds();
        switch (m_mode) {
        case Mode::Beside:
            if (m_anchor)
                return rectBeside(size, QRect(m_anchor->mapToGlobal(QPoint(0, 0)), m_anchor->size()), area);
            return rectCentred(size, area);
        case Mode::At: return rectBeside(size, QRect(m_point, QSize(1, 1)), area);
        case Mode::Centred: break;
        }
        return rectCentred(size, area);
    }

    void place(bool showing)
    {
        m_placing = true;
        // At the first show the popup takes its preferred size, cut to the
        // room; later it keeps what its layout gave it.
        QSize wanted = showing ? m_popup->sizeHint()
                                     .expandedTo(m_popup->minimumSizeHint())
                                     .expandedTo(m_popup->minimumSize())
                                     .boundedTo(m_popup->maximumSize())
                               : m_popup->size();
        if (showing && m_popup->hasHeightForWidth()) {
            // Wrapped text needs the height of the width it gets here, not
            // of the width its hint assumed: a narrower card cut its last
            // line.
            const int width = target(wanted).width();
            wanted.setHeight(std::max(wanted.height(), m_popup->heightForWidth(width)));
        }
        const QRect fitted = target(wanted.isValid() ? wanted : m_popup->size());
        if (fitted.size() != m_popup->size())
            m_popup->resize(fitted.size());
        // A layout of fixed size may refuse to shrink: place what it kept.
        const QRect r = target(m_popup->size());
        m_popup->move(r.topLeft());
        m_popup->setMask(roundedMask(m_popup->size(), m_radius));
        m_placing = false;
    }

    QWidget *m_popup;
    Mode m_mode;
    QPointer<QWidget> m_anchor;
    QPoint m_point;
    QPointer<QWidget> m_area;
    int m_radius;
    bool m_placing = false;
};

void install(QWidget *popup, Placer::Mode mode, QWidget *anchor, QPoint point, QWidget *area, int radius,
             Qt::WindowFlags flags = Qt::Popup | Qt::FramelessWindowHint)
{
    if (!popup)
        return;
    // By default a popup, not a dialog window: no frame from a window
    // manager, placed where we put it, and a click outside closes it like a
    // menu.
    popup->setWindowFlags(flags);
    new Placer(popup, mode, anchor, point, area, radius);
}
} // namespace

QRect rectBeside(const QSize &size, const QRect &anchor, const QRect &bounds)
{
    const QRect room = roomIn(bounds);
    const int w = std::min(size.width(), room.width());
    const int h = std::min(size.height(), room.height());
    const int roomEnd = room.bottom() + 1;
    const int below = roomEnd - (anchor.bottom() + 1 + kGap);
    const int above = anchor.top() - kGap - room.top();
    int y;
    if (h <= below)
        y = anchor.bottom() + 1 + kGap;
    else if (h <= above)
        y = anchor.top() - kGap - h;
    else
        y = below >= above ? roomEnd - h : room.top();
    y = clampedStart(y, h, room.top(), roomEnd);
    const bool rightHalf = anchor.center().x() > room.center().x();
    const int wantedX = rightHalf ? anchor.right() + 1 - w : anchor.left();
    const int x = clampedStart(wantedX, w, room.left(), room.right() + 1);
    return QRect(x, y, w, h);
}

QRect rectCentred(const QSize &size, const QRect &bounds)
{
    const QRect room = roomIn(bounds);
    const int w = std::min(size.width(), room.width());
    const int h = std::min(size.height(), room.height());
    return QRect(room.left() + (room.width() - w) / 2, room.top() + (room.height() - h) / 2, w, h);
}

QRect visibleArea(const QWidget *area)
{
    const QRect own(area->mapToGlobal(QPoint(0, 0)), area->size());
    const QWidget *window = area->window();
    const QRect shown(window->mapToGlobal(QPoint(0, 0)), window->size());
    const QRect both = own.intersected(shown);
    return both.isEmpty() ? shown : both;
}

QRegion roundedMask(const QSize &size, int radius)
{
    // Drawn, not made from a polygon: the polygon's region kept pixels past
    // the curve at each corner, where the window's grey background showed as
    // a square mark around the card's edge.
    if (size.isEmpty())
        return {};
    QImage shape(size, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    QPainter p(&shape);
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(Qt::SolidPattern));
    p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    p.end();
    return QRegion(QBitmap::fromImage(shape.createAlphaMask()));
}

void placeBeside(QWidget *popup, QWidget *anchor, QWidget *area, int radius)
{
    install(popup, Placer::Mode::Beside, anchor, {}, area, radius);
}

void placeAt(QWidget *popup, const QPoint &globalPos, QWidget *area, int radius)
{
    install(popup, Placer::Mode::At, nullptr, globalPos, area, radius);
}

void placeCentred(QWidget *popup, QWidget *area, int radius)
{
    install(popup, Placer::Mode::Centred, nullptr, {}, area, radius);
}

void placeAsCard(QWidget *dialog, QWidget *area, int radius)
{
    // A frameless dialog: the window manager draws no title bar (which cut
    // long titles) and no frame, and keeps it over its window.
    QWidget *over = area ? area->window() : nullptr;
    install(dialog, Placer::Mode::Centred, nullptr, {}, over, radius, Qt::Dialog | Qt::FramelessWindowHint);
}
} // namespace AnchoredPopup
