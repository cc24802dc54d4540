/*
 * Grants each request at once, through one shared default object that setInstance can replace for
 * later callers of instance().
 */
#include "platform/permissions.h"

namespace {
Permissions *g_override = nullptr;
}

QCoro::Task<Permissions::Status> Permissions::request(Kind)
{
    co_return Status::Granted;
}

Permissions &Permissions::instance()
{
    if (g_override)
        return *g_override;
    static Permissions desktop;
    return desktop;
}

void Permissions::setInstance(Permissions *permissions)
{
    g_override = permissions;
}
