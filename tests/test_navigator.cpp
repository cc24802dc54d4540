// The root navigator (push and await a page's result, pop, pop to root,
// "still shown"), the snack bar and the error page.
#include "widgets/error_page.h"
#include "widgets/navigator.h"
#include "widgets/snack_bar.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <QCoroTask>

#include <memory>
#include <stdexcept>

namespace {
// Each test gets a fresh Navigator with a plain widget as its root, and follows a pushed page
// through an Outcome shared with a small coroutine. pushPage starts that coroutine, which puts the
// page on the stack and then waits; when the wait ends, the value lands in the Outcome. Changes to
// the stack are checked directly after the call, while the end of a wait and the deletion of a
// page are polled, as they may need the event loop. The snack bar tests use the same root and
// pages as hosts, and the error page test needs no navigator.
struct Outcome {
    // Kept apart from result, because a page that closes without a value ends its wait with an
    // invalid QVariant, which looks the same as no result yet.
    bool done = false;
    QVariant result;
};

// The Outcome is taken by value, so the suspended coroutine holds its own share and can still
// write to it after the test function has returned.
QCoro::Task<void> pushAndRecord(Navigator *nav, QWidget *page, std::shared_ptr<Outcome> out)
{
    const QVariant result = co_await nav->push(page);
    out->result = result;
    // Set last, so that a test seeing done can read result.
    out->done = true;
}

std::shared_ptr<Outcome> pushPage(Navigator *nav, QWidget *page)
{
    auto out = std::make_shared<Outcome>();
    // A QCoro task starts running at once and carries on when its handle is dropped, so the page
    // is already pushed when this returns and nobody has to keep the task.
    pushAndRecord(nav, page, out);
    return out;
}
} // namespace

