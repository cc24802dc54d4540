/*
 * Pins down how text is prepared for display, with plain string functions that need no widgets.
 * Each _data slot lists inputs and expected results, and the slot of the same name runs once per
 * row. Cleaning drops bidi controls, isolating wraps what is left in U+2068 and U+2069, and
 * oneLine joins separate lines with a single space.
 */
#include "utils/display_text.h"

#include <QtTest>

namespace {
QString u(const char16_t *s)
{
    return QString::fromUtf16(s);
}
} // namespace

class TestDisplayText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clean_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("cleaned");
        QTest::addColumn<QString>("isolated");
        const QString fsi = u(u"\u2068");
        const QString pdi = u(u"\u2069");
        QTest::newRow("plain name") << "Alice"
                                    << "Alice" << fsi + "Alice" + pdi;
        // Empty text stays empty: no isolate is put around nothing.
        QTest::newRow("empty") << ""
                               << ""
                               << "";
        QTest::newRow("override flips an extension")
            << u(u"photo\u202Egnp.exe") << "photognp.exe" << fsi + "photognp.exe" + pdi;
        QTest::newRow("every embedding and override")
            << u(u"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee") << "abcde" << fsi + "abcde" + pdi;
        QTest::newRow("isolates of its own") << u(u"\u2066x\u2067y\u2068z\u2069") << "xyz" << fsi + "xyz" + pdi;
        QTest::newRow("marks") << u(u"a\u200Eb\u200Fc\u061Cd") << "abcd" << fsi + "abcd" + pdi;
        // Cleaning comes before the test for emptiness, so a name made only of controls yields no
        // empty isolate either.
        QTest::newRow("only controls") << u(u"\u202E\u2069") << ""
                                       << "";
        QTest::newRow("right-to-left letters stay") << u(u"\u05E9\u05DC\u05D5\u05DD") << u(u"\u05E9\u05DC\u05D5\u05DD")
                                                    << fsi + u(u"\u05E9\u05DC\u05D5\u05DD") + pdi;
        // The zero-width joiner shapes text without reordering it; dropping it would break the
        // joined emoji into two.
        QTest::newRow("joiners and emoji stay")
            << u(u"Bob \U0001F468\u200D\U0001F469") << u(u"Bob \U0001F468\u200D\U0001F469")
            << fsi + u(u"Bob \U0001F468\u200D\U0001F469") + pdi;
        // These lie directly beside the removed ranges, U+2027 and U+202F around the first and
        // U+2070 after the second, so a range bound that is one off shows up here.
        QTest::newRow("neighbours of the controls")
            << u(u"\u2027\u202F\u2070") << u(u"\u2027\u202F\u2070") << fsi + u(u"\u2027\u202F\u2070") + pdi;
    }
    void clean()
    {
        QFETCH(QString, input);
        QFETCH(QString, cleaned);
        QFETCH(QString, isolated);
        QCOMPARE(DisplayText::clean(input), cleaned);
        QCOMPARE(DisplayText::isolated(input), isolated);
        // Isolating twice does not nest: a name already set apart is set apart once.
        QCOMPARE(DisplayText::isolated(DisplayText::isolated(input)), isolated);
    }

    // A summary on one line keeps the words of separate lines apart.
    void oneLine_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("line");
        QTest::newRow("two lines") << "first try here\nsecond line"
                                   << "first try here second line";
        // Two spaces, the CR LF pair, a tab and a space all belong to one break and shrink to one
        // space.
        QTest::newRow("blanks around the break") << "a  \r\n\t b"
                                                 << "a b";
        QTest::newRow("blank lines between") << "a\n\n\nb"
                                             << "a b";
        // A break with no text on one side leaves no space behind.
        QTest::newRow("breaks at the ends") << "\nquote\n"
                                            << "quote";
        QTest::newRow("unicode separators") << u(u"a\u2028b\u2029c\u0085d") << "a b c d";
        // Blanks shrink only next to a line break; without one the double space is kept.
        QTest::newRow("blanks inside a line stay") << "a  b"
                                                   << "a  b";
        QTest::newRow("a reply quote") << u(u"\u21A9 Bob: Photo\nnice") << u(u"\u21A9 Bob: Photo nice");
    }
    void oneLine()
    {
        QFETCH(QString, input);
        QFETCH(QString, line);
        QCOMPARE(DisplayText::oneLine(input), line);
    }
};

// No application object is created, since only string functions run.
QTEST_APPLESS_MAIN(TestDisplayText)
#include "test_display_text.moc"
