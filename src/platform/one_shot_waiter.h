#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>

// Lets a coroutine wait for the first of several signals without awaiting
// the emitting object itself: whoever calls settle() first wins, and the
// waiter resumes on a later turn of the event loop, never inside a signal
// of an object it may be about to delete.
struct OneShotState {
    bool settled = false;
    std::coroutine_handle<> waiter;

    void settle()
    {
        if (settled)
            return;
        settled = true;
        const std::coroutine_handle<> h = waiter;
        waiter = {};
        if (h)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
    }
};

struct OneShotAwaiter {
    std::shared_ptr<OneShotState> state;
    bool await_ready() const noexcept { return state->settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};
