/*
 * Drives a PIN dialog with simulated keys, clicks and pastes and checks what it admits, refuses
 * and returns. The same dialog is reached in three ways: built directly, through an awaitable
 * call, and through a blocking call. The direct tests cover the input rules, and the other two
 * cover how the answer gets back to the caller. An answer is an optional string that stays empty
 * on cancel or when the parent is destroyed. A refused PIN gives no answer and leaves the dialog
 * open.
 */
#include "support/test_env.h"

#include "widgets/pin_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {
// Must equal the dialog's own error text character for character, including the en dash between 4
// and 6.
const QString kError = QStringLiteral("PIN must be 4\u20136 digits");

// Finds the dialog among the children of the parent, so it works only for dialogs created with
// that parent. It returns null when there is none, which callers check before use.
PinDialog *openDialog(QWidget *parent)
{
    PinDialog *dialog = nullptr;
    // The async form creates the dialog before its first suspension.
    dialog = parent->findChild<PinDialog *>();
    return dialog;
}
} // namespace

// Dialogs built on the stack can still be asked for pin() and result() after they close. In the
// async tests the pointer is only borrowed, and it must not be used once the task has been
// awaited.
class TestPinDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layoutAndTexts()
    {
        PinDialog dialog(QStringLiteral("Locked chat"), QStringLiteral("<b>Enter</b> your Chat Lock PIN"),
                         QStringLiteral("Open"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.confirmButton()->text(), QStringLiteral("Open"));
        QCOMPARE(dialog.cancelButton()->text(), QStringLiteral("Cancel"));
        QCOMPARE(dialog.field()->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.field()->maxLength(), 6);
        // Focus arrives through the event loop after the window is shown, so it is polled for
        // instead of compared once.
        QTRY_COMPARE(QApplication::focusWidget(), dialog.field());
        QVERIFY(dialog.errorText().isEmpty());
        // Caller text is shown as plain text, never as markup.
        bool plainMessage = false;
        // The loop alone would also pass if the message label were missing, so plainMessage
        // records that the text with the tags was really met.
        for (QLabel *label : dialog.findChildren<QLabel *>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
            if (label->text() == QStringLiteral("<b>Enter</b> your Chat Lock PIN"))
                plainMessage = true;
        }
        QVERIFY(plainMessage);
    }

    void submit_data()
    {
        // The second column is what the field must hold after typing, since refused keys never
        // reach it. The third says whether confirming then closes the dialog.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("inField");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << ""
                               << "" << false;
        QTest::newRow("three digits") << "123"
                                      << "123" << false;
        QTest::newRow("four") << "1234"
                              << "1234" << true;
        // The leading zero must survive: the PIN is handled as text, not as a number.
        QTest::newRow("five") << "01234"
                              << "01234" << true;
        QTest::newRow("six") << "987654"
                             << "987654" << true;
        // The field stops at six characters, so the seventh key is lost and the remaining 123456
        // is a valid PIN.
        QTest::newRow("seventh digit refused") << "1234567"
                                               << "123456" << true;
        // Each refused key is dropped by itself and the digits around it stay: "1a2-3 b+4" leaves
        // 1234, which is long enough to be accepted.
        QTest::newRow("letters and signs refused") << "1a2-3 b+4"
                                                   << "1234" << true;
        QTest::newRow("only letters") << "abcd"
                                      << "" << false;
    }
    void submit()
    {
        QFETCH(QString, typed);
        QFETCH(QString, inField);
        QFETCH(bool, accepted);

        PinDialog dialog(QStringLiteral("Chat locked"), QStringLiteral("Enter your Chat Lock PIN to continue"),
                         QStringLiteral("Unlock"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClicks(dialog.field(), typed);
        // Checked before confirming, so a fault in the key filter is not mistaken for one in the
        // length check.
        QCOMPARE(dialog.field()->text(), inField);
        QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
        if (accepted) {
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(dialog.pin(), std::optional<QString>(inField));
            QVERIFY(!dialog.isVisible());
        } else {
            QVERIFY(dialog.isVisible());
            QCOMPARE(dialog.pin(), std::nullopt);
            QCOMPARE(dialog.errorText(), kError);
        }
    }

    // Return on "12" is refused. The 3 clears the error at once, although "123" is still too
    // short, because the length is judged only on submit. After the 4, the keypad's Enter submits.
    void enterSubmitsOnceAndKeystrokeClearsError()
    {
        PinDialog dialog(QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("Remove"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClicks(dialog.field(), QStringLiteral("12"));
        QTest::keyClick(dialog.field(), Qt::Key_Return);
        QCOMPARE(dialog.errorText(), kError);
        QVERIFY(dialog.isVisible());
        QTest::keyClick(dialog.field(), Qt::Key_3);
        QVERIFY(dialog.errorText().isEmpty());
        QTest::keyClick(dialog.field(), Qt::Key_4);
        QTest::keyClick(dialog.field(), Qt::Key_Enter);
        // QDialog itself clicks a default button on Enter, so a handler on the field could submit
        // a second time. The count proves a single acceptance over both key presses.
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(dialog.pin(), std::optional<QString>(QStringLiteral("1234")));
    }

    // A paste is taken or refused as a whole: "12ab" leaves the field empty, not "12", unlike
    // typing, where only the wrong keys are dropped. The test overwrites the clipboard.
    void pasteAdmitsDigitsOnly()
    {
        PinDialog dialog(QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("Open"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QGuiApplication::clipboard()->setText(QStringLiteral("12ab"));
        dialog.field()->paste();
        QCOMPARE(dialog.field()->text(), QString());
        QGuiApplication::clipboard()->setText(QStringLiteral("4321"));
        dialog.field()->paste();
        QCOMPARE(dialog.field()->text(), QStringLiteral("4321"));
    }

    void asyncResults_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("cancel");
        // Null and empty differ here: the test takes isNull() to mean that no PIN may come back.
        QTest::addColumn<QString>("expected"); // null: none
        QTest::newRow("pin") << "55555" << false << "55555";
        // Four valid digits are in the field, yet cancelling discards them.
        QTest::newRow("cancel after typing") << "1234" << true << QString();
        QTest::newRow("cancel when empty") << "" << true << QString();
    }
    void asyncResults()
    {
        QFETCH(QString, typed);
        QFETCH(bool, cancel);
        QFETCH(QString, expected);

        QWidget host;
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The call runs up to its first suspension before returning, so the dialog can be looked
        // up straight away without running the event loop.
        auto task = showChatLockPinDialogAsync(&host, QStringLiteral("Remove chat lock"),
                                               QStringLiteral("Enter your PIN to permanently unlock this chat"),
                                               QStringLiteral("Remove lock"));
        PinDialog *dialog = openDialog(&host);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QVERIFY(dialog->isModal());
        QTest::keyClicks(dialog->field(), typed);
        if (cancel)
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        else
            QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);

        // The click came before this wait, so the answer must be kept until the task is awaited.
        // Do not use the dialog pointer from here on.
        const std::optional<QString> pin = await(std::move(task));
        if (expected.isNull())
            QCOMPARE(pin, std::nullopt);
        else
            QCOMPARE(pin, std::optional<QString>(expected));
        // The dialog is released once it has answered.
        QTRY_VERIFY(!host.findChild<PinDialog *>());
    }

    void asyncRefusalKeepsWaiting()
    {
        QWidget host;
        host.show();
        auto task = showChatLockPinDialogAsync(&host, QStringLiteral("Locked chat"),
                                               QStringLiteral("Enter your Chat Lock PIN to open this chat"),
                                               QStringLiteral("Open"));
        PinDialog *dialog = openDialog(&host);
        QVERIFY(dialog);
        QTest::keyClicks(dialog->field(), QStringLiteral("12"));
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QCOMPARE(dialog->errorText(), kError);
        QVERIFY(dialog->isVisible());
        // The missing digits are typed from the event loop while await is already waiting, which
        // shows that the refusal did not finish the task. With the dialog as context, the callback
        // is dropped if the dialog is gone.
        QTimer::singleShot(0, dialog, [dialog] {
            QTest::keyClicks(dialog->field(), QStringLiteral("34"));
            QTest::keyClick(dialog->field(), Qt::Key_Return);
        });
        const std::optional<QString> pin = await(std::move(task));
        QCOMPARE(pin, std::optional<QString>(QStringLiteral("1234")));
    }

    // The host is on the heap so that the timer can destroy it, and its child dialog with it,
    // while the task is pending. The task must then end without a PIN instead of waiting forever.
    // Capturing host by reference works because this function is still waiting when the timer
    // fires.
    void asyncEndsWhenParentGoes()
    {
        auto host = std::make_unique<QWidget>();
        host->show();
        auto task =
            showChatLockPinDialogAsync(host.get(), QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("Open"));
        QVERIFY(openDialog(host.get()));
        QTimer::singleShot(0, [&host] { host.reset(); });
        const std::optional<QString> pin = await(std::move(task));
        QCOMPARE(pin, std::nullopt);
    }

    void blockingForm()
    {
        QWidget host;
        host.show();
        // Must be queued before the blocking call, which returns only after an answer. The timer
        // fires inside the dialog's own event loop, when the dialog already exists as a child of
        // host.
        QTimer::singleShot(0, &host, [&host] {
            PinDialog *dialog = host.findChild<PinDialog *>();
            QVERIFY(dialog);
            QTest::keyClicks(dialog->field(), QStringLiteral("246810"));
            QTest::keyClick(dialog->field(), Qt::Key_Return);
        });
        const std::optional<QString> pin =
            showChatLockPinDialog(&host, QStringLiteral("Remove Chat Lock PIN"),
                                  QStringLiteral("Enter your current PIN."), QStringLiteral("Remove"));
        QCOMPARE(pin, std::optional<QString>(QStringLiteral("246810")));
    }
};

// Widgets need a full QApplication, which this main creates; the guiless variant would not do.
QTEST_MAIN(TestPinDialog)
#include "test_pin_dialog.moc"
