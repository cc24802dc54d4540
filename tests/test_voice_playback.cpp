/*
 * Exercises VoicePlaybackController, the voice bubble VoiceMessageContent and the duration
 * formatter against a scripted player that makes no sound. A test toggles a message, the
 * controller calls the fake player, and the test compares the player's call log with the
 * controller's state. Events travel the other way: the fake sends them to the controller's
 * listener with the tag of the play they belong to, so a test can also send late or foreign ones.
 * The fixture has to point the media base address at the test host before it builds the
 * controller. Table slots feed the checks that just map an input to an output.
 */
#include "widgets/snack_bar.h"
#include "config/api_config.h"
#include "net/api_exception.h"
#include "services/audio/voice_playback_controller.h"
#include "support/test_env.h"
#include "utils/voice_format.h"
#include "widgets/chat/voice_message_content.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QtTest>

using std::chrono::milliseconds;
using Kind = VoicePlayerEvent::Kind;

namespace {
// Records what the controller asks of the player and lets the test send
// player events with any tag.
class FakePlayer : public VoicePlayerBackend {
public:
    // Log of the calls in the order they came, as text. Tests compare the entries literally, so
    // changing the wording of one breaks the comparisons that name it.
    QStringList calls;
    // How many of the next plays throw. played() counts it down, so 1 fails the first try and lets
    // a retry through, while 2 fails the retry as well.
    int failPlays = 0;
    // Stays set until a test clears it, unlike failPlays, which uses itself up.
    bool failResume = false;
    // Tag of the latest play, also when that play failed. Tests copy it to send events for a sound
    // that has since been replaced.
    VoicePlayTag lastTag;
    Listener listener;

    void setListener(Listener l) override { listener = std::move(l); }
    QCoro::Task<void> configureAudioContext() override
    {
        calls << QStringLiteral("context");
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        calls << QStringLiteral("stop");
        // The report goes out before the coroutine returns, with the tag of the last play begun.
        // The controller therefore gets "not playing" while it is still inside its own stop
        // request.
        send(Kind::state, lastTag, false);
        co_return;
    }
    QCoro::Task<void> pause() override
    {
        calls << QStringLiteral("pause");
        send(Kind::state, lastTag, false);
        co_return;
    }
    QCoro::Task<void> resume() override
    {
        calls << QStringLiteral("resume");
        // The call is already in the log when this throws, and no state event follows, so the
        // controller learns of the failure from the exception alone.
        if (failResume)
            throw AppError(QStringLiteral("player released"));
        send(Kind::state, lastTag, true);
        co_return;
    }
    void setStopAtEnd() override { calls << QStringLiteral("once"); }
    // A whole number prints without decimals here: 1.0 gives "volume 1", the text toggleCycle()
    // looks for.
    void setVolume(double v) override { calls << QStringLiteral("volume %1").arg(v); }
    QCoro::Task<void> playFile(VoicePlayTag tag, QString path) override
    {
        calls << QStringLiteral("file ") + path;
        co_await played(tag);
    }
    QCoro::Task<void> playUrl(VoicePlayTag tag, QString url, std::optional<QString> mime) override
    {
        calls << QStringLiteral("url ") + url + QLatin1Char(' ') + mime.value_or(QStringLiteral("-"));
        co_await played(tag);
    }
    // Logs the target and sends no position event, so a test that wants the position to move must
    // send one itself.
    QCoro::Task<void> seek(milliseconds position) override
    {
        calls << QStringLiteral("seek %1").arg(position.count());
        co_return;
    }

