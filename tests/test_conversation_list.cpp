// The painted home list on its own: what a new list repaints, the keyboard
// row, the marked row, clicks and the found users' rows.
#include "widgets/conversation_list_view.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QSignalSpy>
#include <QTest>

namespace {
constexpr qint64 kMe = 1;

Conversation chat(qint64 id, const QString &name, qint64 unread = 0, const QString &body = QStringLiteral("hi"))
{
    ConversationData d;
    d.id = id;
    d.name = name;
    d.unreadCount = unread;
    UserData me;
    me.id = kMe;
    me.name = QStringLiteral("Me");
    UserData peer;
    peer.id = 1000 + id;
    peer.name = name;
    d.users = {User(me), User(peer)};
    ChatMessageData m;
    m.id = 100 + id;
    m.body = body;
    m.createdAt = QDateTime::currentDateTimeUtc();
    d.latestMessage = ChatMessage(m);
    return Conversation(d);
}

QList<Conversation> chats(int n)
{
    QList<Conversation> out;
    for (int i = 1; i <= n; ++i)
        out.append(chat(i, QStringLiteral("Chat %1").arg(i)));
    return out;
}

User person(qint64 id, const QString &username)
{
    UserData d;
    d.id = id;
    d.name = username;
    d.username = username;
    return User(d);
}

struct Shown {
    ConversationListView list;
    explicit Shown(const QList<Conversation> &conversations, const QList<User> &users = {})
    {
        list.resize(340, 500);
        list.setContent(users, conversations, kMe, std::nullopt);
        list.show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(&list)); }();
        QCoreApplication::processEvents();
    }
    // Rows painted by what `change` does, once the paints have run.
    quint64 paintsOf(const std::function<void()> &change)
    {
        QTest::qWait(20);
        const quint64 before = list.rowsPainted();
        change();
        QTest::qWait(20);
        return list.rowsPainted() - before;
    }
};
} // namespace

