#pragma once

#include "net/api_exception.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

enum class VoiceEncoder { wav, pcm16bits, aacLc };

// A failure reported by the platform side of the recorder; its message is
// meant for people and is shown as it is.
class VoiceRecorderError : public AppError {
public:
    using AppError::AppError;
};

// The recorder is not in a state to do what was asked; the message is ready
// to show.
class RecorderStateError : public AppError {
public:
    using AppError::AppError;
};

struct VoiceInputDevice {
    enum class Type { unknown, builtIn, usb, bluetooth, other };
    QByteArray id;
    QString label;
    Type type = Type::unknown;
    QList<int> sampleRates;
};

struct VoiceRecordConfig {
    VoiceEncoder encoder = VoiceEncoder::aacLc;
    int bitRate = 128000;
    int sampleRate = 48000;
    int numChannels = 1;
    // None: the recorder's default input.
    std::optional<VoiceInputDevice> device;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
    bool pauseOnInterruption = true;
};

// The platform audio recorder as the service uses it. Failures are thrown.
class VoiceRecorderBackend {
public:
    using AmplitudeListener = std::function<void(double dbfs)>;

    virtual ~VoiceRecorderBackend() = default;
    virtual QCoro::Task<bool> hasPermission() = 0;
    virtual QCoro::Task<bool> isEncoderSupported(VoiceEncoder encoder) = 0;
    virtual QCoro::Task<QList<VoiceInputDevice>> listInputDevices() = 0;
    virtual QCoro::Task<void> start(VoiceRecordConfig config, QString path) = 0;
    // The recorded file's path, or none.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    virtual QCoro::Task<void> cancel() = 0;
    // Samples of the current input level in dBFS, one per interval while
    // recording; an empty listener ends the samples.
    virtual void setAmplitudeListener(std::chrono::milliseconds interval, AmplitudeListener listener) = 0;
    virtual QCoro::Task<void> release() = 0;
    // The length of the sound the last stop() kept, when the recorder knows
    // it.
    virtual std::optional<std::chrono::milliseconds> keptLength() const { return std::nullopt; }
};

// The desktop recorder: 16-bit PCM WAV written by us from a QAudioSource.
std::unique_ptr<VoiceRecorderBackend> makeDesktopVoiceRecorderBackend();

struct VoiceRecordingResult {
    QString path;
    std::chrono::milliseconds duration{0};
    QString fileName;
    QString mimeType;
};

// One voice recording at a time into the temporary folder, with the live
// input level. start() completes once the recording runs (or throws); while
// it is still trying configurations a second start() does nothing, and
// isStarting() tells callers to wait for started() before stop()/cancel().
class VoiceRecorderService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kAmplitudeInterval{70};
    static constexpr double kMinLevel = 0.06;
    static constexpr double kMaxLevel = 1.0;

    explicit VoiceRecorderService(QObject *parent = nullptr);
    explicit VoiceRecorderService(std::unique_ptr<VoiceRecorderBackend> backend, QObject *parent = nullptr);
    ~VoiceRecorderService() override;

    QCoro::Task<bool> ensurePermission();
    QCoro::Task<void> start();
    QCoro::Task<std::optional<VoiceRecordingResult>> stop();
    QCoro::Task<void> cancel();
    QCoro::Task<void> dispose();

    bool isStarting() const { return m_starting; }
    bool isRecording() const { return m_startedAtMs.has_value(); }
    VoiceEncoder encoder() const { return m_encoder; }
    std::optional<QString> recordingPath() const { return m_recordingPath; }

    // Epoch milliseconds; tests replace it.
    void setClock(std::function<qint64()> nowMs);

    static QString extensionFor(VoiceEncoder encoder);
    static QString mimeFor(VoiceEncoder encoder);
    static int bitRateFor(VoiceEncoder encoder);
    static QList<int> sampleRatesFor(const std::optional<VoiceInputDevice> &device);
    static std::optional<VoiceInputDevice> preferredInputDevice(const QList<VoiceInputDevice> &devices);
    static QString friendlyStartError(std::exception_ptr failure);
    // dBFS to the 0.06..1.0 level of the wave.
    static double levelFromDbfs(double dbfs);

Q_SIGNALS:
    // One per amplitude sample while recording.
    void amplitude(double level);
    // The recording runs; emitted just before start() completes.
    void started();

private:
    QCoro::Task<VoiceEncoder> pickEncoder();
    QString filenameFor(VoiceEncoder encoder) const;
    QCoro::Task<std::optional<VoiceInputDevice>> queryPreferredDevice();
    struct Attempt {
        std::exception_ptr failure;
    };
    QCoro::Task<Attempt> startWithConfig(std::optional<VoiceInputDevice> device, VoiceEncoder encoder, QString path,
                                         int sampleRate);
    QCoro::Task<void> discardFailedAttempt(QString path);
    void listenAmplitudes();
    void stopAmplitudes();

    std::unique_ptr<VoiceRecorderBackend> m_backend;
    std::function<qint64()> m_nowMs;
    std::optional<qint64> m_startedAtMs;
    std::optional<QString> m_recordingPath;
    VoiceEncoder m_encoder = VoiceEncoder::aacLc;
    bool m_starting = false;
    bool m_listening = false;
    bool m_closed = false;
};