    // Delivers the event at once, inside the caller's stack. The playing flag matters to state
    // events and ms to position and duration events; the other kinds leave them at their defaults.
    void send(Kind kind, VoicePlayTag tag, bool playing = false, qint64 ms = 0)
    {
        // An empty std::function throws when called, so an event sent before the controller has
        // registered is dropped.
        if (!listener)
            return;
        VoicePlayerEvent e;
        e.kind = kind;
        e.tag = tag;
        e.playing = playing;
        e.time = milliseconds(ms);
        listener(e);
    }
    // Reduces the log to attempts to start a sound, successful or not. Its size tells a resume,
    // which adds nothing, from a fresh start.
    QStringList plays() const
    {
        QStringList out;
        for (const QString &c : calls) {
            if (c.startsWith(QLatin1String("file ")) || c.startsWith(QLatin1String("url ")))
                out << c;
        }
        return out;
    }

private:
    // Common end of playFile() and playUrl(), which have logged their call by the time this runs.
    // A failure thrown here passes through their co_await to the controller.
    QCoro::Task<void> played(VoicePlayTag tag)
    {
        // Stored before the failure check, so the tag of a failed play is known too.
        lastTag = tag;
        if (failPlays > 0) {
            // Counted down before the throw, since nothing after the throw would run.
            --failPlays;
            throw AppError(QStringLiteral("Unsupported voice note format"));
        }
        send(Kind::state, tag, true);
        co_return;
    }
};

// Joins one controller with its fake player. The controller owns the player; the raw pointer is
// borrowed and is valid as long as the controller lives.
struct Fixture {
    FakePlayer *player;
    std::unique_ptr<VoicePlaybackController> controller;
    // The voice notes here are on "https://h", the service's media origin.
    const QString savedBase = ApiConfig::baseUrl();
    Fixture()
    {
        // savedBase has a default initializer, which runs before this body, so it holds the
        // address from before the override.
        ApiConfig::setBaseUrlOverride(QStringLiteral("https://h/api"));
        auto p = std::make_unique<FakePlayer>();
        // Taken before the move, because p is null afterwards.
        player = p.get();
        controller = std::make_unique<VoicePlaybackController>(std::move(p));
    }
    // Puts the earlier address back, so the override does not leak into the next test, also when a
    // failed check left the test early.
    ~Fixture() { ApiConfig::setBaseUrlOverride(savedBase); }
    // Waits for the controller's coroutine, so the checks after it see the finished toggle. The
    // defaults give a URL with a matching type for tests that don't care about the source.
    void toggle(qint64 id, const QString &ref = QStringLiteral("https://h/attachments/a.m4a"),
                std::optional<QString> mime = QStringLiteral("audio/mp4"))
    {
        await(controller->toggle(id, ref, mime));
    }
};
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is no
// test: it fills the table for the slot of the same name without that ending, which then runs once
// per row.
class TestVoicePlayback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void toggleCycle();
    void otherMessageStopsFirstAndKeepsPosition();
    void endOfMediaKeepsMessageCurrent();
    void seek_data();
    void seek();
    void seekNeedsCurrentMessageAndDuration();
    void normalizeMime_data();
    void normalizeMime();
    void localFilePath_data();
    void localFilePath();
    void sourceChoice_data();
    void sourceChoice();
    void staleEventsDropped();
    void playFailureRetriesWithoutMimeThenRecords();
    void resumeFailureRestarts();
    void emptyReferenceDoesNothing();
    void stopForCallAndRemap();
    void formatVoiceDuration_data();
    void formatVoiceDuration();
    void waveformIsSeededByMessage();
    void contentFollowsController();
    void contentReportsPlayFailure();
    void waveformTapSeeksOnlyWithUrl();

private:
    TestEnv m_env;
};

// Takes one message through start, pause and resume. The third toggle has to continue the loaded
// sound, which shows as a last call "resume" and still a single entry in plays().
void TestVoicePlayback::toggleCycle()
{
    Fixture f;
    QSignalSpy changed(f.controller.get(), &VoicePlaybackController::changed);
    f.toggle(7);
    QCOMPARE(f.controller->currentMessageId(), std::optional<qint64>(7));
    QVERIFY(f.controller->isPlaying());
    QVERIFY(f.player->calls.contains(QStringLiteral("once")));
    QVERIFY(f.player->calls.contains(QStringLiteral("volume 1")));
    // A lower bound, so the controller is free to signal more often during a start.
    QVERIFY(changed.count() >= 2);
    QCOMPARE(f.player->calls.count(QStringLiteral("context")), 1);

    f.toggle(7);
    QVERIFY(!f.controller->isPlaying());
    QCOMPARE(f.player->calls.last(), QStringLiteral("pause"));

    f.toggle(7);
    QVERIFY(f.controller->isPlaying());
    QCOMPARE(f.player->calls.last(), QStringLiteral("resume"));
    QCOMPARE(f.player->plays().size(), 1);
    // The audio context is set up once, at the first start; pausing and resuming don't repeat it.
    QCOMPARE(f.player->calls.count(QStringLiteral("context")), 1);
}

