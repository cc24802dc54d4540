/*
 * Plays the two call tones through one player per tone, created when first needed and kept in its
 * slot until a stop releases it. A start stops the other tone, obtains the player, then tries the
 * asset's bytes, the player's own asset route and finally a fallback key. Starts and stops raise
 * the tone's generation number, and a start that finds its number outdated after an await gives
 * up. Failures end here, logged or swallowed, so a call goes on without its tone.
 */
#include "services/audio/ringtone_service.h"

#include "platform/desktop_tone_player.h"
#include "utils/logging.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <exception>
#include <stdexcept>

namespace {
QCoro::Task<RingtoneService::Player> makeStandIn(RingtoneService::Tone)
{
    co_return std::make_shared<RingtonePlayer>();
}

// Makes a new player per call, so the two tones can be stopped and released independently.
QCoro::Task<RingtoneService::Player> makeDesktopPlayer(RingtoneService::Tone)
{
    co_return std::make_shared<DesktopTonePlayer>();
}

const QLatin1String kAssetsPrefix("assets/");

// The asset bundle is the compiled-in resources: "assets/x" is ":/x".
std::optional<QByteArray> loadResource(const QString &key)
{
    // Keys with and without the prefix reach the same resource: "assets/sounds/ringback.mp3" and
    // "sounds/ringback.mp3" both open ":/sounds/ringback.mp3".
    const QString path = key.startsWith(kAssetsPrefix) ? key.mid(kAssetsPrefix.size()) : key;
    QFile file(QStringLiteral(":/") + path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

QCoro::Task<void> nothing()
{
    co_return;
}
} // namespace

RingtoneService::RingtoneService(QObject *parent) : QObject(parent), m_factory(makeStandIn), m_assets(loadResource) {}

RingtoneService::~RingtoneService() = default;

// Affects empty slots only: a player that already exists stays in use until it is released.
void RingtoneService::setPlayerFactory(PlayerFactory factory)
{
    m_factory = factory ? std::move(factory) : PlayerFactory(makeStandIn);
}

RingtoneService::PlayerFactory RingtoneService::desktopPlayerFactory()
{
    return makeDesktopPlayer;
}

void RingtoneService::setAssetLoader(AssetLoader loader)
{
    m_assets = loader ? std::move(loader) : AssetLoader(loadResource);
}

// Probes by loading the whole asset. An empty asset still counts as present, and a loader that
// throws counts as a missing one.
bool RingtoneService::assetExists(const QString &key) const
{
    try {
        return m_assets(key).has_value();
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<RingtoneService::Player> RingtoneService::ensurePlayer(Tone tone)
{
    if (Player existing = slot(tone))
        co_return existing;
    QPointer<RingtoneService> self(this);
    // Copied because m_factory may be replaced while the task is awaited, and a callable that is a
    // coroutine lambda must outlive its own run.
    const PlayerFactory factory = m_factory;
    Player created = co_await factory(tone);
    if (!self)
        throw std::runtime_error("tones closed");
    if (!created)
        throw std::runtime_error("no player");
    // Another start may have made one while this was created.
    if (Player existing = slot(tone))
        co_return existing;
    created->setLooping(true);
    // Nothing is awaited between the second look at the slot and this store, so two overlapping
    // starts end up sharing the first player stored.
    slot(tone) = created;
    co_return created;
}

QCoro::Task<void> RingtoneService::prepare()
{
    try {
        // Both are asked for before either is awaited.
        auto ringtone = ensurePlayer(Tone::ringtone);
        auto ringback = ensurePlayer(Tone::ringback);
        co_await std::move(ringtone);
        co_await std::move(ringback);
    } catch (const std::exception &e) {
        // Logging is enough, since a failed creation leaves the slot empty and the next start asks
        // the factory again.
        qCDebug(lcCall) << "ringtone players not ready:" << e.what();
    }
}

QCoro::Task<void> RingtoneService::playKey(Player player, QString key)
{
    const QString bundleKey = key.startsWith(kAssetsPrefix) ? key : kAssetsPrefix + key;
    std::optional<QByteArray> bytes;
    // A loader that throws is treated like a missing asset and leads to the player's own route
    // below.
    try {
        bytes = m_assets(bundleKey);
    } catch (const std::exception &) {
    }
    if (bytes) {
        bool played = false;
        try {
            co_await player->playBytes(*bytes, key);
            played = true;
        } catch (const std::exception &e) {
            qCDebug(lcCall) << "tone bytes not playable:" << key << e.what();
        }
        if (played)
            co_return;
    }
    // The player's own asset route.
    const QString assetKey = key.startsWith(kAssetsPrefix) ? key.mid(kAssetsPrefix.size()) : key;
    co_await player->playAsset(assetKey);
}

QCoro::Task<void> RingtoneService::playAssetLoop(Player player, QString key, QString probeKey,
                                                 std::optional<QString> fallbackKey)
{
    player->setLooping(true);
    if (assetExists(probeKey)) {
        QPointer<RingtoneService> self(this);
        bool played = false;
        try {
            co_await playKey(player, key);
            played = true;
        } catch (const std::exception &e) {
            qCDebug(lcCall) << "tone not played, trying its fallback:" << e.what();
        }
        if (played || !self)
            co_return;
    }
    // The ringtone falls back from its wav to its mp3. The ringback passes no fallback, so its own
    // key is tried once more.
    const QString fallback = fallbackKey.value_or(key);
    co_await playKey(player, fallback);
}

QCoro::Task<void> RingtoneService::startTone(Tone tone)
{
    const Tone other = tone == Tone::ringtone ? Tone::ringback : Tone::ringtone;
    stopTone(other, false); // the two tones never play together
    // With `mine` at 4, a stop during the await below makes the generation 5, and this start then
    // returns without a sound.
    const quint64 mine = ++generation(tone);
    const bool ring = tone == Tone::ringtone;
    QPointer<RingtoneService> self(this);
    try {
        Player player = co_await ensurePlayer(tone);
        // A later start or stop wins over this one.
        if (!self || generation(tone) != mine)
            co_return;
        player->setVolume(ring ? kRingtoneVolume : kRingbackVolume);
        const QString key = QLatin1String(ring ? kRingtoneKey : kRingbackKey);
        const QString probe = QLatin1String(ring ? kRingtoneProbe : kRingbackProbe);
        const std::optional<QString> fallback =
            ring ? std::optional<QString>(QLatin1String(kRingtoneFallback)) : std::nullopt;
        co_await playAssetLoop(player, key, probe, fallback);
        // A stop that came while the asset was loading may have found nothing sounding yet, so the
        // outdated start silences the player itself. The local pointer keeps the player alive even
        // if its slot was emptied.
        if (!self || generation(tone) != mine)
            player->stop();
    } catch (const std::exception &e) {
        qCDebug(lcCall) << "tone not started:" << e.what();
    }
}

void RingtoneService::stopTone(Tone tone, bool release)
{
    // Raised before the check for a player, so a start still waiting for its first player is
    // cancelled too.
    ++generation(tone);
    Player &player = slot(tone);
    if (!player)
        return;
    try {
        player->stop();
    } catch (const std::exception &) {
    }
    if (release) {
        try {
            player->release();
        } catch (const std::exception &) {
        }
        // Emptying the slot makes the next start create a new player instead of reusing the
        // released one.
        player.reset();
    }
}

QCoro::Task<void> RingtoneService::startIncoming()
{
    return startTone(Tone::ringtone);
}

QCoro::Task<void> RingtoneService::startRingback()
{
    return startTone(Tone::ringback);
}

QCoro::Task<void> RingtoneService::stopIncoming(bool release)
{
    stopTone(Tone::ringtone, release);
    co_return;
}

QCoro::Task<void> RingtoneService::stopRingback(bool release)
{
    stopTone(Tone::ringback, release);
    co_return;
}

QCoro::Task<void> RingtoneService::stop()
{
    stopTone(Tone::ringtone, true);
    stopTone(Tone::ringback, true);
    co_return;
}

// Whether a tone sounds must be read before stop(), which empties both slots. No member is used
// after that, so the service may go during the pause.
QCoro::Task<void> RingtoneService::releaseForWebRtc()
{
    // Only a tone that sounded has an output to let settle; a caller whose
    // ringback has not begun goes straight on to its offer.
    const bool sounding = (m_ringtone && m_ringtone->playing()) || (m_ringback && m_ringback->playing());
    co_await stop();
    if (!sounding)
        co_return;
    co_await nothing();
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(kReleasePause);
    co_await pause;
}
