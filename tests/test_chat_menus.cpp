// The conversation menus of the chat screen and the translation of its messages.
#include "support/test_requests.h"
#include "support/chat_harness.h"
#include "utils/display_text.h"
#include "support/test_env.h"
#include "seed_scale.h"

#include "widgets/navigator.h"
#include "widgets/snack_bar.h"
#include "providers/auth_provider.h"
#include "providers/chat_conversation_menu.h"
#include "providers/chat_screen_state.h"
#include "screens/chat_screen.h"
#include "screens/group_settings_screen.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_timeline.h"
#include "services/translation/translate_prefs.h"
#include "services/translation/translate_service.h"
#include "widgets/chat/chat_header.h"
#include "widgets/chat/join_bar.h"
#include "widgets/chat/language_sheet.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/chat/option_sheet.h"
#include "screens/peer_profile_sheet.h"
#include "widgets/anchored_popup.h"
#include "widgets/user_avatar.h"

#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>

#include <memory>

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Builds a message without a server, for the rows of translateText_data(). The id is fixed at 7
// because those rows read a single message at a time. With no name given, the attachment name
// stays unset, which differs from an empty name.
ChatMessage make(const QString &type, const QString &body, std::optional<QString> name = std::nullopt)
{
    ChatMessageData d;
    d.id = 7;
    d.type = type;
    d.body = body;
    d.attachmentName = std::move(name);
    // Image, voice, file and video messages get an attachment address. Text, location and call
    // messages go without one, since their whole content is in the body.
    if (type != QLatin1String("text") && type != QLatin1String("location") && type != QLatin1String("call"))
        d.attachmentUrl = QStringLiteral("/attachments/1/7");
    return ChatMessage(d);
}

// The sheet of this kind the screen opened last.
OptionSheet *openSheet(QWidget *screen, const QString &kind)
{
    // Finds the sheet by its sheetKind property and gives null when no visible one matches. It
    // does not wait, so the caller must already have made the screen open the sheet. Visibility
    // matters because a sheet closed earlier may still be a child of the screen, as after the
    // first pass of muteThenUnmute(). Among several visible matches the last one in child order
    // wins.
    OptionSheet *found = nullptr;
    for (OptionSheet *s : screen->findChildren<OptionSheet *>()) {
        if (s->property("sheetKind").toString() == kind && s->isVisible())
            found = s;
    }
    return found;
}

// Presses the accept button of the confirmation once it exists, and returns false if none appears
// within three seconds. A caller that cares about the wording passes a string to receive the
// question.
bool acceptConfirmation(QWidget *screen, QString *text = nullptr)
{
    QDialog *dialog = nullptr;
    // The assignment inside the condition is intended: the pointer found is both kept for the
    // lines below and used as the result of the wait. The wait runs the event loop, so a dialog
    // opened from a queued call is found too.
    if (!QTest::qWaitFor([&] { return (dialog = screen->findChild<QDialog *>(QStringLiteral("confirmDialog"))); },
                         3000))
        return false;
    // The text has to be read before the click, because accepting may close the dialog and take
    // its label along.
    if (text)
        *text = dialog->findChild<QLabel *>(QStringLiteral("confirmText"))->text();
    dialog->findChild<QPushButton *>(QStringLiteral("confirmAccept"))->click();
    return true;
}
} // namespace

