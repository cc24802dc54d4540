#pragma once

#include "theme/style.h"

#include <QDialog>
#include <QPointer>

// A dialog drawn as a white card with a visible edge: QDialog's style sheets
// paint only a background, so the edge is painted here. Sheets and menus
// place it as a popup (AnchoredPopup); questions and forms over the window
// call placeOver(), which makes it a frameless modal card centred over the
// window (no window-manager title bar to cut its title, no frame) and dims
// the window under it while it is shown.
class CardDialog : public QDialog {
    Q_OBJECT
public:
    explicit CardDialog(QWidget *parent = nullptr, int cornerRadius = Style::Radius::card);

    int cornerRadius() const { return m_radius; }
    // Centred over `area`'s window, modal, staying open on a click outside,
    // with the window dimmed behind it.
    void placeOver(QWidget *area);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_radius;
    QPointer<QWidget> m_scrim;
};
