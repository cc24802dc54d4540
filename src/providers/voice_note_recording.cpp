/*
 * Runs one recorder through starting, recording and finishing. startRecording() waits for the
 * recorder, enterRecording() then connects the levels and the ticker, and finishing or cancelling
 * stops both before waiting for the recorder again. m_recordStarting and m_recording decide what a
 * tap or a release means. This object may be destroyed during a wait, so its members are used
 * afterwards only once the QPointer is checked.
 */
#include "providers/voice_note_recording.h"

#include "net/api_exception.h"
#include "services/audio/voice_recorder_service.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {
// The recorder's readable start errors may arrive wrapped as a bad state.
QString startFailureText(const std::exception &e)
{
    // This type brings its own text and is tested first. Other errors lose the ten-character
    // prefix: "Bad state: no microphone" becomes "no microphone".
    if (const auto *state = dynamic_cast<const RecorderStateError *>(&e))
        return state->text();
    QString text = errorText(e);
    if (text.startsWith(QLatin1String("Bad state:")))
        text = text.mid(10).trimmed();
    return text;
}

qint64 nowMs(const std::function<qint64()> &clock)
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}
} // namespace

VoiceNoteRecording::VoiceNoteRecording(SendFunction send, QObject *parent) : QObject(parent), m_send(std::move(send)) {}

void VoiceNoteRecording::setVoiceRecorder(VoiceRecorderService *recorder)
{
    if (m_recorder == recorder)
        return;
    // The feeds hang on the old recorder, so they are cut before the pointer changes. Only a
    // recorder still parented here is deleted, and later, so that a signal it is sending can
    // finish.
    stopRecordingFeeds();
    if (m_recorder && m_recorder->parent() == this)
        m_recorder->deleteLater();
    m_recorder = recorder;
    if (m_recorder)
        m_recorder->setParent(this);
}

VoiceRecorderService *VoiceNoteRecording::voiceRecorder()
{
    // Made on first use: most screens never record, and the desktop recorder
    // looks up audio devices.
    if (!m_recorder)
        setVoiceRecorder(new VoiceRecorderService(this));
    return m_recorder;
}

void VoiceNoteRecording::micTap()
{
    // A tap while the recorder is still starting does nothing.
    if (m_recording)
        finishRecordingAndSend();
    else if (!m_recordStarting)
        startRecording(false);
}

void VoiceNoteRecording::micHoldStart()
{
    startRecording(true);
}

void VoiceNoteRecording::micHoldEnd()
{
    if (m_recording && m_holdToRecord) {
        finishRecordingAndSend();
    } else if (m_recordStarting && m_startingHold) {
        // The recorder is still starting: finish as soon as it runs, or the
        // next release anywhere (even on "Discard") would send the note.
        m_releasedWhileStarting = true;
    }
}

QCoro::Task<void> VoiceNoteRecording::startRecording(bool hold)
{
    if (m_recording || m_recordStarting)
        co_return;
    m_recordStarting = true;
    m_startingHold = hold;
    m_releasedWhileStarting = false;
    QPointer<VoiceNoteRecording> self(this);
    VoiceRecorderService *recorder = voiceRecorder();
    // The recorder can be replaced or destroyed while start() waits, so the raw pointer is not
    // used after it.
    const QPointer<VoiceRecorderService> recorderRef(recorder);

    std::optional<QString> failure;
    try {
        co_await recorder->start();
    } catch (const std::exception &e) {
        failure = startFailureText(e);
    } catch (...) {
        failure = QStringLiteral("Could not start voice recording.");
    }
    if (!self)
        co_return;
    m_recordStarting = false;
    // Read and cleared ahead of the exits below, so a release noted during this start does not
    // outlive it.
    const bool releasedEarly = m_releasedWhileStarting;
    m_releasedWhileStarting = false;
    if (failure) {
        Q_EMIT snack(*failure);
        co_return;
    }
    // Recording begins only if the recorder that was started is still the current one and really
    // runs.
    if (!recorderRef || recorderRef != m_recorder || !recorderRef->isRecording())
        co_return;
    enterRecording(hold);
    // Such a note has 0 ms shown, so it is sent only if the recorder itself measured at least 500
    // ms.
    if (hold && releasedEarly)
        co_await finishRecordingAndSend();
}

