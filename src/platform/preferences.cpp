/*
 * Keeps settings in a hash of JSON values and mirrors them to one JSON file. The typed setters go
 * through put(), which changes the hash at once and calls scheduleFlush(); that starts a single
 * timer for a burst of changes, and flush() then writes the whole hash. The getters read the hash
 * alone and check the stored JSON type, so a missing key and a value of another type both give
 * nullopt. The dirty flag ties the two sides together: it is set by a change and cleared only by a
 * successful commit.
 */
#include "platform/preferences.h"

#include "platform/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {
// Not owned. It is checked first in instance(), so with a store installed the default one is not
// created there.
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

Preferences::~Preferences()
{
    flush();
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
    // Pending changes go out first, as the hash is about to be replaced by what the file holds. In
    // the constructor nothing is dirty yet and this does nothing.
    flush();
    m_values.clear();
    if (m_path.isEmpty())
        return;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Unreadable JSON gives an empty document and so an empty store, not an error.
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        m_values.insert(it.key(), it.value());
}

std::optional<QString> Preferences::getString(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    // Tagged text is a large integer in storage form, so it is kept from callers who ask for a
    // string.
    if (!v.isString() || v.toString().startsWith(kIntTag))
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> Preferences::getInt(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Any JSON number may be asked for as an integer, but it must be whole and within the
        // exact range: 3.0 gives 3, while 2.5 gives nullopt.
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
    // Items that are not strings are skipped, so a mixed array yields a shorter list rather than a
    // failure.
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
    // The limit itself is already stored as text: 9007199254740991 is written as a number,
    // 9007199254740992 as "int:9007199254740992". getInt() reads both forms.
    if (value > -kExactDoubleLimit && value < kExactDoubleLimit)
        return put(key, double(value));
    return put(key, QString(kIntTag + QString::number(value)));
}

bool Preferences::setDouble(const QString &key, double value)
{
    // JSON has no form for infinity or NaN, so they are refused before the stored value changes.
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
    // A key that was not there counts as removed and causes no file write.
    if (!m_values.remove(key))
        return true;
    scheduleFlush();
    return true;
}

bool Preferences::put(const QString &key, const QJsonValue &value)
{
    if (m_failWrites)
        return false;
    m_values.insert(key, value);
    scheduleFlush();
    return true;
}

void Preferences::scheduleFlush()
{
    if (m_path.isEmpty())
        return;
    m_dirty = true;
    QCoreApplication *app = QCoreApplication::instance();
    // No event loop to run a timer on: write now, as a write always did.
    if (!app || QThread::currentThread() != app->thread()) {
        flush();
        return;
    }
    const std::weak_ptr<Preferences *> self = m_self;
    // Hooked once per store, at its first scheduled write, so that a quit before the timer fires
    // still saves the changes.
    if (!m_quitHooked) {
        m_quitHooked = true;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [self] {
            if (const auto alive = self.lock())
                (*alive)->flush();
        });
    }
    // Later changes join the running timer and do not restart it: with a delay of 250 ms, writes
    // at 0, 100 and 200 ms reach the file together at about 250 ms.
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    QTimer::singleShot(m_flushDelay, app, [self] {
        if (const auto alive = self.lock()) {
            (*alive)->m_flushScheduled = false;
            (*alive)->flush();
        }
    });
}

bool Preferences::flush()
{
    if (m_path.isEmpty() || !m_dirty)
        return true;
    QJsonObject obj;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        obj.insert(it.key(), it.value());
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Writes to a temporary file that replaces the real one at commit(), so a failure on the way
    // leaves the old file whole.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcPlatform) << "Preferences write failed:" << file.errorString();
        return false;
    }
    // Limits access to the owner before the content is written, not after.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray content = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    file.write(content);
    if (m_writeHook && !m_writeHook(content)) {
        file.cancelWriting();
        return false;
    }
    // Also reports an earlier failed write, which is why the result of write() is not checked. On
    // failure the dirty flag stays set and the next flush tries again.
    if (!file.commit()) {
        qCWarning(lcPlatform) << "Preferences write failed:" << file.errorString();
        return false;
    }
    m_dirty = false;
    return true;
}
