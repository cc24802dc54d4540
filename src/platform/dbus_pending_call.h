#pragma once

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>

#include <coroutine>

// Awaitable: resumes the awaiting coroutine when the bus answers a call, or
// when the call's own time limit has passed (the bus then reports an error
// reply).
struct PendingCallAwaiter {
    QDBusPendingCall call;

    bool await_ready() const { return call.isFinished(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto *watcher = new QDBusPendingCallWatcher(call);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, handle] {
            watcher->deleteLater();
            handle.resume();
        });
    }
    QDBusMessage await_resume() const { return call.reply(); }
};
