/*
 * Tests VoiceRecorderService against a scripted recorder and, in the last test, records and plays
 * real sound through PulseAudio. The fake is told which encoders it claims and which starts fail;
 * a test then awaits start(), stop() or cancel() and compares the call log, the returned recording
 * and the files left on disk. Time is a number the tests move forward by hand, so file names and
 * durations are exact. Recordings land in a private folder below a temporary directory that is
 * emptied before each test, which makes a forgotten file show up.
 */
#include "net/api_exception.h"
#include "config/api_config.h"
#include "services/audio/voice_playback_controller.h"
#include "services/audio/voice_recorder_service.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"
#include "utils/private_temp_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <QCoroTimer>

#include <cmath>

#include <signal.h>
#include <sys/prctl.h>

using std::chrono::milliseconds;
// Lets the enum be the type of a table column, as in encoderChoice_data(). The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(VoiceEncoder)

namespace {
// Short names for the log, so that tests can compare entries such as "start wav 48000".
QString encoderName(VoiceEncoder e)
{
    switch (e) {
    case VoiceEncoder::wav: return QStringLiteral("wav");
    case VoiceEncoder::pcm16bits: return QStringLiteral("pcm");
    case VoiceEncoder::aacLc: return QStringLiteral("aac");
    }
    // Reached for a value outside the enum. The switch has no default on purpose of warnings: a
    // compiler can then point out an enumerator that was added and not handled.
    return {};
}

// A scripted recorder: which encoders it claims, which starts fail, and a
// file that a start begins writing (as a real recorder does) even when it
// then fails.
class FakeRecorder : public VoiceRecorderBackend {
public:
    // One attempt to start, kept also when it fails, so tests can check the order of rates and
    // encoders.
    struct Start {
        VoiceRecordConfig config;
        QString path;
    };

    bool permission = true;
    // Asked again on each query, so a test can give different answers over time.
    std::function<bool(VoiceEncoder)> supports = [](VoiceEncoder) { return true; };
    QList<VoiceInputDevice> devices;
    bool devicesThrow = false;
    // Returns a failure text for an attempt that must fail, else empty.
    std::function<QString(const VoiceRecordConfig &)> failStart = [](const VoiceRecordConfig &) { return QString(); };
    // Chooses the exception of a failing start: VoiceRecorderError when true, a plain
    // std::runtime_error when false. The service words the two differently.
    bool failAsPlatform = true;
    // Above zero it suspends start() for that long, which gives a test time to look at the service
    // while it is starting.
    int startDelayMs = 0;
    // Makes stop() cut the file to zero bytes and still return its path, as if nothing had been
    // captured.
    bool emptyRecording = false;
    bool stopThrows = false;
    bool cancelThrows = false;

    QList<Start> starts;
    // Calls in order of arrival. Permission, device list and listener requests are not logged, so
    // an index or a count in here refers to the other calls.
    QStringList calls;
    AmplitudeListener listener;
    milliseconds interval{0};
    bool running = false;
    QString path;
    // While this is empty the service has to measure the length with its clock.
    std::optional<milliseconds> kept; // the length the recorder reports

    std::optional<milliseconds> keptLength() const override { return kept; }
    QCoro::Task<bool> hasPermission() override { co_return permission; }
    QCoro::Task<bool> isEncoderSupported(VoiceEncoder e) override
    {
        calls << QStringLiteral("supports ") + encoderName(e);
        co_return supports(e);
    }
    QCoro::Task<QList<VoiceInputDevice>> listInputDevices() override
    {
        if (devicesThrow)
            throw VoiceRecorderError(QStringLiteral("no device list"));
        co_return devices;
    }
    // The order matters: wait, log, create the file, then perhaps fail. A failing attempt thus
    // leaves a partial file, and removing it is the service's job.
    QCoro::Task<void> start(VoiceRecordConfig config, QString p) override
    {
        if (startDelayMs > 0) {
            QTimer t;
            t.setSingleShot(true);
            t.start(startDelayMs);
            // The timer lives in the coroutine's frame, so it survives the suspension.
            co_await t;
        }
        starts << Start{config, p};
        calls << QStringLiteral("start %1 %2").arg(encoderName(config.encoder)).arg(config.sampleRate);
        QFile f(p);
        if (f.open(QIODevice::WriteOnly))
            f.write("RIFF-partial");
        f.close();
        const QString failure = failStart(config);
        // Thrown before running and path are set, so a stop() after a failed start finds nothing
        // to stop and returns no path.
        if (!failure.isEmpty()) {
            if (failAsPlatform)
                throw VoiceRecorderError(failure);
            throw std::runtime_error(failure.toStdString());
        }
        running = true;
        path = p;
    }
    QCoro::Task<std::optional<QString>> stop() override
    {
        calls << QStringLiteral("stop");
        // Thrown before running is cleared, so the fake still counts as recording after a failed
        // stop.
        if (stopThrows)
            throw VoiceRecorderError(QStringLiteral("stop failed"));
        if (!running)
            co_return std::nullopt;
        running = false;
        if (emptyRecording) {
            QFile f(path);
            // Cuts the file on disk by its name, without opening it.
            f.resize(0);
        }
        co_return path;
    }
    // Does not delete the file, so when it is gone after a cancel, the service removed it. With
    // cancelThrows set, running stays true and a following stop() still works.
    QCoro::Task<void> cancel() override
    {
        calls << QStringLiteral("cancel");
        if (cancelThrows)
            throw VoiceRecorderError(QStringLiteral("cancel failed"));
        running = false;
        co_return;
    }
    // Keeps the interval, so a test can see how often the service wants levels. An empty listener
    // switches the levels off.
    void setAmplitudeListener(milliseconds i, AmplitudeListener l) override
    {
        interval = i;
        listener = std::move(l);
    }
    QCoro::Task<void> release() override
    {
        calls << QStringLiteral("release");
        co_return;
    }

