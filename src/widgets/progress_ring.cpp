/*
 * Paints a 270-degree arc that turns while the widget is visible, and fits such a ring onto a
 * button. A timer advances the angle that painting reads, and the show and hide events start and
 * stop it, so a hidden ring costs no repaints.
 */
#include "widgets/progress_ring.h"

#include "theme/app_theme.h"
#include "theme/style.h"

#include <QHBoxLayout>
#include <QPushButton>

#include <QPainter>
#include <QTimer>

ProgressRing::ProgressRing(int size, qreal lineWidth, QColor color, QWidget *parent)
    : QWidget(parent)
    , m_lineWidth(lineWidth)
    , m_color(color)
    , m_timer(new QTimer(this))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this]() {
        // Steps of 8 degrees every 16 ms give a full turn in 45 ticks, about 0.72 s.
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, m_lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Half the stroke falls outside the arc's path, so without the inset the widget's edge would
    // cut it.
    const qreal inset = m_lineWidth / 2 + 0.5;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Angles are in sixteenths of a degree and grow counter-clockwise, so the negated start turns
    // the ring clockwise.
    p.drawArc(r, -m_angle * 16, 270 * 16);
}

void ProgressRing::showEvent(QShowEvent *)
{
    m_timer->start();
}
void ProgressRing::hideEvent(QHideEvent *)
{
    m_timer->stop();
}

ProgressRing *makeBusyButton(QPushButton *button, int ringSize)
{
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %3; border: none;"
                       " border-radius: %4px; font-weight: 600; }"
                       "QPushButton:disabled { background: %2; }")
            .arg(AppTheme::primary.name(), AppTheme::primary.lighter(130).name(), AppTheme::css(AppTheme::onAccent))
            .arg(Style::Radius::card));
    auto *layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *ring = new ProgressRing(ringSize, 2, AppTheme::onAccent, button);
    layout->addWidget(ring, 0, Qt::AlignCenter);
    ring->hide();
    return ring;
}
