#pragma once

#include "models/dropped_item.h"
#include "chat/chat_outbox.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

// One dropped item made readable.
struct DroppedChatFile {
    std::optional<QString> path;
    std::optional<QByteArray> bytes;
    QString name;
    bool isImage = false;
};

// What a photo or file send needs before it goes to the outbox: the rules
// for names and types, the compressed copy of a picture and the private
// temporary copy the upload (and its retry) reads. Nothing here depends on a
// screen: a preparation runs to its end and its copies go with its result.
namespace ChatUploads {

constexpr qint64 kUploadLimit = 52428800;

bool looksLikeImage(const QString &name, bool preferred = false);
bool looksLikeVideo(const QString &name);
QString mimeForFilename(const QString &name);
QString captionBody(const QString &caption, const QString &fileName);
QString friendlyUploadError(const QString &text);
QString friendlyPickerError(const QString &text);
QString friendlyLocationError(const QString &text);
QString tooLargeText();
QString unreadableText();

// A send ready for the outbox (its conversation still to be set), or why not.
struct Prepared {
    std::optional<OutboxSend> send;
    QString refusal; // shown as a snack bar; empty with a send
};
// Pictures become a compressed JPEG; everything is read from a private copy.
// A `filePath` inside the private folder is taken over: kept for the upload
// or deleted.
QCoro::Task<Prepared> prepare(std::optional<QByteArray> bytes, QString caption, std::optional<QString> filePath,
                              QString fileName, bool imageHint);

// A dropped item as a readable file: a private copy of a local path, or the
// item's bytes written to one. `copies` gets the private copies made.
QCoro::Task<std::optional<DroppedChatFile>> materializeDrop(DroppedItem item, QStringList *copies);

} // namespace ChatUploads
