#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <utility>

class ChatMessage;
class MediaCacheService;

// Copies a message's attachment into the user's Downloads folder under a
// safe name, never over an existing file. Its operations never touch the
// object after they start, so it may go while one runs.
class MediaSaveService {
public:
    // Saves into this folder (empty: the platform's Downloads folder).
    // Reads the media through `cache`, which must outlive the saves.
    explicit MediaSaveService(MediaCacheService &cache, QString downloadsFolder = {})
        : m_cache(cache)
        , m_downloadsFolder(std::move(downloadsFolder))
    {
    }

    // Completes once the file is on disk.
    QCoro::Task<void> saveMessage(ChatMessage message);
    // The full path of the written file.
    QCoro::Task<QString> saveToDownloads(QByteArray bytes, QString wantedName);
    static QString savedMessageFor(const ChatMessage &message);

    // The wanted name made safe for the file system; a blank one becomes
    // "yurntesk_" and `nowMs`.
    static QString safeFileName(const QString &wanted, qint64 nowMs);
    // The chosen folder, else the platform's Downloads folder (or
    // "Downloads" in the documents folder), created when missing.
    static QString downloadsFolder(const QString &chosen = {});

private:
    MediaCacheService &m_cache;
    QString m_downloadsFolder;
};
