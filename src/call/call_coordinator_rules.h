#pragma once

// Small rules shared by the two halves of CallCoordinator (call_coordinator.cpp:
// polling, presentation and the page's close; call_coordinator_calls.cpp:
// the busy rule, outgoing and minimised calls, call actions).
#include "call/call.h"
#include "call/call_state.h"
#include "models/call_signal.h"

#include <QLatin1String>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <QCoroTask>

namespace CallCoordinatorRules {
// What the user asks of the call in hand; nothing without one.
inline QCoro::Task<void> declineCall(QPointer<Call> call)
{
    if (call)
        co_await call->decline();
}
inline QCoro::Task<void> hangUpCall(QPointer<Call> call, bool notifyRemote = true,
                                    CallEndReason reason = CallEndReason::Ended)
{
    if (call)
        co_await call->hangUp(notifyRemote, reason);
}
inline QCoro::Task<void> acceptCall(QPointer<Call> call)
{
    if (call)
        co_await call->accept();
}

// A notification's call action word, read once.
enum class CallActionKind { None, Answer, Decline, Incoming, Open };
CallActionKind callActionOf(const std::optional<QString> &word);

// Ends a step whatever it raised: tones, notifications and resets never
// stop the orchestration.
// Takes the task by reference: a task made inside the co_await expression
// would be destroyed twice by this compiler.
template <typename T>
QCoro::Task<void> quietly(QCoro::Task<T> &task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}
} // namespace CallCoordinatorRules
