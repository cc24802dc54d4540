#pragma once

#include "services/request_scope.h"

#include <QEventLoop>

#include <QCoroTask>

#include <optional>
#include <utility>

// The benchmark's requests: they live as long as the process.
inline const RequestScope &benchRequests()
{
    static const RequestScope scope;
    return scope;
}

// Runs a task to its end on a local event loop (benchmarks only: a throwing
// task ends the process, which is what a benchmark wants).
template <typename T>
T run(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    std::optional<T> out;
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        out = co_await std::move(t);
        loop.quit();
    };
    auto w = wrapper(std::move(task));
    if (!out)
        loop.exec();
    return std::move(*out);
}

inline void run(QCoro::Task<void> &&task)
{
    QEventLoop loop;
    bool done = false;
    auto wrapper = [&](QCoro::Task<void> t) -> QCoro::Task<void> {
        co_await std::move(t);
        done = true;
        loop.quit();
    };
    auto w = wrapper(std::move(task));
    if (!done)
        loop.exec();
}
