#pragma once

#include "platform/tone_player.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The player of the two call tones: the ringtone of an incoming call and the
// ringback the caller hears. The app owns one and hands it out. Nothing here
// fails its caller; a tone still loading when the service goes never sounds.
class RingtoneService : public QObject {
public:
    enum class Tone { ringtone, ringback };
    using Player = std::shared_ptr<RingtonePlayer>;
    using PlayerFactory = std::function<QCoro::Task<Player>(Tone)>;
    // Loads an asset by its bundle key ("assets/sounds/..."); none when missing.
    using AssetLoader = std::function<std::optional<QByteArray>(const QString &key)>;

    static constexpr double kRingtoneVolume = 0.9;
    static constexpr double kRingbackVolume = 0.75;
    static constexpr const char *kRingtoneKey = "sounds/ringtone.wav";
    static constexpr const char *kRingtoneProbe = "assets/sounds/ringtone.wav";
    static constexpr const char *kRingtoneFallback = "sounds/ringtone.mp3";
    static constexpr const char *kRingbackKey = "sounds/ringback.mp3";
    static constexpr const char *kRingbackProbe = "assets/sounds/ringback.mp3";
    // Time the audio device gets to settle before the call's own audio opens it.
    static constexpr std::chrono::milliseconds kReleasePause{90};

    explicit RingtoneService(QObject *parent = nullptr);
    ~RingtoneService() override;

    // Creates both players side by side; completes when both exist.
    QCoro::Task<void> prepare();

    QCoro::Task<void> startIncoming();
    QCoro::Task<void> startRingback();
    // The outgoing side's tone.
    QCoro::Task<void> startOutgoing() { return startRingback(); }
    QCoro::Task<void> stopIncoming(bool release = false);
    QCoro::Task<void> stopRingback(bool release = false);
    // Stops and releases both players.
    QCoro::Task<void> stop();
    // stop(), then (when a tone was sounding) a pause, so the call's audio
    // finds the output free.
    QCoro::Task<void> releaseForWebRtc();

    // Tests and audio backends; none restores the silent stand-in.
    void setPlayerFactory(PlayerFactory factory);
    // The players of the product: Qt Multimedia.
    static PlayerFactory desktopPlayerFactory();
    // Tests; none restores the compiled-in resources.
    void setAssetLoader(AssetLoader loader);
    Player player(Tone tone) const { return tone == Tone::ringtone ? m_ringtone : m_ringback; }

private:
    QCoro::Task<Player> ensurePlayer(Tone tone);
    QCoro::Task<void> startTone(Tone tone);
    QCoro::Task<void> playAssetLoop(Player player, QString key, QString probeKey, std::optional<QString> fallbackKey);
    QCoro::Task<void> playKey(Player player, QString key);
    bool assetExists(const QString &key) const;
    Player &slot(Tone tone) { return tone == Tone::ringtone ? m_ringtone : m_ringback; }
    quint64 &generation(Tone tone) { return tone == Tone::ringtone ? m_ringtoneGeneration : m_ringbackGeneration; }
    void stopTone(Tone tone, bool release);

    PlayerFactory m_factory;
    AssetLoader m_assets;
    Player m_ringtone;
    Player m_ringback;
    quint64 m_ringtoneGeneration = 0;
    quint64 m_ringbackGeneration = 0;
};
