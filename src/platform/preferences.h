#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Typed key-value store. Values come back as the type they were written with,
// also in a later process: the file keeps JSON types, not strings.
// An empty file path keeps everything in memory (tests).
// Reads see a write at once; the file follows a moment later in one atomic
// write for a burst of changes, and at flush(), at quit and at destruction.
class Preferences {
public:
    explicit Preferences(QString filePath = {});
    ~Preferences();
    Preferences(const Preferences &) = delete;
    Preferences &operator=(const Preferences &) = delete;

    // The process-wide store; the first call opens the file under the
    // application config folder unless a store was installed before.
    static Preferences &instance();
    // Tests install their own store; the caller keeps ownership.
    static void setInstance(Preferences *prefs);

    std::optional<QString> getString(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;
    bool contains(const QString &key) const;

    // Writes report whether the store took them; callers may ignore that.
    bool setString(const QString &key, const QString &value);
    bool setInt(const QString &key, qint64 value);
    bool setDouble(const QString &key, double value);
    bool setBool(const QString &key, bool value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);

    // Writes what is pending now; false when the file could not be written
    // (it is tried again at the next flush).
    bool flush();
    // Reads the file again (another process may have written it), after
    // writing what this process still holds.
    void reload();

    // Makes every write fail, as a full disk would (tests).
    void setFailWrites(bool fail) { m_failWrites = fail; }
    // How long a write waits for the ones that follow it.
    void setFlushDelay(std::chrono::milliseconds delay) { m_flushDelay = delay; }
    // Tests: sees each file write once its bytes are out and before they
    // replace the file; false abandons it there, as a crash would.
    using WriteHook = std::function<bool(const QByteArray &content)>;
    void setWriteHook(WriteHook hook) { m_writeHook = std::move(hook); }
    const QString &filePath() const { return m_path; }

private:
    bool put(const QString &key, const QJsonValue &value);
    void scheduleFlush();

    QString m_path;
    QHash<QString, QJsonValue> m_values;
    bool m_failWrites = false;
    bool m_dirty = false;
    bool m_flushScheduled = false;
    bool m_quitHooked = false;
    std::chrono::milliseconds m_flushDelay{250};
    WriteHook m_writeHook;
    // Pending timer and quit callbacks hold a weak copy: they do nothing once
    // the store is gone.
    std::shared_ptr<Preferences *> m_self = std::make_shared<Preferences *>(this);
};