    // Stands in for a sample from the microphone. Without a listener it does nothing, which is the
    // case before the first recording.
    void level(double dbfs)
    {
        if (listener)
            listener(dbfs);
    }
    QStringList startCalls() const
    {
        QStringList out;
        for (const QString &c : calls) {
            if (c.startsWith(QLatin1String("start ")))
                out << c;
        }
        return out;
    }
};

// Builds an input device whose label is the same as its id. Tests that don't look at the id can
// leave it out.
VoiceInputDevice device(VoiceInputDevice::Type type, QList<int> rates, const char *id = "dev")
{
    VoiceInputDevice d;
    d.id = id;
    d.label = QString::fromLatin1(id);
    d.type = type;
    d.sampleRates = std::move(rates);
    return d;
}

// Joins one service with its fake recorder and a clock set by hand. The service owns the recorder;
// the raw pointer is taken before the move and is valid while the service lives.
struct Fixture {
    FakeRecorder *fake;
    std::unique_ptr<VoiceRecorderService> service;
    // Start time in milliseconds, which also shows up in file names: voice_1700000000000.wav.
    // Tests add to it to let time pass.
    qint64 now = 1'700'000'000'000;
    Fixture()
    {
        auto f = std::make_unique<FakeRecorder>();
        fake = f.get();
        service = std::make_unique<VoiceRecorderService>(std::move(f));
        // The lambda reads now through this, so a later change of f.now takes effect at once. The
        // fixture must therefore stay where it was built.
        service->setClock([this] { return now; });
    }
};

// Begins a start that the test doesn't wait for. It runs up to the first suspension before it
// returns, and the rest continues in the event loop, so the flag must outlive it.
QCoro::Task<void> startAndMark(VoiceRecorderService *service, bool *done)
{
    co_await service->start();
    *done = true;
}

// Turns the outcome of start() into a text to compare. Another exception type, or no exception,
// gives a text that matches no expected message, so the check fails and says why.
QString startFailure(VoiceRecorderService &service)
{
    try {
        await(service.start());
    } catch (const RecorderStateError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QStringLiteral("unexpected failure type: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

} // namespace

// Serves one file over plain HTTP to every request, as the media host does.
class OneFileHttpServer : public QTcpServer {
public:
    // Answers once the blank line that ends the request header has arrived. What the client asked
    // for is ignored.
    explicit OneFileHttpServer(QByteArray body) : m_body(std::move(body))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in pieces, and a read that holds just a part of it must
                    // not be answered yet.
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n"))
                        return;
                    m_request.clear();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\n"
                                  "Content-Length: "
                                  + QByteArray::number(m_body.size()) + "\r\n\r\n");
                    socket->write(m_body);
                    // Closes after the pending bytes are written, so the body is not cut off.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    // The port is known after listen(), so calling this earlier would give port 0.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/voice.wav").arg(serverPort()); }

private:
    QByteArray m_body;
    QByteArray m_request;
};

// Slots ending in _data fill the tables for their tests. initTestCase() and cleanupTestCase() run
// once around the whole set, init() before each test and each table row.
class TestVoiceRecorder : public QObject {
    Q_OBJECT
public:
    // m_tmp is a member and so already exists when this body runs. The test environment is created
    // later, in initTestCase(), and finds the variable set.
    TestVoiceRecorder()
    {
        // Recordings go to the temporary folder: make it ours, and empty.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void sampleRates_data();
    void sampleRates();
    void preferredDevice_data();
    void preferredDevice();
    void attemptsFollowDeviceRates();
    void encoderChoice_data();
    void encoderChoice();
    void fallbackEncodersAskedAgain();
    void failedStartLeavesNoFile();
    void permissionRefused();
    void friendlyError_data();
    void friendlyError();
    void levelFormula_data();
    void levelFormula();
    void levelsWhileRecording();
    void durationMeasuredFromStart_data();
    void durationMeasuredFromStart();
    void emptyOrMissingRecording();
    void stopFailureReachesCaller();
    void cancelDeletesFile_data();
    void cancelDeletesFile();
    void startIsGuardedWhileStartingAndRecording();
    void disposeClosesLevelsAndReleases();
    void destroyedWhileRecordingRemovesFile();
    void realBackendsOnPulseAudio();

private:
    // Where recordings go: the process's private folder inside m_tmp.
    static QString recordings() { return PrivateTemp::dir(); }
    // Names without the folder. Tests compare this list to prove that nothing, or exactly one
    // recording, was left behind.
    QStringList tempFiles() const { return QDir(recordings()).entryList(QDir::Files | QDir::NoDotAndDotDot); }
    void clearTemp()
    {
        for (const QString &f : tempFiles())
            QFile::remove(QDir(recordings()).filePath(f));
    }

    // Declared first and so destroyed last: the folder is removed after the environment and the
    // sound server that may still use it.
    QTemporaryDir m_tmp;
    std::unique_ptr<TestEnv> m_env;
    PulseDaemon m_pulse;
    // Whether the sound server came up; m_pulseWhy holds the reason if it didn't. Just the last
    // test depends on it.
    bool m_pulseUp = false;
    QString m_pulseWhy;
};

// A sound server that doesn't start is no failure here. The result is stored, and the test that
// needs it decides.
void TestVoiceRecorder::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_env = std::make_unique<TestEnv>();
    // Before anything touches Qt Multimedia, which binds to the sound server once.
    m_pulseUp = m_pulse.start(&m_pulseWhy);
}

void TestVoiceRecorder::cleanupTestCase()
{
    m_pulse.stop();
    m_env.reset();
}

// Runs before each table row too, so files of one row can't be mistaken for those of the next.
void TestVoiceRecorder::init()
{
    clearTemp();
}

// The result is the part of 48000, 44100 and 16000 that the device offers, in that order and not
// in the device's. Offered 16000 and 48000 gives 48000, 16000. If nothing is left, or there is no
// device, the full list is tried.
void TestVoiceRecorder::sampleRates_data()
{
    QTest::addColumn<bool>("hasDevice");
    QTest::addColumn<QList<int>>("offered");
    QTest::addColumn<QList<int>>("tried");
    const QList<int> all{48000, 44100, 16000};
    QTest::newRow("no device") << false << QList<int>{} << all;
    QTest::newRow("22050 and 44100") << true << QList<int>{22050, 44100} << QList<int>{44100};
    QTest::newRow("16000 and 48000") << true << QList<int>{16000, 48000} << QList<int>{48000, 16000};
    // Neither rate is one of the three. Trying nothing would make recording impossible, so the
    // device's list is ignored.
    QTest::newRow("none of the three") << true << QList<int>{8000, 22050} << all;
    QTest::newRow("nothing offered") << true << QList<int>{} << all;
    // The order of the offer and the extra 96000 make no difference.
    QTest::newRow("all, any order") << true << QList<int>{16000, 44100, 96000, 48000} << all;
}

void TestVoiceRecorder::sampleRates()
{
    QFETCH(bool, hasDevice);
    QFETCH(QList<int>, offered);
    QFETCH(QList<int>, tried);
    // No device and a device without rates are separate inputs, though both lead to the full list.
    const std::optional<VoiceInputDevice> d =
        hasDevice ? std::optional<VoiceInputDevice>(device(VoiceInputDevice::Type::builtIn, offered)) : std::nullopt;
    QCOMPARE(VoiceRecorderService::sampleRatesFor(d), tried);
}

// The choice goes by type: a built-in microphone first, then the first device of a known type,
// then simply the first. The column "chosen" is the index in the list.
void TestVoiceRecorder::preferredDevice_data()
{
    using T = VoiceInputDevice::Type;
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<int>("chosen"); // -1: none
    QTest::newRow("none") << QList<int>{} << -1;
    // The built-in one wins over the USB device before it, and of the two built-in ones the
    // earlier is taken: index 2, not 3.
    QTest::newRow("built-in wins") << QList<int>{int(T::unknown), int(T::usb), int(T::builtIn), int(T::builtIn)} << 2;
    QTest::newRow("first known type") << QList<int>{int(T::unknown), int(T::bluetooth), int(T::usb)} << 1;
    QTest::newRow("all unknown: first") << QList<int>{int(T::unknown), int(T::unknown)} << 0;
}

void TestVoiceRecorder::preferredDevice()
{
    QFETCH(QList<int>, types);
    QFETCH(int, chosen);
    QList<VoiceInputDevice> list;
    for (int i = 0; i < types.size(); ++i) {
        VoiceInputDevice d = device(VoiceInputDevice::Type(types[i]), {});
        // The index serves as id, so the device that was picked can be traced back to its place in
        // the list.
        d.id = QByteArray::number(i);
        list << d;
    }
    const auto picked = VoiceRecorderService::preferredInputDevice(list);
    QCOMPARE(picked ? picked->id.toInt() : -1, chosen);
}

// Device choice and rates together. The built-in "mic" is picked, so 48000 and 16000 are tried;
// 44100 is left out although the other device offers it.
void TestVoiceRecorder::attemptsFollowDeviceRates()
{
    Fixture f;
    f.fake->devices = {device(VoiceInputDevice::Type::unknown, {22050, 44100}, "usb-cam"),
                       device(VoiceInputDevice::Type::builtIn, {16000, 48000}, "mic")};
    // Fails the first rate, so that the second one has to be tried.
    f.fake->failStart = [](const VoiceRecordConfig &c) {
        return c.sampleRate == 48000 ? QStringLiteral("busy") : QString();
    };
    await(f.service->start());
    QCOMPARE(f.fake->startCalls(), (QStringList{QStringLiteral("start wav 48000"), QStringLiteral("start wav 16000")}));
    const VoiceRecordConfig &c = f.fake->starts.last().config;
    QCOMPARE(c.device->id, QByteArray("mic"));
    QCOMPARE(c.numChannels, 1);
    // WAV asks for 256000; the AAC rows in encoderChoice_data() have 128000.
    QCOMPARE(c.bitRate, 256000);
    QVERIFY(!c.autoGain && !c.echoCancel && !c.noiseSuppress);
    QVERIFY(c.pauseOnInterruption);
    // The failed attempt was stopped before the next one.
    QCOMPARE(
        f.fake->calls.mid(f.fake->calls.indexOf(QStringLiteral("start wav 48000")), 3),
        (QStringList{QStringLiteral("start wav 48000"), QStringLiteral("stop"), QStringLiteral("start wav 16000")}));

    // A device list that cannot be read: the default input at all three rates.
    Fixture g;
    g.fake->devicesThrow = true;
    // Fails until the last of the three rates, so that the whole list becomes visible in the log.
    g.fake->failStart = [](const VoiceRecordConfig &c) {
        return c.sampleRate != 16000 ? QStringLiteral("busy") : QString();
    };
    await(g.service->start());
    QCOMPARE(g.fake->startCalls(), (QStringList{QStringLiteral("start wav 48000"), QStringLiteral("start wav 44100"),
                                                QStringLiteral("start wav 16000")}));
    // An empty device means the system's default input.
    QVERIFY(!g.fake->starts.last().config.device);
}

// WAV is preferred, then 16-bit PCM, then AAC. PCM is stored as a .wav file as well, so it shares
// the extension and type of WAV.
void TestVoiceRecorder::encoderChoice_data()
{
    QTest::addColumn<QList<int>>("supported");
    QTest::addColumn<VoiceEncoder>("encoder");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<int>("bitRate");
    using E = VoiceEncoder;
    QTest::newRow("all") << QList<int>{int(E::wav), int(E::pcm16bits), int(E::aacLc)} << E::wav << ".wav"
                         << "audio/wav" << 256000;
    QTest::newRow("pcm and aac") << QList<int>{int(E::pcm16bits), int(E::aacLc)} << E::pcm16bits << ".wav"
                                 << "audio/wav" << 256000;
    QTest::newRow("aac only") << QList<int>{int(E::aacLc)} << E::aacLc << ".m4a"
                              << "audio/mp4" << 128000;
    // When the recorder claims nothing, AAC is tried all the same instead of giving up.
    QTest::newRow("none reported") << QList<int>{} << E::aacLc << ".m4a"
                                   << "audio/mp4" << 128000;
}

void TestVoiceRecorder::encoderChoice()
{
    QFETCH(QList<int>, supported);
    QFETCH(VoiceEncoder, encoder);
    QFETCH(QString, extension);
    QFETCH(QString, mime);
    QFETCH(int, bitRate);
    Fixture f;
    // The row's list is captured by value, so the function stored in the fake holds its own copy.
    f.fake->supports = [supported](VoiceEncoder e) { return supported.contains(int(e)); };
    await(f.service->start());
    QCOMPARE(f.service->encoder(), encoder);
    QCOMPARE(f.fake->starts.size(), 1);
    QCOMPARE(f.fake->starts[0].config.bitRate, bitRate);
    const QString path = f.fake->starts[0].path;
    // The name is made of the clock value at the start and the extension of the encoder.
    QCOMPARE(path, QDir(recordings()).filePath(QStringLiteral("voice_1700000000000") + extension));
    // Inside the temporary folder, in a folder only this user can open.
    QCOMPARE(QFileInfo(recordings()).absolutePath(), QDir(m_tmp.path()).absolutePath());
    // Masks out the bits that would let others in and expects none of them to be set: voice notes
    // are private, and the temporary folder may be shared.
    QCOMPARE(QFileInfo(recordings()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
             QFileDevice::Permissions());
    QCOMPARE(*f.service->recordingPath(), path);

    // Just the clock moves, no real time passes, so the duration below is exactly 1200 ms.
    f.now += 1200;
    const auto result = await(f.service->stop());
    QVERIFY(result);
    QCOMPARE(result->path, path);
    QCOMPARE(result->fileName, QStringLiteral("voice_1700000000000") + extension);
    QCOMPARE(result->mimeType, mime);
    QCOMPARE(result->duration, milliseconds(1200));
    QVERIFY(QFile::exists(path)); // a finished recording stays for its upload
}

// When the first encoder fails at its three rates, the service asks again which others work. AAC
// is tried first here because nothing was reported; the second round finds WAV.
void TestVoiceRecorder::fallbackEncodersAskedAgain()
{
    Fixture f;
    int queries = 0;
    // Nothing is reported supported at first; WAV only when asked again.
    f.fake->supports = [&queries](VoiceEncoder e) { return ++queries > 3 && e == VoiceEncoder::wav; };
    f.fake->failStart = [](const VoiceRecordConfig &c) {
        return c.encoder == VoiceEncoder::aacLc ? QStringLiteral("AAC encoder unavailable") : QString();
    };
    await(f.service->start());
    QCOMPARE(f.fake->startCalls(), (QStringList{QStringLiteral("start aac 48000"), QStringLiteral("start aac 44100"),
                                                QStringLiteral("start aac 16000"), QStringLiteral("start wav 48000")}));
    QVERIFY(f.fake->starts[0].path.endsWith(QLatin1String(".m4a")));
    // The path is made anew for the fallback encoder; WAV data must not end up under the name of
    // the AAC attempt.
    QVERIFY(f.fake->starts[3].path.endsWith(QLatin1String(".wav")));
    QCOMPARE(f.service->encoder(), VoiceEncoder::wav);
    // Just the successful attempt has a file left, so the partial AAC file was removed.
    QCOMPARE(tempFiles(), QStringList{QFileInfo(f.fake->starts[3].path).fileName()});
    f.now += 800;
    const auto result = await(f.service->stop());
    QVERIFY(result);
    QCOMPARE(result->mimeType, QStringLiteral("audio/wav"));
}

// The start fails for good after two encoders at three rates each. The caller gets one readable
// message, and the service is idle again without a path, a signal or a file.
void TestVoiceRecorder::failedStartLeavesNoFile()
{
    Fixture f;
    f.fake->failStart = [](const VoiceRecordConfig &) { return QStringLiteral("Initialization failure of the input"); };
    QSignalSpy started(f.service.get(), &VoiceRecorderService::started);
    QCOMPARE(startFailure(*f.service),
             QStringLiteral("Could not start voice recording on this device. Try again, or check that another app is "
                            "not using the mic."));
    // WAV first, then only 16-bit PCM as the fallback (AAC is no fallback).
    QCOMPARE(f.fake->startCalls(), (QStringList{QStringLiteral("start wav 48000"), QStringLiteral("start wav 44100"),
                                                QStringLiteral("start wav 16000"), QStringLiteral("start pcm 48000"),
                                                QStringLiteral("start pcm 44100"), QStringLiteral("start pcm 16000")}));
    // One stop for each of the six failed attempts, so the recorder is not left half open before
    // the next one.
    QCOMPARE(f.fake->calls.count(QStringLiteral("stop")), 6);
    QVERIFY(!f.service->isRecording());
    QVERIFY(!f.service->isStarting());
    QVERIFY(!f.service->recordingPath());
    QCOMPARE(started.count(), 0);
    QCOMPARE(tempFiles(), QStringList());
    // Idle again: stop yields nothing, and a new start tries again.
    QVERIFY(!await(f.service->stop()));
    f.fake->failStart = [](const VoiceRecordConfig &) { return QString(); };
    await(f.service->start());
    QVERIFY(f.service->isRecording());
}

// Refused permission ends the start before the recorder is opened, so no attempt is logged. The
// starting flag has to be cleared on this way out too, or later starts would be ignored.
void TestVoiceRecorder::permissionRefused()
{
    Fixture f;
    f.fake->permission = false;
    QVERIFY(!await(f.service->ensurePermission()));
    QCOMPARE(startFailure(*f.service), QStringLiteral("Microphone permission is required to record voice messages."));
    QVERIFY(f.fake->starts.isEmpty());
    QVERIFY(!f.service->isRecording());
    QVERIFY(!f.service->isStarting());
}

// Words in the failure text choose the message, without regard to case: first the permission
// words, then the format and initialization ones. After that a platform error keeps its own text,
// and other exceptions get the general sentence.
void TestVoiceRecorder::friendlyError_data()
{
    QTest::addColumn<bool>("platform");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString perm = QStringLiteral("Microphone permission is required to record voice messages.");
    const QString dev = QStringLiteral(
        "Could not start voice recording on this device. Try again, or check that another app is not using the mic.");
    const QString generic = QStringLiteral("Could not start voice recording.");
    QTest::newRow("denied, any case") << true << "Access DENIED by policy" << perm;
    QTest::newRow("not authorized") << false << "App is Not Authorized" << perm;
    QTest::newRow("permission") << true << "missing PERMISSION" << perm;
    QTest::newRow("initialization failure") << true << "AudioRecord initialization failure" << dev;
    QTest::newRow("input format") << false << "Unsupported Input Format" << dev;
    QTest::newRow("output format") << true << "bad output format" << dev;
    QTest::newRow("format conversion") << true << "format conversion failed" << dev;
    // Both groups of words match, so this row pins down that permission is tested first.
    QTest::newRow("permission before format") << true << "input format needs permission" << perm;
    QTest::newRow("platform text kept") << true << "Device is busy"
                                        << "Device is busy";
    QTest::newRow("platform without text") << true << "" << generic;
    // The same text as in the row "platform text kept", but not from the recorder, so it is not
    // shown to the user.
    QTest::newRow("other failure") << false << "Device is busy" << generic;
}

void TestVoiceRecorder::friendlyError()
{
    QFETCH(bool, platform);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The service takes the failure as an exception_ptr, so both types can be passed without
    // throwing them here.
    std::exception_ptr failure = platform ? std::make_exception_ptr(VoiceRecorderError(text))
                                          : std::make_exception_ptr(std::runtime_error(text.toStdString()));
    QCOMPARE(VoiceRecorderService::friendlyStartError(failure), expected);

    // The same through start(): the last failure decides the message.
    Fixture f;
    f.fake->failAsPlatform = platform;
    f.fake->failStart = [text](const VoiceRecordConfig &) { return text.isEmpty() ? QStringLiteral(" ") : text; };
    // The fake reads an empty text as success, so that row is checked by the direct call above and
    // not through start().
    if (!text.isEmpty())
        QCOMPARE(startFailure(*f.service), expected);
}

// The rows fit (dbfs + 55) / 50, held between 0.06 and 1. For -30 that is 25 / 50 = 0.5, for -20
// it is 35 / 50 = 0.7; -60 would be negative and gets the lower limit, 0 would be 1.1 and gets the
// upper one.
void TestVoiceRecorder::levelFormula_data()
{
    QTest::addColumn<double>("dbfs");
    QTest::addColumn<double>("level");
    QTest::newRow("-160 (silence)") << -160.0 << 0.06;
    QTest::newRow("-60") << -60.0 << 0.06;
    QTest::newRow("-55") << -55.0 << 0.06;
    QTest::newRow("-30") << -30.0 << 0.5;
    QTest::newRow("-20") << -20.0 << 0.7;
    QTest::newRow("-5") << -5.0 << 1.0;
    QTest::newRow("0") << 0.0 << 1.0;
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << 0.06;
    // Comparisons with NaN are false, so it can slip through a clamp. It has to end at the lower
    // limit, like silence.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0.06;
}

void TestVoiceRecorder::levelFormula()
{
    QFETCH(double, dbfs);
    QFETCH(double, level);
    // A small tolerance, since a fraction such as 0.7 has no exact binary form.
    QVERIFY2(std::abs(VoiceRecorderService::levelFromDbfs(dbfs) - level) < 1e-9,
             qPrintable(QString::number(VoiceRecorderService::levelFromDbfs(dbfs))));
}

// Levels are passed on from start() to stop() and at no other time. Two spies, one connected
// before the start and one during the recording, both get the three values, already converted from
// dBFS.
void TestVoiceRecorder::levelsWhileRecording()
{
    Fixture f;
    QSignalSpy levels(f.service.get(), &VoiceRecorderService::amplitude);
    f.fake->level(-30); // before any recording: nothing listens
    await(f.service->start());
    // The service asks for a level each 70 ms, about 14 a second.
    QCOMPARE(f.fake->interval, milliseconds(70));
    QSignalSpy second(f.service.get(), &VoiceRecorderService::amplitude);
    for (double db : {-60.0, -30.0, 0.0})
        f.fake->level(db);
    QCOMPARE(levels.count(), 3);
    QCOMPARE(second.count(), 3);
    QCOMPARE(levels[0][0].toDouble(), 0.06);
    QCOMPARE(levels[1][0].toDouble(), 0.5);
    QCOMPARE(levels[2][0].toDouble(), 1.0);
    f.now += 500;
    QVERIFY(await(f.service->stop()));
    // A sample that comes after the stop must not reach the listeners any more.
    f.fake->level(-30);
    QCOMPARE(levels.count(), 3);
}

// The clock from the start, unless the recorder knows the length of what it
// kept: that is what the player finds in the file.
void TestVoiceRecorder::durationMeasuredFromStart_data()
{
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<int>("kept"); // -1: the recorder does not say
    QTest::addColumn<int>("duration");
    QTest::newRow("150 ms") << 150 << -1 << 150;
    QTest::newRow("400 ms") << 400 << -1 << 400;
    // The clock says 5300 ms, but the recorder kept 4600 ms of sound, and its number wins.
    QTest::newRow("4.6 s kept of 5.3 s") << 5300 << 4600 << 4600;
}

void TestVoiceRecorder::durationMeasuredFromStart()
{
    QFETCH(int, elapsed);
    QFETCH(int, kept);
    QFETCH(int, duration);
    Fixture f;
    // A table value of -1 leaves kept unset, which sends the service back to its clock.
    if (kept >= 0)
        f.fake->kept = milliseconds(kept);
    await(f.service->start());
    f.now += elapsed;
    const auto result = await(f.service->stop());
    QVERIFY(result);
    QCOMPARE(result->duration, milliseconds(duration));
    QVERIFY(!f.service->isRecording());
}

// stop() gives no recording if the file is empty or gone, even though the recorder returned a
// path. The service has to look at the file itself.
void TestVoiceRecorder::emptyOrMissingRecording()
{
    {
        Fixture f;
        f.fake->emptyRecording = true;
        await(f.service->start());
        const QString path = *f.service->recordingPath();
        QVERIFY(!await(f.service->stop()));
        QVERIFY(!QFile::exists(path)); // an empty file is not left behind
    }
    {
        Fixture f;
        await(f.service->start());
        // The fake doesn't notice the loss and still returns the path from stop().
        QFile::remove(*f.service->recordingPath());
        QVERIFY(!await(f.service->stop()));
        QVERIFY(!f.service->isRecording());
    }
    QCOMPARE(tempFiles(), QStringList());
}

// An exception from the recorder's stop() passes through to the caller, but the service is idle
// afterwards, so the user is not stuck in a recording.
void TestVoiceRecorder::stopFailureReachesCaller()
{
    Fixture f;
    await(f.service->start());
    f.fake->stopThrows = true;
    QVERIFY_THROWS_EXCEPTION(VoiceRecorderError, await(f.service->stop()));
    QVERIFY(!f.service->isRecording());
    // The fake still counts as recording, because it threw before clearing that. A request that
    // got through to it now would be given a path.
    f.fake->stopThrows = false;
    QVERIFY(!await(f.service->stop()));
}

// If the recorder's cancel() fails, the service calls stop() instead. The file has to be gone in
// both cases.
void TestVoiceRecorder::cancelDeletesFile_data()
{
    QTest::addColumn<bool>("cancelThrows");
    QTest::newRow("cancel works") << false;
    QTest::newRow("cancel fails: stopped instead") << true;
}

void TestVoiceRecorder::cancelDeletesFile()
{
    QFETCH(bool, cancelThrows);
    Fixture f;
    QSignalSpy levels(f.service.get(), &VoiceRecorderService::amplitude);
    await(f.service->start());
    const QString path = *f.service->recordingPath();
    QVERIFY(QFile::exists(path));
    f.fake->cancelThrows = cancelThrows;
    await(f.service->cancel());
    QVERIFY(!QFile::exists(path));
    // A stop appears in the log exactly when cancel failed, so the ordinary way doesn't stop a
    // second time.
    QCOMPARE(f.fake->calls.contains(QStringLiteral("stop")), cancelThrows);
    QVERIFY(!f.service->isRecording());
    f.fake->level(-10);
    QCOMPARE(levels.count(), 0);
    await(f.service->cancel()); // idle: nothing
    QCOMPARE(tempFiles(), QStringList());
}

// Overlapping starts lead to one recording. The flag for starting covers the time until the
// recorder is open, the flag for recording the time after that.
void TestVoiceRecorder::startIsGuardedWhileStartingAndRecording()
{
    Fixture f;
    f.fake->startDelayMs = 150;
    QSignalSpy started(f.service.get(), &VoiceRecorderService::started);
    bool firstDone = false;
    // The fake waits 150 ms, so this returns with the start still under way.
    startAndMark(f.service.get(), &firstDone);
    QVERIFY(f.service->isStarting());
    QVERIFY(!f.service->isRecording());
    // A second start while the first is on its way does nothing and returns.
    await(f.service->start());
    // The first start is still open, so the second one returned by itself instead of waiting for
    // it.
    QVERIFY(!firstDone);
    QTRY_VERIFY_WITH_TIMEOUT(firstDone, 3000);
    QCOMPARE(started.count(), 1);
    QCOMPARE(f.fake->starts.size(), 1);
    QVERIFY(!f.service->isStarting());
    QVERIFY(f.service->isRecording());

    // Recording: start returns at once, the recording goes on.
    const QString path = *f.service->recordingPath();
    f.fake->startDelayMs = 0;
    await(f.service->start());
    QCOMPARE(f.fake->starts.size(), 1);
    // The same path shows that the running recording was not replaced.
    QCOMPARE(*f.service->recordingPath(), path);
    QCOMPARE(started.count(), 1);
}

// dispose() during a recording cancels it, deletes the file and releases the recorder last, since
// after the release it can't be asked to cancel.
void TestVoiceRecorder::disposeClosesLevelsAndReleases()
{
    Fixture f;
    QSignalSpy levels(f.service.get(), &VoiceRecorderService::amplitude);
    await(f.service->start());
    const QString path = *f.service->recordingPath();
    // A copy, because the service may take its listener away from the fake. Calling the copy later
    // imitates a sample that was already queued.
    auto listener = f.fake->listener; // a sample already on its way
    await(f.service->dispose());
    QVERIFY(!QFile::exists(path));
    QVERIFY(f.fake->calls.contains(QStringLiteral("cancel")));
    QCOMPARE(f.fake->calls.last(), QStringLiteral("release"));
    if (listener)
        listener(-10);
    QCOMPARE(levels.count(), 0);
}

// Nothing can be awaited in a destructor, so the file has to be deleted directly there. The check
// comes right after the scope ends, with no event loop in between.
void TestVoiceRecorder::destroyedWhileRecordingRemovesFile()
{
    QString path;
    {
        Fixture f;
        await(f.service->start());
        path = *f.service->recordingPath();
        QVERIFY(QFile::exists(path));
    }
    QVERIFY(!QFile::exists(path));
}

// The whole way with real backends: record, read the file, cancel a second recording, play the
// first from disk and over HTTP, then try a file that is no sound. Later steps use the result of
// the first recording.
void TestVoiceRecorder::realBackendsOnPulseAudio()
{
    NEED_OR_SKIP(m_pulseUp, QStringLiteral("PulseAudio with a null sink and source (") + m_pulseWhy
                                + QStringLiteral("); the real recorder and player are not exercised"));

    VoiceRecorderService recorder;
    QSignalSpy levels(&recorder, &VoiceRecorderService::amplitude);
    await(recorder.start());
    QVERIFY(recorder.isRecording());
    QCOMPARE(recorder.encoder(), VoiceEncoder::wav);
    // Runs the event loop while it waits, so that sound and levels can arrive.
    QTest::qWait(600);
    const auto result = await(recorder.stop());
    QVERIFY(result);
    QCOMPARE(result->mimeType, QStringLiteral("audio/wav"));
    QVERIFY(result->fileName.startsWith(QLatin1String("voice_")) && result->fileName.endsWith(QLatin1String(".wav")));
    // At one level per 70 ms, 600 ms would give about 8. Three leave room for a device that starts
    // slowly.
    QVERIFY2(levels.count() >= 3, qPrintable(QString::number(levels.count())));
    for (const auto &args : levels) {
        const double l = args[0].toDouble();
        QVERIFY(l >= 0.06 && l <= 1.0);
    }
    QFile file(result->path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The plain WAV header has 44 bytes: channel count at offset 22, sample rate at 24, size of
    // the sound data at 40, all little endian.
    const QByteArray header = file.read(44);
    QVERIFY(header.startsWith("RIFF") && header.mid(8, 8) == "WAVEfmt ");
    QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 22), quint16(1)); // mono
    const quint32 dataBytes = qFromLittleEndian<quint32>(header.constData() + 40);
    QVERIFY(dataBytes > 0);
    // The data size is not known when recording begins, so this shows that the header was
    // completed at the stop.
    QCOMPARE(qint64(dataBytes) + 44, file.size());
    // The duration is the sound's, not the time the device took to start.
    const quint32 rate = qFromLittleEndian<quint32>(header.constData() + 24);
    QVERIFY(rate > 0);
    // Mono with 16 bits takes 2 bytes per sample. At 48000 Hz, 48000 bytes are 48000 * 1000 /
    // 96000 = 500 ms.
    QCOMPARE(result->duration, milliseconds(qint64(dataBytes) * 1000 / (qint64(rate) * 2)));
    // Half of the 600 ms waited, since the device needs part of that time to open.
    QVERIFY2(result->duration >= milliseconds(300), qPrintable(QString::number(result->duration.count())));
    file.close();

    // A cancelled recording leaves nothing.
    await(recorder.start());
    const QString partial = *recorder.recordingPath();
    QTest::qWait(150);
    await(recorder.cancel());
    QVERIFY(!QFile::exists(partial));

    // The recording plays to its end on the null sink.
    VoicePlaybackController player(makeDesktopVoicePlayerBackend());
    await(player.toggle(5, result->path, result->mimeType));
    QVERIFY2(!player.lastError(), qPrintable(player.lastError().value_or(QString())));
    QCOMPARE(player.currentMessageId(), std::optional<qint64>(5));
    // The player reports the length through an event some time after the play has begun, so it is
    // polled.
    QTRY_VERIFY_WITH_TIMEOUT(player.durationFor(5).has_value(), 5000);
    // The note shows the same length before and after it is played.
    QVERIFY2(std::abs(player.durationFor(5)->count() - result->duration.count()) < 40,
             qPrintable(QStringLiteral("%1 ms played, %2 ms recorded")
                            .arg(player.durationFor(5)->count())
                            .arg(result->duration.count())));
    // The end of the sound stops the play. The message stays current and is rewound, as with the
    // fake player in the playback tests.
    QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 10000);
    QCOMPARE(player.currentMessageId(), std::optional<qint64>(5));
    QCOMPARE(player.positionFor(5), milliseconds(0));

    // Played again after its end, a note from a local file or from the media
    // host starts over and its position moves.
    await(player.toggle(5, result->path, result->mimeType));
    QVERIFY(player.isPlaying());
    // A position beyond 100 ms proves that the sound really runs again; the playing flag alone
    // would not.
    QTRY_VERIFY_WITH_TIMEOUT(player.positionFor(5) > milliseconds(100), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 10000);
    QFile recorded(result->path);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    OneFileHttpServer host(recorded.readAll());
    // No port is given, so the system picks a free one, and url() has to be asked after this.
    QVERIFY(host.listen(QHostAddress::LocalHost));
    // That host is the service's media origin here.
    const QString savedBase = ApiConfig::baseUrl();
    QUrl origin(host.url());
    // Keeps scheme, host and port of the server and replaces the path, so the note's URL and the
    // service address share one origin.
    origin.setPath(QStringLiteral("/api"));
    ApiConfig::setBaseUrlOverride(origin.toString());
    // A failed check leaves the function early, and the guard restores the address in that case
    // too. savedBase is declared before it and so outlives it.
    const auto restoreBase = qScopeGuard([&savedBase] { ApiConfig::setBaseUrlOverride(savedBase); });
    // The first round loads the note from the host, the second replays it after its end.
    for (int round = 0; round < 2; ++round) {
        await(player.toggle(7, host.url(), result->mimeType));
        QVERIFY2(!player.lastError(), qPrintable(player.lastError().value_or(QString())));
        QTRY_VERIFY_WITH_TIMEOUT(player.positionFor(7) > milliseconds(100), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 10000);
    }

    // A file that is no sound fails the play without failing toggle.
    const QString bogus = QDir(m_tmp.path()).filePath(QStringLiteral("bogus.wav"));
    QFile b(bogus);
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.write("not a sound at all");
    b.close();
    // The reference is an absolute path, so it is played as a local file. toggle() returns
    // normally, the failure shows in lastError(), and no message is current.
    await(player.toggle(6, bogus, std::nullopt));
    QVERIFY(player.lastError());
    QCOMPARE(player.currentMessageId(), std::nullopt);
    await(recorder.dispose());
}

// The slots are found through the moc output included below, which has to follow the class because
// the class is defined in this source file.
QTEST_MAIN(TestVoiceRecorder)
#include "test_voice_recorder.moc"
