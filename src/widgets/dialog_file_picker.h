#pragma once

#include "platform/file_picker.h"

#include <QString>

class QFileDialog;
class QWidget;

// The desktop's file picker: the desktop's own chooser through its portal
// where one answers, else Qt's dialog (native where the platform theme has
// a dialog of its own). Qt's dialog is a window of its own over the active
// one, outside the client's window: the client's theme, set on that window,
// leaves it as the platform draws it.
class DialogFilePicker : public FilePicker {
public:
    // The portal is asked on the named bus connection (the session bus when
    // empty).
    explicit DialogFilePicker(QString portalConnection = {});

    QCoro::Task<std::optional<PickedFile>> pick(bool imagesOnly) override;

    // Qt's dialog as pick() opens it, over `over`'s window (not shown yet).
    static QFileDialog *makeDialog(bool imagesOnly, QWidget *over);

private:
    QString m_portalConnection;
};

// Registers the desktop's file picker as the default file picker (once).
void installDialogFilePicker();