// Positions are kept per message: 7 stays at 3000 ms while 9 starts at 0. Returning to 7 is a new
// play and drops the kept position.
void TestVoicePlayback::otherMessageStopsFirstAndKeepsPosition()
{
    Fixture f;
    f.toggle(7);
    f.player->send(Kind::position, f.player->lastTag, false, 3000);
    QCOMPARE(f.controller->positionFor(7), milliseconds(3000));

    // Cleared so that first() below is the first call of the switch. It has to be "stop",
    // otherwise the old sound could overlap the new one.
    f.player->calls.clear();
    f.toggle(9);
    QCOMPARE(f.player->calls.first(), QStringLiteral("stop"));
    QCOMPARE(f.controller->currentMessageId(), std::optional<qint64>(9));
    QVERIFY(f.controller->isPlaying());
    QCOMPARE(f.controller->positionFor(9), milliseconds(0));
    QCOMPARE(f.controller->positionFor(7), milliseconds(3000));

    // Back to 7: it starts again from zero.
    f.toggle(7);
    QCOMPARE(f.controller->positionFor(7), milliseconds(0));
}

// The end of a sound rewinds without unloading. The position goes from 9900 to 0, while the length
// of 10000 ms and the current message stay, so the next toggle can resume instead of loading the
// sound again.
void TestVoicePlayback::endOfMediaKeepsMessageCurrent()
{
    Fixture f;
    f.toggle(7);
    const VoicePlayTag tag = f.player->lastTag;
    f.player->send(Kind::duration, tag, false, 10000);
    f.player->send(Kind::position, tag, false, 9900);
    f.player->send(Kind::completed, tag);
    QCOMPARE(f.controller->positionFor(7), milliseconds(0));
    QCOMPARE(f.controller->durationFor(7), std::optional<milliseconds>(10000));
    QVERIFY(!f.controller->isPlaying());
    QCOMPARE(f.controller->currentMessageId(), std::optional<qint64>(7));

    f.toggle(7);
    QCOMPARE(f.player->calls.last(), QStringLiteral("resume"));
    QCOMPARE(f.player->plays().size(), 1);
}

void TestVoicePlayback::seek_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("call");
    QTest::newRow("half") << 0.5 << QStringLiteral("seek 5000");
    QTest::newRow("past the end") << 1.7 << QStringLiteral("seek 10000");
    QTest::newRow("before the start") << -0.3 << QStringLiteral("seek 0");
    // 0.00005 * 10000 is half a millisecond; cutting off the decimals would give "seek 0".
    QTest::newRow("half a millisecond rounds up") << 0.00005 << QStringLiteral("seek 1");
}

void TestVoicePlayback::seek()
{
    QFETCH(double, fraction);
    QFETCH(QString, call);
    Fixture f;
    f.toggle(7);
    // The controller needs the length before it can turn a fraction into a time, so this event
    // must come before the seek.
    f.player->send(Kind::duration, f.player->lastTag, false, 10000);
    await(f.controller->seek(7, fraction));
    QCOMPARE(f.player->calls.last(), call);
}