// Drives the real chat screen against an in-process DevService and checks both what the screen
// shows and what the service stored or was asked. One service and one signed-in session serve the
// whole run, while Qt Test calls init() and cleanup() around each data row. Conversations pile up
// on the service, so the tests create their own and address them by id. Most steps follow one
// path: openChannel() or openChat() gives a loaded screen, a header signal or a direct call opens
// a menu, and waiting checks follow the reply back into the screen state.
class ChatMenusTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The order matters: the demo accounts must exist before their ids are looked up, and
        // Alice's id is needed to sign in.
        DevService &s = m_env.server();
        s.seedDemo();
        // The lookups give optionals that are dereferenced unchecked, so this relies on seedDemo()
        // having created both logins.
        m_alice = *s.userIdByLogin("alice");
        m_bob = *s.userIdByLogin("bob");
        m_h.signIn(QStringLiteral("alice"), m_alice);
    }

    void cleanupTestCase() { m_h.tearDown(); }

    void init()
    {
        // Faults without once() stay in force until cleared here, such as the failing clear in
        // failedClearReloads(). The translation settings and cache are static and outlive a screen
        // as well. A line left in the cache could be shown without a request, which would upset
        // the request counts of the translation tests.
        m_env.server().http().clearFaults();
        TranslatePrefs::setAutoEnabled(false);
        TranslatePrefs::setTargetCode(QStringLiteral("en"));
        TranslateService::clearCache();
        m_h.showWindow();
    }

    void cleanup() { m_h.closeWindow(); }

    // The creator sees only the mute row; other subscribers may leave too.
    void channelSheetRows_data()
    {
        QTest::addColumn<bool>("owner");
        QTest::addColumn<bool>("subscribed");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("owner") << true << true << false << QStringList{"Mute"};
        QTest::newRow("subscriber") << false << true << false << QStringList{"Mute", "Leave channel"};
        QTest::newRow("muted subscriber") << false << true << true << QStringList{"Unmute", "Leave channel"};
        // The empty list still requires a sheet: channelSheetRows() checks that one is open before
        // it compares the labels.
        QTest::newRow("not subscribed") << false << false << false << QStringList{};
    }
    void channelSheetRows()
    {
        QFETCH(bool, owner);
        QFETCH(bool, subscribed);
        QFETCH(bool, muted);
        QFETCH(QStringList, rows);
        ChatScreen *screen = openChannel(owner, subscribed, muted, false);
        // Ownership is worked out by the menu from the facts openChannel() passed in, so this
        // confirms the set-up before the rows are judged.
        QCOMPARE(screen->state()->menu()->isChannelOwner(), owner);
        // Emitting the header's signal takes the place of a click on its button. The sheet is
        // looked up straight afterwards, so it has to open within the emission.
        Q_EMIT screen->header()->channelMenuRequested();
        OptionSheet *sheet = openSheet(screen, QStringLiteral("channel"));
        QVERIFY(sheet);
        QCOMPARE(sheet->rowLabels(), rows);
    }

    // Runs both directions on one open screen, so the second pass depends on the first. With i = 0
    // the row is "Mute" and the flag must become true; with i = 1 the reopened menu must offer
    // "Unmute" and the flag must go back to false.
    void muteThenUnmute()
    {
        ChatScreen *screen = openChannel(false, true, false, false);
        const QStringList expected{QStringLiteral("Channel muted"), QStringLiteral("Channel unmuted")};
        const QStringList rows{QStringLiteral("Mute"), QStringLiteral("Unmute")};
        for (int i = 0; i < 2; ++i) {
            screen->showChannelMenu();
            OptionSheet *sheet = openSheet(screen, QStringLiteral("channel"));
            QVERIFY(sheet);
            QVERIFY(sheet->trigger(rows[i]));
            // There may be no snack bar yet, hence the null check before its text. On the second
            // pass the old "Channel muted" bar may still be up, so the wait is for the exact text
            // and not just for a bar.
            QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(screen) && SnackBar::current(screen)->text() == expected[i],
                                     3000);
            QCOMPARE(screen->state()->conversation().facts().notificationsMuted, i == 0);
        }
    }

    // Leaving: the pane keeps the chat open with the join bar, the page closes.
    void leaveChannel_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::newRow("pushed page") << false;
        QTest::newRow("home pane") << true;
    }
    void leaveChannel()
    {
        QFETCH(bool, embedded);
        ChatScreen *screen = openChannel(false, true, false, embedded);
        QPointer<ChatScreen> guard(screen);
        // The id is taken now because the pushed page closes after leaving, and the screen may not
        // be readable by then.
        const qint64 channel = screen->state()->conversation().conversationId();
        screen->showChannelMenu();
        QVERIFY(openSheet(screen, QStringLiteral("channel"))->trigger(QStringLiteral("Leave channel")));
        QVERIFY(acceptConfirmation(screen));
        // The service's own member list is checked first, so the screen checks below start from a
        // leave that really took place.
        QTRY_VERIFY_WITH_TIMEOUT(!m_env.server().chat.conversations[channel].members.contains(m_alice), 3000);
        if (embedded) {
            QTRY_VERIFY_WITH_TIMEOUT(!screen->state()->conversation().facts().subscribed, 3000);
            QTRY_VERIFY(screen->joinBar()->isVisible());
            QCOMPARE(screen->joinBar()->mode(), JoinBar::Mode::Join);
            QCOMPARE(m_h.navigator()->top(), screen);
        } else {
            // The pointer is only compared here, never followed, as the page may already be
            // deleted. A depth of 1 then means that just the root page is left.
            QTRY_VERIFY_WITH_TIMEOUT(m_h.navigator()->top() != screen, 3000);
            QCOMPARE(m_h.navigator()->depth(), 1);
        }
    }

    // Blocking: "User blocked" in both forms; only the page closes; the home
    // list drops the chat at its next reload. The question names the peer
    // in a line or two, whatever the length of the name.
    void blockPeer_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("name");
        QTest::newRow("pushed page") << false << "frank"
                                     << "FRANK";
        QTest::newRow("home pane") << true << "erin"
                                   << "ERIN";
        // 10 << 20 is 10,485,760, far beyond the 40 characters that blockPeer() compares, so this
        // row shows that the question is cut short.
        QTest::newRow("a name of megabytes") << false << "gina" << hugeText(10 << 20);
    }
    void blockPeer()
    {
        QFETCH(bool, embedded);
        QFETCH(QString, login);
        QFETCH(QString, name);
        DevService &s = m_env.server();
        const qint64 peer = s.addUser(login, login + "@demo.test", kPassword, name);
        const qint64 conv = s.chat.addConversation({m_alice, peer});
        s.chat.addMessage(conv, peer, QStringLiteral("hey"));
        // Asks the service for Alice's list anew at each call, so the answer does not depend on
        // what the open screen remembers.
        const auto listed = [&] {
            const QList<Conversation> list = await(m_chat->conversations(testRequests()));
            return std::any_of(list.cbegin(), list.cend(), [&](const Conversation &c) { return c.id() == conv; });
        };
        // Without this check the final one could pass for a chat that had never been listed at
        // all.
        QVERIFY(listed());
        ChatScreen *screen = openChat(conv, embedded);
        // The position checks below need a settled layout, so the menu is opened only after the
        // first scroll is done.
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        Q_EMIT screen->header()->safetyRequested();
        OptionSheet *sheet = openSheet(screen, QStringLiteral("safety"));
        QVERIFY(sheet);
        QCOMPARE(sheet->rowLabels(), (QStringList{"Report user", "Block user"}));
        // Right under the safety button and inside the chat, not over the list.
        const QWidget *button = screen->header()->actionButton(ChatHeaderAction::Safety);
        QVERIFY(button);
        // The button's position is relative to its parent, so it is mapped to screen coordinates,
        // the ones the sheet's geometry is compared in.
        const QRect b(button->mapToGlobal(QPoint(0, 0)), button->size());
        QVERIFY(AnchoredPopup::visibleArea(screen).contains(sheet->geometry()));
        // QRect::bottom() is the last row inside the rectangle, top + height - 1. For a button at
        // 10 with height 32 it is 41, so the first free row is 42 and the sheet starts at 42 plus
        // the gap. The right edges below need no such correction, because both follow the same
        // convention.
        QCOMPARE(sheet->geometry().top(), b.bottom() + 1 + AnchoredPopup::kGap);
        QCOMPARE(sheet->geometry().right(), b.right());
        QVERIFY(sheet->trigger(QStringLiteral("Block user")));
        QString question;
        QVERIFY(acceptConfirmation(screen, &question));
        const QString rest = QStringLiteral("? Their chat will disappear from your list and we will review for abuse.");
        QCOMPARE(question,
                 QStringLiteral("Block ") + DisplayText::inlineName(screen->state()->conversation().facts().title) + rest);
        // The comparison above uses the same shortening function as the expected text, so this one
        // checks the wording on its own: after "Block " come the Unicode isolate mark U+2068 and
        // the start of the name. For "FRANK" min(5, 40) takes the whole name, for the huge one its
        // first 40 characters.
        QVERIFY(question.startsWith(QStringLiteral("Block \u2068") + name.first(std::min<qsizetype>(name.size(), 40))));
        // The 6 is the length of "Block ". The 3 leaves room beyond the name's own limit, for
        // instance for the isolate mark checked above.
        QVERIFY(question.size() <= 6 + DisplayText::kInlineChars + 3 + rest.size());
        QTRY_VERIFY_WITH_TIMEOUT(s.isBlocked(m_alice, peer), 3000);
        // The bar is looked up on the window and not on the screen, because the pushed page goes
        // away and the message must outlive it.
        QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(m_h.window())
                                     && SnackBar::current(m_h.window())->text() == QStringLiteral("User blocked"),
                                 3000);
        if (embedded)
            QCOMPARE(m_h.navigator()->top(), screen);
        else
            QTRY_COMPARE(m_h.navigator()->depth(), 1);
        QVERIFY(!listed());
    }

    // Only a group renames, and a blank name sends nothing.
    void renameBlankSendsNothing()
    {
        DevService &s = m_env.server();
        const qint64 group = s.chat.addConversation({m_alice, m_bob}, QStringLiteral("group"), QStringLiteral("Crew"));
        ChatScreen *screen = openChat(group, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->conversation().facts().isGroup, 5000);
        const QString path = QStringLiteral("/api/groups/%1").arg(group);
        // Calls the menu directly, past the dialog, so the blank name is refused there and not
        // merely by the input field. Awaiting the result makes sure a request would have been
        // recorded before the next line looks for it.
        await(screen->state()->menu()->renameGroup(QStringLiteral("   ")));
        QVERIFY(s.http().requestsTo("PATCH", path).isEmpty());
        // The dialog starts from the title, takes at most 100 characters and
        // sends the trimmed name.
        Q_EMIT screen->header()->renameGroupRequested();
        QDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = screen->findChild<QDialog *>(QStringLiteral("renameGroupDialog"))), 3000);
        auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("groupNameField"));
        QCOMPARE(field->text(), QStringLiteral("Crew"));
        field->clear();
        // 101 key presses against a limit of 100: the last one must be ignored. Key events are
        // used so that the field handles them as typing.
        QTest::keyClicks(field, QString(101, QLatin1Char('x')));
        QCOMPARE(field->text().size(), 100);
        field->setText(QStringLiteral("  Crew 2 "));
        dialog->findChild<QPushButton *>(QStringLiteral("renameSave"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(screen->state()->conversation().facts().title, QStringLiteral("Crew 2"), 3000);
        // Exactly one request on this path also shows that the blank attempt further up left none
        // behind.
        QCOMPARE(s.http().requestsTo("PATCH", path).size(), 1);
        QCOMPARE(QJsonDocument::fromJson(s.http().requestsTo("PATCH", path).constFirst().body).object().value("name"),
                 QJsonValue(QStringLiteral("Crew 2")));
    }

    // A failed clear says why and reloads what it had taken out of the list.
    void failedClearReloads()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        s.chat.addMessage(conv, m_bob, QStringLiteral("keep me"));
        ChatScreen *screen = openChat(conv, false);
        // The message must be on screen before the clear, otherwise its return at the end would
        // mean nothing.
        QTRY_COMPARE_WITH_TIMEOUT(screen->state()->conversation().timeline().messages().size(), 1, 5000);
        // Only the clear request fails. Loading messages still works, which the reload afterwards
        // depends on.
        s.http().setFault("POST", QStringLiteral("/api/conversations/%1/clear").arg(conv), DevFault::withStatus(500));
        Q_EMIT screen->header()->clearHistoryRequested();
        QString question;
        QVERIFY(acceptConfirmation(screen, &question));
        QCOMPARE(question,
                 QStringLiteral("This permanently deletes all messages and files in this chat for everyone."));
        // The expected text is the error message that comes with the scripted status 500, so the
        // screen must pass on the service's reason and not a wording of its own.
        QTRY_VERIFY_WITH_TIMEOUT(
            SnackBar::current(screen) && SnackBar::current(screen)->text() == QStringLiteral("Scripted failure"), 3000);
        // The reload is a further request, so the message may come back some time after the snack
        // bar appears.
        QTRY_COMPARE_WITH_TIMEOUT(screen->state()->conversation().timeline().messages().size(), 1, 5000);
    }

    // The settings page opens with the chat's title and loads the group.
    // Once it closes the chat shows the group the page last had from the
    // service without asking for it again; only when the page has none
    // does the chat fetch it.
    void groupSettingsRefreshes_data()
    {
        QTest::addColumn<bool>("pageLoadFails");
        QTest::addColumn<int>("fetches");
        // Here the single fetch is the page's own load. In the other row the page's failed request
        // counts as one and the chat's fetch after closing as the second.
        QTest::newRow("page loaded the group") << false << 1;
        QTest::newRow("page failed to load it") << true << 2;
    }

    void groupSettingsRefreshes()
    {
        QFETCH(bool, pageLoadFails);
        QFETCH(int, fetches);
        DevService &s = m_env.server();
        const qint64 group = s.chat.addConversation({m_alice, m_bob}, QStringLiteral("group"), QStringLiteral("Band"));
        const QString groupPath = QStringLiteral("/api/groups/%1").arg(group);
        ChatScreen *screen = openChat(group, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->conversation().facts().isGroup, 5000);
        // once() limits the failure to the page's request, so the chat's later fetch gets through.
        // In the other row the group is renamed on the service behind the chat's back, so the new
        // title can only reach the chat by way of the page's load.
        if (pageLoadFails)
            s.http().setFault("GET", groupPath, DevFault::withStatus(500).once());
        else
            s.chat.conversations[group].name = QStringLiteral("Band 2");
        Q_EMIT screen->header()->groupSettingsRequested();
        QWidget *page = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (page = m_h.navigator()->top()) && page->objectName() == QStringLiteral("groupSettingsPage"), 3000);
        // The page shows the title it was opened with, still "Band", even in the row where the
        // service already says "Band 2". This is therefore checked before waiting for the load to
        // finish.
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("groupSettingsTitle"))->text(),
                 DisplayText::isolated("Band"));
        // The real settings page, with the group's members once loaded.
        auto *settings = qobject_cast<GroupSettingsScreen *>(page);
        QVERIFY(settings);
        QTRY_VERIFY_WITH_TIMEOUT(!settings->loading(), 3000);
        if (pageLoadFails) {
            QVERIFY(!settings->errorShown().isEmpty());
            // The service is renamed only after the page has failed, so "Band 2" can then come
            // only from a fetch made later.
            s.chat.conversations[group].name = QStringLiteral("Band 2");
        } else {
            QCOMPARE(settings->group()->id(), group);
            QCOMPARE(settings->membersHeading()->text(), QStringLiteral("Members (2)"));
        }
        QVERIFY(m_h.navigator()->pop());
        QTRY_COMPARE_WITH_TIMEOUT(screen->state()->conversation().facts().title, QStringLiteral("Band 2"), 3000);
        // Gives an unwanted extra fetch time to turn up before the requests are counted. The path
        // contains the group's id, so requests of other tests do not add to the count.
        QTest::qWait(100);
        QCOMPARE(s.http().requestsTo("GET", groupPath).size(), fetches);
    }

    // Joining from the join bar; a reply without a member count keeps the shown one.
    void joinKeepsCountWithoutOne()
    {
        ChatScreen *screen = openChannel(false, false, false, false);
        // Kept as an optional, so the comparison at the end also covers the case where no count
        // was known: it must then still be unknown.
        const std::optional<qint64> before = screen->state()->conversation().facts().memberCount;
        const qint64 channel = screen->state()->conversation().conversationId();
        // The reply leaves out the member count on purpose. It also sets notifications_muted to
        // true while the channel was opened unmuted, so the changed flag shows that the reply was
        // really applied.
        const QJsonObject reply{{"conversation", QJsonObject{{"id", channel},
                                                             {"type", "channel"},
                                                             {"name", "News"},
                                                             {"can_post", false},
                                                             {"notifications_muted", true}}}};
        // The fault mechanism serves as a scripted answer here: status 200 with this body, for one
        // request only.
        m_env.server().http().setFault("POST", QStringLiteral("/api/channels/%1/subscribe").arg(channel),
                                       DevFault::withStatus(200, QJsonDocument(reply).toJson()).once());
        // The scripted reply stores nothing, and a non-member may read a
        // channel: hold the polls so only the join reply speaks.
        m_env.server().http().setFault("GET", QStringLiteral("/api/conversations/%1/messages").arg(channel),
                                       DevFault::hang());
        QTest::qWait(700); // a poll already out has answered
        QVERIFY(screen->joinBar()->isVisible());
        screen->joinBar()->joinButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->conversation().facts().subscribed, 3000);
        QVERIFY(screen->state()->conversation().facts().notificationsMuted);
        QCOMPARE(screen->state()->conversation().facts().memberCount, before);
    }

    // The peer's profile: "Hidden" for what is missing, the phone when
    // there is no mobile number; nothing opens in a channel.
    void profileRows_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("mobile");
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("emailShown");
        QTest::addColumn<QString>("mobileShown");
        QTest::newRow("all there") << " a@b.c "
                                   << " +1 555 "
                                   << "+2 666"
                                   << "a@b.c"
                                   << "+1 555";
        // With no mobile number the phone takes its place in the mobile line. In the row above
        // both are present and the mobile number wins.
        QTest::newRow("phone only") << ""
                                    << ""
                                    << "+2 666"
                                    << "Hidden"
                                    << "+2 666";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "Hidden"
                                 << "Hidden";
    }
    void profileRows()
    {
        QFETCH(QString, email);
        QFETCH(QString, mobile);
        QFETCH(QString, phone);
        QFETCH(QString, emailShown);
        QFETCH(QString, mobileShown);
        UserData d;
        d.id = 5;
        d.name = QStringLiteral("Pat");
        // A missing email is passed as an empty string, while an empty mobile or phone column
        // leaves the optional unset. Both forms of "missing" must lead to "Hidden".
        d.email = email;
        if (!mobile.isEmpty())
            d.mobile = mobile;
        if (!phone.isEmpty())
            d.phone = phone;
        const User u(d);
        QCOMPARE(PeerProfileSheet::emailValue(u), emailShown);
        QCOMPARE(PeerProfileSheet::mobileValue(u), mobileShown);
    }
    void profileSheetOpensForPeerOnly()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        // Premium status is written straight into the service's user record, with an expiry 30
        // days after the service's own clock so that it counts as current.
        s.users[m_bob].isPremium = true;
        s.users[m_bob].premiumExpiresAt = s.now().addDays(30);
        ChatScreen *screen = openChat(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        Q_EMIT screen->header()->peerProfileRequested();
        PeerProfileSheet *sheet = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((sheet = screen->findChild<PeerProfileSheet *>()), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(sheet->phase(), PeerProfileSheet::Phase::Shown, 3000);
        QCOMPARE(sheet->nameText(), "@" + DisplayText::isolated("bob"));
        // The premium mark belongs to the chat's facts and not to the card, and it may arrive
        // later than the card's own data.
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->conversation().facts().peerIsPremium, 3000);
        sheet->reject();
        // Bob is shared by all tests, so his premium status is taken back here.
        s.users[m_bob].isPremium = false;

        // Bob is a member of this channel, yet asking for a peer profile must open nothing.
        ChatScreen *channel = openChannel(false, true, false, false);
        channel->openPeerProfile();
        QVERIFY(!channel->findChild<PeerProfileSheet *>());
    }

    // The card and the header show one presence: the chat's, as the polls
    // report it, also when it changes while the card is open.
    void profileSheetFollowsTheHeadersPresence()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        // Being seen at this very moment makes Bob online, and moving the time back by 3600
        // seconds, one hour, further down makes him offline. No signal is sent: the screen has to
        // find out by polling.
        s.users[m_bob].lastSeen = s.now();
        ChatScreen *screen = openChat(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->header()->statusOnline(), 5000);
        Q_EMIT screen->header()->peerProfileRequested();
        PeerProfileSheet *sheet = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((sheet = screen->findChild<PeerProfileSheet *>()), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(sheet->phase(), PeerProfileSheet::Phase::Shown, 3000);
        UserAvatar *avatar = sheet->findChild<UserAvatar *>();
        QVERIFY(avatar);
        QVERIFY(avatar->showPresence());
        QVERIFY(avatar->online());

        s.users[m_bob].lastSeen = s.now().addSecs(-3600);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->header()->statusOnline(), 5000);
        // There is no waiting here on purpose. Once the header has changed, the card must already
        // agree, which holds only if both follow the same state.
        QVERIFY(!avatar->online());
        sheet->reject();
    }

    // The text a message offers for translation.
    void translateText_data()
    {
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QString>("text");
        QTest::newRow("text trimmed") << make("text", "  hello  ") << "hello";
        QTest::newRow("blank text") << make("text", " \n ") << "";
        QTest::newRow("image caption") << make("image", " Sunset ", QString("a.jpg")) << "Sunset";
        // A body equal to the attachment's name is no caption, so nothing is offered. The row
        // above differs only in having a body of its own, " Sunset ", which comes back trimmed.
        QTest::newRow("image named after its file") << make("image", "a.jpg", QString("a.jpg")) << "";
        QTest::newRow("voice") << make("voice", "words") << "";
        QTest::newRow("file") << make("file", "report.pdf", QString("report.pdf")) << "";
        // Neither this row nor the voice row has an attachment name to match, so it is the type
        // that rules the text out.
        QTest::newRow("video") << make("video", "clip") << "";
        QTest::newRow("location") << make("location", "{\"lat\":1,\"lng\":2}") << "";
        QTest::newRow("call") << make("call", "Missed call") << "";
    }
    void translateText()
    {
        QFETCH(ChatMessage, message);
        QFETCH(QString, text);
        QCOMPARE(ChatScreenState::messageTranslateText(message), text);
    }

    // A reply made for a language (or switch state) that is no longer the
    // chosen one never shows; the message is asked again in the new language.
    // Blank texts are never sent.
    void staleTranslationDropped_data()
    {
        QTest::addColumn<bool>("switchOff");
        QTest::newRow("language changed mid-request") << false;
        QTest::newRow("switched off mid-request") << true;
    }
    void staleTranslationDropped()
    {
        QFETCH(bool, switchOff);
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        s.chat.addMessage(conv, m_bob, QStringLiteral("hello"));
        s.chat.addMessage(conv, m_bob, QStringLiteral("   "));
        s.chat.addMessage(conv, m_bob, QStringLiteral("world"));
        // Settings, delay and the cleared request list must be in place before the chat opens,
        // because opening it already starts the translations. The 400 ms delay keeps the German
        // requests under way while the setting is changed.
        TranslatePrefs::setAutoEnabled(true);
        TranslatePrefs::setTargetCode(QStringLiteral("de"));
        s.http().setFault("POST", QStringLiteral("/api/translate"), DevFault::delay(400));
        s.http().clearRequests();

        ChatScreen *screen = openChat(conv, false);
        ChatScreenState *state = screen->state();
        QStringList shownLines;
        // Collects the lines shown at each change and not just at the end, so that a German line
        // visible for a moment is caught as well.
        connect(state, &ChatScreenState::changed, this, [&] {
            for (const QString &line : state->translations())
                shownLines.append(line);
        });
        // Two of the three messages are being translated; the one made of blanks is left out.
        QTRY_COMPARE_WITH_TIMEOUT(state->translating().size(), 2, 5000);
        if (switchOff)
            TranslatePrefs::setAutoEnabled(false);
        else
            TranslatePrefs::setTargetCode(QStringLiteral("fr"));
        // Makes the state take up the changed settings at once, while the first replies are still
        // held back.
        state->syncTranslatePrefs();

        if (switchOff) {
            QTRY_VERIFY_WITH_TIMEOUT(state->translating().isEmpty(), 5000);
            // 600 ms is longer than the 400 ms delay, so a late German reply would have arrived by
            // now and shown up if it were not dropped.
            QTest::qWait(600);
            QVERIFY(state->translations().isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(state->translations().size(), 2, 5000);
            for (const QString &line : state->translations())
                QVERIFY2(line.startsWith(QStringLiteral("French: [fr] ")), qPrintable(line));
        }
        for (const QString &line : std::as_const(shownLines))
            QVERIFY2(!line.startsWith(QStringLiteral("German")), qPrintable(line));

        const QList<DevRequest> sent = s.http().requestsTo("POST", QStringLiteral("/api/translate"));
        QStringList targets;
        for (const DevRequest &r : sent) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            QVERIFY(!body.value(QStringLiteral("text")).toString().trimmed().isEmpty());
            targets.append(body.value(QStringLiteral("target")).toString());
        }
        // Sorted because the order of the requests is not part of what is checked. Two texts give
        // "de" twice; the change of language asks for both again and adds "fr" twice, while
        // switching off adds none.
        targets.sort();
        if (switchOff)
            QCOMPARE(targets, (QStringList{"de", "de"}));
        else
            QCOMPARE(targets, (QStringList{"de", "de", "fr", "fr"}));
    }

    // A long chat already in memory asks translations only for the rows on
    // screen and near them, and for older ones when they are scrolled to.
    // Lines that arrive together are shown by a few rebuilds, not one each.
    void translationsFollowTheView()
    {
        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        for (int i = 0; i < 300; ++i)
            s.chat.addMessage(conv, m_bob, QStringLiteral("line %1").arg(i));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QList<ChatMessage> history;
        // Turns the service's records into client messages as Alice would receive them, by way of
        // the same JSON, so that the local store can be filled without loading page after page.
        for (const DevChatMessage &m : s.chat.messages.value(conv))
            history.append(ChatMessage::fromJson(s.chat.messageJson(m, m_alice), now));
        await(m_chat->conversations(testRequests()));
        m_chat->cacheMessages(conv, history);
        TranslatePrefs::setAutoEnabled(true);
        TranslatePrefs::setTargetCode(QStringLiteral("de"));
        s.http().clearRequests();

        ChatScreen *screen = openChat(conv, false);
        ChatScreenState *state = screen->state();
        // All 300 messages are in the timeline right after opening. The limits below therefore
        // measure the choice by view and not a short history.
        QCOMPARE(state->conversation().timeline().messages().size(), history.size());
        int rebuilds = 0;
        connect(state, &ChatScreenState::changed, screen, [&] { ++rebuilds; });
        const qint64 newest = history.last().id();
        const qint64 oldest = history.first().id();
        QTRY_VERIFY_WITH_TIMEOUT(state->translations().contains(newest), 5000);
        // The translating set can be empty between two batches. The pause lets a following batch
        // start, so the wait after it sees the real end.
        QTest::qWait(400);
        QTRY_VERIFY_WITH_TIMEOUT(state->translating().isEmpty(), 5000);
        const auto sent = [&] { return int(s.http().requestsTo("POST", QStringLiteral("/api/translate")).size()); };
        const int first = sent();
        QVERIFY2(first >= 10 && first <= 60, qPrintable(QString::number(first)));
        // Each request must have led to exactly one shown line, so no text was asked twice and no
        // reply was lost.
        QCOMPARE(int(state->translations().size()), first);
        QVERIFY(!state->translations().contains(oldest));
        // Allows fewer than one rebuild for every two lines: with 20 lines at most 9 rebuilds
        // pass.
        QVERIFY2(rebuilds * 2 < first, qPrintable(QString::number(rebuilds)));

        // Jumps straight to the top, which brings the oldest message into view without stopping at
        // the rows in between.
        screen->messageList()->verticalScrollBar()->setValue(0);
        QTRY_VERIFY_WITH_TIMEOUT(state->translations().contains(oldest), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(state->translating().isEmpty(), 5000);
        // The jump asked for the rows at the top, none of those passed over.
        QVERIFY2(sent() < int(history.size()) / 2, qPrintable(QString::number(sent())));
        QVERIFY(state->translations().value(oldest).startsWith(QStringLiteral("German: [de] ")));
    }

    // The picker marks the current language; choosing one turns the switch on
    // for the whole client.
    void languagePicker()
    {
        // A code that is not in the list falls back to English as the marked row. No screen is
        // needed for this part.
        LanguageSheet unknown(QStringLiteral("xx"));
        QCOMPARE(unknown.checkedCode(), QStringLiteral("en"));
        QCOMPARE(unknown.rowLabels().size(), 15);

        DevService &s = m_env.server();
        const qint64 conv = s.chat.addConversation({m_alice, m_bob});
        s.chat.addMessage(conv, m_bob, QStringLiteral("hello"));
        ChatScreen *screen = openChat(conv, false);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);
        screen->openTranslateLanguagePicker();
        LanguageSheet *sheet = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((sheet = screen->findChild<LanguageSheet *>()), 3000);
        QCOMPARE(sheet->checkedCode(), QStringLiteral("en"));
        // init() left the switch off and the language at English, so both checks below can pass
        // only through this choice. The message already on screen must then be translated without
        // reopening the chat.
        QVERIFY(sheet->choose(QStringLiteral("es")));
        QTRY_VERIFY_WITH_TIMEOUT(TranslatePrefs::isAutoEnabled(), 3000);
        QCOMPARE(TranslatePrefs::targetCode(), QStringLiteral("es"));
        QTRY_COMPARE_WITH_TIMEOUT(screen->state()->translations().size(), 1, 5000);
        QVERIFY(screen->state()->translations().constBegin().value().startsWith(QStringLiteral("Spanish: ")));
    }

