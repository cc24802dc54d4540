// The call tones: which asset each tone plays and how it falls back, the
// volumes, the release before a call's own audio, and the real players on a
// PulseAudio null sink. The start/stop races are in test_startup.
#include "support/fixtures.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include "platform/desktop_tone_player.h"
#include "services/audio/ringtone_service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMediaPlayer>

#include <stdexcept>

namespace {
using Tone = RingtoneService::Tone;

// A player that refuses bytes or its own asset route when told to.
class FlakyPlayer : public RingtonePlayer {
public:
    // Read when the matching coroutine begins to run, so a test sets it before the service first
    // uses the player.
    bool failBytes = false;
    bool failAsset = false;
    QCoro::Task<void> playBytes(QByteArray bytes, QString key) override
    {
        // Thrown inside a coroutine, the error is stored in the task and comes out where the task
        // is awaited. The service therefore meets it as a failed play, not as a throw from the
        // call itself.
        if (failBytes)
            throw std::runtime_error("bytes refused");
        // Only the two play routes are overridden. What the tests read back later, such as key(),
        // bytes() and playing(), is the base player's own record of this call.
        co_await RingtonePlayer::playBytes(bytes, key);
    }
    QCoro::Task<void> playAsset(QString key) override
    {
        if (failAsset)
            throw std::runtime_error("asset refused");
        co_await RingtonePlayer::playAsset(key);
    }
};

// A path that cannot be opened gives an empty array, the same as an empty file. The asset loader
// below relies on that to report a resource as missing.
QByteArray resource(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class RingtonesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testRingtones()->setAssetLoader({});
        testRingtones()->setPlayerFactory({});
    }
    void cleanup()
    {
        await(testRingtones()->stop());
        // The loader set in assetsAndFallbacks holds that function's locals by reference. They are
        // gone once it has returned, so the hook must not be left for a later start to call.
        testRingtones()->setAssetLoader({});
        testRingtones()->setPlayerFactory({});
    }

    void bundledSoundsAreOurs()
    {
        // Small, and what the player route expects: a WAV and an MPEG stream.
        const QByteArray ring = resource(QStringLiteral(":/sounds/ringtone.wav"));
        const QByteArray back = resource(QStringLiteral(":/sounds/ringback.mp3"));
        // A WAV file begins with "RIFF", then four size bytes, so the "WAVE" mark sits at offset
        // 8.
        QVERIFY(ring.startsWith("RIFF") && ring.mid(8, 4) == "WAVE");
        // An MPEG frame opens with eleven set bits: a full 0xFF, then the top three bits of the
        // next byte. For example 0xFB & 0xE0 is 0xE0 and passes. The casts matter because a signed
        // char holding 0xFF would compare as -1.
        QVERIFY(back.size() > 2 && uchar(back[0]) == 0xFF && (uchar(back[1]) & 0xE0) == 0xE0);
        QVERIFY(ring.size() < 64 * 1024);
        QVERIFY(back.size() < 64 * 1024);
    }

