#pragma once

#include <QString>

// Temporary copies of what the user uploads (attachments, group and profile
// photos). They live in one folder per process that only this user can open,
// under names nobody can guess, and each copy is deleted in every outcome.
namespace PrivateTemp {

// The folder (mode 0700, removed when the process ends); empty when the
// system has no writable temporary location.
QString dir();

// A new, unused path in dir() ending in a file-system-safe form of `name`;
// empty when dir() is empty.
QString newPath(const QString &prefix, const QString &name);

// True for a path inside dir(), so code only ever deletes its own copies.
bool owns(const QString &path);

// `name` with everything but letters, digits, '_', '.' and '-' replaced,
// at most 120 characters (the tail, where the extension is, is kept).
QString safeFileName(const QString &name);

} // namespace PrivateTemp

// Deletes its file when it goes out of scope, unless release() was called.
class ScopedTempFile {
public:
    ScopedTempFile() = default;
    explicit ScopedTempFile(QString path) : m_path(std::move(path)) {}
    ~ScopedTempFile();
    ScopedTempFile(ScopedTempFile &&other) noexcept : m_path(other.release()) {}
    ScopedTempFile &operator=(ScopedTempFile &&other) noexcept;
    ScopedTempFile(const ScopedTempFile &) = delete;
    ScopedTempFile &operator=(const ScopedTempFile &) = delete;

    const QString &path() const { return m_path; }
    bool isEmpty() const { return m_path.isEmpty(); }
    // Hands the file over; it is no longer deleted here.
    QString release();

private:
    QString m_path;
};
