/*
 * Checks how chat times are turned into text, and when two moments count as the same day, with a
 * fixed time zone and a passed-in current time so that results don't depend on the machine or the
 * date of the run. The zone is set before the data tables are built, since their local times are
 * interpreted in it. The tables concentrate on borders: midnight, the turn of the year, clock
 * changes, and UTC values that fall on another local day.
 */
#include "utils/chat_time_format.h"

#include <QtTest>

#include <ctime>

namespace {
// The moment this stands for depends on the process time zone, so it is to be called after
// initTestCase has set that zone.
QDateTime local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}
} // namespace

class TestChatTimeFormat : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A zone with daylight saving, so calendar days and 24-hour spans differ.
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library read the changed variable; setting it alone needn't affect a zone
        // that was already loaded.
        tzset();
    }

    void messageTime_data()
    {
        QTest::addColumn<QDateTime>("t");
        QTest::addColumn<QString>("expected");
        QTest::newRow("midnight") << local(2026, 3, 4, 0, 0) << "00:00";
        QTest::newRow("padded") << local(2026, 3, 4, 7, 5) << "07:05";
        // Seconds are cut off, not rounded: 23:59:59 stays 23:59 and doesn't turn into 00:00.
        QTest::newRow("24-hour") << local(2026, 3, 4, 23, 59, 59) << "23:59";
        // 21:30 UTC is 22:30 in Berlin winter time.
        QTest::newRow("utc shown local") << QDateTime(QDate(2026, 1, 10), QTime(21, 30), Qt::UTC) << "22:30";
    }
    void messageTime()
    {
        QFETCH(QDateTime, t);
        QFETCH(QString, expected);
        QCOMPARE(formatMessageTime(t), expected);
    }

    void dateSeparator_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("t");
        QTest::addColumn<QString>("expected");
        // Noon leaves room on both sides. Yesterday 00:00 is 36 hours back and still Yesterday,
        // while 13 June 23:59, one minute earlier, already gets a date: calendar days decide, not
        // elapsed hours.
        const QDateTime now = local(2026, 6, 15, 12, 0);
        QTest::newRow("today midnight") << now << local(2026, 6, 15, 0, 0) << "Today";
        QTest::newRow("today later") << now << local(2026, 6, 15, 23, 59) << "Today";
        QTest::newRow("yesterday 23:59") << now << local(2026, 6, 14, 23, 59) << "Yesterday";
        QTest::newRow("yesterday 00:00") << now << local(2026, 6, 14, 0, 0) << "Yesterday";
        QTest::newRow("two days") << now << local(2026, 6, 13, 23, 59) << "Jun 13, 2026";
        // A time slightly ahead, as from a clock that runs fast, gets the full date once it falls
        // on the next day; later on the same day it is still Today.
        QTest::newRow("tomorrow (skew)") << now << local(2026, 6, 16, 1, 0) << "Jun 16, 2026";
        QTest::newRow("single-digit day") << now << local(2026, 2, 3, 10, 0) << "Feb 3, 2026";
        // Year change: New Year's Eve seen on New Year's Day.
        QTest::newRow("year change yesterday")
            << local(2027, 1, 1, 0, 30) << local(2026, 12, 31, 23, 59) << "Yesterday";
        // Two calendar days back across the year change, so the label is the date with the old
        // year, not Yesterday as in the row above.
        QTest::newRow("last year") << local(2027, 1, 2, 9, 0) << local(2026, 12, 31, 9, 0) << "Dec 31, 2026";
        // 23:30 UTC on 14 June is 01:30 on 15 June in Berlin.
        QTest::newRow("utc crosses local midnight")
            << now << QDateTime(QDate(2026, 6, 14), QTime(23, 30), Qt::UTC) << "Today";
        // Spring forward (29 March 2026): the day before is less than 24 h back.
        QTest::newRow("dst yesterday") << local(2026, 3, 30, 0, 30) << local(2026, 3, 29, 0, 10) << "Yesterday";
        // The clocks go back on 25 October 2026, so that day has 25 hours. These times are 47
        // hours and 55 minutes apart, yet only one calendar day.
        QTest::newRow("dst autumn") << local(2026, 10, 26, 23, 0) << local(2026, 10, 25, 0, 5) << "Yesterday";
    }
    void dateSeparator()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, t);
        QFETCH(QString, expected);
        QCOMPARE(formatDateSeparator(t, now), expected);
    }

    void chatTime_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("t"); // invalid: none
        QTest::addColumn<QString>("expected");
        // The weekday matters for the rows below: three days before Monday is Fri, and six days
        // before is Tue.
        const QDateTime now = local(2026, 6, 15, 12, 0); // a Monday
        QTest::newRow("none") << now << QDateTime() << "";
        QTest::newRow("today") << now << local(2026, 6, 15, 8, 3) << "08:03";
        QTest::newRow("yesterday") << now << local(2026, 6, 14, 23, 59) << "Yesterday";
        QTest::newRow("3 days ago") << now << local(2026, 6, 12, 9, 0) << "Fri";
        QTest::newRow("6 days ago") << now << local(2026, 6, 9, 9, 0) << "Tue";
        // Weekday names stop at six days, because seven days back is a Monday again and would read
        // like today. From there on the date is shown day first and without padding, so 8/6/2026
        // is 8 June.
        QTest::newRow("7 days ago") << now << local(2026, 6, 8, 9, 0) << "8/6/2026";
        QTest::newRow("8 days ago") << now << local(2026, 6, 7, 9, 0) << "7/6/2026";
        // A day ahead takes the weekday name here, while the date separator gives a full date for
        // the same case.
        QTest::newRow("tomorrow (skew)") << now << local(2026, 6, 16, 9, 0) << "Tue";
        QTest::newRow("year change") << local(2027, 1, 1, 10, 0) << local(2026, 12, 31, 22, 0) << "Yesterday";
        QTest::newRow("last year") << local(2027, 1, 20, 10, 0) << local(2026, 12, 1, 22, 0) << "1/12/2026";
    }
    void chatTime()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, t);
        QFETCH(QString, expected);
        // The table column holds a plain QDateTime, so an invalid one marks the missing value and
        // becomes an empty optional for the call.
        const std::optional<QDateTime> value = t.isValid() ? std::optional<QDateTime>(t) : std::nullopt;
        QCOMPARE(formatChatTime(value, now), expected);
    }

    void sameDay_data()
    {
        QTest::addColumn<QDateTime>("a");
        QTest::addColumn<QDateTime>("b");
        QTest::addColumn<bool>("expected");
        // Two minutes apart but on different days, while the next row is almost 24 hours apart on
        // one day. Neither the distance in time nor, as the row after shows, day and month without
        // the year may decide.
        QTest::newRow("23:59 and 00:01") << local(2026, 5, 1, 23, 59) << local(2026, 5, 2, 0, 1) << false;
        QTest::newRow("same day") << local(2026, 5, 2, 0, 0) << local(2026, 5, 2, 23, 59) << true;
        QTest::newRow("same day, other year") << local(2025, 5, 2, 10, 0) << local(2026, 5, 2, 10, 0) << false;
        // Both 2 May in Berlin, though 1 May and 2 May in UTC.
        QTest::newRow("compared in local time")
            << QDateTime(QDate(2026, 5, 1), QTime(22, 30), Qt::UTC) << local(2026, 5, 2, 20, 0) << true;
    }
    void sameDay()
    {
        QFETCH(QDateTime, a);
        QFETCH(QDateTime, b);
        QFETCH(bool, expected);
        QCOMPARE(_sameDay(a, b), expected);
        // Swapping the arguments must not change the answer, which also runs the mixed UTC and
        // local row both ways round.
        QCOMPARE(_sameDay(b, a), expected);
    }
};

QTEST_GUILESS_MAIN(TestChatTimeFormat)
#include "test_chat_time_format.moc"
