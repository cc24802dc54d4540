// Photos and files for ChatScreenState: picking, preparing and uploading
// with progress, paste, desktop drops and the current location.
#include "providers/chat_screen_state.h"

#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "platform/location_source.h"
#include "platform/permissions.h"
#include "services/api_exception.h"
#include "services/chat_outbox.h"
#include "services/chat_service.h"
#include "services/io_file_support_io.h"
#include "utils/image_compress.h"
#include "utils/logging.h"
#include "utils/private_temp_file.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {
const QString kDropKey = QStringLiteral("drop");

QString tooLargeText()
{
    return QStringLiteral("File too large (max 50 MB)");
}

QString unreadableText()
{
    return QStringLiteral("Could not read that file");
}

bool notEmpty(const std::optional<QByteArray> &bytes)
{
    return bytes && !bytes->isEmpty();
}

// A time stamp in microseconds that never repeats within the process, so
// two temporary copies never share a name.
QString uniqueStamp()
{
    return QString::number(-ChatScreenState::nextLocalId());
}

bool isOurTempFile(const QString &path)
{
    const QString dir = ChatScreenState::uploadTempDir();
    return !dir.isEmpty() && !path.isEmpty() && path.startsWith(dir + QLatin1Char('/'));
}

// A new file name in the private folder; throws when the folder is missing.
QString tempPathFor(const QString &prefix, const QString &name)
{
    const QString dir = ChatScreenState::uploadTempDir();
    if (dir.isEmpty())
        throw AppError(QStringLiteral("No temporary folder"));
    return dir + QLatin1Char('/') + prefix + uniqueStamp() + QLatin1Char('_') + ChatScreenState::safeFileName(name);
}

QString jpegName(const QString &name)
{
    static const QRegularExpression lastExtension(QStringLiteral("\\.[^.]+$"));
    QString out = name;
    out.remove(lastExtension);
    return out + QStringLiteral(".jpg");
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
    if (!image.save(&buffer, "PNG"))
        throw AppError(QStringLiteral("Could not encode the pasted picture"));
    return png;
}
} // namespace

// ---- Rules ----

