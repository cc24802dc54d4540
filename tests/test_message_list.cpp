#include "support/fixtures.h"
#include "support/test_env.h"

#include "widgets/progress_ring.h"
#include "config/api_config.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "utils/chat_time_format.h"
#include "widgets/chat/bubble_style.h"
#include "widgets/chat/chat_wallpaper.h"
#include "widgets/chat/message_bubble.h"
#include "widgets/chat/message_list_view.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include <ctime>

namespace {

constexpr qint64 kMe = 1;
constexpr qint64 kAnn = 2;
constexpr qint64 kBob = 3;

QDateTime local(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

ChatMessage msg(qint64 id, qint64 userId, const QDateTime &at, const QString &body = QStringLiteral("hello"),
                MessageSendStatus status = MessageSendStatus::sent)
{
    ChatMessageData d;
    d.id = id;
    d.conversationId = 7;
    d.userId = userId;
    d.body = body;
    d.createdAt = at;
    d.sendStatus = status;
    if (id < 0)
        d.clientKey = QStringLiteral("tmp-") + QString::number(id);
    return ChatMessage(d);
}

// n messages from two senders, a few minutes apart, some long enough to wrap.
QList<ChatMessage> history(int n, qint64 firstId = 1, const QDateTime &start = local(2026, 1, 5, 8, 0))
{
    QList<ChatMessage> out;
    for (int i = 0; i < n; ++i) {
        const QString body = i % 5 == 0 ? QStringLiteral("A longer line that wraps over more than one line in a "
                                                         "bubble of the list, number %1")
                                              .arg(i)
                                        : QStringLiteral("Message %1").arg(i);
        out.append(msg(firstId + i, (i / 3) % 2 ? kAnn : kMe, start.addSecs(qint64(i) * 180), body));
    }
    return out;
}

MessageListContext directContext()
{
    MessageListContext ctx;
    ctx.myUserId = kMe;
    ctx.title = QStringLiteral("Ann");
    return ctx;
}

ReadReceiptMarker marker(qint64 userId, qint64 lastRead, const QString &name)
{
    return ReadReceiptMarker::fromJson(QJsonObject{{QStringLiteral("user_id"), userId},
                                                   {QStringLiteral("last_read_message_id"), lastRead},
                                                   {QStringLiteral("name"), name}});
}

} // namespace

class TestMessageList : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<MessageListView> m_view;
    QTemporaryDir m_cacheDir;

    MessageListView &view() { return *m_view; }

