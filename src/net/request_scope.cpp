/*
 * Requests end with their anchor; cancelAll replaces it with a new one.
 */
#include "net/request_scope.h"

RequestScope::RequestScope() : m_anchor(std::make_unique<QObject>()) {}

RequestScope::~RequestScope() = default;

void RequestScope::cancelAll()
{
    m_anchor = std::make_unique<QObject>();
}
