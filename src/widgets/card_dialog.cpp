#include "widgets/card_dialog.h"

#include "theme/app_theme.h"
#include "widgets/anchored_popup.h"

#include <QPainter>
#include <QPainterPath>

CardDialog::CardDialog(QWidget *parent, int cornerRadius) : QDialog(parent), m_radius(cornerRadius)
{
    setModal(true);
    setAutoFillBackground(false);
}

void CardDialog::placeOver(QWidget *area)
{
    AnchoredPopup::placeAsCard(this, area ? area : parentWidget(), m_radius);
}

void CardDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, m_radius, m_radius);
    // The whole card, to the edge of its mask: a pixel left to the window's
    // background showed grey outside the rounded edge.
    p.fillRect(rect(), AppTheme::surface);
    // A darker line than the popup edge, and a soft one inside it: the card
    // stands out on white bubbles without a compositor's shadow.
    p.setPen(QPen(AppTheme::cardEdge, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    QPainterPath inner;
    inner.addRoundedRect(r.adjusted(1, 1, -1, -1), std::max(0, m_radius - 1), std::max(0, m_radius - 1));
    p.setPen(QPen(AppTheme::blackAt(14), 1));
    p.drawPath(inner);
}
