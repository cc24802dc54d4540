/*
 * Reads, writes and removes secrets in the desktop keyring and turns QtKeychain's callback jobs
 * into coroutines. Each operation creates a Pending with its time limit, starts a job and awaits
 * the future; the job's answer is passed to the UI thread, where it and the timer compete to
 * finish the promise. Whichever comes second is ignored. Errors and timeouts become plain results,
 * with one warning per process.
 */
#include "platform/secure_store.h"

#include "platform/logging.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <QCoroFuture>
#include <QCoroTimer>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <memory>

namespace {

SecureStore *g_installed = nullptr;

// Without a keyring every request fails the same way; saying so once, in
// words, is what helps the user.
void reportUnavailable()
{
    static std::atomic_bool said{false};
    // The exchange lets exactly one caller see false, even when backends report from several
    // threads.
    if (!said.exchange(true))
        qCWarning(lcPlatform, "%s", KeychainSecureStore::kUnavailableText);
}

// One keychain request that ends exactly once: with the job's answer or with
// the time limit, whichever comes first.
template <typename T>
struct Pending {
    QPromise<T> promise;
    // A plain bool is enough while there is an application object, because the timer and the
    // queued answers then both run on its thread.
    bool done = false;

    void finish(const T &value)
    {
        // The time limit does not stop the job, so its answer may still come later. It is dropped
        // here, as the promise has already finished.
        if (done)
            return;
        done = true;
        promise.addResult(value);
        promise.finish();
    }
};

// Runs `apply` on the UI thread; keychain backends may answer from elsewhere.
template <typename F>
void onUiThread(F apply)
{
    QObject *context = QCoreApplication::instance();
    if (!context) {
        apply();
        return;
    }
    // Queued even when already on the UI thread, so the waiting coroutine is not resumed from
    // inside the job's own signal.
    QMetaObject::invokeMethod(context, std::move(apply), Qt::QueuedConnection);
}

template <typename T>
std::shared_ptr<Pending<T>> startPending(std::chrono::milliseconds limit, T onTimeout)
{
    auto pending = std::make_shared<Pending<T>>();
    pending->promise.start();
    // A limit of zero or less, or no application to run a timer on, means waiting for the job
    // however long it takes.
    if (limit.count() > 0 && QCoreApplication::instance()) {
        QTimer::singleShot(limit, QCoreApplication::instance(), [pending, onTimeout] {
            // The timer also fires after a timely answer; the check keeps that from logging an
            // unavailable keyring.
            if (!pending->done)
                reportUnavailable();
            pending->finish(onTimeout);
        });
    }
    return pending;
}

template <typename JobT>
JobT *makeJob(const QString &key)
{
    auto *job = new JobT(QString::fromLatin1(KeychainSecureStore::kServiceName));
    // The job deletes itself after reporting, so callers neither delete it nor use it once its
    // handler has returned.
    job->setAutoDelete(true);
    // Makes the job fail where there is no keyring, instead of storing the secret as plain text.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

} // namespace

SecureStore &SecureStore::instance()
{
    if (g_installed)
        return *g_installed;
    static KeychainSecureStore keychain;
    return keychain;
}

void SecureStore::setInstance(SecureStore *store)
{
    g_installed = store;
}

// --- keyring ---------------------------------------------------------------

KeychainSecureStore::KeychainSecureStore(std::chrono::milliseconds limit) : m_limit(limit) {}

QCoro::Task<SecureStore::ReadResult> KeychainSecureStore::read(QString key)
{
    const ReadResult failed{ReadStatus::Failed, {}};
    auto pending = startPending<ReadResult>(m_limit, failed);
    auto *job = makeJob<QKeychain::ReadPasswordJob>(key);
    QObject::connect(job, &QKeychain::Job::finished, [pending](QKeychain::Job *j) {
        // The answer is copied out of the job here, because the job may be gone by the time the
        // queued call runs.
        ReadResult r;
        const QKeychain::Error err = j->error();
        if (err == QKeychain::NoError) {
            r.status = ReadStatus::Found;
            r.value = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
        } else if (err == QKeychain::EntryNotFound) {
            r.status = ReadStatus::Missing;
        } else {
            r.status = ReadStatus::Failed;
            reportUnavailable();
        }
        onUiThread([pending, r] { pending->finish(r); });
    });
    job->start();
    // The future may be taken after the job has started, since it also delivers a result that is
    // already there.
    QFuture<ReadResult> future = pending->promise.future();
    const ReadResult result = co_await future;
    co_return result;
}

QCoro::Task<bool> KeychainSecureStore::write(QString key, QString value)
{
    auto pending = startPending<bool>(m_limit, false);
    auto *job = makeJob<QKeychain::WritePasswordJob>(key);
    job->setTextData(value);
    QObject::connect(job, &QKeychain::Job::finished, [pending](QKeychain::Job *j) {
        const QKeychain::Error err = j->error();
        if (err != QKeychain::NoError)
            reportUnavailable();
        // The handler passes on just the outcome, so the caller learns that the write failed but
        // not why.
        onUiThread([pending, ok = err == QKeychain::NoError] { pending->finish(ok); });
    });
    job->start();
    QFuture<bool> future = pending->promise.future();
    const bool ok = co_await future;
    co_return ok;
}

QCoro::Task<bool> KeychainSecureStore::remove(QString key)
{
    auto pending = startPending<bool>(m_limit, false);
    auto *job = makeJob<QKeychain::DeletePasswordJob>(key);
    QObject::connect(job, &QKeychain::Job::finished, [pending](QKeychain::Job *j) {
        const QKeychain::Error err = j->error();
        // A key that was not there counts as removed, since the wanted state is reached either
        // way.
        const bool ok = err == QKeychain::NoError || err == QKeychain::EntryNotFound;
        if (!ok)
            reportUnavailable();
        onUiThread([pending, ok] { pending->finish(ok); });
    });
    job->start();
    QFuture<bool> future = pending->promise.future();
    const bool ok = co_await future;
    co_return ok;
}
