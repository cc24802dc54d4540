#pragma once

#include <QAbstractButton>

// An on/off switch: a pill track with a round knob, in the accent colour
// while on. Checkable; clicking or Space flips it.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
