// Every kind of send ends the same way, whether its screen is still open or
// closed before the reply: one copy at the service at most, the cache and
// the local store agreeing on one message, and nothing left pending once no
// screen can retry it.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/test_env.h"
#include "providers/chat_screen_state.h"
#include "providers/voice_note_recording.h"
#include "net/api_client.h"
#include "chat/chat_local_store.h"
#include "chat/conversation_timeline.h"
#include "chat/chat_outbox.h"
#include "chat/chat_service.h"
#include "services/audio/voice_recorder_service.h"
#include "utils/private_temp_file.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <QCoroTimer>

#include <memory>

using std::chrono::milliseconds;

namespace {
// A recorder that writes a small file at start.
class FakeRecorder : public VoiceRecorderBackend {
public:
    // Set by start() and handed back by stop(), so the path returned is the one the service asked
    // to record to.
    QString path;
    bool running = false;

    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<bool> isEncoderSupported(VoiceEncoder) override { co_return true; }
    QCoro::Task<QList<VoiceInputDevice>> listInputDevices() override { co_return QList<VoiceInputDevice>(); }
    // Writes a real file before returning, because the voice send later needs bytes on disk to
    // upload.
    QCoro::Task<void> start(VoiceRecordConfig, QString p) override
    {
        QFile f(p);
        if (f.open(QIODevice::WriteOnly))
            f.write("RIFF-voice-bytes");
        f.close();
        path = p;
        running = true;
        co_return;
    }
    QCoro::Task<std::optional<QString>> stop() override
    {
        // A stop without a running recording yields no path, so a second stop() or a stop() after
        // cancel() cannot hand out the old file again.
        if (!running)
            co_return std::nullopt;
        running = false;
        const QString written = path;
        co_return written;
    }
    // Clears the flag and leaves the file on disk; stop() afterwards returns nothing.
    QCoro::Task<void> cancel() override
    {
        running = false;
        co_return;
    }
    void setAmplitudeListener(milliseconds, AmplitudeListener) override {}
    QCoro::Task<void> release() override { co_return; }
};

enum class Kind { Text, Photo, File, Voice };
// The two drops look alike to the client but differ at the service: DroppedBefore leaves nothing
// there, DroppedAfterStored leaves one message whose reply never arrives.
enum class Outcome { Confirmed, Refused, DroppedBefore, DroppedAfterStored };
// The private copies uploads read; voice recordings of earlier cases share
// the folder and stay for their upload.
QStringList uploadCopies()
{
    QStringList names = QDir(PrivateTemp::dir()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    names.removeIf([](const QString &name) { return name.startsWith(QStringLiteral("voice_")); });
    return names;
}

} // namespace
// Test data columns need these metatypes, and the macro has to stand outside the unnamed namespace
// because it specialises a template at global scope.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Outcome)

struct OutboxFixture {
    // Declaration order matters: members are destroyed in reverse, so chat goes before the api it
    // points to, and env outlives them both.
    TestEnv env;
    TempChatStore docs;
    ApiClient api;
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    qint64 alice = 0, bob = 0, conv = 0;
    std::unique_ptr<ChatScreenState> state;
    // The recorder's clock. It stands still until a test adds to it, so the time a recording sees
    // does not depend on how fast the test runs.
    qint64 recNow = 1'700'000'000'000;

