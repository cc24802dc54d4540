/*
 * Formats message times, conversation row times and day separators. Both day-based texts choose
 * their wording by calendarDaysBefore, which compares local dates and not elapsed hours. The
 * weekday and month names are fixed English tables, so the system locale does not change them.
 */
#include "utils/chat_time_format.h"

#include <array>

namespace {

const std::array<const char *, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const std::array<const char *, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

QString twoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

QString formatMessageTime(const QDateTime &t)
{
    const QTime time = t.toLocalTime().time();
    return twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute());
}

qint64 calendarDaysBefore(const QDateTime &t, const QDateTime &now)
{
    // From 23:59 to 00:01 the next day counts as 1, though only two minutes passed.
    return t.toLocalTime().date().daysTo(now.toLocalTime().date());
}

QString formatChatTime(const std::optional<QDateTime> &t, const QDateTime &now)
{
    // An empty time must stop here: daysTo() gives 0 for an invalid date, which would read as
    // today.
    if (!t || !t->isValid())
        return {};
    const qint64 d = calendarDaysBefore(*t, now);
    if (d == 0)
        return formatMessageTime(*t);
    if (d == 1)
        return QStringLiteral("Yesterday");
    const QDate date = t->toLocalTime().date();
    // Stops at 6 days, since 7 days ago would carry today's weekday name. dayOfWeek() runs from 1
    // for Monday to 7, hence the minus 1.
    if (d < 7)
        return QString::fromLatin1(kWeekdays[date.dayOfWeek() - 1]);
    return QStringLiteral("%1/%2/%3").arg(date.day()).arg(date.month()).arg(date.year());
}

QString formatDateSeparator(const QDateTime &t, const QDateTime &now)
{
    const qint64 d = calendarDaysBefore(t, now);
    if (d == 0)
        return QStringLiteral("Today");
    if (d == 1)
        return QStringLiteral("Yesterday");
    const QDate date = t.toLocalTime().date();
    return QStringLiteral("%1 %2, %3")
        .arg(QString::fromLatin1(kMonths[date.month() - 1]))
        .arg(date.day())
        .arg(date.year(), 4, 10, QLatin1Char('0'));
}

bool _sameDay(const QDateTime &a, const QDateTime &b)
{
    return a.toLocalTime().date() == b.toLocalTime().date();
}