void VoiceNoteRecording::enterRecording(bool hold)
{
    // Ensures a single level connection and an empty level list for the new recording.
    stopRecordingFeeds();
    m_levelSubscription = connect(m_recorder, &VoiceRecorderService::amplitude, this, [this](double level) {
        QVector<double> next = m_liveLevels;
        next.append(level);
        // A sliding window: the 57th level pushes out the first.
        while (next.size() > kMaxLiveLevels)
            next.removeFirst();
        m_liveLevels = next;
        Q_EMIT liveLevelsChanged(m_liveLevels);
    });

    m_recordStartedAtMs = nowMs(m_voiceNow);
    m_recording = true;
    m_holdToRecord = hold;
    m_recordElapsedMs = 0;
    Q_EMIT recordingChanged();

    if (!m_recordTicker) {
        m_recordTicker = new QTimer(this);
        m_recordTicker->setInterval(kRecordTickMs);
        connect(m_recordTicker, &QTimer::timeout, this, [this] {
            if (!m_recording || !m_recordStartedAtMs)
                return;
            // Taken from the start time, not by counting ticks, so late ticks add no drift. The
            // floor of 0 covers a clock set back during the recording.
            m_recordElapsedMs = std::max<qint64>(0, nowMs(m_voiceNow) - *m_recordStartedAtMs);
            Q_EMIT recordingChanged();
        });
    }
    m_recordTicker->start();
}

void VoiceNoteRecording::stopRecordingFeeds()
{
    if (m_recordTicker)
        m_recordTicker->stop();
    if (m_levelSubscription)
        disconnect(m_levelSubscription);
    m_levelSubscription = {};
    if (!m_liveLevels.isEmpty()) {
        m_liveLevels.clear();
        Q_EMIT liveLevelsChanged(m_liveLevels);
    }
}

QCoro::Task<void> VoiceNoteRecording::cancelRecording()
{
    if (!m_recording)
        co_return;
    stopRecordingFeeds();
    QPointer<VoiceNoteRecording> self(this);
    VoiceRecorderService *recorder = m_recorder;
    if (recorder)
        co_await recorder->cancel();
    if (!self)
        co_return;
    m_recording = false;
    m_holdToRecord = false;
    m_recordElapsedMs = 0;
    m_recordStartedAtMs.reset();
    Q_EMIT recordingChanged();
}

QCoro::Task<void> VoiceNoteRecording::finishRecordingAndSend()
{
    if (!m_recording)
        co_return;
    stopRecordingFeeds();
    // Lowered before the wait, so a second call ends at the guard and one recording is not sent
    // twice. m_recordElapsedMs stays as it is, because the length check below still needs it.
    m_recording = false;
    m_holdToRecord = false;
    m_recordStartedAtMs.reset();
    Q_EMIT recordingChanged();

    QPointer<VoiceNoteRecording> self(this);
    VoiceRecorderService *recorder = m_recorder;
    std::optional<VoiceRecordingResult> result;
    std::optional<QString> failure;
    try {
        if (recorder)
            result = co_await recorder->stop();
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("Could not finish the recording.");
    }
    if (!self)
        co_return;
    if (failure) {
        Q_EMIT snack(*failure);
        co_return;
    }

    // A slip of the finger: a short recording is sent only when the time
    // shown while recording was long enough.
    const bool tooShort = !result || (result->duration.count() < kMinVoiceMs && m_recordElapsedMs < kMinShownRecordMs);
    // A measured 400 ms with 600 ms shown is dropped, 400 ms with 800 ms shown is sent, and 500 ms
    // is sent whatever was shown. No result at all, as when there is no recorder, counts as too
    // short.
    if (tooShort) {
        // Nobody will ever play a dropped recording.
        if (result && !result->path.isEmpty())
            QFile::remove(result->path);
        m_recordElapsedMs = 0;
        Q_EMIT recordingChanged();
        co_return;
    }
    m_recordElapsedMs = 0;
    Q_EMIT recordingChanged();
    // The recording state is already reset here, so a new recording can start while this one is
    // being sent.
    if (m_send)
        co_await m_send(*result);
}
