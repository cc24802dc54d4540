#pragma once

#include <QString>

#include <chrono>

// Minutes, a colon and two-digit seconds, from 0:00 to 59:59. Whole seconds
// only (never rounded up); negative durations read as zero.
QString formatVoiceDuration(std::chrono::milliseconds duration);