    OutboxFixture()
    {
        // The users and the conversation have to exist before the token is issued and the first
        // requests go out, since the ids made here feed everything below.
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        conv = s.chat.addConversation({alice, bob});
        api.setTokenInMemory(s.issueToken(alice));
        api.setLimits(quickLimits(3000, 3000));
        await(chat.hydrateFromDisk(alice));
        await(chat.conversations(testRequests()));

        ChatScreenArgs args;
        args.conversationId = conv;
        args.facts.title = QStringLiteral("Bob");
        args.facts.peerId = bob;
        // The lambda below captures this user by value, because the screen calls it long after the
        // constructor's local is gone.
        const User me = User::fromJson(s.userJson(s.users[alice], true));
        state = std::make_unique<ChatScreenState>(
            &chat, testNotifications(), [me] { return std::optional<User>(me); }, args);
        // The fixture keeps no pointer of its own to the recorder and does not delete it. The
        // clock lambda does keep a pointer to the fixture, so the screen must not outlive it.
        auto *recorder = new VoiceRecorderService(std::make_unique<FakeRecorder>());
        recorder->setClock([this] { return recNow; });
        state->voice()->setVoiceRecorder(recorder);
        state->start(false);
        // Both conditions are needed: loading() alone could be false before the first request has
        // even gone out. A timeout merely warns, and the test then goes on.
        if (!QTest::qWaitFor([&] { return !s.http().requestsTo("GET", messagesPath()).isEmpty() && !state->loading(); },
                             5000))
            qWarning("The first load did not end");
        // Forgets the first load's requests, so that a later wait for a GET or POST is met by the
        // test's own traffic and not by this one.
        s.http().clearRequests();
    }
    ~OutboxFixture()
    {
        // The screen goes first, while chat, the recorder's clock value and the server are still
        // alive. Then the faults are lifted and the event loop runs briefly, so work still under
        // way can end before the store closes.
        state.reset();
        env.server().http().clearFaults();
        QTest::qWait(50);
        docs.close();
    }
    QString messagesPath() const { return QStringLiteral("/api/conversations/%1/messages").arg(conv); }
    QString uploadPath() const { return QStringLiteral("/api/conversations/%1/attachments").arg(conv); }
    // Text is posted to the same path the message list is read from, and the other three kinds to
    // the attachments path. Faults therefore have to name the method as well as the path.
    QString postPath(Kind kind) const { return kind == Kind::Text ? messagesPath() : uploadPath(); }

