#include "platform/preferences.h"

#include "platform/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <cmath>
#include <memory>

namespace {
Preferences *g_override = nullptr;

// Integers are stored as JSON numbers while they are exact in a double, and
// as tagged text beyond that so ids never lose digits.
constexpr qint64 kExactDoubleLimit = 9007199254740992LL;
const QString kIntTag = QStringLiteral("int:");
}

Preferences::Preferences(QString filePath) : m_path(std::move(filePath))
{
    reload();
}

Preferences &Preferences::instance()
{
    if (g_override)
        return *g_override;
    static std::unique_ptr<Preferences> shared;
    if (!shared) {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        shared = std::make_unique<Preferences>(dir + QStringLiteral("/preferences.json"));
    }
    return *shared;
}

void Preferences::setInstance(Preferences *prefs)
{
    g_override = prefs;
}

void Preferences::reload()
{
    m_values.clear();
    if (m_path.isEmpty())
        return;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        m_values.insert(it.key(), it.value());
}

std::optional<QString> Preferences::getString(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    if (!v.isString() || v.toString().startsWith(kIntTag))
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> Preferences::getInt(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= double(kExactDoubleLimit))
            return qint64(d);
        return std::nullopt;
    }
    if (v.isString() && v.toString().startsWith(kIntTag)) {
        bool ok = false;
        const qint64 n = v.toString().mid(kIntTag.size()).toLongLong(&ok, 10);
        if (ok)
            return n;
    }
    return std::nullopt;
}

std::optional<double> Preferences::getDouble(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

std::optional<bool> Preferences::getBool(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<QStringList> Preferences::getStringList(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    if (!v.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &item : v.toArray()) {
        if (item.isString())
            out << item.toString();
    }
    return out;
}

bool Preferences::contains(const QString &key) const
{
    return m_values.contains(key);
}

bool Preferences::setString(const QString &key, const QString &value)
{
    return put(key, value);
}

bool Preferences::setInt(const QString &key, qint64 value)
{
    if (value > -kExactDoubleLimit && value < kExactDoubleLimit)
        return put(key, double(value));
    return put(key, QString(kIntTag + QString::number(value)));
}

bool Preferences::setDouble(const QString &key, double value)
{
    if (!std::isfinite(value))
        return false;
    return put(key, value);
}

bool Preferences::setBool(const QString &key, bool value)
{
    return put(key, value);
}

bool Preferences::setStringList(const QString &key, const QStringList &value)
{
    return put(key, QJsonArray::fromStringList(value));
}

bool Preferences::remove(const QString &key)
{
    if (m_failWrites)
        return false;
    if (!m_values.remove(key))
        return true;
    return flush();
}

bool Preferences::put(const QString &key, const QJsonValue &value)
{
    if (m_failWrites)
        return false;
    m_values.insert(key, value);
    return flush();
}

bool Preferences::flush()
{
    if (m_path.isEmpty())
        return true;
    QJsonObject obj;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        obj.insert(it.key(), it.value());
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcPlatform) << "Preferences write failed:" << file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(obj).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        qCWarning(lcPlatform) << "Preferences write failed:" << file.errorString();
        return false;
    }
    return true;
}
