/*
 * Drives a real chat composer and its emoji panel through Qt Test: keys, clicks and clipboard data
 * go in, and the text, the emitted signals and the widget state are checked. The composer reports
 * what the user wants by signals such as sendRequested, and its owner answers through setters such
 * as setEmojiOpen() and setRecording(); here the tests play the owner. Several rules also exist as
 * free functions in the composer and emoji namespaces and are checked there without a widget. The
 * list of recent emojis is shared state, so it is emptied before every test.
 */
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/emoji_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// A shown composer of a usual width, so that wrapping is real.
struct Fixture {
    ChatComposer composer;
    Fixture()
    {
        composer.resize(520, 200);
        composer.show();
        // On failure QVERIFY2 records it and returns from this constructor alone, so the test body
        // still runs, with no focus given to the field.
        QVERIFY2(QTest::qWaitForWindowExposed(&composer), "composer not shown");
        composer.focusInput();
    }
    ComposerTextEdit *edit() const { return composer.textEdit(); }
    // Finds the button by its current tooltip, so call it while the typing row is shown. It
    // returns nullptr when no such button is visible, and callers check that before clicking.
    QToolButton *circle() const
    {
        // The mic-or-send circle is the one whose tooltip follows the text.
        for (QToolButton *b : composer.findChildren<QToolButton *>()) {
            // The recording row has a Send button of its own; the visibility check keeps that
            // hidden one from matching.
            if (b->isVisible()
                && (b->toolTip() == QLatin1String("Voice message") || b->toolTip() == QLatin1String("Send")))
                return b;
        }
        return nullptr;
    }
    // The anchor goes to start and the caret to end, so start may be the larger: (5, 0) selects
    // the first five characters backwards. Equal values just place the caret.
    void select(int start, int end)
    {
        QTextCursor c = edit()->textCursor();
        c.setPosition(start);
        c.setPosition(end, QTextCursor::KeepAnchor);
        edit()->setTextCursor(c);
    }
};

// Caret positions count UTF-16 units, so one of these moves the caret by two in the expected
// values below.
const QString kSmile = QString::fromUtf16(u"\U0001F600"); // two UTF-16 units
} // namespace