// Three seeks that must not reach the player. The length is sent after the first one, so the other
// two are refused for their own reason and not for a missing length.
void TestVoicePlayback::seekNeedsCurrentMessageAndDuration()
{
    Fixture f;
    f.toggle(7);
    await(f.controller->seek(7, 0.5)); // no duration known yet
    f.player->send(Kind::duration, f.player->lastTag, false, 10000);
    await(f.controller->seek(9, 0.5)); // not current
    // Comparisons with NaN are false, so clamping to 0..1 would let it through; it needs a check
    // of its own.
    await(f.controller->seek(7, std::nan("")));
    QVERIFY(std::none_of(f.player->calls.cbegin(), f.player->calls.cend(),
                         [](const QString &c) { return c.startsWith(QLatin1String("seek")); }));
}

// The type comes from the declared MIME type and the reference together. In the table "-" means no
// type at all, which is a different input from the empty string in the last row.
void TestVoicePlayback::normalizeMime_data()
{
    QTest::addColumn<QString>("mime"); // "-": none
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("expected"); // "-": none
    // A voice note has sound alone, so a video container type becomes its audio counterpart.
    QTest::newRow("video webm") << "video/webm"
                                << "x"
                                << "audio/webm";
    QTest::newRow("video mp4") << "VIDEO/MP4"
                               << "x"
                               << "audio/mp4";
    // The extension is matched without regard to case.
    QTest::newRow("no mime, m4a") << "-"
                                  << "/attachments/v.M4A"
                                  << "audio/mp4";
    // This type says nothing about the format, so the reference has to decide; ".bin" doesn't help
    // either and no type is left.
    QTest::newRow("octet-stream, bin") << "application/octet-stream"
                                       << "/attachments/v.bin"
                                       << "-";
    QTest::newRow("octet-stream, ogg") << "application/octet-stream"
                                       << "/attachments/v.ogg"
                                       << "audio/ogg";
    // Both rules match here, the wav one by the reference and the ogg one by the declared type.
    // The result depends on wav being tested first.
    QTest::newRow("rule order: wav before ogg") << "audio/ogg"
                                                << "x.wav"
                                                << "audio/wav";
    // A query follows the extension, so a test for the end of the whole text would miss it.
    QTest::newRow("webm in reference") << "-"
                                       << "https://h/v.webm?x=1"
                                       << "audio/webm";
    QTest::newRow("mpeg") << "audio/mpeg"
                          << "x"
                          << "audio/mpeg";
    QTest::newRow("mp3 reference") << "-"
                                   << "x.mp3"
                                   << "audio/mpeg";
    QTest::newRow("aac") << "audio/aac"
                         << "x"
                         << "audio/mp4";
    // A type that no rule knows is passed on in lower case instead of being dropped.
    QTest::newRow("other kept lower case") << "Audio/X-Custom"
                                           << "x"
                                           << "audio/x-custom";
    QTest::newRow("nothing") << "-"
                             << "x"
                             << "-";
    QTest::newRow("empty mime") << ""
                                << "x"
                                << "-";
}

void TestVoicePlayback::normalizeMime()
{
    QFETCH(QString, mime);
    QFETCH(QString, reference);
    QFETCH(QString, expected);
    // Turns the table's "-" back into a missing value; the comparison below does the reverse for
    // the result.
    const std::optional<QString> in = mime == QLatin1String("-") ? std::nullopt : std::optional<QString>(mime);
    QCOMPARE(VoicePlaybackController::normalizeMime(in, reference).value_or(QStringLiteral("-")), expected);
}

// A leading slash alone does not make a local file: /attachments, /storage and /avatars are paths
// of the service and have to be played as URLs.
void TestVoicePlayback::localFilePath_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("expected"); // "-": played as a URL
    QTest::newRow("file url") << "file:///tmp/voice_1.wav"
                              << "/tmp/voice_1.wav";
    QTest::newRow("absolute path") << "/tmp/voice_1.wav"
                                   << "/tmp/voice_1.wav";
    QTest::newRow("attachments") << "/attachments/a.ogg"
                                 << "-";
    QTest::newRow("storage") << "/storage/a.ogg"
                             << "-";
    QTest::newRow("avatars") << "/avatars/a.png"
                             << "-";
    QTest::newRow("full url") << "https://h/attachments/a.ogg"
                              << "-";
    // There is no leading slash and no file scheme, so this counts as a URL, just as the relative
    // name below does.
    QTest::newRow("drive letter") << "C:/Users/me/voice_1.wav"
                                  << "-";
    QTest::newRow("relative") << "voice_1.wav"
                              << "-";
}

