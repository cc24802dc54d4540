// Which characters of a text are emoji sequences.
#include "utils/emoji_runs.h"

#include <QtTest>

using Runs = QList<QPair<int, int>>;

// Runs emojiRuns() and endOfEmojiBudget() over tables of texts: Qt Test feeds the rows of each
// _data method one by one to the method it is named after. Positions count UTF-16 units, as
// QString indexes do, so a character beyond the BMP takes two. Expected runs are {start, length}
// pairs in text order, and emoji with nothing between them share one run.
class TestEmojiRuns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Runs>("expected");
        QTest::newRow("plain text") << QStringLiteral("Hello, world: 12 # * \u2713\u2713") << Runs{};
        QTest::newRow("red heart with selector") << QStringLiteral("I \u2764\uFE0F it") << Runs{{2, 2}};
        QTest::newRow("bare heart stays text") << QStringLiteral("\u2764 and \u2600") << Runs{};
        QTest::newRow("text selector keeps it text") << QStringLiteral("\u2764\uFE0E") << Runs{};
        QTest::newRow("sun, warning, play with selector")
            << QStringLiteral("\u2600\uFE0F \u26A0\uFE0F \u25B6\uFE0F") << Runs{{0, 2}, {3, 2}, {6, 2}};
        // The b at unit 2 parts the runs: one unit at 1, then two adjoining emoji as one run from
        // 3.
        QTest::newRow("emoji by default in the BMP") << QStringLiteral("a\u2728b\u2705\u26A1") << Runs{{1, 1}, {3, 2}};
        QTest::newRow("astral face") << QStringLiteral("ok \U0001F600!") << Runs{{3, 2}};
        QTest::newRow("neighbours merge") << QStringLiteral("\U0001F600\U0001F602\u2764\uFE0F") << Runs{{0, 6}};
        // The selector is optional: three units from 6 with it, two from 13 without.
        QTest::newRow("keycap") << QStringLiteral("press 1\uFE0F\u20E3 or #\u20E3") << Runs{{6, 3}, {13, 2}};
        QTest::newRow("skin tone on a text symbol") << QStringLiteral("\u270C\U0001F3FD!") << Runs{{0, 3}};
        QTest::newRow("skin tone on a hand") << QStringLiteral("\U0001F44D\U0001F3FB") << Runs{{0, 4}};
        QTest::newRow("flag pair") << QStringLiteral("x\U0001F1FA\U0001F1E6y") << Runs{{1, 4}};
        // Three surrogate pairs and two joiners make 3 * 2 + 2 = 8 units; the full stop stays out.
        QTest::newRow("family joined") << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467.") << Runs{{0, 8}};
        QTest::newRow("heart on fire") << QStringLiteral("\u2764\uFE0F\u200D\U0001F525") << Runs{{0, 5}};
        QTest::newRow("pirate flag, symbol behind joiner") << QStringLiteral("\U0001F3F4\u200D\u2620") << Runs{{0, 4}};
        // A joiner counts only with an emoji behind it, so the run ends at 2.
        QTest::newRow("dangling joiner left out") << QStringLiteral("\U0001F600\u200Da") << Runs{{0, 2}};
        QTest::newRow("tag sequence flag")
            << QStringLiteral("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F")
            << Runs{{0, 14}};
        QTest::newRow("lone surrogate is skipped") << QString(QChar(0xD83D)) + QStringLiteral("a") << Runs{};
    }
    void runs()
    {
        QFETCH(QString, text);
        QFETCH(Runs, expected);
        Runs got;
        for (const EmojiRun &r : emojiRuns(text))
            got.append({r.start, r.length});
        QCOMPARE(got, expected);
    }

    // Where a text's emoji pass a budget of UTF-16 units: before the run
    // that passes it, or inside a first run where the budget ends.
    void budget_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("units");
        QTest::addColumn<int>("end");
        const QString face = QStringLiteral("\U0001F600");
        QTest::newRow("no emoji") << QStringLiteral("plain") << 0 << 5;
        // Both faces cost 4 units, just the budget, so the end is the whole length, 9.
        QTest::newRow("within") << QStringLiteral("a ") + face + QStringLiteral(" b ") + face << 4 << 9;
        // The second face would raise the cost from 2 to 4, past 3, so the end is its start, 7.
        QTest::newRow("the run that passes it") << QStringLiteral("a ") + face + QStringLiteral(" b ") + face << 3 << 7;
        // No earlier run to stop after: 2 + 5 = 7, not rounded to a whole face.
        QTest::newRow("inside a first run") << QStringLiteral("ab") + face.repeated(5) << 5 << 7;
        QTest::newRow("none left") << face + QStringLiteral("x") << 0 << 0;
    }
    void budget()
    {
        QFETCH(QString, text);
        QFETCH(int, units);
        QFETCH(int, end);
        QCOMPARE(endOfEmojiBudget(text, units), qsizetype(end));
    }
};

QTEST_GUILESS_MAIN(TestEmojiRuns)
#include "test_emoji_runs.moc"
