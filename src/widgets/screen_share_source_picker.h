#pragma once

#include "platform/capture_sources.h"

#include <QPixmap>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class QVariantAnimation;

// One capture source: its picture (or a monitor or window icon) and name.
class SourceThumb : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 168;

    explicit SourceThumb(const CaptureSource &source, QWidget *parent = nullptr);
    const CaptureSource &source() const { return m_source; }
    bool hovered() const { return m_hover; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void chosen(const CaptureSource &source);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setHover(bool hover);

    CaptureSource m_source;
    QPixmap m_picture;
    bool m_hover = false;
    qreal m_hoverAmount = 0; // animated 0..1
    QVariantAnimation *m_animation;
};

// The dialog body over the calling window: a dimmed backdrop that closes
// on a click, and the card with the sections. Emits closed() once.
class ScreenSharePicker : public QWidget {
    Q_OBJECT
public:
    ScreenSharePicker(const QList<CaptureSource> &sources, QWidget *window);

    QWidget *card() const { return m_card; }
    // The section labels shown, in order ("Screens", "Windows").
    QStringList sectionTitles() const;
    QList<SourceThumb *> thumbs() const;

    void finish(std::optional<CaptureSource> result);

Q_SIGNALS:
    void closed(std::optional<CaptureSource> result);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeCard();

    QWidget *m_card = nullptr;
    bool m_done = false;
};

// Lists the sources, lets the user pick one over `page`'s window and returns
// it; none when cancelled, when listing failed or found nothing (each with
// its snack bar), or when the page went away meanwhile.
QCoro::Task<std::optional<CaptureSource>> showScreenShareSourcePicker(QWidget *page, CaptureSourceLister lister = {});
