#include "widgets/dialog_file_picker.h"

#include "platform/portal_file_chooser.h"
#include "widgets/dialog_result.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QTreeView>
#include <QWindow>

namespace {
constexpr QSize kDialogSize(860, 540);

// Pictures start where people keep them, the rest at home, never in the
// folder the client was run from.
QString startFolder(bool imagesOnly)
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return imagesOnly && QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
}
} // namespace

DialogFilePicker::DialogFilePicker(QString portalConnection) : m_portalConnection(std::move(portalConnection)) {}

QFileDialog *DialogFilePicker::makeDialog(bool imagesOnly, QWidget *over)
{
    // No parent widget: a child of the client's window would take the
    // window's style sheet. The desktop keeps it over that window instead.
    auto *dialog = new QFileDialog;
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDirectory(startFolder(imagesOnly));
    if (imagesOnly) {
        QStringList globs;
        for (const QString &suffix : FilePicker::imageSuffixes())
            globs << QStringLiteral("*.") + suffix;
        dialog->setNameFilter(QStringLiteral("Images (%1)").arg(globs.join(QLatin1Char(' '))));
    }
    // Room for the size, type and date columns beside the names: Qt sizes
    // them for sample texts ("128.88 GB") that real entries outgrow, and
    // cut them to a few letters.
    const QScreen *screen = over ? over->screen() : QGuiApplication::primaryScreen();
    const QSize room = screen ? screen->availableSize() * 0.9 : kDialogSize;
    dialog->resize(kDialogSize.boundedTo(room));
    if (auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"))) {
        QHeaderView *header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    if (QWidget *window = over ? over->window() : nullptr) {
        dialog->winId(); // its window handle, to hang it on ours
        if (QWindow *own = dialog->windowHandle())
            own->setTransientParent(window->windowHandle());
    }
    return dialog;
}

QCoro::Task<std::optional<PickedFile>> DialogFilePicker::pick(bool imagesOnly)
{
    QPointer<QWidget> over(QApplication::activeWindow());
    PortalFileChooser portal(m_portalConnection);
    PortalFileChooser::Options options;
    options.imagesOnly = imagesOnly;
    options.folder = startFolder(imagesOnly);
    options.parent = over ? over->windowHandle() : nullptr;
    const PortalFileChooser::Answer answer = co_await portal.open(options);
    if (answer.answered)
        co_return answer.file;

    QFileDialog *dialog = makeDialog(imagesOnly, over);
    DialogResult<QString> finished(
        dialog, [dialog](int code) { return code == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString(); },
        QString());
    const QString chosen = co_await finished;
    if (chosen.isEmpty())
        co_return std::nullopt;
    PickedFile file;
    file.path = chosen;
    file.name = QFileInfo(chosen).fileName();
    co_return file;
}

void installDialogFilePicker()
{
    static DialogFilePicker picker;
    FilePicker::setDefault(&picker);
}
