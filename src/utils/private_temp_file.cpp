/*
 * Keeps temporary copies in one folder made on first use. newPath() builds a name in that folder
 * without creating the file, owns() tests a path against the folder, and ScopedTempFile removes
 * the file whose path it holds. dir() and newPath() report failure as an empty string, so callers
 * must test for it.
 */
#include "utils/private_temp_file.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace PrivateTemp {

QString dir()
{
    // Created once per process with owner-only access and a name of its
    // own, so other users can neither read the copies nor plant files.
    static std::unique_ptr<QTemporaryDir> folder;
    // A folder that vanished while the process runs is replaced by a new one; paths given out
    // before then no longer pass owns().
    if (folder && folder->isValid() && QDir(folder->path()).exists())
        return folder->path();
    const QString base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (base.isEmpty())
        return {};
    auto created = std::make_unique<QTemporaryDir>(base + QStringLiteral("/yt_uploads_XXXXXX"));
    if (!created->isValid())
        return {};
    QFile::setPermissions(created->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    folder = std::move(created);
    return folder->path();
}

QString safeFileName(const QString &name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.\\-]+"));
    QString out = name;
    out.replace(unsafe, QStringLiteral("_"));
    if (out.size() > 120)
        out = out.right(120);
    return out;
}

QString newPath(const QString &prefix, const QString &name)
{
    const QString folder = dir();
    if (folder.isEmpty())
        return {};
    // Time plus a process-wide counter: two copies never share a name.
    static QAtomicInteger<quint64> counter;
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('-')
                          + QString::number(counter.fetchAndAddRelaxed(1));
    return folder + QLatin1Char('/') + prefix + stamp + QLatin1Char('_') + safeFileName(name);
}

bool owns(const QString &path)
{
    const QString folder = dir();
    // The added slash keeps a sibling folder whose name merely begins the same from matching, and
    // "/../" is refused because such a path can lead out despite its prefix.
    return !folder.isEmpty() && !path.isEmpty() && !path.contains(QStringLiteral("/../"))
           && path.startsWith(folder + QLatin1Char('/'));
}

} // namespace PrivateTemp

ScopedTempFile::~ScopedTempFile()
{
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

ScopedTempFile &ScopedTempFile::operator=(ScopedTempFile &&other) noexcept
{
    // Assigning an object to itself must not delete its file. Otherwise the file held so far is
    // removed before the other path is taken over.
    if (this != &other) {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
        m_path = other.release();
    }
    return *this;
}

QString ScopedTempFile::release()
{
    QString out;
    out.swap(m_path);
    return out;
}