    void assetsAndFallbacks_data()
    {
        QTest::addColumn<bool>("ringtone");
        QTest::addColumn<QStringList>("missing"); // bundle keys the loader lacks
        QTest::addColumn<QStringList>("extra");   // bundle keys it has besides the real ones
        QTest::addColumn<bool>("failBytes");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("fromBytes");

        const QStringList none;
        QTest::newRow("ringtone from the bundle") << true << none << none << false << "sounds/ringtone.wav" << true;
        // With the WAV missing and no mp3 in the bundle either, both probes come back empty and
        // the key goes to playAsset().
        QTest::newRow("ringtone missing: the mp3 by the asset route")
            << true << QStringList{"assets/sounds/ringtone.wav"} << none << false << "sounds/ringtone.mp3" << false;
        QTest::newRow("ringtone missing, mp3 bundled")
            << true << QStringList{"assets/sounds/ringtone.wav"} << QStringList{"assets/sounds/ringtone.mp3"} << false
            << "sounds/ringtone.mp3" << true;
        // The loader does find the WAV here; it is playBytes() that throws, so the fallback keeps
        // the key instead of moving on to the mp3.
        QTest::newRow("ringtone bytes refused: same key by the asset route")
            << true << none << none << true << "sounds/ringtone.wav" << false;
        QTest::newRow("ringback from the bundle") << false << none << none << false << "sounds/ringback.mp3" << true;
        QTest::newRow("ringback missing: same key by the asset route")
            << false << QStringList{"assets/sounds/ringback.mp3"} << none << false << "sounds/ringback.mp3" << false;
    }
    void assetsAndFallbacks()
    {
        QFETCH(bool, ringtone);
        QFETCH(QStringList, missing);
        QFETCH(QStringList, extra);
        QFETCH(bool, failBytes);
        QFETCH(QString, key);
        QFETCH(bool, fromBytes);
        RingtoneService &tones = *testRingtones();
        QStringList asked;
        tones.setAssetLoader([&](const QString &bundleKey) -> std::optional<QByteArray> {
            asked << bundleKey;
            if (missing.contains(bundleKey))
                return std::nullopt;
            // These bytes match no resource, which is why the size check at the end leaves out
            // rows with an extra key.
            if (extra.contains(bundleKey))
                return QByteArray("ID3 stand-in");
            if (!bundleKey.startsWith(QLatin1String("assets/")))
                return std::nullopt;
            // mid(7) drops the seven characters of "assets/", so "assets/sounds/ringtone.wav" is
            // read from ":/sounds/ringtone.wav".
            const QByteArray bytes = resource(QStringLiteral(":/") + bundleKey.mid(7));
            return bytes.isEmpty() ? std::nullopt : std::optional<QByteArray>(bytes);
        });
        // A coroutine lambda's captures live in the lambda object, not in the coroutine frame. The
        // flag is copied into the player before any suspension, so the body does not depend on how
        // long the factory is kept.
        tones.setPlayerFactory([failBytes](Tone) -> QCoro::Task<RingtoneService::Player> {
            auto player = std::make_shared<FlakyPlayer>();
            player->failBytes = failBytes;
            co_return player;
        });

        await(ringtone ? tones.startIncoming() : tones.startRingback());
        const RingtoneService::Player player = tones.player(ringtone ? Tone::ringtone : Tone::ringback);
        QVERIFY(player);
        QVERIFY(player->playing());
        QVERIFY(player->looping());
        QCOMPARE(player->key(), key);
        QCOMPARE(player->fromBytes(), fromBytes);
        QCOMPARE(player->volume(), ringtone ? 0.9 : 0.75);
        // The probe is asked for first.
        QCOMPARE(asked.value(0), ringtone ? QStringLiteral("assets/sounds/ringtone.wav")
                                          : QStringLiteral("assets/sounds/ringback.mp3"));
        // Only bytes that came from a resource can be measured against one; on the asset route the
        // player was handed a key and no data.
        if (fromBytes && extra.isEmpty())
            QCOMPARE(player->bytes(), resource(QStringLiteral(":/") + key).size());
    }

    void unplayableToneFailsSilently()
    {
        RingtoneService &tones = *testRingtones();
        tones.setPlayerFactory([](Tone) -> QCoro::Task<RingtoneService::Player> {
            auto player = std::make_shared<FlakyPlayer>();
            player->failBytes = true;
            player->failAsset = true;
            co_return player;
        });
        // The await itself is part of the check: an exception that escaped startIncoming() would
        // end the case here.
        await(tones.startIncoming());
        QVERIFY(!tones.player(Tone::ringtone)->playing());
        // The next start, with a working player, rings.
        await(tones.stop());
        // Changed only after stop(), which lets the old player go, so the next start has to ask
        // the factory for a new one.
        tones.setPlayerFactory({});
        await(tones.startIncoming());
        QVERIFY(tones.player(Tone::ringtone)->playing());
    }

