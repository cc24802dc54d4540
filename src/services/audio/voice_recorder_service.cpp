/*
 * Records one voice message at a time: the service chooses encoder, microphone and sample rate,
 * and a backend captures the sound and writes the file. start() tries encoder and rate
 * combinations until one runs, then subscribes to the input level; stop() turns the finished file
 * into a result, while cancel() and dispose() discard it. The start time and path are set together
 * on success and cleared before stop() or cancel() first waits, so their presence is what marks a
 * running recording. The desktop backend pushes PCM through a sink that counts bytes and tracks
 * the peak; the byte count later fills in the WAV header and gives the exact length. Most steps
 * are coroutines during which the service may be destroyed, hence the checks after waiting.
 */
#include "services/audio/voice_recorder_service.h"

#include "platform/local_files.h"
#include "utils/logging.h"
#include "utils/private_temp_file.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {
const QString kPermissionText = QStringLiteral("Microphone permission is required to record voice messages.");
const QString kDeviceText = QStringLiteral(
    "Could not start voice recording on this device. Try again, or check that another app is not using the mic.");
const QString kGenericText = QStringLiteral("Could not start voice recording.");

// In order of preference: sampleRatesFor() keeps this order and start() tries the rates in it.
constexpr int kPreferredRates[] = {48000, 44100, 16000};

// ---- desktop backend ----------------------------------------------------

// Receives the captured PCM, writes it after the reserved WAV header and
// keeps the loudest sample since the level was last read.
class WavSink : public QIODevice {
public:
    explicit WavSink(QFile *file) : m_file(file) {}

    // Counts only bytes the file accepted, so the sizes in the header match what was written.
    qint64 dataBytes() const { return m_dataBytes; }
    // Reading clears the peak, so with one read per timer tick each value is the loudest sample of
    // that interval, not of the whole recording.
    int takePeak()
    {
        const int peak = m_peak;
        m_peak = 0;
        return peak;
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        const qint64 written = m_file->write(data, len);
        if (written > 0)
            m_dataBytes += written;
        // Two bytes per sample, matching the Int16 format that start() requests.
        const qint64 samples = len / 2;
        for (qint64 i = 0; i < samples; ++i) {
            // Widened to int before abs(): the lowest sample, -32768, becomes 32768, which a
            // 16-bit integer cannot hold.
            const int v = std::abs(int(qFromLittleEndian<qint16>(data + 2 * i)));
            if (v > m_peak)
                m_peak = v;
        }
        return len;
    }

private:
    // Not owned. The recorder must destroy the sink before the file, as close() does.
    QFile *m_file;
    qint64 m_dataBytes = 0;
    int m_peak = 0;
};

// Builds the 44-byte little-endian header of a PCM WAV file. One second of mono at 48000 Hz has
// 96000 data bytes, giving a RIFF size of 96036, a byte rate of 96000 and a block size of 2.
QByteArray wavHeader(int sampleRate, int channels, quint32 dataBytes)
{
    QByteArray h(44, '\0');
    char *p = h.data();
    auto put32 = [&](int at, quint32 v) { qToLittleEndian<quint32>(v, p + at); };
    auto put16 = [&](int at, quint16 v) { qToLittleEndian<quint16>(v, p + at); };
    memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
    put32(4, 36 + dataBytes);
    memcpy(p + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1); // PCM
    put16(22, quint16(channels));
    put32(24, quint32(sampleRate));
    put32(28, quint32(sampleRate * channels * 2));
    put16(32, quint16(channels * 2));
    put16(34, 16);
    memcpy(p + 36, "data", 4);
    put32(40, dataBytes);
    return h;
}

// Guesses the kind of input from words in its id, ignoring case. The order matters: an id such as
// "alsa_output.usb-x.monitor" also contains "usb", so the monitor test has to come first.
VoiceInputDevice::Type typeOfDevice(const QByteArray &id)
{
    const QByteArray lower = id.toLower();
    if (lower.endsWith(".monitor"))
        return VoiceInputDevice::Type::unknown; // a sink's echo, never a microphone
    if (lower.contains("bluez") || lower.contains("bluetooth"))
        return VoiceInputDevice::Type::bluetooth;
    if (lower.contains("usb"))
        return VoiceInputDevice::Type::usb;
    if (lower.contains(".pci") || lower.contains("platform-") || lower.contains("builtin"))
        return VoiceInputDevice::Type::builtIn;
    return VoiceInputDevice::Type::unknown;
}

