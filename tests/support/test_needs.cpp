/*
 * Reads the strict switch, where unset, 0 or a non-number means off, and words the missing-need
 * message to match it.
 */
#include "test_needs.h"

namespace TestNeeds {
bool strict()
{
    return qEnvironmentVariableIntValue("YURNTESK_STRICT_TESTS") != 0;
}

QString missingText(const QString &what)
{
    if (strict())
        return QStringLiteral("missing: ") + what
               + QStringLiteral(" (a strict run needs it: install it with scripts/install-deps.sh)");
    return QStringLiteral("missing: ") + what;
}
} // namespace TestNeeds