private:
    // Opens a channel as Alice sees it in the wanted role. Bob is a member in each case. Alice is
    // listed first as owner, after Bob as subscriber, and not at all otherwise.
    ChatScreen *openChannel(bool owner, bool subscribed, bool muted, bool embedded)
    {
        DevService &s = m_env.server();
        QList<qint64> members{m_bob};
        if (owner)
            members = {m_alice, m_bob};
        else if (subscribed)
            members.append(m_alice);
        const qint64 channel = s.chat.addConversation(members, QStringLiteral("channel"), QStringLiteral("News"));
        // The mute state is set on the service and again in the facts below, so that a later
        // answer from the service does not contradict what the screen started with.
        s.chat.conversations[channel].muted.insert(m_alice, muted);
        ChatScreenArgs a;
        a.conversationId = channel;
        a.facts.title = QStringLiteral("News");
        a.facts.isChannel = true;
        a.facts.subscribed = subscribed;
        a.facts.notificationsMuted = muted;
        a.facts.canPost = owner;
        // The creator is read back from the service, so the menu's owner check works with the
        // stored value and not with one made up here.
        a.facts.createdBy = s.chat.conversations[channel].createdBy;
        a.embedded = embedded;
        return openWith(a);
    }
    // Opens a chat from Alice's freshly fetched list, so the screen starts with the facts the
    // client would have. The conversation must be in that list; otherwise the screen is opened
    // with an empty Conversation.
    ChatScreen *openChat(qint64 conv, bool embedded)
    {
        const QList<Conversation> list = await(m_chat->conversations(testRequests()));
        Conversation c;
        for (const Conversation &x : list) {
            if (x.id() == conv)
                c = x;
        }
        return openWith(ChatScreenArgs::fromConversation(c, m_alice, embedded));
    }
    ChatScreen *openWith(ChatScreenArgs args)
    {
        ChatScreen *screen = m_h.open(std::move(args));
        // A chat that loads too slowly gives only a warning, and the screen is returned all the
        // same. The test's own checks then decide whether it fails.
        if (!QTest::qWaitFor([&] { return !screen->state()->loading(); }, 3000))
            qWarning("the chat was still loading after 3 s");
        return screen;
    }

    // The order of these members matters: m_chat is initialised from m_h and must come after it.
    // Members are destroyed in reverse, so the environment outlives the harness.
    TestEnv m_env;
    ChatScreenHarness m_h;
    // Points into the harness's session object, so it is valid only while m_h keeps that same
    // object.
    ChatService *const m_chat = &m_h.session->chat;
    qint64 m_alice = 0;
    qint64 m_bob = 0;
};

// Provides main() with the application object the widgets need. The .moc file is included because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(ChatMenusTest)
#include "test_chat_menus.moc"
