// The page that shows the whole text of a long message.
#include "seed_scale.h"

#include "screens/text_viewer_screen.h"

#include <QPlainTextEdit>
#include <QtTest>

class TestTextViewer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The text goes in as blocks no longer than kBlockChars: lines as they
    // are, a longer line cut after a blank near that length, or where a
    // character begins when it has none. Nothing is lost or added.
    void blocksOf_data()
    {
        constexpr qsizetype n = TextViewerScreen::kBlockChars;
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<bool>("cutAtBlank");
        QTest::newRow("short lines") << QStringLiteral("a\nb\n\nc") << 4 << false;
        QTest::newRow("a line at the length") << QString(n, QLatin1Char('x')) << 1 << false;
        QTest::newRow("a long line of words")
            << QString(n - 10, QLatin1Char('x')) + QStringLiteral(" yyyyyyyyyyyyyyyyyyyy") << 2 << true;
        QTest::newRow("a long line without a blank")
            << QString(n - 1, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80z") << 2 << false;
        QTest::newRow("5 MB without a break") << hugeText(5 << 20, false) << int((5 << 20) / n) + 1 << false;
    }
    void blocksOf()
    {
        QFETCH(QString, text);
        QFETCH(int, blocks);
        QFETCH(bool, cutAtBlank);
        const QStringList got = TextViewerScreen::blocksOf(text);
        QVERIFY2(got.size() >= blocks, qPrintable(QString::number(got.size())));
        QVERIFY(got.size() <= blocks + blocks / 8);
        for (const QString &block : got) {
            QVERIFY(block.size() <= TextViewerScreen::kBlockChars);
            QVERIFY(block.isEmpty() || !block.front().isLowSurrogate());
        }
        if (cutAtBlank)
            QVERIFY(got.constFirst().endsWith(QLatin1Char(' ')));
        QCOMPARE(got.join(QString()), QString(text).remove(QLatin1Char('\n')));
    }

    // The page shows the whole text, read-only: its first piece at once,
    // the rest in the turns that follow.
    void showsTheWholeText()
    {
        const QString text = hugeText(1 << 20);
        TextViewerScreen page(text);
        QVERIFY(page.editor()->isReadOnly());
        QVERIFY(!page.filled());
        const QString first = page.editor()->toPlainText();
        QVERIFY(first.size() <= TextViewerScreen::kPieceChars);
        QVERIFY(text.startsWith(first));
        QTRY_VERIFY(page.filled());
        QCOMPARE(page.editor()->toPlainText(), text);
    }
};

QTEST_MAIN(TestTextViewer)
#include "test_text_viewer.moc"
