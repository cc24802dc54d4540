#pragma once

#include "ports/voice_playback.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What a player event belongs to: the message and the play that was started
// for it. Events of an earlier play are stale.
struct VoicePlayTag {
    qint64 messageId = 0;
    quint64 play = 0;
};

struct VoicePlayerEvent {
    enum class Kind { state, duration, position, completed };
    Kind kind = Kind::state;
    VoicePlayTag tag;
    bool playing = false;              // state
    std::chrono::milliseconds time{0}; // duration, position
};

// The platform audio player as the voice controller uses it. Failures are
// thrown; events arrive through the listener on the UI thread, each carrying
// the tag of the play it came from.
class VoicePlayerBackend {
public:
    using Listener = std::function<void(const VoicePlayerEvent &)>;

    virtual ~VoicePlayerBackend() = default;
    virtual void setListener(Listener listener) = 0;
    virtual QCoro::Task<void> configureAudioContext() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> resume() = 0;
    // Plays once and stops at the end (no looping), at the given volume.
    virtual void setStopAtEnd() = 0;
    virtual void setVolume(double volume) = 0;
    virtual QCoro::Task<void> playFile(VoicePlayTag tag, QString path) = 0;
    virtual QCoro::Task<void> playUrl(VoicePlayTag tag, QString url, std::optional<QString> mime) = 0;
    virtual QCoro::Task<void> seek(std::chrono::milliseconds position) = 0;
};

// The desktop player over QMediaPlayer.
std::unique_ptr<VoicePlayerBackend> makeDesktopVoicePlayerBackend();

// The player of voice messages of one client: one message sounds at a time,
// positions and lengths are kept per message id for the client's life.
class VoicePlaybackController : public VoicePlayback {
    Q_OBJECT
public:
    explicit VoicePlaybackController(std::unique_ptr<VoicePlayerBackend> backend, QObject *parent = nullptr);
    // With the desktop player.
    VoicePlaybackController();
    ~VoicePlaybackController() override;

    QCoro::Task<void> toggle(qint64 messageId, QString reference, std::optional<QString> mime) override;
    QCoro::Task<void> seek(qint64 messageId, double fraction) override;
    QCoro::Task<void> stopForCall();
    void remapLocalBytes(qint64 temporaryId, qint64 newId);

    std::chrono::milliseconds positionFor(qint64 messageId) const override;
    std::optional<std::chrono::milliseconds> durationFor(qint64 messageId) const override;
    std::optional<qint64> currentMessageId() const override { return m_current; }
    bool isPlaying() const override { return m_playing; }
    std::optional<QString> lastError() const override { return m_lastError; }

    static std::optional<QString> normalizeMime(const std::optional<QString> &mime, const QString &reference);
    static std::optional<QString> localFilePath(const QString &reference);

private:
    QCoro::Task<void> configureAudio();
    QCoro::Task<void> startPlay(qint64 messageId, QString reference, std::optional<QString> mime);
    QCoro::Task<void> playSource(VoicePlayTag tag, std::optional<QString> path, QString url,
                                 std::optional<QString> mime);
    void onEvent(const VoicePlayerEvent &event);

    std::unique_ptr<VoicePlayerBackend> m_backend;
    QHash<qint64, std::chrono::milliseconds> m_positions;
    QHash<qint64, std::chrono::milliseconds> m_durations;
    std::optional<qint64> m_current;
    quint64 m_play = 0; // the play whose events count; 0: none
    quint64 m_lastPlay = 0;
    bool m_playing = false;
    bool m_audioConfigured = false;
    std::optional<QString> m_lastError;
};
