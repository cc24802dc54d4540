// The signed-in window goes down to 400 px wide on every screen: home, each
// demo chat (a long one, a group, one with file, video and link bubbles),
// settings, the wallet sheet, people and apps. A failure names the widgets
// that hold the window wider.
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "app/root_gate.h"
#include "app/yurntesk_app.h"
#include "config/pref_keys.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "screens/conversations_screen.h"
#include "widgets/navigator.h"
#include "widgets/premium_wallet_sheet.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLayout>
#include <QMenu>
#include <QToolButton>
#include <QWidget>

#include <memory>

namespace {
// One signed-in application is built in initTestCase and shared by the later cases, which
// therefore go back to the navigator's root page when they are done. The screens case opens a page
// while the window is still wide, and checkNarrow then resizes it to kNarrow and compares both the
// width it really got and its minimum hint. collectWide plays no part in the verdict: it walks the
// widget tree after a miss to name the culprits in the message. The compose case checks the home
// screen's button and menu at the same width.
constexpr int kNarrow = 400;

// The visible widgets whose own minimum is wider than the limit while none
// of their children's is: the ones to fix.
void collectWide(QWidget *w, QStringList &out, int depth = 0)
{
    // Stays false when no visible child is too wide alone, and then the widget itself is listed. A
    // row of two 250 px children is reported as the row, while a 520 px label inside a 520 px pane
    // is reported as the label only.
    bool childWide = false;
    for (QObject *o : w->children()) {
        auto *c = qobject_cast<QWidget *>(o);
        // Hidden children take no room in a layout, and child windows such as menus have a
        // geometry of their own, so neither can hold this window wide.
        if (!c || c->isHidden() || c->isWindow())
            continue;
        // An explicit minimum width takes precedence over the hint, as it does in Qt's layouts: a
        // minimum of 300 with a hint of 430 counts as 300, and no minimum with the same hint
        // counts as 430.
        const int min = c->minimumSize().width() > 0 ? c->minimumSize().width() : c->minimumSizeHint().width();
        if (min > kNarrow) {
            childWide = true;
            collectWide(c, out, depth + 1);
        }
    }
    if (!childWide) {
        // A layout value of -1 in the message means the widget has no layout.
        out << QStringLiteral("%1 \"%2\" hint %3 min %4 layout %5")
                   .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                   .arg(w->minimumSizeHint().width())
                   .arg(w->minimumSize().width())
                   .arg(w->layout() ? w->layout()->minimumSize().width() : -1);
    }
}

// Gives an empty name while the gate has no page, so the waits in initTestCase can go on polling
// through a change of page.
QString pageName(YurnTeskApp &app)
{
    QWidget *page = app.gate()->currentPage();
    return page ? page->objectName() : QString();
}
} // namespace

class NarrowWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_env.server().seedDemo();
        SecureStore::setInstance(&m_store);
        // Cleared before the application exists, because the start below is expected to arrive at
        // the login screen.
        m_env.prefs().remove(PrefKeys::cachedUserJson);
        m_app = std::make_unique<YurnTeskApp>();
        m_app->window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app->window()));
        m_app->start();
        QTRY_COMPARE(pageName(*m_app), QStringLiteral("loginScreen"));
        QVERIFY(await(
            m_app->context().auth->login(QStringLiteral("alice"), QString::fromLatin1(DevService::kDemoPassword))));
        QTRY_COMPARE(pageName(*m_app), QStringLiteral("conversationsScreen"));
        m_home = qobject_cast<ConversationsScreen *>(m_app->gate()->currentPage());
        QVERIFY(m_home);
        // The chats arrive after the screen does. Without this wait the "chats" rows could loop
        // over an empty list and pass without checking anything.
        QTRY_VERIFY(m_home->state()->conversations().size() >= 3);
    }
    void cleanupTestCase()
    {
        // The application goes first, while the store it was started with is still installed; the
        // short wait lets queued events run before the store is taken away.
        m_app.reset();
        QTest::qWait(20);
        SecureStore::setInstance(nullptr);
    }

    // Each screen is opened at a width and the window is then made 400 px
    // wide in one step, as a window manager does: a minimum that only drops
    // once the screen has relaid itself at the new width still holds it.
    void screens_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("from");
        const char *const screens[] = {"home", "groups", "channels", "apps", "chats", "settings", "wallet", "people"};
        for (const char *screen : screens) {
            // Eight screens at two starting widths make 16 rows, named like "wallet from 800".
            for (int from : {1400, 800})
                QTest::addRow("%s from %d", screen, from) << QString::fromLatin1(screen) << from;
        }
    }
    void screens()
    {
        QFETCH(QString, screen);
        QFETCH(int, from);
        Navigator *nav = m_app->navigator();
        // Layout requests are posted events, so they are delivered here at once; the screen then
        // opens in a window already laid out at the starting width.
        const auto sizeTo = [this](int width) {
            m_app->window()->resize(width, 800);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        };
        // The depth is read before open() runs, so the wait recognises the new page however deep
        // the stack already is.
        const auto pushed = [&](auto open) {
            const int depth = nav->depth();
            open();
            QTRY_VERIFY(nav->depth() > depth);
            QTest::qWait(300); // its content loads and lays out
        };
        sizeTo(from);
        if (screen == QLatin1String("chats")) {
            // Every demo chat: a long one, a group, one with media bubbles.
            const QList<Conversation> all = m_home->state()->conversations();
            for (const Conversation &c : all) {
                // The check of the previous chat left the window at 400 px, so each chat needs the
                // starting width again.
                sizeTo(from);
                // Read before the chat opens, because it decides where the chat will appear: in
                // the pane of the home screen, or as a page pushed on the navigator.
                const bool wide = m_home->isWide();
                m_home->openChat(c);
                if (wide)
                    QTRY_VERIFY(m_home->paneChat());
                else
                    QTRY_VERIFY(nav->depth() > 1);
                QTest::qWait(300);
                checkNarrow(c.name());
                // Comes before the failure test, so that a chat that fails still leaves the stack
                // at its root for the next row.
                nav->popToRoot();
                // A failed check inside checkNarrow returns from that function only, so the loop
                // has to ask whether to stop.
                if (QTest::currentTestFailed())
                    return;
                QTest::qWait(20);
            }
            return;
        }
        const struct {
            const char *name;
            InboxTab tab;
        } tabs[] = {{"home", InboxTab::chats},
                    {"groups", InboxTab::groups},
                    {"channels", InboxTab::channels},
                    {"apps", InboxTab::apps}};
        for (const auto &t : tabs) {
            if (screen == QLatin1String(t.name)) {
                m_home->state()->setTab(t.tab);
                QTest::qWait(100);
                checkNarrow(screen);
                // The home screen is shared by all rows, so the tab is put back for the next one.
                m_home->state()->setTab(InboxTab::chats);
                return;
            }
        }
        if (screen == QLatin1String("people")) {
            pushed([this] { m_home->openNewChat(); });
            checkNarrow(screen);
        } else {
            // Both remaining names need the settings page: the wallet sheet is opened over it and
            // looked up through it.
            pushed([this] { m_home->openSettings(); });
            if (screen == QLatin1String("wallet")) {
                QWidget *settings = nav->top();
                m_app->context().openWallet(settings, PremiumWalletPanel::menu);
                QTRY_VERIFY(PremiumWalletSheet::current(settings));
                QTest::qWait(200);
                checkNarrow(screen);
                // The sheet's card keeps inside the narrow window.
                PremiumWalletSheet *sheet = PremiumWalletSheet::current(settings);
                // Polled, since the card may still be moving after the resize. QRect::right() is
                // the last pixel inside, so a card at 0 and 400 px wide ends at 399 and passes.
                QTRY_VERIFY2(
                    sheet->card()->x() >= 0 && sheet->card()->geometry().right() < m_app->window()->width(),
                    qPrintable(
                        QStringLiteral("card at %1, %2 px wide").arg(sheet->card()->x()).arg(sheet->card()->width())));
                sheet->dismiss();
                QTest::qWait(20);
            } else {
                checkNarrow(screen);
            }
        }
        nav->popToRoot();
        QTest::qWait(20);
    }

    // At 400 px the home screen offers one compose button, and its menu
    // opens inside the window.
    void composeAtNarrowWidth()
    {
        QWidget *w = m_app->window();
        narrow();
        QCoreApplication::processEvents();
        QTRY_VERIFY(!m_home->isWide());
        QStringList compose;
        // Matches by glyph or tooltip and collects object names, so a second compose control left
        // over from the wide layout makes the list differ, as does a missing one.
        for (QAbstractButton *b : m_home->findChildren<QAbstractButton *>()) {
            if (b->isVisibleTo(w)
                && (b->text() == QString::fromUtf8("✎") || b->toolTip() == QLatin1String("Compose")
                    || b->toolTip() == QLatin1String("New chat")))
                compose << b->objectName();
        }
        QCOMPARE(compose, QStringList{QStringLiteral("composeButton")});
        QTest::mouseClick(m_home->composeButton(), Qt::LeftButton);
        QMenu *menu = m_home->composeMenu();
        QTRY_VERIFY(menu->isVisible());
        // A menu is a window of its own with its geometry in screen coordinates, so the window's
        // area is mapped to the screen before the two are compared.
        const QRect window(w->mapToGlobal(QPoint(0, 0)), w->size());
        const QRect shown = menu->geometry();
        QVERIFY2(window.contains(shown), qPrintable(QStringLiteral("menu at %1..%2, window %3..%4")
                                                        .arg(shown.left())
                                                        .arg(shown.right())
                                                        .arg(window.left())
                                                        .arg(window.right())));
        menu->close();
    }