// Captures with QAudioSource into a WAV file. An existing m_source means recording is running. Its
// coroutines do not wait on anything, so each finishes within the call, and what it throws reaches
// the caller on co_await.
class DesktopVoiceRecorder : public VoiceRecorderBackend {
public:
    // Ends a running capture and leaves its file empty; removing the file is up to the service.
    ~DesktopVoiceRecorder() override { close(false); }

    QCoro::Task<bool> hasPermission() override { co_return true; }

    // WAV is written here; there is no AAC encoder of our own.
    QCoro::Task<bool> isEncoderSupported(VoiceEncoder encoder) override { co_return encoder != VoiceEncoder::aacLc; }

    QCoro::Task<QList<VoiceInputDevice>> listInputDevices() override
    {
        // Qt gives only a lowest and a highest rate, so the list is made of the common rates
        // between them: 16000 to 48000 yields 16000, 22050, 32000, 44100 and 48000.
        static constexpr int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
        QList<VoiceInputDevice> out;
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        for (const QAudioDevice &d : inputs) {
            VoiceInputDevice v;
            v.id = d.id();
            v.label = d.description();
            v.type = typeOfDevice(d.id());
            for (int r : kRates) {
                if (r >= d.minimumSampleRate() && r <= d.maximumSampleRate())
                    v.sampleRates << r;
            }
            out << v;
        }
        co_return out;
    }

    QCoro::Task<void> start(VoiceRecordConfig config, QString path) override
    {
        if (m_source)
            throw VoiceRecorderError(QStringLiteral("The recorder is already running."));
        // Stays in use when no device is requested or when the requested id is no longer among the
        // inputs, for example after unplugging.
        QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (config.device) {
            const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
            for (const QAudioDevice &d : inputs) {
                if (d.id() == config.device->id)
                    device = d;
            }
        }
        if (device.isNull())
            throw VoiceRecorderError(QStringLiteral("No microphone was found."));
        QAudioFormat format;
        format.setSampleRate(config.sampleRate);
        format.setChannelCount(config.numChannels);
        format.setSampleFormat(QAudioFormat::Int16);
        // The wording counts: friendlyStartError() looks for "input format" and shows the device
        // message instead of this text. The same holds for "initialization failure" below.
        if (!device.isFormatSupported(format))
            throw VoiceRecorderError(QStringLiteral("Unsupported input format"));

        m_file = std::make_unique<QFile>(path);
        if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            m_file.reset();
            throw VoiceRecorderError(QStringLiteral("Could not create the recording file."));
        }
        // Reserves the header's place; the sizes are known only at the end, when close(true)
        // writes over these 44 bytes.
        m_file->write(QByteArray(44, '\0'));
        m_format = format;
        m_sink = std::make_unique<WavSink>(m_file.get());
        // QAudioSource writes into the device it is given, so the sink has to be open before
        // start().
        m_sink->open(QIODevice::WriteOnly);
        m_source = std::make_unique<QAudioSource>(device, format);
        m_source->start(m_sink.get());
        if (m_source->error() != QAudio::NoError) {
            // Clears m_source before throwing; otherwise the next attempt at another rate would be
            // refused as already running.
            close(false);
            throw VoiceRecorderError(QStringLiteral("Audio input initialization failure"));
        }
        updateTimer();
        co_return;
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        // Nothing is running, so the length of an earlier recording is dropped too and
        // keptLength() cannot report it for this stop.
        if (!m_source) {
            m_keptLength.reset();
            co_return std::nullopt;
        }
        // Read first, because close() destroys the file object.
        const QString path = m_file->fileName();
        close(true);
        co_return path;
    }

    QCoro::Task<void> cancel() override
    {
        close(false);
        co_return;
    }

    void setAmplitudeListener(std::chrono::milliseconds interval, AmplitudeListener listener) override
    {
        m_listener = std::move(listener);
        m_timer.setInterval(int(interval.count()));
        // Connected once. Another connection for each new listener would call sample() several
        // times per tick and split the peak between the calls.
        if (!m_connected) {
            m_connected = true;
            QObject::connect(&m_timer, &QTimer::timeout, [this] { sample(); });
        }
        updateTimer();
    }

    std::optional<std::chrono::milliseconds> keptLength() const override { return m_keptLength; }

    QCoro::Task<void> release() override
    {
        close(false);
        m_listener = {};
        updateTimer();
        co_return;
    }

