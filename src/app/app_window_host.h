#pragma once

#include "platform/window_host.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

namespace WindowGeometry {
// Where a window of `size` goes to keep its centre at `centre`, moved back
// inside `area` where it would stick out (an invalid area: not moved); a
// window larger than the area keeps to the area's top left.
QRect keepCentre(QPoint centre, QSize size, QRect area);
} // namespace WindowGeometry

// The window requests on the client's own main window: this desktop is
// its own host.
class AppWindowHost : public WindowHost {
public:
    explicit AppWindowHost(QWidget *window);

    // The window is going away: later requests do nothing.
    void detach() { m_window = nullptr; }
    bool inCallLayout() const { return m_preCall.has_value(); }

    void setSize(QSize size) override;
    void enterCallLayout() override;
    void enterShareLayout() override;
    void exitCallLayout() override;
    void activate() override;
    void ensureCallOutputVolume(double floor) override;

private:
    void enterLayout(QSize size);
    void resizeTo(QSize size);

    QPointer<QWidget> m_window;
    // The geometry from before the first call layout.
    std::optional<QRect> m_preCall;
};
