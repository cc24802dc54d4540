/*
 * Checks how plain chat data becomes the visible parts of a chat page: the status text, the
 * header's buttons and title, the bar under the messages and the reply preview. Small builders
 * make the input structs. The tests pass them to free functions such as chatStatusLine,
 * chatHeaderActions and chatBottomBar, or to real widgets through setData, setMode or setMessage,
 * then read back text, visibility and emitted signals. Tests that depend on layout or isVisible
 * show the widget and wait for exposure before they look. Nothing is carried from one test to the
 * next, since each builds its own widgets.
 */
#include "models/message.h"
#include "utils/display_text.h"
#include "models/user.h"
#include "utils/chat_status_line.h"
#include "widgets/chat/chat_header.h"
#include "widgets/chat/join_bar.h"
#include "widgets/chat/reply_bar.h"
#include "widgets/user_avatar.h"

#include <QCursor>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using Action = ChatHeaderAction;
using Facts = ChatStatusFacts;
// QFETCH and addColumn move row values through Qt's meta type system, so the project's own types
// must be declared to it. The macro has to stand at global scope, before the anonymous namespace
// and ahead of the first use as a column.
Q_DECLARE_METATYPE(ChatStatusFacts)
Q_DECLARE_METATYPE(ChatHeaderData)
Q_DECLARE_METATYPE(QList<ChatHeaderAction>)
Q_DECLARE_METATYPE(ChatBottomBar)
Q_DECLARE_METATYPE(ChatMessage)

namespace {
// A fixed "now" keeps the relative times repeatable. Rows are written as offsets from it, and the
// same value is passed to chatStatusLine, so the real clock has no part in the result.
const QDateTime kNow(QDate(2026, 3, 10), QTime(15, 0));

// The two counts are separate so that a row can leave either one unknown. An empty optional means
// "not known", which is different from a known zero.
Facts channel(std::optional<qint64> count, std::optional<qint64> opened = std::nullopt)
{
    Facts f;
    f.isChannel = true;
    f.memberCount = count;
    f.openedMemberCount = opened;
    return f;
}

// Leaves isGroup and isChannel at their defaults, which is what makes these facts describe a
// one-to-one chat.
Facts direct(std::optional<bool> online, std::optional<QDateTime> lastSeen = std::nullopt,
             std::optional<QString> presence = std::nullopt)
{
    Facts f;
    f.peerOnline = online;
    f.peerLastSeen = lastSeen;
    f.peerPresence = presence;
    return f;
}

// A peerId of 0 stands for a chat whose peer is not known; the rows that use it expect no Safety
// action and no profile signal. The peer is premium and online by default, so tests can see those
// marks appear and then be hidden.
ChatHeaderData oneToOne(qint64 peerId = 7)
{
    ChatHeaderData d;
    d.title = QStringLiteral("Ann");
    d.peerId = peerId;
    d.peerIsPremium = true;
    d.status = direct(true);
    return d;
}

// Sets both the current kind and the kind the chat was opened as. The two can differ, and the
// "learned it is a group" row depends on that difference.
ChatHeaderData group()
{
    ChatHeaderData d;
    d.title = QStringLiteral("Team");
    d.isGroup = d.openedAsGroup = true;
    d.peerIsPremium = true; // must not show in a room
    Facts f;
    f.isGroup = true;
    d.status = f;
    return d;
}

// Whether the user has joined is the one thing that varies here; it decides if the channel menu is
// offered.
ChatHeaderData channelData(bool subscribed)
{
    ChatHeaderData d;
    d.title = QStringLiteral("News");
    d.isChannel = d.openedAsChannel = true;
    d.subscribed = subscribed;
    d.status = channel(12);
    return d;
}

// The user is optional because a message can lack a known sender, a case the reply bar has to
// title by itself.
ChatMessage message(const QString &body, std::optional<User> user)
{
    ChatMessageData m;
    m.id = 5;
    m.body = body;
    m.user = std::move(user);
    return ChatMessage(m);
}
} // namespace

