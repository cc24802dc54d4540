// The attach sheet's rows, paste, desktop drops and the current location of
// one chat screen: pickers, previews and readable copies, each ending in a
// send of the screen's state.
#include "providers/chat_attach_flow.h"

#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "platform/location_source.h"
#include "platform/permissions.h"
#include "providers/chat_screen_state.h"
#include "net/api_exception.h"
#include "platform/local_files.h"
#include "utils/logging.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPointer>

#include <algorithm>

using namespace ChatUploads;

namespace {
// Absent and empty bytes count alike, so a picker that returns an empty array is treated as one
// that returned only a path.
bool notEmpty(const std::optional<QByteArray> &bytes)
{
    return bytes && !bytes->isEmpty();
}

// The PNG bytes of a picture on the clipboard, empty without one.
QByteArray clipboardPng()
{
    const QImage image = Clipboard::instance().image();
    if (image.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Throwing keeps a failed encoding apart from a clipboard without a picture, which returns
    // empty. handleComposerPaste logs the error and goes on to the clipboard's text.
    if (!image.save(&buffer, "PNG"))
        throw AppError(QStringLiteral("Could not encode the pasted picture"));
    return png;
}
} // namespace

// The state is also the QObject parent and so deletes this flow. That is why the coroutines below
// guard only themselves: while self is set, m_state can be used.
ChatAttachFlow::ChatAttachFlow(ChatScreenState *state) : QObject(state), m_state(state) {}

// Needed when the screen closes in the middle of a drop: handleDesktopDrop then returns at a self
// check and does not reach its own clean-up.
ChatAttachFlow::~ChatAttachFlow()
{
    forgetDropCopies();
}

// Deletes the files as well as the list, so a copy that an upload is using must be off
// m_dropCopies before this runs.
void ChatAttachFlow::forgetDropCopies()
{
    for (const QString &p : std::as_const(m_dropCopies))
        QFile::remove(p);
    m_dropCopies.clear();
}

// ---- The attach sheet's rows ----

QCoro::Task<std::optional<AttachmentPreviewResult>> ChatAttachFlow::askPreview(AttachmentPreview preview)
{
    // Without a prompt the answer is the same as for a cancelled preview, and callers send
    // nothing.
    if (!m_previewPrompt)
        co_return std::nullopt;
    // The local copy keeps the callable, and whatever it captured, alive through the await even if
    // setPreviewPrompt replaces the member or this object goes. For the same reason no member is
    // used after the await.
    const PreviewPrompt prompt = m_previewPrompt;
    QCoro::Task<std::optional<AttachmentPreviewResult>> asked = prompt(preview);
    const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
    co_return result;
}

QCoro::Task<void> ChatAttachFlow::attachPicked(bool image)
{
    // The permission dialog, the picker, the file read and the preview can each outlast the
    // screen. After each of them self is tested before a member is used or a signal emitted.
    QPointer<ChatAttachFlow> self(this);
    const Permissions::Kind kind = Permissions::Kind::Storage;
    const Permissions::Status status = co_await Permissions::instance().request(kind);
    if (!self)
        co_return;
    if (status != Permissions::Status::Granted) {
        Q_EMIT snack(image ? QStringLiteral("Photo access denied — allow in Settings")
                           : QStringLiteral("Storage access denied — allow in Settings"));
        co_return;
    }

    FilePicker *picker = m_filePicker ? m_filePicker : FilePicker::instance();
    std::optional<PickedFile> picked;
    // The error is carried out of the catch as text, because the object may be gone by then and
    // the snack has to wait for the self check.
    std::optional<QString> pickError;
    try {
        if (!picker)
            throw AppError(QStringLiteral("No file picker"));
        picked = co_await picker->pick(image);
    } catch (const std::exception &e) {
        pickError = errorText(e);
    }
    if (!self)
        co_return;
    if (pickError) {
        Q_EMIT snack(friendlyPickerError(*pickError));
        co_return;
    }
    // Neither a file nor an error: nothing was picked, so the flow ends without a message.
    if (!picked)
        co_return;

    std::optional<QByteArray> bytes = picked->bytes;
    const std::optional<QString> path = picked->path.isEmpty() ? std::nullopt : std::optional<QString>(picked->path);
    // The file is read here only when the picker gave a path but no content. A failed read is not
    // the end: the path alone still goes to the preview and the upload. Only a pick with neither
    // path nor content is refused below.
    if (!notEmpty(bytes) && path) {
        const QString source = *path;
        try {
            bytes = co_await ioFileReadBytes(source);
        } catch (const std::exception &) {
            bytes.reset();
        }
        if (!self)
            co_return;
    }
    if (!path && !notEmpty(bytes)) {
        Q_EMIT snack(unreadableText());
        co_return;
    }

    AttachmentPreview preview;
    preview.filename =
        !picked->name.isEmpty() ? picked->name : (image ? QStringLiteral("photo.jpg") : QStringLiteral("file"));
    preview.isImage = image;
    preview.filePath = path;
    preview.bytes = bytes;
    preview.count = 1;
    QCoro::Task<std::optional<AttachmentPreviewResult>> asked = askPreview(preview);
    const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
    if (!self || !result)
        co_return;
    // What is sent is what the preview returned, not what was picked, so a change made there
    // reaches the upload. Only the name falls back to the picked one.
    const std::optional<QByteArray> sendBytes = result->bytes;
    const QString caption = result->caption;
    const std::optional<QString> sendPath = result->filePath;
    const QString name = result->filename.value_or(picked->name);
    const bool hint = result->isImage;
    QCoro::Task<void> upload = m_state->uploadAttachment(sendBytes, caption, sendPath, name, hint);
    co_await std::move(upload);
}

// ---- Paste ----

QCoro::Task<void> ChatAttachFlow::handleComposerPaste()
{
    QPointer<ChatAttachFlow> self(this);
    // Where posting is not allowed the picture is skipped, but clipboard text is still passed to
    // the composer.
    if (m_state->canPost()) {
        QByteArray png;
        try {
            png = clipboardPng();
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Paste image check failed: ") + errorText(e);
        }
        if (!png.isEmpty()) {
            AttachmentPreview preview;
            // The time in milliseconds keeps successive pastes apart: one at 1000 ms is named
            // paste-1000.png.
            preview.filename = QStringLiteral("paste-") + QString::number(QDateTime::currentMSecsSinceEpoch())
                               + QStringLiteral(".png");
            preview.isImage = true;
            preview.bytes = png;
            preview.count = 1;
            QCoro::Task<std::optional<AttachmentPreviewResult>> asked = askPreview(preview);
            const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
            // A cancelled preview ends the paste here, so text lying beside the picture on the
            // clipboard is not inserted instead.
            if (!self || !result)
                co_return;
            // A pasted picture has no file behind it, so a result without bytes falls back to the
            // PNG made above.
            const std::optional<QByteArray> bytes = result->bytes ? result->bytes : std::optional<QByteArray>(png);
            const QString name = result->filename.value_or(QStringLiteral("paste.png"));
            // Started, not awaited: pastes may overlap with other uploads.
            m_state->uploadAttachment(bytes, result->caption, result->filePath, name, true);
            co_return;
        }
    }
    const QString text = Clipboard::instance().text();
    if (!text.isEmpty())
        Q_EMIT pasteTextRequested(text);
}

// ---- Desktop drop ----

QCoro::Task<std::optional<DroppedChatFile>> ChatAttachFlow::materializeDroppedFile(DroppedItem item)
{
    QPointer<ChatAttachFlow> self(this);
    // Filled by materializeDrop through the pointer. It lives in the coroutine's frame and so
    // stays valid while that call is suspended, even if this object is destroyed.
    QStringList copies;
    std::optional<DroppedChatFile> file = co_await ChatUploads::materializeDrop(item, &copies);
    if (!self) {
        // The destructor has already run and knew nothing of these copies, so this is the last
        // place that can remove them.
        for (const QString &p : std::as_const(copies))
            QFile::remove(p);
        co_return std::nullopt;
    }
    // Until an upload takes a copy over, it goes with the drop (or the screen).
    m_dropCopies.append(copies);
    co_return file;
}

QCoro::Task<void> ChatAttachFlow::handleDesktopDrop(QList<DroppedItem> items)
{
    // Folders are taken out first, so a drop of folders alone is empty at the next check and is
    // ignored.
    items.removeIf([](const DroppedItem &i) { return i.isDirectory; });
    if (!m_state->canPost() || items.isEmpty() || m_dropBusy)
        co_return;
    QPointer<ChatAttachFlow> self(this);
    // Set before the first await, so that a second drop is turned away until this one has ended.
    // Two drops at once would share m_dropCopies, and the first to finish would delete the other's
    // files.
    m_dropBusy = true;
    Q_EMIT changed();
    try {
        QList<DroppedChatFile> files;
        for (const DroppedItem &item : std::as_const(items)) {
            const DroppedItem one = item;
            QCoro::Task<std::optional<DroppedChatFile>> made = materializeDroppedFile(one);
            const std::optional<DroppedChatFile> file = co_await std::move(made);
            if (!self)
                co_return;
            // An unreadable file is left out without a message as long as another could be read:
            // of three files with one unreadable, two go on to the preview.
            if (file)
                files.append(*file);
        }
        if (files.isEmpty()) {
            Q_EMIT snack(QStringLiteral("Could not read dropped file(s)"));
        } else {
            // One preview stands for the whole drop: it shows the first file and the count. Two
            // pictures and a text file give count 3 and isImage false, since one other file is
            // enough to clear the flag.
            AttachmentPreview preview;
            preview.filename = files.constFirst().name;
            preview.isImage =
                std::all_of(files.cbegin(), files.cend(), [](const DroppedChatFile &f) { return f.isImage; });
            preview.filePath = files.constFirst().path;
            preview.bytes = files.constFirst().bytes;
            preview.count = int(files.size());
            QCoro::Task<std::optional<AttachmentPreviewResult>> asked = askPreview(preview);
            const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
            if (!self)
                co_return;
            if (result) {
                // Only the caption is taken from the result. The files go out as they were read
                // from the drop, each with its own name and isImage.
                const QString caption = result->caption;
                // One after another, the caption with the first file only.
                for (qsizetype i = 0; i < files.size(); ++i) {
                    const DroppedChatFile f = files.at(i);
                    const QString text = i == 0 ? caption : QString();
                    // The upload owns this copy from here on.
                    if (f.path)
                        m_dropCopies.removeAll(*f.path);
                    QCoro::Task<void> upload = m_state->uploadAttachment(f.bytes, text, f.path, f.name, f.isImage);
                    co_await std::move(upload);
                    if (!self)
                        co_return;
                }
            }
        }
    } catch (const std::exception &e) {
        // Caught here so that the steps after the try still run; otherwise m_dropBusy would stay
        // set and block later drops.
        qCWarning(lcChat).noquote() << QStringLiteral("Drop failed: ") + errorText(e);
    }
    if (!self)
        co_return;
    // Copies no upload took over (a cancelled preview, a refused file).
    forgetDropCopies();
    m_dropBusy = false;
    Q_EMIT changed();
}

// ---- Location ----

QCoro::Task<void> ChatAttachFlow::shareCurrentLocation()
{
    if (m_locating)
        co_return;
    QPointer<ChatAttachFlow> self(this);
    LocationSource &source = m_locationSource ? *m_locationSource : LocationSource::instance();
    std::optional<GeoFix> fix;
    std::optional<QString> failure;
    // From the request until the send has ended: finding a fix takes seconds.
    m_locating = true;
    Q_EMIT changed();
    // It uses this, so after an await it may be called only once self has been checked.
    auto done = [this] {
        m_locating = false;
        Q_EMIT changed();
    };
    try {
        // Each refusal is thrown, so it takes the same way out as a failure of the source: turned
        // into text by friendlyLocationError, then shown after done() has cleared m_locating. With
        // location services off, permission is not asked for.
        if (!source.servicesEnabled())
            throw AppError(QStringLiteral("Turn on Location Services in Settings"));
        const Permissions::Kind kind = Permissions::Kind::Location;
        const Permissions::Status status = co_await Permissions::instance().request(kind);
        if (!self)
            co_return;
        if (status != Permissions::Status::Granted)
            throw AppError(QStringLiteral("Location permission denied — allow in Settings"));
        // The source gets at most 25 seconds, passed in milliseconds.
        const int limitMs = 25000;
        fix = co_await source.currentPosition(limitMs);
    } catch (const std::exception &e) {
        failure = friendlyLocationError(errorText(e));
    }
    if (!self)
        co_return;
    if (failure) {
        done();
        Q_EMIT snack(*failure);
        co_return;
    }
    co_await m_state->sendLocation(fix->latitude, fix->longitude, fix->accuracy);
    if (self)
        done();
}
