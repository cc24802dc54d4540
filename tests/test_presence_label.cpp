/*
 * Checks formatLastSeenLabel with a table of moments and the exact text expected for each. The
 * current time is passed in as an argument, so no row depends on the clock of the machine. The
 * zone must be set before the first row is built, because the rows are made of local times; Qt
 * Test runs initTestCase first and so keeps that order. The label slot then runs once per row, and
 * a last slot repeats one case under another default locale.
 */
#include "utils/presence_label.h"

#include <QtTest>

#include <ctime>

namespace {
// The time is read in the zone of the process, so the same arguments mean another instant once TZ
// changes.
QDateTime local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}
} // namespace

class TestPresenceLabel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A zone with daylight saving, so calendar days and 24-hour spans differ.
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library read TZ again; a zone it had already loaded could otherwise stay in
        // use.
        tzset();
    }

    void label_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("lastSeen"); // invalid: none
        QTest::addColumn<bool>("online");
        // Keeps "no fallback" apart from "empty fallback", which a QString column alone would
        // blur.
        QTest::addColumn<bool>("hasFallback");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");

        const QDateTime now = local(2026, 6, 15, 12, 0);
        // Both an old time and a fallback are given here, and neither may show.
        QTest::newRow("online wins over an old time") << now << local(2020, 1, 1, 8, 0) << true << true << "x"
                                                      << "online";
        QTest::newRow("online without a time") << now << QDateTime() << true << false << ""
                                               << "online";
        QTest::newRow("no time, no fallback") << now << QDateTime() << false << false << ""
                                              << "Offline";
        // An empty fallback counts as none, so the label is never blank.
        QTest::newRow("no time, empty fallback") << now << QDateTime() << false << true << ""
                                                 << "Offline";
        QTest::newRow("no time, fallback") << now << QDateTime() << false << true << "last seen recently"
                                           << "last seen recently";
        QTest::newRow("59 s") << now << now.addSecs(-59) << false << false << ""
                              << "last seen just now";
        // The limit is exact: 59 s is still "just now", 60 s is the first minute.
        QTest::newRow("60 s") << now << now.addSecs(-60) << false << false << ""
                              << "last seen 1 minute ago";
        // Minutes are rounded down: 119 / 60 gives 1.
        QTest::newRow("119 s") << now << now.addSecs(-119) << false << false << ""
                               << "last seen 1 minute ago";
        // 59 * 60 + 59 = 3599 s, the last second before a full hour.
        QTest::newRow("59 min") << now << now.addSecs(-59 * 60 - 59) << false << false << ""
                                << "last seen 59 minutes ago";
        QTest::newRow("61 min") << now << now.addSecs(-61 * 60) << false << false << ""
                                << "last seen today at 10:59";
        // A time ahead of now, as from clocks that disagree, gives no negative count.
        QTest::newRow("future") << now << now.addSecs(3600) << false << false << ""
                                << "last seen just now";
        // Berlin is two hours ahead of UTC in June: 08:30 becomes 10:30.
        QTest::newRow("utc input shown in local time")
            << now << QDateTime(QDate(2026, 6, 15), QTime(8, 30), Qt::UTC) << false << false << ""
            << "last seen today at 10:30";
        QTest::newRow("midnight today") << now << local(2026, 6, 15, 0, 0) << false << false << ""
                                        << "last seen today at 00:00";
        // Only 12 h 1 min before now, yet yesterday: the calendar date decides, not the hours
        // passed.
        QTest::newRow("yesterday") << now << local(2026, 6, 14, 23, 59) << false << false << ""
                                   << "last seen yesterday at 23:59";
        QTest::newRow("two days ago") << now << local(2026, 6, 13, 8, 5) << false << false << ""
                                      << "last seen Jun 13 at 08:05";
        QTest::newRow("new year's day") << now << local(2026, 1, 1, 9, 7) << false << false << ""
                                        << "last seen Jan 1 at 09:07";
        // Another year brings the year into the label and drops the time of day.
        QTest::newRow("last year") << now << local(2025, 12, 31, 23, 0) << false << false << ""
                                   << "last seen Dec 31, 2025";
        QTest::newRow("long ago") << now << local(2019, 5, 3, 7, 0) << false << false << ""
                                  << "last seen May 3, 2019";

        // The 29th of March 2026 has 23 hours here: 22 h 45 min earlier is
        // still the previous calendar day.
        QTest::newRow("across spring forward")
            << local(2026, 3, 29, 23, 30) << local(2026, 3, 28, 23, 45) << false << false << ""
            << "last seen yesterday at 23:45";
        // The 25th of October 2026 has 25 hours: 24 h 30 min earlier is yesterday, not two days.
        QTest::newRow("across fall back")
            << local(2026, 10, 26, 0, 10) << local(2026, 10, 25, 0, 40) << false << false << ""
            << "last seen yesterday at 00:40";
        // Yesterday is tested before the year: 2 h 30 min earlier lies in 2026, but the label has
        // no year.
        QTest::newRow("year turn") << local(2027, 1, 1, 0, 30) << local(2026, 12, 31, 22, 0) << false << false << ""
                                   << "last seen yesterday at 22:00";
    }

    void label()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, lastSeen);
        QFETCH(bool, online);
        QFETCH(bool, hasFallback);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);

        // The columns hold plain values, so the optionals the function takes are built here.
        const std::optional<QDateTime> seen = lastSeen.isValid() ? std::optional<QDateTime>(lastSeen) : std::nullopt;
        const std::optional<QString> fb = hasFallback ? std::optional<QString>(fallback) : std::nullopt;
        QCOMPARE(formatLastSeenLabel(seen, online, fb, now), expected);
    }

    void monthNamesIgnoreLocale()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QDateTime now = local(2026, 6, 15, 12, 0);
        QCOMPARE(formatLastSeenLabel(local(2026, 3, 2, 14, 5), false, std::nullopt, now),
                 QStringLiteral("last seen Mar 2 at 14:05"));
        // The default locale belongs to the whole process, so it is put back.
        QLocale::setDefault(QLocale::c());
    }
};

QTEST_GUILESS_MAIN(TestPresenceLabel)
#include "test_presence_label.moc"
