#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The presence line under a name: "online", "last seen ..." or the fallback.
// now is a parameter so callers and tests can pin the clock.
QString formatLastSeenLabel(const std::optional<QDateTime> &lastSeen, bool online,
                            const std::optional<QString> &fallback = std::nullopt,
                            const QDateTime &now = QDateTime::currentDateTime());
