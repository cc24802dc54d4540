/*
 * Gives coroutines access to local files. Reading, writing and copying run on a pool thread, which
 * fills an Outcome with a value or an error text; the awaiting coroutine passes it to unwrap,
 * which returns the value or throws AppError. The length, existence and delete calls are short and
 * run directly on the calling thread.
 */
#include "platform/local_files.h"

#include "platform/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent>

#include <QCoroFuture>

#include <unistd.h>

namespace {
// Worker results carry the error text back; exceptions stay on the UI thread.
template <typename T>
struct Outcome {
    T value{};
    // A null string means success. failure() always returns text, so a failed result is never
    // null.
    QString error;
};

template <typename T>
T unwrap(Outcome<T> outcome)
{
    if (!outcome.error.isNull())
        throw AppError(outcome.error);
    return std::move(outcome.value);
}

QString failure(const QString &what, const QString &path, const QString &reason)
{
    return what + QStringLiteral(": ") + path + QStringLiteral(" (") + reason + QLatin1Char(')');
}
} // namespace

QString localPathFromReference(const QString &pathOrFileUrl)
{
    if (pathOrFileUrl.startsWith(QLatin1String("file://")))
        return QUrl(pathOrFileUrl).toLocalFile();
    return pathOrFileUrl;
}

QCoro::Task<QString> getTempDirPath()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (dir.isEmpty())
        throw AppError(QStringLiteral("No temporary folder"));
    co_return dir;
}

QCoro::Task<QByteArray> ioFileReadBytes(QString path)
{
    // The path is captured by copy, so the worker does not depend on the coroutine's frame while
    // it runs.
    auto future = QtConcurrent::run([path] {
        Outcome<QByteArray> out;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            out.error = failure(QStringLiteral("Cannot open file"), path, file.errorString());
            return out;
        }
        out.value = file.readAll();
        // readAll() has no error result of its own, so only error() tells a broken read from a
        // short file.
        if (file.error() != QFileDevice::NoError)
            out.error = failure(QStringLiteral("Cannot read file"), path, file.errorString());
        return out;
    });
    auto outcome = co_await future;
    co_return unwrap(std::move(outcome));
}

QCoro::Task<void> ioFileWriteBytes(QString path, QByteArray bytes)
{
    auto future = QtConcurrent::run([path, bytes] {
        Outcome<bool> out;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.error = failure(QStringLiteral("Cannot write file"), path, file.errorString());
            return out;
        }
        // The order matters: flush() hands QFile's buffer to the system, and only then can fsync()
        // force those bytes to disk.
        if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
            out.error = failure(QStringLiteral("Cannot write file"), path, file.errorString());
            return out;
        }
        out.value = true;
        return out;
    });
    auto outcome = co_await future;
    unwrap(std::move(outcome));
}

QCoro::Task<qint64> ioFileLength(QString path)
{
    const QFileInfo info(path);
    // A folder is refused like a missing file.
    if (!info.exists() || !info.isFile())
        throw AppError(failure(QStringLiteral("Cannot read file length"), path, QStringLiteral("No such file")));
    co_return info.size();
}

QCoro::Task<void> ioFileCopy(QString source, QString target)
{
    auto future = QtConcurrent::run([source, target] {
        Outcome<bool> out;
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly)) {
            out.error = failure(QStringLiteral("Cannot copy file"), source, in.errorString());
            return out;
        }
        QFile dst(target);
        if (!dst.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.error = failure(QStringLiteral("Cannot copy file"), target, dst.errorString());
            return out;
        }
        // A fixed block keeps memory use independent of the file's size: 100000 bytes go as 65536
        // and 34464, then a read of 0 ends the loop.
        char buffer[65536];
        for (;;) {
            const qint64 n = in.read(buffer, sizeof buffer);
            if (n < 0 || (n > 0 && dst.write(buffer, n) != n)) {
                out.error = failure(QStringLiteral("Cannot copy file"), target, dst.errorString());
                return out;
            }
            if (n == 0)
                break;
        }
        out.value = true;
        return out;
    });
    auto outcome = co_await future;
    unwrap(std::move(outcome));
}

QCoro::Task<bool> ioFileExists(QString path)
{
    co_return QFileInfo(path).isFile();
}

QCoro::Task<void> ioFileDelete(QString path)
{
    // The result of remove() is ignored, so a missing file, a folder or a refused removal ends
    // quietly.
    if (QFileInfo(path).isFile())
        QFile::remove(path);
    co_return;
}
