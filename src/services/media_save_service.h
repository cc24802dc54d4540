#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

class ChatMessage;

// Copies a message's attachment into the user's Downloads folder under a
// safe name, never over an existing file. Holds no state: its operations
// never touch the object after they start, so it may go while one runs.
class MediaSaveService {
public:
    // Completes once the file is on disk.
    QCoro::Task<void> saveMessage(ChatMessage message);
    // The full path of the written file.
    QCoro::Task<QString> saveToDownloads(QByteArray bytes, QString wantedName);
    static QString savedMessageFor(const ChatMessage &message);

    // The wanted name made safe for the file system; a blank one becomes
    // "yurntesk_" and `nowMs`.
    static QString safeFileName(const QString &wanted, qint64 nowMs);
    // The platform's Downloads folder (or "Downloads" in the documents
    // folder), created when missing, unless a folder was set.
    static QString downloadsFolder();
    // Tests put saved files into their own folder; empty goes back.
    static void setDownloadsFolder(const QString &path);
};