class TestNavigator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_nav = std::make_unique<Navigator>();
        m_root = new QWidget;
        m_nav->setRoot(m_root);
        m_nav->resize(400, 600);
        m_nav->show();
    }
    void cleanup() { m_nav.reset(); }

    void pushAwaitsPopResult()
    {
        auto *page = new QWidget;
        auto out = pushPage(m_nav.get(), page);
        QCOMPARE(m_nav->top(), page);
        QCOMPARE(m_nav->currentWidget(), page);
        QVERIFY(m_nav->isShown(page));
        QCOMPARE(m_nav->depth(), 2);
        QVERIFY(!out->done);

        QVERIFY(m_nav->pop(QStringLiteral("picked")));
        // The page must be off the stack as soon as pop() returns; only the waiting coroutine is
        // given time below.
        QVERIFY(!m_nav->isShown(page));
        QCOMPARE(m_nav->currentWidget(), m_root);
        QTRY_VERIFY(out->done);
        QCOMPARE(out->result.toString(), QStringLiteral("picked"));
    }

    void rootIsNeverPopped()
    {
        // With the root alone on the stack, pop() reports false and changes nothing.
        QVERIFY(!m_nav->pop());
        QCOMPARE(m_nav->depth(), 1);
        QVERIFY(m_nav->isShown(m_root));
    }

    void popPageOnlyTakesTheTop()
    {
        auto *first = new QWidget;
        auto *second = new QWidget;
        auto a = pushPage(m_nav.get(), first);
        auto b = pushPage(m_nav.get(), second);
        // Asking for a page that is not on top is refused: the value 1 is dropped, the page stays,
        // and its wait is still open at the end of the test.
        QVERIFY(!m_nav->popPage(first, 1));
        QVERIFY(m_nav->isShown(first));
        QVERIFY(m_nav->popPage(second, 2));
        QTRY_VERIFY(b->done);
        QCOMPARE(b->result.toInt(), 2);
        QVERIFY(!a->done);
        QCOMPARE(m_nav->top(), first);
    }

    // A page below the top (the call page under a chat opened over it) is
    // closed by itself: the page above stays shown and keeps its wait.
    void removePageTakesThatPageOnly_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("below the top") << 0;
        QTest::newRow("the top") << 1;
    }
    void removePageTakesThatPageOnly()
    {
        QFETCH(int, which);
        QWidget *pages[2] = {new QWidget, new QWidget};
        std::shared_ptr<Outcome> outs[2] = {pushPage(m_nav.get(), pages[0]), pushPage(m_nav.get(), pages[1])};
        // A guarded pointer, because the page is deleted some time after its removal and the test
        // waits for that.
        QPointer<QWidget> removed(pages[which]);
        // With two pages, 1 - which is the other one: removing page 0 keeps page 1, and the
        // reverse.
        QWidget *kept = pages[1 - which];
        QVERIFY(m_nav->removePage(pages[which], 7));
        QVERIFY(!m_nav->isShown(removed));
        QVERIFY(m_nav->isShown(kept));
        QCOMPARE(m_nav->top(), kept);
        QCOMPARE(m_nav->currentWidget(), kept);
        // The root and the kept page.
        QCOMPARE(m_nav->depth(), 2);
        QTRY_VERIFY(outs[which]->done);
        QCOMPARE(outs[which]->result.toInt(), 7);
        QVERIFY(!outs[1 - which]->done);
        QTRY_VERIFY(removed.isNull());
        // Not on the stack, and never the root.
        QWidget stranger;
        QVERIFY(!m_nav->removePage(&stranger));
        QVERIFY(!m_nav->removePage(m_root));
        QVERIFY(m_nav->isShown(m_root));
    }

    void popToRootEndsEveryWait()
    {
        QList<std::shared_ptr<Outcome>> outs;
        QList<QPointer<QWidget>> pages;
        for (int i = 0; i < 3; ++i) {
            auto *page = new QWidget;
            pages << page;
            outs << pushPage(m_nav.get(), page);
        }
        m_nav->popToRoot();
        QCOMPARE(m_nav->depth(), 1);
        QCOMPARE(m_nav->top(), m_root);
        for (const auto &out : outs) {
            // Every wait has to end, including those of pages that were covered, and without a
            // value, which tells this from a pop that passes one.
            QTRY_VERIFY(out->done);
            QVERIFY(!out->result.isValid());
        }
        // The closed pages go away.
        QTRY_VERIFY(std::all_of(pages.begin(), pages.end(), [](const QPointer<QWidget> &p) { return p.isNull(); }));
    }

    void deletedPageEndsItsWait()
    {
        auto *first = new QWidget;
        auto *second = new QWidget;
        auto a = pushPage(m_nav.get(), first);
        auto b = pushPage(m_nav.get(), second);
        // Deleted from outside, without any call to the navigator, and below the top: the depth
        // must fall from 3 to 2 while the page above keeps both its place and its wait.
        delete first;
        QTRY_VERIFY(a->done);
        QVERIFY(!a->result.isValid());
        QVERIFY(!b->done);
        QCOMPARE(m_nav->depth(), 2);
        QCOMPARE(m_nav->top(), second);
        delete second;
        QTRY_VERIFY(b->done);
        QCOMPARE(m_nav->currentWidget(), m_root);
    }

    void navigatorGoneEndsWaits()
    {
        auto out = pushPage(m_nav.get(), new QWidget);
        // A wait still open when the navigator is destroyed must be ended too, otherwise its
        // coroutine would stay suspended for good.
        m_nav.reset();
        QTRY_VERIFY(out->done);
        QVERIFY(!out->result.isValid());
    }

    void navigatorOfFindsTheStack()
    {
        auto *page = new QWidget;
        // The label is never put on the stack itself, so it can be matched only through the page
        // that contains it.
        auto *child = new QLabel(page);
        m_nav->open(page);
        QCOMPARE(Navigator::of(child), m_nav.get());
        QCOMPARE(Navigator::of(page), m_nav.get());
        QLabel loose;
        QCOMPARE(Navigator::of(&loose), nullptr);
    }

    void snackBarShortAndLasting()
    {
        // Text that looks like markup has to appear as typed, so both the stored text and the
        // label's format are checked.
        SnackBar *shortBar = SnackBar::show(m_root, QStringLiteral("<b>plain</b>"));
        QVERIFY(shortBar);
        QCOMPARE(SnackBar::current(m_root), shortBar);
        QCOMPARE(shortBar->text(), QStringLiteral("<b>plain</b>"));
        QCOMPARE(shortBar->findChild<QLabel *>()->textFormat(), Qt::PlainText);

        int retried = 0;
        // Guarded, since the bar is deleted after it closes. The first bar is a bare pointer and
        // is not touched again once this one has replaced it.
        QPointer<SnackBar> lasting = SnackBar::show(m_root, QStringLiteral("Send failed"), SnackBar::Duration::Lasting,
                                                    QStringLiteral("Retry"), [&retried]() { ++retried; });
        // A new one replaces the old.
        QCOMPARE(SnackBar::current(m_root), lasting.data());
        // Waits 300 ms beyond the life of a short bar, to show that a lasting one is not on that
        // timer.
        QTest::qWait(SnackBar::kShortMs + 300);
        QVERIFY(lasting);
        QCOMPARE(SnackBar::current(m_root), lasting.data());
        QCOMPARE(lasting->actionLabel(), QStringLiteral("Retry"));
        QTest::mouseClick(lasting->findChild<QPushButton *>(), Qt::LeftButton);
        QCOMPARE(retried, 1);
        // The bar stops being the current one right after the click, while its deletion is polled
        // on the next line.
        QCOMPARE(SnackBar::current(m_root), nullptr);
        QTRY_VERIFY(lasting.isNull());

        // A lasting bar can be put away without its action; a short one has
        // nothing to put away.
        QVERIFY(!SnackBar::show(m_root, QStringLiteral("Saved"))
                     ->findChild<QPushButton *>(QStringLiteral("snackBarClose")));
        lasting = SnackBar::show(m_root, QStringLiteral("Send failed"), SnackBar::Duration::Lasting,
                                 QStringLiteral("Retry"), [&retried]() { ++retried; });
        auto *close = lasting->findChild<QPushButton *>(QStringLiteral("snackBarClose"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        // Still 1 from the earlier click on Retry: closing the bar must not run its action.
        QCOMPARE(retried, 1);
        QCOMPARE(SnackBar::current(m_root), nullptr);
        QTRY_VERIFY(lasting.isNull());
    }

    // A notice sits at the foot of the pane that raised it: inside it, above
    // its foot bar, hidden under a page pushed over it and gone with it; a
    // notice of another pane neither replaces it nor shows in its place.
    void snackBarStaysInItsPane()
    {
        // The list covers x 0 to 149 and the chat 150 to 399, so a bar laid out across the whole
        // page would fail the containment check below.
        auto *page = new QWidget;
        page->resize(400, 600);
        auto *list = new QWidget(page);
        list->setGeometry(0, 0, 150, 600);
        auto *chat = new QWidget(page);
        chat->setGeometry(150, 0, 250, 600);
        SnackBar::markPane(list);
        SnackBar::markPane(chat);
        auto *composer = new QWidget(chat);
        composer->setGeometry(0, 540, 250, 60);
        // The composer starts at y 540 in the chat, so the bar's last row may be 539 at most.
        SnackBar::keepClear(composer);
        auto *deep = new QLabel(QStringLiteral("row"), chat);
        m_nav->open(page);
        QTRY_VERIFY(chat->isVisible());

        // Raised from a label inside the chat, not from the pane itself: the bar must find its way
        // up to the marked pane.
        QPointer<SnackBar> chatBar = SnackBar::show(deep, QStringLiteral("Could not send the message, try again"),
                                                    SnackBar::Duration::Lasting, QStringLiteral("Retry"), [] {});
        QPointer<SnackBar> listBar = SnackBar::show(list, QStringLiteral("Chat locked"), SnackBar::Duration::Lasting);
        QVERIFY(chatBar && listBar);
        QCOMPARE(chatBar->parentWidget(), chat);
        QCOMPARE(SnackBar::current(deep), chatBar.data());
        QCOMPARE(SnackBar::current(list), listBar.data());
        for (const auto &[bar, pane] : {std::pair{chatBar.data(), chat}, std::pair{listBar.data(), list}}) {
            // The two bars have different parents, so bars and panes are all mapped to the page
            // before they are compared.
            const QRect r(bar->mapTo(page, QPoint()), bar->size());
            const QRect paneRect(pane->mapTo(page, QPoint()), pane->size());
            QVERIFY2(paneRect.contains(r), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                          .arg(bar->text())
                                                          .arg(r.x())
                                                          .arg(r.y())
                                                          .arg(r.width())
                                                          .arg(r.height())));
        }
        // Both are children of the chat, so their geometries can be compared without mapping.
        QVERIFY(chatBar->geometry().bottom() < composer->geometry().top());

        auto *over = new QWidget;
        m_nav->open(over);
        QTRY_VERIFY(over->isVisible());
        // Covered notices are hidden, not deleted, because they have to come back when the page
        // above is popped.
        QVERIFY(chatBar && !chatBar->isVisible() && !listBar->isVisible());
        QVERIFY(!SnackBar::current(over));
        m_nav->pop();
        QTRY_VERIFY(chatBar->isVisible());

        // The page closes: its notice with an action goes with it; the one
        // that only informs goes on showing on the page under it.
        m_nav->pop();
        // Both original bars are deleted with their page, even the one whose message lives on:
        // what the root shows is a new bar with the same text.
        QTRY_VERIFY(chatBar.isNull() && listBar.isNull());
        SnackBar *carried = SnackBar::current(m_root);
        QVERIFY(carried);
        QCOMPARE(carried->text(), QStringLiteral("Chat locked"));
        QCOMPARE(carried->parentWidget(), m_root);
        QVERIFY(carried->isVisible());
    }

    void shortSnackBarGoesAway()
    {
        QPointer<SnackBar> bar = SnackBar::show(m_root, QStringLiteral("Saved"));
        // Checks only the upper limit, with a second to spare for the bar to close and be deleted.
        QTRY_VERIFY_WITH_TIMEOUT(bar.isNull(), SnackBar::kShortMs + 1000);
    }

    void errorPageReplacesFailedBuild()
    {
        // An exception thrown by the builder must not leave build(); an ErrorPage comes back in
        // place of the widget. The result has no parent here, so the test owns it.
        std::unique_ptr<QWidget> failed(ErrorPage::build([]() -> QWidget * { throw std::runtime_error("boom"); }));
        QVERIFY(qobject_cast<ErrorPage *>(failed.get()));
        QCOMPARE(failed->findChild<QLabel *>()->text(),
                 QStringLiteral("Something went wrong.\nGo back and try again."));
        auto *ok = new QWidget;
        std::unique_ptr<QWidget> built(ErrorPage::build([ok]() { return ok; }));
        // A builder that succeeds gets its own widget back, not a wrapper around it.
        QCOMPARE(built.get(), ok);
    }

private:
    std::unique_ptr<Navigator> m_nav;
    // Set anew by init() for each test; the tests do not delete it themselves.
    QWidget *m_root = nullptr;
};

QTEST_MAIN(TestNavigator)
#include "test_navigator.moc"