private:
    // The timer runs only with both a listener and a source, so listener and recording may come in
    // either order.
    void updateTimer()
    {
        if (m_listener && m_source)
            m_timer.start();
        else
            m_timer.stop();
    }

    void sample()
    {
        if (!m_sink || !m_listener)
            return;
        const int peak = m_sink->takePeak();
        // Full scale is 0 dBFS: a peak of 16384 gives about -6. Silence gets a fixed -160 because
        // the logarithm of 0 is minus infinity.
        const double dbfs = peak > 0 ? 20.0 * std::log10(peak / 32767.0) : -160.0;
        m_listener(dbfs);
    }

    // keep: finish the WAV header. A recording without a single sample is
    // left empty so that it is not taken for a voice note.
    void close(bool keep)
    {
        // Works with nothing open as well, so the destructor, cancel() and release() can call it
        // in any state. The length is cleared here and set again only when a recording is kept.
        m_keptLength.reset();
        m_timer.stop();
        if (m_source) {
            // Capture ends before the byte count is read, so no sound is added after the header is
            // computed, and the source is gone before the sink it writes to.
            m_source->stop();
            m_source.reset();
        }
        if (m_file) {
            const qint64 data = m_sink ? m_sink->dataBytes() : 0;
            if (keep && data > 0) {
                m_file->seek(0);
                m_file->write(wavHeader(m_format.sampleRate(), m_format.channelCount(), quint32(data)));
                const qint64 bytesPerSecond = qint64(m_format.sampleRate()) * m_format.channelCount() * 2;
                // 240000 bytes of mono at 48000 Hz are 240000 * 1000 / 96000 = 2500 ms.
                if (bytesPerSecond > 0)
                    m_keptLength = std::chrono::milliseconds(data * 1000 / bytesPerSecond);
            } else {
                // Removes the reserved header as well. The service's stop() then finds a length of
                // 0 and deletes the file.
                m_file->resize(0);
            }
            m_file->close();
        }
        // The sink points to the file, so it goes first.
        m_sink.reset();
        m_file.reset();
    }

    // File, sink and source are declared in this order so that plain destruction also runs from
    // the source back to the file.
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<WavSink> m_sink;
    std::unique_ptr<QAudioSource> m_source;
    QAudioFormat m_format;
    QTimer m_timer;
    bool m_connected = false;
    AmplitudeListener m_listener;
    // Set by a stop() that kept sound, and valid until the next close(); the service reads it
    // right after stopping.
    std::optional<std::chrono::milliseconds> m_keptLength;
};
} // namespace

std::unique_ptr<VoiceRecorderBackend> makeDesktopVoiceRecorderBackend()
{
    return std::make_unique<DesktopVoiceRecorder>();
}

// ---- service ---------------------------------------------------------------

VoiceRecorderService::VoiceRecorderService(QObject *parent)
    : VoiceRecorderService(makeDesktopVoiceRecorderBackend(), parent)
{
}

