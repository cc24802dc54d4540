// How popups sit over the window, and how emoji are drawn.
#include "models/confirm_spec.h"
#include "models/message.h"
#include "screens/settings_dialogs.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/anchored_popup.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/message_bubble.h"
#include "widgets/chat/language_sheet.h"
#include "widgets/chat/message_actions_sheet.h"
#include "widgets/chat/option_sheet.h"
#include "widgets/pin_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

namespace {
// Pixels with a clear hue: a black-and-white glyph has none.
int colouredPixels(const QImage &image, const QRect &area)
{
    // The area is clipped to the image first, so a rect that sticks out never makes pixelColor()
    // read outside it. QRect's bottom() and right() are inclusive, hence the <= in the loops; an
    // empty overlap runs no loop and gives 0.
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // White and grey have no saturation and black has no value, so none of them counts; a
            // pixel has to be nearly opaque, strongly tinted and not too dark.
            if (c.alpha() > 200 && c.hsvSaturation() > 120 && c.value() > 60)
                ++n;
        }
    }
    return n;
}

int colouredPixels(const QFont &font, const QString &text)
{
    // A black-and-white glyph takes the black pen, while a colour emoji brings its own colours, so
    // on white the count tells the two apart.
    QImage image(160, 80, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(image.rect(), Qt::AlignCenter, text);
    p.end();
    return colouredPixels(image, image.rect());
}

// An incoming text bubble (white, so only the glyphs have a hue).
MessageRowFields textRow(const QString &body, const QString &reaction)
{
    ChatMessageData d;
    d.id = 5;
    d.conversationId = 7;
    d.userId = 2;
    d.type = QStringLiteral("text");
    d.body = body;
    d.createdAt = QDateTime::currentDateTime();
    // An empty reaction leaves the message without any reaction group, rather than with one whose
    // symbol is empty.
    if (!reaction.isEmpty())
        d.reactions = {MessageReactionGroup(reaction, 2, false)};
    MessageRowFields row;
    row.bubble.message = ChatMessage(d);
    row.bubble.senderId = 2;
    return row;
}

// Puts a child widget into screen coordinates, the ones geometry() of a frameless top-level popup
// is in, so that the two can be compared.
QRect globalRect(const QWidget *w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}
} // namespace