// Qt Test runs each slot on its own, and a slot with a matching _data function once per row. Most
// build a fresh composer, so rows do not depend on each other.
class TestChatComposer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each data row too. Without it, the test that expects a panel with no recents
    // would depend on which emojis were picked earlier.
    void init() { emoji::Recents::clear(); }

    // Opening the panel never asks the window for more room than the
    // composer needed without it: a window stays as wide as the user left it.
    void emojiPanelKeepsTheWindowWidth()
    {
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *composer = new ChatComposer(&window);
        column->addWidget(composer);
        window.resize(300, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Measured before the panel is first opened, as the yardstick for the open state.
        const int closedMinimum = window.minimumSizeHint().width();
        composer->setEmojiOpen(true);
        QTRY_VERIFY(composer->emojiPanel()->isVisible());
        // Lets posted layout requests run, so that a panel forcing the window wider would already
        // show in the sizes read next.
        QCoreApplication::processEvents();
        // Comparing the larger of the two with the closed minimum means "not greater than": the
        // open minimum may shrink, and a failure still prints both numbers.
        QCOMPARE(std::max(window.minimumSizeHint().width(), closedMinimum), closedMinimum);
        QCOMPARE(window.width(), 300);
        // Every category's grid fits the same narrow width.
        for (int i = 0; i < composer->emojiPanel()->categoryCount(); ++i) {
            composer->emojiPanel()->setCurrentCategory(i);
            QCoreApplication::processEvents();
            QCOMPARE(window.width(), 300);
        }
    }

    // The line under the category bar marks the tab whose page is shown: on
    // opening (recents), after picking another tab and after a resize.
    void emojiTabLineFollowsTheShownTab()
    {
        Fixture f;
        f.composer.setEmojiOpen(true);
        EmojiPanel *panel = f.composer.emojiPanel();
        QTRY_VERIFY(panel->isVisible());
        auto *line = panel->findChild<QWidget *>(QStringLiteral("emojiTabIndicator"));
        QVERIFY(line);
        QList<QToolButton *> tabs;
        for (QToolButton *b : panel->findChildren<QToolButton *>()) {
            // Sharing a parent with the line picks out the tabs among the panel's tool buttons. It
            // also puts both in one coordinate system, which the geometry comparison below needs.
            if (b->parentWidget() == line->parentWidget())
                tabs << b;
        }
        // One tab per category, recents included. From here tabs.at(i) stands for category i,
        // which relies on the buttons being found in tab order.
        QCOMPARE(tabs.size(), panel->categoryCount());
        const auto under = [&](int i) {
            const QRect tab = tabs.at(i)->geometry();
            return line->x() == tab.x() && line->width() == tab.width() && line->geometry().bottom() == tab.bottom();
        };
        QCOMPARE(panel->currentCategory(), 0);
        QTRY_VERIFY(under(0));
        // A tab that filled the bar would make the check above pass with a full-width line, so the
        // tab has to be narrow as well.
        QVERIFY(tabs.at(0)->width() < panel->width() / 4);

        panel->setCurrentCategory(3);
        QTRY_VERIFY(under(3));
        // Only the width changes here, no tab is picked, so the line has to be placed again by the
        // resize alone.
        f.composer.resize(360, f.composer.height());
        QTRY_VERIFY(under(3));
    }

    void micOrSend_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("mic");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("spaces only") << "   " << true;
        // The text must come back as "\t", so the Tab key has to type into the field and not move
        // the focus; as white space it still leaves the mic.
        QTest::newRow("tab") << "\t" << true;
        QTest::newRow("a letter") << "a" << false;
        QTest::newRow("padded word") << "  hi  " << false;
    }
    // The circle follows the typed text: a tap sends only when there is text.
    void micOrSend()
    {
        QFETCH(QString, typed);
        QFETCH(bool, mic);
        Fixture f;
        QSignalSpy changed(&f.composer, &ChatComposer::textChanged);
        QTest::keyClicks(f.edit(), typed);
        QCOMPARE(f.composer.text(), typed);
        QCOMPARE(f.composer.showsMic(), mic);
        QCOMPARE(composer::showsMic(typed), mic);
        // Only whether the signal came is checked, not how often, since one row types several
        // characters.
        QCOMPARE(changed.isEmpty(), typed.isEmpty());

        // These spies are made after the typing, so they count the click alone.
        QSignalSpy send(&f.composer, &ChatComposer::sendRequested);
        QSignalSpy tap(&f.composer, &ChatComposer::micTapped);
        QSignalSpy hold(&f.composer, &ChatComposer::micHoldStarted);
        QToolButton *circle = f.circle();
        QVERIFY(circle);
        QCOMPARE(circle->toolTip(), mic ? QStringLiteral("Voice message") : QStringLiteral("Send"));
        QTest::mouseClick(circle, Qt::LeftButton);
        QCOMPARE(send.size(), mic ? 0 : 1);
        QCOMPARE(tap.size(), mic ? 1 : 0);
        // A click is a press with an immediate release, too short to count as a hold.
        QCOMPARE(hold.size(), 0);
    }

    void enterKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("mods");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("sends");
        const int none = int(Qt::NoModifier);
        QTest::newRow("Return starts a line") << int(Qt::Key_Return) << none << "ab\n" << 0;
        QTest::newRow("Shift+Return starts a line") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << "ab\n" << 0;
        QTest::newRow("keypad Enter starts a line") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "ab\n" << 0;
        // The text stays "ab" after the submit: the key only emits the request, and emptying the
        // field is left to whoever handles it.
        QTest::newRow("Ctrl+Return submits") << int(Qt::Key_Return) << int(Qt::ControlModifier) << "ab" << 1;
    }
    void enterKeys()
    {
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(QString, text);
        QFETCH(int, sends);
        Fixture f;
        QSignalSpy send(&f.composer, &ChatComposer::sendRequested);
        QTest::keyClicks(f.edit(), QStringLiteral("ab"));
        // The table holds key and modifiers as plain ints; they become Qt types again here.
        QTest::keyClick(f.edit(), Qt::Key(key), Qt::KeyboardModifiers(mods));
        // A plain "\n", never a Unicode line separator.
        QCOMPARE(f.composer.text(), text);
        // QTextDocument::toPlainText() turns U+2028 into "\n", which could hide a separator from a
        // check on plain text. The raw text keeps it.
        QVERIFY(!f.edit()->document()->toRawText().contains(QChar::LineSeparator));
        QCOMPARE(send.size(), sends);
    }

    // The field grows one line at a time up to five, then stays put and scrolls.
    void growthStopsAtFive()
    {
        Fixture f;
        const int one = f.edit()->height();
        QCOMPARE(f.edit()->visibleLines(), 1);
        // Index i holds the height at i + 1 lines: heights[4] is five lines, heights[5] six and
        // heights[7] eight.
        QList<int> heights{one};
        for (int line = 2; line <= 8; ++line) {
            QTest::keyClick(f.edit(), Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyClicks(f.edit(), QStringLiteral("x"));
            // The count itself stops at the limit: with eight lines typed it still reports five.
            QCOMPARE(f.edit()->visibleLines(), qMin(line, ComposerTextEdit::kMaxLines));
            heights << f.edit()->height();
        }
        QVERIFY(heights[1] > heights[0]);
        QVERIFY(heights[4] > heights[3]);
        QCOMPARE(heights[5], heights[4]);
        QCOMPARE(heights[7], heights[4]);
        QCOMPARE(heights[4], f.edit()->heightForLines(5));
        // The white box stays within its 140-pixel cap.
        QVERIFY(f.edit()->parentWidget()->height() <= 143);

        // Wrapped lines count like typed ones.
        f.composer.setText(QString(400, QLatin1Char('w')));
        // The 400 letters hold no space to break at, so reaching five lines also proves that a
        // long word is wrapped inside.
        QCOMPARE(f.edit()->visibleLines(), 5);
        f.composer.clear();
        QCOMPARE(f.edit()->visibleLines(), 1);
        // Clearing must shrink the field all the way back, not just stop its growth.
        QCOMPARE(f.edit()->height(), one);
    }

    // Start is the anchor and end the caret. The expected caret sits just behind the emoji, at the
    // lower of the two plus 2: for 6 to 11 that is 6 + 2 = 8, for the backwards 5 to 0 it is 0 + 2
    // = 2.
    void emojiInsertion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("caret");
        QTest::newRow("replaces the selection") << "hello world" << 6 << 11 << "hello " + kSmile << 8;
        QTest::newRow("backwards selection") << "hello world" << 5 << 0 << kSmile + " world" << 2;
        QTest::newRow("caret in the middle") << "ab" << 1 << 1 << "a" + kSmile + "b" << 3;
        QTest::newRow("at the start") << "ab" << 0 << 0 << kSmile + "ab" << 2;
        QTest::newRow("empty text") << "" << 0 << 0 << kSmile << 2;
    }
    // A pick in the panel lands at the selection; the panel stays open.
    void emojiInsertion()
    {
        QFETCH(QString, text);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, expected);
        QFETCH(int, caret);

        // The free function and the widget are held to the same table, so the rule and its use in
        // the field cannot drift apart.
        QCOMPARE(composer::insertAtSelection(text, start, end, kSmile).text, expected);
        QCOMPARE(composer::insertAtSelection(text, start, end, kSmile).caret, caret);

        Fixture f;
        f.composer.setText(text);
        f.composer.setEmojiOpen(true);
        // Selected after the panel opens, when the field is already read-only; the pick must still
        // replace this selection.
        f.select(start, end);
        QSignalSpy inserted(&f.composer, &ChatComposer::emojiInserted);
        // Emitting the panel's signal stands in for a click on a glyph, so no grid position is
        // needed.
        Q_EMIT f.composer.emojiPanel()->emojiSelected(kSmile);
        QCOMPARE(f.composer.text(), expected);
        QCOMPARE(f.edit()->textCursor().position(), caret);
        QVERIFY(!f.edit()->textCursor().hasSelection());
        QCOMPARE(inserted.size(), 1);
        QVERIFY(f.composer.emojiPanel()->isVisible());
    }

    // No selection (negative ends) puts the emoji at the end; so does a
    // composer whose text was set from outside.
    void emojiWithoutSelection()
    {
        // One negative end is enough to mean no selection: the 2 is ignored, and the caret lands
        // at 3 + 2 = 5.
        const composer::Insertion in = composer::insertAtSelection(QStringLiteral("abc"), -1, 2, kSmile);
        QCOMPARE(in.text, QStringLiteral("abc") + kSmile);
        QCOMPARE(in.caret, 5);
        // An end past the text is cut to its length: 1 to 9 in "ab" becomes 1 to 2, so just the
        // "b" is replaced.
        const composer::Insertion past = composer::insertAtSelection(QStringLiteral("ab"), 1, 9, kSmile);
        QCOMPARE(past.text, QStringLiteral("a") + kSmile);

        // This composer is never shown or focused, so the insertion must not depend on either.
        ChatComposer c;
        c.setText(QStringLiteral("abc"));
        c.insertAtCursor(kSmile);
        QCOMPARE(c.text(), QStringLiteral("abc") + kSmile);
    }

    // While the panel is open the field is read-only: keys don't type, a
    // press asks for the keyboard, and the panel's backspace removes a whole
    // emoji.
    void emojiPanelOpen()
    {
        Fixture f;
        QSignalSpy keyboard(&f.composer, &ChatComposer::showKeyboardRequested);
        QSignalSpy toggle(&f.composer, &ChatComposer::toggleEmojiRequested);
        f.composer.setText(QStringLiteral("hi"));
        f.composer.setEmojiOpen(true);
        QVERIFY(f.edit()->isReadOnly());
        QVERIFY(f.composer.emojiPanel()->isVisible());
        QCOMPARE(f.composer.emojiPanel()->height(), EmojiPanel::kHeight);
        QTest::keyClicks(f.edit(), QStringLiteral("zz"));
        QCOMPARE(f.composer.text(), QStringLiteral("hi"));
        // Clicks go to the viewport because a scroll area's mouse events arrive there, not at the
        // edit widget itself.
        QTest::mouseClick(f.edit()->viewport(), Qt::LeftButton);
        QCOMPARE(keyboard.size(), 1);

        Q_EMIT f.composer.emojiPanel()->emojiSelected(kSmile);
        // The emoji went in behind "hi", so the backspace has to take both of its units; taking
        // one would leave half a surrogate pair.
        Q_EMIT f.composer.emojiPanel()->backspaceRequested();
        QCOMPARE(f.composer.text(), QStringLiteral("hi"));

        // Recording hides the panel without forgetting it is open.
        f.composer.setRecording(true);
        QVERIFY(!f.composer.emojiPanel()->isVisible());
        f.composer.setRecording(false);
        QVERIFY(f.composer.emojiPanel()->isVisible());

        f.composer.setEmojiOpen(false);
        QVERIFY(!f.edit()->isReadOnly());
        QVERIFY(!f.composer.emojiPanel()->isVisible());
        QTest::mouseClick(f.edit()->viewport(), Qt::LeftButton);
        // Still 1 from the press made while the panel was open: a press in an editable field asks
        // for nothing.
        QCOMPARE(keyboard.size(), 1);
        // Opening and closing through setEmojiOpen() must not come back as a request, or an owner
        // that answers requests with that setter could loop.
        QCOMPARE(toggle.size(), 0);
    }

    void paste_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mods");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("expected");
        // The selected "hello" survives: a picture paste hands over the request without touching
        // the text.
        QTest::newRow("image, Ctrl+V") << "image" << int(Qt::ControlModifier) << 1 << "say hello";
        QTest::newRow("image, Meta+V") << "image" << int(Qt::MetaModifier) << 1 << "say hello";
        QTest::newRow("file, Ctrl+V") << "file" << int(Qt::ControlModifier) << 1 << "say hello";
        // The tags arrive as literal characters in place of "hello", which shows that the text is
        // not read as HTML.
        QTest::newRow("text, Ctrl+V") << "text" << int(Qt::ControlModifier) << 0 << "say <b>x</b>";
    }
    // A picture or file goes to the owner and nothing is inserted; text
    // replaces the selection as plain text.
    void paste()
    {
        QFETCH(QString, kind);
        QFETCH(int, mods);
        QFETCH(int, requests);
        QFETCH(QString, expected);

        // The clipboard takes ownership in setMimeData(), so it is not deleted here.
        auto *mime = new QMimeData;
        if (kind == QLatin1String("image")) {
            QImage img(4, 4, QImage::Format_RGB32);
            img.fill(Qt::red);
            mime->setImageData(img);
        } else if (kind == QLatin1String("file")) {
            mime->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/photo.jpg"))});
        } else {
            mime->setText(QStringLiteral("<b>x</b>"));
        }
        QGuiApplication::clipboard()->setMimeData(mime);

        Fixture f;
        f.composer.setText(QStringLiteral("say hello"));
        // Positions 4 to 9 cover "hello".
        f.select(4, 9);
        QSignalSpy pasted(&f.composer, &ChatComposer::pasteRequested);
        QTest::keyClick(f.edit(), Qt::Key_V, Qt::KeyboardModifiers(mods));
        QCOMPARE(pasted.size(), requests);
        QCOMPARE(f.composer.text(), expected);

        // The field's own paste action takes the same road.
        f.composer.setText(QStringLiteral("say hello"));
        // The text row has changed the content by now, so text and selection are set up afresh for
        // the second paste.
        f.select(4, 9);
        f.edit()->paste();
        // The spy counts both pastes: 1 + 1 for a picture or file, 0 for text.
        QCOMPARE(pasted.size(), requests * 2);
        QCOMPARE(f.composer.text(), expected);
    }

    // A short press is a tap; a long one starts hold-to-record, and the
    // release ends it wherever it lands (the row is swapped meanwhile).
    void micGestures()
    {
        Fixture f;
        QSignalSpy tap(&f.composer, &ChatComposer::micTapped);
        QSignalSpy start(&f.composer, &ChatComposer::micHoldStarted);
        QSignalSpy end(&f.composer, &ChatComposer::micHoldEnded);
        QToolButton *circle = f.circle();
        QVERIFY(circle);

        QTest::mousePress(circle, Qt::LeftButton);
        // The button is still held down; the wait leaves time for the press to turn into a hold.
        QTRY_COMPARE_WITH_TIMEOUT(start.size(), 1, 2000);
        f.composer.setRecording(true); // the state answers by recording
        QVERIFY(!circle->isVisible());
        // The circle is hidden by now, so the release goes to the composer itself, away from the
        // button, and must still end the hold.
        QTest::mouseRelease(&f.composer, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(end.size(), 1);
        // A finished hold must not count as a tap as well, or one gesture would trigger two
        // actions.
        QCOMPARE(tap.size(), 0);

        f.composer.setRecording(false);
        // The same pointer works again because the row was only hidden, not rebuilt.
        QTest::mouseClick(circle, Qt::LeftButton);
        QCOMPARE(tap.size(), 1);
        QCOMPARE(start.size(), 1);
        QCOMPARE(end.size(), 1);
    }

    void recordingRow()
    {
        Fixture f;
        f.composer.setRecording(true);
        QVERIFY(!f.edit()->isVisible());
        // Part seconds are dropped: 65 400 ms is 65 whole seconds, shown as "1:05".
        f.composer.setRecordElapsed(65'400);
        QVERIFY(f.composer.findChild<QLabel *>() != nullptr);
        bool shown = false;
        for (QLabel *l : f.composer.findChildren<QLabel *>())
            shown = shown || (l->isVisible() && l->text() == QLatin1String("1:05"));
        QVERIFY(shown);

        QSignalSpy discard(&f.composer, &ChatComposer::cancelRecordingRequested);
        QSignalSpy finish(&f.composer, &ChatComposer::finishRecordingRequested);
        // Both buttons are clicked within one recording, so neither may close the row by itself:
        // the other would then be hidden and skipped, and its count would stay 0.
        for (QToolButton *b : f.composer.findChildren<QToolButton *>()) {
            if (!b->isVisible())
                continue;
            if (b->toolTip() == QLatin1String("Discard"))
                b->click();
            else if (b->toolTip() == QLatin1String("Send"))
                b->click();
        }
        QCOMPARE(discard.size(), 1);
        QCOMPARE(finish.size(), 1);
    }

    void recordingTime_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0:00";
        QTest::newRow("negative") << qint64(-5000) << "0:00";
        // One millisecond short of 66 seconds still reads 1:05, so the time is cut, not rounded.
        QTest::newRow("65 s") << qint64(65'999) << "1:05";
        QTest::newRow("10 min") << qint64(600'000) << "10:00";
        // The display stops at 59:59 and has no hours field; negative input is held at 0:00 in the
        // same way.
        QTest::newRow("an hour") << qint64(3'600'000) << "59:59";
    }
    void recordingTime()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(composer::formatRecordingTime(ms), text);
    }

    void liveWave()
    {
        // With no samples the bars form a gentle sine around 0.18: bar 0 has sin(0) = 0 and so
        // exactly 0.18, and bar 3 has sin(2.1), a step of 0.7 per bar.
        const QVector<double> idle = composer::liveWaveBars({});
        QCOMPARE(idle.size(), 40);
        QCOMPARE(idle[0], 0.18);
        QVERIFY(qFuzzyCompare(idle[3], 0.18 + 0.08 * std::sin(2.1)));

        QVector<double> ten;
        for (int i = 0; i < 10; ++i)
            ten << 0.5 + i * 0.05;
        ten[9] = 3.0; // out of range is clamped
        // Samples are aligned to the right, newest last. Ten of them leave bars 0 to 29 at the
        // 0.12 filler; bar 30 holds the oldest, 0.5, and bar 39 the 3.0 cut to 1.0.
        const QVector<double> bars = composer::liveWaveBars(ten);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(bars[i], 0.12);
        QCOMPARE(bars[30], 0.5);
        QCOMPARE(bars[39], 1.0);

        QVector<double> many(60, 0.01);
        many.last() = 0.7;
        // Of 60 samples the last 40 are kept, so bar 0 is sample 20. Its 0.01 is raised to the
        // 0.08 minimum, which is lower than the filler for bars without a sample.
        const QVector<double> tail = composer::liveWaveBars(many);
        QCOMPARE(tail[0], 0.08);
        QCOMPARE(tail[39], 0.7);
    }

    // Recents come first, newest first, capped at 28; search goes by name.
    void emojiPanelContents()
    {
        EmojiPanel panel;
        QCOMPARE(panel.currentCategory(), 0);
        QVERIFY(panel.showsNoRecents());
        // Watches the whole test: switching tabs and searching must not count as a pick.
        QSignalSpy picked(&panel, &EmojiPanel::emojiSelected);

        panel.setCurrentCategory(1);
        const QStringList smileys = panel.shownEmojis();
        QVERIFY(smileys.size() > 28);
        QCOMPARE(smileys.first(), kSmile);

        for (int i = 0; i < 30; ++i)
            emoji::Recents::add(smileys[i]);
        // With room for 28, adding 0 to 29 has pushed out 0 and 1. Using 5 again moves it without
        // a second entry, giving 5, 29 down to 6, then 4, 3 and 2: still 28.
        emoji::Recents::add(smileys[5]); // used again: moves to the front
        const QStringList recents = emoji::Recents::list();
        QCOMPARE(recents.size(), emoji::Recents::kMax);
        QCOMPARE(recents[0], smileys[5]);
        QCOMPARE(recents[1], smileys[29]);
        QCOMPARE(recents.count(smileys[5]), 1);

        // The list changed behind the panel's back, so going to this tab has to read it anew.
        panel.setCurrentCategory(0);
        QVERIFY(!panel.showsNoRecents());
        QCOMPARE(panel.shownEmojis(), recents);

        // The recents tab is current and the smile, number 0, has already dropped out of it, so
        // finding it proves that the search covers more than the shown tab. The odd capitals check
        // that case is ignored.
        panel.setSearchText(QStringLiteral("Grinning FACE"));
        QVERIFY(panel.shownEmojis().contains(kSmile));
        for (const emoji::Entry &e : emoji::search(QStringLiteral("grinning face")))
            QVERIFY(e.name.contains(QLatin1String("grinning")) && e.name.contains(QLatin1String("face")));
        // An empty search returns to the list of the current tab.
        panel.setSearchText(QString());
        QCOMPARE(panel.shownEmojis(), recents);
        QCOMPARE(picked.size(), 0);
    }

    void skinTones()
    {
        const QString wave = QString::fromUtf16(u"\U0001F44B");
        QCOMPARE(emoji::withTone(wave, 0), wave);
        // Tones 1 to 5 append U+1F3FB to U+1F3FF in order, and 0 leaves the glyph as it is.
        QCOMPARE(emoji::withTone(wave, 1), QString::fromUtf16(u"\U0001F44B\U0001F3FB"));
        QCOMPARE(emoji::withTone(wave, 5), QString::fromUtf16(u"\U0001F44B\U0001F3FF"));
        // A presentation selector makes way for the tone.
        QCOMPARE(emoji::withTone(QString::fromUtf16(u"\u270C\uFE0F"), 2), QString::fromUtf16(u"\u270C\U0001F3FC"));

        // Right-click on a hand offers the six tones; the pick is the toned
        // glyph and becomes the newest recent.
        EmojiPanel panel;
        panel.resize(400, EmojiPanel::kHeight);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // Panel tabs are one ahead of emoji::categories() because recents take index 0. The -1
        // stays if the id is not found, and the check after the loop stops the test there.
        int people = -1;
        for (int i = 0; i < emoji::categories().size(); ++i) {
            if (emoji::categories()[i].id == QLatin1String("people"))
                people = i + 1; // after the recents tab
        }
        QVERIFY(people > 0);
        panel.setCurrentCategory(people);
        QCOMPARE(panel.shownEmojis().first(), wave);
        QWidget *grid = panel.findChild<QScrollArea *>()->widget();
        QSignalSpy picked(&panel, &EmojiPanel::emojiSelected);
        // Half a cell in from the top left hits the first glyph, the wave checked above. The grid
        // must be laid out by now, hence the wait for the shown panel.
        const int cell = grid->width() / EmojiPanel::kColumns;
        QTest::mouseClick(grid, Qt::RightButton, {}, QPoint(cell / 2, cell / 2));
        QWidget *popup = QApplication::activePopupWidget();
        QVERIFY(popup);
        const QList<QToolButton *> tones = popup->findChildren<QToolButton *>();
        // The plain glyph comes first and the five tones follow, so the button's index is the tone
        // number: at(3) gives tone 3.
        QCOMPARE(tones.size(), 6);
        tones.at(3)->click();
        QCOMPARE(picked.size(), 1);
        QCOMPARE(picked.at(0).at(0).toString(), emoji::withTone(wave, 3));
        QCOMPARE(emoji::Recents::list().first(), emoji::withTone(wave, 3));

        // A plain click picks the glyph itself.
        QTest::mouseClick(grid, Qt::LeftButton, {}, QPoint(cell / 2, cell / 2));
        // The earlier toned pick does not stick to the cell: a left click still gives the plain
        // wave, as the spy's second entry.
        QCOMPARE(picked.size(), 2);
        QCOMPARE(picked.at(1).at(0).toString(), wave);
    }
};

// Supplies main() with a QApplication, which the widgets and the clipboard need. The moc include
// has to follow because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestChatComposer)
#include "test_chat_composer.moc"