VoiceRecorderService::VoiceRecorderService(std::unique_ptr<VoiceRecorderBackend> backend, QObject *parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_nowMs([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

VoiceRecorderService::~VoiceRecorderService()
{
    // Closed without dispose(): the backend stops with its destruction, and
    // the partial file must not outlive the screen.
    const std::optional<QString> path = m_startedAtMs ? m_recordingPath : std::nullopt;
    // The backend goes first so that it has let go of the file before the file is removed. The
    // path was copied above only if a recording was running.
    m_backend.reset();
    if (path && !path->isEmpty())
        QFile::remove(*path);
}

void VoiceRecorderService::setClock(std::function<qint64()> nowMs)
{
    m_nowMs = std::move(nowMs);
}

// Both encoders other than AAC share the WAV extension, and mimeFor() pairs them the same way.
QString VoiceRecorderService::extensionFor(VoiceEncoder encoder)
{
    return encoder == VoiceEncoder::aacLc ? QStringLiteral(".m4a") : QStringLiteral(".wav");
}

QString VoiceRecorderService::mimeFor(VoiceEncoder encoder)
{
    return encoder == VoiceEncoder::aacLc ? QStringLiteral("audio/mp4") : QStringLiteral("audio/wav");
}

int VoiceRecorderService::bitRateFor(VoiceEncoder encoder)
{
    return encoder == VoiceEncoder::aacLc ? 128000 : 256000;
}

// Keeps the preferred rates the device reports, in preferred order: a device with 8000, 16000 and
// 44100 gives 44100, then 16000. With no device, or no match, all preferred rates are returned, so
// start() has something to try.
QList<int> VoiceRecorderService::sampleRatesFor(const std::optional<VoiceInputDevice> &device)
{
    QList<int> out;
    if (device) {
        for (int rate : kPreferredRates) {
            if (device->sampleRates.contains(rate))
                out << rate;
        }
    }
    if (out.isEmpty()) {
        for (int rate : kPreferredRates)
            out << rate;
    }
    return out;
}

// A built-in microphone wins, then the first device of a known type, then simply the first.
// Monitors have an unknown type, so one can be chosen only when no input has a known type.
std::optional<VoiceInputDevice> VoiceRecorderService::preferredInputDevice(const QList<VoiceInputDevice> &devices)
{
    if (devices.isEmpty())
        return std::nullopt;
    for (const VoiceInputDevice &d : devices) {
        if (d.type == VoiceInputDevice::Type::builtIn)
            return d;
    }
    for (const VoiceInputDevice &d : devices) {
        if (d.type != VoiceInputDevice::Type::unknown)
            return d;
    }
    return devices.first();
}

// Turns a start failure into text for the user by rethrowing it and looking at its type and words.
// A null failure, or one of an unknown type, leaves the text empty and ends in the generic
// message.
QString VoiceRecorderService::friendlyStartError(std::exception_ptr failure)
{
    QString text;
    bool fromPlatform = false;
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const VoiceRecorderError &e) {
        // Caught before AppError, its base class; in the other order this branch would not be
        // reached and the recorder's own message would be lost.
        text = e.text();
        fromPlatform = true;
    } catch (const AppError &e) {
        text = e.text();
    } catch (const ApiException &e) {
        text = e.message();
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    const QString lower = text.toLower();
    auto any = [&](std::initializer_list<const char *> words) {
        return std::any_of(words.begin(), words.end(), [&](const char *w) { return lower.contains(QLatin1String(w)); });
    };
    if (any({"permission", "not authorized", "denied", "microphone permission"}))
        return kPermissionText;
    if (any({"input format", "output format", "format conversion", "initialization failure"}))
        return kDeviceText;
    // Only the recorder's own messages are meant for people; texts from other exceptions served
    // just for the word search above.
    if (fromPlatform && !text.isEmpty())
        return text;
    return kGenericText;
}

double VoiceRecorderService::levelFromDbfs(double dbfs)
{
    // Tested separately because clamp() would pass NaN through: its comparisons with NaN are
    // false.
    if (std::isnan(dbfs))
        return kMinLevel;
    // Maps -55..-5 dBFS to 0..1, then clamps: -30 gives 0.5, -5 and louder give 1.0, and silence
    // at -160 gives the minimum 0.06.
    return std::clamp((dbfs + 55.0) / 50.0, kMinLevel, kMaxLevel);
}

QCoro::Task<bool> VoiceRecorderService::ensurePermission()
{
    const bool granted = co_await m_backend->hasPermission();
    co_return granted;
}

QString VoiceRecorderService::filenameFor(VoiceEncoder encoder) const
{
    return QStringLiteral("voice_") + QString::number(m_nowMs()) + extensionFor(encoder);
}

// Takes the first supported encoder in this order; a query that throws counts as unsupported. If
// none is supported it still returns AAC, so start() has one encoder to try.
QCoro::Task<VoiceEncoder> VoiceRecorderService::pickEncoder()
{
    for (VoiceEncoder e : {VoiceEncoder::wav, VoiceEncoder::pcm16bits, VoiceEncoder::aacLc}) {
        bool supported = false;
        try {
            supported = co_await m_backend->isEncoderSupported(e);
        } catch (...) {
        }
        if (supported)
            co_return e;
    }
    co_return VoiceEncoder::aacLc;
}

// A failed listing is not fatal: without a device the recorder uses its default input.
QCoro::Task<std::optional<VoiceInputDevice>> VoiceRecorderService::queryPreferredDevice()
{
    QList<VoiceInputDevice> devices;
    try {
        devices = co_await m_backend->listInputDevices();
    } catch (...) {
        co_return std::nullopt;
    }
    const std::optional<VoiceInputDevice> chosen = preferredInputDevice(devices);
    co_return chosen;
}

// Makes one attempt and hands back the failure instead of throwing it. The caller has to wait for
// cleanup after a failure, and co_await is not allowed inside a catch handler.
QCoro::Task<VoiceRecorderService::Attempt> VoiceRecorderService::startWithConfig(std::optional<VoiceInputDevice> device,
                                                                                 VoiceEncoder encoder, QString path,
                                                                                 int sampleRate)
{
    VoiceRecordConfig config;
    config.encoder = encoder;
    config.bitRate = bitRateFor(encoder);
    config.sampleRate = sampleRate;
    config.numChannels = 1;
    config.device = device;
    config.autoGain = false;
    config.echoCancel = false;
    config.noiseSuppress = false;
    config.pauseOnInterruption = true;
    Attempt attempt;
    try {
        co_await m_backend->start(config, path);
    } catch (...) {
        attempt.failure = std::current_exception();
    }
    co_return attempt;
}

// A failed attempt stops the recorder and removes whatever file it began.
QCoro::Task<void> VoiceRecorderService::discardFailedAttempt(QString path)
{
    // An error from stopping is dropped so that the file is deleted in any case.
    try {
        auto ignored = co_await m_backend->stop();
        Q_UNUSED(ignored);
    } catch (...) {
    }
    co_await ioFileDelete(path);
}

QCoro::Task<void> VoiceRecorderService::start()
{
    // m_starting is set before the first wait, so a second call made during the attempts returns
    // here.
    if (m_startedAtMs || m_starting)
        co_return;
    m_starting = true;
    // Becomes null if the service is destroyed during a wait. After each co_await it must be
    // checked before any member is touched.
    QPointer<VoiceRecorderService> self(this);
    try {
        const bool granted = co_await ensurePermission();
        if (!self)
            co_return;
        if (!granted)
            throw RecorderStateError(kPermissionText);

        const VoiceEncoder first = co_await pickEncoder();
        if (!self)
            co_return;
        // The process's owner-only folder in the temporary one: a guessable
        // name in the shared folder could be read by other users, or planted
        // beforehand as a link that the recorder would write through.
        const QString dir = PrivateTemp::dir();
        if (dir.isEmpty())
            throw AppError(QStringLiteral("No temporary folder"));
        m_encoder = first;
        // Taken before the device query and the attempts, so it includes their time; stop() uses
        // it only when the recorder does not know the length.
        const qint64 startedAt = m_nowMs();
        QString path = QDir(dir).filePath(filenameFor(first));

        const std::optional<VoiceInputDevice> device = co_await queryPreferredDevice();
        if (!self)
            co_return;
        const QList<int> rates = sampleRatesFor(device);

        // The chosen encoder first, then the fallbacks the backend supports;
        // each is tried at every rate until one starts.
        QList<VoiceEncoder> order{first};
        // With WAV chosen the order is WAV, PCM; with AAC it is AAC, WAV, PCM. At three rates the
        // first case means at most six attempts.
        for (VoiceEncoder fallback : {VoiceEncoder::wav, VoiceEncoder::pcm16bits}) {
            if (fallback != first)
                order.append(fallback);
        }
        std::exception_ptr last;
        bool ok = false;
        for (qsizetype i = 0; i < order.size() && !ok; ++i) {
            const VoiceEncoder encoder = order.at(i);
            // The first encoder was already settled by pickEncoder(), so only the fallbacks are
            // asked about.
            if (i > 0) {
                bool supported = false;
                try {
                    supported = co_await m_backend->isEncoderSupported(encoder);
                } catch (...) {
                }
                if (!self)
                    co_return;
                if (!supported)
                    continue;
            }
            for (int rate : rates) {
                // A fallback may need another extension, so the path is built anew. m_encoder has
                // to follow because stop() takes the MIME type from it.
                if (i > 0) {
                    path = QDir(dir).filePath(filenameFor(encoder));
                    m_encoder = encoder;
                }
                const Attempt attempt = co_await startWithConfig(device, encoder, path, rate);
                if (!self)
                    co_return;
                if (!attempt.failure) {
                    ok = true;
                    break;
                }
                // Overwritten by each failure, so the user is told about the last attempt.
                last = attempt.failure;
                co_await discardFailedAttempt(path);
                if (!self)
                    co_return;
            }
        }

        if (!ok) {
            qCWarning(lcMedia) << "Voice recording could not start";
            throw RecorderStateError(friendlyStartError(last));
        }
        // From here isRecording() is true. Until now stop() and cancel() return without effect,
        // which is why callers have to wait for started().
        m_startedAtMs = startedAt;
        m_recordingPath = path;
        listenAmplitudes();
        // Cleared before the signal, so slots of started() already see a finished start.
        m_starting = false;
        Q_EMIT started();
    } catch (...) {
        // Puts the state back so that start() can be called again, then passes the error on to the
        // caller.
        if (self) {
            m_starting = false;
            m_startedAtMs.reset();
            m_recordingPath.reset();
        }
        throw;
    }
}

void VoiceRecorderService::listenAmplitudes()
{
    QPointer<VoiceRecorderService> self(this);
    m_listening = true;
    m_backend->setAmplitudeListener(kAmplitudeInterval, [this, self](double dbfs) {
        // Drops samples that arrive after stopAmplitudes(), after dispose(), or once the service
        // is gone.
        if (!self || m_closed || !m_listening)
            return;
        Q_EMIT amplitude(levelFromDbfs(dbfs));
    });
}

void VoiceRecorderService::stopAmplitudes()
{
    if (!m_listening)
        return;
    m_listening = false;
    // The empty listener makes the backend stop sampling.
    m_backend->setAmplitudeListener(kAmplitudeInterval, {});
}

// Ends the recording and returns its file, or nothing if none was running or no sound was kept.
QCoro::Task<std::optional<VoiceRecordingResult>> VoiceRecorderService::stop()
{
    if (!m_startedAtMs)
        co_return std::nullopt;
    QPointer<VoiceRecorderService> self(this);
    // Copied and cleared before the first wait, so a second stop() or a cancel() in the meantime
    // finds no recording and returns.
    const QString taken = m_recordingPath.value_or(QString());
    const VoiceEncoder encoder = m_encoder;
    const qint64 startedAt = *m_startedAtMs;
    m_startedAtMs.reset();
    m_recordingPath.reset();
    stopAmplitudes();

    const std::optional<QString> reported = co_await m_backend->stop();
    if (!self)
        co_return std::nullopt;
    // The sound's own length where the recorder knows it: the clock also
    // counts the device's start, so a note showed a second more than the
    // player found in it once played.
    const std::chrono::milliseconds duration =
        m_backend->keptLength().value_or(std::chrono::milliseconds{m_nowMs() - startedAt});
    // The path the recorder reports takes precedence over the one that was asked for.
    const QString path = reported.value_or(taken);

    bool usable = false;
    if (!path.isEmpty()) {
        const bool exists = co_await ioFileExists(path);
        if (!self)
            co_return std::nullopt;
        if (exists) {
            const qint64 length = co_await ioFileLength(path);
            if (!self)
                co_return std::nullopt;
            usable = length > 0;
        }
    }
    if (!usable) {
        // Nothing was recorded: leave nothing behind in the temporary folder.
        if (!path.isEmpty())
            co_await ioFileDelete(path);
        // The recorder may have reported another path, so the requested file is removed as well.
        if (!taken.isEmpty() && taken != path)
            co_await ioFileDelete(taken);
        co_return std::nullopt;
    }

    VoiceRecordingResult result;
    result.path = path;
    result.duration = duration;
    result.fileName = QFileInfo(path).fileName();
    result.mimeType = mimeFor(encoder);
    co_return result;
}

QCoro::Task<void> VoiceRecorderService::cancel()
{
    if (!m_startedAtMs)
        co_return;
    QPointer<VoiceRecorderService> self(this);
    const QString taken = m_recordingPath.value_or(QString());
    m_startedAtMs.reset();
    m_recordingPath.reset();
    stopAmplitudes();

    // The failure is only noted here, since co_await cannot be used in the catch handler; the
    // fallback stop() follows below.
    bool cancelled = true;
    try {
        co_await m_backend->cancel();
    } catch (...) {
        cancelled = false;
    }
    if (!self)
        co_return;
    // If cancelling failed, stopping is the second way to end the capture. Its result is ignored
    // because the file is deleted anyway.
    if (!cancelled) {
        try {
            auto ignored = co_await m_backend->stop();
            Q_UNUSED(ignored);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    if (!taken.isEmpty())
        co_await ioFileDelete(taken);
}

QCoro::Task<void> VoiceRecorderService::dispose()
{
    QPointer<VoiceRecorderService> self(this);
    // Does nothing when no recording is running; otherwise it ends the capture and deletes the
    // file before the backend is released.
    co_await cancel();
    if (!self)
        co_return;
    stopAmplitudes();
    // Set before the wait on release(), so a sample arriving meanwhile is not emitted.
    m_closed = true;
    try {
        co_await m_backend->release();
    } catch (...) {
    }
}