// The tests of sheets and dialogs open them over a real window, wait until both are exposed and
// then compare geometry or grabbed pixels. Their windows are made with new and never deleted in
// the test itself, since a failed check returns early; cleanup() removes whatever is left.
class LookTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before the first test, so that fonts and colours are the theme's own in each of
    // them.
    void initTestCase() { AppTheme::apply(*qApp); }

    void cleanup()
    {
        // Runs after each data row. deleteLater() only queues the deletion, and handling the
        // queued events here makes sure that no window of one row is still up during the next. A
        // dialog deleted along with its parent window is no problem, as Qt drops its pending
        // event.
        for (QWidget *w : QApplication::topLevelWidgets())
            w->deleteLater();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Room 8..992 x 8..692 inside a 1000 x 700 area.
    void rectBeside_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QRect>("expected");
        const QSize menu(300, 200);
        // The anchor ends at y = 50 + 40 = 90 and a gap of 4 puts the menu at 94.
        QTest::newRow("below, left edges lined up") << menu << QRect(100, 50, 40, 40) << QRect(100, 94, 300, 200);
        // Below, the menu would run from 644 to 844, past 692. Above, it starts at 600 - 4 - 200 =
        // 396.
        QTest::newRow("above when below is short") << menu << QRect(100, 600, 40, 40) << QRect(100, 396, 300, 200);
        // The anchor's right edge is at 900 + 40 = 940, so the menu starts at 940 - 300 = 640.
        QTest::newRow("right half: right edges lined up") << menu << QRect(900, 50, 40, 40) << QRect(640, 94, 300, 200);
        QTest::newRow("kept off the left edge") << menu << QRect(0, 50, 4, 4) << QRect(8, 58, 300, 200);
        // Below there are 692 - 344 = 348 px and above 296 - 8 = 288, both short of 500. The side
        // below wins, and the menu is pushed up to 692 - 500 = 192, over the anchor.
        QTest::newRow("no side fits: more room below")
            << QSize(300, 500) << QRect(100, 300, 40, 40) << QRect(100, 192, 300, 500);
        // The height is cut to the room, 692 - 8 = 684, and the top moves to 8; the width and the
        // left edge stay as they were.
        QTest::newRow("taller than the room") << QSize(300, 900) << QRect(100, 50, 40, 40) << QRect(100, 8, 300, 684);
        // The width is cut to 992 - 8 = 984 and the left edge moves to 8, while the vertical place
        // is the ordinary one below the anchor.
        QTest::newRow("wider than the room") << QSize(1200, 100) << QRect(100, 50, 40, 40) << QRect(8, 94, 984, 100);
    }
    void rectBeside()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, anchor);
        QFETCH(QRect, expected);
        QCOMPARE(AnchoredPopup::rectBeside(size, anchor, QRect(0, 0, 1000, 700)), expected);
    }

    // A sheet opened from a button sits right beside it, inside the window,
    // also with no window manager to place it.
    void sheetBesideItsButton_data()
    {
        QTest::addColumn<QPoint>("buttonPos");
        // Only 8 px lie above this button and 20 px to its right, so the sheet has to open
        // downwards and reach to the left.
        QTest::newRow("header button, top right") << QPoint(740, 8);
        // The button ends at y = 590 in a window 600 high, so only the side above can hold the
        // sheet.
        QTest::newRow("composer button, bottom left") << QPoint(12, 550);
    }
    void sheetBesideItsButton()
    {
        QFETCH(QPoint, buttonPos);
        auto *window = new QWidget;
        window->setGeometry(200, 100, 800, 600);
        auto *button = new QToolButton(window);
        button->setGeometry(QRect(buttonPos, QSize(40, 40)));
        window->show();
        // The sheet is placed against the button's position on the screen, which is settled only
        // once the window is up.
        QVERIFY(QTest::qWaitForWindowExposed(window));

        auto *sheet = new OptionSheet(window);
        sheet->addRow(QStringLiteral("Report user"), {}, QStringLiteral("We review reports within 24 hours"));
        sheet->addRow(QStringLiteral("Block user"), {});
        sheet->placeBeside(button, window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));

        QVERIFY(sheet->windowFlags().testFlag(Qt::Popup));
        const QRect s = sheet->geometry();
        const QRect b = globalRect(button);
        QVERIFY2(globalRect(window).contains(s), "inside the window");
        // bottom() is the last row inside the rect, so 1 is added to get the first row past it. A
        // button at y = 108, 40 high, has bottom() 147; with a gap of 4 the sheet's top must be
        // 152.
        const bool below = s.top() == b.bottom() + 1 + AnchoredPopup::kGap;
        const bool above = s.bottom() + 1 + AnchoredPopup::kGap == b.top();
        QVERIFY2(below || above, "next to the button");
        // The two horizontal spans have to overlap; the sheet may line up with either edge of the
        // button.
        QVERIFY2(s.left() <= b.right() && s.right() >= b.left(), "under or over the button");
    }

    // The delete question over a narrow window: every line of its text is
    // shown whole, and its card paints every pixel its rounded mask keeps
    // (no background colour at the corners) and keeps none past the curve.
    void confirmCardWholeAndRound_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString del = QStringLiteral("Delete message");
        const QString delText = QStringLiteral("Delete 12 message(s) for everyone in this chat?");
        const QString clear = QStringLiteral("Clear history?");
        const QString clearText =
            QStringLiteral("This permanently deletes all messages and files in this chat for everyone.");
        QTest::newRow("400 px") << 400 << del << delText;
        QTest::newRow("320 px") << 320 << del << delText;
        QTest::newRow("1000 px") << 1000 << del << delText;
        // The longer text can wrap into a different number of lines at each width, and the card
        // has to grow with it.
        for (int width : {320, 400, 480, 700, 1000, 2300})
            QTest::addRow("clear history, %d px", width) << width << clear << clearText;
    }
    void confirmCardWholeAndRound()
    {
        QFETCH(int, windowWidth);
        QFETCH(QString, title);
        QFETCH(QString, text);
        auto *window = new QWidget;
        window->setGeometry(0, 0, windowWidth, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        ConfirmSpec spec;
        spec.title = title;
        spec.text = text;
        spec.confirmLabel = QStringLiteral("Delete");
        spec.destructive = true;
        QDialog *dialog = makeConfirmDialog(window, spec);
        // A loud background shows wherever the card leaves a pixel unpainted.
        QPalette loud = dialog->palette();
        loud.setColor(QPalette::Window, Qt::magenta);
        dialog->setPalette(loud);
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(globalRect(window).contains(dialog->geometry()));

        for (const char *name : {"confirmTitle", "confirmText"}) {
            auto *label = dialog->findChild<QLabel *>(QString::fromLatin1(name));
            QVERIFY(label);
            // The height the wrapped text needs at the width the label really got; a label lower
            // than that would cut off its last line.
            const int needed = label->heightForWidth(label->width());
            QVERIFY2(needed <= label->height(), qPrintable(QStringLiteral("%1 needs %2 px, has %3 at %4 wide")
                                                               .arg(QString::fromLatin1(name))
                                                               .arg(needed)
                                                               .arg(label->height())
                                                               .arg(label->width())));
            // A label can be tall enough and still hang over the card's edge, so its rect is also
            // checked in the dialog's coordinates.
            QVERIFY(dialog->rect().contains(QRect(label->mapTo(dialog, QPoint()), label->size())));
        }

        const QImage shot = dialog->grab().toImage();
        // The mask counts in logical pixels and the shot in device pixels, so points of the mask
        // are scaled by this ratio before the lookup.
        const qreal ratio = shot.devicePixelRatio();
        const QRegion mask = dialog->mask();
        // With an empty mask the loops below would not run, and both counts would stay 0 without
        // anything having been checked.
        QVERIFY(!mask.isEmpty());
        QPainterPath shape;
        shape.addRoundedRect(QRectF(dialog->rect()), Style::Radius::card, Style::Radius::card);
        int unpainted = 0, pastCurve = 0;
        // The rects of a QRegion don't overlap, so each kept pixel is looked at once.
        for (const QRect &r : mask) {
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QColor c = shot.pixelColor(QPointF(QPointF(x + 0.5, y + 0.5) * ratio).toPoint());
                    // Magenta is 255, 0, 255. The loose bounds also catch it when blended: at 70 %
                    // over white it is still about 255, 77, 255.
                    if (c.red() > 150 && c.blue() > 150 && c.green() < 100)
                        ++unpainted;
                    // A pixel is past the curve when its centre lies outside the rounded shape.
                    if (!shape.contains(QPointF(x + 0.5, y + 0.5)))
                        ++pastCurve;
                }
            }
        }
        QCOMPARE(unpainted, 0);
        QCOMPARE(pastCurve, 0);
        // The corners themselves are cut away.
        QVERIFY(!mask.contains(QPoint(0, 0)));
        QVERIFY(!mask.contains(QPoint(dialog->width() - 1, dialog->height() - 1)));
        dialog->reject();
    }

    // Every question over the window is the same card: rounded, inside the
    // window, with the window dimmed behind it while it shows.
    void questionCardsAlike_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("windowWidth");
        // The position in this array is the kind that the switch in questionCardsAlike() goes by,
        // so the two have to be kept in the same order.
        const char *names[] = {"confirm", "privacy", "set PIN", "chat-lock PIN"};
        for (int kind = 0; kind < 4; ++kind) {
            for (int width : {400, 1000})
                QTest::addRow("%s, %d px", names[kind], width) << kind << width;
        }
    }
    void questionCardsAlike()
    {
        QFETCH(int, kind);
        QFETCH(int, windowWidth);
        auto *window = new QWidget;
        window->setGeometry(0, 0, windowWidth, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Taken before the dialog opens, as the undimmed colour to compare with later.
        const QColor plain = window->grab().toImage().pixelColor(3, 3);
        QDialog *dialog = nullptr;
        switch (kind) {
        case 0: {
            ConfirmSpec spec;
            spec.title = QStringLiteral("Clear history?");
            spec.text = QStringLiteral("This permanently deletes all messages and files in this chat for everyone.");
            spec.confirmLabel = QStringLiteral("Clear");
            dialog = makeConfirmDialog(window, spec);
            break;
        }
        case 1: dialog = new PrivacyDialog(false, true, window); break;
        case 2: dialog = new SetPinSheet(true, window); break;
        // Kind 3 comes here; as the default case it also makes sure that dialog is set for any
        // number.
        default:
            dialog = new PinDialog(QStringLiteral("Chat locked"), QStringLiteral("Enter your PIN"),
                                   QStringLiteral("Unlock"), window);
        }
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(dialog->isModal());
        QVERIFY(globalRect(window).contains(dialog->geometry()));
        const QRegion mask = dialog->mask();
        // An empty mask would pass the two corner checks below, so the centre must be shown to be
        // inside it first.
        QVERIFY(mask.contains(dialog->rect().center()));
        QVERIFY(!mask.contains(QPoint(0, 0)));
        QVERIFY(!mask.contains(QPoint(dialog->width() - 1, 0)));

        auto *scrim = window->findChild<QWidget *>(QStringLiteral("cardScrim"));
        QVERIFY(scrim && scrim->isVisible());
        // The scrim is a child of the window, so covering it whole means having the window's own
        // rect, which starts at 0, 0.
        QCOMPARE(scrim->geometry(), window->rect());
        // grab() draws the window and its child widgets but not the dialog, which is a window of
        // its own, so this pixel shows the scrim's effect and never the card.
        const QColor dimmed = window->grab().toImage().pixelColor(3, 3);
        // Lightness runs from 0 to 255 and must fall by more than 40: from a white window at 255
        // to below 215.
        QVERIFY2(dimmed.lightness() < plain.lightness() - 40,
                 qPrintable(QStringLiteral("%1 -> %2").arg(plain.name(), dimmed.name())));
        dialog->reject();
        QTRY_VERIFY(!scrim || scrim->isHidden());
    }

    // A message's actions with the row of reactions fit a 400 px window.
    void actionsSheetInsideNarrowWindow()
    {
        auto *window = new QWidget;
        window->setGeometry(0, 0, 400, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        ChatMessage message = ChatMessage::fromJson(
            QJsonObject{{"id", 5}, {"conversation_id", 1}, {"user_id", 2}, {"body", "hello"}, {"type", "text"}});
        auto *sheet = new MessageActionsSheet(message, false, QStringLiteral("en"), window, true);
        sheet->placeCentred(window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QVERIFY2(globalRect(window).contains(sheet->geometry()),
                 qPrintable(QStringLiteral("sheet %1 px wide").arg(sheet->width())));
        sheet->reject();
    }

    // The fifteen languages in a small window: the sheet stays inside and its
    // list scrolls with the wheel.
    void languageListFitsAndScrolls()
    {
        auto *window = new QWidget;
        // Kept low on purpose: the list must be taller than the space left for it, or there would
        // be nothing to scroll.
        window->setGeometry(100, 100, 480, 360);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *sheet = new LanguageSheet(QStringLiteral("en"), window);
        sheet->placeCentred(window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QVERIFY(globalRect(window).contains(sheet->geometry()));

        auto *list = sheet->findChild<QScrollArea *>(QStringLiteral("sheetRows"));
        QVERIFY(list);
        QScrollBar *bar = list->verticalScrollBar();
        // A maximum above 0 means that the rows are taller than the viewport; without that the
        // wheel could not move the list.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        const QPointF at(list->viewport()->rect().center());
        // An angle delta of 120 is one notch of an ordinary wheel, and the minus sign scrolls
        // down.
        QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // Goes to the viewport, the widget under the pointer in real use. sendEvent() returns
        // after the event is handled, so the bar can be read at once.
        QApplication::sendEvent(list->viewport(), &wheel);
        QVERIFY(bar->value() > 0);
    }

    // The theme's text font reaches the colour emoji font before the
    // black-and-white pictographs of the other fonts.
    // A role's colour reaches a style sheet with the alpha it has in code
    // (a style sheet reads an alpha of 0 or 1 as a fraction of 255).
    void styleSheetColourKeepsItsAlpha_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::newRow("opaque") << AppTheme::primary;
        QTest::newRow("none") << AppTheme::blackAt(0);
        // Alphas 1 and 2 lie on either side of the point where a style sheet changes its reading:
        // a bare 1 would count as the whole of 255 and turn a barely visible tint solid black.
        QTest::newRow("one") << AppTheme::blackAt(1);
        QTest::newRow("two") << AppTheme::blackAt(2);
        QTest::newRow("a shade") << AppTheme::blackAt(140);
        QTest::newRow("white text on media") << AppTheme::whiteAt(178);
        QTest::newRow("nearly opaque") << AppTheme::withAlpha(AppTheme::textColor, 254);
    }
    void styleSheetColourKeepsItsAlpha()
    {
        QFETCH(QColor, colour);
        // A coloured ground makes a wrong alpha visible in the result. Black at alpha 140 leaves
        // 115/255 of each channel, so 64, 128, 192 become about 29, 58, 87.
        const QColor under(0x40, 0x80, 0xC0);
        QWidget w;
        // Needed for the style sheet's background to be drawn here, as the render() call below
        // leaves out the ordinary window background.
        w.setAttribute(Qt::WA_StyledBackground);
        w.resize(8, 8);
        w.setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(AppTheme::css(colour)));
        QImage styled(8, 8, QImage::Format_ARGB32);
        styled.fill(under);
        // Without DrawWindowBackground the window's own opaque colour is not filled in first, so a
        // translucent colour blends with the ground put into the image.
        w.render(&styled, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage painted(8, 8, QImage::Format_ARGB32);
        painted.fill(under);
        // The same colour painted directly is the reference. The unnamed painter ends with this
        // statement, before the pixel is read.
        QPainter(&painted).fillRect(painted.rect(), colour);
        QCOMPARE(styled.pixelColor(4, 4), painted.pixelColor(4, 4));
    }

    void emojiInColour_data()
    {
        QTest::addColumn<bool>("emojiFirst");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("coloured");
        QTest::newRow("face in text") << false << QStringLiteral("\U0001F600") << true;
        QTest::newRow("tears of joy in text") << false << QStringLiteral("\U0001F602") << true;
        QTest::newRow("plain letters stay black") << false << QStringLiteral("Hello") << false;
        // This symbol also exists in black and white in text fonts, so the row asks for the font
        // that puts emoji first.
        QTest::newRow("red heart in a reaction") << true << QStringLiteral("\u2764\uFE0F") << true;
    }
    void emojiInColour()
    {
        QFETCH(bool, emojiFirst);
        QFETCH(QString, text);
        QFETCH(bool, coloured);
        const QFont font = emojiFirst ? AppTheme::emojiFont(32) : AppTheme::font(32);
        // The bound of 20 allows for a few tinted pixels at smoothed edges, and an emoji of this
        // size has far more. Comparing with the flag checks both ways: letters must stay below the
        // bound.
        QCOMPARE(colouredPixels(font, text) > 20, coloured);
    }

    // Inside running text the text font has its own black-and-white heart
    // and sun, and Qt passes over U+FE0F: the bubble, its reaction chip and
    // the composer still draw them in colour, and plain symbols stay plain.
    void emojiInColourInsideText_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("coloured");
        // U+FE0F after a symbol asks for its emoji form. The check mark below comes without it and
        // has to keep the look of text.
        QTest::newRow("red heart") << QStringLiteral("\u2764\uFE0F") << true;
        QTest::newRow("sun") << QStringLiteral("\u2600\uFE0F") << true;
        QTest::newRow("bare check mark stays text") << QStringLiteral("\u2713") << false;
    }
    void emojiInColourInsideText()
    {
        QFETCH(QString, symbol);
        QFETCH(bool, coloured);
        const QString body = QStringLiteral("I ") + symbol + QStringLiteral(" it");

        const MessageRowFields row = textRow(body, symbol);
        // The layout gives the image its height and is then handed to paint(), so the rects
        // counted below are the ones that were painted into.
        const MessageRowLayout l = MessageBubble::layout(row, 600);
        QImage image(600, l.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        {
            // The block ends the painter before the image is read.
            QPainter p(&image);
            MessageBubble::paint(p, image.rect(), row, l);
        }
        QCOMPARE(colouredPixels(image, l.content) > 20, coloured);
        // Checked before the chip is used, since reading reactions[0] of an empty list would be
        // out of range.
        QCOMPARE(l.reactions.size(), 1);
        QCOMPARE(colouredPixels(image, l.reactions[0].first) > 20, coloured);
        // Measured with the font it is painted with: no glyph spills out of
        // the rects the layout gave it.
        QCOMPARE(colouredPixels(image, image.rect()),
                 colouredPixels(image, l.content) + colouredPixels(image, l.reactions[0].first));

        ComposerTextEdit edit;
        edit.resize(300, edit.heightForLines(1));
        edit.setPlainText(body);
        // grab() also renders a widget that was never shown, so the composer needs no window here.
        const QImage field = edit.grab().toImage();
        // The whole field is counted, so in the check mark row its frame and background must add
        // no clear hue either.
        QCOMPARE(colouredPixels(field, field.rect()) > 20, coloured);
    }
};

// Creates a QApplication rather than a plain core application, which the widgets and the qApp in
// initTestCase() need.
QTEST_MAIN(LookTest)
#include "test_look.moc"
