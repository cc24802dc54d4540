#pragma once

#include <QCoroTask>

// The process-wide notification service. On this desktop there is no system
// notification layer to set up: these only keep the poller's bookkeeping.
// None of them fails.
class NotificationService {
public:
    static NotificationService &instance();

    QCoro::Task<void> init();
    bool initialized() const { return m_initialized; }
    // After every change to signed in.
    QCoro::Task<void> startKeepAlive();
    // After every change to signed out: the poller forgets what it knew.
    QCoro::Task<void> stopKeepAlive();
    void setIosUiForeground(bool) {}

private:
    bool m_initialized = false;
};
