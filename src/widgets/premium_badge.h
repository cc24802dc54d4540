#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <optional>

// Paints the verified-style premium star with its check mark.
class VerifiedBadgePainter {
public:
    explicit VerifiedBadgePainter(std::optional<QColor> outline = std::nullopt) : m_outline(outline) {}
    // 16 outer points at w/2 and 16 inner at 0.78 w/2, from straight up, clockwise.
    static QPainterPath starPath(qreal w, qreal h);
    void paint(QPainter &p, const QSizeF &size) const;
    // Only a change of the outline needs a repaint.
    bool shouldRepaint(const VerifiedBadgePainter &old) const { return old.m_outline != m_outline; }
    std::optional<QColor> outline() const { return m_outline; }

private:
    std::optional<QColor> m_outline;
};

// The blue star drawn after the name of a user whose premium is active.
class PremiumBadge : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 4;

    explicit PremiumBadge(qreal size = 15, bool onAccent = false, QWidget *parent = nullptr);

    void setOnAccent(bool onAccent);
    bool onAccent() const { return m_onAccent; }
    qreal badgeSize() const { return m_size; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
    bool m_onAccent;
};