void TestVoicePlayback::localFilePath()
{
    QFETCH(QString, reference);
    QFETCH(QString, expected);
    QCOMPARE(VoicePlaybackController::localFilePath(reference).value_or(QStringLiteral("-")), expected);
}

// Joins the two rules above in a real toggle: localFilePath() picks between file and URL,
// normalizeMime() picks the type. A file call carries no type, so the type in the second row
// doesn't show up in the log.
void TestVoicePlayback::sourceChoice_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("call");
    QTest::newRow("service path as url") << "/attachments/a.ogg"
                                         << "-"
                                         << "url /attachments/a.ogg audio/ogg";
    QTest::newRow("local file") << "/tmp/voice_1.wav"
                                << "audio/wav"
                                << "file /tmp/voice_1.wav";
    QTest::newRow("file url") << "file:///tmp/voice_2.wav"
                              << "-"
                              << "file /tmp/voice_2.wav";
    QTest::newRow("octet-stream url") << "https://h/v.bin"
                                      << "application/octet-stream"
                                      << "url https://h/v.bin -";
}

void TestVoicePlayback::sourceChoice()
{
    QFETCH(QString, reference);
    QFETCH(QString, mime);
    QFETCH(QString, call);
    Fixture f;
    f.toggle(3, reference, mime == QLatin1String("-") ? std::nullopt : std::optional<QString>(mime));
    // Comparing the whole list also proves that there was one attempt and no retry.
    QCOMPARE(f.player->plays(), QStringList{call});
}

// Events are matched by the tag of the play, not by what is current when they arrive. Late events
// of 7 must change neither 9 nor the values kept for 7: its position stays at 2500 although 4000
// is reported.
void TestVoicePlayback::staleEventsDropped()
{
    Fixture f;
    f.toggle(7);
    // Copied now, because the next toggle overwrites lastTag.
    const VoicePlayTag old = f.player->lastTag;
    f.player->send(Kind::position, old, false, 2500);
    f.toggle(9);
    const VoicePlayTag current = f.player->lastTag;
    QVERIFY(current.play != old.play);

    // Created after both toggles, so it counts signals caused by the late events and nothing else.
    QSignalSpy changed(f.controller.get(), &VoicePlaybackController::changed);
    // Late reports of message 7's sound arrive after 9 took over.
    f.player->send(Kind::position, old, false, 4000);
    f.player->send(Kind::duration, old, false, 8000);
    f.player->send(Kind::state, old, false);
    f.player->send(Kind::completed, old);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(f.controller->positionFor(9), milliseconds(0));
    QCOMPARE(f.controller->durationFor(9), std::nullopt);
    QCOMPARE(f.controller->positionFor(7), milliseconds(2500));
    QCOMPARE(f.controller->durationFor(7), std::nullopt);
    QVERIFY(f.controller->isPlaying());

    // The same kind of event with the current tag does get through and gives exactly one signal,
    // so the silence above is not a dead listener.
    f.player->send(Kind::position, current, false, 1200);
    QCOMPARE(f.controller->positionFor(9), milliseconds(1200));
    QCOMPARE(changed.count(), 1);
}

