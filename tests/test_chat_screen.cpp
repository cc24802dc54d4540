// The assembled chat screen against the devserver, offscreen.
#include "support/test_requests.h"
#include "support/chat_harness.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "widgets/navigator.h"
#include "providers/chat_conversation_menu.h"
#include "widgets/snack_bar.h"
#include "providers/auth_provider.h"
#include "screens/chat_screen.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_timeline.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/chat_header.h"
#include "widgets/chat/message_bubble.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/pin_dialog.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPasswordDigestor>
#include <QScrollBar>
#include <QSignalSpy>

#include <memory>

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Reads the text of each row the list widget holds, top to bottom, including rows scrolled out of
// view. It asks the widget, not the chat state, so a comparison fails if a message reached the
// state but not the list. An empty list gives an empty result, so callers that use constLast()
// need at least one row.
QStringList shownBodies(MessageListView *list)
{
    QStringList out;
    for (int i = 0; i < list->rowCount(); ++i)
        out.append(list->rowFields(i).bubble.message.body());
    return out;
}
} // namespace

// The tests share one dev server and one session signed in as alice. Each test adds its own
// conversation, which is why the message counts can be exact whatever ran before.
class ChatScreenTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The accounts have to exist on the server before alice can sign in. The ids kept here serve
    // as senders and members in the tests that follow.
    void initTestCase()
    {
        DevService &s = m_env.server();
        m_alice = s.addUser("alice", "alice@demo.test", kPassword, "Alice");
        m_bob = s.addUser("bob", "bob@demo.test", kPassword, "Bob");
        m_h.signIn(QStringLiteral("alice"), m_alice);
    }

    void cleanupTestCase() { m_h.tearDown(); }

    // A fault set without once() stays in force after the test that set it, such as the delay in
    // poppedWhileRepliesPending. Clearing before each test also covers one that stopped early at a
    // failed check.
    void init()
    {
        m_env.server().http().clearFaults();
        m_h.showWindow();
    }

    void cleanup() { m_h.closeWindow(); }

    void opensShowsAndSends_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::newRow("pushed page") << false;
        QTest::newRow("home pane") << true;
    }
    void opensShowsAndSends()
    {
        QFETCH(bool, embedded);
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        s.chat.addMessage(conv, m_bob, QStringLiteral("Hello Alice"));
        // Fills the cached conversation list that openScreen() looks in, so the screen opens with
        // the real entry and not with the minimal one built there.
        await(m_chat->conversations(testRequests()));

        ChatScreen *screen = openScreen(conv, embedded);
        QCOMPARE(screen->header()->form(), embedded ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar);
        QTRY_COMPARE_WITH_TIMEOUT(shownBodies(screen->messageList()), QStringList{QStringLiteral("Hello Alice")}, 5000);

        ChatComposer *composer = screen->composer();
        QVERIFY(composer->isVisible());
        composer->focusInput();
        QTest::keyClicks(composer->textEdit(), QStringLiteral("Hi Bob"));
        // Typed text must have taken the microphone away from the composer before the send.
        QVERIFY(!composer->showsMic());
        // Ctrl+Return sends from the keyboard; several later tests emit sendRequested() directly
        // instead.
        QTest::keyClick(composer->textEdit(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(composer->text().isEmpty());
        // The local copy shows at once, then the service's copy takes its row.
        QCOMPARE(shownBodies(screen->messageList()).constLast(), QStringLiteral("Hi Bob"));
        // A positive id marks the copy stored by the service. Until the reply is in, the last
        // message is the local one.
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->messages().constLast().id() > 0, 5000);
        // Comparing the whole list, not just its end, shows that the stored copy replaced the
        // local row: a duplicate would make three rows.
        QCOMPARE(shownBodies(screen->messageList()),
                 (QStringList{QStringLiteral("Hello Alice"), QStringLiteral("Hi Bob")}));
        QCOMPARE(s.chat.messages.value(conv).constLast().body, QStringLiteral("Hi Bob"));
        QCOMPARE(s.chat.messages.value(conv).size(), 2);

        // The poll brings a new message from the peer.
        s.chat.addMessage(conv, m_bob, QStringLiteral("Got it"));
        QTRY_COMPARE_WITH_TIMEOUT(shownBodies(screen->messageList()).constLast(), QStringLiteral("Got it"), 3000);
    }

    void failedSendOffersRetry()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        ChatScreen *screen = openScreen(conv, false);
        // Waits for the first load to finish, so the fault set below meets the send on a settled
        // screen. The chat is empty here, and the initial scroll still has to count as done.
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        const QString path = QStringLiteral("/api/conversations/%1/messages").arg(conv);
        // once() limits the failure to the first POST, which lets the retry below through. The
        // fault names the method, so polls that GET the same path are not touched.
        s.http().setFault("POST", path, DevFault::withStatus(500).once());
        screen->composer()->setText(QStringLiteral("try me"));
        Q_EMIT screen->composer()->sendRequested();
        QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(screen) != nullptr, 5000);
        SnackBar *bar = SnackBar::current(screen);
        QCOMPARE(bar->text(), QStringLiteral("Scripted failure"));
        QCOMPARE(bar->actionLabel(), QStringLiteral("Retry"));
        QCOMPARE(bar->duration(), SnackBar::Duration::Lasting);
        QCOMPARE(screen->state()->messages().constLast().sendStatus(), MessageSendStatus::failed);
        // Runs the bar's Retry action, as a click on it would.
        bar->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->messages().constLast().id() > 0, 5000);
        // One stored message means the refused attempt left nothing behind and the retry stored
        // the text once.
        QCOMPARE(s.chat.messages.value(conv).size(), 1);
    }

    // A send whose connection dropped after the service stored it: the bar
    // says the connection was lost, and goes once the next poll confirms the
    // message, as nothing is left to retry.
    void droppedSendConfirmedByPollClearsTheBar()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        ChatScreen *screen = openScreen(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        const QString path = QStringLiteral("/api/conversations/%1/messages").arg(conv);
        // The dropped request stores nothing by itself in this setup; the test adds the stored
        // message by hand further down, once it knows the key the send used.
        s.http().setFault("POST", path, DevFault::drop().once());
        screen->composer()->setText(QStringLiteral("did it arrive"));
        Q_EMIT screen->composer()->sendRequested();
        QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(screen) != nullptr, 5000);
        SnackBar *bar = SnackBar::current(screen);
        QCOMPARE(bar->text(), QStringLiteral("Connection lost. Check your network and try again."));
        QCOMPARE(bar->duration(), SnackBar::Duration::Lasting);
        // Taken as a copy, because the list's last entry changes when the poll confirms the
        // message, while the body and key are still needed to build the service's side.
        const ChatMessage failed = screen->state()->messages().constLast();
        QCOMPARE(failed.sendStatus(), MessageSendStatus::failed);

        // The service had stored it under the send's key.
        s.chat.addMessage(conv, m_alice, failed.body(), QStringLiteral("text"), *failed.clientKey());
        // Nothing is sent again here. The poll returns a message with the same client key, and the
        // failed entry must take on its positive id.
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->messages().constLast().id() > 0, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(screen) == nullptr, 2000);
        // Still one message, the one added by hand: clearing the bar must not have triggered a
        // second send.
        QCOMPARE(s.chat.messages.value(conv).size(), 1);
    }

    // An outage in which no poll gets an answer, whether every one is met by
    // a 5xx from a proxy or hangs without a byte, shows "Connecting…" in
    // place of the peer's "online" within 2 s; the first good reply takes it
    // away and brings what the peer sent meanwhile.
    void outageShowsConnecting_data()
    {
        QTest::addColumn<bool>("hang");
        QTest::newRow("503 on every poll") << false;
        QTest::newRow("no reply to any poll") << true;
    }
    void outageShowsConnecting()
    {
        QFETCH(bool, hang);
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        s.chat.addMessage(conv, m_bob, QStringLiteral("before"));
        // Puts bob online before the list is fetched, so the header has an "online" status for the
        // outage to replace.
        s.users[m_bob].lastSeen = s.now();
        await(m_chat->conversations(testRequests()));
        ChatScreen *screen = openScreen(conv, false);
        ChatHeader *header = screen->header();
        QTRY_COMPARE_WITH_TIMEOUT(shownBodies(screen->messageList()), QStringList{QStringLiteral("before")}, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(header->statusText(), QStringLiteral("online"), 5000);
        QVERIFY(header->statusOnline());

        const QString path = QStringLiteral("/api/conversations/%1/messages").arg(conv);
        // The 503 carries an HTML page instead of the service's usual kind of reply, as a proxy
        // would answer, so the client also has to cope with a body it cannot read as data.
        const DevFault fault =
            hang ? DevFault::hang()
                 : DevFault::withStatus(503, "<html><body>Service Unavailable</body></html>", "text/html");
        // Without once() the fault meets each GET of the messages until clearFaults() below.
        s.http().setFault("GET", path, fault);
        QElapsedTimer outage;
        outage.start();
        // The wait allows 4 s although the limit is 2 s. A label that comes late, say after 2.6 s,
        // then fails on the next line with the measured time in the output, not merely as a
        // timeout.
        QVERIFY(QTest::qWaitFor([&] { return header->statusText() == QStringLiteral("Connecting\u2026"); }, 4000));
        QVERIFY2(outage.elapsed() <= 2000, qPrintable(QString::number(outage.elapsed())));
        QVERIFY(!header->statusOnline());
        // Stored while polls fail. It must stay out of the list until the faults are gone, which
        // the checks after the pause confirm.
        s.chat.addMessage(conv, m_bob, QStringLiteral("while you were away"));
        QTest::qWait(700);
        QCOMPARE(header->statusText(), QStringLiteral("Connecting\u2026"));
        QCOMPARE(shownBodies(screen->messageList()), QStringList{QStringLiteral("before")});

        s.http().clearFaults();
        // A hung request is given up for a new one; a 5xx is followed by the next tick.
        QVERIFY(QTest::qWaitFor([&] { return header->statusText() != QStringLiteral("Connecting\u2026"); },
                                hang ? 8000 : 2000));
        // Both checks run without a further wait: by the time "Connecting…" is gone, the status
        // and the missed message must already be in place.
        QCOMPARE(header->statusText(), QStringLiteral("online"));
        QCOMPARE(shownBodies(screen->messageList()),
                 (QStringList{QStringLiteral("before"), QStringLiteral("while you were away")}));
    }

    // A snack bar over a chat, its own or one raised for the home screen
    // that holds it, stands under the header: it covers neither the newest
    // message nor the composer, and the list neither shrinks nor scrolls
    // for it, on a narrow page as in the wide home's pane.
    void snackBarCoversNothingNew_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<bool>("lasting");
        QTest::addColumn<bool>("raisedForWindow");
        QTest::newRow("page, short") << false << false << false;
        QTest::newRow("page, lasting") << false << true << false;
        QTest::newRow("pane, lasting") << true << true << false;
        QTest::newRow("pane, raised for the home screen") << true << false << true;
    }
    void snackBarCoversNothingNew()
    {
        QFETCH(bool, embedded);
        QFETCH(bool, lasting);
        QFETCH(bool, raisedForWindow);
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        for (int i = 1; i <= 30; ++i)
            s.chat.addMessage(conv, i % 2 ? m_bob : m_alice, QStringLiteral("line %1").arg(i));
        ChatScreen *screen = openScreen(conv, embedded);
        MessageListView *list = screen->messageList();
        // Both conditions matter, because the height and scroll position read below are the
        // baseline. A list still measuring its rows could move on its own and look as if the bar
        // had pushed it.
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone() && list->layoutSettled(), 5000);
        QTest::qWait(100);
        const int listHeight = list->height();
        const int scroll = list->verticalScrollBar()->value();

        // The first argument is the widget the bar is raised for: the chat screen itself, or the
        // top-level window that holds it. The short bars pass an empty label and an empty
        // function, so they carry no action.
        SnackBar *bar =
            SnackBar::show(raisedForWindow ? screen->window() : screen, QStringLiteral("Request failed"),
                           lasting ? SnackBar::Duration::Lasting : SnackBar::Duration::Short,
                           lasting ? QStringLiteral("Retry") : QString(), lasting ? [] {} : std::function<void()>());
        QVERIFY(bar && bar->isVisible());
        // Even a bar raised for the window must end up as a child of the chat screen. The checks
        // below rely on this too, since geometry() is relative to the parent and is compared with
        // rectangles in screen widget coordinates.
        QCOMPARE(bar->parentWidget(), screen);
        // Lets layout work queued by showing the bar run first, so a shrunken or scrolled list
        // would show in the checks.
        QCoreApplication::processEvents();
        // Moves a rectangle from a child widget's coordinates to the chat screen's. Only the
        // corner is mapped and the size stays: for a composer at (0, 500), its own rect at (0, 0)
        // of 300 by 50 becomes (0, 500) of 300 by 50.
        const auto inScreen = [&](const QWidget *w, QRect r) { return QRect(w->mapTo(screen, r.topLeft()), r.size()); };
        // Row rectangles are relative to the viewport, not to the list widget, so the viewport is
        // the one to map from.
        const QRect newest = inScreen(list->viewport(), list->rowRect(list->rowCount() - 1));
        const QRect composer = inScreen(screen->composer(), screen->composer()->rect());
        const QRect header = inScreen(screen->header(), screen->header()->rect());
        QVERIFY2(!bar->geometry().intersects(newest), qPrintable(QStringLiteral("bar %1,%2 newest row top %3")
                                                                     .arg(bar->geometry().top())
                                                                     .arg(bar->geometry().bottom())
                                                                     .arg(newest.top())));
        QVERIFY(!bar->geometry().intersects(composer));
        QVERIFY(!bar->geometry().intersects(header));
        QCOMPARE(list->height(), listHeight);
        QCOMPARE(list->verticalScrollBar()->value(), scroll);
        bar->dismiss();
    }

    // A send into a locked chat asks for the PIN over the screen, unlocks and
    // sends the text again; the failed first copy leaves the list.
    void lockedSendAsksForPin()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        DevUser &u = s.users[m_alice];
        // The salt is set before the hash because the derivation reads it. The hash is 32 bytes of
        // PBKDF2 with SHA-256 over the PIN 2468 in 2000 rounds, and the dialog is later given the
        // same PIN.
        u.pinSalt = "0123456789abcdef";
        u.pinHash =
            QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, QByteArray("2468"), u.pinSalt, 2000, 32);
        ChatScreen *screen = openScreen(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        // Added after the first load, so the screen opens as an ordinary chat and the lock comes
        // into play with the send.
        s.chat.locks.insert({conv, m_alice});

        screen->composer()->setText(QStringLiteral("for your eyes"));
        Q_EMIT screen->composer()->sendRequested();
        QTRY_VERIFY_WITH_TIMEOUT(screen->findChild<PinDialog *>() != nullptr, 5000);
        PinDialog *dialog = screen->findChild<PinDialog *>();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Chat locked"));
        QCOMPARE(dialog->confirmButton()->text(), QStringLiteral("Unlock"));
        dialog->field()->setText(QStringLiteral("2468"));
        dialog->submit();
        // The empty check comes first because constLast() may not be called on an empty list, and
        // the list can be empty between the removal of the failed copy and the arrival of the new
        // one.
        QTRY_VERIFY_WITH_TIMEOUT(
            !screen->state()->messages().isEmpty() && screen->state()->messages().constLast().id() > 0, 5000);
        // A failed first copy left in the list would make this two.
        QCOMPARE(screen->state()->messages().size(), 1);
        QCOMPARE(s.chat.messages.value(conv).size(), 1);
        QVERIFY(screen->composer()->text().isEmpty());
    }

    // One scroll to the top of the list loads one older page.
    void scrollToTopLoadsOnePage()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        for (int i = 1; i <= 130; ++i)
            s.chat.addMessage(conv, i % 2 ? m_bob : m_alice, QStringLiteral("line %1").arg(i));
        ChatScreen *screen = openScreen(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        // The first load brings exactly one page. The 130 messages must cover at least two pages
        // for the count further down to be reachable, so a larger pageSize needs more messages
        // here.
        QCOMPARE(screen->state()->messages().size(), s.chat.pageSize);
        const QString path = QStringLiteral("/api/conversations/%1/messages").arg(conv);
        // Counts only the GETs that carry a before_id, which ask for older messages. Polls go to
        // the same path without one and would otherwise swell the number.
        const auto olderRequests = [&] {
            int n = 0;
            for (const DevRequest &r : s.http().requestsTo("GET", path))
                n += r.queryValue(QStringLiteral("before_id")).isEmpty() ? 0 : 1;
            return n;
        };
        QTest::qWait(50);
        QScrollBar *bar = screen->messageList()->verticalScrollBar();
        // With nothing to scroll, setting the value to the minimum would change nothing and no
        // older page would be asked for.
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->minimum());
        QTRY_COMPARE_WITH_TIMEOUT(screen->state()->messages().size(), 2 * s.chat.pageSize, 5000);
        // A second, unwanted load would come after the first has landed, so the test gives it time
        // to show before counting.
        QTest::qWait(700);
        QCOMPARE(olderRequests(), 1);
        QCOMPARE(screen->state()->messages().size(), 2 * s.chat.pageSize);
    }

    // Popping the page while its load and its send are still out.
    void poppedWhileRepliesPending()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        s.chat.addMessage(conv, m_bob, QStringLiteral("hello"));
        ChatScreen *screen = openScreen(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        const QString path = QStringLiteral("/api/conversations/%1/messages").arg(conv);
        // "*" covers every method, so the send and the poll are both held back for 300 ms and are
        // still unanswered when the page is popped.
        s.http().setFault("*", path, DevFault::delay(300));
        screen->composer()->setText(QStringLiteral("bye"));
        Q_EMIT screen->composer()->sendRequested();
        QTest::qWait(100); // a poll is under way too
        // QPointer turns null when the screen is destroyed, which makes the deletion itself
        // something to wait for. The plain pointer must not be used after that.
        QPointer<ChatScreen> guard(screen);
        Q_EMIT screen->header()->backRequested();
        QTRY_VERIFY(!guard);
        QCOMPARE(m_h.navigator()->depth(), 1);
        // Longer than the 300 ms delay, so the held replies arrive with the page already gone. The
        // service's cache must still take in the sent message with its stored id.
        QTest::qWait(800);
        const auto cached = m_chat->cachedMessages(conv);
        QVERIFY(cached && !cached->isEmpty());
        QCOMPARE(cached->constLast().body(), QStringLiteral("bye"));
        QVERIFY(cached->constLast().id() > 0);
    }

    // The home pane and a pushed page of one chat show one conversation:
    // what the service changes (a peer's presence, a channel's mute, the
    // chat's lock) both views show after one poll, however each was opened.
    void paneAndPageShowOneConversation_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("presence") << "presence";
        QTest::newRow("mute") << "mute";
        QTest::newRow("lock") << "lock";
    }
    void paneAndPageShowOneConversation()
    {
        QFETCH(QString, change);
        DevService &s = m_env.server();
        // Mute is tried on a channel, the other two changes on a direct chat. Bob is listed first
        // and set as the creator, so alice is a plain subscriber.
        const bool channel = change == QLatin1String("mute");
        const qint64 conv =
            channel ? s.chat.addConversation({m_bob, m_alice}, QStringLiteral("channel"), QStringLiteral("News"))
                    : s.chat.addConversation({m_alice, m_bob});
        if (channel)
            s.chat.conversations[conv].createdBy = m_bob;
        s.chat.addMessage(conv, m_bob, QStringLiteral("first"));
        // A null time means bob has not been seen, so a later "online" can only come from the
        // change made below.
        s.users[m_bob].lastSeen = QDateTime();
        await(m_chat->conversations(testRequests()));
        ChatScreen *pane = openScreen(conv, true);
        ChatScreen *page = openScreen(conv, false);
        // Compares addresses, not contents: both states must refer to one and the same
        // conversation object.
        QCOMPARE(&pane->state()->conversation(), &page->state()->conversation());
        QTRY_VERIFY_WITH_TIMEOUT(pane->state()->initialScrollDone() && !pane->state()->loading(), 5000);

        // Each change is written straight into the server's data, so neither view can know of it
        // before asking.
        if (change == QLatin1String("presence")) {
            s.users[m_bob].lastSeen = s.now();
        } else if (change == QLatin1String("mute")) {
            s.chat.conversations[conv].muted.insert(m_alice, true);
        } else {
            s.chat.locks.insert({conv, m_alice});
        }
        // One poll of each: the conversation list and the open conversation.
        await(m_chat->conversations(testRequests()));
        // Only the page is loaded. The pane gets no load of its own from the test and must follow
        // through the shared conversation.
        await(page->state()->load(true));

        const ChatHeaderData &a = pane->header()->data();
        const ChatHeaderData &b = page->header()->data();
        // Checks the new value itself in one view first. The comparisons below would also pass if
        // both views were equally out of date.
        if (change == QLatin1String("presence")) {
            QCOMPARE(a.status.peerOnline, std::optional<bool>(true));
        } else if (change == QLatin1String("mute")) {
            QVERIFY(pane->state()->notificationsMuted());
        } else {
            QVERIFY(a.isLocked);
        }
        QCOMPARE(a.isLocked, b.isLocked);
        QCOMPARE(a.subscribed, b.subscribed);
        QCOMPARE(a.status.peerOnline, b.status.peerOnline);
        QCOMPARE(a.status.peerLastSeen, b.status.peerLastSeen);
        QCOMPARE(a.status.memberCount, b.status.memberCount);
        QCOMPARE(a.title, b.title);
        QCOMPARE(pane->state()->notificationsMuted(), page->state()->notificationsMuted());
        if (channel) {
            // What one view asks of the service the other shows at once,
            // with no poll between.
            m_chat->timeline(conv).pausePolling();
            await(page->state()->menu()->toggleChannelMute());
            QVERIFY(!page->state()->notificationsMuted());
            QVERIFY(!pane->state()->notificationsMuted());
            m_chat->timeline(conv).resumePolling();
        }
        // The home list shows the presence the chat learnt.
        if (change == QLatin1String("presence")) {
            // Read from the cached list with no new fetch.
            const Conversation entry = listEntry(conv);
            QVERIFY(entry.peerIsOnline(m_alice));
        }
    }

    // An upload's progress step redraws its own row: no header, no new build
    // of the whole list, at most one row measured per step.
    void progressStepRedrawsItsRowOnly()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        for (int i = 0; i < 30; ++i)
            s.chat.addMessage(conv, i % 2 ? m_alice : m_bob, QStringLiteral("line %1").arg(i));
        await(m_chat->conversations(testRequests()));
        ChatScreen *screen = openScreen(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone() && !screen->state()->loading(), 5000);
        MessageListView *list = screen->messageList();
        QTRY_VERIFY_WITH_TIMEOUT(list->layoutSettled(), 5000);

        // A local upload as the timeline holds it before the service knows of it: a negative id, a
        // pending status and a client key, which also serves as the row's key in the list.
        ChatMessageData d;
        d.id = -7;
        d.conversationId = conv;
        d.userId = m_alice;
        d.type = QStringLiteral("file");
        d.attachmentName = QStringLiteral("plan.pdf");
        d.attachmentUrl = QStringLiteral("/tmp/plan.pdf");
        d.sendStatus = MessageSendStatus::pending;
        d.clientKey = QStringLiteral("up-7");
        d.uploadProgress = 0.0;
        ConversationTimeline &timeline = m_chat->timeline(conv);
        timeline.addLocal(ChatMessage(d));
        QTRY_COMPARE_WITH_TIMEOUT(list->rowKey(list->rowCount() - 1), QStringLiteral("up-7"), 2000);
        // Lets the work caused by adding the row finish, so the spy and the counters below see the
        // progress steps alone.
        QTest::qWait(50);

        QSignalSpy changed(screen->state(), &ChatScreenState::changed);
        const quint64 builds = list->wholeBuilds();
        const quint64 measured = list->measureCount();
        for (int step = 1; step <= 5; ++step) {
            ChatMessageChanges progress;
            progress.uploadProgress = 0.1 * step;
            // Names the copy by both its id and its key, and must report that it found one. The
            // row is read straight after, so the change has to reach the list within the call.
            QVERIFY(timeline.changeLocalCopies(-7, QStringLiteral("up-7"), progress));
            const MessageRowFields &row = list->rowFields(list->rowCount() - 1);
            // Exact comparison of doubles works here because both sides compute the same 0.1 *
            // step; a written 0.3 would differ from 0.1 * 3.
            QCOMPARE(row.bubble.message.uploadProgress(), std::optional<double>(0.1 * step));
        }
        QCOMPARE(changed.size(), 5);
        // Each signal must name the rows as the only part changed. Any further part would make the
        // screen redraw more, such as the header.
        for (const QList<QVariant> &emitted : std::as_const(changed))
            QCOMPARE(emitted.at(0).value<ChatScreenState::Parts>(),
                     ChatScreenState::Parts(ChatScreenState::Part::Rows));
        QCOMPARE(list->wholeBuilds(), builds);
        QVERIFY2(list->measureCount() - measured <= 5, qPrintable(QString::number(list->measureCount() - measured)));
        // The 30 stored lines and the one upload: progress neither adds nor drops a row.
        QCOMPARE(shownBodies(list).size(), 31);

        timeline.removeLocal(-7);
        QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 30, 2000);
    }

    // A member's new photo reaches the room's messages fetched before it, as
    // the list learns of it, and readers show their photos too.
    void roomPicturesFollowTheList()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob}, QStringLiteral("group"), QStringLiteral("Walk"));
        s.chat.addMessage(conv, m_bob, QStringLiteral("Morning"));
        s.chat.addMessage(conv, m_alice, QStringLiteral("Hi"));
        await(m_chat->conversations(testRequests()));
        ChatScreen *screen = openScreen(conv, false);
        MessageListView *list = screen->messageList();
        QTRY_COMPARE_WITH_TIMEOUT(shownBodies(list), (QStringList{"Morning", "Hi"}), 5000);
        QVERIFY(!list->rowFields(0).bubble.senderAvatarUrl);

        // Bob sets a photo and reads alice's message.
        const QString photo = QStringLiteral("/avatars/%1/1.png").arg(m_bob);
        s.putMedia(photo, pngOf(Qt::red, QSize(40, 40)), "image/png");
        s.users[m_bob].avatarUrl = photo;
        // Moves bob's read marker to the last message, alice's "Hi", so he becomes one of its
        // readers.
        s.chat.setReadMarker(conv, m_bob, s.chat.messages.value(conv).constLast().id);
        // Fetches only the conversation list; the test does not reload the messages, so the photo
        // must reach the rows from there.
        await(m_chat->conversations(testRequests()));
        // Looks for the path within the address, as the row may hold it with something in front.
        // Row 0 is bob's message and row 1 alice's, where his photo appears among the readers.
        QTRY_VERIFY_WITH_TIMEOUT(list->rowFields(0).bubble.senderAvatarUrl.value_or(QString()).contains(photo), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!list->rowFields(1).bubble.seenBy.isEmpty(), 3000);

        // Paints the viewport into a white image and returns one pixel of the named part of a row,
        // so a part not yet drawn reads as white. The layout's rectangle is relative to the row,
        // hence the added row corner. The sample lies a quarter of the width left of the centre:
        // 10 pixels for a part 40 wide.
        const auto pixelAt = [list](int row, QRect MessageRowLayout::*part) {
            QImage image(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            list->viewport()->render(&image);
            const QRect r = MessageBubble::layout(list->rowFields(row), list->rowRect(row).width()).*part;
            return image.pixelColor(list->rowRect(row).topLeft() + r.center() - QPoint(r.width() / 4, 0));
        };
        // The retry macro evaluates the call anew each time, so the viewport is painted again
        // until the picture has loaded.
        QTRY_COMPARE_WITH_TIMEOUT(pixelAt(0, &MessageRowLayout::avatar), QColor(Qt::red), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(pixelAt(1, &MessageRowLayout::seen), QColor(Qt::red), 3000);
    }

private:
    // Looks a chat up in the cached list without asking the service. If there is no list or no
    // match, it returns a default Conversation, so a caller has to compare the id to tell the
    // cases apart.
    Conversation listEntry(qint64 conv) const
    {
        const std::optional<QList<Conversation>> list = m_chat->cachedConversations();
        if (list) {
            for (const Conversation &x : *list) {
                if (x.id() == conv)
                    return x;
            }
        }
        return Conversation();
    }

    ChatScreen *openScreen(qint64 conv, bool embedded)
    {
        Conversation c = listEntry(conv);
        // Tests that did not fetch the conversation list first land here. An id and a name are
        // enough to open the screen.
        if (c.id() != conv) {
            ConversationData d;
            d.id = conv;
            d.name = QStringLiteral("Bob");
            c = Conversation(d);
        }
        return m_h.open(ChatScreenArgs::fromConversation(c, m_alice, embedded));
    }

    // The order of these members matters: m_chat takes its address from m_h's session, so m_h has
    // to be built first. Destruction runs in reverse, so the harness goes while the environment
    // with its server still exists.
    TestEnv m_env;
    ChatScreenHarness m_h;
    // Taken at construction, before signIn() runs, and constant afterwards. The harness must
    // therefore have its session from the start and keep that same object for the whole run.
    ChatService *const m_chat = &m_h.session->chat;
    qint64 m_alice = 0;
    qint64 m_bob = 0;
};

QTEST_MAIN(ChatScreenTest)
#include "test_chat_screen.moc"
