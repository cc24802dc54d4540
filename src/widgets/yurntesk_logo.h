#pragma once

#include <QString>
#include <QWidget>

class QSvgRenderer;

enum class YurnTeskLogoStyle { icon, wordmark, stacked };

// The product logo: the icon, the icon beside the name, or the icon above it.
class YurnTeskLogo : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kProductName = "YurnTesk";
    // The first run of the name is this many letters; the rest is in the accent.
    static constexpr int kFirstRunLength = 4;
    static constexpr const char *kDefaultIcon = ":/images/app_icon.svg";

    explicit YurnTeskLogo(YurnTeskLogoStyle style = YurnTeskLogoStyle::icon, qreal size = 96, QWidget *parent = nullptr,
                          const QString &iconPath = QString::fromLatin1(kDefaultIcon));

    YurnTeskLogoStyle logoStyle() const { return m_style; }
    qreal iconSize() const { return m_size; }
    // False when the icon file could not be loaded and the drawn fallback is used.
    bool iconLoaded() const;

    // The two runs of the name.
    static QString firstRun();
    static QString secondRun();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont nameFont() const;
    QSizeF nameSize() const;
    void paintIcon(QPainter &p, const QRectF &rect) const;
    void paintName(QPainter &p, const QPointF &topLeft) const;

    YurnTeskLogoStyle m_style;
    qreal m_size;
    QSvgRenderer *m_renderer = nullptr;
    QPixmap m_raster;
};
