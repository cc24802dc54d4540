#pragma once

#include <QPixmap>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

class QPainter;

// The doodle pattern behind the chat: four dots placed by the painted size
// and 160 x 160 tiles of line drawings.
class ChatDoodlePainter {
public:
    static constexpr int kTileSize = 160;
    // Paints the whole pattern straight, without the cache.
    static void paint(QPainter &p, const QSizeF &size);
    // One tile's strokes, drawn once and reused.
    static QPixmap tile(qreal devicePixelRatio);
    // Pattern over a flat fill, drawing tiles from the cached pixmap.
    static void paintCached(QPainter &p, const QSizeF &size, qreal devicePixelRatio);
};

// A widget that draws the chat wallpaper and holds one child on top of it.
// The child should leave its background unpainted; a replaced child is
// deleted.
class ChatWallpaper : public QWidget {
    Q_OBJECT
public:
    explicit ChatWallpaper(QWidget *child = nullptr, QWidget *parent = nullptr);

    void setChild(QWidget *child);
    QWidget *child() const { return m_child; }

    static QColor fillColor();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<QWidget> m_child;
    QPixmap m_background; // the whole wallpaper at the current size
};
