// The message actions sheet, reactions and the deletion of the selection.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "screens/app_context.h"
#include "widgets/navigator.h"
#include "widgets/snack_bar.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "providers/chat_message_actions.h"
#include "providers/chat_screen_state.h"
#include "screens/chat_screen.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "widgets/chat/chat_header.h"
#include "theme/app_theme.h"
#include "widgets/chat/message_actions_sheet.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/chat/option_sheet.h"

#include <QDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <memory>

namespace {
// The screen test alone uses this, for a full login through AuthProvider. The fixture takes its
// token straight from the dev server instead.
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Builds a message from user 2 in conversation 1 without any server. The default id 42 counts as
// sent; callers pass a negative id to get a message that is still local.
ChatMessage make(const QString &type, const QString &body, std::optional<QString> url = std::nullopt,
                 std::optional<QString> mime = std::nullopt, qint64 id = 42)
{
    ChatMessageData d;
    d.id = id;
    d.conversationId = 1;
    d.userId = 2;
    d.type = type;
    d.body = body;
    d.attachmentUrl = std::move(url);
    d.attachmentMime = std::move(mime);
    // The name follows the url: with no url the message has neither, which is what the "file
    // without url" row relies on.
    if (d.attachmentUrl)
        d.attachmentName = QStringLiteral("thing.bin");
    return ChatMessage(d);
}

// Keeps the list's order, so comparing two results checks the position of messages as well as
// their presence.
QList<qint64> idsOf(const QList<ChatMessage> &list)
{
    QList<qint64> out;
    for (const ChatMessage &m : list)
        out.append(m.id());
    return out;
}
} // namespace

// The demo data with alice signed in; `conv` is her chat with carol.
struct ActionsFixture {
    // Members are built in this order and destroyed in reverse: chat takes the address of api, and
    // state takes the address of chat, so each must be declared after what it points to.
    TestEnv env;
    TempChatStore docs;
    ApiClient api;
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    // Zero means not found. The constructor fills these from the demo data, and open() later
    // passes carol as the chat's peer.
    qint64 alice = 0, carol = 0, conv = 0, group = 0;
    std::unique_ptr<ChatScreenState> state;
    // Each confirmation the state asks for is recorded here and answered with `answer`, so no
    // dialog is needed. A test sets `answer` before the deletion it starts.
    QList<ConfirmSpec> asked;
    bool answer = true;

    // Seeds the server, looks up the ids, signs alice in and loads her conversations. The token
    // must be set before the chat calls are made on her behalf.
    ActionsFixture()
    {
        DevService &s = env.server();
        s.seedDemo();
        // The optional is dereferenced unchecked, so the demo data has to contain both logins.
        alice = *s.userIdByLogin("alice");
        carol = *s.userIdByLogin("carol");
        for (const DevConversation &c : std::as_const(s.chat.conversations)) {
            // The loop doesn't stop at a match. If several chats fit, the last one wins, and the
            // same holds for the group below.
            if (c.type == QLatin1String("private") && c.members.contains(alice) && c.members.contains(carol))
                conv = c.id;
            if (c.type == QLatin1String("group") && c.members.contains(alice))
                group = c.id;
        }
        api.setTokenInMemory(s.issueToken(alice));
        await(chat.hydrateFromDisk(alice));
        await(chat.conversations(testRequests()));
        // Drops the requests made by the set-up, so a test that reads the log finds its own
        // traffic there.
        s.http().clearRequests();
    }
    // The state goes first because it points to chat. The short wait then runs the event loop
    // while chat and api still exist, giving leftover replies a place to land before the store is
    // closed and the members go.
    ~ActionsFixture()
    {
        state.reset();
        env.server().http().clearFaults();
        QTest::qWait(30);
        docs.close();
    }
    DevService &server() { return env.server(); }
    QString deletePath(qint64 c) const { return QStringLiteral("/api/conversations/%1/messages/delete").arg(c); }

