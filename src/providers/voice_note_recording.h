#pragma once

#include <QObject>
#include <QString>
#include <QVector>

#include <QCoroTask>

#include <functional>
#include <optional>

class QTimer;
class VoiceRecorderService;
struct VoiceRecordingResult;

// The composer's microphone: a tap toggles recording, a hold records until
// released; the shown time and the live levels while it runs. A finished
// recording long enough to be meant is handed to the send function; a
// dropped one is deleted.
class VoiceNoteRecording : public QObject {
    Q_OBJECT
public:
    using SendFunction = std::function<QCoro::Task<void>(VoiceRecordingResult)>;

    static constexpr int kRecordTickMs = 200;
    static constexpr int kMaxLiveLevels = 56;
    static constexpr qint64 kMinVoiceMs = 500;
    static constexpr qint64 kMinShownRecordMs = 800;

    VoiceNoteRecording(SendFunction send, QObject *parent = nullptr);

    // Made on first use; tests hand in their own (owned from then on) before
    // recording.
    void setVoiceRecorder(VoiceRecorderService *recorder);
    VoiceRecorderService *voiceRecorder();
    // Epoch milliseconds for the shown recording time; tests replace it.
    void setVoiceClock(std::function<qint64()> nowMs) { m_voiceNow = std::move(nowMs); }

    bool recording() const { return m_recording; }
    bool holdToRecord() const { return m_holdToRecord; }
    bool recordStarting() const { return m_recordStarting; }
    qint64 recordElapsedMs() const { return m_recordElapsedMs; }
    const QVector<double> &liveLevels() const { return m_liveLevels; }

    void micTap();
    void micHoldStart();
    void micHoldEnd();
    QCoro::Task<void> startRecording(bool hold);
    QCoro::Task<void> cancelRecording();
    // Ends with the send function's task.
    QCoro::Task<void> finishRecordingAndSend();

Q_SIGNALS:
    // recording, holdToRecord or the shown time changed.
    void recordingChanged();
    void liveLevelsChanged(QVector<double> levels);
    void snack(QString text);

private:
    void stopRecordingFeeds();
    void enterRecording(bool hold);

    SendFunction m_send;
    VoiceRecorderService *m_recorder = nullptr;
    std::function<qint64()> m_voiceNow;
    QTimer *m_recordTicker = nullptr;
    QMetaObject::Connection m_levelSubscription;
    bool m_recording = false;
    bool m_holdToRecord = false;
    bool m_recordStarting = false;
    bool m_startingHold = false;
    bool m_releasedWhileStarting = false;
    std::optional<qint64> m_recordStartedAtMs;
    qint64 m_recordElapsedMs = 0;
    QVector<double> m_liveLevels;
};
