/*
 * Answers platform requests from fields the test sets, and records each request before answering.
 * The answers are coroutines, so a failure thrown inside one reaches the caller when it awaits the
 * task. The secure store also keeps real state: its three operations log, wait, check for a set
 * failure and only then touch the values.
 */
#include "support/platform_fakes.h"

#include "platform/errors.h"

#include <QCoroTimer>

QCoro::Task<std::optional<PickedFile>> FakeFilePicker::pick(bool imagesOnly)
{
    // Counted before the failure check, so failed picks count too.
    ++calls;
    lastImagesOnly = imagesOnly;
    if (failure)
        throw AppError(*failure);
    co_return answer;
}

QCoro::Task<GeoFix> FakeLocationSource::currentPosition(int timeoutMs)
{
    ++requests;
    lastTimeoutMs = timeoutMs;
    if (delay.count() > 0)
        co_await QCoro::sleepFor(delay);
    if (!fix)
        throw AppError(failure);
    co_return *fix;
}

QCoro::Task<ProcessRunner::Result> FakeProcessRunner::run(QString program, QStringList arguments, int limitMs)
{
    Q_UNUSED(limitMs)
    const Call call{program, arguments};
    // Recorded first, so a script that looks at `calls` finds the current run as the last entry.
    calls << call;
    if (answer)
        co_return answer(call);
    Result ok;
    ok.started = true;
    ok.exitCode = 0;
    co_return ok;
}

QString FakeProcessRunner::findProgram(const QString &name) const
{
    // An unknown name gives an empty string.
    return programs.value(name);
}

// --- memory ----------------------------------------------------------------

bool MemorySecureStore::fails(const QString &key, Op op) const
{
    // Failures are bit masks: Read and Write together are 3, so Remove (4) still works. The entry
    // for the empty key is checked as well and applies to every key.
    return (m_failures.value(key) & op) || (m_failures.value(QString()) & op);
}

QCoro::Task<SecureStore::ReadResult> MemorySecureStore::read(QString key)
{
    m_log << QStringLiteral("read:") + key;
    if (m_delay.count() > 0)
        co_await QCoro::sleepFor(m_delay);
    // Checked after the wait, so a failure set or cleared meanwhile counts.
    if (fails(key, Read))
        co_return ReadResult{ReadStatus::Failed, {}};
    // Looked up only after the wait, since other calls may change the hash while this one is
    // suspended.
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        co_return ReadResult{ReadStatus::Missing, {}};
    co_return ReadResult{ReadStatus::Found, *it};
}

QCoro::Task<bool> MemorySecureStore::write(QString key, QString value)
{
    m_log << QStringLiteral("write:") + key;
    if (m_delay.count() > 0)
        co_await QCoro::sleepFor(m_delay);
    // A failed write leaves the old value in place.
    if (fails(key, Write))
        co_return false;
    m_values.insert(key, value);
    co_return true;
}

QCoro::Task<bool> MemorySecureStore::remove(QString key)
{
    m_log << QStringLiteral("remove:") + key;
    if (m_delay.count() > 0)
        co_await QCoro::sleepFor(m_delay);
    if (fails(key, Remove))
        co_return false;
    // Removing a key that isn't there also reports success.
    m_values.remove(key);
    co_return true;
}

std::optional<QString> MemorySecureStore::value(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}