    // Starts one send of the kind; the task ends with the screen's part.
    QCoro::Task<void> startSend(Kind kind)
    {
        // This is a plain function, not a coroutine: it hands back the task of the screen method
        // it calls, so awaiting it waits for exactly that method.
        switch (kind) {
        case Kind::Text: return state->send(QStringLiteral("hello there"));
        case Kind::Photo: {
            const std::optional<QByteArray> bytes = pngOf(Qt::darkCyan, QSize(64, 48));
            return state->uploadAttachment(bytes, QString(), std::nullopt, QStringLiteral("pic.png"), true);
        }
        case Kind::File: {
            const std::optional<QByteArray> bytes = QByteArray("a small document");
            return state->uploadAttachment(bytes, QString(), std::nullopt, QStringLiteral("doc.txt"), false);
        }
        // Voice leaves the switch for the return below it. The caller must have started a
        // recording first, as there is no other source for the audio.
        case Kind::Voice: break;
        }
        return state->voice()->finishRecordingAndSend();
    }
};

// Every test builds its own OutboxFixture, so users, conversation and screen are fresh. The local
// store instance and the private temp folder are shared by the whole process.
class ChatOutboxTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<Kind>(); }

    void oneOutcomeForEverySend_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<bool>("closeFirst");
        const QList<std::pair<const char *, Kind>> kinds = {
            {"text", Kind::Text}, {"photo", Kind::Photo}, {"file", Kind::File}, {"voice", Kind::Voice}};
        const QList<std::pair<const char *, Outcome>> outcomes = {
            {"confirmed", Outcome::Confirmed},
            {"refused", Outcome::Refused},
            {"dropped before sending", Outcome::DroppedBefore},
            {"dropped after the service stored it", Outcome::DroppedAfterStored}};
        // Crosses four kinds, four outcomes and two screen states into 32 rows, with names such as
        // "photo, refused, screen closed before the reply".
        for (const auto &[kindName, kind] : kinds) {
            for (const auto &[outcomeName, outcome] : outcomes) {
                for (const bool closeFirst : {false, true}) {
                    const QByteArray row = QByteArray(kindName) + ", " + outcomeName
                                           + (closeFirst ? ", screen closed before the reply" : ", screen open");
                    QTest::newRow(row.constData()) << kind << outcome << closeFirst;
                }
            }
        }
    }
    void oneOutcomeForEverySend()
    {
        QFETCH(Kind, kind);
        QFETCH(Outcome, outcome);
        QFETCH(bool, closeFirst);
        OutboxFixture f;
        DevHttpServer &http = f.env.server().http();
        // A closed screen is gone before the reply comes.
        const int pause = closeFirst ? 300 : 0;
        // The fault has to be in place before the send starts. A confirmed send on an open screen
        // needs none; with a closing screen it gets a 300 ms delay, long enough to see the request
        // arrive and destroy the screen before the reply.
        switch (outcome) {
        case Outcome::Confirmed:
            if (closeFirst)
                http.setFault("POST", f.postPath(kind), DevFault::delay(pause));
            break;
        case Outcome::Refused:
            http.setFault("POST", f.postPath(kind),
                          DevFault::withStatus(422, R"({"message":"Not accepted"})").after(pause));
            break;
        case Outcome::DroppedBefore: http.setFault("POST", f.postPath(kind), DevFault::drop().after(pause)); break;
        case Outcome::DroppedAfterStored:
            http.setFault("POST", f.postPath(kind), DevFault::dropAfterHandling().after(pause));
            break;
        }

        // A voice send finishes a recording, so one has to be running. Moving the clock by 2000
        // gives it a length; otherwise it would start and end at the same instant.
        if (kind == Kind::Voice) {
            await(f.state->voice()->startRecording(false));
            QVERIFY(f.state->voice()->recording());
            f.recNow += 2000;
        }
        bool screenDone = false;
        // The task and the flag's address are parameters, not captures: parameters live in the
        // coroutine frame, while captures would die with this temporary lambda at the end of the
        // statement. The returned task is dropped on purpose, and the coroutine runs on.
        [](QCoro::Task<void> send, bool *done) -> QCoro::Task<void> {
            co_await std::move(send);
            *done = true;
        }(f.startSend(kind), &screenDone);

        const bool confirmed = outcome == Outcome::Confirmed;
        if (closeFirst) {
            // The request must have reached the service and the screen's part must still be
            // unfinished; only then does the reset close the screen in the middle of a send.
            QTRY_VERIFY_WITH_TIMEOUT(!http.requestsTo("POST", f.postPath(kind)).isEmpty(), 5000);
            QVERIFY(!screenDone);
            f.state.reset();
        }
        // Asks for exactly one cached message with the final status, so a pending copy, or a local
        // copy beside the service's, keeps the wait going.
        const auto settled = [&] {
            const auto cached = f.chat.cachedMessages(f.conv);
            if (!cached || cached->size() != 1)
                return false;
            const MessageSendStatus status = cached->constFirst().sendStatus();
            return confirmed ? status == MessageSendStatus::sent : status == MessageSendStatus::failed;
        };
        // The send must settle with or without a screen. The screen's own task is awaited just for
        // an open one, since a closed screen need not finish it.
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 8000);
        if (!closeFirst)
            QTRY_VERIFY_WITH_TIMEOUT(screenDone, 5000);
        QTest::qWait(50); // nothing more arrives
        http.clearFaults();

        // The service holds one copy at most, never two.
        const bool stored = confirmed || outcome == Outcome::DroppedAfterStored;
        // For a drop after storing, the service holds one message although the client shows a
        // failure; for a refusal or an earlier drop it holds none.
        QCOMPARE(f.env.server().chat.messages.value(f.conv).size(), stored ? 1 : 0);

        // The cache: the service's copy, or the local one marked failed.
        const QList<ChatMessage> cached = *f.chat.cachedMessages(f.conv);
        QCOMPARE(cached.size(), 1);
        const ChatMessage &m = cached.constFirst();
        // A positive id comes from the service. After a drop behind the store the local copy must
        // still lack one, because the client never learned the id.
        QCOMPARE(m.id() > 0, confirmed);
        // Holds for failures too: a failed upload must not go on showing progress.
        QVERIFY(!m.uploadProgress());
        QCOMPARE(m.isVoice(), kind == Kind::Voice);
        QCOMPARE(m.isImage(), kind == Kind::Photo);
        if (confirmed)
            QCOMPARE(m.id(), f.env.server().chat.messages.value(f.conv).constFirst().id);

        // The local store agrees.
        await(ChatLocalStore::instance().flush());
        const std::optional<QList<ChatMessage>> disk = await(ChatLocalStore::instance().loadMessages(f.conv));
        QVERIFY(disk);
        QCOMPARE(disk->size(), 1);
        QCOMPARE(disk->constFirst().id(), m.id());
        QCOMPARE(disk->constFirst().sendStatus(), m.sendStatus());

        // What is pending: a failure waits for "Retry" on an open screen only.
        const ChatOutbox &outbox = f.chat.outbox();
        const QString key = m.clientKey().value_or(QString());
        if (closeFirst || confirmed) {
            QVERIFY(!outbox.has(key));
            // Looks through the conversation's records kind by kind as well, so one left under a
            // different key would also be noticed.
            for (const OutboxSend::Kind k :
                 {OutboxSend::Kind::Text, OutboxSend::Kind::Attachment, OutboxSend::Kind::Voice})
                QVERIFY(outbox.keys(f.conv, k).isEmpty());
        } else {
            QVERIFY(outbox.has(key));
        }
        // Empty when the screen was closed above; an open one must show the same single message as
        // the cache.
        if (f.state) {
            QCOMPARE(f.state->conversation().timeline().messages().size(), 1);
            QCOMPARE(f.state->conversation().timeline().messages().constFirst().id(), m.id());
            QCOMPARE(f.state->conversation().timeline().messages().constFirst().sendStatus(), m.sendStatus());
            QVERIFY(!f.state->conversation().timeline().messages().constFirst().uploadProgress());
        }
        // Uploads read a private copy; it goes once nothing can send it again.
        if (kind != Kind::Voice && (closeFirst || confirmed))
            QCOMPARE(uploadCopies(), QStringList());
    }

    // A failed send kept for "Retry" is sent again under its key and settles
    // once; closing the screen afterwards leaves nothing pending.
    void retryAfterFailureSettles()
    {
        OutboxFixture f;
        DevHttpServer &http = f.env.server().http();
        // Refuses a single request, so the retry further down reaches the service normally.
        http.setFault("POST", f.uploadPath(), DevFault::withStatus(422, R"({"message":"Not accepted"})").once());
        QSignalSpy failed(f.state.get(), &ChatScreenState::failedUploadSnack);
        await(f.startSend(Kind::File));
        QCOMPARE(failed.size(), 1);
        // The signal's second argument is the key of the kept send, which is what retryKept()
        // takes.
        const QString key = failed.at(0).at(1).toString();
        QVERIFY(f.chat.outbox().has(key));
        // The copy has to survive the failure, because the retry uploads from it.
        QCOMPARE(uploadCopies().size(), 1);

        await(f.state->retryKept(key));
        QVERIFY(!f.chat.outbox().has(key));
        // One message at the service and one in the cache: the retry replaces the failed copy
        // instead of adding a second beside it.
        QCOMPARE(f.env.server().chat.messages.value(f.conv).size(), 1);
        const QList<ChatMessage> cached = *f.chat.cachedMessages(f.conv);
        QCOMPARE(cached.size(), 1);
        QVERIFY(cached.constFirst().id() > 0);

        // Another failure, then the screen goes: the copy and the record go too.
        http.setFault("POST", f.uploadPath(), DevFault::withStatus(422, R"({"message":"Not accepted"})").once());
        await(f.startSend(Kind::File));
        // The spy counts from its creation, so the new failure is the second entry, at index 1.
        QCOMPARE(failed.size(), 2);
        QVERIFY(f.chat.outbox().has(failed.at(1).at(1).toString()));
        f.state.reset();
        // Checked without waiting: the record must be gone by the time the screen's destructor
        // returns.
        QVERIFY(!f.chat.outbox().has(failed.at(1).at(1).toString()));
        QCOMPARE(uploadCopies(), QStringList());
    }

    // A full page replaces what the service holds, never what the outbox
    // still sends or has marked failed: both copies stay in the list, in
    // the store behind it, and in a screen opened again.
    void fullPageKeepsUnsentCopies()
    {
        OutboxFixture f;
        DevHttpServer &http = f.env.server().http();
        // Added straight at the service, so the client learns of it from the load below. That
        // gives the page a message of the service's to merge with the unsent ones.
        f.env.server().chat.addMessage(f.conv, f.bob, "from bob");
        http.setFault("POST", f.messagesPath(), DevFault::withStatus(422, R"({"message":"Not accepted"})").once());
        QSignalSpy failed(f.state.get(), &ChatScreenState::failedSendSnack);
        await(f.state->send(QStringLiteral("refused")));
        QCOMPARE(failed.size(), 1);
        // From here a POST gets no answer, which keeps the second send pending. That is also why
        // it is not awaited.
        http.setFault("POST", f.messagesPath(), DevFault::hang());
        f.state->send(QStringLiteral("under way"));
        QTRY_VERIFY_WITH_TIMEOUT(!http.requestsTo("POST", f.messagesPath()).isEmpty(), 5000);

        const auto unsent = [](const QList<ChatMessage> &list) {
            QList<std::pair<QString, MessageSendStatus>> out;
            for (const ChatMessage &m : list) {
                // Local copies carry negative ids, so bob's message is left out and the comparison
                // covers just the two unsent ones, in list order.
                if (m.id() < 0)
                    out.append({m.body(), m.sendStatus()});
            }
            return out;
        };
        const QList<std::pair<QString, MessageSendStatus>> expected{{"refused", MessageSendStatus::failed},
                                                                    {"under way", MessageSendStatus::pending}};
        await(f.state->load(false));
        // Proves the page really arrived; otherwise the unsent copies could have survived simply
        // because nothing replaced them.
        QVERIFY(f.state->conversation().timeline().hasServerMessages());
        QCOMPARE(unsent(*f.chat.cachedMessages(f.conv)), expected);
        await(ChatLocalStore::instance().flush());
        QCOMPARE(unsent(*await(ChatLocalStore::instance().loadMessages(f.conv))), expected);

        // A new screen on the same ChatService has to find both copies again: the failed one, and
        // the pending one whose send outlives the closed screen.
        f.state.reset();
        ChatScreenArgs args;
        args.conversationId = f.conv;
        f.state = std::make_unique<ChatScreenState>(
            &f.chat, testNotifications(), [] { return std::optional<User>(); }, args);
        f.state->start(false);
        await(f.state->load(false));
        QCOMPARE(unsent(f.state->conversation().timeline().messages()), expected);
        http.clearFaults();
    }

    // A screen's own load ends with the screen: the devserver sees the
    // connection closed before its reply. A send started on that screen
    // still reaches the service and settles the cache.
    void closedScreenCancelsItsLoadNotItsSend()
    {
        OutboxFixture f;
        DevHttpServer &http = f.env.server().http();
        // The reply is due after 5 seconds, later than the 3 seconds allowed below for the
        // abandoned request, so a load that was not cancelled fails the wait instead of passing by
        // finishing.
        http.setFault("GET", f.messagesPath(), DevFault::delay(5000));
        http.setFault("POST", f.messagesPath(), DevFault::delay(300));
        QSignalSpy abandoned(&http, &DevHttpServer::requestAbandoned);
        f.state->load(false);
        // The load must be at the server before the screen closes, or there would be no open
        // connection to see abandoned. The same wait follows for the send.
        QTRY_VERIFY_WITH_TIMEOUT(!http.requestsTo("GET", f.messagesPath()).isEmpty(), 5000);
        f.state->send(QStringLiteral("still going"));
        QTRY_VERIFY_WITH_TIMEOUT(!http.requestsTo("POST", f.messagesPath()).isEmpty(), 5000);
        f.state.reset();

        QTRY_COMPARE_WITH_TIMEOUT(abandoned.size(), 1, 3000);
        // Both requests use this path, so it cannot tell them apart; the confirmed send below
        // shows that the abandoned one was the load.
        QCOMPARE(abandoned.at(0).at(0).toString(), f.messagesPath());
        const auto confirmed = [&] {
            const auto cached = f.chat.cachedMessages(f.conv);
            return cached && cached->size() == 1 && cached->constFirst().id() > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(confirmed(), 5000);
        QCOMPARE(f.env.server().chat.messages.value(f.conv).size(), 1);
        // Counted again at the end, as the earlier wait stopped at the first abandoned request and
        // a second could have followed.
        QCOMPARE(http.abandonedRequests(), quint64(1));
    }
};

// The moc include after this is needed because the Q_OBJECT class is declared in a source file,
// not in a header.
QTEST_MAIN(ChatOutboxTest)
#include "test_chat_outbox.moc"
