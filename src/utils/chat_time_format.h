#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The small time texts of the conversation view and the home screen. Every
// text is in local time; `now` is a parameter so tests can pin the clock.

// "HH:mm", 24-hour clock.
QString formatMessageTime(const QDateTime &t);

// Conversation rows: the time today, "Yesterday", a weekday within the last
// week (or later, for clock skew), else "d/M/yyyy"; empty without a time.
QString formatChatTime(const std::optional<QDateTime> &t, const QDateTime &now = QDateTime::currentDateTime());

// Day labels of the message list: "Today", "Yesterday" or "MMM d, yyyy".
QString formatDateSeparator(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());

// Calendar days from t's local date to now's local date; negative when t lies
// after today. Counted on dates, so a daylight-saving change does not skew it.
qint64 calendarDaysBefore(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());

// Both times fall on the same local calendar day.
bool _sameDay(const QDateTime &a, const QDateTime &b);
