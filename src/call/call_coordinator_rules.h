#pragma once

// Small rules shared by the two halves of CallCoordinator (call_coordinator.cpp:
// polling, presentation and the page's close; call_coordinator_calls.cpp:
// the busy rule, outgoing and minimised calls, call actions).
#include "call/call_state.h"
#include "models/call_signal.h"

#include <QLatin1String>
#include <QString>
#include <QVariant>

#include <QCoroTask>

namespace CallCoordinatorRules {
inline constexpr QLatin1String kOffer{"offer"};
inline constexpr QLatin1String kIce{"ice"};
inline constexpr QLatin1String kEnd{"end"};

inline bool isLive(CallPhase phase)
{
    return phase == CallPhase::outgoing || phase == CallPhase::incoming || phase == CallPhase::connecting
           || phase == CallPhase::connected;
}

inline QString reasonOf(const CallSignal &signal)
{
    return signal.payload.value(QStringLiteral("reason")).toVariant().toString().trimmed().toLower();
}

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