// A play that fails with a type is tried once more without it. The error is recorded after the
// second failure, and then no message is current.
void TestVoicePlayback::playFailureRetriesWithoutMimeThenRecords()
{
    {
        Fixture f;
        f.player->failPlays = 1;
        f.toggle(5, QStringLiteral("https://h/v.ogg"), QStringLiteral("audio/ogg"));
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma
        // into two macro arguments.
        QCOMPARE(f.player->plays(), (QStringList{QStringLiteral("url https://h/v.ogg audio/ogg"),
                                                 QStringLiteral("url https://h/v.ogg -")}));
        QVERIFY(!f.controller->lastError());
        QCOMPARE(f.controller->currentMessageId(), std::optional<qint64>(5));
        QVERIFY(f.controller->isPlaying());
    }
    {
        Fixture f;
        // Uses up both tries of one toggle. The count is then back at 0, so the toggle at the end
        // of this block succeeds.
        f.player->failPlays = 2;
        QSignalSpy changed(f.controller.get(), &VoicePlaybackController::changed);
        f.toggle(5, QStringLiteral("https://h/v.ogg"), QStringLiteral("audio/ogg"));
        QCOMPARE(f.player->plays().size(), 2);
        QCOMPARE(f.controller->lastError(), std::optional<QString>(QStringLiteral("Unsupported voice note format")));
        QCOMPARE(f.controller->currentMessageId(), std::nullopt);
        QVERIFY(!f.controller->isPlaying());
        QVERIFY(changed.count() >= 2);
        // The next toggle starts afresh and clears the error.
        f.toggle(5, QStringLiteral("https://h/v.ogg"), QStringLiteral("audio/ogg"));
        QVERIFY(!f.controller->lastError());
        QVERIFY(f.controller->isPlaying());
    }
}

// When the player can't resume, the controller falls back to a new play: plays() grows to 2 and
// the position drops from 4000 to 0. The user sees no error, because the fallback worked.
void TestVoicePlayback::resumeFailureRestarts()
{
    Fixture f;
    f.toggle(7);
    f.player->send(Kind::position, f.player->lastTag, false, 4000);
    f.toggle(7); // pause
    f.player->failResume = true;
    f.toggle(7);
    QCOMPARE(f.player->plays().size(), 2);
    QCOMPARE(f.controller->positionFor(7), milliseconds(0));
    QVERIFY(f.controller->isPlaying());
    QVERIFY(!f.controller->lastError());
}

void TestVoicePlayback::emptyReferenceDoesNothing()
{
    Fixture f;
    // Leaves an error behind first, so the test can tell that the empty toggle does not clear it.
    f.player->failPlays = 2;
    f.toggle(5);
    QVERIFY(f.controller->lastError());
    f.player->calls.clear();
    f.toggle(6, QString(), std::nullopt);
    QVERIFY(f.player->calls.isEmpty());
    QVERIFY(f.controller->lastError()); // left as it was
    QCOMPARE(f.controller->currentMessageId(), std::nullopt);
}

// A message sent from here has a temporary negative id until it gets its real one. Remapping moves
// the position, the length and the current mark to the new id without a signal, and the running
// sound goes on.
void TestVoicePlayback::stopForCallAndRemap()
{
    Fixture f;
    f.toggle(-1700);
    const VoicePlayTag tag = f.player->lastTag;
    f.player->send(Kind::duration, tag, false, 6000);
    f.player->send(Kind::position, tag, false, 2000);

    QSignalSpy changed(f.controller.get(), &VoicePlaybackController::changed);
    f.controller->remapLocalBytes(-1700, 412);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(f.controller->positionFor(412), milliseconds(2000));
    QCOMPARE(f.controller->durationFor(412), std::optional<milliseconds>(6000));
    QCOMPARE(f.controller->positionFor(-1700), milliseconds(0));
    QCOMPARE(f.controller->currentMessageId(), std::optional<qint64>(412));
    // The sound started under the temporary id keeps reporting for 412.
    f.player->send(Kind::position, tag, false, 2500);
    QCOMPARE(f.controller->positionFor(412), milliseconds(2500));
    // With equal ids, moving the entry and then erasing the old key would lose the position.
    f.controller->remapLocalBytes(412, 412);
    QCOMPARE(f.controller->positionFor(412), milliseconds(2500));

    f.player->calls.clear();
    await(f.controller->stopForCall());
    QCOMPARE(f.player->calls, QStringList{QStringLiteral("stop")});
    QCOMPARE(f.controller->currentMessageId(), std::nullopt);
    QVERIFY(!f.controller->isPlaying());
    QVERIFY(changed.count() >= 1);
    f.player->send(Kind::state, tag, true); // the old sound is no longer ours
    QVERIFY(!f.controller->isPlaying());
}