class TestConversationList : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A list that differs in one conversation repaints that row; one that
    // differs in nothing repaints none, even at thousands of rows.
    void changeRepaintsItsRow_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("changed"); // -1: nothing changes
        QTest::addColumn<bool>("reread"); // every conversation a new copy, as a reload reads them
        QTest::newRow("unchanged") << 40 << -1 << false;
        QTest::newRow("first row") << 40 << 0 << false;
        QTest::newRow("third row") << 40 << 2 << false;
        QTest::newRow("out of view") << 40 << 30 << false;
        QTest::newRow("5000 rows, second") << 5000 << 1 << false;
        QTest::newRow("reread, unchanged") << 40 << -1 << true;
        QTest::newRow("reread, third row") << 40 << 2 << true;
        QTest::newRow("reread 5000 rows, first") << 5000 << 0 << true;
    }
    void changeRepaintsItsRow()
    {
        QFETCH(int, rows);
        QFETCH(int, changed);
        QFETCH(bool, reread);
        QList<Conversation> list = chats(rows);
        Shown s(list);
        if (reread) {
            for (Conversation &c : list)
                c = Conversation(ConversationData(c.data()));
        }
        QSignalSpy reset(s.list.model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(s.list.model(), &QAbstractItemModel::rowsInserted);
        if (changed >= 0)
            list[changed] = chat(changed + 1, list[changed].name(), 3, QStringLiteral("new message"));
        const bool inView = changed >= 0 && s.list.rowRect(changed).intersects(s.list.viewport()->rect());
        const quint64 painted = s.paintsOf([&] { s.list.setContent({}, list, kMe, std::nullopt); });
        QCOMPARE(painted, quint64(inView ? 1 : 0));
        QCOMPARE(reset.size(), 0);
        QCOMPARE(inserted.size(), 0);
        if (changed >= 0) {
            QCOMPARE(s.list.lookFor(changed + 1)->pill, QStringLiteral("3"));
            QCOMPARE(s.list.lookFor(changed + 1)->preview, QStringLiteral("new message"));
        }
    }

    // Row looks are kept between frames; whatever changes, the list then
    // draws what a new list of the same content draws.
    void drawsAsNew_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("unread and message") << QStringLiteral("unread");
        QTest::newRow("renamed") << QStringLiteral("renamed");
        QTest::newRow("locked") << QStringLiteral("locked");
        QTest::newRow("selected") << QStringLiteral("selected");
        QTest::newRow("other user signed in") << QStringLiteral("me");
        QTest::newRow("narrower") << QStringLiteral("narrower");
        QTest::newRow("a very long name") << QStringLiteral("long");
    }
    void drawsAsNew()
    {
        QFETCH(QString, change);
        QList<Conversation> list = chats(12);
        Shown s(list);
        s.list.grab(); // the looks of the rows in view are kept now
        std::optional<qint64> selected;
        qint64 me = kMe;
        QSize size = s.list.size();
        ConversationData d = list[1].data();
        if (change == QLatin1String("unread")) {
            list[1] = chat(2, list[1].name(), 120, QStringLiteral("a new message 🎉"));
        } else if (change == QLatin1String("renamed")) {
            d.name = QStringLiteral("Renamed chat");
            list[1] = Conversation(d);
        } else if (change == QLatin1String("locked")) {
            d.isLocked = true;
            d.isUnlocked = false;
            list[1] = Conversation(d);
        } else if (change == QLatin1String("selected")) {
            selected = 2;
        } else if (change == QLatin1String("me")) {
            me = 1002; // the peer of the second chat
        } else if (change == QLatin1String("narrower")) {
            size = QSize(220, size.height());
        } else if (change == QLatin1String("long")) {
            d.name = QString(200000, QLatin1Char('W'));
            list[1] = Conversation(d);
        }
        s.list.resize(size);
        s.list.setContent({}, list, me, selected);
        QCoreApplication::processEvents();

        ConversationListView fresh;
        fresh.resize(size);
        fresh.setContent({}, list, me, selected);
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        QCoreApplication::processEvents();
        QCOMPARE(s.list.grab().toImage(), fresh.grab().toImage());
    }

    // A conversation that moves to the top (a new message) shifts the rows
    // above its old place only; the rest of the model stays.
    void moveToTopKeepsTail()
    {
        QList<Conversation> list = chats(10);
        Shown s(list);
        QSignalSpy removed(s.list.model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(s.list.model(), &QAbstractItemModel::rowsInserted);
        QList<Conversation> next = list;
        const Conversation moved = next.takeAt(4);
        next.prepend(moved);
        next.append(chat(11, QStringLiteral("Chat 11")));
        s.list.setContent({}, next, kMe, std::nullopt);
        QCOMPARE(s.list.conversations(), next);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(inserted.size(), 1);
        // Rows from the old place of the moved one down were kept.
        QCOMPARE(removed.first().at(2).toInt(), 9);
    }

    // The marked (open) conversation is drawn as such and follows the id.
    void selectionFollowsId()
    {
        const QList<Conversation> list = chats(5);
        Shown s(list);
        s.list.setContent({}, list, kMe, 3);
        QVERIFY(s.list.highlighted(3));
        QVERIFY(!s.list.highlighted(2));
        const quint64 painted = s.paintsOf([&] { s.list.setContent({}, list, kMe, 2); });
        QCOMPARE(painted, quint64(2)); // the one unmarked, the one marked
        QVERIFY(s.list.highlighted(2));
        QVERIFY(!s.list.highlighted(3));
    }

    // Down, Up, End and Home move the keyboard row over the rows that react
    // (not the heading); Enter opens it, the menu key asks for its menu.
    void keyboard()
    {
        Shown s(chats(3), {person(50, QStringLiteral("carol"))});
        s.list.setFocus();
        QSignalSpy opened(&s.list, &ConversationListView::conversationActivated);
        QSignalSpy users(&s.list, &ConversationListView::userActivated);
        QSignalSpy menus(&s.list, &ConversationListView::conversationMenuRequested);
        QCOMPARE(s.list.keyboardRow(), -1);
        QTest::keyClick(&s.list, Qt::Key_Down);
        QCOMPARE(s.list.keyboardRow(), 1); // the user row, under the heading
        QTest::keyClick(&s.list, Qt::Key_Return);
        QCOMPARE(users.size(), 1);
        QCOMPARE(users.first().first().value<User>().id(), qint64(50));
        QTest::keyClick(&s.list, Qt::Key_Up);
        QCOMPARE(s.list.keyboardRow(), 1);
        QTest::keyClick(&s.list, Qt::Key_Down);
        QTest::keyClick(&s.list, Qt::Key_Down);
        QCOMPARE(s.list.keyboardRow(), 3);
        QTest::keyClick(&s.list, Qt::Key_Enter);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first().value<Conversation>().id(), qint64(2));
        QTest::keyClick(&s.list, Qt::Key_Menu);
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus.first().first().value<Conversation>().id(), qint64(2));
        QTest::keyClick(&s.list, Qt::Key_End);
        QCOMPARE(s.list.keyboardRow(), 4);
        QTest::keyClick(&s.list, Qt::Key_Down);
        QCOMPARE(s.list.keyboardRow(), 4);
        QTest::keyClick(&s.list, Qt::Key_Home);
        QCOMPARE(s.list.keyboardRow(), 1);
        // The keyboard row stays on its conversation when rows come and go.
        QTest::keyClick(&s.list, Qt::Key_End);
        s.list.setContent({}, chats(3), kMe, std::nullopt);
        QCOMPARE(s.list.keyboardRow(), 2);
    }

    // A click opens the row under it; a long press asks for the menu and
    // opens nothing; a right click asks for the menu; the heading does nothing.
    void pointer()
    {
        Shown s(chats(3), {person(50, QStringLiteral("carol"))});
        QSignalSpy opened(&s.list, &ConversationListView::conversationActivated);
        QSignalSpy users(&s.list, &ConversationListView::userActivated);
        QSignalSpy menus(&s.list, &ConversationListView::conversationMenuRequested);
        QTest::mouseClick(s.list.viewport(), Qt::LeftButton, {}, s.list.rowRect(0).center());
        QCOMPARE(opened.size() + users.size(), 0);
        QTest::mouseClick(s.list.viewport(), Qt::LeftButton, {}, s.list.rowRect(1).center());
        QCOMPARE(users.size(), 1);
        QTest::mouseClick(s.list.viewport(), Qt::LeftButton, {}, s.list.rowRect(3).center());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first().value<Conversation>().id(), qint64(2));

        const QPoint third = s.list.rowRect(4).center();
        QTest::mousePress(s.list.viewport(), Qt::LeftButton, {}, third);
        QTRY_COMPARE(menus.size(), 1);
        QTest::mouseRelease(s.list.viewport(), Qt::LeftButton, {}, third);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(menus.first().first().value<Conversation>().id(), qint64(3));

        QContextMenuEvent right(QContextMenuEvent::Mouse, third, s.list.viewport()->mapToGlobal(third));
        QApplication::sendEvent(s.list.viewport(), &right);
        QCOMPARE(menus.size(), 2);
    }

    // Found users come under their heading, before the conversations.
    void foundUsersHeadTheList()
    {
        Shown s(chats(2), {person(50, QStringLiteral("carol")), person(51, QStringLiteral("dave"))});
        QVERIFY(s.list.headingShown());
        QCOMPARE(s.list.items().size(), 5);
        QCOMPARE(s.list.users().size(), 2);
        QCOMPARE(s.list.userRow(1), 2);
        QCOMPARE(s.list.rowOf(1), 3);
        QCOMPARE(s.list.model()->index(0, 0).data().toString(),
                 QString::fromUtf8(ConversationListView::kPeopleHeading));
        s.list.setContent({}, chats(2), kMe, std::nullopt);
        QVERIFY(!s.list.headingShown());
        QCOMPARE(s.list.rowOf(1), 0);
    }

    // What the row shows for a locked chat comes from the conversation's
    // lock state alone.
    void lockedLook()
    {
        ConversationData d = chat(7, QStringLiteral("Dave")).data();
        d.isLocked = true;
        d.isUnlocked = false;
        const ConversationRowLook look = ConversationRowLook::of(Conversation(d), kMe);
        QVERIFY(look.locked);
        QVERIFY(look.italic);
        QCOMPARE(look.preview, Conversation(d).listPreview());
        QVERIFY(look.presence);
        QCOMPARE(look.avatarId, qint64(1007));
    }

    // A message of several lines is previewed on one line with its words
    // kept apart.
    void multiLinePreview()
    {
        const Conversation c = chat(8, QStringLiteral("Erin"), 0, QStringLiteral("first try here\nsecond line"));
        QCOMPARE(ConversationRowLook::of(c, kMe).preview, QStringLiteral("first try here second line"));
    }
};

QTEST_MAIN(TestConversationList)
#include "test_conversation_list.moc"
