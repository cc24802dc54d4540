#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

// Typed key-value store. Values come back as the type they were written with,
// also in a later process: the file keeps JSON types, not strings.
// An empty file path keeps everything in memory (tests).
class Preferences {
public:
    explicit Preferences(QString filePath = {});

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

    // Writes report whether they reached the disk; callers may ignore that.
    bool setString(const QString &key, const QString &value);
    bool setInt(const QString &key, qint64 value);
    bool setDouble(const QString &key, double value);
    bool setBool(const QString &key, bool value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);

    // Reads the file again (another process may have written it).
    void reload();
    // Makes every write fail, as a full disk would (tests).
    void setFailWrites(bool fail) { m_failWrites = fail; }
    const QString &filePath() const { return m_path; }

private:
    bool put(const QString &key, const QJsonValue &value);
    bool flush();

    QString m_path;
    QHash<QString, QJsonValue> m_values;
    bool m_failWrites = false;
};