// Whole seconds are cut, not rounded: 65900 ms is 65 s, so 1:05. The text has minutes and seconds
// alone, so from an hour upwards it stays at 59:59, and negative input counts as zero.
void TestVoicePlayback::formatVoiceDuration_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0:00";
    QTest::newRow("just under a second") << qint64(999) << "0:00";
    QTest::newRow("65 s") << qint64(65000) << "1:05";
    QTest::newRow("65.9 s not rounded up") << qint64(65900) << "1:05";
    QTest::newRow("600 s") << qint64(600000) << "10:00";
    QTest::newRow("an hour") << qint64(3600000) << "59:59";
    QTest::newRow("two hours") << qint64(7200000) << "59:59";
    QTest::newRow("negative") << qint64(-5000) << "0:00";
}

void TestVoicePlayback::formatVoiceDuration()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    // The leading :: is needed because this slot has the same name and hides the free function.
    QCOMPARE(::formatVoiceDuration(milliseconds(ms)), text);
}

// The bars are derived from the message id, so a note looks the same in each bubble and after each
// rebuild. The sign is ignored: -412 gives the picture of 412.
void TestVoicePlayback::waveformIsSeededByMessage()
{
    const QList<double> a = VoiceMessageContent::waveformHeights(412);
    QCOMPARE(a.size(), 36);
    QCOMPARE(VoiceMessageContent::waveformHeights(412), a);
    QCOMPARE(VoiceMessageContent::waveformHeights(-412), a);
    QVERIFY(VoiceMessageContent::waveformHeights(413) != a);
    for (double h : a)
        QVERIFY(h >= 0.28 && h <= 1.0);
    // The smallest 64-bit number has no positive counterpart, so a plain negation would overflow.
    // This id must still give a full set of bars.
    const QList<double> extreme = VoiceMessageContent::waveformHeights(std::numeric_limits<qint64>::min());
    QCOMPARE(extreme.size(), 36);

    // Two bubbles of one message draw the same picture.
    Fixture f;
    VoiceMessageContent one(412, QStringLiteral("https://h/a.m4a"), true, milliseconds(4000), std::nullopt, false,
                            f.controller.get());
    VoiceMessageContent two(412, QStringLiteral("https://h/a.m4a"), true, milliseconds(4000), std::nullopt, false,
                            f.controller.get());
    VoiceMessageContent other(77, QStringLiteral("https://h/a.m4a"), true, milliseconds(4000), std::nullopt, false,
                              f.controller.get());
    // The pictures are compared pixel by pixel, so the three bubbles need the same size.
    for (auto *w : {&one, &two, &other})
        w->resize(230, 40);
    const QImage imgOne = one.waveform()->grab().toImage();
    QCOMPARE(two.waveform()->grab().toImage(), imgOne);
    QVERIFY(other.waveform()->grab().toImage() != imgOne);
}

