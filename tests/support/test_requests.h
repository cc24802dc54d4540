#pragma once

#include "net/request_scope.h"

// The owner of a test's own requests: it lives as long as the test process,
// so nothing a test sends ends before the test reads its reply.
inline const RequestScope &testRequests()
{
    static const RequestScope scope;
    return scope;
}
