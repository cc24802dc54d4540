#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

// The client's only doorway to local files. Failures of the file system
// (missing file, no access, full disk) reach the caller as AppError with the
// system's reason; only ioFileDelete swallows them. The work runs on a worker
// thread and is awaited.
QCoro::Task<QString> getTempDirPath();
QCoro::Task<QByteArray> ioFileReadBytes(QString path);
// Creates or replaces the file and completes once the bytes are on disk.
QCoro::Task<void> ioFileWriteBytes(QString path, QByteArray bytes);
QCoro::Task<qint64> ioFileLength(QString path);
QCoro::Task<void> ioFileCopy(QString source, QString target);
QCoro::Task<bool> ioFileExists(QString path);
QCoro::Task<void> ioFileDelete(QString path);

// "file://" URLs become plain paths; anything else is returned as it is.
QString localPathFromReference(const QString &pathOrFileUrl);