// Follows one bubble through the controller's signals. Before the play it shows the message's own
// length (65000 ms, 1:05); afterwards the player's values count: 2500 of 10000 ms gives a progress
// of 0.25.
void TestVoicePlayback::contentFollowsController()
{
    Fixture f;
    VoiceMessageContent content(21, QStringLiteral("https://h/v.m4a"), false, milliseconds(65000),
                                QStringLiteral("audio/mp4"), false, f.controller.get());
    QCOMPARE(content.timeText(), QStringLiteral("1:05"));
    QCOMPARE(content.progress(), 0.0);
    QCOMPARE(content.playButton()->accessibleName(), QStringLiteral("Play"));

    QTest::mouseClick(content.playButton(), Qt::LeftButton);
    // The click starts a coroutine that the test can't await, so the state is polled.
    QTRY_VERIFY(content.isPlayingHere());
    QCOMPARE(content.playButton()->accessibleName(), QStringLiteral("Pause"));
    QCOMPARE(f.player->plays(), QStringList{QStringLiteral("url https://h/v.m4a audio/mp4")});

    // The player's own length wins over the message's.
    f.player->send(Kind::duration, f.player->lastTag, false, 10000);
    f.player->send(Kind::position, f.player->lastTag, false, 2500);
    QCOMPARE(content.timeText(), QStringLiteral("0:10"));
    QCOMPARE(content.progress(), 0.25);

    // Another message takes over: this one shows "Play" again.
    f.toggle(22);
    QVERIFY(!content.isPlayingHere());
    QCOMPARE(content.playButton()->accessibleName(), QStringLiteral("Play"));
    // The progress stays, since the controller keeps the position of a message that is no longer
    // current.
    QCOMPARE(content.progress(), 0.25);

    // Without any known length the position is shown.
    VoiceMessageContent unknown(22, QStringLiteral("https://h/w.m4a"), true, std::nullopt, std::nullopt, true,
                                f.controller.get());
    f.player->send(Kind::position, f.player->lastTag, false, 7000);
    QCOMPARE(unknown.timeText(), QStringLiteral("0:07"));
    // There is no length to divide by, so the progress stays at 0 although the position moves.
    QCOMPARE(unknown.progress(), 0.0);
}

void TestVoicePlayback::contentReportsPlayFailure()
{
    Fixture f;
    f.player->failPlays = 2;
    // Declared after the fixture and so destroyed before it. The bubble is the window's child and
    // goes with it, while its controller still exists.
    QWidget window;
    window.resize(400, 300);
    auto *content = new VoiceMessageContent(30, QStringLiteral("https://h/v.ogg"), true, milliseconds(3000),
                                            std::nullopt, false, f.controller.get(), &window);
    window.show();
    QSignalSpy failed(content, &VoiceMessageContent::playFailed);
    content->tapPlay();
    // Two attempts fail inside the controller, but the bubble reports the tap as one failure.
    QTRY_COMPARE(failed.count(), 1);
    SnackBar *bar = SnackBar::current(&window);
    QVERIFY(bar);
    QCOMPARE(bar->text(), QStringLiteral("Could not play voice note"));

    // A working play after the error raises nothing.
    bar->dismiss();
    content->tapPlay();
    QTRY_VERIFY(content->isPlayingHere());
    QCOMPARE(failed.count(), 1);
}

void TestVoicePlayback::waveformTapSeeksOnlyWithUrl()
{
    Fixture f;
    VoiceMessageContent noUrl(40, QString(), true, milliseconds(10000), std::nullopt, true, f.controller.get());
    noUrl.resize(230, 40);
    noUrl.show();
    QVERIFY(QTest::qWaitForWindowExposed(&noUrl));
    noUrl.tapPlay();
    noUrl.tapWaveform(noUrl.waveform()->width() / 2);
    // Setting up the audio context is allowed here; a start or a seek is not.
    QVERIFY(f.player->calls.isEmpty() || f.player->calls == QStringList{QStringLiteral("context")});

    VoiceMessageContent content(41, QStringLiteral("https://h/v.wav"), true, milliseconds(10000), std::nullopt, false,
                                f.controller.get());
    content.resize(230, 40);
    content.show();
    QVERIFY(QTest::qWaitForWindowExposed(&content));
    f.toggle(41, QStringLiteral("https://h/v.wav"), std::nullopt);
    // Without a length the tap below could not be turned into a time.
    f.player->send(Kind::duration, f.player->lastTag, false, 10000);
    const int w = content.waveform()->width();
    QTest::mouseClick(content.waveform(), Qt::LeftButton, {}, QPoint(w / 4, 10));
    // Uses the same whole-number w / 4 as the click. With a width of 150 the click is at 37, and
    // 10000 * 37 / 150 rounds to 2467, not 2500.
    QTRY_COMPARE(f.player->calls.last(), QStringLiteral("seek %1").arg(std::llround(10000.0 * (w / 4) / w)));
}

// The Q_OBJECT class is defined in this source file, so its moc output has to be included here,
// after the class.
QTEST_MAIN(TestVoicePlayback)
#include "test_voice_playback.moc"
