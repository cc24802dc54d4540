/*
 * Overrides the API base URL with one fixed address.
 */
#include "fuzz_entry.h"

#include "config/api_config.h"

namespace Fuzz {
void useFixedService()
{
    ApiConfig::setBaseUrlOverride(QStringLiteral("https://fuzz.example/api"));
}
} // namespace Fuzz
