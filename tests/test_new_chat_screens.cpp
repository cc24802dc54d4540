// The new chat, new group, channel and group settings pages offscreen
// against the devserver: the debounced user search and its stale replies,
// the desktop's refused contacts, starting a chat, the group checks and the
// order of the ids sent, the channel list and the New channel page, the
// group settings roles, removal, leaving and the photo, and pages closed
// while their request is out.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "utils/display_text.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "widgets/navigator.h"
#include "app/new_chat_pages.h"
#include "platform/file_picker.h"
#include "platform/secure_store.h"
#include "providers/channels_state.h"
#include "providers/user_search.h"
#include "screens/apps_screen.h"
#include "screens/channels_screen.h"
#include "screens/conversations_screen.h"
#include "screens/create_channel_screen.h"
#include "screens/create_group_screen.h"
#include "screens/group_settings_screen.h"
#include "screens/users_screen.h"
#include "utils/private_temp_file.h"
#include "widgets/person_list_view.h"
#include "widgets/user_avatar.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <memory>

using namespace std::chrono_literals;

namespace {
// Keeps the order of the list, so comparing two results also checks that both lists are sorted
// alike.
QStringList titlesOf(const QList<Conversation> &list)
{
    QStringList out;
    for (const Conversation &c : list)
        out << c.name();
    return out;
}

// Section headings and action rows are rows here too, so a position in this list is also the row
// number that clickRow takes. A search that finds only carol gives "People on YurnTesk", "carol",
// and carol is row 1.
QStringList titles(const PersonListView *list)
{
    QStringList out;
    for (const PersonRow &r : list->rows())
        out << r.title;
    return out;
}

// Gives the first row with exactly this title, headings included, or -1 when there is none. Some
// callers pass the result straight to rows().at(), which needs a valid index, so the title has to
// be on screen by then.
int rowOf(const PersonListView *list, const QString &title)
{
    for (int i = 0; i < list->rows().size(); ++i) {
        if (list->rows().at(i).title == title)
            return i;
    }
    return -1;
}

// Sends a real mouse press and release to the viewport instead of calling a slot, so an inert list
// or a row with no control gets the chance to ignore it. With `trailing` the click lands on the
// control at the end of the row (leave, remove); otherwise it lands in the middle of the row. The
// list must be laid out first, since the point comes from its current rectangles.
void clickRow(PersonListView *list, int row, bool trailing = false)
{
    const QRect r = trailing ? list->trailingRect(row) : list->rowRect(row);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

// An absent snack bar reads as an empty string, so isEmpty() on the result serves as the check
// that no message was shown.
QString snackText(const QWidget *context)
{
    SnackBar *bar = SnackBar::current(context);
    return bar ? bar->text() : QString();
}

// Waits up to three seconds, running the event loop so that the page can open its dialog, and
// returns null if none appears. Callers check the pointer before they use it. To assert that no
// dialog opens, use openConfirmNow, which does not sit out the timeout.
QDialog *openConfirm(QWidget *over)
{
    QDialog *dialog = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            // Visibility is checked because an answered dialog may still be a child of the page
            // when the next one is awaited, as when a removal is cancelled and then asked for
            // again.
            for (QDialog *d : over->findChildren<QDialog *>(QStringLiteral("confirmDialog"))) {
                if (d->isVisible())
                    dialog = d;
            }
            return dialog != nullptr;
        },
        3000);
    return shown ? dialog : nullptr;
}

// The group photo test expects this to be empty after an upload, whether the service took the
// picture or refused it.
QStringList tempFiles()
{
    return QDir(PrivateTemp::dir()).entryList(QDir::Files);
}

// Pushes a page and keeps what it closes with.
QCoro::Task<void> pushAndKeep(Navigator *nav, QWidget *page, std::shared_ptr<std::optional<QVariant>> out)
{
    // Resumes when the page closes. The slot is shared by value, so this coroutine can still write
    // to it after the test function that pushed the page has returned. An empty optional means the
    // page is still open; one that holds a value means it closed, even if it closed without a
    // useful result.
    QVariant result = co_await nav->push(page);
    *out = result;
}
} // namespace

// One signed-in session with a visible navigator, made afresh by each test that needs pages. The
// services come from the SessionServices base and `ctx` only borrows pointers to them, so no page
// may outlive the fixture. The devserver behind `env` belongs to the test class and outlives each
// fixture, which is why faults are cleared on the way out.
struct PageFixture : SessionServices {
    TestEnv &env;
    std::unique_ptr<Navigator> nav;
    AppContext ctx = withAppServices({});

    // Leaves the navigator at depth 1 with an empty root, so a test can tell that its page has
    // closed by the depth falling back to 1.
    PageFixture(TestEnv &e, const QString &login) : env(e)
    {
        signIn(login);
        // Drops what sign-in itself requested, so the counts in a test start from zero.
        env.server().http().clearRequests();
        nav = std::make_unique<Navigator>();
        nav->setRoot(new QWidget);
        ctx.api = &api;
        ctx.authService = &authService;
        ctx.chat = &chat;
        ctx.auth = &auth;
        ctx.navigator = nav.get();
        // The window needs a size and has to be shown before rows have rectangles to click and
        // isVisible() can be true for anything inside it.
        nav->resize(480, 800);
        nav->show();
    }
    // The order matters: pages first, while the services they point to still exist, then the
    // faults, then a short turn of the event loop for deferred deletions and closing connections,
    // and the store last.
    ~PageFixture()
    {
        nav.reset();
        // A fault that was set without once(), or never reached, would otherwise hit the next
        // test, which talks to the same server.
        env.server().http().clearFaults();
        QTest::qWait(20);
        store.close();
    }
    // Pushes the page; the result lands in the returned slot when it closes.
    std::shared_ptr<std::optional<QVariant>> push(QWidget *page)
    {
        // The task returned by pushAndKeep is dropped on purpose. It starts at once, so the page
        // is already on the navigator when push() returns, and it goes on by itself until the page
        // closes.
        auto out = std::make_shared<std::optional<QVariant>>();
        pushAndKeep(nav.get(), page, out);
        return out;
    }
    DevHttpServer &http() { return env.server().http(); }
    // Dereferences the lookup without a check, so the login must be one of the seeded people.
    qint64 id(const char *login) const { return *env.server().userIdByLogin(QString::fromLatin1(login)); }
    // Adds the "/api" prefix itself: pass "/users" here, but "/api/users" to setFault and
    // requestsTo, which take the full path.
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(env.server().http().requestsTo(method, QStringLiteral("/api") + path).size());
    }
    // With no matching request this is an empty object, whose fields read as 0 or an empty string.
    // A comparison with a real id or name therefore fails in that case and does not crash.
    QJsonObject lastBody(const QByteArray &method, const QString &path) const
    {
        const QList<DevRequest> reqs = env.server().http().requestsTo(method, QStringLiteral("/api") + path);
        return reqs.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(reqs.last().body).object();
    }
    QString snack() const { return snackText(nav.get()); }
};

