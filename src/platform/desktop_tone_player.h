#pragma once

#include "platform/tone_player.h"

#include <QtGlobal>

#include <memory>

class QAudioOutput;
class QBuffer;
class QMediaPlayer;

// A looping tone over Qt Multimedia (GStreamer here). QMediaPlayer is the
// normal media path, not QSoundEffect's low-latency one. Asset keys are
// opened from the compiled-in resources (":/sounds/...").
class DesktopTonePlayer : public RingtonePlayer {
public:
    // How long a play waits for the sound to load before it counts as started.
    static constexpr int kLoadLimitMs = 3000;
    // The wait before the first media player is made, so a page shown in
    // the same turn is drawn before the backend loads.
    static constexpr int kFrameMs = 16;

    DesktopTonePlayer();
    ~DesktopTonePlayer() override;

    void setLooping(bool looping) override;
    void setVolume(double volume) override;
    QCoro::Task<void> playBytes(QByteArray bytes, QString key) override;
    QCoro::Task<void> playAsset(QString key) override;
    void stop() override;
    void release() override;

    QMediaPlayer *mediaPlayer() const { return m_player.get(); }

private:
    void ensurePlayer();
    void playFromMemory(const QByteArray &bytes, const QString &key);
    QCoro::Task<void> waitUntilLoaded();
    // False when stopped during the wait.
    QCoro::Task<bool> firstFrameFirst();

    std::unique_ptr<QAudioOutput> m_output;
    std::unique_ptr<QMediaPlayer> m_player;
    std::unique_ptr<QBuffer> m_buffer;
    quint64 m_stops = 0;
};
