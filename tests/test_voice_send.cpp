/*
 * Drives the voice note flow of a chat screen from microphone to server, using a fake recorder
 * backend, hand-moved clocks and the development server's HTTP log and faults. A case builds a
 * VoiceFixture, starts a recording, moves the recorder clock and sometimes the shown clock, then
 * finishes, releases or cancels. The outcome is read from three places: the screen's message list,
 * the upload requests the server saw, and the recorded file on disk. ChatLocalStore is a
 * process-wide singleton, so the fixture points it at a temporary folder on entry and unbinds it
 * on exit. The clocks have to move after the recording has begun, because only differences count.
 */
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "providers/chat_screen_state.h"
#include "providers/voice_note_recording.h"
#include "net/api_client.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "services/audio/voice_recorder_service.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTimer>

#include <memory>

using std::chrono::milliseconds;

namespace {
// A recorder that writes a small file at start; its start can be slow.
class FakeRecorder : public VoiceRecorderBackend {
public:
    // Milliseconds that start() waits before it writes the file. Zero skips the timer altogether.
    int startDelayMs = 0;
    // Makes stop() cut the file to zero bytes while still returning its path, so the caller has to
    // look at the file itself to notice that nothing was recorded.
    bool emptyRecording = false;
    int starts = 0;
    // Stays set after stop() and cancel(), so a test can still ask whether the file exists once
    // the recording is over.
    QString path;
    bool running = false;
    AmplitudeListener listener;

    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<bool> isEncoderSupported(VoiceEncoder) override { co_return true; }
    QCoro::Task<QList<VoiceInputDevice>> listInputDevices() override { co_return QList<VoiceInputDevice>(); }
    QCoro::Task<void> start(VoiceRecordConfig, QString p) override
    {
        // Counted before the delay, so a second start made while the first is still waiting would
        // show up in the count.
        ++starts;
        if (startDelayMs > 0) {
            // The timer lives in the coroutine frame, so it survives the suspension. The event
            // loop must run for the start to complete.
            QTimer t;
            t.setSingleShot(true);
            t.start(startDelayMs);
            co_await t;
        }
        QFile f(p);
        if (f.open(QIODevice::WriteOnly))
            f.write("RIFF-voice-bytes");
        f.close();
        path = p;
        running = true;
    }
    QCoro::Task<std::optional<QString>> stop() override
    {
        // Stopping before start() has got past its delay, or stopping twice, yields no path and
        // leaves the file alone.
        if (!running)
            co_return std::nullopt;
        running = false;
        if (emptyRecording)
            QFile(path).resize(0);
        const QString written = path; // co_return of a member would move it out
        co_return written;
    }
    // Leaves the file on disk on purpose of the callers' checks: when a cancelled recording's file
    // is gone, the code above this backend deleted it.
    QCoro::Task<void> cancel() override
    {
        running = false;
        co_return;
    }
    void setAmplitudeListener(milliseconds, AmplitudeListener l) override { listener = std::move(l); }
    QCoro::Task<void> release() override { co_return; }
};

// Narrowed to int because QCOMPARE wants both sides to have the same type, and the expected counts
// are int literals.
int voiceCount(const QList<ChatMessage> &list)
{
    return int(std::count_if(list.cbegin(), list.cend(), [](const ChatMessage &m) { return m.isVoice(); }));
}

// Keeps the order of the list and returns copies, so a message taken before an upload ends can be
// compared with the one that replaces it.
QList<ChatMessage> voices(const QList<ChatMessage> &list)
{
    QList<ChatMessage> out;
    for (const ChatMessage &m : list) {
        if (m.isVoice())
            out.append(m);
    }
    return out;
}
} // namespace

// Alice, signed in, in a one-to-one chat with bob; the chat's recorder is
// the fake, and both clocks (the recorder's and the shown time) are ours.
struct VoiceFixture {
    TestEnv env;
    QTemporaryDir docs;
    ApiClient api;
    // Declared after env and api, and before state: members are destroyed in reverse order, so the
    // objects it is given pointers to outlive it.
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    qint64 alice = 0, bob = 0, conv = 0;
    std::unique_ptr<ChatScreenState> state;
    // Not owned. The backend belongs to the VoiceRecorderService it was moved into, so this
    // pointer is good only while that service lives.
    FakeRecorder *fake = nullptr;
    // Both clocks start at the same value but move separately, which lets a test make the
    // recorder's duration and the time shown in the row disagree.
    qint64 recNow = 1'700'000'000'000;
    qint64 shownNow = 1'700'000'000'000;

