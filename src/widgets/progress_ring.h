#pragma once

#include <QColor>
#include <QWidget>

class QPushButton;
class QTimer;

// A small spinning ring shown in place of a button's text while it works.
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    ProgressRing(int size, qreal lineWidth, QColor color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal m_lineWidth;
    QColor m_color;
    int m_angle = 0;
    QTimer *m_timer;
};

// Styles a form's main button (filled, rounded, paler while disabled) and
// gives it a white ring, hidden, centred over its text for the busy state.
ProgressRing *makeBusyButton(QPushButton *button, int ringSize);
