/*
 * Formats a millisecond count as clock text: 65900 ms gives 1:05, and 4000 s gives 59:59.
 */
#include "utils/voice_format.h"

#include <algorithm>

QString formatVoiceDuration(std::chrono::milliseconds duration)
{
    const qint64 seconds = std::clamp<qint64>(duration.count() / 1000, 0, 3599);
    return QString::number(seconds / 60) + QLatin1Char(':')
           + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