// The tests share one devserver, seeded once with the demo people (alice, bob, carol and dave) and
// channels. Each test signs in through its own PageFixture, drives the pages with mouse and key
// events or their public methods, and then checks both what is on screen and what the server
// received. Tests that need a group make one for themselves.
class TestNewChatScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Installing the fake picker keeps the photo tests from opening a file dialog: the answer is
    // whatever the test put in `m_picker`.
    void initTestCase()
    {
        m_env.server().seedDemo();
        m_env.server().chat.seedDemoPeopleAndChannels();
        FilePicker::setInstance(&m_picker);
    }
    // The registered pointer leads to a member of this object, so it is withdrawn before the
    // object goes.
    void cleanupTestCase() { FilePicker::setInstance(nullptr); }
    void init()
    {
        freshStart(m_env, m_store);
        // Assigns over the same object instead of replacing it, so the pointer registered in
        // initTestCase stays good while the answer left by the previous test is dropped.
        m_picker = FakeFilePicker();
    }

    // ---- the user search ----

    // Short texts send nothing; a burst of typing sends one search after
    // the pause; a reply for earlier typing never lands, and searching stays
    // on until the reply for the text in the field arrives.
    void searchDebounceAndStaleReplies()
    {
        PageFixture f(m_env, QStringLiteral("alice"));
        UserSearch search(&f.chat.users());
        // Shorter than the screen's own pause, to keep the test quick. The 120 ms wait below is
        // three of these pauses, long enough for a search to have gone out if one was due.
        search.setDebounceMs(40);
        QList<QStringList> seen;
        QList<bool> searchingSeen;
        // Records each state the search announces, not just the last, so that a stale result shown
        // for a moment is caught as well.
        connect(&search, &UserSearch::changed, this, [&] {
            QStringList names;
            for (const User &u : search.results())
                names << u.name();
            seen << names;
            searchingSeen << search.searching();
        });

        // The spaces do not count: trimmed, this is one character, which is too short to search.
        // Two characters, as in "da" further down, are enough.
        search.setQuery(QStringLiteral(" c "));
        QTest::qWait(120);
        QCOMPARE(f.requests("GET", "/users"), 0);
        QVERIFY(search.results().isEmpty());

        // The three texts arrive without a turn of the event loop between them, so the pause
        // starts over each time and only "bob" is sent: one request, with q=bob.
        search.setQuery(QStringLiteral("b"));
        search.setQuery(QStringLiteral("bo"));
        search.setQuery(QStringLiteral("bob"));
        QTRY_COMPARE(search.results().size(), 1);
        QCOMPARE(f.requests("GET", "/users"), 1);
        QCOMPARE(f.http().requestsTo("GET", "/api/users").last().queryValue("q"), QStringLiteral("bob"));

        // The first reply is slow and comes after the text changed.
        f.http().setFault("GET", "/api/users", DevFault::delay(400).once());
        // Forgets the states recorded for "bob", so the check at the end covers only what follows.
        seen.clear();
        searchingSeen.clear();
        search.setQuery(QStringLiteral("da"));
        // The "da" request has to reach the server before the text changes. If "carol" were set
        // sooner, the pause would swallow "da" and there would be no stale reply to test. The
        // count is 2 because "bob" was the first.
        QTRY_COMPARE(f.requests("GET", "/users"), 2);
        search.setQuery(QStringLiteral("carol"));
        QTRY_VERIFY(!search.results().isEmpty() && search.results().first().name() == QStringLiteral("Carol Nguyen"));
        // Outlasts the 400 ms delay of the first reply, so if that reply could still land, it
        // would have done so by now.
        QTest::qWait(500);
        QCOMPARE(search.results().size(), 1);
        QCOMPARE(search.results().first().name(), QStringLiteral("Carol Nguyen"));
        for (const QStringList &names : std::as_const(seen))
            QVERIFY2(!names.contains(QStringLiteral("Dave Kowalski")), "a stale reply was shown");

        // A failure, then a new text: its results, not the old error.
        f.http().setFault("GET", "/api/users", DevFault::withStatus(500).once());
        // The fault is spent on this one search. The next text matches nobody, so an empty list
        // without an error shows that the old failure was cleared and not merely covered by new
        // results.
        search.setQuery(QStringLiteral("alice"));
        QTRY_VERIFY(search.error().has_value());
        QCOMPARE(*search.error(), QStringLiteral("Scripted failure"));
        search.setQuery(QStringLiteral("zzzz"));
        QTRY_VERIFY(!search.error().has_value());
        QVERIFY(search.results().isEmpty());
    }

    // The number search respects a hidden phone; the debounce is the screen's own.
    void phoneSearchOnTheService()
    {
        PageFixture f(m_env, QStringLiteral("alice"));
        // Punctuation does not matter: the number shown elsewhere as "+1 555 0103" is found when
        // typed with a hyphen.
        const QList<User> carol = await(f.chat.users().search(testRequests(), QStringLiteral("+1 555-0103")));
        QCOMPARE(carol.size(), 1);
        QCOMPARE(carol.first().name(), QStringLiteral("Carol Nguyen"));
        QVERIFY(await(f.chat.users().search(testRequests(), QStringLiteral("555 0104")))
                    .isEmpty()); // dave hides his number
        QCOMPARE(await(f.chat.users().search(testRequests(), QStringLiteral("555 01"))).size(),
                 2); // bob and carol, not dave
        // Pins the default pause. newChatOnTheDesktop relies on it: its page keeps this value, and
        // its 400 ms wait is meant to be longer.
        QCOMPARE(UserSearch::kDebounceMs, 350);
    }

    // A channel found under Discover can be read before joining it.
    void discoveredChannelIsReadable()
    {
        // Bob is not a subscriber of "Trail Notes", so the channel is listed under Discover for
        // him.
        PageFixture f(m_env, QStringLiteral("bob"));
        const ChannelLists lists = await(f.chat.channels().listChannels(testRequests()));
        std::optional<Conversation> notes;
        for (const Conversation &c : lists.discover) {
            if (c.name() == QStringLiteral("Trail Notes"))
                notes = c;
        }
        QVERIFY(notes);
        // The messages come back although nothing was joined, and the reply says so with
        // `subscribed` false.
        const MessagesResult page = await(f.chat.conversationOps().messages(testRequests(), notes->id()));
        QCOMPARE(page.messages.size(), 3);
        QVERIFY(!page.subscribed);
    }

    // ---- new chat ----

    void newChatOnTheDesktop()
    {
        // The desktop has no address book, so the page stays at its request for contact access
        // until a search is typed.
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new UsersScreen(f.ctx);
        f.push(page);
        QTRY_COMPARE(page->view(), people::UsersView::allowContacts);
        QCOMPARE(page->messageText(), QStringLiteral("Allow contact access to find friends on YurnTesk"));
        QCOMPARE(page->messageButton()->text(), QStringLiteral("Allow contacts"));
        QCOMPARE(page->searchField()->placeholderText(), QStringLiteral("Search username, name or phone"));
        // Pressing the button must not change the view or send any numbers to be matched; the only
        // outcome is the message checked below.
        QTest::mouseClick(page->messageButton(), Qt::LeftButton);
        QTRY_COMPARE(page->view(), people::UsersView::allowContacts);
        QCOMPARE(f.requests("POST", "/users/match-contacts"), 0);
        // The press is answered: there is no phone book to allow.
        QTRY_COMPARE(f.snack(), QString::fromUtf8(UsersScreen::kNoPhoneBook));

        QTest::keyClicks(page->searchField(), QStringLiteral("carol"));
        QTRY_COMPARE(page->view(), people::UsersView::searchResults);
        // Row 0 is the heading, so the first person is row 1. The tests that click a search result
        // on this page count the same way.
        QCOMPARE(titles(page->list()), (QStringList{"People on YurnTesk", "carol"}));
        QCOMPARE(page->list()->rows().at(1).subtitle, QStringLiteral("@carol · +1 555 0103"));

        // keyClicks adds to what the field holds, so the old text has to go first.
        page->searchField()->clear();
        QTest::keyClicks(page->searchField(), QStringLiteral("555 0104"));
        QTRY_COMPARE(page->view(), people::UsersView::noUsersFound);
        QCOMPARE(page->messageText(), QString::fromUtf8("No users found for “555 0104”"));

        // Back to one character: contacts mode again, no request.
        const int before = f.requests("GET", "/users");
        page->searchField()->setText(QStringLiteral("x"));
        QTRY_COMPARE(page->view(), people::UsersView::allowContacts);
        // Longer than the page's 350 ms pause, which this test leaves unchanged. An unchanged
        // count after it means that nothing was sent, not that a request was still waiting.
        QTest::qWait(400);
        QCOMPARE(f.requests("GET", "/users"), before);
    }

    // While a chat opens its row spins and no row reacts; a failure says so
    // and frees the rows; a success closes the page with the conversation.
    void startingAChat()
    {
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new UsersScreen(f.ctx);
        auto result = f.push(page);
        QTest::keyClicks(page->searchField(), QStringLiteral("o"));
        // Replaces the typed "o" before the pause has run out, so the results awaited next are
        // those for "Nguyen", with carol in row 1.
        page->searchField()->setText(QStringLiteral("Nguyen"));
        QTRY_COMPARE(page->view(), people::UsersView::searchResults);
        // The 300 ms before the refusal keep the request open long enough to look at the spinner
        // and try a second click. As the fault applies once, the later retry goes through.
        f.http().setFault("POST", "/api/conversations/start", DevFault::withStatus(500).after(300).once());
        clickRow(page->list(), 1);
        // Checked without waiting: the click itself must put the page into its starting state,
        // before any reply, or a quick second click could start another chat.
        QCOMPARE(page->startingId(), std::optional<qint64>(f.id("carol")));
        QCOMPARE(page->list()->rows().at(1).trailing, PersonRow::Trailing::spinner);
        QVERIFY(page->list()->inert());
        // Lands on an inert list. The request count of 1 checked below shows that it sent nothing.
        clickRow(page->list(), 1);
        QTRY_COMPARE(f.snack(), QStringLiteral("Scripted failure"));
        QCOMPARE(f.requests("POST", "/conversations/start"), 1);
        QVERIFY(!page->startingId());
        QVERIFY(!page->list()->inert());
        QCOMPARE(page->list()->rows().at(1).trailing, PersonRow::Trailing::chevron);

        clickRow(page->list(), 1);
        QTRY_VERIFY(result->has_value());
        // The page closes with a Conversation inside the QVariant. The type is checked first,
        // because value() would give a default-made object for any other type.
        QCOMPARE((*result)->metaType(), QMetaType::fromType<Conversation>());
        const Conversation c = (*result)->value<Conversation>();
        QCOMPARE(f.lastBody("POST", "/conversations/start").value("user_id").toInteger(), f.id("carol"));
        QVERIFY(c.id() > 0);
        QCOMPARE(f.nav->depth(), 1);
    }

    // The keys work from the search field: Enter opens the only result;
    // Down and Up walk the rows past the heading, Enter opens the row reached.
    void keysOpenResults()
    {
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new UsersScreen(f.ctx);
        auto result = f.push(page);
        // The keys go to the search field throughout; the list moves its marked row without taking
        // the focus.
        page->searchField()->setFocus();
        QTest::keyClicks(page->searchField(), QStringLiteral("555 01"));
        QTRY_COMPARE(page->view(), people::UsersView::searchResults);
        QCOMPARE(page->list()->rows().size(), 3); // heading, bob, carol
        QTest::keyClick(page->searchField(), Qt::Key_Return);
        QCOMPARE(f.requests("POST", "/conversations/start"), 0); // two results: Enter picks none
        QTest::keyClick(page->searchField(), Qt::Key_Down);
        // The first Down skips row 0, the heading, and marks bob.
        QCOMPARE(page->list()->keyRow(), 1);
        QTest::keyClick(page->searchField(), Qt::Key_Down);
        // A third Down at the last row stays there: the marks go 1, 2, 2. The two Ups below go 1,
        // 1, because the heading cannot be marked.
        QTest::keyClick(page->searchField(), Qt::Key_Down);
        QCOMPARE(page->list()->keyRow(), 2);
        QTest::keyClick(page->searchField(), Qt::Key_Up);
        QTest::keyClick(page->searchField(), Qt::Key_Up);
        QCOMPARE(page->list()->keyRow(), 1);

        page->searchField()->setText(QStringLiteral("carol"));
        QTRY_COMPARE(titles(page->list()), (QStringList{"People on YurnTesk", "carol"}));
        // New results drop the mark, so the Enter below works by the rule for a single result and
        // not by a row reached earlier.
        QCOMPARE(page->list()->keyRow(), -1);
        QTest::keyClick(page->searchField(), Qt::Key_Enter);
        QTRY_VERIFY(result->has_value());
        QCOMPARE(f.lastBody("POST", "/conversations/start").value("user_id").toInteger(), f.id("carol"));
    }

    // The home screen's "New message": the picked chat opens.
    void homeOpensTheStartedChat()
    {
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *home = new ConversationsScreen(f.ctx);
        // Pushes the periodic reload far beyond the length of the test, so the list changes only
        // through what the test does.
        home->state()->setReloadInterval(1h);
        installNewChatPages(home);
        // A label carrying the conversation's name takes the place of the chat page; its object
        // name lets the test recognise it on top of the navigator.
        home->setChatFactory([](const AppContext &, const Conversation &c, bool) -> QWidget * {
            auto *chat = new QLabel(c.name());
            chat->setObjectName(QStringLiteral("chatStandIn"));
            return chat;
        });
        f.nav->setRoot(home);
        f.nav->resize(600, 700);
        // QApplication::focusWidget() is null unless a window of the application is active, so the
        // focus check below needs this.
        f.nav->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.nav.get()));
        home->openNewChat();
        UsersScreen *page = nullptr;
        // The assignment sits inside the condition on purpose: it is evaluated again on each try,
        // so `page` is set as soon as the new page is on top.
        QTRY_VERIFY((page = qobject_cast<UsersScreen *>(f.nav->top())));
        // The page opens ready to type a name.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(page->searchField()));
        page->searchField()->setText(QStringLiteral("carol"));
        QTRY_COMPARE(page->view(), people::UsersView::searchResults);
        clickRow(page->list(), 1);
        QTRY_VERIFY(f.nav->top() && f.nav->top()->objectName() == QStringLiteral("chatStandIn"));
        QCOMPARE(static_cast<QLabel *>(f.nav->top())->text(), QStringLiteral("Carol Nguyen"));
        f.nav->pop();
        QTRY_COMPARE(f.nav->depth(), 1);
    }

    // A conversation made from the home screen shows in its list: a search
    // typed before is dropped rather than hiding it beside its own chat.
    void homeDropsItsSearchForTheNewConversation_data()
    {
        // The three rows differ in which entry of the home screen opens the form; what follows is
        // the same for each.
        QTest::addColumn<int>("page");
        QTest::newRow("new message") << int(ConversationsScreen::Page::newChat);
        QTest::newRow("new group") << int(ConversationsScreen::Page::createGroup);
        QTest::newRow("new channel") << int(ConversationsScreen::Page::createChannel);
    }
    // The test plays the part of the form. A plain label is opened in its place, the conversation
    // is made directly at the service, and the label is then popped with that conversation as its
    // result, as a real form would close.
    void homeDropsItsSearchForTheNewConversation()
    {
        QFETCH(int, page);
        const auto which = ConversationsScreen::Page(page);
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *home = new ConversationsScreen(f.ctx);
        home->state()->setReloadInterval(1h);
        home->setChatFactory([](const AppContext &, const Conversation &c, bool) -> QWidget * {
            auto *chat = new QLabel(c.name());
            chat->setObjectName(QStringLiteral("chatStandIn"));
            return chat;
        });
        home->setPageFactory(which, [](const AppContext &) -> QWidget * { return new QLabel(QStringLiteral("form")); });
        f.nav->setRoot(home);
        await(home->state()->load(false));
        // Matches no conversation, so without the field being cleared the new one would stay
        // hidden.
        home->searchField()->setText(QStringLiteral("zzqx"));
        QTRY_VERIFY(home->state()->filtered().isEmpty());

        if (which == ConversationsScreen::Page::newChat)
            home->openNewChat();
        else if (which == ConversationsScreen::Page::createGroup)
            home->openCreateGroup();
        else
            home->openCreateChannel();
        QTRY_VERIFY(qobject_cast<QLabel *>(f.nav->top()));
        // The form made it at the service and closes with it.
        const qint64 id = m_env.server().chat.addConversation({f.id("alice"), f.id("carol")}, QStringLiteral("group"),
                                                              QStringLiteral("Hike plans"));
        // Fetches the list again so that the home state holds the new conversation; the object
        // found there is what the form closes with.
        await(home->state()->load(true));
        std::optional<Conversation> made;
        for (const Conversation &c : home->state()->conversations()) {
            if (c.id() == id)
                made = c;
        }
        QVERIFY(made);
        f.nav->pop(QVariant::fromValue(*made));
        QTRY_VERIFY(f.nav->top() && f.nav->top()->objectName() == QStringLiteral("chatStandIn"));
        QCOMPARE(home->searchField()->text(), QString());
        // Looks in the filtered list, which the typed search had emptied, so this shows that the
        // filter itself was lifted and not only the text in the field.
        QTRY_VERIFY(std::any_of(home->state()->filtered().cbegin(), home->state()->filtered().cend(),
                                [id](const Conversation &c) { return c.id() == id; }));
        f.nav->pop();
        QTRY_COMPARE(f.nav->depth(), 1);
    }

    // ---- new group ----

    void groupChecksAndMemberOrder()
    {
        // The checks run in order, name before members: with both missing, the message is about
        // the name. Neither check sends a request.
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new CreateGroupScreen(f.ctx);
        page->search()->setDebounceMs(20);
        auto result = f.push(page);
        QTRY_VERIFY(page->searchesService());
        QCOMPARE(page->bodyText(), QStringLiteral("Type a username above to search YurnTesk"));
        QCOMPARE(page->selectionLabel(), QStringLiteral("Select members"));
        QVERIFY(!page->createButton()->isEnabled());
        QVERIFY(page->floatingButton()->isHidden());

        // Calls create() directly because the button is disabled at this point. The checks are
        // made inside it as well, not only by the button's state.
        await(page->create());
        QCOMPARE(f.snack(), QStringLiteral("Enter a group name"));
        page->nameField()->setText(QStringLiteral("   "));
        QVERIFY(!page->createButton()->isEnabled());
        // The spaces around the name are there to be trimmed: the body sent at the end has "Trip".
        page->nameField()->setText(QStringLiteral("  Trip  "));
        await(page->create());
        QCOMPARE(f.snack(), QStringLiteral("Select at least one member"));
        QCOMPARE(f.requests("POST", "/groups"), 0);

        // Carol first, then Bob, whom a new search brings.
        page->searchField()->setText(QStringLiteral("carol"));
        QTRY_COMPARE(titles(page->list()), QStringList{"Carol Nguyen"});
        clickRow(page->list(), 0);
        page->searchField()->setText(QStringLiteral("bob"));
        QTRY_COMPARE(titles(page->list()), QStringList{"Bob Okafor"});
        // The new search has replaced carol's row, but her choice is kept apart from the rows, as
        // the label "2 selected" shows once bob is ticked.
        QVERIFY(!page->list()->rows().at(0).checked);
        clickRow(page->list(), 0);
        QVERIFY(page->list()->rows().at(0).checked);
        QCOMPARE(page->selectionLabel(), QStringLiteral("2 selected"));
        QCOMPARE(page->chipNames(), (QStringList{"Carol Nguyen", "Bob Okafor"}));
        QVERIFY(page->createButton()->isEnabled());
        QVERIFY(!page->floatingButton()->isHidden());

        // A refusal keeps the input for another try.
        f.http().setFault("POST", "/api/groups",
                          DevFault::withStatus(422, R"({"message":"Too many groups"})").after(200).once());
        // The refusal takes 200 ms, which leaves time to see both create buttons out of use before
        // the message arrives.
        QTest::mouseClick(page->createButton(), Qt::LeftButton);
        QVERIFY(page->creating());
        QVERIFY(!page->createButton()->isEnabled());
        QVERIFY(page->floatingButton()->isHidden());
        QTRY_COMPARE(f.snack(), QStringLiteral("Too many groups"));
        QVERIFY(!page->creating());
        QVERIFY(page->createButton()->isEnabled());
        QCOMPARE(page->selectedIds().size(), 2);

        // The second try uses the floating button, so both ways to create are covered, and its
        // success needs nothing to be filled in again.
        QTest::mouseClick(page->floatingButton(), Qt::LeftButton);
        QTRY_VERIFY(result->has_value());
        const QJsonObject body = f.lastBody("POST", "/groups");
        QCOMPARE(body.value("name").toString(), QStringLiteral("Trip"));
        // The ids go in the order they were picked, carol before bob, and the order inside a
        // QJsonArray counts in this comparison.
        QCOMPARE(body.value("user_ids").toArray(), (QJsonArray{f.id("carol"), f.id("bob")}));
        const Conversation group = (*result)->value<Conversation>();
        QVERIFY(group.isGroup());
        // Two ids were sent and three people are in the group: the service adds alice, who made
        // it.
        QCOMPARE(group.users().size(), 3);
    }

    // A chip's badge unticks its member; a stale member search does not land.
    void groupChipsAndStaleSearch()
    {
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new CreateGroupScreen(f.ctx);
        page->search()->setDebounceMs(20);
        f.push(page);
        QTRY_VERIFY(page->searchesService());
        page->searchField()->setText(QStringLiteral("bob"));
        QTRY_COMPARE(titles(page->list()), QStringList{"Bob Okafor"});
        // The first chip and the last one's removal move nothing below them.
        const auto places = [page] {
            // Applies pending layout changes before measuring. Without this, the rectangles could
            // still be those from before the chip appeared, and the comparison would pass whatever
            // the chip did to the layout.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QList<QRect> out;
            // Positions are taken relative to the page, so a shift of any container in between
            // shows as well.
            for (QWidget *w : {static_cast<QWidget *>(page->nameField()), static_cast<QWidget *>(page->searchField()),
                               static_cast<QWidget *>(page->list())})
                out << QRect(w->mapTo(page, QPoint(0, 0)), w->size());
            return out;
        };
        const QList<QRect> before = places();
        clickRow(page->list(), 0);
        QCOMPARE(page->chipNames(), QStringList{"Bob Okafor"});
        QCOMPARE(places(), before);
        // Only one chip exists here, so the first badge found is bob's.
        auto *badge = page->findChild<QToolButton *>(QStringLiteral("chipRemove"));
        QVERIFY(badge);
        QTest::mouseClick(badge, Qt::LeftButton);
        QVERIFY(page->selectedIds().isEmpty());
        QCOMPARE(page->selectionLabel(), QStringLiteral("Select members"));
        QVERIFY(!page->list()->rows().at(0).checked);
        QCOMPARE(places(), before);

        f.http().setFault("GET", "/api/users", DevFault::delay(300).once());
        page->searchField()->setText(QStringLiteral("dave"));
        // Request 1 was for bob and request 2 is for dave. As in the search test above, the
        // delayed request has to be out before the text changes.
        QTRY_COMPARE(f.requests("GET", "/users"), 2);
        page->searchField()->setText(QStringLiteral("carol"));
        QTRY_COMPARE(titles(page->list()), QStringList{"Carol Nguyen"});
        QTest::qWait(400);
        QCOMPARE(titles(page->list()), QStringList{"Carol Nguyen"});
    }

    // ---- channels ----

    // The channels' state without a page: a failed reload keeps the lists it
    // had and says why.
    void channelsStateLoads()
    {
        PageFixture f(m_env, QStringLiteral("bob"));
        ChannelsState state(&f.chat.channels());
        QSignalSpy changes(&state, &ChannelsState::changed);
        // The lists count as loading before the first load() is called, so a page can show that
        // state from the start.
        QVERIFY(state.lists().loading);
        await(state.load());
        QVERIFY(!state.lists().loading);
        // One load announces itself twice, when it starts and when it ends.
        QCOMPARE(changes.size(), 2);
        // Asks the service directly for the same lists, so the test does not depend on which
        // channels were seeded.
        const ChannelLists server = await(f.chat.channels().listChannels(testRequests()));
        QCOMPARE(titlesOf(state.discover()), titlesOf(server.discover));
        QVERIFY(!state.discover().isEmpty());
        QCOMPARE(state.view(), people::ChannelsView::list);

        f.http().setFault("GET", "/api/channels", DevFault::withStatus(500).once());
        await(state.load());
        QCOMPARE(state.lists().error, std::optional<QString>(QStringLiteral("Scripted failure")));
        QCOMPARE(titlesOf(state.discover()), titlesOf(server.discover));
        // The Discover rows are still held in the state, yet the view is the error: bob has no
        // channels of his own to keep on screen.
        QCOMPARE(state.view(), people::ChannelsView::error);
    }

    // Follows one channel through the list: failure, retry, opening, joining, leaving and a second
    // failure. Bob starts with no channels of his own, and the view depends on that when a load
    // fails.
    void channelListRows()
    {
        PageFixture f(m_env, QStringLiteral("bob"));
        QList<Conversation> opened;
        // Stands in for opening the chat: it notes the channel and completes at once, so the click
        // can be checked without waiting.
        ChannelsScreen list(f.ctx, [&opened](Conversation c) -> QCoro::Task<void> {
            opened << c;
            co_return;
        });
        // This list is a window of its own, not a page of the fixture's navigator, so it needs its
        // own size and show().
        list.resize(400, 600);
        list.show();
        // Nothing of bob's own: a failure replaces everything.
        f.http().setFault("GET", "/api/channels", DevFault::withStatus(500).once());
        list.load();
        QTRY_COMPARE(list.view(), people::ChannelsView::error);
        QCOMPARE(list.errorShown(), QStringLiteral("Scripted failure"));
        QTest::mouseClick(list.retryButton(), Qt::LeftButton);
        QTRY_COMPARE(list.view(), people::ChannelsView::list);
        QVERIFY(list.mine().isEmpty());
        const QStringList rows = titles(list.list());
        QCOMPARE(rows.mid(0, 3), (QStringList{"Create channel", "Discover", "Trail Notes"}));
        const int row = rowOf(list.list(), QStringLiteral("Trail Notes"));
        QCOMPARE(list.list()->rows().at(row).subtitle,
                 QStringLiteral("2 subscribers · Routes, weather and gear for weekend hikes."));
        QVERIFY(list.list()->rows().at(row).group);
        QVERIFY(list.emptyLabel()->isHidden());
        clickRow(list.list(), row);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().name(), QStringLiteral("Trail Notes"));
        // Opening a channel from Discover is only a look at it and does not subscribe.
        QCOMPARE(f.requests("POST", QStringLiteral("/channels/%1/subscribe").arg(opened.first().id())), 0);
        // The opened channel stands out.
        QVERIFY(list.list()->rows().at(row).selected);

        // Joining it (in its chat beside the list) moves it under "My channels" with the new count.
        await(f.chat.channels().subscribeChannel(testRequests(), opened.first().id()));
        QTRY_COMPARE(titles(list.list()).mid(0, 3), (QStringList{"Create channel", "My channels", "Trail Notes"}));
        const int joined = rowOf(list.list(), QStringLiteral("Trail Notes"));
        QCOMPARE(list.list()->rows().at(joined).subtitle,
                 QStringLiteral("3 subscribers · Routes, weather and gear for weekend hikes."));
        // The row moved to another section and the mark moved with it, so the selection goes with
        // the channel and not with the row number.
        QVERIFY(list.list()->rows().at(joined).selected);
        await(f.chat.channels().leaveChannel(testRequests(), opened.first().id()));
        QTRY_COMPARE(titles(list.list()).mid(0, 3), (QStringList{"Create channel", "Discover", "Trail Notes"}));

        // A failed reload with nothing of one's own hides Discover too.
        f.http().setFault("GET", "/api/channels", DevFault::withStatus(500).once());
        list.load();
        QCOMPARE(list.view(), people::ChannelsView::list); // the rows stay while it loads
        QTRY_COMPARE(list.view(), people::ChannelsView::error);
    }

    void channelListWhenEmptyAndCreate()
    {
        // Covers the list with nothing in it and the way through the New channel page, including
        // going back, a missing name, a refusal and a success.
        PageFixture f(m_env, QStringLiteral("dave"));
        // Nothing to show at all.
        f.http().setFault("GET", "/api/channels", DevFault::withStatus(200, R"({"mine":[],"discover":[]})").once());
        // The scripted empty reply is used up by the first load; the reload at the end gets the
        // service's real lists.
        QList<Conversation> opened;
        auto *list = new ChannelsScreen(f.ctx, [&opened](Conversation c) -> QCoro::Task<void> {
            opened << c;
            co_return;
        });
        f.nav->setRoot(list);
        list->load();
        QTRY_COMPARE(list->view(), people::ChannelsView::list);
        QCOMPARE(titles(list->list()), QStringList{"Create channel"});
        QVERIFY(list->emptyLabel()->isVisible());
        QCOMPARE(list->emptyLabel()->text(), QStringLiteral("No channels yet.\nCreate one or join from Discover."));

        // Going back from the New channel page opens and reloads nothing.
        const int loads = f.requests("GET", "/channels");
        clickRow(list->list(), 0);
        CreateChannelScreen *page = nullptr;
        QTRY_VERIFY((page = qobject_cast<CreateChannelScreen *>(f.nav->top())));
        // Closes the page without a result, as the back button does, so there is no channel to
        // open.
        f.nav->pop();
        QTest::qWait(50);
        QVERIFY(opened.isEmpty());
        QCOMPARE(f.requests("GET", "/channels"), loads);

        clickRow(list->list(), 0);
        QTRY_VERIFY((page = qobject_cast<CreateChannelScreen *>(f.nav->top())));
        // Unlike the group page, this one leaves the button enabled with an empty form and answers
        // the press with a message.
        QVERIFY(page->createButton()->isEnabled());
        QTest::mouseClick(page->createButton(), Qt::LeftButton);
        QCOMPARE(f.snack(), QStringLiteral("Enter a channel name"));
        QCOMPARE(f.requests("POST", "/channels"), 0);

        // A username typed with its own "@" goes as typed; the service's
        // refusal is shown and the page can try again.
        page->nameField()->setText(QStringLiteral("  Hikes  "));
        page->usernameField()->setText(QStringLiteral("@hikes"));
        QTest::mouseClick(page->createButton(), Qt::LeftButton);
        QVERIFY(page->creating());
        QTRY_COMPARE(f.snack(), QStringLiteral("The username format is invalid."));
        QVERIFY(!page->creating());
        QVERIFY(page->createButton()->isEnabled());
        QCOMPARE(f.lastBody("POST", "/channels").value("username").toString(), QStringLiteral("@hikes"));

        // Blank optional fields are left out.
        page->usernameField()->setText(QStringLiteral("   "));
        page->descriptionField()->setPlainText(QStringLiteral("  \n "));
        QTest::mouseClick(page->createButton(), Qt::LeftButton);
        QTRY_COMPARE(opened.size(), 1);
        // Compares the whole object, so a username or description sent as an empty string or null
        // would fail here. It also shows the name trimmed.
        QCOMPARE(f.lastBody("POST", "/channels"), (QJsonObject{{"name", "Hikes"}}));
        QCOMPARE(opened.first().name(), QStringLiteral("Hikes"));
        // The list reloads once the opening has completed.
        QTRY_COMPARE(f.requests("GET", "/channels"), loads + 1);
        QTRY_COMPARE(list->mine().size(), 1);
    }

    // ---- group settings ----

    void groupSettingsRoles()
    {
        // Opens the same group twice, first as its creator and then as a plain member. The blocks
        // end the first session, with its pages, before the second one signs in.
        DevService &s = m_env.server();
        const qint64 alice = *s.userIdByLogin("alice");
        const qint64 bob = *s.userIdByLogin("bob");
        const qint64 carol = *s.userIdByLogin("carol");
        const qint64 group =
            s.chat.addConversation({alice, bob, carol}, QStringLiteral("group"), QStringLiteral("Roles"));
        {
            PageFixture f(m_env, QStringLiteral("alice"));
            auto *page = new GroupSettingsScreen(f.ctx, group, QStringLiteral("Roles"), std::nullopt);
            f.push(page);
            QTRY_VERIFY(!page->loading());
            QCOMPARE(page->membersHeading()->text(), QStringLiteral("Members (3)"));
            const QList<PersonRow> rows = page->memberList()->rows();
            // Alice was the first id given to addConversation, and she is the one shown as the
            // creator.
            QCOMPARE(rows.at(0).title, QStringLiteral("Alice Martin (You)"));
            QCOMPARE(rows.at(0).subtitle, QStringLiteral("Creator · alice@demo.test"));
            QCOMPARE(rows.at(0).trailing, PersonRow::Trailing::leave);
            QCOMPARE(rows.at(0).tooltip, QStringLiteral("Leave group"));
            QCOMPARE(rows.at(1).trailing, PersonRow::Trailing::remove);
            QCOMPARE(rows.at(1).tooltip, QStringLiteral("Remove member"));
            QCOMPARE(page->addButton()->text(), QStringLiteral("Add members"));
            QVERIFY(!page->addButton()->isEnabled());
            QVERIFY(page->removePhotoButton()->isHidden());
        }
        {
            PageFixture f(m_env, QStringLiteral("bob"));
            auto *page = new GroupSettingsScreen(f.ctx, group, QStringLiteral("Roles"), std::nullopt);
            f.push(page);
            QTRY_VERIFY(!page->loading());
            const QList<PersonRow> rows = page->memberList()->rows();
            // Bob sees the creator's row with a text where alice saw a control for him: a plain
            // member cannot remove the creator.
            QCOMPARE(rows.at(0).trailing, PersonRow::Trailing::text);
            QCOMPARE(rows.at(0).trailingText, QStringLiteral("Protected"));
            QCOMPARE(rows.at(1).title, QStringLiteral("Bob Okafor (You)"));
            QCOMPARE(rows.at(1).trailing, PersonRow::Trailing::leave);
            // The protected row has no control to press.
            clickRow(page->memberList(), 0, true);
            QTest::qWait(50);
            // Looks once, after a short wait, since openConfirm would spend its full three seconds
            // waiting for a dialog that should not come.
            QVERIFY(!openConfirmNow(page));
        }
    }

    // Removing asks first; cancelling sends nothing. Adding a member found
    // by search sends the ids and reloads the group.
    void groupSettingsRemoveAndAdd()
    {
        // Goes from two members to one and back to two, checking the dialog, the request and the
        // reloaded heading on the way.
        DevService &s = m_env.server();
        const qint64 alice = *s.userIdByLogin("alice");
        const qint64 bob = *s.userIdByLogin("bob");
        const qint64 dave = *s.userIdByLogin("dave");
        const qint64 group = s.chat.addConversation({alice, bob}, QStringLiteral("group"), QStringLiteral("Pair"));
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new GroupSettingsScreen(f.ctx, group, QStringLiteral("Pair"), std::nullopt);
        page->search()->setDebounceMs(20);
        f.push(page);
        QTRY_VERIFY(!page->loading());
        const QString deletePath = QStringLiteral("/groups/%1/members/%2").arg(group).arg(bob);

        // Row 1 is bob, and the click goes to the remove control at its end.
        clickRow(page->memberList(), 1, true);
        QDialog *dialog = openConfirm(page);
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("confirmText"))->text(),
                 "Remove " + DisplayText::isolated("Bob Okafor") + " from the group?");
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirmAccept"))->text(), QStringLiteral("Remove"));
        dialog->findChild<QPushButton *>(QStringLiteral("confirmCancel"))->click();
        // Gives the page time to act on the answer, so the zero below means that the cancel was
        // respected and not that the request was still to come.
        QTest::qWait(50);
        QCOMPARE(f.requests("DELETE", deletePath), 0);

        clickRow(page->memberList(), 1, true);
        dialog = openConfirm(page);
        QVERIFY(dialog);
        dialog->findChild<QPushButton *>(QStringLiteral("confirmAccept"))->click();
        QTRY_COMPARE(f.snack(), QStringLiteral("Member removed"));
        // The group is loaded again after the removal, and the heading is read only once that is
        // done.
        QTRY_VERIFY(!page->loading());
        QCOMPARE(page->membersHeading()->text(), QStringLiteral("Members (1)"));

        page->searchField()->setText(QStringLiteral("dave"));
        QTRY_COMPARE(titles(page->candidateList()), QStringList{"Dave Kowalski"});
        clickRow(page->candidateList(), 0);
        QCOMPARE(page->addButton()->text(), QStringLiteral("Add 1 member"));
        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        QTRY_COMPARE(f.snack(), QStringLiteral("Members added"));
        // The body holds just the newly chosen id, not the members already there.
        QCOMPARE(f.lastBody("POST", QStringLiteral("/groups/%1/members").arg(group)).value("user_ids").toArray(),
                 QJsonArray{dave});
        QTRY_COMPARE(page->membersHeading()->text(), QStringLiteral("Members (2)"));
        QVERIFY(page->selectedIds().isEmpty());
        // A member is no longer offered.
        QTRY_VERIFY(!titles(page->candidateList()).contains(QStringLiteral("Dave Kowalski")));
    }

    // Leaving closes every page above the first (the chat under it too).
    void leavingPopsToTheFirstPage()
    {
        // Bob comes first in the list and so is the creator; alice leaves as a plain member.
        DevService &s = m_env.server();
        const qint64 group = s.chat.addConversation({*s.userIdByLogin("bob"), *s.userIdByLogin("alice")},
                                                    QStringLiteral("group"), QStringLiteral("Exit"));
        PageFixture f(m_env, QStringLiteral("alice"));
        // Gives the stack three pages: the root, a label in place of the chat, and the settings. A
        // leave that closed only the settings would end at depth 2.
        f.nav->open(new QLabel(QStringLiteral("chat")));
        auto *page = new GroupSettingsScreen(f.ctx, group, QStringLiteral("Exit"), std::nullopt);
        f.push(page);
        QCOMPARE(f.nav->depth(), 3);
        QTRY_VERIFY(!page->loading());
        // Looked up by title, because alice's place in the list depends on who made the group.
        const int me = rowOf(page->memberList(), QStringLiteral("Alice Martin (You)"));
        clickRow(page->memberList(), me, true);
        QDialog *dialog = openConfirm(page);
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("confirmText"))->text(),
                 QStringLiteral("Leave this group?"));
        dialog->findChild<QPushButton *>(QStringLiteral("confirmAccept"))->click();
        QTRY_COMPARE(f.nav->depth(), 1);
        // The service has to have dropped her too; closing the pages alone would not show that.
        QVERIFY(!s.chat.conversations[group].members.contains(*s.userIdByLogin("alice")));
        QVERIFY(f.snack().isEmpty());
    }

    // Takes the photo through cancel, unreadable file, upload, refused upload and removal,
    // checking the page, the service's record and the temporary folder.
    void groupPhotoUploadAndRemoval()
    {
        DevService &s = m_env.server();
        const qint64 group = s.chat.addConversation({*s.userIdByLogin("alice"), *s.userIdByLogin("bob")},
                                                    QStringLiteral("group"), QStringLiteral("Photo"));
        PageFixture f(m_env, QStringLiteral("alice"));
        auto *page = new GroupSettingsScreen(f.ctx, group, QStringLiteral("Photo"), std::nullopt);
        f.push(page);
        QTRY_VERIFY(!page->loading());
        const QString path = QStringLiteral("/groups/%1/avatar").arg(group);

        // Cancelling shows nothing; a file that is no picture sends nothing.
        m_picker.answer.reset();
        QTest::mouseClick(page->changePhotoButton(), Qt::LeftButton);
        QTest::qWait(50);
        QVERIFY(f.snack().isEmpty());
        // The name ends in .png but the bytes are no image, so it is the content and not the
        // extension that gets the file refused, before anything is sent.
        m_picker.answer = PickedFile{QString(), QStringLiteral("notes.png"), QByteArray("not a picture")};
        QTest::mouseClick(page->changePhotoButton(), Qt::LeftButton);
        QTRY_COMPARE(f.snack(), QStringLiteral("Bad state: Could not read that image. Try JPG or PNG (screenshots "
                                               "work too)."));
        QCOMPARE(f.requests("POST", path), 0);
        QVERIFY(!page->busy());

        m_picker.answer = PickedFile{QString(), QStringLiteral("red.png"), pngOf(Qt::red, QSize(300, 200))};
        QTest::mouseClick(page->changePhotoButton(), Qt::LeftButton);
        // Checked right after the click: the page must be covered while the photo is prepared and
        // sent, and free again once the message is up.
        QVERIFY(page->busy());
        QVERIFY(page->busyLayer()->isVisible());
        QTRY_COMPARE(f.snack(), QStringLiteral("Group photo updated"));
        QVERIFY(!page->busy());
        QVERIFY(page->busyLayer()->isHidden());
        QVERIFY(page->shownAvatarUrl().contains(QStringLiteral("/group-avatars/")));
        QVERIFY(page->removePhotoButton()->isVisible());
        QVERIFY(!s.chat.conversations[group].avatarUrl.isEmpty());
        const QByteArray sent = s.media.value(s.chat.conversations[group].avatarUrl).body;
        // The picked file was a PNG, so these leading bytes show that the photo was re-encoded
        // before it was sent.
        QVERIFY(sent.startsWith("\xFF\xD8")); // a JPEG
        QVERIFY(tempFiles().isEmpty());

        // A refused upload leaves no copy behind either.
        f.http().setFault("POST", QStringLiteral("/api") + path, DevFault::withStatus(500));
        m_picker.answer = PickedFile{QString(), QStringLiteral("red.png"), pngOf(Qt::red, QSize(300, 200))};
        QTest::mouseClick(page->changePhotoButton(), Qt::LeftButton);
        QTRY_COMPARE(f.snack(), QStringLiteral("Scripted failure"));
        // This fault was set without once() and would go on refusing uploads to the path until it
        // is cleared.
        f.http().clearFaults();
        QVERIFY(tempFiles().isEmpty());

        QTest::mouseClick(page->removePhotoButton(), Qt::LeftButton);
        QTRY_COMPARE(f.snack(), QStringLiteral("Group photo removed"));
        QVERIFY(page->shownAvatarUrl().isEmpty());
        QVERIFY(page->removePhotoButton()->isHidden());
        // With the photo gone, the header goes back to the group's own placeholder.
        QVERIFY(page->headerAvatar()->isGroup());
        QVERIFY(s.chat.conversations[group].avatarUrl.isEmpty());
    }

    // ---- pages closed while their request is out ----

    void pageClosedMidRequest_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("new chat search") << "users";
        QTest::newRow("new chat start") << "start";
        QTest::newRow("new group create") << "group";
        QTest::newRow("channel list") << "channels";
        QTest::newRow("app directory") << "apps";
        QTest::newRow("new channel") << "channel";
        QTest::newRow("group settings load") << "settings";
        QTest::newRow("group settings leave") << "leave";
        QTest::newRow("contact match") << "contacts";
    }
    // Each branch opens a page, makes the server hang on one request, and starts that request. The
    // common end waits until the request has arrived, deletes the page under it, and checks what
    // became of the connection and the navigator. The fault is always set before the action that
    // sends the request, or a normal reply could come first.
    void pageClosedMidRequest()
    {
        QFETCH(QString, which);
        DevService &s = m_env.server();
        const qint64 group = s.chat.addConversation({*s.userIdByLogin("alice"), *s.userIdByLogin("bob")},
                                                    QStringLiteral("group"), QStringLiteral("Gone"));
        PageFixture f(m_env, QStringLiteral("alice"));
        // Becomes null if the page goes by itself, so the check before the deletion catches a page
        // that closed too early.
        QPointer<QWidget> page;
        QByteArray method = "GET";
        QString route;
        if (which == QLatin1String("users") || which == QLatin1String("start")) {
            auto *users = new UsersScreen(f.ctx);
            users->search()->setDebounceMs(10);
            page = users;
            f.push(users);
            if (which == QLatin1String("start")) {
                users->searchField()->setText(QStringLiteral("carol"));
                QTRY_COMPARE(users->view(), people::UsersView::searchResults);
                method = "POST";
                route = QStringLiteral("/api/conversations/start");
                // The request is received but not answered, so the page is certain to be deleted
                // while it waits.
                f.http().setFault(method, route, DevFault::hang());
                clickRow(users->list(), 1);
            } else {
                route = QStringLiteral("/api/users");
                f.http().setFault(method, route, DevFault::hang());
                users->searchField()->setText(QStringLiteral("carol"));
            }
        } else if (which == QLatin1String("contacts")) {
            // The lookup the people screens make once the address book is
            // readable (never on the desktop), owned as they own it.
            auto *users = new UsersScreen(f.ctx);
            page = users;
            f.push(users);
            method = "POST";
            route = QStringLiteral("/api/users/match-contacts");
            f.http().setFault(method, route, DevFault::hang());
            auto *scope = new RequestScope; // goes with the screen, as a screen's own scope does
            QObject::connect(users, &QObject::destroyed, [scope] { delete scope; });
            f.ctx.chat->users().matchContacts(*scope, {QStringLiteral("+15550100")}, std::nullopt);
        } else if (which == QLatin1String("group")) {
            auto *create = new CreateGroupScreen(f.ctx);
            create->search()->setDebounceMs(10);
            page = create;
            f.push(create);
            QTRY_VERIFY(create->searchesService());
            create->searchField()->setText(QStringLiteral("bob"));
            QTRY_COMPARE(titles(create->list()), QStringList{"Bob Okafor"});
            clickRow(create->list(), 0);
            create->nameField()->setText(QStringLiteral("Late"));
            method = "POST";
            route = QStringLiteral("/api/groups");
            f.http().setFault(method, route, DevFault::hang());
            create->create();
        } else if (which == QLatin1String("channels")) {
            route = QStringLiteral("/api/channels");
            f.http().setFault(method, route, DevFault::hang());
            auto *list = new ChannelsScreen(f.ctx, [](Conversation) -> QCoro::Task<void> { co_return; });
            page = list;
            f.push(list);
            list->load();
        } else if (which == QLatin1String("apps")) {
            route = QStringLiteral("/api/apps");
            // Set before the screen is made, because the screen sends its request as it opens.
            f.http().setFault(method, route, DevFault::hang());
            auto *apps = new AppsScreen(f.ctx); // loads as it opens
            page = apps;
            f.push(apps);
        } else if (which == QLatin1String("channel")) {
            auto *create = new CreateChannelScreen(f.ctx);
            page = create;
            f.push(create);
            create->nameField()->setText(QStringLiteral("Late"));
            method = "POST";
            route = QStringLiteral("/api/channels");
            f.http().setFault(method, route, DevFault::hang());
            create->create();
        } else {
            const bool leave = which == QLatin1String("leave");
            route = QStringLiteral("/api/groups/%1").arg(group);
            // For "leave" the group has to load normally first, since the member rows are needed
            // for the click. Only the DELETE that follows is made to hang.
            if (!leave)
                f.http().setFault(method, route, DevFault::hang());
            auto *settings = new GroupSettingsScreen(f.ctx, group, QStringLiteral("Gone"), std::nullopt);
            page = settings;
            f.push(settings);
            if (leave) {
                QTRY_VERIFY(!settings->loading());
                method = "DELETE";
                route = QStringLiteral("/api/groups/%1/members/%2").arg(group).arg(*s.userIdByLogin("alice"));
                f.http().setFault(method, route, DevFault::hang());
                // Alice made this group, so her own row comes first and its control is the one to
                // leave.
                clickRow(settings->memberList(), 0, true);
                QDialog *dialog = openConfirm(settings);
                QVERIFY(dialog);
                dialog->findChild<QPushButton *>(QStringLiteral("confirmAccept"))->click();
            }
        }
        // Without this wait the page could be deleted before the request was sent, and the test
        // would pass without testing anything.
        QTRY_VERIFY(!f.http().requestsTo(method, route).isEmpty());
        QVERIFY(page);
        // Created only now, so connections dropped during the set-up are not counted.
        QSignalSpy abandoned(&f.http(), &DevHttpServer::requestAbandoned);
        delete page.data();
        // A page's own list loads and lookups end with it: the devserver sees
        // the connection closed. Its changes (POST, DELETE) are left to finish.
        if (method == "GET" || which == QLatin1String("contacts")) {
            // The contact match is a POST but only looks something up, so it is cut off like the
            // GETs.
            QTRY_COMPARE_WITH_TIMEOUT(abandoned.size(), 1, 3000);
            QCOMPARE(abandoned.at(0).at(0).toString(), route);
        }
        f.http().clearFaults();
        QTest::qWait(100);
        // The page was deleted directly and not popped, so the navigator has to drop it from its
        // stack by itself.
        QCOMPARE(f.nav->depth(), 1);
    }

    // A search whose page closed is aborted at the devserver, and its late
    // reply cannot reach the page opened after it.
    void closedSearchCannotReachTheNextPage()
    {
        // Unlike the stale reply within one page, this is about two pages in a row: the first
        // one's search must not show in the second.
        PageFixture f(m_env, QStringLiteral("alice"));
        QSignalSpy abandoned(&f.http(), &DevHttpServer::requestAbandoned);
        f.http().setFault("GET", "/api/users", DevFault::delay(400).once());
        QPointer<UsersScreen> first = new UsersScreen(f.ctx);
        first->search()->setDebounceMs(10);
        f.push(first);
        first->searchField()->setText(QStringLiteral("carol"));
        // The search has to be out at the server before its page is deleted, or there would be
        // nothing to abort.
        QTRY_COMPARE(f.requests("GET", "/users"), 1);
        delete first.data();
        QTRY_COMPARE_WITH_TIMEOUT(abandoned.size(), 1, 3000);
        QCOMPARE(abandoned.at(0).at(0).toString(), QStringLiteral("/api/users"));

        auto *next = new UsersScreen(f.ctx);
        next->search()->setDebounceMs(10);
        f.push(next);
        next->searchField()->setText(QStringLiteral("bob"));
        QTRY_COMPARE(next->search()->results().size(), 1);
        QTest::qWait(500); // past the first reply's delay
        QCOMPARE(next->search()->results().size(), 1);
        QCOMPARE(next->search()->results().first().name(), QStringLiteral("Bob Okafor"));
        QCOMPARE(next->search()->query(), QStringLiteral("bob"));
        // Still the one from the first page: the second page's search ran to its end.
        QCOMPARE(abandoned.size(), 1);
    }

private:
    // The form of openConfirm that does not wait, for checking that no dialog is there. A caller
    // lets the event loop run for a moment first, since a dialog may open only after the click has
    // returned.
    static bool openConfirmNow(QWidget *over)
    {
        for (QDialog *d : over->findChildren<QDialog *>(QStringLiteral("confirmDialog"))) {
            if (d->isVisible())
                return true;
        }
        return false;
    }

    TestEnv m_env;
    MemorySecureStore m_store;
    // Registered as the application's file picker for the whole run. Setting `answer` chooses what
    // the next press of the photo button gets, and an empty one means that the user cancelled.
    FakeFilePicker m_picker;
};

QTEST_MAIN(TestNewChatScreens)
#include "test_new_chat_screens.moc"
