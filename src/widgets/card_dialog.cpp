#include "widgets/card_dialog.h"

#include "theme/app_theme.h"
#include "widgets/anchored_popup.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
// The shade over the window while a card asks something over it: the
// window is out of reach until the card is answered, and looks it.
class CardScrim : public QWidget {
public:
    CardScrim(QWidget *window, QWidget *card) : QWidget(window), m_card(card)
    {
        setObjectName(QStringLiteral("cardScrim"));
        hide();
        window->installEventFilter(this);
        card->installEventFilter(this);
        QObject::connect(card, &QObject::destroyed, this, &QObject::deleteLater);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
        } else if (watched == m_card && event->type() == QEvent::Show) {
            setGeometry(parentWidget()->rect());
            raise();
            show();
        } else if (watched == m_card && event->type() == QEvent::Hide) {
            hide();
        }
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), AppTheme::scrim); }

private:
    QWidget *m_card;
};
} // namespace

CardDialog::CardDialog(QWidget *parent, int cornerRadius) : QDialog(parent), m_radius(cornerRadius)
{
    setModal(true);
    setAutoFillBackground(false);
}

void CardDialog::placeOver(QWidget *area)
{
    QWidget *over = area ? area : parentWidget();
    AnchoredPopup::placeAsCard(this, over, m_radius);
    if (!m_scrim && over)
        m_scrim = new CardScrim(over->window(), this);
}

void CardDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The whole card, to the edge of its mask: a pixel left to the window's
    // background showed grey outside the rounded edge.
    p.fillRect(rect(), AppTheme::surface);
    // A darker line than the popup edge, and a soft one inside it: the card
    // stands out on white bubbles without a compositor's shadow. The edge is
    // drawn on the mask's own outline twice as wide as it shows, so every
    // pixel the mask keeps along the curve takes its colour.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.setPen(QPen(AppTheme::cardEdge, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    const qreal innerRadius = std::max(0.0, m_radius - 1.5);
    QPainterPath inner;
    inner.addRoundedRect(r, innerRadius, innerRadius);
    p.setPen(QPen(AppTheme::blackAt(14), 1));
    p.drawPath(inner);
}
