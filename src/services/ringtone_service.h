#pragma once

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

// One looping tone player. The stand-in below keeps its state and makes no
// sound; an audio backend replaces it through RingtoneService::setPlayerFactory.
class RingtonePlayer {
public:
    virtual ~RingtonePlayer() = default;

    virtual void setLooping(bool looping) { m_looping = looping; }
    virtual void setVolume(double volume) { m_volume = volume; }
    virtual void play(const QString &key)
    {
        m_key = key;
        m_playing = true;
    }
    virtual void stop() { m_playing = false; }
    virtual void release() { m_playing = false; }

    bool looping() const { return m_looping; }
    double volume() const { return m_volume; }
    bool playing() const { return m_playing; }
    const QString &key() const { return m_key; }

private:
    bool m_looping = false;
    double m_volume = 1.0;
    bool m_playing = false;
    QString m_key;
};

// The process-wide player of the two call tones: the ringtone of an incoming
// call and the ringback the caller hears. Nothing here fails its caller.
class RingtoneService {
public:
    enum class Tone { ringtone, ringback };
    using Player = std::shared_ptr<RingtonePlayer>;
    using PlayerFactory = std::function<QCoro::Task<Player>(Tone)>;

    static constexpr double kRingtoneVolume = 0.9;
    static constexpr double kRingbackVolume = 0.75;
    static constexpr const char *kRingtoneKey = "sounds/ringtone.wav";
    static constexpr const char *kRingbackKey = "sounds/ringback.mp3";

    static RingtoneService &instance();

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

    // Tests and audio backends; none restores the silent stand-in.
    void setPlayerFactory(PlayerFactory factory);
    Player player(Tone tone) const { return tone == Tone::ringtone ? m_ringtone : m_ringback; }

private:
    RingtoneService();
    QCoro::Task<Player> ensurePlayer(Tone tone);
    QCoro::Task<void> startTone(Tone tone);
    Player &slot(Tone tone) { return tone == Tone::ringtone ? m_ringtone : m_ringback; }
    quint64 &generation(Tone tone) { return tone == Tone::ringtone ? m_ringtoneGeneration : m_ringbackGeneration; }
    void stopTone(Tone tone, bool release);

    PlayerFactory m_factory;
    Player m_ringtone;
    Player m_ringback;
    quint64 m_ringtoneGeneration = 0;
    quint64 m_ringbackGeneration = 0;
};
