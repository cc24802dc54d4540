/*
 * Turns a picked or dropped file into something the chat can send. A drop is first made readable
 * by materializeDrop; prepare then compresses a picture, measures the result against the upload
 * limit, makes sure there is a file to read where it can, and fills an OutboxSend. The name tests
 * decide kind and MIME type for both. Failures of single file steps are caught and logged or
 * passed over, so that the next source, path or bytes, can still serve. The remaining functions
 * reword raw error texts for the user.
 */
#include "chat/chat_uploads.h"

#include "net/api_exception.h"
#include "platform/local_files.h"
#include "utils/image_compress.h"
#include "utils/logging.h"
#include "utils/private_temp_file.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

namespace ChatUploads {
namespace {
// A missing array and an empty one count the same: no content.
bool notEmpty(const std::optional<QByteArray> &bytes)
{
    return bytes && !bytes->isEmpty();
}

// A new file name in the private folder; throws when the folder is missing.
QString tempPathFor(const QString &prefix, const QString &name)
{
    const QString path = PrivateTemp::newPath(prefix, name);
    if (path.isEmpty())
        throw AppError(QStringLiteral("No temporary folder"));
    return path;
}

// Only the last extension goes, so "a.b.png" gives "a.b.jpg"; a name without one, such as "photo",
// gives "photo.jpg".
QString jpegName(const QString &name)
{
    static const QRegularExpression lastExtension(QStringLiteral("\\.[^.]+$"));
    QString out = name;
    out.remove(lastExtension);
    return out + QStringLiteral(".jpg");
}
} // namespace

QString tooLargeText()
{
    return QStringLiteral("File too large (max 50 MB)");
}

QString unreadableText()
{
    return QStringLiteral("Could not read that file");
}

bool looksLikeImage(const QString &name, bool preferred)
{
    // The caller's hint wins over the name, so a picture with no known extension still counts as
    // one.
    if (preferred)
        return true;
    const QString n = name.toLower();
    for (const char *suffix : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".heic", ".heif"}) {
        if (n.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

bool looksLikeVideo(const QString &name)
{
    const QString n = name.toLower();
    for (const char *suffix : {".mp4", ".m4v", ".mov", ".mkv", ".avi", ".webm", ".3gp"}) {
        if (n.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

// The first matching suffix decides, whatever its case: "Clip.MOV" gives "video/quicktime". A name
// that matches none is sent as plain binary data.
QString mimeForFilename(const QString &name)
{
    static const QList<std::pair<const char *, const char *>> table = {
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".png", "image/png"},
        {".webp", "image/webp"},     {".gif", "image/gif"},        {".heic", "image/heic"},
        {".heif", "image/heif"},     {".pdf", "application/pdf"},  {".zip", "application/zip"},
        {".txt", "text/plain"},      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
        {".webm", "video/webm"},     {".3gp", "video/3gpp"},
    };
    const QString n = name.toLower();
    for (const auto &[suffix, mime] : table) {
        if (n.endsWith(QLatin1String(suffix)))
            return QString::fromLatin1(mime);
    }
    return QStringLiteral("application/octet-stream");
}

// Drops a caption that only repeats a file name. With the file "cat.png", the caption " Cat.PNG "
// gives an empty body.
QString captionBody(const QString &caption, const QString &fileName)
{
    const QString t = caption.trimmed();
    if (t.isEmpty() || t.compare(fileName, Qt::CaseInsensitive) == 0)
        return {};
    // A single word that reads as an image file name is dropped even when it differs from this
    // file's name. Text with a space inside, such as "see cat.jpg", is kept.
    const bool hasSpace = std::any_of(t.cbegin(), t.cend(), [](QChar c) { return c.isSpace(); });
    if (!hasSpace && ChatMessage::looksLikeImageFilename(t))
        return {};
    return t;
}

QString friendlyUploadError(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QStringLiteral("Upload failed");
    const QString lower = t.toLower();
    // Only a bare "failed to upload" gets the hint about size and type. A text that already
    // mentions a limit or megabytes passes through trimmed.
    if (!lower.contains(QLatin1String("failed to upload")) || lower.contains(QLatin1String("limit"))
        || lower.contains(QLatin1String("mb")))
        return t;
    return QStringLiteral("Upload rejected by server (check size/type). ") + t;
}

QString friendlyPickerError(const QString &text)
{
    if (text.contains(QLatin1String("ENTITLEMENT")) || text.contains(QLatin1String("entitlement")))
        return QStringLiteral("File access is blocked — rebuild the app with file entitlements.");
    return QStringLiteral("Could not open the file picker");
}

QString friendlyLocationError(const QString &text)
{
    if (text.contains(QLatin1String("NSLocation")) || text.contains(QLatin1String("Permission definitions not found"))
        || text.contains(QLatin1String("LOCATION_SERVICES")))
        return QStringLiteral("Location is unavailable — allow Location for YurnTesk in System Settings.");
    static const QRegularExpression platformHead(QStringLiteral("^PlatformException\\([^,]+,\\s*"));
    static const QRegularExpression platformTail(QStringLiteral(",\\s*null,\\s*null\\)$"));
    QString out = text;
    // Goes before the anchored pattern below, which matches only at the very start: in "Exception:
    // PlatformException(code, No signal, null, null)" this cut of 11 characters brings the
    // platform wrapper to the front, and the two patterns then leave "No signal".
    const qsizetype at = out.indexOf(QLatin1String("Exception: "));
    if (at >= 0)
        out.remove(at, 11);
    out.remove(platformHead);
    out.remove(platformTail);
    return out;
}

// The arguments are taken by value because the coroutine suspends at file reads and writes, and
// references could outlive what they refer to.
QCoro::Task<Prepared> prepare(std::optional<QByteArray> bytes, QString caption, std::optional<QString> filePath,
                              QString fileName, bool imageHint)
{
    std::optional<QString> path = filePath && !filePath->isEmpty() ? filePath : std::nullopt;
    // Every private copy in play, the given one included; the one the upload
    // reads is handed to the send, the rest go when this returns.
    QList<std::shared_ptr<ScopedTempFile>> copies;
    if (path && PrivateTemp::owns(*path))
        copies.append(std::make_shared<ScopedTempFile>(*path));
    QString name = fileName;

    const bool imageTest = looksLikeImage(name, imageHint);
    if (imageTest) {
        try {
            QByteArray source = bytes.value_or(QByteArray());
            // Bytes already in memory are preferred; the file is read only when there are none.
            if (source.isEmpty() && path)
                source = co_await ioFileReadBytes(*path);
            if (!source.isEmpty()) {
                const QByteArray jpeg = co_await ImageCompress::compressForChat(source);
                bytes = jpeg;
                name = jpegName(name);
                const QString target = tempPathFor(QStringLiteral("yt_"), QStringLiteral("photo.jpg"));
                // Registered before the write, so a file left half written by a failure is cleaned
                // up too.
                copies.append(std::make_shared<ScopedTempFile>(target));
                co_await ioFileWriteBytes(target, jpeg);
                path = target;
            }
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Image compress skipped: ") + errorText(e);
        }
    }

    // Measured after compression, so a large photo is judged by its JPEG, not by the original.
    qint64 size = 0;
    if (notEmpty(bytes)) {
        size = bytes->size();
    } else if (path) {
        try {
            size = co_await ioFileLength(*path);
        } catch (const std::exception &) {
            // An unknown length doesn't refuse the send: the path is still there, and the size is
            // simply left unset below.
            size = 0;
        }
    }
    // The limit, 50 × 1024 × 1024 bytes, is itself allowed; one byte more is refused.
    if (size > kUploadLimit)
        co_return Prepared{std::nullopt, tooLargeText()};
    if (size <= 0 && !path && !notEmpty(bytes))
        co_return Prepared{std::nullopt, unreadableText()};

    // Content that exists only in memory gets a file here. If the write fails, the path stays
    // empty and the send carries the bytes alone.
    if (!path && notEmpty(bytes)) {
        try {
            const QString target = tempPathFor(QStringLiteral("yt_"), name);
            copies.append(std::make_shared<ScopedTempFile>(target));
            co_await ioFileWriteBytes(target, *bytes);
            path = target;
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Attachment temp write failed: ") + errorText(e);
        }
    }

    // Passing the earlier result as the hint keeps a picture a picture whatever its name is by
    // now. The image test comes first, so a hinted file named "x.mp4" is not a video.
    const bool isImage = looksLikeImage(name, imageTest);
    const bool isVideo = !isImage && looksLikeVideo(name);
    OutboxSend send;
    send.kind = OutboxSend::Kind::Attachment;
    send.body = captionBody(caption, name);
    send.filePath = path;
    send.bytes = bytes;
    send.fileName = name;
    send.mime = isImage ? QStringLiteral("image/jpeg") : mimeForFilename(name);
    send.type = isImage ? QStringLiteral("image") : (isVideo ? QStringLiteral("video") : QStringLiteral("file"));
    if (size > 0)
        send.size = size;
    // The copy that the upload (or its retry) still reads goes with the send.
    for (const std::shared_ptr<ScopedTempFile> &copy : std::as_const(copies)) {
        // Matched by path: when a JPEG has replaced a given private file, only the JPEG's copy
        // goes with the send.
        if (path && copy->path() == *path)
            send.tempCopy = copy;
    }
    co_return Prepared{send, QString()};
}

// `copies` must stay valid until the task ends, as it is filled between suspensions. It holds
// plain paths, and nothing here deletes those files.
QCoro::Task<std::optional<DroppedChatFile>> materializeDrop(DroppedItem item, QStringList *copies)
{
    const QString rawPath = item.path.trimmed();
    QString name = item.name.trimmed();
    // Both separators are split on, so "C:\pics\a.png" gives "a.png". A path ending in a separator
    // gives no name, and the item is dropped.
    if (name.isEmpty())
        name = rawPath.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
    if (name.isEmpty())
        co_return std::nullopt;
    std::optional<QString> path = rawPath.isEmpty() ? std::nullopt : std::optional<QString>(rawPath);
    const bool isImage = looksLikeImage(name);
    std::optional<QByteArray> bytes = item.bytes;

    // A promised file is used where it lies, without a second copy.
    if (path && !item.fromPromise) {
        try {
            const QString target = tempPathFor(QStringLiteral("yt_drop_"), name);
            // Listed before the copy starts, so the caller learns of the target even when copying
            // fails partway.
            copies->append(target);
            co_await ioFileCopy(*path, target);
            path = target;
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Drop file copy failed: ") + errorText(e);
            // Clearing the path lets the item's own bytes, if it has any, be tried next.
            path.reset();
        }
    }
    if (!path && notEmpty(bytes)) {
        try {
            const QString target = tempPathFor(QStringLiteral("yt_drop_"), name);
            copies->append(target);
            co_await ioFileWriteBytes(target, *bytes);
            path = target;
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Drop temp write failed: ") + errorText(e);
        }
    }
    // Only pictures are loaded into memory; other files are left to be read from their path. A
    // failed read still returns the picture by path.
    if (isImage && !notEmpty(bytes) && path) {
        try {
            bytes = co_await ioFileReadBytes(*path);
        } catch (const std::exception &) {
            bytes.reset();
        }
    }
    if (!path && !notEmpty(bytes))
        co_return std::nullopt;
    co_return DroppedChatFile{path, bytes, name, isImage};
}

} // namespace ChatUploads
