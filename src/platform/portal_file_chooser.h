#pragma once

#include "platform/file_picker.h"

#include <QString>

#include <QCoroTask>

#include <optional>

class QWindow;

// The desktop's own file chooser, asked through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus, or on the named
// bus connection). Desktops answer it with their native dialog whatever
// toolkit they are built with.
class PortalFileChooser {
public:
    struct Options {
        bool imagesOnly = false;
        // Where the chooser opens; empty: where the desktop likes.
        QString folder;
        // The window the chooser belongs to, for the desktop to keep it
        // over that window; may be none.
        QWindow *parent = nullptr;
    };
    struct Answer {
        // False when no portal took the request (no bus, no portal, no
        // chooser behind it, no answer in time): the caller opens its own
        // dialog instead.
        bool answered = false;
        // The chosen file; none when the user chose nothing.
        std::optional<PickedFile> file;
    };

    explicit PortalFileChooser(QString connectionName = {}, int callTimeoutMs = kCallTimeoutMs);

    QCoro::Task<Answer> open(Options options);

    // How the portal names a window of ours ("x11:" and its id in hex);
    // empty where there is no such name (no window, Wayland).
    static QString parentWindowName(const QWindow *window);

    static constexpr int kCallTimeoutMs = 5000;

private:
    QString m_connectionName;
    int m_timeoutMs;
};
