#pragma once

#include "dev_service.h"
#include "platform/preferences.h"

#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>

#include <QEventLoop>

#include <exception>
#include <memory>
#include <optional>

// Per-test-executable sandbox: temp HOME and XDG folders, in-memory
// preferences, and a devserver on a free loopback port that the client's
// base URL points at.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();

    DevService &server() { return *m_server; }
    Preferences &prefs() { return m_prefs; }
    QString home() const { return m_home.path(); }
    // A port nothing listens on (connection refused).
    static quint16 closedPort();

private:
    QTemporaryDir m_home;
    Preferences m_prefs;
    std::unique_ptr<DevService> m_server;
};

namespace detail {
template <typename T>
QCoro::Task<void> runToEnd(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error, bool *done,
                           QEventLoop *loop)
{
    try {
        *out = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<void> runToEnd(QCoro::Task<void> task, std::exception_ptr *error, bool *done, QEventLoop *loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
} // namespace detail

// Runs a task to its end on a nested event loop and rethrows its failure
// (QCoro::waitFor would wait for ever on a task that throws). Tests only.
template <typename T>
T await(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    detail::runToEnd<T>(std::move(task), &out, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*out);
}

inline void await(QCoro::Task<void> &&task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    detail::runToEnd(std::move(task), &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}