    void releaseForWebRtcStopsThenPauses()
    {
        RingtoneService &tones = *testRingtones();
        // Gives both tones a player up front. The ringback player is examined below although that
        // tone is never started before the release.
        await(tones.prepare());
        await(tones.startIncoming());
        // These handles keep the players alive after the service has dropped its own, so their
        // state can still be read.
        const RingtoneService::Player ring = tones.player(Tone::ringtone);
        const RingtoneService::Player back = tones.player(Tone::ringback);
        QVERIFY(ring->playing());

        QElapsedTimer clock;
        clock.start();
        // The task runs at once up to its first suspension and is not awaited yet, so the next
        // checks see the state as the pause begins.
        auto release = tones.releaseForWebRtc();
        // Both players are stopped and released before the pause begins.
        QVERIFY(!ring->playing() && ring->released());
        QVERIFY(back->released());
        QVERIFY(!tones.player(Tone::ringtone) && !tones.player(Tone::ringback));
        await(std::move(release));
        // Only a lower bound is tested, so a slow machine cannot fail it; the measured time is
        // printed if it does fail.
        QVERIFY2(clock.elapsed() >= 85, qPrintable(QString::number(clock.elapsed())));

        // With nothing sounding there is nothing to wait for.
        auto quiet = tones.releaseForWebRtc();
        // Ready before the event loop has turned once, which means the task finished without
        // suspending.
        QVERIFY(quiet.isReady());
        await(std::move(quiet));

        // A start during the pause is not undone by it.
        await(tones.startIncoming());
        auto again = tones.releaseForWebRtc();
        await(tones.startRingback());
        await(std::move(again));
        QVERIFY(tones.player(Tone::ringback) && tones.player(Tone::ringback)->playing());
    }

    void realTonesPlay_data()
    {
        QTest::addColumn<bool>("ringtone");
        QTest::newRow("ringtone") << true;
        QTest::newRow("ringback") << false;
    }
    void realTonesPlay()
    {
        QFETCH(bool, ringtone);
        // The daemon is tried once for both rows. The result and its reason are kept, so a second
        // row skips with the same message instead of trying again.
        if (!m_pulseTried) {
            m_pulseTried = true;
            m_pulseUp = m_pulse.start(&m_pulseWhy);
        }
        NEED_OR_SKIP(m_pulseUp, QStringLiteral("PulseAudio: ") + m_pulseWhy);
        RingtoneService &tones = *testRingtones();
        tones.setPlayerFactory(RingtoneService::desktopPlayerFactory());
        await(ringtone ? tones.startIncoming() : tones.startRingback());
        // The cast gives null for another kind of player. The raw pointer holds only while the
        // service keeps the player, so neither it nor the media player is used after stop().
        auto *player =
            dynamic_cast<DesktopTonePlayer *>(tones.player(ringtone ? Tone::ringtone : Tone::ringback).get());
        QVERIFY(player && player->mediaPlayer());
        QMediaPlayer *media = player->mediaPlayer();
        QCOMPARE(media->loops(), int(QMediaPlayer::Infinite));
        QTRY_COMPARE_WITH_TIMEOUT(media->playbackState(), QMediaPlayer::PlayingState, 5000);
        // The sound moves on; each file holds one cycle of its tone.
        const qint64 cycleMs = ringtone ? 3000 : 5000;
        QTRY_VERIFY_WITH_TIMEOUT(media->position() > 300, 5000);
        QCOMPARE(media->error(), QMediaPlayer::NoError);
        // The duration can still be 0 while the file loads, hence the wait before it is compared.
        // The tolerance is strict: a ringtone of 2900 ms is 100 off and passes, one of 2800 ms is
        // 200 off and fails.
        QTRY_VERIFY_WITH_TIMEOUT(media->duration() > 0, 3000);
        QVERIFY(qAbs(media->duration() - cycleMs) < 200);
        await(tones.stop());
        QVERIFY(!tones.player(ringtone ? Tone::ringtone : Tone::ringback));
    }

private:
    // Members are destroyed in reverse order, so the daemon object goes before the test
    // environment.
    TestEnv m_env;
    PulseDaemon m_pulse;
    bool m_pulseTried = false;
    bool m_pulseUp = false;
    QString m_pulseWhy;
};

QTEST_MAIN(RingtonesTest)
#include "test_ringtones.moc"