bool ChatScreenState::looksLikeImage(const QString &name, bool preferred)
{
    if (preferred)
        return true;
    const QString n = name.toLower();
    for (const char *suffix : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".heic", ".heif"}) {
        if (n.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

bool ChatScreenState::looksLikeVideo(const QString &name)
{
    const QString n = name.toLower();
    for (const char *suffix : {".mp4", ".m4v", ".mov", ".mkv", ".avi", ".webm", ".3gp"}) {
        if (n.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

QString ChatScreenState::mimeForFilename(const QString &name)
{
    static const QList<std::pair<const char *, const char *>> table = {
        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},       {".png", "image/png"},
        {".webp", "image/webp"}, {".gif", "image/gif"},         {".heic", "image/heic"},
        {".heif", "image/heif"}, {".pdf", "application/pdf"},   {".zip", "application/zip"},
        {".txt", "text/plain"},  {".mp4", "video/mp4"},         {".m4v", "video/mp4"},
        {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
        {".webm", "video/webm"}, {".3gp", "video/3gpp"},
    };
    const QString n = name.toLower();
    for (const auto &[suffix, mime] : table) {
        if (n.endsWith(QLatin1String(suffix)))
            return QString::fromLatin1(mime);
    }
    return QStringLiteral("application/octet-stream");
}

QString ChatScreenState::captionBody(const QString &caption, const QString &fileName)
{
    const QString t = caption.trimmed();
    if (t.isEmpty() || t.compare(fileName, Qt::CaseInsensitive) == 0)
        return {};
    const bool hasSpace = std::any_of(t.cbegin(), t.cend(), [](QChar c) { return c.isSpace(); });
    if (!hasSpace && ChatMessage::looksLikeImageFilename(t))
        return {};
    return t;
}

QString ChatScreenState::friendlyUploadError(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QStringLiteral("Upload failed");
    const QString lower = t.toLower();
    if (!lower.contains(QLatin1String("failed to upload")) || lower.contains(QLatin1String("limit")) ||
        lower.contains(QLatin1String("mb")))
        return t;
    return QStringLiteral("Upload rejected by server (check size/type). ") + t;
}

QString ChatScreenState::friendlyPickerError(const QString &text)
{
    if (text.contains(QLatin1String("ENTITLEMENT")) || text.contains(QLatin1String("entitlement")))
        return QStringLiteral("File access is blocked — rebuild the app with file entitlements.");
    return QStringLiteral("Could not open the file picker");
}

QString ChatScreenState::friendlyLocationError(const QString &text)
{
    if (text.contains(QLatin1String("NSLocation")) || text.contains(QLatin1String("Permission definitions not found")) ||
        text.contains(QLatin1String("LOCATION_SERVICES")))
        return QStringLiteral("Location is unavailable — allow Location for YurnTesk in System Settings.");
    static const QRegularExpression platformHead(QStringLiteral("^PlatformException\\([^,]+,\\s*"));
    static const QRegularExpression platformTail(QStringLiteral(",\\s*null,\\s*null\\)$"));
    QString out = text;
    const qsizetype at = out.indexOf(QLatin1String("Exception: "));
    if (at >= 0)
        out.remove(at, 11);
    out.remove(platformHead);
    out.remove(platformTail);
    return out;
}

bool ChatScreenState::progressStepShows(double last, double p)
{
    return ChatOutbox::progressStepShows(last, p);
}

QString ChatScreenState::safeFileName(const QString &name)
{
    return PrivateTemp::safeFileName(name);
}

QString ChatScreenState::uploadTempDir()
{
    return PrivateTemp::dir();
}

// ---- Temporary copies ----

QHash<QString, QStringList> &ChatScreenState::tempFiles()
{
    if (!m_uploadTempFiles) {
        // What is still listed when the screen goes away can no longer be
        // retried, so it is deleted with the state.
        m_uploadTempFiles = std::shared_ptr<QHash<QString, QStringList>>(
            new QHash<QString, QStringList>, [](QHash<QString, QStringList> *files) {
                for (const QStringList &paths : std::as_const(*files)) {
                    for (const QString &p : paths)
                        QFile::remove(p);
                }
                delete files;
            });
    }
    return *m_uploadTempFiles;
}

void ChatScreenState::forgetTempFiles(const QString &clientKey)
{
    const QStringList paths = tempFiles().take(clientKey);
    for (const QString &p : paths)
        QFile::remove(p);
}

void ChatScreenState::releaseTempFile(const QString &path)
{
    for (QStringList &paths : tempFiles())
        paths.removeAll(path);
}

// ---- The attach sheet's rows ----

QCoro::Task<std::optional<AttachmentPreviewResult>> ChatScreenState::askPreview(AttachmentPreview preview)
{
    if (!m_previewPrompt)
        co_return std::nullopt;
    const PreviewPrompt prompt = m_previewPrompt;
    QCoro::Task<std::optional<AttachmentPreviewResult>> asked = prompt(preview);
    const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
    co_return result;
}

QCoro::Task<void> ChatScreenState::attachPicked(bool image)
{
    QPointer<ChatScreenState> self(this);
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
    if (!picked)
        co_return;

    std::optional<QByteArray> bytes = picked->bytes;
    const std::optional<QString> path = picked->path.isEmpty() ? std::nullopt : std::optional<QString>(picked->path);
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
    preview.filename = !picked->name.isEmpty() ? picked->name
                                               : (image ? QStringLiteral("photo.jpg") : QStringLiteral("file"));
    preview.isImage = image;
    preview.filePath = path;
    preview.bytes = bytes;
    preview.count = 1;
    QCoro::Task<std::optional<AttachmentPreviewResult>> asked = askPreview(preview);
    const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
    if (!self || !result)
        co_return;
    const std::optional<QByteArray> sendBytes = result->bytes;
    const QString caption = result->caption;
    const std::optional<QString> sendPath = result->filePath;
    const QString name = result->filename.value_or(picked->name);
    const bool hint = result->isImage;
    QCoro::Task<void> upload = uploadAttachment(sendBytes, caption, sendPath, name, hint);
    co_await std::move(upload);
}

// ---- Preparing and uploading ----

QCoro::Task<void> ChatScreenState::uploadAttachment(std::optional<QByteArray> bytes, QString caption,
                                                    std::optional<QString> filePath, QString fileName, bool imageHint)
{
    const std::optional<User> me = currentUser();
    if (!me)
        co_return;
    QPointer<ChatScreenState> self(this);

    std::optional<QString> path = filePath && !filePath->isEmpty() ? filePath : std::nullopt;
    const QString givenPath = path.value_or(QString());
    QString name = fileName;
    QStringList created; // temporary copies made here
    const auto dropTemps = [&] {
        for (const QString &p : std::as_const(created))
            QFile::remove(p);
        if (isOurTempFile(givenPath)) {
            releaseTempFile(givenPath);
            QFile::remove(givenPath);
        }
    };

    const bool imageTest = looksLikeImage(name, imageHint);
    if (imageTest) {
        try {
            QByteArray source = bytes.value_or(QByteArray());
            if (source.isEmpty() && path) {
                const QString from = *path;
                source = co_await ioFileReadBytes(from);
                if (!self)
                    co_return;
            }
            if (!source.isEmpty()) {
                const QByteArray jpeg = co_await ImageCompress::compressForChat(source);
                if (!self)
                    co_return;
                bytes = jpeg;
                name = jpegName(name);
                const QString target = tempPathFor(QStringLiteral("yt_"), QStringLiteral("photo.jpg"));
                co_await ioFileWriteBytes(target, jpeg);
                if (!self) {
                    QFile::remove(target);
                    co_return;
                }
                created.append(target);
                path = target;
            }
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Image compress skipped: ") + errorText(e);
        }
    }

    qint64 size = 0;
    if (notEmpty(bytes)) {
        size = bytes->size();
    } else if (path) {
        const QString of = *path;
        try {
            size = co_await ioFileLength(of);
        } catch (const std::exception &) {
            size = 0;
        }
        if (!self)
            co_return;
    }
    if (size > kUploadLimit) {
        dropTemps();
        Q_EMIT snack(tooLargeText());
        co_return;
    }
    if (size <= 0 && !path && !notEmpty(bytes)) {
        dropTemps();
        Q_EMIT snack(unreadableText());
        co_return;
    }

    const bool isImage = looksLikeImage(name, imageTest);
    const bool isVideo = !isImage && looksLikeVideo(name);
    const QString mime = isImage ? QStringLiteral("image/jpeg") : mimeForFilename(name);
    const QString type = isImage ? QStringLiteral("image") : (isVideo ? QStringLiteral("video") : QStringLiteral("file"));
    const QString body = captionBody(caption, name);
    if (!m_outbox)
        co_return;

    if (!path && notEmpty(bytes)) {
        try {
            const QString target = tempPathFor(QStringLiteral("yt_"), name);
            const QByteArray data = *bytes;
            co_await ioFileWriteBytes(target, data);
            if (!self) {
                QFile::remove(target);
                co_return;
            }
            created.append(target);
            path = target;
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Attachment temp write failed: ") + errorText(e);
        }
    }

    // The copy that the upload (or its retry) still reads goes with the send.
    const QString finalPath = path.value_or(QString());
    std::shared_ptr<ScopedTempFile> kept;
    for (const QString &p : std::as_const(created)) {
        if (p == finalPath)
            kept = std::make_shared<ScopedTempFile>(p);
        else
            QFile::remove(p);
    }
    if (isOurTempFile(givenPath)) {
        releaseTempFile(givenPath);
        if (givenPath == finalPath)
            kept = std::make_shared<ScopedTempFile>(givenPath);
        else
            QFile::remove(givenPath);
    }

    OutboxSend send;
    send.kind = OutboxSend::Kind::Attachment;
    send.conversationId = m_args.conversationId;
    send.body = body;
    send.filePath = path;
    send.bytes = bytes;
    send.fileName = name;
    send.mime = mime;
    send.type = type;
    if (size > 0)
        send.size = size;
    send.tempCopy = kept;
    const ChatMessage local = *m_outbox->add(send, *me);
    const QString key = local.clientKey().value_or(QString());

    QList<ChatMessage> list = m_messages;
    list.append(local);
    setMessages(dedupeMessages(list));
    requestScrollToBottom(false);

    QCoro::Task<void> attempt = deliverAttachment(key);
    co_await std::move(attempt);
}

QCoro::Task<void> ChatScreenState::deliverAttachment(QString clientKey)
{
    QPointer<ChatScreenState> self(this);
    QCoro::Task<OutboxOutcome> delivery = m_outbox->deliver(clientKey);
    const OutboxOutcome outcome = co_await std::move(delivery);
    if (!self)
        co_return;
    const qint64 localId = outcome.localId;
    if (outcome.sent) {
        showConfirmed(localId, *outcome.sent, clientKey);
        co_return;
    }
    if (outcome.chatLocked) {
        const bool unlocked = co_await promptUnlockAndRetry();
        if (!self)
            co_return;
        if (unlocked) {
            QCoro::Task<void> again = retryFailedAttachment(localId, clientKey);
            co_await std::move(again);
            co_return;
        }
    }
    if (showFailed(localId, clientKey))
        Q_EMIT failedUploadSnack(localId, clientKey, friendlyUploadError(outcome.failure));
}

QCoro::Task<void> ChatScreenState::retryFailedAttachment(qint64 localId, QString clientKey)
{
    if (!m_outbox || !m_outbox->has(clientKey) || m_outbox->inFlight(clientKey))
        co_return;
    ChatMessageChanges pending;
    pending.sendStatus = MessageSendStatus::pending;
    pending.uploadProgress = 0.0;
    changeLocalCopies(localId, clientKey, pending);
    QCoro::Task<void> attempt = deliverAttachment(clientKey);
    co_await std::move(attempt);
}

QHash<QString, PendingAttachmentUpload> ChatScreenState::pendingAttachmentUploads() const
{
    QHash<QString, PendingAttachmentUpload> out;
    if (!m_outbox)
        return out;
    for (const QString &key : m_outbox->keys(m_args.conversationId, OutboxSend::Kind::Attachment)) {
        const std::optional<OutboxSend> send = m_outbox->send(key);
        PendingAttachmentUpload record;
        record.filePath = send->filePath;
        record.bytes = send->bytes;
        record.filename = send->fileName;
        record.mime = send->mime;
        record.body = send->body;
        record.isImage = send->type == QLatin1String("image");
        record.type = send->type;
        out.insert(key, record);
    }
    return out;
}

// ---- Paste ----

QCoro::Task<void> ChatScreenState::handleComposerPaste()
{
    QPointer<ChatScreenState> self(this);
    if (m_canPost) {
        QByteArray png;
        try {
            png = clipboardPng();
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Paste image check failed: ") + errorText(e);
        }
        if (!png.isEmpty()) {
            AttachmentPreview preview;
            preview.filename =
                QStringLiteral("paste-") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".png");
            preview.isImage = true;
            preview.bytes = png;
            preview.count = 1;
            QCoro::Task<std::optional<AttachmentPreviewResult>> asked = askPreview(preview);
            const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
            if (!self || !result)
                co_return;
            const std::optional<QByteArray> bytes = result->bytes ? result->bytes : std::optional<QByteArray>(png);
            const QString name = result->filename.value_or(QStringLiteral("paste.png"));
            // Started, not awaited: pastes may overlap with other uploads.
            uploadAttachment(bytes, result->caption, result->filePath, name, true);
            co_return;
        }
    }
    const QString text = Clipboard::instance().text();
    if (!text.isEmpty())
        Q_EMIT pasteTextRequested(text);
}

// ---- Desktop drop ----

QCoro::Task<std::optional<DroppedChatFile>> ChatScreenState::materializeDroppedFile(DroppedItem item)
{
    QPointer<ChatScreenState> self(this);
    const QString rawPath = item.path.trimmed();
    QString name = item.name.trimmed();
    if (name.isEmpty())
        name = rawPath.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
    if (name.isEmpty())
        co_return std::nullopt;
    std::optional<QString> path = rawPath.isEmpty() ? std::nullopt : std::optional<QString>(rawPath);
    const bool isImage = looksLikeImage(name);
    std::optional<QByteArray> bytes = item.bytes;

    if (path && !item.fromPromise) {
        const QString source = *path;
        try {
            const QString target = tempPathFor(QStringLiteral("yt_drop_"), name);
            co_await ioFileCopy(source, target);
            if (!self) {
                QFile::remove(target);
                co_return std::nullopt;
            }
            tempFiles()[kDropKey].append(target);
            path = target;
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Drop file copy failed: ") + errorText(e);
            path.reset();
        }
        if (!self)
            co_return std::nullopt;
    }
    if (!path && notEmpty(bytes)) {
        try {
            const QString target = tempPathFor(QStringLiteral("yt_drop_"), name);
            const QByteArray data = *bytes;
            co_await ioFileWriteBytes(target, data);
            if (!self) {
                QFile::remove(target);
                co_return std::nullopt;
            }
            tempFiles()[kDropKey].append(target);
            path = target;
        } catch (const std::exception &e) {
            qCDebug(lcChat).noquote() << QStringLiteral("Drop temp write failed: ") + errorText(e);
        }
        if (!self)
            co_return std::nullopt;
    }
    if (isImage && !notEmpty(bytes) && path) {
        const QString from = *path;
        try {
            bytes = co_await ioFileReadBytes(from);
        } catch (const std::exception &) {
            bytes.reset();
        }
        if (!self)
            co_return std::nullopt;
    }
    if (!path && !notEmpty(bytes))
        co_return std::nullopt;
    DroppedChatFile file;
    file.path = path;
    file.bytes = bytes;
    file.name = name;
    file.isImage = isImage;
    co_return file;
}

QCoro::Task<void> ChatScreenState::handleDesktopDrop(QList<DroppedItem> items)
{
    items.removeIf([](const DroppedItem &i) { return i.isDirectory; });
    if (!m_canPost || items.isEmpty() || m_dropBusy)
        co_return;
    QPointer<ChatScreenState> self(this);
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
            if (file)
                files.append(*file);
        }
        if (files.isEmpty()) {
            Q_EMIT snack(QStringLiteral("Could not read dropped file(s)"));
        } else {
            AttachmentPreview preview;
            preview.filename = files.constFirst().name;
            preview.isImage = std::all_of(files.cbegin(), files.cend(), [](const DroppedChatFile &f) { return f.isImage; });
            preview.filePath = files.constFirst().path;
            preview.bytes = files.constFirst().bytes;
            preview.count = int(files.size());
            QCoro::Task<std::optional<AttachmentPreviewResult>> asked = askPreview(preview);
            const std::optional<AttachmentPreviewResult> result = co_await std::move(asked);
            if (!self)
                co_return;
            if (result) {
                const QString caption = result->caption;
                // One after another, the caption with the first file only.
                for (qsizetype i = 0; i < files.size(); ++i) {
                    const DroppedChatFile f = files.at(i);
                    const QString text = i == 0 ? caption : QString();
                    QCoro::Task<void> upload = uploadAttachment(f.bytes, text, f.path, f.name, f.isImage);
                    co_await std::move(upload);
                    if (!self)
                        co_return;
                }
            }
        }
    } catch (const std::exception &e) {
        qCWarning(lcChat).noquote() << QStringLiteral("Drop failed: ") + errorText(e);
    }
    if (!self)
        co_return;
    // Copies no upload took over (a cancelled preview, a refused file).
    forgetTempFiles(kDropKey);
    m_dropBusy = false;
    Q_EMIT changed();
}

// ---- Location ----

QCoro::Task<void> ChatScreenState::shareCurrentLocation()
{
    QPointer<ChatScreenState> self(this);
    LocationSource &source = m_locationSource ? *m_locationSource : LocationSource::instance();
    std::optional<GeoFix> fix;
    std::optional<QString> failure;
    try {
        if (!source.servicesEnabled())
            throw AppError(QStringLiteral("Turn on Location Services in Settings"));
        const Permissions::Kind kind = Permissions::Kind::Location;
        const Permissions::Status status = co_await Permissions::instance().request(kind);
        if (!self)
            co_return;
        if (status != Permissions::Status::Granted)
            throw AppError(QStringLiteral("Location permission denied — allow in Settings"));
        const int limitMs = 25000;
        fix = co_await source.currentPosition(limitMs);
    } catch (const std::exception &e) {
        failure = friendlyLocationError(errorText(e));
    }
    if (!self)
        co_return;
    if (failure || !m_outbox) {
        Q_EMIT snack(failure.value_or(QString()));
        co_return;
    }

    OutboxSend send;
    send.kind = OutboxSend::Kind::Location;
    send.conversationId = m_args.conversationId;
    send.latitude = fix->latitude;
    send.longitude = fix->longitude;
    send.accuracy = fix->accuracy;
    const QString key = m_outbox->add(send, currentUser().value_or(User()))->clientKey().value_or(QString());
    QCoro::Task<OutboxOutcome> delivery = m_outbox->deliver(key);
    const OutboxOutcome outcome = co_await std::move(delivery);
    if (!self)
        co_return;
    if (!outcome.sent) {
        Q_EMIT snack(outcome.refused ? outcome.failure : friendlyLocationError(outcome.failure));
        co_return;
    }
    const qint64 id = outcome.sent->id();
    if (std::none_of(m_messages.cbegin(), m_messages.cend(), [&](const ChatMessage &m) { return m.id() == id; })) {
        QList<ChatMessage> list = m_messages;
        list.append(*outcome.sent);
        setMessages(list);
    }
    ackOwnSend(id);
    requestScrollToBottom(false);
}
