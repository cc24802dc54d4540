#include "app/app_window_host.h"

#include "platform/call_output_volume.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace WindowGeometry {
QRect keepCentre(QPoint centre, QSize size, QRect area)
{
    QRect target(QPoint(), size);
    target.moveCenter(centre);
    if (!area.isValid())
        return target;
    const int maxLeft = std::max(area.left(), area.left() + area.width() - size.width());
    const int maxTop = std::max(area.top(), area.top() + area.height() - size.height());
    target.moveLeft(std::clamp(target.left(), area.left(), maxLeft));
    target.moveTop(std::clamp(target.top(), area.top(), maxTop));
    return target;
}
} // namespace WindowGeometry

AppWindowHost::AppWindowHost(QWidget *window) : m_window(window) {}

void AppWindowHost::resizeTo(QSize size)
{
    // The page just replaced may still hold the window's minimum size until
    // the layouts settle; settle them first so the new size is not clamped.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout *layout = m_window->layout())
        layout->activate();
    m_window->resize(size);
}

void AppWindowHost::setSize(QSize size)
{
    if (!m_window || size.isEmpty())
        return;
    m_preCall.reset();
    m_window->setMinimumSize(0, 0);
    resizeTo(size);
    QScreen *screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = m_window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    m_window->move(frame.topLeft());
}

void AppWindowHost::enterCallLayout()
{
    enterLayout(WindowSizes::call);
}

void AppWindowHost::enterShareLayout()
{
    enterLayout(WindowSizes::screenShare);
}

void AppWindowHost::enterLayout(QSize size)
{
    if (!m_window)
        return;
    QWidget *w = m_window;
    if (!m_preCall)
        m_preCall = w->geometry();
    const QPoint centre = w->geometry().center();
    // The pages under the call page keep their own minimum widths, wider
    // than the call window: the window's own minimum, the call page's,
    // overrides them.
    w->setMinimumSize(WindowSizes::callMinimum);
    resizeTo(size);
    const QRect area = w->screen() ? w->screen()->availableGeometry() : QRect();
    const QRect target = WindowGeometry::keepCentre(centre, w->size(), area);
    w->move(w->pos() + (target.topLeft() - w->geometry().topLeft()));
}

void AppWindowHost::exitCallLayout()
{
    if (!m_window || !m_preCall)
        return;
    QWidget *w = m_window;
    const QRect before = *m_preCall;
    m_preCall.reset();
    // Zero drops the explicit minimum: the pages' own minimum holds again.
    w->setMinimumSize(0, 0);
    resizeTo(before.size());
    w->move(w->pos() + (before.topLeft() - w->geometry().topLeft()));
}

void AppWindowHost::activate()
{
    if (!m_window)
        return;
    QWidget *w = m_window;
    if (w->isMinimized())
        w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    // A window manager may refuse focus to a background program; that is its call.
    w->show();
    w->raise();
    w->activateWindow();
}

void AppWindowHost::ensureCallOutputVolume(double floor)
{
    // The call's own playback stream, never the desktop's master volume.
    CallOutputVolume::setFloor(floor);
}
