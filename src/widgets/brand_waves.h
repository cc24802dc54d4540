#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

// Three translucent blue waves along the foot of the sign-in screens.
class BrandWaves : public QWidget {
    Q_OBJECT
public:
    struct Wave {
        QColor color;    // with its opacity
        qreal base;      // b, fraction of the height
        qreal amplitude; // a, fraction of the height
    };

    explicit BrandWaves(qreal height, QWidget *parent = nullptr);

    void setWaveHeight(qreal height);
    qreal waveHeight() const { return m_height; }

    // Back to front.
    static QList<Wave> waves();
    static QPainterPath wavePath(qreal w, qreal h, qreal base, qreal amplitude);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_height;
};
