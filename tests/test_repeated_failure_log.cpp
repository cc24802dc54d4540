// The log of a failure that repeats on every tick of a poller.
#include "utils/repeated_failure_log.h"

#include <QTest>

using namespace std::chrono_literals;

// Drives the failure log with a hand-set clock, so a minute passes without waiting. A table of
// scripted steps covers one log through repeats, a changed text and recovery; a second test
// interleaves two keys on one shared clock to show that their runs stay separate.
class RepeatedFailureLogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Steps "f:<text>@<ms>" (a failure at that time) and "ok@<ms>", with the
    // lines they log ("-" for none).
    void lines_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("logged");
        // The interval runs from the last logged line: 59999 is still inside it, 60000 is not. The
        // count includes the failure being logged, so 80, 59999 and 60000 make 3.
        QTest::newRow("one failure at every 80 ms tick: once, then after a minute with the count")
            << QStringList{"f:bad@0", "f:bad@80", "f:bad@59999", "f:bad@60000", "f:bad@60080", "f:bad@120000"}
            << QStringList{"bad", "-",
                           "-",   "bad (3 more times since it was last logged)",
                           "-",   "bad (2 more times since it was last logged)"};
        // Only the latest text counts as a repeat, so "bad" at 20 is logged again although it was
        // logged 20 ms earlier.
        QTest::newRow("another failure is logged at once")
            << QStringList{"f:bad@0", "f:worse@10", "f:bad@20"} << QStringList{"bad", "worse", "bad"};
        // The first success ends the run, so the second has nothing to report and the failure at
        // 320 is logged without waiting out the minute.
        QTest::newRow("a success closes the run with what went unlogged")
            << QStringList{"f:bad@0", "f:bad@80", "ok@160", "ok@240", "f:bad@320"}
            << QStringList{"bad", "-", "bad (1 more times, then it worked again)", "-", "bad"};
        QTest::newRow("a success after a logged failure says nothing")
            << QStringList{"f:bad@0", "ok@80"} << QStringList{"bad", "-"};
    }
    void lines()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, logged);
        qint64 now = 0;
        // The clock captures `now` by reference: assigning it in the loop moves the log's time.
        RepeatedFailureLog log(60s, [&now] { return now; });
        QStringList seen;
        for (const QString &step : steps) {
            const qsizetype at = step.lastIndexOf(QLatin1Char('@'));
            now = step.mid(at + 1).toLongLong();
            const QString what = step.left(at);
            const std::optional<QString> line = what == QLatin1String("ok") ? log.succeeded() : log.failed(what.mid(2));
            // A placeholder for silent steps keeps `seen` the same length as `steps`.
            seen << line.value_or(QStringLiteral("-"));
        }
        QCOMPARE(seen, logged);
    }

    // Two pollers failing on every tick are counted apart: each is logged
    // once, and one recovering does not make the other log again.
    void keyedLogsCountEachKeyApart()
    {
        qint64 now = 0;
        RepeatedFailureLogs logs(60s, [&now] { return now; });
        QCOMPARE(logs.failed("GET /call/poll", "bad"), std::optional<QString>("bad"));
        QCOMPARE(logs.failed("GET /conversations", "bad"), std::optional<QString>("bad"));
        now = 80;
        QCOMPARE(logs.failed("GET /call/poll", "bad"), std::nullopt);
        QCOMPARE(logs.failed("GET /conversations", "bad"), std::nullopt);
        QCOMPARE(logs.succeeded("GET /conversations"),
                 std::optional<QString>("bad (1 more times, then it worked again)"));
        now = 160;
        // Still silent: the other key's success at 80 did not end this run.
        QCOMPARE(logs.failed("GET /call/poll", "bad"), std::nullopt);
        // A key that never failed has no run to close.
        QCOMPARE(logs.succeeded("GET /nothing"), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(RepeatedFailureLogTest)
#include "test_repeated_failure_log.moc"
