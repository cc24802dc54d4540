// A label for names from the service: a bounded number of lines, each
// within the label's width, cut with "…" when more would follow.
#include "seed_scale.h"

#include "utils/display_text.h"
#include "widgets/elided_label.h"

#include <QFontMetrics>
#include <QtTest>

// Runs one label widget through short, huge and unbroken texts and checks the lines it reports
// against font metrics. The data slot supplies each row's text, line limit, width and whether all
// of it should fit, and Qt runs the matching test slot once per row with a fresh label. The last
// slot instead keeps a single label and resizes it, so a layout left over from an earlier width
// would show up.
class TestElidedLabel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linesStayWithinTheLabel_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("whole");
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("short, one line") << QStringLiteral("Ann") << 1 << 200 << true;
        QTest::newRow("short, two lines") << QStringLiteral("Ann Smith") << 2 << 200 << true;
        QTest::newRow("long, one line") << QStringLiteral("word ").repeated(80) << 1 << 200 << false;
        QTest::newRow("long, two lines") << QStringLiteral("word ").repeated(80) << 2 << 200 << false;
        QTest::newRow("10 MB, two lines, narrow") << hugeText(10 << 20) << 2 << 120 << false;
        QTest::newRow("10 MB, two lines, wide") << hugeText(10 << 20) << 2 << 1600 << false;
        QTest::newRow("no blank at all") << hugeText(1 << 20, false) << 2 << 300 << false;
        // Each emoji is a surrogate pair, so this is 200000 UTF-16 units with no blank to break
        // at.
        QTest::newRow("emoji only") << emoji.repeated(100000) << 2 << 300 << false;
        QTest::newRow("line breaks count as blanks") << QStringLiteral("a\nb\r\nc") << 2 << 300 << true;
    }
    void linesStayWithinTheLabel()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLines);
        QFETCH(int, width);
        QFETCH(bool, whole);
        ElidedLabel label(nullptr, maxLines);
        label.setFullText(text);
        label.resize(width, 200);
        label.show();
        QCOMPARE(label.fullText(), text);
        // Bounds the text the label itself holds, whatever its width, while fullText() must still
        // return every character.
        QVERIFY(label.text().size() <= DisplayText::kLabelChars + 1);
        QVERIFY(label.shownLines() >= 1);
        QVERIFY(label.shownLines() <= maxLines);
        // A window may be kept narrower than asked.
        const int room = label.contentsRect().width();
        QVERIFY(room <= width);
        const QStringList lines = label.shownText().split(QLatin1Char('\n'));
        const QFontMetrics fm(label.font());
        for (const QString &line : lines)
            QVERIFY2(fm.horizontalAdvance(line) <= room, qPrintable(line));
        const QString shown = lines.join(QLatin1Char(' '));
        if (whole) {
            // Wrapping turns a blank into a line break, so both sides are reduced to single blanks
            // first: "a\nb\r\nc" compares as "a b c".
            QCOMPARE(shown.simplified(), QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified());
        } else {
            QVERIFY(shown.endsWith(QChar(0x2026)));
        }
        const QMargins m = label.contentsMargins();
        QVERIFY(label.heightForWidth(room) <= maxLines * fm.lineSpacing() + m.top() + m.bottom());
    }

    // Laid out anew for a new text, a new width or a new font only.
    void followsItsWidth()
    {
        ElidedLabel label(nullptr, 2);
        label.setFullText(QStringLiteral("alpha beta gamma delta epsilon zeta eta theta"));
        label.show();
        label.resize(2000, 50);
        QCOMPARE(label.shownLines(), 1);
        // Taken from the font's metrics, so it holds for whatever font is in use: three of the
        // eight words fit a line, and the other five are too wide for the second.
        label.resize(QFontMetrics(label.font()).horizontalAdvance(QStringLiteral("alpha beta gamma")), 50);
        QCOMPARE(label.shownLines(), 2);
        QVERIFY(label.shownText().endsWith(QChar(0x2026)));
        // Widening must lay out from the full text again; reusing the cut one would keep the "…".
        label.resize(2000, 50);
        QCOMPARE(label.shownLines(), 1);
        QCOMPARE(label.shownText(), label.fullText());
    }
};

QTEST_MAIN(TestElidedLabel)
#include "test_elided_label.moc"
