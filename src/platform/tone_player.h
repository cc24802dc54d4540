#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

// One looping tone player. This base keeps its state and makes no sound (the
// stand-in of tests); DesktopTonePlayer plays through Qt Multimedia. The two
// play operations complete once the sound started or failed, and throw on
// failure.
class RingtonePlayer {
public:
    virtual ~RingtonePlayer() = default;

    virtual void setLooping(bool looping) { m_looping = looping; }
    virtual void setVolume(double volume) { m_volume = volume; }
    // The sound's bytes as loaded from the asset bundle; `key` names them.
    virtual QCoro::Task<void> playBytes(QByteArray bytes, QString key)
    {
        m_key = key;
        m_bytes = bytes.size();
        m_fromBytes = true;
        m_playing = true;
        co_return;
    }
    // The asset at `key` ("sounds/..."), opened by the player itself.
    virtual QCoro::Task<void> playAsset(QString key)
    {
        m_key = key;
        m_bytes = 0;
        m_fromBytes = false;
        m_playing = true;
        co_return;
    }
    virtual void stop() { m_playing = false; }
    virtual void release()
    {
        m_playing = false;
        m_released = true;
    }

    bool looping() const { return m_looping; }
    double volume() const { return m_volume; }
    bool playing() const { return m_playing; }
    bool released() const { return m_released; }
    // What was played last: its key, and whether as bytes (with their size).
    const QString &key() const { return m_key; }
    bool fromBytes() const { return m_fromBytes; }
    qsizetype bytes() const { return m_bytes; }

private:
    bool m_looping = false;
    double m_volume = 1.0;
    bool m_playing = false;
    bool m_released = false;
    bool m_fromBytes = false;
    qsizetype m_bytes = 0;
    QString m_key;
};
