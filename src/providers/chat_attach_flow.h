#pragma once

#include "chat/chat_uploads.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

class ChatScreenState;
class FilePicker;
class LocationSource;

// What the media preview is shown with, and what it returns on send.
struct AttachmentPreview {
    QString filename;
    bool isImage = false;
    std::optional<QString> filePath;
    std::optional<QByteArray> bytes;
    int count = 1;
};
struct AttachmentPreviewResult {
    QString caption;
    std::optional<QString> filePath;
    std::optional<QByteArray> bytes;
    std::optional<QString> filename;
    bool isImage = false;
};

// How one chat screen gets what it attaches: the attach sheet's pickers, the
// media preview, paste and desktop drops (with the private copies a drop
// needs until an upload takes them over) and the current position. Each
// ends in a send of the screen's state; it goes with that state.
class ChatAttachFlow : public QObject {
    Q_OBJECT
public:
    using PreviewPrompt = std::function<QCoro::Task<std::optional<AttachmentPreviewResult>>(AttachmentPreview)>;

    explicit ChatAttachFlow(ChatScreenState *state);
    ~ChatAttachFlow() override;

    void setPreviewPrompt(PreviewPrompt prompt) { m_previewPrompt = std::move(prompt); }
    // Test seams; the process-wide instances otherwise.
    void setFilePicker(FilePicker *picker) { m_filePicker = picker; }
    void setLocationSource(LocationSource *source) { m_locationSource = source; }
    bool dropBusy() const { return m_dropBusy; }
    // A current position is being found for a send; another request
    // meanwhile is dropped.
    bool locating() const { return m_locating; }

    // The attach sheet's "Photo" (image) or "File" row: picker, preview, upload.
    QCoro::Task<void> attachPicked(bool image);
    QCoro::Task<void> handleComposerPaste();
    QCoro::Task<void> handleDesktopDrop(QList<DroppedItem> items);
    QCoro::Task<std::optional<DroppedChatFile>> materializeDroppedFile(DroppedItem item);
    // The location sheet's "Send My Current Location".
    QCoro::Task<void> shareCurrentLocation();

Q_SIGNALS:
    void snack(QString text);
    // Clipboard text to put at the composer's selection.
    void pasteTextRequested(QString text);
    // dropBusy or locating changed.
    void changed();

private:
    // The media preview, when one can be shown; none when cancelled.
    QCoro::Task<std::optional<AttachmentPreviewResult>> askPreview(AttachmentPreview preview);
    void forgetDropCopies();

    ChatScreenState *m_state;
    PreviewPrompt m_previewPrompt;
    FilePicker *m_filePicker = nullptr;
    LocationSource *m_locationSource = nullptr;
    // Dropped files' copies no upload took over; they go with the drop or the screen.
    QStringList m_dropCopies;
    bool m_dropBusy = false;
    bool m_locating = false;
};
