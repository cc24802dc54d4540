// The one frame of browser pages (card checkout and mini-app): the same bar
// on both, its way out, a progress line that gives way to the browser's own
// failure text, a title that fits narrow windows, and the checkout's centred
// column on wide ones. The engine stays out of this process (its plugin is
// "missing"), which is also the failure the pages show.
#include "support/fixtures.h"
#include "support/test_env.h"

#include "widgets/navigator.h"
#include "screens/billing_checkout_screen.h"
#include "screens/mini_app_screen.h"
#include "widgets/in_app_browser.h"
#include "utils/display_text.h"
#include "widgets/in_app_browser_frame.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QToolButton>

#include <memory>
#include <unistd.h>

namespace {
const QString kPageUrl = QStringLiteral("http://127.0.0.1:9/page");

struct Shown {
    Navigator nav;
    QWidget *page = nullptr;
    InAppBrowserFrame *frame = nullptr;

    Shown(const QString &kind, const QString &title, int width)
    {
        nav.setRoot(new QWidget);
        nav.resize(width, 700);
        nav.show();
        if (kind == QLatin1String("checkout")) {
            auto *checkout = new BillingCheckoutScreen(nullptr, title, kPageUrl, std::nullopt, 1800);
            frame = checkout->frame();
            page = checkout;
        } else {
            auto *app = new MiniAppScreen(nullptr, title, kPageUrl, 1, false);
            frame = app->frame();
            page = app;
        }
        frame->browser()->setEnginePlugins(noBrowserEngine());
        nav.open(page);
    }
    QProgressBar *progress() const { return frame->findChild<QProgressBar *>(QStringLiteral("browserProgress")); }
    QWidget *column() const { return frame->browser()->parentWidget(); }
};
} // namespace

class BrowserFrameTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (geteuid() == 0)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }

    void pages_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("exitTip");
        QTest::addColumn<int>("barButtons");
        QTest::newRow("checkout") << "checkout"
                                  << "Close" << 2;
        QTest::newRow("mini-app") << "mini-app"
                                  << "Back" << 3;
    }
    // Both pages: the way out first, the title, Reload last; a loading line
    // until the browser says it cannot show the page; the way out leaves.
    void pages()
    {
        QFETCH(QString, kind);
        QFETCH(QString, exitTip);
        QFETCH(int, barButtons);
        Shown s(kind, QStringLiteral("Card payment"), 900);
        InAppBrowserFrame *frame = s.frame;
        QVERIFY(frame);
        // Loading from the start, while the engine is readied.
        QVERIFY(frame->loading());
        QVERIFY(s.progress()->isVisibleTo(frame));
        QVERIFY(QTest::qWaitForWindowExposed(&s.nav));
        QToolButton *exit = frame->exitButton();
        QCOMPARE(exit->toolTip(), exitTip);
        QVERIFY(!exit->icon().isNull());
        QCOMPARE(frame->reloadButton()->toolTip(), QStringLiteral("Reload"));
        const QList<QToolButton *> buttons = frame->findChildren<QToolButton *>();
        QCOMPARE(buttons.size(), barButtons);
        auto *title = frame->findChild<QLabel *>(QStringLiteral("browserTitle"));
        QVERIFY(title);
        QCOMPARE(frame->shownTitle(), QStringLiteral("Card payment"));
        for (QToolButton *b : buttons) {
            QCOMPARE(b->size(), QSize(InAppBrowserFrame::kBarButton, InAppBrowserFrame::kBarButton));
            if (b != exit)
                QVERIFY(b->x() > title->x() && b->x() > exit->x());
            if (b != frame->reloadButton())
                QVERIFY(b->x() < frame->reloadButton()->x());
        }

        // Then the browser's failure in place of the page, and no line.
        QTRY_VERIFY(frame->browser()->ready());
        QVERIFY(frame->browser()->error());
        QVERIFY(frame->browser()->error()->startsWith(QString::fromLatin1(InAppBrowser::kNeedsEngine)));
        QVERIFY(!frame->loading());
        QVERIFY(!s.progress()->isVisible());
        // Reload on a page that never started does nothing.
        QTest::mouseClick(frame->reloadButton(), Qt::LeftButton);
        QVERIFY(frame->browser()->error());

        std::unique_ptr<QSignalSpy> done;
        if (auto *checkout = qobject_cast<BillingCheckoutScreen *>(s.page))
            done = std::make_unique<QSignalSpy>(checkout, &BillingCheckoutScreen::done);
        QTest::mouseClick(exit, Qt::LeftButton);
        QTRY_COMPARE(s.nav.depth(), 1);
        if (done) {
            QCOMPARE(done->size(), 1);
            QCOMPARE(done->first().first().toBool(), false);
        }
    }

    void widths_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("column"); // 0: as wide as the page
        QTest::newRow("checkout narrow") << "checkout" << 400 << 0;
        QTest::newRow("checkout just below wide") << "checkout" << 719 << 0;
        QTest::newRow("checkout wide") << "checkout" << 1400 << 920;
        QTest::newRow("mini-app narrow") << "mini-app" << 400 << 0;
        QTest::newRow("mini-app wide") << "mini-app" << 1400 << 0;
    }
    // A mini-app's title is a name from the service: its direction controls
    // are dropped and the label shows it isolated, elided or not.
    void titleDrawnPlain_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<int>("width");
        QTest::newRow("override") << QString::fromUtf8("Pay\u202Etxt.exe") << QStringLiteral("Paytxt.exe") << 1000;
        QTest::newRow("isolates") << QString::fromUtf8("\u2066Shop\u2069 \u202Bnow") << QStringLiteral("Shop now")
                                  << 1000;
        QTest::newRow("elided") << QString::fromUtf8("\u202E") + QString(60, QLatin1Char('w'))
                                << QString(60, QLatin1Char('w')) << 320;
    }
    void titleDrawnPlain()
    {
        QFETCH(QString, title);
        QFETCH(QString, plain);
        QFETCH(int, width);
        Shown s(QStringLiteral("app"), title, width);
        QVERIFY(QTest::qWaitForWindowExposed(&s.nav));
        QTRY_COMPARE(s.frame->width(), width);
        auto *label = s.frame->findChild<QLabel *>(QStringLiteral("browserTitle"));
        const QString shown = s.frame->shownTitle();
        QVERIFY(plain.startsWith(shown.chopped(shown.endsWith(QChar(0x2026)) ? 1 : 0)));
        QCOMPARE(shown == plain, label->fontMetrics().horizontalAdvance(plain) <= label->width());
        QCOMPARE(label->text(), DisplayText::isolated(shown));
        QCOMPARE(label->toolTip(), plain);
    }

    // A long title ends in an ellipsis inside the bar at any width; only the
    // checkout narrows to a centred column on a wide window.
    void widths()
    {
        QFETCH(QString, kind);
        QFETCH(int, width);
        QFETCH(int, column);
        const QString longTitle =
            QStringLiteral("A very long page title that no narrow window has room for, not even close");
        Shown s(kind, longTitle, width);
        QVERIFY(QTest::qWaitForWindowExposed(&s.nav));
        QTRY_COMPARE(s.frame->width(), width);
        auto *title = s.frame->findChild<QLabel *>(QStringLiteral("browserTitle"));
        QVERIFY(title->x() + title->width() <= s.frame->reloadButton()->x());
        const QString shown = s.frame->shownTitle();
        if (title->fontMetrics().horizontalAdvance(longTitle) > title->width()) {
            QVERIFY(shown.endsWith(QChar(0x2026)));
            QVERIFY(title->fontMetrics().horizontalAdvance(shown) <= title->width());
        } else {
            QCOMPARE(shown, longTitle);
        }
        QCOMPARE(title->toolTip(), longTitle);
        if (column == 0) {
            QCOMPARE(s.column()->width(), width);
        } else {
            QCOMPARE(s.column()->width(), column);
            QCOMPARE(s.column()->x(), (width - column) / 2);
        }
    }

private:
    TestEnv m_env;
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    BrowserFrameTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_browser_frame.moc"