    VoiceFixture()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        conv = s.chat.addConversation({alice, bob});
        api.setTokenInMemory(s.issueToken(alice));
        // Has to come before hydrateFromDisk(), so that the cache is read from this fixture's own
        // empty folder and not from the folder set before.
        ChatLocalStore::instance().setRootFolder(docs.path());
        await(chat.hydrateFromDisk(alice));
        await(chat.conversations(testRequests()));

        ChatScreenArgs args;
        args.conversationId = conv;
        args.facts.title = QStringLiteral("Bob");
        args.peerId = bob;
        const User me = User::fromJson(s.userJson(s.users[alice], true));
        // The user is captured by value because the lambda outlives this constructor, where me is
        // a local variable.
        state = std::make_unique<ChatScreenState>(
            &chat, testNotifications(), [me] { return std::optional<User>(me); }, args);
        auto backend = std::make_unique<FakeRecorder>();
        // Taken before the unique_ptr is moved away, since backend is null afterwards.
        fake = backend.get();
        auto *recorder = new VoiceRecorderService(std::move(backend));
        // The clock lambdas capture this, so the fixture must stay at its address for as long as
        // the recorder and the screen use them.
        recorder->setClock([this] { return recNow; });
        state->voice()->setVoiceRecorder(recorder);
        state->voice()->setVoiceClock([this] { return shownNow; });
        state->start(false);
        // A fixture whose chat never loaded fails the case that made it.
        QVERIFY2(QTest::qWaitFor(
                     [&] { return !s.http().requestsTo("GET", messagesPath()).isEmpty() && !state->loading(); }, 5000),
                 "the chat did not load");
        // Drops the requests made while loading, so what a test finds in the log comes from after
        // the setup.
        s.http().clearRequests();
    }
    ~VoiceFixture()
    {
        // The screen goes first, while the chat service and the clocks it uses still exist. The
        // short wait then lets leftover event loop work run, and the store is flushed before its
        // root changes so that pending writes go to this fixture's folder.
        state.reset();
        env.server().http().clearFaults();
        QTest::qWait(50);
        await(ChatLocalStore::instance().flush());
        await(ChatLocalStore::instance().bindUser(std::nullopt));
        ChatLocalStore::instance().setRootFolder({});
    }
    QString messagesPath() const { return QStringLiteral("/api/conversations/%1/messages").arg(conv); }
    QString uploadPath() const { return QStringLiteral("/api/conversations/%1/attachments").arg(conv); }
    QList<DevRequest> uploads() { return env.server().http().requestsTo("POST", uploadPath()); }

    // A tap-started note: `shownMs` of time shown in the row (seen by one
    // tick), `reportedMs` measured by the recorder, then finished and sent.
    bool record(qint64 reportedMs, qint64 shownMs)
    {
        await(state->voice()->startRecording(false));
        if (!state->voice()->recording())
            return false;
        // Moved only after the start, which has already taken the old value as its zero point.
        // Waiting for recordElapsedMs() matters because the shown time changes on a tick;
        // finishing earlier would leave it at 0. With shownMs of 0 the wait ends at once.
        shownNow += shownMs;
        if (!QTest::qWaitFor([&] { return state->voice()->recordElapsedMs() == shownMs; }, 2000))
            return false;
        recNow += reportedMs;
        await(state->voice()->finishRecordingAndSend());
        return true;
    }
};

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Every test, and every row, builds its own VoiceFixture, so no server
// state or message list carries over.
class VoiceSendTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tooShort_data()
    {
        QTest::addColumn<int>("reportedMs");
        QTest::addColumn<int>("shownMs");
        QTest::addColumn<bool>("emptyFile");
        QTest::addColumn<bool>("sent");

        // A recorder time of 500 ms or more is sent whatever was shown. Below that the shown time
        // decides: 450 ms is sent after 800 ms shown, but 499 ms after 600 ms shown is not, so the
        // limit for shown time lies above 600 ms and no higher than 800 ms.
        QTest::newRow("tap of 150 ms") << 150 << 0 << false << false;
        QTest::newRow("450 ms after 400 ms shown") << 450 << 400 << false << false;
        QTest::newRow("450 ms after 800 ms shown") << 450 << 800 << false << true;
        QTest::newRow("500 ms with nothing shown") << 500 << 0 << false << true;
        QTest::newRow("499 ms after 600 ms shown") << 499 << 600 << false << false;
        // Both times are long enough here, so the empty file alone is the reason for dropping the
        // note.
        QTest::newRow("nothing written") << 5000 << 5000 << true << false;
    }
    void tooShort()
    {
        QFETCH(int, reportedMs);
        QFETCH(int, shownMs);
        QFETCH(bool, emptyFile);
        QFETCH(bool, sent);
        VoiceFixture f;
        f.fake->emptyRecording = emptyFile;
        QVERIFY(f.record(reportedMs, shownMs));

        QVERIFY(!f.state->voice()->recording());
        // The shown time returns to zero whether the note was sent or dropped, so the next
        // recording does not begin with an old value.
        QCOMPARE(f.state->voice()->recordElapsedMs(), qint64(0));
        QCOMPARE(int(f.uploads().size()), sent ? 1 : 0);
        QCOMPARE(voiceCount(f.state->messages()), sent ? 1 : 0);
        // A dropped recording leaves no file behind.
        QVERIFY(!f.fake->path.isEmpty());
        QCOMPARE(QFile::exists(f.fake->path), sent);
        if (sent) {
            const ChatMessage m = voices(f.state->messages()).first();
            QVERIFY(m.id() > 0);
            QCOMPARE(m.sendStatus(), MessageSendStatus::sent);
            // The rows that are sent last 450 ms and 500 ms. Both come to 0 whole seconds, which
            // is raised to the minimum of 1.
            QCOMPARE(m.durationSeconds().value_or(0), qint64(1));
            QVERIFY(f.state->pendingVoiceUploads().isEmpty());
        }
    }

    // The whole seconds, at least 1 and at most 3600, on the local copy and
    // in the upload.
    void durationClamp_data()
    {
        QTest::addColumn<qint64>("reportedMs");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("0.9 s") << qint64(900) << qint64(1);
        // Seconds are cut, not rounded: 59900 ms gives 59. The upper limit shows in the last row,
        // where 7200000 ms is 7200 s and comes out as 3600.
        QTest::newRow("59.9 s") << qint64(59900) << qint64(59);
        QTest::newRow("an hour") << qint64(3600000) << qint64(3600);
        QTest::newRow("two hours") << qint64(7200000) << qint64(3600);
    }
    void durationClamp()
    {
        QFETCH(qint64, reportedMs);
        QFETCH(qint64, seconds);
        QCOMPARE(ChatConversations::voiceSeconds(milliseconds(reportedMs)), seconds);

        VoiceFixture f;
        // The delay holds the upload open long enough for the local copy to be seen before the
        // server's answer replaces it.
        f.env.server().http().setFault("POST", f.uploadPath(), DevFault::delay(300));
        await(f.state->voice()->startRecording(false));
        f.recNow += reportedMs;
        f.shownNow += reportedMs;
        QTRY_COMPARE_WITH_TIMEOUT(f.state->voice()->recordElapsedMs(), reportedMs, 2000);
        bool done = false;
        // Finishing is started without awaiting it, so the test can look at the screen in the
        // meantime. The pointers are passed as parameters, which are copied into the coroutine
        // frame; captures would live in the temporary lambda and be gone after the first
        // suspension.
        [](ChatScreenState *s, bool *done) -> QCoro::Task<void> {
            co_await s->voice()->finishRecordingAndSend();
            *done = true;
        }(f.state.get(), &done);

        // While uploading: the local copy carries the clamped length.
        QTRY_COMPARE_WITH_TIMEOUT(voiceCount(f.state->messages()), 1, 2000);
        const ChatMessage local = voices(f.state->messages()).first();
        // A negative id marks a message that exists only locally; the confirmed one has a positive
        // id.
        QVERIFY(local.id() < 0);
        QCOMPARE(local.durationSeconds().value_or(0), seconds);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(int(f.uploads().size()), 1);
        // The blank line before the number and the line break after it pin the whole value, so 59
        // cannot match inside 590 or 159.
        const QByteArray field = "name=\"duration_seconds\"\r\n\r\n" + QByteArray::number(seconds) + "\r\n";
        QVERIFY2(f.uploads().first().body.contains(field), f.uploads().first().body.left(400).constData());
    }

    // The optimistic message while the upload runs, and its confirmation in
    // the same list slot.
    void optimisticThenConfirmed()
    {
        VoiceFixture f;
        f.env.server().http().setFault("POST", f.uploadPath(), DevFault::delay(400));
        await(f.state->voice()->startRecording(false));
        const QString file = *f.state->voice()->voiceRecorder()->recordingPath();
        // Only the recorder clock moves. 2500 ms is over the 500 ms limit by itself, and it
        // becomes a duration of 2 seconds below.
        f.recNow += 2500;
        bool done = false;
        [](ChatScreenState *s, bool *done) -> QCoro::Task<void> {
            co_await s->voice()->finishRecordingAndSend();
            *done = true;
        }(f.state.get(), &done);

        QTRY_COMPARE_WITH_TIMEOUT(voiceCount(f.state->messages()), 1, 2000);
        const ChatMessage local = voices(f.state->messages()).first();
        QVERIFY(local.id() < 0);
        // The id is negative, so its minus sign follows the prefix's own hyphen: id -5 gives the
        // key tmp-v--5.
        QCOMPARE(local.clientKey().value_or(QString()), QStringLiteral("tmp-v-") + QString::number(local.id()));
        QCOMPARE(local.body(), QStringLiteral("Voice message"));
        QCOMPARE(local.type(), QStringLiteral("voice"));
        QCOMPARE(local.sendStatus(), MessageSendStatus::pending);
        QCOMPARE(local.attachmentUrl().value_or(QString()), file);
        QCOMPARE(local.mediaUrl(), file); // the bubble plays the local file meanwhile
        QCOMPARE(local.attachmentMime().value_or(QString()), QStringLiteral("audio/wav"));
        QCOMPARE(local.durationSeconds().value_or(0), qint64(2));
        QVERIFY(f.state->pendingVoiceUploads().contains(*local.clientKey()));

        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(voiceCount(f.state->messages()), 1);
        const ChatMessage confirmed = voices(f.state->messages()).first();
        QVERIFY(confirmed.id() > 0);
        QCOMPARE(confirmed.sendStatus(), MessageSendStatus::sent);
        // The list key must not change when the local id gives way to the server's, because it is
        // what ties the confirmed message to the row already on screen.
        QCOMPARE(confirmed.listKey(), local.listKey());
        QVERIFY(f.state->pendingVoiceUploads().isEmpty());
        QVERIFY(QFile::exists(file)); // uploads keep their temporary file
    }

    // Two notes within 120 s are two messages, whatever the polls bring.
    void twoNotesKept_data()
    {
        QTest::addColumn<bool>("fullPage");
        QTest::newRow("after polls") << false;
        QTest::newRow("after a full page") << true;
    }
    void twoNotesKept()
    {
        QFETCH(bool, fullPage);
        VoiceFixture f;
        QVERIFY(f.record(3000, 3000));
        QCOMPARE(voiceCount(f.state->messages()), 1);
        // The argument is true for a poll and false for a full page, as the row names tell. Either
        // way the first note is merged with server data before the second one exists.
        await(f.state->load(!fullPage));

        // The second note is shown while it uploads, next to the first.
        f.env.server().http().setFault("POST", f.uploadPath(), DevFault::delay(400));
        await(f.state->voice()->startRecording(false));
        f.recNow += 4000;
        bool done = false;
        [](ChatScreenState *s, bool *done) -> QCoro::Task<void> {
            co_await s->voice()->finishRecordingAndSend();
            *done = true;
        }(f.state.get(), &done);
        QTRY_VERIFY_WITH_TIMEOUT(!f.state->pendingVoiceUploads().isEmpty(), 2000);
        // The service reports uploads without their client key, so a page
        // brings the first note back keyless, and a keyless voice copy within
        // 120 s takes any local voice note for its own.
        QCOMPARE(voiceCount(f.state->messages()), 2);
        // A poll in the middle of the second upload is the critical moment: the server's copy of
        // the first note must not absorb the pending second note, which would leave one message
        // instead of two.
        await(f.state->load(true));
        QCOMPARE(voiceCount(f.state->messages()), 2);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);

        // Both kinds of load run again after the confirmation, so the two notes have to survive
        // merging with distinct server ids.
        await(f.state->load(true));
        await(f.state->load(false));
        const QList<ChatMessage> notes = voices(f.state->messages());
        QCOMPARE(int(notes.size()), 2);
        QVERIFY(notes[0].id() > 0 && notes[1].id() > 0 && notes[0].id() != notes[1].id());
        QCOMPARE(int(f.uploads().size()), 2);
    }

    // The recorder starts slowly: a release of the hold before it runs ends
    // the recording as soon as it does; a second tap meanwhile does nothing.
    void holdReleasedWhileStarting_data()
    {
        QTest::addColumn<int>("heldMs"); // recorder time that passes during the start
        QTest::addColumn<bool>("sent");
        QTest::newRow("released at once: too short") << 0 << false;
        QTest::newRow("released after 600 ms of recording") << 600 << true;
    }
    void holdReleasedWhileStarting()
    {
        QFETCH(int, heldMs);
        QFETCH(bool, sent);
        VoiceFixture f;
        f.fake->startDelayMs = 300;
        f.state->voice()->micHoldStart();
        QVERIFY(f.state->voice()->recordStarting());
        // Recorder time passes while the start is still under way.
        QTimer::singleShot(150, [&f, heldMs] { f.recNow += heldMs; });
        f.state->voice()->micHoldEnd();
        f.state->voice()->micTap();
        QVERIFY(!f.state->voice()->recording());

        QTRY_VERIFY_WITH_TIMEOUT(!f.state->voice()->recordStarting(), 3000);
        // An upload can be waited for, but its absence cannot, so the other row allows 200 ms in
        // which an unwanted upload would appear.
        if (sent)
            QTRY_COMPARE_WITH_TIMEOUT(int(f.uploads().size()), 1, 3000);
        else
            QTest::qWait(200);
        QCOMPARE(int(f.uploads().size()), sent ? 1 : 0);
        QVERIFY(!f.state->voice()->recording());
        QVERIFY(!f.state->voice()->holdToRecord());
        // The tap made during the start did not reach the backend a second time.
        QCOMPARE(f.fake->starts, 1);
        QTRY_COMPARE_WITH_TIMEOUT(voiceCount(f.state->messages()), sent ? 1 : 0, 3000);

        // The next tap starts a new recording instead of sending one.
        f.fake->startDelayMs = 0;
        // A tap also ends a running recording, so state left over from the hold would show here as
        // another upload or as no recording.
        f.state->voice()->micTap();
        QTRY_VERIFY_WITH_TIMEOUT(f.state->voice()->recording(), 2000);
        QCOMPARE(int(f.uploads().size()), sent ? 1 : 0);
        await(f.state->voice()->cancelRecording());
        QCOMPARE(int(f.uploads().size()), sent ? 1 : 0);
    }

    // A hold released after the recorder runs finishes it; a release
    // without a hold does nothing.
    void holdReleasedWhileRecording()
    {
        VoiceFixture f;
        f.state->voice()->micHoldEnd();
        QVERIFY(!f.state->voice()->recordStarting() && !f.state->voice()->recording());
        f.state->voice()->micHoldStart();
        // Even without a delay the start runs as a coroutine, so the recording state is polled
        // instead of being checked straight after the hold.
        QTRY_VERIFY_WITH_TIMEOUT(f.state->voice()->recording(), 2000);
        QVERIFY(f.state->voice()->holdToRecord());
        f.recNow += 1500;
        f.state->voice()->micHoldEnd();
        QTRY_COMPARE_WITH_TIMEOUT(int(f.uploads().size()), 1, 3000);
        QVERIFY(!f.state->voice()->recording());
    }

    void discardDeletesAndSendsNothing()
    {
        VoiceFixture f;
        QSignalSpy levels(f.state->voice(), &VoiceNoteRecording::liveLevelsChanged);
        await(f.state->voice()->startRecording(false));
        QVERIFY(f.state->voice()->recording());
        const QString file = *f.state->voice()->voiceRecorder()->recordingPath();
        QVERIFY(QFile::exists(file));
        // Sixty readings are enough to fill the list, which then stays at kMaxLiveLevels. A
        // reading of -30 arrives as a level of 0.5.
        for (int i = 0; i < 60; ++i)
            f.fake->listener(-30);
        QCOMPARE(int(f.state->voice()->liveLevels().size()), VoiceNoteRecording::kMaxLiveLevels);
        QCOMPARE(f.state->voice()->liveLevels().last(), 0.5);
        // Long enough to be sent if it were finished, so the missing upload is due to the cancel
        // and not to the length limit.
        f.recNow += 5000;

        await(f.state->voice()->cancelRecording());
        QVERIFY(!f.state->voice()->recording());
        QVERIFY(f.state->voice()->liveLevels().isEmpty());
        QVERIFY(!QFile::exists(file));
        Q_EMIT f.state->voice()->voiceRecorder()->amplitude(0.9); // a late level changes nothing
        QVERIFY(f.state->voice()->liveLevels().isEmpty());
        // Gives an upload started by mistake time to reach the server before the count is checked.
        QTest::qWait(100);
        QCOMPARE(int(f.uploads().size()), 0);
        QCOMPARE(voiceCount(f.state->messages()), 0);
        QVERIFY(f.state->pendingVoiceUploads().isEmpty());
    }

    // A dropped upload marks the note failed with a lasting "Retry"; the
    // retry sends the same file under the same key, once.
    void droppedUploadRetried()
    {
        VoiceFixture f;
        // The signal carries the local id, the client key and a text, in that order. The first two
        // are what retryFailedVoice() needs to find the note again.
        QSignalSpy failed(f.state.get(), &ChatScreenState::failedVoiceSnack);
        f.env.server().http().setFault("POST", f.uploadPath(), DevFault::drop());
        QVERIFY(f.record(2000, 0));
        QCOMPARE(int(failed.size()), 1);
        const qint64 localId = failed.first().at(0).toLongLong();
        const QString key = failed.first().at(1).toString();
        QVERIFY(!failed.first().at(2).toString().isEmpty());
        QVERIFY(localId < 0);
        QCOMPARE(key, QStringLiteral("tmp-v-") + QString::number(localId));
        const QList<ChatMessage> shown = voices(f.state->messages());
        QCOMPARE(int(shown.size()), 1);
        QCOMPARE(shown.first().id(), localId);
        QCOMPARE(shown.first().sendStatus(), MessageSendStatus::failed);
        const QString file = shown.first().attachmentUrl().value_or(QString());
        QVERIFY(QFile::exists(file));
        // The failure outlives the screen in the cache.
        const auto cached = f.chat.cachedMessages(f.conv);
        QVERIFY(cached && std::any_of(cached->cbegin(), cached->cend(), [&](const ChatMessage &m) {
                    return m.id() == localId && m.sendStatus() == MessageSendStatus::failed;
                }));

        f.env.server().http().clearFaults();
        // The retry is counted against this value, so the check does not depend on how many
        // requests the dropped upload left in the log.
        const int before = int(f.uploads().size());
        QVERIFY(f.state->retryVoiceFromBubble(shown.first()));
        // The call above returns before the upload ends, so the switch from the negative local id
        // to a server id serves as the sign that it is done.
        QTRY_COMPARE_WITH_TIMEOUT(voices(f.state->messages()).first().id() > 0, true, 5000);
        QCOMPARE(int(f.uploads().size()), before + 1);
        QVERIFY(f.uploads().last().body.contains("RIFF-voice-bytes"));
        const QList<ChatMessage> after = voices(f.state->messages());
        QCOMPARE(int(after.size()), 1);
        // The key survives the retry, so the note keeps its identity and stays a single message
        // instead of a failed one beside a sent one.
        QCOMPARE(after.first().clientKey().value_or(QString()), key);
        QCOMPARE(after.first().sendStatus(), MessageSendStatus::sent);
        QCOMPARE(int(failed.size()), 1);

        // The record is gone: another retry does nothing.
        await(f.state->retryFailedVoice(localId, key));
        QTest::qWait(100);
        QCOMPARE(int(f.uploads().size()), before + 1);
    }

    void startFailureShowsRecorderText()
    {
        VoiceFixture f;
        // Differs from the normal fake only in refusing permission, so the start has to end before
        // anything is recorded.
        struct Denied : FakeRecorder {
            QCoro::Task<bool> hasPermission() override { co_return false; }
        };
        f.state->voice()->setVoiceRecorder(new VoiceRecorderService(std::make_unique<Denied>()));
        QSignalSpy snack(f.state.get(), &ChatScreenState::snack);
        await(f.state->voice()->startRecording(false));
        // recordStarting() has to be cleared on failure too; if it stayed set, later taps would be
        // ignored as they are during a slow start.
        QVERIFY(!f.state->voice()->recording() && !f.state->voice()->recordStarting());
        QCOMPARE(int(snack.size()), 1);
        QCOMPARE(snack.first().first().toString(),
                 QStringLiteral("Microphone permission is required to record voice messages."));
    }
};

QTEST_MAIN(VoiceSendTest)
#include "test_voice_send.moc"