    // Replaces the current state with one for chat c and returns once its first load has ended.
    // Title and peer are Carol's even when c is the group, and the report test depends on that
    // peer.
    ChatScreenState &open(qint64 c)
    {
        ChatScreenArgs args;
        args.conversationId = c;
        args.facts.title = QStringLiteral("Carol");
        args.facts.peerId = carol;
        // Captured by value in the lambda below, because the state goes on asking for the user
        // after this function has returned.
        const User me = User::fromJson(server().userJson(server().users[alice], true));
        state = std::make_unique<ChatScreenState>(
            &chat, testNotifications(), [me] { return std::optional<User>(me); }, args);
        // Installed before start(), so a confirmation can't be asked for without an answer in
        // place. The captured fixture outlives the state, which its destructor resets first.
        state->setConfirmPrompt([this](ConfirmSpec spec) -> QCoro::Task<bool> {
            asked.append(spec);
            co_return answer;
        });
        state->start(false);
        // A timeout is just logged. The test carries on with whatever was loaded, so this warning
        // explains failures that turn up further down.
        if (!QTest::qWaitFor([&] { return state->initialScrollDone() && !state->loading(); }, 5000))
            qWarning("The first load did not end");
        return *state;
    }
    // Gives the id of the first message with exactly this text, or 0 if there is none. Needs
    // open() first, since it reads the state's timeline.
    qint64 idOfBody(const QString &body) const
    {
        for (const ChatMessage &m : state->conversation().timeline().messages()) {
            if (m.body() == body)
                return m.id();
        }
        return 0;
    }
    // A local message that failed to send.
    qint64 addFailedLocal(const QString &text)
    {
        // Makes the send fail with 422, which leaves the message in the timeline under a negative
        // id. Returns that id, or 0 if no such message is found, so callers check for a value
        // below zero.
        const QString path =
            QStringLiteral("/api/conversations/%1/messages").arg(state->conversation().conversationId());
        server().http().setFault("POST", path, DevFault::withStatus(422));
        await(state->send(text));
        // Cleared at once, or a later send in this chat would fail as well. This drops faults the
        // test has set before, so set those after calling this helper.
        server().http().clearFaults();
        for (const ChatMessage &m : state->conversation().timeline().messages()) {
            // The sign of the id tells the local copy from a server message with the same text.
            if (m.id() < 0 && m.body() == text)
                return m.id();
        }
        return 0;
    }
};

class MessageActionsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The store is a global pointer to a member of this object. It is set before the first test
    // and taken back after the last, so it doesn't outlive m_secure.
    void initTestCase() { SecureStore::setInstance(&m_secure); }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }

    // Which rows the sheet offers for which kind of message.
    void rowsForKinds_data()
    {
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QStringList>("rows");
        // Each expected list is head, then the rows that belong to the kind, then tail. QCOMPARE
        // on the lists also fixes the order of the rows.
        const QStringList head{"Reply", "Translate"};
        const QStringList tail{"Select", "Report message", "Delete"};
        const QString url = QStringLiteral("/attachments/1/9");
        QTest::newRow("text") << make("text", "hello") << head + QStringList{"Copy text"} + tail;
        // A body of nothing but white space has nothing to copy, so "Copy text" is left out.
        QTest::newRow("blank text") << make("text", "  \n ") << head + tail;
        // The link adds a row of its own after "Copy text"; it doesn't replace it.
        QTest::newRow("text with link") << make("text", "see https://example.com/a.")
                                        << head + QStringList{"Copy text", "Copy Link"} + tail;
        // The caption "Sunset" brings no "Copy text" row: for an attachment the middle row is the
        // save action, worded by kind.
        QTest::newRow("image with caption")
            << make("image", "Sunset", url, QString("image/jpeg")) << head + QStringList{"Save image"} + tail;
        QTest::newRow("video") << make("video", "", url, QString("video/mp4"))
                               << head + QStringList{"Save video"} + tail;
        QTest::newRow("voice") << make("voice", "", url, QString("audio/mp4"))
                               << head + QStringList{"Save audio"} + tail;
        QTest::newRow("file") << make("file", "report.pdf", url, QString("application/pdf"))
                              << head + QStringList{"Save to Downloads"} + tail;
        // Without a url there is nothing to save, so just head and tail remain.
        QTest::newRow("file without url") << make("file", "report.pdf") << head + tail;
        // The name matters here: rowsForKinds() treats a row as the user's own message when its
        // name starts with "own". Renaming it would bring "Report message" back and fail the
        // comparison.
        QTest::newRow("own text: no report")
            << make("text", "mine") << head + QStringList{"Copy text", "Select", "Delete"};
    }
    void rowsForKinds()
    {
        QFETCH(ChatMessage, message);
        QFETCH(QStringList, rows);
        const bool own = QByteArray(QTest::currentDataTag()).startsWith("own");
        // The sheet is never shown. Its row labels are ready once it has been constructed.
        MessageActionsSheet sheet(message, false, QStringLiteral("en"), nullptr, own);
        QCOMPARE(sheet.rowLabels(), rows);
    }

    // Under the theme's pixel-sized font the question's title still comes
    // out larger than its text, without Qt refusing a point size.
    void confirmTitleLargerThanText()
    {
        const QFont appFont = QApplication::font();
        // A failing check returns from the function early, and the guard still puts the
        // application font back for the tests that follow.
        const auto restore = qScopeGuard([&] { QApplication::setFont(appFont); });
        QApplication::setFont(AppTheme::font(14));
        // A font sized in pixels reports a point size of -1. Code that scales this number and sets
        // it makes Qt warn about the point size, and that warning now fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Point size")));
        ConfirmSpec spec;
        spec.title = QStringLiteral("Clear history?");
        spec.text = QStringLiteral("All messages go.");
        spec.confirmLabel = QStringLiteral("Clear");
        // With a null parent nobody else deletes the dialog, so the pointer owns it.
        std::unique_ptr<QDialog> dialog(makeConfirmDialog(nullptr, spec));
        auto *title = dialog->findChild<QLabel *>(QStringLiteral("confirmTitle"));
        auto *text = dialog->findChild<QLabel *>(QStringLiteral("confirmText"));
        QVERIFY(title && text);
        // QFontInfo gives the size in use in pixels, whether the font was set up in points or in
        // pixels, so the two labels can be compared.
        QVERIFY(QFontInfo(title->font()).pixelSize() > QFontInfo(text->font()).pixelSize());
    }

    void translateSubtitle()
    {
        QCOMPARE(translateRowSubtitle(true, QStringLiteral("de")), QStringLiteral("Showing as German"));
        // When translation is off the language code is ignored: "de" is passed here too, yet the
        // row invites a choice.
        QCOMPARE(translateRowSubtitle(false, QStringLiteral("de")), QStringLiteral("Choose language for this chat"));
        QCOMPARE(quickReactions().size(), 7);
        // The heart is two code points, U+2764 and the variation selector U+FE0F. A list holding
        // the bare U+2764 would not compare equal.
        QCOMPARE(quickReactions().constFirst(), QString::fromUtf8("\u2764\uFE0F"));
    }

    // The service's answer replaces the groups: a repeated emoji takes the
    // user's reaction away, a new one replaces it.
    void reactionsReplaceGroups()
    {
        ActionsFixture f;
        f.open(f.group);
        const qint64 id = f.idOfBody(QStringLiteral("I will."));
        QVERIFY(id > 0);
        // Reads the timeline afresh on each call, since the groups change after every reaction. A
        // reference kept from before would not follow those changes.
        const auto reactionsOf = [&] {
            for (const ChatMessage &m : f.state->conversation().timeline().messages()) {
                if (m.id() == id)
                    return m.reactions();
            }
            return QList<MessageReactionGroup>();
        };
        QCOMPARE(reactionsOf().size(), 1);
        // The first message is just a starting value; the loop puts the wanted one in its place.
        // The same target serves the calls below, although the timeline has moved on by then.
        ChatMessage target = f.state->conversation().timeline().messages().constFirst();
        for (const ChatMessage &m : f.state->conversation().timeline().messages()) {
            if (m.id() == id)
                target = m;
        }
        await(f.state->messageActions()->reactToMessage(target, QString::fromUtf8("\U0001F525")));
        // Still one group, not two: the reaction that was there before was alice's own, and the
        // new emoji took its place.
        QCOMPARE(reactionsOf().size(), 1);
        QCOMPARE(reactionsOf().constFirst().emoji(), QString::fromUtf8("\U0001F525"));
        QVERIFY(reactionsOf().constFirst().mine());
        await(f.state->messageActions()->reactToMessage(target, QString::fromUtf8("\U0001F525")));
        // The same emoji a second time takes the reaction away, and a group with nobody left in it
        // goes too, so the count falls from 1 to 0.
        QVERIFY(reactionsOf().isEmpty());

        // A refusal leaves the groups alone and says why.
        QSignalSpy snacks(f.state.get(), &ChatScreenState::snack);
        // Set for this very message after the two successful calls. The message in the 404 body is
        // the text the snack has to show.
        f.server().http().setFault("POST",
                                   QStringLiteral("/api/conversations/%1/messages/%2/react").arg(f.group).arg(id),
                                   DevFault::withStatus(404, R"({"message":"Message not found."})"));
        await(f.state->messageActions()->reactToMessage(target, QString::fromUtf8("\U0001F44D")));
        QCOMPARE(snacks.size(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("Message not found."));
        QVERIFY(reactionsOf().isEmpty());
        // An unsent message is never reacted to.
        f.server().http().clearRequests();
        // The id -5 marks the message as unsent. The log was cleared just before, so a single
        // request from this call would show.
        await(f.state->messageActions()->reactToMessage(make("text", "x", std::nullopt, std::nullopt, -5),
                                                        QStringLiteral("x")));
        QVERIFY(f.server().http().requests().isEmpty());
    }

    // Deleting the selection: local messages leave at once without a
    // question, server messages after a yes; a no keeps everything.
    void deleteSelection_data()
    {
        QTest::addColumn<int>("serverCount"); // own server messages selected
        QTest::addColumn<bool>("withLocal");
        QTest::addColumn<bool>("answer");
        QTest::newRow("local only") << 0 << true << true;
        // Three messages are selected here but the question counts two, because the local one is
        // not part of a server deletion.
        QTest::newRow("two server and a local") << 2 << true << true;
        QTest::newRow("cancelled") << 2 << false << false;
    }
    void deleteSelection()
    {
        QFETCH(int, serverCount);
        QFETCH(bool, withLocal);
        QFETCH(bool, answer);
        ActionsFixture f;
        // Added on the server before open(), so both arrive with the first load and have positive
        // ids.
        f.server().chat.addMessage(f.conv, f.alice, QStringLiteral("own one"));
        f.server().chat.addMessage(f.conv, f.alice, QStringLiteral("own two"));
        f.open(f.conv);
        f.answer = answer;
        QList<qint64> picked;
        if (serverCount >= 1)
            picked.append(f.idOfBody(QStringLiteral("own one")));
        if (serverCount >= 2)
            picked.append(f.idOfBody(QStringLiteral("own two")));
        // Has to come after open(), because the message is sent through the state. Zero stands for
        // no local message and is tested as such below.
        const qint64 local = withLocal ? f.addFailedLocal(QStringLiteral("never sent")) : 0;
        if (withLocal)
            QVERIFY(local < 0);
        for (qint64 id : picked)
            f.state->toggleSelected(id);
        if (local)
            f.state->toggleSelected(local);
        // The mode is switched on explicitly after the toggles, so the checks at the end can tell
        // whether the deletion switched it off again.
        f.state->setSelectionMode(true);
        // Counted before the deletion, so the cancelled case can show that the list kept its
        // length.
        const int before = int(f.state->conversation().timeline().messages().size());
        f.server().http().clearRequests();

        await(f.state->messageActions()->deleteSelected());

        const QList<qint64> shown = idsOf(f.state->conversation().timeline().messages());
        const QList<DevRequest> requests = f.server().http().requestsTo("POST", f.deletePath(f.conv));
        // With local messages alone there is no one else to delete for: no question, no request,
        // and the selection mode ends straight away.
        if (serverCount == 0) {
            QVERIFY(f.asked.isEmpty());
            QVERIFY(requests.isEmpty());
            QVERIFY(!shown.contains(local));
            QVERIFY(!f.state->selectionMode());
            return;
        }
        QCOMPARE(f.asked.size(), 1);
        QCOMPARE(f.asked.at(0).title, QStringLiteral("Delete message"));
        // Both remaining rows pick two server messages, so the text is the same for them, with or
        // without the local message.
        QCOMPARE(f.asked.at(0).text, QStringLiteral("Delete 2 message(s) for everyone in this chat?"));
        if (!answer) {
            QVERIFY(requests.isEmpty());
            // A no leaves the mode on and both messages selected, so the user can go on from where
            // they were.
            QCOMPARE(int(shown.size()), before);
            QVERIFY(f.state->selectionMode());
            QCOMPARE(f.state->selectedIds().size(), 2);
            return;
        }
        // Both ids travel in one request, not one request for each message.
        QCOMPARE(requests.size(), 1);
        for (qint64 id : picked)
            QVERIFY(!shown.contains(id));
        // The local message was never the service's to delete.
        QVERIFY(shown.contains(local));
        QVERIFY(!f.state->selectionMode());
        QVERIFY(f.state->selectedIds().isEmpty());
    }

    // The service deletes only what it may (here: not carol's message); the
    // rest comes back into the list and the user is told.
    void refusedDeletesComeBack()
    {
        ActionsFixture f;
        f.open(f.conv);
        const qint64 mine = f.idOfBody(QStringLiteral("Yes! 7 pm at the usual place."));
        const qint64 theirs = f.idOfBody(QStringLiteral("Hi Alice, are we still on for Friday?"));
        QVERIFY(mine > 0 && theirs > 0);
        // The order before the deletion, from which the expected list is derived further down.
        const QList<qint64> order = idsOf(f.state->conversation().timeline().messages());
        QSignalSpy snacks(f.state.get(), &ChatScreenState::snack);
        // Both go into the same deletion. Carol's message is the one the server refuses, so the
        // answer is a partial success and not an error.
        f.state->selectMessage(theirs);
        f.state->selectMessage(mine);

        await(f.state->messageActions()->deleteSelected());

        const QList<qint64> shown = idsOf(f.state->conversation().timeline().messages());
        QVERIFY(!shown.contains(mine));
        QVERIFY(shown.contains(theirs));
        // Back in its own place, not at the end.
        QList<qint64> expected = order;
        // The expected list is the old order without alice's message. If carol's message were
        // appended on its return, the comparison would fail although the ids are the same.
        expected.removeAll(mine);
        QCOMPARE(shown, expected);
        QCOMPARE(snacks.size(), 1);
        // Two messages were picked and one was deleted, so the snack counts one.
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("1 message(s) could not be deleted"));
        // The chat cache keeps it too, so reopening the chat shows it.
        const std::optional<QList<ChatMessage>> cached = f.chat.cachedMessages(f.conv);
        QVERIFY(cached && idsOf(*cached).contains(theirs));
        // The deleted message must be gone from the cache as well, or it would show up again on
        // reopening. The dereference is fine because the check above returns when nothing is
        // cached.
        QVERIFY(!idsOf(*cached).contains(mine));
    }

    // A failed deletion says why and reloads: the messages reappear.
    void failedDeleteReloads()
    {
        ActionsFixture f;
        f.open(f.conv);
        const qint64 mine = f.idOfBody(QStringLiteral("Yes! 7 pm at the usual place."));
        QSignalSpy snacks(f.state.get(), &ChatScreenState::snack);
        // The fault covers the delete path alone, so the reload that follows can still fetch the
        // messages.
        f.server().http().setFault("POST", f.deletePath(f.conv), DevFault::withStatus(500));
        await(f.state->messageActions()->deleteMessage(mine));
        QCOMPARE(snacks.size(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("Scripted failure"));
        // The reload may still be running when deleteMessage() has finished, so the test polls
        // instead of checking once.
        QTRY_VERIFY_WITH_TIMEOUT(idsOf(f.state->conversation().timeline().messages()).contains(mine), 5000);
        QVERIFY(!f.state->selectionMode());
    }

    // A message report names the sender, or the chat's peer when the
    // message has none; the service's text is shown.
    void reportNamesSenderOrPeer_data()
    {
        QTest::addColumn<bool>("withSender");
        QTest::newRow("sender") << true;
        QTest::newRow("no sender") << false;
    }
    void reportNamesSenderOrPeer()
    {
        QFETCH(bool, withSender);
        ActionsFixture f;
        f.open(f.group);
        const qint64 dave = *f.server().userIdByLogin("dave");
        ChatMessage target = f.state->conversation().timeline().messages().constFirst();
        // Makes sure the group's first message is dave's, so that sender and peer are different
        // people and the two rows can't pass for the same reason.
        QCOMPARE(target.userId(), dave);
        if (!withSender) {
            // A user id of 0 stands for a message without a sender. The report is made from this
            // altered message; the one in the timeline keeps its sender.
            ChatMessageData d = target.data();
            d.userId = 0;
            target = ChatMessage(d);
        }
        QSignalSpy snacks(f.state.get(), &ChatScreenState::snack);
        await(f.state->messageActions()->reportMessage(target));
        QCOMPARE(f.server().reports.size(), 1);
        const QJsonObject report = f.server().reports.constLast();
        // Without a sender the report falls back to carol, the peer that open() sets even for the
        // group.
        QCOMPARE(report.value("reported_user_id").toInteger(), withSender ? dave : f.carol);
        QCOMPARE(report.value("message_id").toInteger(), target.id());
        QCOMPARE(snacks.size(), 1);
        // The wording is the service's own, so the test asks just for some text.
        QVERIFY(!snacks.at(0).at(0).toString().isEmpty());
    }

    // The state goes while its deletion and reaction are still out.
    void goneWhileRequestsPending()
    {
        ActionsFixture f;
        f.open(f.conv);
        const qint64 mine = f.idOfBody(QStringLiteral("Yes! 7 pm at the usual place."));
        f.server().http().setFault("POST", QStringLiteral("/api/conversations/%1/messages/{m}/react").arg(f.conv),
                                   DevFault::delay(200));
        // Both replies are held back for 200 ms, which leaves time to destroy the state between
        // request and answer.
        f.server().http().setFault("POST", f.deletePath(f.conv), DevFault::delay(200));
        ChatMessage target;
        for (const ChatMessage &m : f.state->conversation().timeline().messages()) {
            if (m.id() == mine)
                target = m;
        }
        // Neither task is awaited, because both have to be in progress when the state goes.
        f.state->messageActions()->reactToMessage(target, QStringLiteral("x"));
        f.state->messageActions()->deleteMessage(mine);
        // Long enough for the requests to go out, yet far below the 200 ms after which the answers
        // come.
        QTest::qWait(20);
        f.state.reset();
        // Outlasts both delays, so the late answers arrive with the state already gone. Code that
        // still used it would fail here.
        QTest::qWait(400);
        // Shows that the deletion had really been sent, so the state did go in the middle of a
        // request.
        QCOMPARE(f.server().http().requestsTo("POST", f.deletePath(f.conv)).size(), 1);
    }

    // The sheet on the screen: nothing for an unsent message; "Select" then
    // the header's "Delete for everyone" asks and shows the refusal snack.
    void screenSheetAndHeaderDelete()
    {
        // open() isn't called: the screen creates its own state, and the fixture's stays null. The
        // confirmation is therefore the real dialog and not the scripted answer.
        ActionsFixture f;
        AuthService authService(&f.api);
        AuthProvider auth(&f.api, &authService);
        QVERIFY(await(auth.login(QStringLiteral("alice"), kPassword)));
        QWidget window;
        window.resize(700, 800);
        auto *layout = new QVBoxLayout(&window);
        auto *nav = new Navigator;
        layout->addWidget(nav);
        nav->setRoot(new QLabel(QStringLiteral("home")));
        window.show();
        // Loads the list again after the login, because the cached list below is dereferenced
        // without a check.
        await(f.chat.conversations(testRequests()));
        Conversation c;
        for (const Conversation &x : *f.chat.cachedConversations()) {
            if (x.id() == f.conv)
                c = x;
        }
        // The fixture's objects are assigned after withAppServices() has run, so they take
        // precedence over what it filled in.
        AppContext ctx = withAppServices({});
        ctx.api = &f.api;
        ctx.chat = &f.chat;
        ctx.auth = &auth;
        ctx.navigator = nav;
        auto *screen = new ChatScreen(ctx, ChatScreenArgs::fromConversation(c, f.alice, false));
        nav->open(screen);
        QTRY_VERIFY_WITH_TIMEOUT(screen->state()->initialScrollDone(), 5000);

        // The negative id makes the screen return null instead of a sheet.
        QVERIFY(!screen->showMessageActions(make("text", "local", std::nullopt, std::nullopt, -9)));
        ChatMessage theirs;
        for (const ChatMessage &m : screen->state()->conversation().timeline().messages()) {
            // Keeps the last match, a text message of carol's. As someone else's message it offers
            // the report row, and the server will refuse to delete it.
            if (m.userId() == f.carol && m.isText())
                theirs = m;
        }
        ChatMessage mine;
        for (const ChatMessage &m : screen->state()->conversation().timeline().messages()) {
            if (m.userId() == f.alice && m.id() > 0)
                mine = m;
        }
        // One's own message offers no report.
        QVERIFY(mine.id() > 0);
        MessageActionsSheet *own = screen->showMessageActions(mine);
        QVERIFY(own);
        QVERIFY(!own->actions().contains(MessageAction::Report));
        // Closes the first sheet before the next one is opened for carol's message.
        own->reject();
        MessageActionsSheet *sheet = screen->showMessageActions(theirs);
        QVERIFY(sheet);
        QVERIFY(sheet->actions().contains(MessageAction::Report));
        // Choosing a row hides the sheet and carries out the action: the mode goes on with this
        // message selected, hence the header's count of 1.
        QVERIFY(sheet->chooseAction(MessageAction::Select));
        QVERIFY(sheet->isHidden());
        QVERIFY(screen->state()->selectionMode());
        QCOMPARE(screen->header()->data().selectedCount, 1);
        // Esc leaves selection mode; the selection is forgotten.
        screen->messageList()->setFocus();
        QTest::keyClick(screen->messageList(), Qt::Key_Escape);
        QVERIFY(!screen->state()->selectionMode());
        QVERIFY(screen->state()->selectedIds().isEmpty());
        // Escape emptied the selection, so the message is picked again; the header's deletion
        // works on what is selected.
        screen->state()->selectMessage(theirs.id());
        QVERIFY(screen->state()->selectionMode());

        // Emitted by hand in place of a click on the header's button.
        Q_EMIT screen->header()->deleteSelectedRequested();
        QDialog *dialog = nullptr;
        // The dialog appears some time after the signal. The assignment inside the condition
        // stores it on the poll that finds it, ready for the click below.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = screen->findChild<QDialog *>(QStringLiteral("confirmDialog"))), 3000);
        dialog->findChild<QPushButton *>(QStringLiteral("confirmAccept"))->click();
        // The snack comes after the server has answered, so it is polled for too. The wording is
        // the same as in refusedDeletesComeBack(), this time through the whole screen.
        QTRY_VERIFY_WITH_TIMEOUT(SnackBar::current(screen) != nullptr, 5000);
        QCOMPARE(SnackBar::current(screen)->text(), QStringLiteral("1 message(s) could not be deleted"));
        QVERIFY(idsOf(screen->state()->conversation().timeline().messages()).contains(theirs.id()));
        QVERIFY(!screen->state()->selectionMode());
        // Deleted here, while the navigator, the auth provider and the chat service it was given
        // still exist.
        delete screen;
    }

private:
    MemorySecureStore m_secure;
};

// The tests build widgets and wait on the event loop, so they need the application object this
// macro creates. The moc include below is required because the Q_OBJECT class is declared in a
// source file.
QTEST_MAIN(MessageActionsTest)
#include "test_message_actions.moc"