private:
    void narrow() { m_app->window()->resize(kNarrow, 800); }

    void checkNarrow(const QString &what)
    {
        QWidget *w = m_app->window();
        // Pending layout work is finished at the old width first, so the page's wide minimum is in
        // force when the single resize comes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        narrow();
        QCoreApplication::processEvents();
        QStringList wide;
        if (w->width() != kNarrow || w->minimumSizeHint().width() > kNarrow)
            collectWide(w, wide);
        // Qt does not let a window shrink below its layout's minimum: with a minimum of 520 the
        // resize leaves it at 520, and the width gives it away.
        QVERIFY2(w->width() == kNarrow, qPrintable(QStringLiteral("%1: window %2 px, minimum hint %3, held by:\n  %4")
                                                       .arg(what)
                                                       .arg(w->width())
                                                       .arg(w->minimumSizeHint().width())
                                                       .arg(wide.join(QStringLiteral("\n  ")))));
        // Catches a window that did take 400 px although its content asks for more.
        QVERIFY2(w->minimumSizeHint().width() <= kNarrow,
                 qPrintable(QStringLiteral("%1: minimum hint %2, held by:\n  %3")
                                .arg(what)
                                .arg(w->minimumSizeHint().width())
                                .arg(wide.join(QStringLiteral("\n  ")))));
        // Every button outside a scrolling area stays within reach.
        for (QAbstractButton *b : w->findChildren<QAbstractButton *>()) {
            // Content of a scrolling area may lie outside the window and still be reached by
            // scrolling.
            if (!b->isVisibleTo(w) || insideScrollArea(b, w))
                continue;
            // In window coordinates, a 40 px button at x 360 ends at 399 and passes; at 361 it
            // ends at 400 and fails.
            const QRect r(b->mapTo(w, QPoint()), b->size());
            QVERIFY2(r.left() >= 0 && r.right() < w->width(),
                     qPrintable(QStringLiteral("%1: button \"%2\" at %3..%4")
                                    .arg(what, b->toolTip().isEmpty() ? b->text() : b->toolTip())
                                    .arg(r.left())
                                    .arg(r.right())));
        }
    }

    // Climbs the parents from w and stops before top, so a scrolling area around top itself would
    // not count.
    static bool insideScrollArea(QWidget *w, QWidget *top)
    {
        for (QWidget *p = w->parentWidget(); p && p != top; p = p->parentWidget()) {
            if (qobject_cast<QAbstractScrollArea *>(p))
                return true;
        }
        return false;
    }

    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<YurnTeskApp> m_app;
    // Borrowed from the gate's current page; it must not be used once cleanupTestCase has reset
    // m_app.
    ConversationsScreen *m_home = nullptr;
};

QTEST_MAIN(NarrowWindowTest)
#include "test_narrow_window.moc"
