// The home screen offscreen: layouts, body states, search, rows, opening
// and locking conversations, against the devserver.
#include "support/fixtures.h"
#include "utils/display_text.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "widgets/navigator.h"
#include "widgets/snack_bar.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "providers/conversations_screen_state.h"
#include "screens/chat_screen.h"
#include "screens/conversations_screen.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "services/calls/call_signaling_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "services/notifications/notification_service.h"
#include "call/webrtc_call_controller.h"
#include "theme/app_theme.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/chat_header.h"
#include "widgets/conversation_list_view.h"
#include "widgets/home_side_nav.h"
#include "widgets/pin_dialog.h"
#include "widgets/user_avatar.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QStackedWidget>
#include <QToolButton>

#include <memory>

using namespace std::chrono_literals;

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

QString snackText(QWidget *context)
{
    SnackBar *bar = SnackBar::current(context);
    return bar ? bar->text() : QString();
}

// A left click in the middle of a row of the home list.
void clickRow(ConversationListView *list, int row)
{
    QVERIFY(row >= 0);
    list->scrollTo(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
}
} // namespace

// A signed-in user's home screen as the root page of a navigator.
struct ScreenFixture : SessionServices {
    TestEnv &env;
    std::unique_ptr<Navigator> nav;
    QPointer<ConversationsScreen> screen;

    ScreenFixture(TestEnv &e, int width, const QString &login = QStringLiteral("alice"), bool waitForList = true)
        : env(e)
    {
        signIn(login);
        env.server().http().clearRequests();
        nav = std::make_unique<Navigator>();
        AppContext ctx = context(nav.get());
        screen = new ConversationsScreen(ctx);
        screen->state()->setReloadInterval(1h);
        nav->setRoot(screen);
        nav->resize(width, 700);
        nav->show();
        if (waitForList) {
            [&] { QTRY_VERIFY(!screen->state()->loading()); }();
        }
    }
    ~ScreenFixture()
    {
        nav.reset();
        env.server().http().clearFaults();
        QTest::qWait(20);
        store.close();
    }
    DevHttpServer &http() { return env.server().http(); }
    qint64 userId(const char *login) const { return *env.server().userIdByLogin(QString::fromLatin1(login)); }
    std::optional<Conversation> shown(const QString &name) const
    {
        for (const Conversation &c : screen->state()->conversations()) {
            if (c.name() == name)
                return c;
        }
        return std::nullopt;
    }
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(env.server().http().requestsTo(method, path).size());
    }
};

class TestConversationsScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
        m_env.server().addUser(QStringLiteral("erin"), QStringLiteral("erin@demo.test"), kPassword,
                               QStringLiteral("Erin Lone"));
        // Bob guards his chats with a PIN.
        setChatLockPin(m_env.server().users[*m_env.server().userIdByLogin(QStringLiteral("bob"))],
                       QStringLiteral("1234"));
    }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }

    // 900 px is wide: side navigation, a 340 px list and the right pane,
    // where a chosen chat opens. One pixel less: the list alone, and a chat
    // is a pushed page whose closing clears the active conversation and
    // reloads quietly.
    void layouts_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("900 wide") << 900 << true;
        QTest::newRow("899 narrow") << 899 << false;
    }
    void layouts()
    {
        QFETCH(int, width);
        QFETCH(bool, wide);
        ScreenFixture f(m_env, width);
        ConversationsScreen *s = f.screen;
        QCOMPARE(s->isWide(), wide);
        QCOMPARE(s->sideNav()->isVisible(), wide);
        QCOMPARE(s->rightPane()->isVisible(), wide);
        // One compose control in both: the header's menu.
        QVERIFY(s->composeButton()->isVisible());
        if (wide)
            QCOMPARE(s->listPane()->width(), ConversationsScreen::kListPaneWidth);
        else
            QCOMPARE(s->listPane()->width(), width);

        const Conversation carol = *f.shown(QStringLiteral("Carol Nguyen"));
        clickRow(s->list(), s->list()->rowOf(carol.id()));
        if (wide) {
            QTRY_VERIFY(s->paneChat());
            QCOMPARE(s->paneChat()->findChild<QLabel *>(QStringLiteral("chatPlaceholderTitle"))->text(),
                     DisplayText::isolated("Carol Nguyen"));
            QCOMPARE(f.nav->depth(), 1);
            QVERIFY(s->list()->highlighted(carol.id()));
            QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(carol.id()));
            return;
        }
        QTRY_COMPARE(f.nav->depth(), 2);
        QCOMPARE(f.nav->top()->findChild<QLabel *>(QStringLiteral("chatPlaceholderTitle"))->text(),
                 DisplayText::isolated("Carol Nguyen"));
        QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(carol.id()));
        const int gets = f.requests("GET", QStringLiteral("/api/conversations"));
        f.nav->pop();
        QTRY_COMPARE(f.requests("GET", QStringLiteral("/api/conversations")), gets + 1);
        QCOMPARE(testNotifications()->activeConversation(), std::nullopt);
        QVERIFY(!s->list()->highlighted(carol.id()));
    }

    // In the main window's 340 px list pane the four tab chips stand whole
    // in their row, with no scroll bar over them; the row still scrolls
    // sideways when the pane is narrower than the chips.
    void tabChipsFit_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("fits");
        QTest::newRow("main window") << 1000 << true;
        QTest::newRow("300 px window") << 300 << true;
        QTest::newRow("narrow window") << 220 << false;
    }
    void tabChipsFit()
    {
        QFETCH(int, width);
        QFETCH(bool, fits);
        // The app's own theme: its button sizes are what crowded the chips.
        const QString sheet = qApp->styleSheet();
        const QFont font = QApplication::font();
        const QPalette palette = QApplication::palette();
        const auto restore = qScopeGuard([&] {
            qApp->setStyleSheet(sheet);
            QApplication::setFont(font);
            QApplication::setPalette(palette);
        });
        AppTheme::apply(*qApp);
        ScreenFixture f(m_env, width);
        auto *area = f.screen->findChild<QScrollArea *>(QStringLiteral("tabChips"));
        QVERIFY(area);
        QScrollBar *bar = area->horizontalScrollBar();
        QVERIFY(!bar->isVisible());
        QCOMPARE(bar->maximum() == 0, fits);
        const QRect view = area->viewport()->rect();
        int inView = 0;
        for (InboxTab tab : {InboxTab::chats, InboxTab::groups, InboxTab::channels, InboxTab::apps}) {
            QPushButton *chip = f.screen->tabChip(tab);
            QVERIFY2(chip->isVisible(), qPrintable(chip->text()));
            // Never squeezed below what its label needs.
            QVERIFY2(chip->width() >= chip->sizeHint().width(), qPrintable(chip->text()));
            QVERIFY2(chip->width() > chip->fontMetrics().horizontalAdvance(chip->text()), qPrintable(chip->text()));
            const QRect placed(chip->mapTo(area->viewport(), QPoint(0, 0)), chip->size());
            inView += view.contains(placed) ? 1 : 0;
        }
        if (fits) {
            QCOMPARE(inView, 4);
            return;
        }
        QVERIFY(inView < 4);
        const QPoint at = area->viewport()->rect().center();
        QWheelEvent wheel(at, area->viewport()->mapToGlobal(at), QPoint(), QPoint(-120, 0), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(area->viewport(), &wheel);
        QVERIFY(bar->value() > 0);
    }

    // Narrow, the marked row is the chat open as a page: it moves with each
    // chat opened over it and goes with the page; the pane's choice counts
    // only while the pane is shown.
    void narrowHighlightFollowsOpenChat()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        const Conversation carol = *f.shown(QStringLiteral("Carol Nguyen"));
        const Conversation trip = *f.shown(QStringLiteral("Weekend trip"));
        const Conversation bob = *f.shown(QStringLiteral("Bob Okafor"));
        const auto marked = [s, &carol, &trip, &bob] {
            QList<qint64> ids;
            for (qint64 id : {carol.id(), trip.id(), bob.id()}) {
                if (s->list()->highlighted(id))
                    ids.append(id);
            }
            return ids;
        };
        await(s->openChat(carol));
        QCOMPARE(marked(), QList<qint64>{carol.id()});

        // Narrowed, the open chat becomes a page; back returns to the list.
        f.nav->resize(800, 700);
        QTRY_VERIFY(!s->isWide());
        QTRY_COMPARE(f.nav->depth(), 2);
        QCOMPARE(marked(), QList<qint64>{carol.id()});
        f.nav->pop();
        QTRY_COMPARE(marked(), QList<qint64>{});
        s->openChat(trip);
        QTRY_COMPARE(f.nav->depth(), 2);
        QCOMPARE(marked(), QList<qint64>{trip.id()});
        s->openChat(bob);
        QTRY_COMPARE(f.nav->depth(), 3);
        QCOMPARE(marked(), QList<qint64>{bob.id()});
        f.nav->pop();
        QTRY_COMPARE(marked(), QList<qint64>{trip.id()});
        f.nav->pop();
        QTRY_COMPARE(marked(), QList<qint64>{});

        f.nav->resize(1000, 700);
        QTRY_VERIFY(s->isWide());
        QCOMPARE(marked(), QList<qint64>{carol.id()});
    }

    // The pane builds a chat view per conversation: choosing the same one
    // again keeps it, another one replaces it.
    void paneKeepsViewPerConversation()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        QList<QPair<qint64, bool>> built;
        s->setChatFactory([&built](const AppContext &, const Conversation &c, bool embedded) -> QWidget * {
            built.append({c.id(), embedded});
            return new QLabel(c.name());
        });
        const Conversation carol = *f.shown(QStringLiteral("Carol Nguyen"));
        const Conversation trip = *f.shown(QStringLiteral("Weekend trip"));
        await(s->openChat(carol));
        QPointer<QWidget> first = s->paneChat();
        await(s->openChat(carol));
        QCOMPARE(s->paneChat(), first.data());
        await(s->openChat(trip));
        QCOMPARE(built, (QList<QPair<qint64, bool>>{{carol.id(), true}, {trip.id(), true}}));
        QTRY_VERIFY(!first);
        QCOMPARE(qobject_cast<QLabel *>(s->paneChat())->text(), QStringLiteral("Weekend trip"));
    }

    // Across 900 px the open chat keeps open in the other form: narrowed,
    // a page whose back returns to the list; widened, beside the list. One
    // view of it at a time, its draft carried along, and it stays the
    // active conversation.
    void openChatFollowsWidth()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        s->setChatFactory([](const AppContext &cc, const Conversation &c, bool embedded) -> QWidget * {
            return new ChatScreen(cc, ChatScreenArgs::fromConversation(c, cc.auth->user()->id(), embedded));
        });
        const Conversation carol = *f.shown(QStringLiteral("Carol Nguyen"));
        const auto views = [&f, &carol] {
            QList<ChatScreen *> found;
            for (ChatScreen *v : f.nav->findChildren<ChatScreen *>()) {
                if (v->args().conversationId == carol.id())
                    found.append(v);
            }
            return found;
        };
        const QString draft = QStringLiteral("half a thought");
        await(s->openChat(carol));
        auto *pane = qobject_cast<ChatScreen *>(s->paneChat());
        QVERIFY(pane);
        pane->composer()->setText(draft);

        for (int round = 0; round < 2; ++round) {
            f.nav->resize(600, 700);
            QTRY_COMPARE(f.nav->depth(), 2);
            auto *page = qobject_cast<ChatScreen *>(f.nav->top());
            QVERIFY(page);
            QTRY_COMPARE(views(), QList<ChatScreen *>{page});
            QCOMPARE(page->args().conversationId, carol.id());
            QVERIFY(!page->args().embedded);
            QVERIFY(page->header()->backShown());
            QCOMPARE(page->composer()->text(), draft);
            QVERIFY(!s->paneChat());
            QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(carol.id()));

            const int gets = f.requests("GET", QStringLiteral("/api/conversations"));
            f.nav->resize(1400, 700);
            QTRY_COMPARE(f.nav->depth(), 1);
            pane = qobject_cast<ChatScreen *>(s->paneChat());
            QVERIFY(pane);
            QTRY_COMPARE(views(), QList<ChatScreen *>{pane});
            QVERIFY(pane->args().embedded);
            QCOMPARE(pane->composer()->text(), draft);
            QVERIFY(s->list()->highlighted(carol.id()));
            // The closed page's quiet reload has run, and left the chat active.
            QTRY_COMPARE(f.requests("GET", QStringLiteral("/api/conversations")), gets + 1);
            QCOMPARE(testNotifications()->activeConversation(), std::optional<qint64>(carol.id()));
        }

        // Back from the page narrowing made: the list, and no chat active.
        f.nav->resize(600, 700);
        QTRY_COMPARE(f.nav->depth(), 2);
        Q_EMIT qobject_cast<ChatScreen *>(f.nav->top())->header()->backRequested();
        QTRY_COMPARE(f.nav->depth(), 1);
        QTRY_COMPARE(views(), QList<ChatScreen *>{});
        QTRY_COMPARE(testNotifications()->activeConversation(), std::nullopt);
    }

    // A chat page that cannot be built is reported; the active conversation
    // is cleared and the list reloads quietly.
    void pushFailureShown()
    {
        ScreenFixture f(m_env, 800);
        ConversationsScreen *s = f.screen;
        s->setChatFactory([](const AppContext &, const Conversation &, bool) -> QWidget * { return nullptr; });
        const int gets = f.requests("GET", QStringLiteral("/api/conversations"));
        await(s->openChat(*f.shown(QStringLiteral("Carol Nguyen"))));
        QCOMPARE(snackText(s), QStringLiteral("Could not open chat: No chat view"));
        QCOMPARE(f.nav->depth(), 1);
        QCOMPARE(testNotifications()->activeConversation(), std::nullopt);
        QTRY_COMPARE(f.requests("GET", QStringLiteral("/api/conversations")), gets + 1);
    }

    // The body's nine states and their texts.
    void bodyStates_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("apps") << "apps" << int(InboxBody::apps) << "";
        QTest::newRow("channels") << "channels" << int(InboxBody::channels) << "";
        QTest::newRow("loading") << "loading" << int(InboxBody::loading) << "Loading chats…";
        QTest::newRow("error") << "error" << int(InboxBody::error) << "Scripted failure";
        QTest::newRow("list") << "list" << int(InboxBody::list) << "";
        QTest::newRow("no chats") << "empty" << int(InboxBody::noChats) << "No chats yet\nTap New chat to start";
        QTest::newRow("groups, no match")
            << "groups" << int(InboxBody::noChats) << "No chats yet\nTap New chat to start";
        QTest::newRow("searching") << "searching" << int(InboxBody::searching) << "";
        QTest::newRow("found users") << "found" << int(InboxBody::foundUsers) << "";
        QTest::newRow("no users") << "nousers" << int(InboxBody::noUsersFound) << "No users found for “zzqx”";
        QTest::newRow("search fails") << "searchfails" << int(InboxBody::noUsersFound) << "No users found for “zzqx”";
    }
    void bodyStates()
    {
        QFETCH(QString, setup);
        QFETCH(int, body);
        QFETCH(QString, text);
        const QString conversations = QStringLiteral("/api/conversations");
        if (setup == QLatin1String("loading"))
            m_env.server().http().setFault("GET", conversations, DevFault::delay(1200).once());
        if (setup == QLatin1String("error"))
            m_env.server().http().setFault("GET", conversations, DevFault::withStatus(500).once());
        const QString login = setup == QLatin1String("empty") ? QStringLiteral("erin") : QStringLiteral("alice");
        ScreenFixture f(m_env, 1000, login, setup != QLatin1String("loading"));
        ConversationsScreen *s = f.screen;
        if (setup == QLatin1String("apps"))
            QTest::mouseClick(s->tabChip(InboxTab::apps), Qt::LeftButton);
        if (setup == QLatin1String("channels"))
            QTest::mouseClick(s->sideNav()->button(int(InboxTab::channels)), Qt::LeftButton);
        if (setup == QLatin1String("groups")) {
            QTest::mouseClick(s->tabChip(InboxTab::groups), Qt::LeftButton);
            QTest::keyClicks(s->searchField(), QStringLiteral("Carol"));
        }
        if (setup == QLatin1String("searching")) {
            f.http().setFault("GET", QStringLiteral("/api/users"), DevFault::delay(1000).once());
            QTest::keyClicks(s->searchField(), QStringLiteral("zzqx"));
            QTRY_VERIFY(s->state()->searching());
        }
        if (setup == QLatin1String("found")) {
            QTest::keyClicks(s->searchField(), QStringLiteral("dave"));
            QTRY_VERIFY(!s->state()->searchUsers().isEmpty());
        }
        if (setup == QLatin1String("searchfails"))
            f.http().setFault("GET", QStringLiteral("/api/users"), DevFault::withStatus(500).once());
        if (setup == QLatin1String("nousers") || setup == QLatin1String("searchfails")) {
            QTest::keyClicks(s->searchField(), QStringLiteral("zzqx"));
            QTRY_COMPARE(f.requests("GET", QStringLiteral("/api/users")), 1);
            QTRY_VERIFY(!s->state()->searching());
        }
        QTRY_COMPARE(int(s->body()), body);
        QCOMPARE(s->bodyText(), text);
        auto *stack = s->findChild<QStackedWidget *>(QStringLiteral("body"));
        QWidget *page = stack->currentWidget();
        switch (InboxBody(body)) {
        case InboxBody::apps: QCOMPARE(page->objectName(), QStringLiteral("appDirectory")); break;
        case InboxBody::channels: QCOMPARE(page->objectName(), QStringLiteral("channelsScreen")); break;
        case InboxBody::error:
            QVERIFY(s->retryButton()->isVisible());
            QTest::mouseClick(s->retryButton(), Qt::LeftButton);
            QTRY_COMPARE(s->body(), InboxBody::list);
            break;
        case InboxBody::list:
            QCOMPARE(s->list()->conversations().size(), s->state()->conversations().size());
            QVERIFY(!s->list()->headingShown());
            break;
        case InboxBody::searching: QCOMPARE(page->objectName(), QStringLiteral("searchingPage")); break;
        case InboxBody::foundUsers:
            QVERIFY(s->list()->headingShown());
            QVERIFY(s->list()->conversations().isEmpty());
            QCOMPARE(s->list()->users().first().displayName(), QStringLiteral("dave"));
            break;
        default: break;
        }
        if (setup == QLatin1String("loading"))
            QTRY_VERIFY_WITH_TIMEOUT(s->body() == InboxBody::list, 5000);
    }

    // One character filters without a request; two start one 350 ms after the
    // last change, and its users head the list of matching conversations.
    void searchDebounce()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        const QString users = QStringLiteral("/api/users");
        QTest::keyClicks(s->searchField(), QStringLiteral("c"));
        QTest::qWait(450);
        QCOMPARE(f.requests("GET", users), 0);
        QVERIFY(s->state()->searchUsers().isEmpty());
        for (const Conversation &c : s->state()->filtered())
            QVERIFY(c.name().toLower().contains(QLatin1Char('c'))
                    || c.listPreview().toLower().contains(QLatin1Char('c')));

        QTest::keyClicks(s->searchField(), QStringLiteral("a"));
        QTest::qWait(200);
        QCOMPARE(f.requests("GET", users), 0);
        QTRY_COMPARE(f.requests("GET", users), 1);
        QCOMPARE(f.http().requestsTo("GET", users).first().queryValue(QStringLiteral("q")), QStringLiteral("ca"));
        QTRY_VERIFY(!s->state()->searchUsers().isEmpty());
        QCOMPARE(s->state()->searchUsers().first().displayName(), QStringLiteral("carol"));
        QCOMPARE(s->body(), InboxBody::list);
        // carol's chat is listed: she is that row, not a second entry above it.
        QVERIFY(!s->list()->headingShown());
        QCOMPARE(s->list()->conversations().first().name(), QStringLiteral("Carol Nguyen"));

        // Back to one character: found users go, with no request.
        QTest::keyClick(s->searchField(), Qt::Key_Backspace);
        QVERIFY(!s->list()->headingShown());
        QTest::qWait(450);
        QCOMPARE(f.requests("GET", users), 1);
    }

    // A found user whose one-to-one chat is listed is that chat's row alone
    // (no second entry under the heading); others stay under it. Esc empties
    // the field and brings the whole list back.
    void searchListsEachPersonOnceAndEscClears()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        const qint64 bob = f.userId("bob");
        QTest::keyClicks(s->searchField(), QStringLiteral("bo"));
        QTRY_COMPARE(f.requests("GET", QStringLiteral("/api/users")), 1);
        QTRY_VERIFY(!s->state()->searchUsers().isEmpty());
        QVERIFY(s->state()->searchUsers().first().id() == bob);
        QCOMPARE(s->body(), InboxBody::list);
        QVERIFY(!s->list()->headingShown());
        QVERIFY(s->list()->users().isEmpty());
        QCOMPARE(s->list()->conversations().size(), 1);
        QCOMPARE(s->list()->conversations().first().name(), QStringLiteral("Bob Okafor"));

        // Someone without a chat with alice heads the matching conversations.
        const qint64 planner = m_env.server().addUser(QStringLiteral("trip_planner"), QStringLiteral("tp@demo.test"),
                                                      kPassword, QStringLiteral("Trip Planner"));
        const auto gone = qScopeGuard([&] { m_env.server().users.remove(planner); });
        s->searchField()->clear();
        QTest::keyClicks(s->searchField(), QStringLiteral("trip"));
        QTRY_VERIFY(s->list()->headingShown());
        QCOMPARE(s->list()->users().size(), 1);
        QCOMPARE(s->list()->users().first().id(), planner);
        QCOMPARE(s->list()->conversations().size(), 1);
        QCOMPARE(s->list()->conversations().first().name(), QStringLiteral("Weekend trip"));
        QCOMPARE(s->list()->rowOf(s->list()->conversations().first().id()), 2);

        QTest::keyClick(s->searchField(), Qt::Key_Escape);
        QVERIFY(s->searchField()->text().isEmpty());
        QVERIFY(!s->list()->headingShown());
        QCOMPARE(s->list()->conversations().size(), s->state()->conversations().size());
        QCOMPARE(s->body(), InboxBody::list);
    }

    // A reply for "ca" that arrives after the field became "cax" is dropped.
    void staleSearchReplyDropped()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        const QString users = QStringLiteral("/api/users");
        f.http().setFault("GET", users, DevFault::delay(900).once());
        QTest::keyClicks(s->searchField(), QStringLiteral("ca"));
        QTRY_COMPARE(f.requests("GET", users), 1);
        QTest::keyClicks(s->searchField(), QStringLiteral("x"));
        QTRY_COMPARE(f.requests("GET", users), 2);
        QTRY_COMPARE(s->body(), InboxBody::noUsersFound);
        QTest::qWait(900); // the slow "ca" reply has come and gone
        QCOMPARE(s->body(), InboxBody::noUsersFound);
        QVERIFY(s->state()->searchUsers().isEmpty());
        QCOMPARE(s->bodyText(), ConversationsScreen::noUsersText(QStringLiteral("cax")));
    }

    // Rows: the pill, the italic preview of locked chats and the highlight.
    void rowRendering_data()
    {
        QTest::addColumn<qint64>("unread");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<bool>("latest");
        QTest::addColumn<QString>("pill");
        QTest::addColumn<bool>("italic");
        QTest::newRow("99") << qint64(99) << "text" << false << true << true << "99" << false;
        QTest::newRow("100") << qint64(100) << "text" << false << true << true << "99+" << false;
        QTest::newRow("none") << qint64(0) << "text" << false << true << true << "" << false;
        QTest::newRow("call message") << qint64(5) << "call" << false << true << true << "" << false;
        QTest::newRow("locked") << qint64(0) << "text" << true << false << true << "" << true;
        QTest::newRow("unlocked") << qint64(0) << "text" << true << true << true << "" << false;
        QTest::newRow("unlocked, no message") << qint64(0) << "text" << true << true << false << "" << true;
    }
    void rowRendering()
    {
        QFETCH(qint64, unread);
        QFETCH(QString, type);
        QFETCH(bool, locked);
        QFETCH(bool, unlocked);
        QFETCH(bool, latest);
        QFETCH(QString, pill);
        QFETCH(bool, italic);
        ConversationData d;
        d.id = 5;
        d.name = QStringLiteral("Bob <b>Okafor</b>");
        d.unreadCount = unread;
        d.isLocked = locked;
        d.isUnlocked = unlocked;
        if (latest) {
            ChatMessageData m;
            m.id = 9;
            m.type = type;
            m.body = QStringLiteral("hello");
            d.latestMessage = ChatMessage(m);
        }
        const ConversationRowLook look = ConversationRowLook::of(Conversation(d), 1);
        QCOMPARE(look.pill, pill);
        QCOMPARE(look.italic, italic);
        QCOMPARE(look.title, DisplayText::isolated("Bob <b>Okafor</b>"));
        QCOMPARE(look.locked, locked);
        ConversationListView list;
        list.resize(340, 400);
        list.setContent({}, {Conversation(d)}, 1, std::nullopt);
        QVERIFY(!list.highlighted(5));
        list.setContent({}, {Conversation(d)}, 1, 5);
        QVERIFY(list.highlighted(5));
        QVERIFY(!list.grab().isNull());
        QVERIFY(list.rowsPainted() > 0);
    }

    // While the list's reloads get no answer (a 5xx, or no reply for a
    // while) the header says "Connecting…" in place of the wordmark and
    // nobody is shown online, the user included; the next reply ends it,
    // also when the reload under way when the service came back never gets one.
    void outageShowsConnecting_data()
    {
        QTest::addColumn<bool>("hang");
        QTest::newRow("502") << false;
        QTest::newRow("no reply") << true;
    }
    void outageShowsConnecting()
    {
        QFETCH(bool, hang);
        ScreenFixture f(m_env, 1000);
        auto *connecting = f.screen->findChild<QLabel *>(QStringLiteral("listConnecting"));
        auto *me = f.screen->findChild<UserAvatar *>(QStringLiteral("meAvatar"));
        QVERIFY(connecting && me);
        const auto outage = [&] {
            return connecting->isVisible() && !me->online() && !f.screen->list()->presenceKnown();
        };
        const auto live = [&] { return !connecting->isVisible() && me->online() && f.screen->list()->presenceKnown(); };
        QVERIFY(live());

        f.http().setFault("GET", QStringLiteral("/api/conversations"),
                          hang ? DevFault::hang() : DevFault::withStatus(502, "Bad Gateway", "text/plain"));
        if (hang) {
            f.screen->state()->load(true);
            QTest::qWait(1000);
            QVERIFY(live()); // a reply may take a while
            QTRY_VERIFY_WITH_TIMEOUT(outage(), 4000);
        } else {
            await(f.screen->state()->load(true));
            QVERIFY(outage());
            QCOMPARE(connecting->text(), QStringLiteral("Connecting\u2026"));
        }
        // The periodic reload from here on, at a short interval.
        f.screen->state()->setReloadInterval(200ms);
        f.http().clearFaults();
        if (hang) {
            // The hung reload is given up and the next one, on a new
            // connection, finds the service back.
            QTRY_VERIFY_WITH_TIMEOUT(live(), 8000);
        } else {
            await(f.screen->state()->load(true));
            QVERIFY(live());
        }
    }

    // An unchanged reload repaints no row and touches no model row.
    void reloadRepaintsNothing()
    {
        ScreenFixture f(m_env, 1000);
        ConversationListView *list = f.screen->list();
        QVERIFY(!list->conversations().isEmpty());
        QCoreApplication::processEvents();
        QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
        const quint64 painted = list->rowsPainted();
        await(f.screen->state()->load(true));
        QCoreApplication::processEvents();
        QCOMPARE(reset.size(), 0);
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(list->rowsPainted(), painted);
    }

    // Opening a chat locked for this sign-in asks for the PIN; a wrong one
    // shows the service's message and opens nothing. Without a PIN set the
    // user is sent to set one.
    void openLockedChat_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pin"); // empty: no dialog expected
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("snack");
        QTest::newRow("right PIN") << "bob"
                                   << "1234" << true << "";
        QTest::newRow("wrong PIN") << "bob"
                                   << "9999" << false << "The PIN is incorrect.";
        QTest::newRow("no PIN set") << "dave"
                                    << "" << false << "Set a Chat Lock PIN in Settings first";
    }
    void openLockedChat()
    {
        QFETCH(QString, login);
        QFETCH(QString, pin);
        QFETCH(bool, opened);
        QFETCH(QString, snack);
        const qint64 me = *m_env.server().userIdByLogin(login);
        const qint64 group = [&] {
            for (const DevConversation &c : std::as_const(m_env.server().chat.conversations)) {
                if (c.name == QLatin1String("Weekend trip"))
                    return c.id;
            }
            return qint64(0);
        }();
        m_env.server().chat.locks.insert({group, me});
        ScreenFixture f(m_env, 1000, login);
        ConversationsScreen *s = f.screen;
        const Conversation trip = *f.shown(QStringLiteral("Weekend trip"));
        QVERIFY(trip.isLocked());
        QVERIFY(!trip.isUnlocked());
        QVERIFY(s->list()->lookFor(trip.id())->italic);
        clickRow(s->list(), s->list()->rowOf(trip.id()));
        if (!pin.isEmpty()) {
            QTRY_VERIFY(s->findChild<PinDialog *>());
            PinDialog *dialog = s->findChild<PinDialog *>();
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Locked chat"));
            QCOMPARE(dialog->confirmButton()->text(), QStringLiteral("Open"));
            QTest::keyClicks(dialog->field(), pin);
            dialog->submit();
        }
        if (opened) {
            QTRY_VERIFY(s->paneChat());
            QVERIFY(f.shown(QStringLiteral("Weekend trip"))->isUnlocked());
            QVERIFY(!s->list()->lookFor(trip.id())->italic);
        } else {
            QTRY_COMPARE(snackText(s), snack);
            QVERIFY(!s->paneChat());
            QVERIFY(!f.shown(QStringLiteral("Weekend trip"))->isUnlocked());
        }
        m_env.server().chat.locks.remove({group, me});
        m_env.server().chat.unlockedSessions.clear();
    }

    // Locking the chat in the right pane empties the pane and marks the row;
    // removing the lock brings the latest message back.
    void lockSelectedEmptiesPane()
    {
        ScreenFixture f(m_env, 1000, QStringLiteral("bob"));
        ConversationsScreen *s = f.screen;
        const Conversation dave = *f.shown(QStringLiteral("Dave Kowalski"));
        await(s->openChat(dave));
        QVERIFY(s->paneChat());
        QCOMPARE(s->state()->selected()->id(), dave.id());

        await(s->lockChat(dave));
        QCOMPARE(snackText(s), QStringLiteral("Chat locked"));
        QVERIFY(!s->paneChat());
        QVERIFY(!s->state()->selected());
        QVERIFY(s->findChild<QWidget *>(QStringLiteral("emptyThread"))->isVisible());
        std::optional<ConversationRowLook> row = s->list()->lookFor(dave.id());
        QCOMPARE(row->preview, QStringLiteral("Chat locked"));
        QVERIFY(row->italic);
        QVERIFY(row->locked);
        QCOMPARE(f.requests("POST", QStringLiteral("/api/conversations/%1/lock").arg(dave.id())), 1);

        QTRY_VERIFY(f.shown(QStringLiteral("Dave Kowalski"))->isLocked());
        const Conversation locked = *f.shown(QStringLiteral("Dave Kowalski"));
        auto removal = s->unlockChat(locked);
        QTRY_VERIFY(s->findChild<PinDialog *>());
        PinDialog *dialog = s->findChild<PinDialog *>();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Remove chat lock"));
        QTest::keyClicks(dialog->field(), QStringLiteral("1234"));
        dialog->submit();
        await(std::move(removal));
        QCOMPARE(snackText(s), QStringLiteral("Chat lock removed"));
        row = s->list()->lookFor(dave.id());
        QVERIFY(!row->italic);
        QVERIFY(!row->locked);
        QCOMPARE(row->preview, QStringLiteral("Did you get the tickets?"));
    }

    // Locking without a PIN sends the user to set one and asks nothing of
    // the service.
    void lockWithoutPin()
    {
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        const Conversation carol = *f.shown(QStringLiteral("Carol Nguyen"));
        // Right click (or a long press) offers the one lock entry.
        ConversationListView *list = s->list();
        const QPoint at = list->rowRect(list->rowOf(carol.id())).center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &click);
        auto *menu = s->findChild<QMenu *>(QStringLiteral("rowMenu"));
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Lock chat"));
        menu->actions().first()->trigger();
        QTRY_COMPARE(snackText(s), QStringLiteral("Set a Chat Lock PIN in Settings first"));
        QCOMPARE(f.requests("POST", QStringLiteral("/api/conversations/%1/lock").arg(carol.id())), 0);
    }

    // Starting a chat with a found user opens it; every failure shows a snack
    // bar, a refusal's message or the transport's own text.
    void openUserChat_data()
    {
        QTest::addColumn<QString>("fault"); // "", "refused", "dropped"
        // Opening last: once the chat exists erin is its row, not a found user.
        QTest::newRow("refused") << "refused";
        QTest::newRow("dropped") << "dropped";
        QTest::newRow("opens") << "";
    }
    void openUserChat()
    {
        QFETCH(QString, fault);
        ScreenFixture f(m_env, 1000);
        ConversationsScreen *s = f.screen;
        const QString start = QStringLiteral("/api/conversations/start");
        if (fault == QLatin1String("refused"))
            f.http().setFault("POST", start, DevFault::withStatus(500).once());
        if (fault == QLatin1String("dropped"))
            f.http().setFault("POST", start, DevFault::drop());
        QTest::keyClicks(s->searchField(), QStringLiteral("erin"));
        QTRY_VERIFY(s->list()->headingShown());
        clickRow(s->list(), s->list()->userRow(0));
        if (fault.isEmpty()) {
            QTRY_VERIFY(s->paneChat());
            QCOMPARE(s->state()->selected()->name(), QStringLiteral("Erin Lone"));
            return;
        }
        QTRY_VERIFY(!snackText(s).isEmpty());
        if (fault == QLatin1String("refused"))
            QCOMPARE(snackText(s), QStringLiteral("Scripted failure"));
        QVERIFY(!s->paneChat());
    }

    // A screen closed while its reload and a search are under way drops
    // their replies.
    void closedMidRequest()
    {
        ScreenFixture f(m_env, 1000);
        f.http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::delay(300).once());
        f.http().setFault("GET", QStringLiteral("/api/users"), DevFault::delay(300).once());
        f.screen->state()->load(false);
        QTest::keyClicks(f.screen->searchField(), QStringLiteral("bo"));
        // The search goes out after its debounce; the reply is still held back.
        QTRY_COMPARE_WITH_TIMEOUT(f.requests("GET", QStringLiteral("/api/users")), 1, 5000);
        delete f.screen;
        QTest::qWait(400);
        QVERIFY(!f.screen);
    }

    // A long first list: its first screen is up while the rest is still
    // being read, and the whole list then takes over the same rows.
    void longFirstListShowsItsHeadFirst()
    {
        DevService &server = m_env.server();
        const qint64 gus = server.addUser(QStringLiteral("gus"), QStringLiteral("gus@demo.test"), kPassword,
                                          QStringLiteral("Gus Long"));
        const qint64 bob = *server.userIdByLogin(QStringLiteral("bob"));
        const QDateTime start = server.now().addDays(-1);
        for (int i = 1; i <= 1000; ++i) {
            const qint64 c = server.chat.addConversation({gus, bob});
            server.chat.addMessage(c, bob, QStringLiteral("Note %1").arg(i), QStringLiteral("text"), {},
                                   start.addSecs(i));
        }
        ScreenFixture f(m_env, 1000, QStringLiteral("gus"), false);
        ConversationListView *list = f.screen->list();
        QList<Conversation> early;
        connect(f.screen->state(), &ConversationsScreenState::changed, list, [&] {
            if (early.isEmpty() && f.screen->state()->conversations().isEmpty() && list->isVisible())
                early = list->conversations();
        });
        QTRY_VERIFY_WITH_TIMEOUT(!f.screen->state()->loading(), 20000);
        QVERIFY(early.size() >= 10 && early.size() < 300);
        QCOMPARE(early.first().latestMessage()->body(), QStringLiteral("Note 1000"));
        const QList<Conversation> whole = list->conversations();
        QCOMPARE(whole.size(), 1000);
        QCOMPARE(whole.mid(0, early.size()), early);
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

QTEST_MAIN(TestConversationsScreen)
#include "test_conversations_screen.moc"
