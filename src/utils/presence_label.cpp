/*
 * Picks the presence text step by step: "online" first, then the fallback or "Offline" when there
 * is no valid time, then the age in minutes, and from one hour on the calendar day. Both times are
 * turned into local time before they are compared, so days and years are counted in the same zone.
 */
#include "utils/presence_label.h"

namespace {
// Fixed English names: the label must not follow the system locale.
const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

QString twoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}
} // namespace

QString formatLastSeenLabel(const std::optional<QDateTime> &lastSeen, bool online,
                            const std::optional<QString> &fallback, const QDateTime &now)
{
    if (online)
        return QStringLiteral("online");
    if (!lastSeen || !lastSeen->isValid()) {
        if (fallback && !fallback->isEmpty())
            return *fallback;
        return QStringLiteral("Offline");
    }

    const QDateTime t = lastSeen->toLocalTime();
    const QDateTime localNow = now.toLocalTime();
    // A time later than now is clamped to 0 seconds and reads "just now" instead of giving a
    // negative age.
    const qint64 s = qMax<qint64>(0, t.secsTo(localNow));
    if (s < 60)
        return QStringLiteral("last seen just now");
    const qint64 m = s / 60;
    if (m < 60) {
        if (m == 1)
            return QStringLiteral("last seen 1 minute ago");
        return QStringLiteral("last seen %1 minutes ago").arg(m);
    }

    const QString hhmm = twoDigits(t.time().hour()) + QLatin1Char(':') + twoDigits(t.time().minute());
    // Calendar days, not 24-hour spans, so a daylight-saving change between
    // the two dates does not shift the label.
    const qint64 d = t.date().daysTo(localNow.date());
    // At 00:30 a time of 23:00 is only 90 minutes old but one date back, so it reads as yesterday.
    if (d == 0)
        return QStringLiteral("last seen today at ") + hhmm;
    if (d == 1)
        return QStringLiteral("last seen yesterday at ") + hhmm;

    const QString month = QLatin1String(kMonths[t.date().month() - 1]);
    const int day = t.date().day();
    if (t.date().year() == localNow.date().year())
        return QStringLiteral("last seen %1 %2 at %3").arg(month).arg(day).arg(hhmm);
    return QStringLiteral("last seen %1 %2, %3").arg(month).arg(day).arg(t.date().year(), 4, 10, QLatin1Char('0'));
}