    // Clicks the centre of a part of a row's layout.
    void clickAt(int row, const QRect &part)
    {
        const QPoint pos = view().rowRect(row).topLeft() + part.center();
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, pos);
    }

    int rowOf(const QString &key)
    {
        for (int i = 0; i < view().rowCount(); ++i)
            if (view().rowKey(i) == key)
                return i;
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A zone with daylight saving; day labels follow local days.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        // Pictures of the rows load through the media cache: keep them on a
        // closed loopback port and in a folder of this test.
        ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(TestEnv::closedPort()));
        testMediaCache()->setFolder(m_cacheDir.path());
    }

    void cleanupTestCase()
    {
        QTRY_COMPARE(testMediaCache()->inFlightCount(), 0);
        testMediaCache()->setFolder({});
        ApiConfig::setBaseUrlOverride({});
    }

    void init()
    {
        m_view = std::make_unique<MessageListView>();
        m_view->setMediaSource(testMediaCache());
        m_view->resize(420, 600);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    }

    void cleanup() { m_view.reset(); }

    void widthRules_data()
    {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("bubble");
        QTest::addColumn<int>("voice");
        QTest::addColumn<int>("roomRow");
        QTest::newRow("800") << 800 << 420 << 320 << 450;
        QTest::newRow("400") << 400 << 296 << 220 << 326;
        QTest::newRow("150") << 150 << 140 << 140 << 150;
        QTest::newRow("120") << 120 << 140 << 140 << 120;
    }
    void widthRules()
    {
        QFETCH(int, w);
        QFETCH(int, bubble);
        QFETCH(int, voice);
        QFETCH(int, roomRow);
        QCOMPARE(MessageBubble::bubbleMaxWidth(w), bubble);
        QCOMPARE(MessageBubble::voiceContentWidth(w), voice);
        QCOMPARE(MessageBubble::rowWidth(w, true), roomRow);
        QVERIFY(MessageBubble::rowWidth(w, false) <= w);
    }

    // On a wide window the rows keep to a centred column of a readable
    // width; a narrow one is used whole.
    void columnWidth_data()
    {
        QTest::addColumn<int>("viewWidth");
        QTest::newRow("narrow") << 420;
        QTest::newRow("at the limit") << AppTheme::kChatColumnMaxWidth + 8;
        QTest::newRow("very wide") << 2300;
    }
    void columnWidth()
    {
        QFETCH(int, viewWidth);
        view().resize(viewWidth, 600);
        view().setMessages({msg(1, kAnn, local(2026, 1, 5, 8, 0)), msg(2, kMe, local(2026, 1, 5, 8, 1))},
                           directContext());
        const int vw = view().viewport()->width();
        const int column = std::min(vw - 8, AppTheme::kChatColumnMaxWidth);
        for (int row = 0; row < 2; ++row) {
            const QRect r = view().rowRect(row);
            QCOMPARE(r.width(), column);
            QVERIFY2(qAbs(r.left() - (vw - r.right() - 1)) <= 1, qPrintable(QString::number(r.left())));
        }
        // The two bubbles are no further apart than the column.
        const MessageRowLayout &theirs = MessageBubble::layout(view().rowFields(0), column);
        const MessageRowLayout &mine = MessageBubble::layout(view().rowFields(1), column);
        QVERIFY(mine.bubble.right() - theirs.bubble.left() < column);
    }

    // Day labels and sender runs, in a group and in a one-to-one chat.
    void dayLabelsAndRuns_data()
    {
        QTest::addColumn<bool>("isGroup");
        QTest::newRow("group") << true;
        QTest::newRow("direct") << false;
    }
    void dayLabelsAndRuns()
    {
        QFETCH(bool, isGroup);
        const QList<ChatMessage> list = {
            msg(1, kAnn, local(2026, 1, 5, 23, 50)), msg(2, kAnn, local(2026, 1, 5, 23, 59)),
            msg(3, kAnn, local(2026, 1, 6, 0, 1)), // same sender, next day
            msg(4, kBob, local(2026, 1, 6, 0, 2)),   msg(5, kMe, local(2026, 1, 6, 0, 3)),
        };
        MessageListContext ctx = directContext();
        ctx.isGroup = isGroup;
        view().setMessages(list, ctx);
        QCOMPARE(view().rowCount(), 5);

        const QList<bool> dayLabel = {true, false, true, false, false};
        const QList<bool> grouped = {false, true, false, false, false};
        const QList<bool> last = {false, true, true, true, true};
        for (int i = 0; i < 5; ++i) {
            const MessageRowFields &f = view().rowFields(i);
            QCOMPARE(f.showDayLabel, dayLabel[i]);
            QCOMPARE(f.bubble.groupedWithPrevious, grouped[i]);
            QCOMPARE(f.bubble.isLastInRun, last[i]);
            QCOMPARE(f.bubble.isMine, i == 4);
            // Names start each run of others in rooms; avatars end it.
            QCOMPARE(f.bubble.showSenderName, isGroup && !grouped[i] && i != 4);
            QCOMPARE(f.bubble.showAvatar, isGroup && last[i] && i != 4);
            QCOMPARE(f.bubble.isRoom, isGroup);
        }
        QCOMPARE(view().rowFields(0).dayLabel, QStringLiteral("Jan 5, 2026"));
        QCOMPARE(view().rowFields(2).dayLabel, QStringLiteral("Jan 6, 2026"));
        // The label takes room above the first message of the day.
        QVERIFY(!view().rowRect(0).isEmpty());
        QVERIFY(view().rowRect(2).height() > view().rowRect(1).height() + DateSeparatorChip::height() / 2);
    }

    // Readers by message, in the order of the markers; none in channels.
    void readMarkers_data()
    {
        QTest::addColumn<bool>("isChannel");
        QTest::newRow("group") << false;
        QTest::newRow("channel") << true;
    }
    void readMarkers()
    {
        QFETCH(bool, isChannel);
        MessageListContext ctx = directContext();
        ctx.isGroup = !isChannel;
        ctx.isChannel = isChannel;
        ctx.receipts = {marker(kBob, 2, QStringLiteral("Bob")), marker(kAnn, 2, QStringLiteral("Ann")),
                        marker(9, 1, QStringLiteral("Zed"))};
        view().setMessages(history(3), ctx);
        const QList<User> seen = view().rowFields(1).bubble.seenBy;
        if (isChannel) {
            for (int i = 0; i < 3; ++i)
                QVERIFY(view().rowFields(i).bubble.seenBy.isEmpty());
            return;
        }
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].name(), QStringLiteral("Bob"));
        QCOMPARE(seen[1].name(), QStringLiteral("Ann"));
        QCOMPARE(view().rowFields(0).bubble.seenBy.size(), 1);
        QVERIFY(view().rowFields(2).bubble.seenBy.isEmpty());
    }

    // The poll hands the same messages twice a second.
    void unchangedListChangesNothing()
    {
        const QList<ChatMessage> list = history(300);
        view().setMessages(list, directContext());
        QTRY_VERIFY(view().layoutSettled());
        QScrollBar *bar = view().verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum()); // starts at the newest message
        bar->setValue(bar->maximum() / 2);
        const int value = bar->value();
        const quint64 measured = view().measureCount();
        QSignalSpy nearTop(&view(), &MessageListView::nearTop);
        QSignalSpy nearBottom(&view(), &MessageListView::nearBottomChanged);

        // Both a shared copy and an element-by-element rebuild of the list.
        QList<ChatMessage> rebuilt;
        for (const ChatMessage &m : list)
            rebuilt.append(ChatMessage(m.data()));
        for (int i = 0; i < 5; ++i) {
            view().setMessages(i % 2 ? list : rebuilt, directContext());
            QCoreApplication::processEvents();
        }
        QCOMPARE(bar->value(), value);
        QCOMPARE(view().measureCount(), measured);
        QCOMPARE(nearTop.count(), 0);
        QCOMPARE(nearBottom.count(), 0);

        // One changed message far above is measured again, alone; it grows,
        // and the rows in view stay where they are.
        const int shown = view().rowAt(QPoint(50, 5));
        const int shownTop = view().rowRect(shown).top();
        QList<ChatMessage> changed = list;
        changed[10] = changed[10].copyWith({.reactions = QList<MessageReactionGroup>{{QStringLiteral("+"), 2, false}}});
        view().setMessages(changed, directContext());
        QTRY_VERIFY(view().layoutSettled());
        QCOMPARE(view().measureCount(), measured + 1);
        QVERIFY(bar->value() > value);
        QCOMPARE(view().rowRect(shown).top(), shownTop);
    }

    // A long history shows at once: the first layout measures only the rows
    // near the view, the rest follow between frames, every row once (also
    // for a view filled while hidden, at a width it is never shown at), and
    // the newest message stays at the bottom throughout.
    void longListMeasuredOnce_data()
    {
        QTest::addColumn<bool>("filledHidden");
        QTest::newRow("shown view") << false;
        QTest::newRow("filled while hidden") << true;
    }
    void longListMeasuredOnce()
    {
        QFETCH(bool, filledHidden);
        const QList<ChatMessage> list = history(2000);
        std::unique_ptr<MessageListView> hidden;
        MessageListView *v = m_view.get();
        if (filledHidden) {
            hidden = std::make_unique<MessageListView>();
            hidden->setMediaSource(testMediaCache());
            v = hidden.get();
            v->resize(200, 300);
            v->setMessages(list, directContext());
            QCOMPARE(v->measureCount(), quint64(0));
            v->resize(420, 600);
            v->show();
        } else {
            v->setMessages(list, directContext());
        }
        QVERIFY2(v->measureCount() < 100, qPrintable(QString::number(v->measureCount())));
        QVERIFY(!v->layoutSettled());
        QCOMPARE(v->distanceFromBottom(), 0);
        const int last = v->rowCount() - 1;
        QCOMPARE(v->rowRect(last).height(), MessageBubble::layout(v->rowFields(last), v->rowRect(last).width()).height);

        QTRY_VERIFY(v->layoutSettled());
        QCOMPARE(v->measureCount(), quint64(list.size()));
        QCOMPARE(v->distanceFromBottom(), 0);
        for (int i = 0; i < last; ++i)
            QCOMPARE(v->rowRect(i + 1).top(), v->rowRect(i).top() + v->rowRect(i).height());
    }

    // A long history keeps the laid-out parts of the rows near the view
    // only; scrolled to, a far row gets them back at the height it had, and
    // what it shows is drawn from them.
    void farRowsKeepHeightsOnly()
    {
        const QList<ChatMessage> list = history(2000);
        MessageListView *v = m_view.get();
        v->setMessages(list, directContext());
        QTRY_VERIFY(v->layoutSettled());
        QTRY_VERIFY(v->heldLayouts() <= 241);
        QList<int> heights;
        for (int i = 0; i < v->rowCount(); ++i)
            heights.append(v->rowRect(i).height());
        const quint64 measured = v->measureCount();
        v->verticalScrollBar()->setValue(0);
        QVERIFY(!v->grab().isNull());
        QTRY_VERIFY(v->heldLayouts() <= 241);
        for (int i = 0; i < v->rowCount(); ++i)
            QCOMPARE(v->rowRect(i).height(), heights.at(i));
        QCOMPARE(v->measureCount(), measured);
        QCOMPARE(v->rowAt(v->rowRect(0).center()), 0);
    }

    // A jump far into rows not measured yet shows them measured, and the
    // slices that follow keep them in place.
    void jumpBeforeSettled()
    {
        view().setMessages(history(2000), directContext());
        QScrollBar *bar = view().verticalScrollBar();
        bar->setValue(bar->maximum() / 3);
        const int row = view().rowAt(QPoint(50, 5));
        QVERIFY(row >= 0);
        const QString key = view().rowKey(row);
        const int y = view().rowRect(row).top();
        for (int i = row; i < row + 5; ++i)
            QCOMPARE(view().rowRect(i).height(),
                     MessageBubble::layout(view().rowFields(i), view().rowRect(i).width()).height);
        QTRY_VERIFY(view().layoutSettled());
        QCOMPARE(view().rowRect(rowOf(key)).top(), y);
    }

    // Older history arrives above the row being read; that row stays put.
    void prependKeepsAnchor()
    {
        view().setMessages(history(120, 1000), directContext());
        QScrollBar *bar = view().verticalScrollBar();
        bar->setValue(300);
        const int top = view().rowAt(QPoint(50, 5));
        QVERIFY(top >= 0);
        const QString key = view().rowKey(top);
        const int y = view().rowRect(top).top();

        QList<ChatMessage> more = history(60, 900, local(2026, 1, 4, 8, 0));
        more.append(history(120, 1000));
        view().setMessages(more, directContext());
        QCOMPARE(view().rowCount(), 180);
        const int row = rowOf(key);
        QCOMPARE(row, top + 60);
        QCOMPARE(view().rowRect(row).top(), y);
    }

    // New messages below do not move a list scrolled away from them; at the
    // very bottom the list stays there.
    void appendBelow()
    {
        QList<ChatMessage> list = history(100);
        view().setMessages(list, directContext());
        QTRY_VERIFY(view().layoutSettled());
        QScrollBar *bar = view().verticalScrollBar();
        QCOMPARE(view().distanceFromBottom(), 0);
        list.append(msg(500, kAnn, local(2026, 1, 6, 9, 0), QStringLiteral("new")));
        view().setMessages(list, directContext());
        QCOMPARE(view().distanceFromBottom(), 0);
        QVERIFY(view().isNearBottom());

        bar->setValue(bar->maximum() - 1000);
        QVERIFY(!view().isNearBottom());
        const int value = bar->value();
        list.append(msg(501, kAnn, local(2026, 1, 6, 9, 1), QStringLiteral("newer")));
        view().setMessages(list, directContext());
        QCOMPARE(bar->value(), value);

        view().scrollToBottom(true);
        QCOMPARE(view().distanceFromBottom(), 0);
        QVERIFY(view().isNearBottom());

        // The animated move ends at the newest message too.
        bar->setValue(0);
        QSignalSpy nearBottom(&view(), &MessageListView::nearBottomChanged);
        view().scrollToBottom(false);
        QCOMPARE(nearBottom.count(), 1); // near at once, before the move ends
        // It is a move, not a jump left over from the instant call above.
        QTest::qWait(30);
        QVERIFY(view().distanceFromBottom() > 0);
        QTRY_COMPARE(view().distanceFromBottom(), 0);
    }

    void nearTopOncePerApproach()
    {
        view().setMessages(history(200), directContext());
        QScrollBar *bar = view().verticalScrollBar();
        QSignalSpy nearTop(&view(), &MessageListView::nearTop);
        QSignalSpy nearBottom(&view(), &MessageListView::nearBottomChanged);
        for (int v : {500, 200, 96, 80, 40, 10, 0})
            bar->setValue(v);
        QCOMPARE(nearTop.count(), 1);
        QCOMPARE(nearBottom.count(), 1);
        QCOMPARE(nearBottom.first().first().toBool(), false);

        // While a page loads (spinner shown), scrolling in the zone asks for nothing.
        auto *spinner = view().findChild<ProgressRing *>();
        QVERIFY(spinner && !spinner->isVisible());
        view().setLoadingOlder(true);
        QVERIFY(spinner->isVisible());
        bar->setValue(300);
        bar->setValue(20);
        QCOMPARE(nearTop.count(), 1);
        // A failed page: the next scroll event in the zone asks again.
        view().setLoadingOlder(false);
        QVERIFY(!spinner->isVisible());
        bar->setValue(30);
        QCOMPARE(nearTop.count(), 2);
        bar->setValue(10);
        QCOMPARE(nearTop.count(), 2);
        // Leaving and coming back is a new approach.
        bar->setValue(400);
        bar->setValue(50);
        QCOMPARE(nearTop.count(), 3);
    }

    void failedOwnMessageRetries_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("retries");
        QTest::newRow("failed") << int(MessageSendStatus::failed) << true;
        QTest::newRow("pending") << int(MessageSendStatus::pending) << false;
        QTest::newRow("sent") << int(MessageSendStatus::sent) << false;
    }
    void failedOwnMessageRetries()
    {
        QFETCH(int, status);
        QFETCH(bool, retries);
        QList<ChatMessage> list = history(3);
        list.append(
            msg(-1765000000000001, kMe, local(2026, 1, 5, 9, 0), QStringLiteral("lost"), MessageSendStatus(status)));
        view().setMessages(list, directContext());
        const int row = 3;
        QCOMPARE(view().rowFields(row).bubble.canRetry, retries);
        QVERIFY(!view().rowFields(row).bubble.canReact); // a local message

        QSignalSpy retry(&view(), &MessageListView::retryRequested);
        QSignalSpy activated(&view(), &MessageListView::messageActivated);
        const MessageRowLayout l = MessageBubble::layout(view().rowFields(row), view().rowRect(row).width());
        QVERIFY(!l.ticks.isEmpty());
        clickAt(row, l.ticks);
        QCOMPARE(retry.count(), retries ? 1 : 0);
        QCOMPARE(activated.count(), retries ? 0 : 1);
        if (retries) {
            QCOMPARE(retry.first().at(0).toLongLong(), -1765000000000001);
            QCOMPARE(retry.first().at(1).toString(), QStringLiteral("tmp--1765000000000001"));
        }
    }

    void reactionChips()
    {
        QList<ChatMessage> list = history(2);
        const QList<MessageReactionGroup> reactions = {{QStringLiteral("A"), 1, true}, {QStringLiteral("B"), 3, false}};
        list.append(msg(50, kAnn, local(2026, 1, 5, 9, 0)).copyWith({.reactions = reactions}));
        list.append(msg(-5, kMe, local(2026, 1, 5, 9, 1)).copyWith({.reactions = reactions}));
        view().setMessages(list, directContext());
        QSignalSpy tapped(&view(), &MessageListView::reactionTapped);

        const MessageRowLayout l = MessageBubble::layout(view().rowFields(2), view().rowRect(2).width());
        QCOMPARE(l.reactions.size(), 2);
        QVERIFY(l.reactions[0].first.width() < l.reactions[1].first.width()); // "B 3" is wider than "A"
        clickAt(2, l.reactions[1].first);
        QCOMPARE(tapped.count(), 1);
        QCOMPARE(tapped.first().at(0).toLongLong(), 50);
        QCOMPARE(tapped.first().at(1).toString(), QStringLiteral("B"));

        // An unsent message has nothing to react to.
        const MessageRowLayout local = MessageBubble::layout(view().rowFields(3), view().rowRect(3).width());
        clickAt(3, local.reactions[0].first);
        QCOMPARE(tapped.count(), 1);
    }

    void longPressOpensActions()
    {
        view().setMessages(history(3), directContext());
        QSignalSpy menu(&view(), &MessageListView::messageContextMenu);
        QSignalSpy activated(&view(), &MessageListView::messageActivated);
        const MessageRowLayout l = MessageBubble::layout(view().rowFields(1), view().rowRect(1).width());
        const QPoint pos = view().rowRect(1).topLeft() + l.bubble.center();
        QTest::mousePress(view().viewport(), Qt::LeftButton, {}, pos);
        QTRY_COMPARE(menu.count(), 1);
        QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, pos);
        QCOMPARE(menu.first().at(0).toString(), view().rowKey(1));
        QCOMPARE(activated.count(), 0); // the press was not also a tap
    }

    void selectionMode()
    {
        MessageListContext ctx = directContext();
        ctx.selectionMode = true;
        ctx.selectedKeys = {QStringLiteral("m2")};
        view().setMessages(history(3), ctx);
        QVERIFY(!view().rowFields(0).selected);
        QVERIFY(view().rowFields(1).selected);
        QVERIFY(view().rowFields(1).selectionMode);
        // A tap anywhere on a row is for the selection, never for content.
        QSignalSpy activated(&view(), &MessageListView::messageActivated);
        const MessageRowLayout l = MessageBubble::layout(view().rowFields(2), view().rowRect(2).width());
        QVERIFY(!l.checkCircle.isEmpty());
        clickAt(2, l.checkCircle);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.first().first().toString(), QStringLiteral("m3"));
    }

    void emptyAndErrorViews()
    {
        QSignalSpy reload(&view(), &MessageListView::reloadRequested);
        view().setMessages({}, directContext());
        auto *label = view().findChild<QLabel *>();
        auto *retry = view().findChild<QPushButton *>();
        QVERIFY(label && retry);
        QCOMPARE(label->text(), QStringLiteral("No messages here yet\u2026\nSay hello!"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(!retry->isVisible());

        view().setLoadError(QStringLiteral("<b>Server error</b>"));
        QCOMPARE(label->text(), QStringLiteral("<b>Server error</b>"));
        QVERIFY(retry->isVisible());
        QTest::mouseClick(retry, Qt::LeftButton);
        QCOMPARE(reload.count(), 1);

        // With messages shown the error stays out of sight.
        view().setMessages(history(2), directContext());
        QVERIFY(!label->isVisible());
    }

    // Own messages carry the signed-in user; others fall back to the title.
    void senderFallbacks()
    {
        MessageListContext ctx = directContext();
        ctx.me =
            User(UserData{.id = kMe, .name = QStringLiteral("Me Myself"), .avatarUrl = QStringLiteral("/a/me.png")});
        ctx.peerAvatarUrl = QStringLiteral("/a/peer.png");
        view().setMessages({msg(1, kAnn, local(2026, 1, 5, 9, 0)), msg(2, kMe, local(2026, 1, 5, 9, 1))}, ctx);
        const MessageBubbleFields &other = view().rowFields(0).bubble;
        QCOMPARE(other.senderName, QStringLiteral("Ann"));
        QCOMPARE(other.senderAvatarUrl, std::optional<QString>(QStringLiteral("/a/peer.png")));
        const MessageBubbleFields &mine = view().rowFields(1).bubble;
        QVERIFY(mine.message.user().has_value());
        QCOMPARE(mine.senderName, QStringLiteral("Me Myself"));
        QVERIFY(mine.senderAvatarUrl.has_value());
        QVERIFY(mine.senderAvatarUrl->endsWith(QStringLiteral("/a/me.png")));
    }

    // A call's chip stands on neither side: another's says whose call it
    // was, from the sender's name or, in a direct chat, the chat's title.
    void callChipSaysWhose_data()
    {
        QTest::addColumn<qint64>("sender");
        QTest::addColumn<QString>("senderName"); // the message's user; empty: none
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("chip");
        QTest::newRow("mine") << kMe << "" << false << "Started a voice call";
        QTest::newRow("the peer's") << kAnn << "" << false << "Ann: Started a voice call";
        QTest::newRow("a member's") << kBob << "Bob" << true << "Bob: Started a voice call";
    }
    void callChipSaysWhose()
    {
        QFETCH(qint64, sender);
        QFETCH(QString, senderName);
        QFETCH(bool, group);
        QFETCH(QString, chip);
        ChatMessageData d = msg(4, sender, local(2026, 1, 5, 9, 7), QStringLiteral("Started a voice call")).data();
        d.type = QStringLiteral("call");
        if (!senderName.isEmpty()) {
            UserData u;
            u.id = sender;
            u.name = senderName;
            d.user = User(u);
        }
        MessageListContext ctx = directContext();
        ctx.isGroup = group;
        view().setMessages({ChatMessage(d)}, ctx);
        const MessageRowFields &row = view().rowFields(0);
        QString text = MessageBubble::callChipText(row.bubble);
        text.remove(QChar(0x2068)).remove(QChar(0x2069));
        QCOMPARE(text, chip + QStringLiteral(" \u00B7 ") + formatMessageTime(d.createdAt));
        // The pill is sized to what it reads.
        const MessageRowLayout l = MessageBubble::layout(row, view().rowRect(0).width());
        QVERIFY(l.callChip);
        QVERIFY(l.content.width()
                >= QFontMetrics(bubble::fonts().call).horizontalAdvance(MessageBubble::callChipText(row.bubble)));
    }

    // Every kind paints without touching the network, call chips without a bubble.
    void paintsEveryKind()
    {
        QList<ChatMessage> list;
        const QStringList types = {"text", "image", "video", "file", "voice", "location", "call"};
        qint64 id = 1;
        for (const QString &type : types) {
            const qint64 sender = id % 2 ? kAnn : kMe;
            ChatMessageData d = msg(id++, sender, local(2026, 1, 5, 9, 0)).data();
            d.type = type;
            if (type != QLatin1String("text") && type != QLatin1String("call") && type != QLatin1String("location"))
                d.attachmentUrl = QStringLiteral("/storage/x.bin");
            list.append(ChatMessage(d));
        }
        MessageListContext ctx = directContext();
        ctx.isGroup = true;
        view().setMessages(list, ctx);
        QImage image(view().viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view().viewport()->render(&image);
        const int call = int(types.indexOf(QStringLiteral("call")));
        const MessageRowLayout l = MessageBubble::layout(view().rowFields(call), view().rowRect(call).width());
        QVERIFY(l.callChip);
        QVERIFY(l.name.isNull());
        QVERIFY(l.avatar.isNull());
        QVERIFY(view().rowFields(1).bubble.canOpenImage);
        QVERIFY(view().rowFields(3).bubble.canFileTap);
    }

    // The cached tile must draw what stroking every tile draws, over the
    // whole area (a stroke cut at the tile's edge would show as seams).
    void wallpaperTileMatchesPattern()
    {
        const QSize size(500, 380);
        QImage direct(size, QImage::Format_ARGB32_Premultiplied);
        direct.fill(ChatWallpaper::fillColor());
        {
            QPainter p(&direct);
            ChatDoodlePainter::paint(p, QSizeF(size));
        }
        QImage cached(size, QImage::Format_ARGB32_Premultiplied);
        cached.fill(Qt::black);
        {
            QPainter p(&cached);
            ChatDoodlePainter::paintCached(p, QSizeF(size), 1.0);
        }
        int drawn = 0;
        int worst = 0;
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const QRgb a = direct.pixel(x, y);
                const QRgb b = cached.pixel(x, y);
                worst =
                    std::max({worst, qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b)), qAbs(qBlue(a) - qBlue(b))});
                if (a != ChatWallpaper::fillColor().rgb())
                    ++drawn;
            }
        }
        QVERIFY2(worst <= 3, qPrintable(QString::number(worst)));
        QVERIFY(drawn > 1000); // the doodles are there, in every tile
        // A stroke of the tile at column 2, row 1 (the circle's left edge).
        const QPoint circle(2 * 160 + qRound((42 - 7) * 160.0 / 120), 1 * 160 + qRound(70 * 160.0 / 120));
        QVERIFY(circle.x() < size.width());
        bool near = false;
        for (int dx = -1; dx <= 1; ++dx)
            near = near || cached.pixel(circle.x() + dx, circle.y()) != ChatWallpaper::fillColor().rgb();
        QVERIFY(near);
    }

    void scrollBarDrags()
    {
        view().setMessages(history(300), directContext());
        QScrollBar *bar = view().verticalScrollBar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->width(), 7);
        QCOMPARE(bar->value(), bar->maximum());
        // A press at the top of the track takes the list to its oldest messages.
        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(2, 5));
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(2, 5));
        QCOMPARE(bar->value(), 0);
        const QPoint middle(2, bar->height() / 2);
        QTest::mousePress(bar, Qt::LeftButton, {}, middle);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, middle);
        QVERIFY(bar->value() > bar->maximum() / 3 && bar->value() < bar->maximum() * 2 / 3);
    }
};

QTEST_MAIN(TestMessageList)
#include "test_message_list.moc"