// QtTest runs each private slot as a test, and a slot with the same name plus _data supplies its
// rows. The values streamed into a row must follow the order and the exact types of the addColumn
// calls above it.
class TestChatHeader : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statusLine_data()
    {
        QTest::addColumn<Facts>("facts");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("online");

        // With neither count known the line falls back to the bare kind of chat instead of
        // claiming zero subscribers.
        QTest::newRow("channel without any count") << channel(std::nullopt) << "Channel" << false;
        QTest::newRow("channel count from the opener") << channel(std::nullopt, 5) << "5 subscribers" << false;
        // Both counts are known and differ, 3 against 7, so the text shows which one was used:
        // memberCount wins, and openedMemberCount is a fallback for when it is empty.
        QTest::newRow("state count wins") << channel(3, 7) << "3 subscribers" << false;
        QTest::newRow("one subscriber") << channel(1) << "1 subscriber" << false;
        QTest::newRow("zero is plural") << channel(0) << "0 subscribers" << false;
        // Both kind flags are set at once. The channel wording must win, so the channel test has
        // to come before the group test.
        Facts both = channel(2);
        both.isGroup = true;
        QTest::newRow("channel flag wins over group") << both << "2 subscribers" << false;
        Facts g;
        g.isGroup = true;
        g.memberCount = 9;
        g.peerOnline = true; // a room is never online
        QTest::newRow("group") << g << QString::fromUtf8("Group \u00B7 Tap for settings") << false;
        // A last-seen time an hour back is given as well, to show that being online takes
        // precedence over it.
        QTest::newRow("peer online") << direct(true, kNow.addSecs(-3600)) << "online" << true;
        // 300 seconds before 15:00 is 14:55, which reads as 5 minutes ago.
        QTest::newRow("peer seen minutes ago")
            << direct(false, kNow.addSecs(-5 * 60)) << "last seen 5 minutes ago" << false;
        // The online flag is empty, not false. It must not count as online, and the known time, 10
        // seconds back, is still used.
        QTest::newRow("unknown online flag counts as offline")
            << direct(std::nullopt, kNow.addSecs(-10)) << "last seen just now" << false;
        QTest::newRow("presence text without a time")
            << direct(false, std::nullopt, QStringLiteral("recently")) << "recently" << false;
        QTest::newRow("nothing known") << direct(std::nullopt) << "Offline" << false;
    }
    void statusLine()
    {
        QFETCH(Facts, facts);
        QFETCH(QString, expected);
        QFETCH(bool, online);
        // Text and online state come from two functions fed with the same facts; checking them
        // together keeps the wording and the online mark from drifting apart.
        QCOMPARE(chatStatusLine(facts, kNow), expected);
        QCOMPARE(chatStatusOnline(facts), online);
    }

    void actions_data()
    {
        QTest::addColumn<ChatHeaderData>("data");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<QList<Action>>("expected");

        // QCOMPARE on lists also compares order, so these lists fix the left-to-right order of the
        // actions as well as which ones are present. This local hides the helper function of the
        // same name within this slot.
        const QList<Action> direct{Action::SelectMessages, Action::ClearHistory, Action::Safety, Action::VoiceCall,
                                   Action::VideoCall};
        QTest::newRow("1:1 app bar") << oneToOne() << false << direct;
        QTest::newRow("1:1 pane") << oneToOne() << true << direct;
        // Safety needs a peer to act on, so peerId 0 removes it, while both calls stay.
        QTest::newRow("1:1 without a peer has no Safety")
            << oneToOne(0) << false
            << QList<Action>{Action::SelectMessages, Action::ClearHistory, Action::VoiceCall, Action::VideoCall};
        QTest::newRow("group app bar") << group() << false
                                       << QList<Action>{Action::GroupSettings, Action::RenameGroup,
                                                        Action::SelectMessages, Action::ClearHistory};
        // Rename is offered in the app bar form only; the compact pane keeps the settings entry.
        QTest::newRow("group pane has no rename")
            << group() << true << QList<Action>{Action::GroupSettings, Action::SelectMessages, Action::ClearHistory};
        QTest::newRow("joined channel app bar")
            << channelData(true) << false
            << QList<Action>{Action::ChannelOptions, Action::SelectMessages, Action::ClearHistory};
        QTest::newRow("channel not joined has no menu")
            << channelData(false) << false << QList<Action>{Action::SelectMessages, Action::ClearHistory};
        QTest::newRow("joined channel pane has no menu")
            << channelData(true) << true << QList<Action>{Action::SelectMessages, Action::ClearHistory};

        // Opened as a one-to-one chat, then a result said group: calls go at
        // once, Safety keeps following the opening kind.
        ChatHeaderData turned = oneToOne();
        // Only isGroup changes; openedAsGroup stays false. The list therefore gains the group
        // entries and loses the calls, yet still ends with Safety because the peer id is 7 and the
        // chat was opened as one-to-one.
        turned.isGroup = true;
        QTest::newRow("learned it is a group")
            << turned << false
            << QList<Action>{Action::GroupSettings, Action::RenameGroup, Action::SelectMessages, Action::ClearHistory,
                             Action::Safety};
        ChatHeaderData selecting = group();
        // Selection mode replaces the whole list, so none of the group actions may remain next to
        // the two selection actions.
        selecting.selectionMode = true;
        QTest::newRow("selection mode") << selecting << false
                                        << QList<Action>{Action::DeleteSelected, Action::CancelSelection};
        QTest::newRow("selection mode pane")
            << selecting << true << QList<Action>{Action::DeleteSelected, Action::CancelSelection};
    }
    void actions()
    {
        QFETCH(ChatHeaderData, data);
        QFETCH(bool, compact);
        QFETCH(QList<Action>, expected);
        // The same expectation is checked twice: on the function that decides the list, then on
        // the widget that shows it. An error in the widget alone fails only at the second check.
        QCOMPARE(chatHeaderActions(data, compact), expected);

        ChatHeader header(compact ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar);
        header.setData(data);
        QCOMPARE(header.shownActions(), expected);
        for (Action a : expected)
            QCOMPARE(header.actionButton(a)->toolTip(), chatHeaderActionTooltip(a));
    }

    // Each button reports its own action, and only that one.
    void buttonsEmitTheirSignal()
    {
        ChatHeader header(ChatHeader::Form::AppBar);
        ChatHeaderData d = oneToOne();
        header.setData(d);
        // A spy records only what is emitted after it is built, so the spies must exist before the
        // clicks.
        QSignalSpy select(&header, &ChatHeader::selectMessagesRequested);
        QSignalSpy clear(&header, &ChatHeader::clearHistoryRequested);
        QSignalSpy safety(&header, &ChatHeader::safetyRequested);
        QSignalSpy voice(&header, &ChatHeader::voiceCallRequested);
        QSignalSpy video(&header, &ChatHeader::videoCallRequested);
        header.actionButton(Action::VoiceCall)->click();
        header.actionButton(Action::VideoCall)->click();
        header.actionButton(Action::VideoCall)->click();
        header.actionButton(Action::Safety)->click();
        QCOMPARE(voice.size(), 1);
        QCOMPARE(video.size(), 2);
        QCOMPARE(safety.size(), 1);
        // The sum is zero only if neither signal fired, which shows that the call and Safety
        // clicks did not leak into other signals.
        QCOMPARE(select.size() + clear.size(), 0);

        // The same header takes new data of another kind, so this also checks that the buttons
        // shown follow the latest setData call.
        header.setData(group());
        QSignalSpy settings(&header, &ChatHeader::groupSettingsRequested);
        QSignalSpy rename(&header, &ChatHeader::renameGroupRequested);
        header.actionButton(Action::RenameGroup)->click();
        QCOMPARE(rename.size(), 1);
        QCOMPARE(settings.size(), 0);

        header.setData(channelData(true));
        QSignalSpy menu(&header, &ChatHeader::channelMenuRequested);
        header.actionButton(Action::ChannelOptions)->click();
        QCOMPARE(menu.size(), 1);
    }

    // The pointer reaching a call button, and no other, says a call may follow.
    void callButtonHoverAnnouncesACall()
    {
        ChatHeader header(ChatHeader::Form::AppBar);
        header.setData(oneToOne());
        QSignalSpy hovered(&header, &ChatHeader::callButtonHovered);
        // Delivers an enter event straight to the button. sendEvent is synchronous, so the spy can
        // be read right after, and neither a visible window nor a real pointer is needed.
        const auto enter = [&header](Action a) {
            QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
            QCoreApplication::sendEvent(header.actionButton(a), &e);
        };
        enter(Action::Safety);
        enter(Action::SelectMessages);
        QCOMPARE(hovered.size(), 0);
        enter(Action::VoiceCall);
        enter(Action::VideoCall);
        // One signal for each call button; the earlier check at zero rules out Safety and Select
        // messages.
        QCOMPARE(hovered.size(), 2);
    }

    // The pane names the count in selection mode and hides the extras; the
    // app bar keeps its title. Delete is usable only with a selection.
    void selectionMode_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("extrasShown");

        QTest::newRow("pane, none selected") << true << 0 << "0 selected" << false;
        QTest::newRow("pane, two selected") << true << 2 << "2 selected" << false;
        // A name is set apart in an isolate.
        QTest::newRow("app bar, none selected") << false << 0 << DisplayText::isolated("Ann") << true;
        QTest::newRow("app bar, two selected") << false << 2 << DisplayText::isolated("Ann") << true;
    }
    void selectionMode()
    {
        QFETCH(bool, compact);
        QFETCH(int, count);
        QFETCH(QString, title);
        QFETCH(bool, extrasShown);

        ChatHeader header(compact ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar);
        // Starts from a premium, online peer and adds the lock, so each extra has a reason to be
        // shown. A hidden extra is then due to selection mode and not to missing data.
        ChatHeaderData d = oneToOne();
        d.isLocked = true;
        d.selectionMode = true;
        d.selectedCount = count;
        header.setData(d);
        QCOMPARE(header.titleText(), title);
        QCOMPARE(header.statusShown(), extrasShown);
        QCOMPARE(header.premiumShown(), extrasShown);
        QCOMPARE(header.lockShown(), extrasShown);
        QCOMPARE(header.actionEnabled(Action::DeleteSelected), count > 0);
        QVERIFY(header.actionEnabled(Action::CancelSelection));

        QSignalSpy del(&header, &ChatHeader::deleteSelectedRequested);
        QSignalSpy cancel(&header, &ChatHeader::cancelSelectionRequested);
        // click() on a disabled button does nothing, so with 0 selected the delete spy stays
        // empty, while with 2 selected it holds one signal. Cancel works in both cases.
        header.actionButton(Action::DeleteSelected)->click();
        header.actionButton(Action::CancelSelection)->click();
        QCOMPARE(del.size(), count > 0 ? 1 : 0);
        QCOMPARE(cancel.size(), 1);
    }

    void forms()
    {
        ChatHeader bar(ChatHeader::Form::AppBar);
        ChatHeader pane(ChatHeader::Form::Compact);
        QVERIFY(bar.backShown());
        QVERIFY(!pane.backShown());
        QSignalSpy back(&bar, &ChatHeader::backRequested);
        // Takes the first tool button that is a direct child of the header, so the test relies on
        // the back button being found that way. Buttons nested in inner widgets are skipped.
        bar.findChild<QToolButton *>(QString(), Qt::FindDirectChildrenOnly)->click();
        QCOMPARE(back.size(), 1);

        for (ChatHeader *h : {&bar, &pane}) {
            ChatHeaderData d = oneToOne();
            // Markup in a name must appear as typed. The expected title still contains the tags,
            // and the label check further down makes sure no label would interpret them.
            d.title = QStringLiteral("<b>Ann</b>");
            h->setData(d);
            QCOMPARE(h->titleText(), DisplayText::isolated("<b>Ann</b>"));
            // A peer's override cannot turn the name around.
            d.title = QString::fromUtf16(u"Ann\u202Egnp.exe");
            // U+202E is the right-to-left override, which would make the text after it read
            // backwards. It is dropped and the remaining characters keep their order, giving
            // "Anngnp.exe".
            h->setData(d);
            QCOMPARE(h->titleText(), DisplayText::isolated("Anngnp.exe"));
            QVERIFY(h->premiumShown());
            QVERIFY(!h->lockShown());
            QVERIFY(h->statusOnline());
            QCOMPARE(h->statusText(), QStringLiteral("online"));
            QVERIFY(h->avatar()->showPresence());
            QVERIFY(h->avatar()->online());
            const QList<QLabel *> labels = h->findChildren<QLabel *>();
            for (const QLabel *l : labels)
                QCOMPARE(l->textFormat(), Qt::PlainText);

            // The header last showed a premium, online peer, so the marks of that chat must be
            // cleared here. The group data itself also has peerIsPremium set, which a room has to
            // ignore.
            h->setData(group());
            QVERIFY(!h->premiumShown());
            QVERIFY(!h->avatar()->showPresence());
            QVERIFY(h->avatar()->isGroup());
            QVERIFY(!h->statusOnline());
        }
    }

    // A narrow header keeps the name readable: the actions that do not fit
    // beside it go into "More", the calls last; a wide one shows them all.
    void narrowHeaderOverflows_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("overflows");
        // Each form gets one width too small for its five actions and one with ample room, so both
        // the overflowing and the full layout are exercised.
        QTest::newRow("app bar, 400") << false << 400 << true;
        QTest::newRow("app bar, 1000") << false << 1000 << false;
        QTest::newRow("pane, 340") << true << 340 << true;
        QTest::newRow("pane, 900") << true << 900 << false;
    }
    void narrowHeaderOverflows()
    {
        QFETCH(bool, compact);
        QFETCH(int, width);
        QFETCH(bool, overflows);
        ChatHeader header(compact ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar);
        ChatHeaderData d = oneToOne();
        d.title = QStringLiteral("Bob Okafor");
        header.setData(d);
        header.resize(width, 64);
        header.show();
        // isVisible is false for children of a window that is not shown, and the button widths are
        // only meaningful after layout, so the checks wait for exposure.
        QVERIFY(QTest::qWaitForWindowExposed(&header));
        QCOMPARE(header.moreButton()->isVisible(), overflows);
        QCOMPARE(header.overflowActions().isEmpty(), !overflows);
        // The calls stay out of the menu at both widths; the other actions have to give way first.
        QVERIFY(header.actionButton(Action::VoiceCall)->isVisible());
        QVERIFY(header.actionButton(Action::VideoCall)->isVisible());
        for (Action a : header.overflowActions())
            QVERIFY(!header.actionButton(a)->isVisible());
        // The name is not squeezed behind the buttons.
        int buttons = 0;
        for (QToolButton *b : header.findChildren<QToolButton *>())
            buttons += b->isVisible() ? b->width() : 0;
        // The search for tool buttons is recursive, so back and "More" count too when visible.
        // Whatever width the buttons leave must be at least kMinTitleWidth; on failure the message
        // prints how much was left.
        QVERIFY2(width - buttons >= ChatHeader::kMinTitleWidth, qPrintable(QString::number(width - buttons)));
        if (overflows) {
            QSignalSpy select(&header, &ChatHeader::selectMessagesRequested);
            QVERIFY(header.overflowActions().contains(Action::SelectMessages));
            // The click has to return while the menu is open, because the next lines look the menu
            // up by its object name and trigger an entry. A menu that blocked inside the click
            // would stall the test here.
            header.moreButton()->click();
            auto *menu = header.findChild<QMenu *>(QStringLiteral("chatHeaderMore"));
            QVERIFY(menu);
            QAction *entry = nullptr;
            for (QAction *a : menu->actions())
                if (a->text() == QStringLiteral("Select messages"))
                    entry = a;
            QVERIFY(entry);
            // Triggering the menu entry must emit the same signal as the hidden button, so a
            // listener need not know where the action was chosen.
            entry->trigger();
            QCOMPARE(select.size(), 1);
            menu->close();
        }
        // Selection mode shows its two buttons whatever the width.
        d.selectionMode = true;
        // The header is still at the row's width, so in the narrow rows this also checks that
        // "More" goes away once the list shrinks to the two selection actions.
        header.setData(d);
        QVERIFY(header.actionButton(Action::DeleteSelected)->isVisible());
        QVERIFY(header.actionButton(Action::CancelSelection)->isVisible());
        QVERIFY(!header.moreButton()->isVisible());
    }

    // Back from a call page the call button the pointer left while covered
    // no longer looks hovered.
    void staleHoverClearsOnShow()
    {
        ChatHeader header(ChatHeader::Form::AppBar);
        header.setData(oneToOne());
        header.resize(1000, 64);
        header.show();
        QVERIFY(QTest::qWaitForWindowExposed(&header));
        // Moves the pointer to the corner of the header, away from the call button, so nothing
        // gives the button a genuine hover when the header is shown again.
        QCursor::setPos(header.mapToGlobal(QPoint(2, 2)));
        QToolButton *call = header.actionButton(Action::VoiceCall);
        // Sets the hover flag by hand, as if the leave event had never arrived while another page
        // covered the header.
        call->setAttribute(Qt::WA_UnderMouse, true);
        header.hide();
        header.show();
        QVERIFY(!call->testAttribute(Qt::WA_UnderMouse));
    }

    // Out of reach of the service the peer's presence is unknown: the status
    // line says so and nobody is shown online.
    void statusOverride()
    {
        ChatHeader header(ChatHeader::Form::AppBar);
        ChatHeaderData d = oneToOne();
        header.setData(d);
        // Baseline: the peer counts as online before the override. The status facts are not
        // touched afterwards, so the later change comes from the override alone.
        QVERIFY(header.statusOnline());
        d.statusOverride = QStringLiteral("Connecting\u2026");
        header.setData(d);
        QCOMPARE(header.statusText(), QStringLiteral("Connecting\u2026"));
        QVERIFY(!header.statusOnline());
        QVERIFY(!header.avatar()->online());
    }

    void titleTap_data()
    {
        QTest::addColumn<ChatHeaderData>("data");
        QTest::addColumn<bool>("compact");
        // The two numbers are how many times each signal is expected, so a row with 0 and 0 also
        // proves that the tap does nothing.
        QTest::addColumn<int>("profile");
        QTest::addColumn<int>("settings");

        QTest::newRow("1:1 opens the profile") << oneToOne() << false << 1 << 0;
        QTest::newRow("1:1 without peer opens nothing") << oneToOne(0) << false << 0 << 0;
        QTest::newRow("group opens settings") << group() << true << 0 << 1;
        QTest::newRow("channel opens nothing") << channelData(true) << false << 0 << 0;
        // The same group is used in both forms. In the pane the title gives way to the selection
        // count, so a tap must not open settings; the app bar keeps its title and the tap still
        // works.
        ChatHeaderData sel = group();
        sel.selectionMode = true;
        QTest::newRow("pane in selection mode opens nothing") << sel << true << 0 << 0;
        QTest::newRow("app bar in selection mode still opens") << sel << false << 0 << 1;
    }
    void titleTap()
    {
        QFETCH(ChatHeaderData, data);
        QFETCH(bool, compact);
        QFETCH(int, profile);
        QFETCH(int, settings);

        ChatHeader header(compact ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar);
        header.resize(600, 64);
        header.setData(data);
        header.show();
        QVERIFY(QTest::qWaitForWindowExposed(&header));
        QSignalSpy profileSpy(&header, &ChatHeader::peerProfileRequested);
        QSignalSpy settingsSpy(&header, &ChatHeader::groupSettingsRequested);
        QWidget *avatar = header.avatar();
        // The click goes to the avatar's parent, at the avatar's centre. geometry() is in the
        // parent's coordinates, so the point fits the widget that receives it, but it is only
        // right once the header has been laid out.
        QTest::mouseClick(avatar->parentWidget(), Qt::LeftButton, {}, avatar->geometry().center());
        QCOMPARE(profileSpy.size(), profile);
        QCOMPARE(settingsSpy.size(), settings);
    }

    void bottomBar_data()
    {
        QTest::addColumn<bool>("isChannel");
        QTest::addColumn<bool>("subscribed");
        QTest::addColumn<bool>("canPost");
        QTest::addColumn<ChatBottomBar>("expected");
        QTest::addColumn<QString>("text");

        // Before joining, the right to post makes no difference: this row and the next expect the
        // same Join bar. The right is looked at only after the user has joined.
        QTest::newRow("channel not joined") << true << false << true << ChatBottomBar::Join << "Join";
        QTest::newRow("channel not joined, no right") << true << false << false << ChatBottomBar::Join << "Join";
        QTest::newRow("joined, read-only")
            << true << true << false << ChatBottomBar::ReadOnly << "Only channel admins can post";
        QTest::newRow("joined, may post") << true << true << true << ChatBottomBar::Composer << "";
        // Outside channels only canPost matters. This row and the next give subscribed the
        // opposite value to canPost, so a mix-up of the two would fail.
        QTest::newRow("chat without the right") << false << true << false << ChatBottomBar::None << "";
        QTest::newRow("chat; subscribed means nothing") << false << false << true << ChatBottomBar::Composer << "";
    }
    void bottomBar()
    {
        QFETCH(bool, isChannel);
        QFETCH(bool, subscribed);
        QFETCH(bool, canPost);
        QFETCH(ChatBottomBar, expected);
        QFETCH(QString, text);

        const ChatBottomBar got = chatBottomBar(isChannel, subscribed, canPost);
        QCOMPARE(got, expected);
        // Composer and None do not use a JoinBar, so those rows end once the choice itself has
        // been checked.
        if (got != ChatBottomBar::Join && got != ChatBottomBar::ReadOnly)
            return;
        JoinBar bar;
        bar.setMode(got == ChatBottomBar::Join ? JoinBar::Mode::Join : JoinBar::Mode::ReadOnly);
        QCOMPARE(bar.text(), text);
        QSignalSpy join(&bar, &JoinBar::joinRequested);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        // The bar serves two modes: the join button shows only in Join mode, while read-only mode
        // leaves just the text. The bar must be shown first, or isVisible would be false in either
        // mode.
        QCOMPARE(bar.joinButton()->isVisible(), got == ChatBottomBar::Join);
        if (got == ChatBottomBar::Join) {
            QTest::mouseClick(bar.joinButton(), Qt::LeftButton);
            QCOMPARE(join.size(), 1);
        }
    }

    void replyBar_data()
    {
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");

        // This sender has both a name and a username, so the row can tell which one is preferred;
        // the second sender has no username and falls back to the name.
        const User named(UserData{.id = 3, .name = QStringLiteral("Ann Lee"), .username = QStringLiteral("ann")});
        const User plain(UserData{.id = 4, .name = QStringLiteral("Bob")});
        QTest::newRow("username wins") << message(QStringLiteral("hi there"), named) << "ann"
                                       << "hi there";
        QTest::newRow("name without username") << message(QStringLiteral("x"), plain) << "Bob"
                                               << "x";
        QTest::newRow("no sender") << message(QStringLiteral("x"), std::nullopt) << "Reply"
                                   << "x";
        // A body made only of white space would leave an empty line, so a placeholder word takes
        // its place.
        QTest::newRow("blank body") << message(QStringLiteral(" \n "), plain) << "Bob"
                                    << "Message";
        QTest::newRow("markup stays text") << message(QStringLiteral("<i>a</i>"), plain) << "Bob"
                                           << "<i>a</i>";
    }
    void replyBar()
    {
        QFETCH(ChatMessage, message);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);

        ReplyBar bar;
        // Only rows with a user expect the isolate. "Reply", used when there is no sender, is the
        // bar's own word and is compared as it is.
        bar.setMessage(message);
        // A sender's name is set apart in an isolate.
        QCOMPARE(bar.titleText(), message.user() ? DisplayText::isolated(title) : title);
        QCOMPARE(bar.subtitleText(), subtitle);
        for (const QLabel *l : bar.findChildren<QLabel *>())
            QCOMPARE(l->textFormat(), Qt::PlainText);
        QSignalSpy close(&bar, &ReplyBar::closeRequested);
        bar.findChild<QToolButton *>()->click();
        QCOMPARE(close.size(), 1);
    }

    // A long snippet is cut with an ellipsis on one line; the full text stays.
    void replyBarElides()
    {
        ReplyBar bar;
        // 300 wide letters cannot fit in a bar 240 pixels across, which forces the cut. The line
        // break adds a second case: it must not reach the shown text.
        const QString longBody = QString(300, QLatin1Char('w')) + QStringLiteral("\nsecond line");
        bar.setMessage(message(longBody, std::nullopt));
        bar.resize(240, 60);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        const QList<ChatElidedLabel *> labels = bar.findChildren<ChatElidedLabel *>();
        // Guards the index used next. The title label is expected first and the snippet second, in
        // the order findChildren returns them, so adding another elided label or changing their
        // order breaks this test.
        QCOMPARE(labels.size(), 2);
        const QString shown = labels.at(1)->shownText();
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(!shown.contains(QLatin1Char('\n')));
        // Eliding affects only what is painted. subtitleText still returns the whole body,
        // including the line break.
        QCOMPARE(bar.subtitleText(), longBody);
    }
};

// Supplies main() with an application object, which widgets need before they can be created. The
// moc include after it is required because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestChatHeader)
#include "test_chat_header.moc"
