#pragma once

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>

// Runs pure work (plain values in and out, no QObject of the UI thread) on
// a worker and resumes on the caller's thread with its result, or rethrows
// what it threw there. Pass a named std::function: a temporary argument of
// a co_awaited call is destroyed twice on GCC 12.
// `pool`: the threads to run on (the shared ones when none).
template <typename T>
QCoro::Task<T> onWorker(std::function<T()> work, QThreadPool *pool = nullptr)
{
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr failure;
    };
    QFuture<Outcome> future = QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), [work = std::move(work)] {
        Outcome outcome;
        try {
            outcome.value = work();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    T value = std::move(*outcome.value);
    co_return value;
}
