#pragma once

#include <QCoroTask>

// Runtime permissions. The desktop grants everything without asking; the
// class is the seam where a platform that asks would answer.
class Permissions {
public:
    enum class Kind { Notifications, Microphone, Camera, Location, Storage };
    enum class Status { Granted, Denied };

    virtual ~Permissions() = default;

    // Never throws: a request that cannot be made answers Denied.
    virtual QCoro::Task<Status> request(Kind kind);

    // The process-wide layer unless a test installed another (nullptr
    // restores the default); the caller keeps ownership.
    static Permissions &instance();
    static void setInstance(Permissions *permissions);
};
