/*
 * Plays one voice note at a time and remembers position and duration by message id. A toggle
 * pauses, resumes or starts a note; a start stops the backend, takes a new play number and hands
 * the file or address to the backend. The backend reports through its listener with that number in
 * the tag, and onEvent ignores reports whose number is not the current one. The desktop backend
 * wraps Qt Multimedia and throws when a sound can't be loaded or resumed, which the controller
 * answers with a retry, a restart or a stored error text.
 */
#include "services/audio/voice_playback_controller.h"

#include "net/api_exception.h"
#include "ports/media_source.h"
#include "platform/local_files.h"
#include "utils/logging.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <QCoroTimer>

#include <algorithm>
#include <cmath>

using std::chrono::milliseconds;

namespace {
QString failureText(std::exception_ptr e)
{
    const QString text = errorText(e);
    return text.isEmpty() ? QStringLiteral("Playback failed") : text;
}

// A fresh QMediaPlayer per play: a replaced player is disconnected at once,
// so nothing it still reports can be mistaken for the new message's sound.
class DesktopVoicePlayer : public VoicePlayerBackend {
public:
    ~DesktopVoicePlayer() override { drop(); }

    void setListener(Listener listener) override { m_listener = std::move(listener); }

    // The desktop has no audio session to configure.
    QCoro::Task<void> configureAudioContext() override { co_return; }

    // Drops the player altogether, so a resume after a stop throws and the controller starts the
    // note anew.
    QCoro::Task<void> stop() override
    {
        drop();
        co_return;
    }

    QCoro::Task<void> pause() override
    {
        if (m_player)
            m_player->pause();
        co_return;
    }

    QCoro::Task<void> resume() override
    {
        // Throwing is how this backend asks for a restart: toggle() catches it and calls
        // startPlay(). Without a player, or with one that failed to load, play() would have
        // nothing to continue.
        if (!m_player || m_player->error() != QMediaPlayer::NoError
            || m_player->mediaStatus() == QMediaPlayer::InvalidMedia)
            throw AppError(QStringLiteral("Nothing to resume"));
        // Qt's GStreamer player, once stopped at the end, reports playing
        // again but stays silent: a finished sound starts over instead.
        if (m_player->mediaStatus() == QMediaPlayer::EndOfMedia
            || m_player->playbackState() == QMediaPlayer::StoppedState)
            throw AppError(QStringLiteral("Playback had ended"));
        m_player->play();
        co_return;
    }

    void setStopAtEnd() override
    {
        // Kept in a member as well, because the player that should obey it is usually created
        // later, in playSource().
        m_loops = QMediaPlayer::Once;
        if (m_player)
            m_player->setLoops(m_loops);
    }

    void setVolume(double volume) override
    {
        m_volume = volume;
        if (m_output)
            m_output->setVolume(float(volume));
    }

    QCoro::Task<void> playFile(VoicePlayTag tag, QString path) override
    {
        const QUrl url = QUrl::fromLocalFile(path);
        co_await playSource(tag, url);
    }

    // QMediaPlayer finds the type by itself; the MIME hint has no place here.
    QCoro::Task<void> playUrl(VoicePlayTag tag, QString url, std::optional<QString> /*mime*/) override
    {
        // QUrl accepts a bare path such as "/attachments/7/a.ogg" as valid, so the missing scheme
        // has to be tested separately.
        const QUrl source(url);
        if (!source.isValid() || source.scheme().isEmpty())
            throw AppError(QStringLiteral("Invalid voice note address"));
        co_await playSource(tag, source);
    }

    QCoro::Task<void> seek(milliseconds position) override
    {
        if (m_player)
            m_player->setPosition(position.count());
        co_return;
    }

private:
    void emitEvent(VoicePlayerEvent event)
    {
        if (m_listener)
            m_listener(event);
    }

    void drop()
    {
        if (m_player) {
            // Disconnecting comes before stop(), otherwise the state change that stop() causes
            // would still reach the listener under the old tag.
            QObject::disconnect(m_player.get(), nullptr, nullptr, nullptr);
            m_player->stop();
            // Deletion is deferred because drop() can be reached from a handler of this very
            // player's signal, where deleting it at once would destroy the sender in the middle of
            // its emission.
            m_player.release()->deleteLater();
        }
        if (m_output)
            m_output.release()->deleteLater();
    }

    QCoro::Task<void> playSource(VoicePlayTag tag, QUrl source)
    {
        drop();
        m_output = std::make_unique<QAudioOutput>();
        // Each play has a new output, so the remembered volume must be applied again.
        m_output->setVolume(float(m_volume));
        m_player = std::make_unique<QMediaPlayer>();
        m_player->setAudioOutput(m_output.get());
        m_player->setLoops(m_loops);
        QMediaPlayer *p = m_player.get();
        // The handlers are connected before setSource(), so that nothing reported during loading
        // is missed. They capture the tag by value and therefore keep naming the play they were
        // made for.
        QObject::connect(p, &QMediaPlayer::playbackStateChanged, p, [this, tag](QMediaPlayer::PlaybackState s) {
            VoicePlayerEvent e;
            e.kind = VoicePlayerEvent::Kind::state;
            e.tag = tag;
            // Paused and stopped both report false; the end of the sound is told apart by the
            // completed event below.
            e.playing = s == QMediaPlayer::PlayingState;
            emitEvent(e);
        });
        QObject::connect(p, &QMediaPlayer::durationChanged, p, [this, tag](qint64 d) {
            if (d <= 0)
                return; // not known yet
            VoicePlayerEvent e;
            e.kind = VoicePlayerEvent::Kind::duration;
            e.tag = tag;
            e.time = milliseconds(d);
            emitEvent(e);
        });
        QObject::connect(p, &QMediaPlayer::positionChanged, p, [this, tag](qint64 pos) {
            VoicePlayerEvent e;
            e.kind = VoicePlayerEvent::Kind::position;
            e.tag = tag;
            e.time = milliseconds(pos);
            emitEvent(e);
        });
        QObject::connect(p, &QMediaPlayer::mediaStatusChanged, p, [this, tag](QMediaPlayer::MediaStatus s) {
            if (s != QMediaPlayer::EndOfMedia)
                return;
            VoicePlayerEvent e;
            e.kind = VoicePlayerEvent::Kind::completed;
            e.tag = tag;
            emitEvent(e);
        });
        p->setSource(source);
        p->play();

        // Wait until the sound is loaded or refused; a slow source that is
        // still loading after the limit counts as started.
        QPointer<QMediaPlayer> player(p);
        constexpr int kStepMs = 40;
        constexpr int kLimitMs = 15000;
        // Looks at the player every 40 ms and gives up waiting after 375 pauses, since 375 * 40 =
        // 15000.
        for (int waited = 0;; waited += kStepMs) {
            // A stop or a newer play has emptied or replaced m_player. This older play ends with
            // an exception, which the controller disregards because its play number has moved on.
            if (!player || player != m_player.get())
                throw AppError(QStringLiteral("Playback stopped"));
            if (player->error() != QMediaPlayer::NoError)
                throw AppError(player->errorString().isEmpty() ? QStringLiteral("Playback failed")
                                                               : player->errorString());
            const QMediaPlayer::MediaStatus status = player->mediaStatus();
            if (status == QMediaPlayer::InvalidMedia)
                throw AppError(QStringLiteral("Unsupported voice note format"));
            // EndOfMedia belongs here too: a very short note can finish between two looks and has
            // still been played.
            if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia
                || status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia)
                co_return;
            if (waited >= kLimitMs)
                co_return;
            QTimer t;
            t.setSingleShot(true);
            t.start(kStepMs);
            co_await t;
        }
    }

    Listener m_listener;
    std::unique_ptr<QMediaPlayer> m_player;
    std::unique_ptr<QAudioOutput> m_output;
    int m_loops = QMediaPlayer::Once;
    double m_volume = 1.0;
};
} // namespace

std::unique_ptr<VoicePlayerBackend> makeDesktopVoicePlayerBackend()
{
    return std::make_unique<DesktopVoicePlayer>();
}

VoicePlaybackController::VoicePlaybackController(std::unique_ptr<VoicePlayerBackend> backend, QObject *parent)
    : VoicePlayback(parent)
    , m_backend(std::move(backend))
{
    QPointer<VoicePlaybackController> self(this);
    // The listener captures both pointers: `self` tells whether the controller still exists,
    // `this` makes the call.
    m_backend->setListener([this, self](const VoicePlayerEvent &e) {
        if (self)
            onEvent(e);
    });
    configureAudio();
}

VoicePlaybackController::VoicePlaybackController() : VoicePlaybackController(makeDesktopVoicePlayerBackend()) {}

VoicePlaybackController::~VoicePlaybackController()
{
    // The backend is destroyed before the QObject base clears its guarded pointers, so `self` in
    // the listener would still look alive during that teardown. Removing the listener first keeps
    // late reports away from a half-destroyed controller.
    m_backend->setListener({});
}

QCoro::Task<void> VoicePlaybackController::configureAudio()
{
    if (m_audioConfigured)
        co_return;
    // Set before the await, so a toggle that arrives while the constructor's call is still running
    // does not configure the audio a second time. A failure is logged and not retried.
    m_audioConfigured = true;
    try {
        co_await m_backend->configureAudioContext();
    } catch (...) {
        qCDebug(lcMedia).noquote() << QStringLiteral("Voice audio context: ") + failureText(std::current_exception());
    }
}

void VoicePlaybackController::onEvent(const VoicePlayerEvent &e)
{
    // Only the play that is current counts; anything older is stale. (The
    // message id may have been remapped since the play began.)
    if (m_play == 0 || e.tag.play != m_play || !m_current)
        return;
    // Stored under the current id, not the one in the tag. After remapLocalBytes(-5, 812), reports
    // still tagged -5 are filed under 812.
    const qint64 id = *m_current;
    switch (e.kind) {
    case VoicePlayerEvent::Kind::state: m_playing = e.playing; break;
    case VoicePlayerEvent::Kind::duration: m_durations.insert(id, e.time); break;
    case VoicePlayerEvent::Kind::position: m_positions.insert(id, e.time); break;
    // The note is rewound but stays current. The next toggle thus tries a resume, which the
    // desktop backend refuses for a finished sound, and so starts it from the beginning.
    case VoicePlayerEvent::Kind::completed:
        m_positions.insert(id, milliseconds(0));
        m_playing = false;
        break;
    }
    Q_EMIT changed();
}

QCoro::Task<void> VoicePlaybackController::toggle(qint64 messageId, QString reference, std::optional<QString> mime)
{
    if (reference.isEmpty())
        co_return;
    QPointer<VoicePlaybackController> self(this);
    co_await configureAudio();
    if (!self)
        co_return;
    m_lastError.reset();

    // An empty m_current differs from any id, so the first toggle and a switch to another note
    // both come this way.
    if (m_current != messageId) {
        co_await startPlay(messageId, reference, mime);
        co_return;
    }
    // m_playing is not changed here; the state event from the backend does that once the pause has
    // taken effect. If the pause fails, the note still counts as playing.
    if (m_playing) {
        try {
            co_await m_backend->pause();
        } catch (...) {
            qCDebug(lcMedia).noquote() << QStringLiteral("Voice pause failed: ")
                                              + failureText(std::current_exception());
        }
        co_return;
    }
    bool resumed = true;
    try {
        co_await m_backend->resume();
    } catch (...) {
        resumed = false;
        qCDebug(lcMedia).noquote() << QStringLiteral("Voice resume failed, re-starting: ")
                                          + failureText(std::current_exception());
    }
    if (!self)
        co_return;
    if (!resumed)
        co_await startPlay(messageId, reference, mime);
}

QCoro::Task<void> VoicePlaybackController::playSource(VoicePlayTag tag, std::optional<QString> path, QString url,
                                                      std::optional<QString> mime)
{
    // A local file goes straight to the backend, with neither an origin check nor a MIME hint.
    if (path) {
        const QString file = *path;
        co_await m_backend->playFile(tag, file);
    } else {
        // Streamed by the player itself: only from the media origin. (A
        // reference without a scheme reaches no host; the player refuses it.)
        const QUrl source(url);
        // The host is tested as well because "//host/a.ogg" has no scheme and yet names a server.
        if ((!source.scheme().isEmpty() || !source.host().isEmpty())
            && !MediaSource::mayFetch(url, MediaSource::Reach::service))
            throw AppError(QString(MediaSource::kUnsupportedUrl));
        co_await m_backend->playUrl(tag, url, mime);
    }
}

QCoro::Task<void> VoicePlaybackController::startPlay(qint64 messageId, QString reference, std::optional<QString> mime)
{
    QPointer<VoicePlaybackController> self(this);
    std::exception_ptr failure;
    VoicePlayTag tag;
    try {
        // The old sound must end before the new number is taken. If stopping fails, nothing new is
        // started and the failure is reported at the end.
        co_await m_backend->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    if (!failure) {
        m_current = messageId;
        m_positions.insert(messageId, milliseconds(0));
        // m_play returns to 0 when nothing is current, while m_lastPlay keeps counting, so a late
        // report from an earlier play can't match a new one.
        m_play = ++m_lastPlay;
        tag = VoicePlayTag{messageId, m_play};
        // Sent before loading begins, so the new note is shown as current at position 0 even when
        // its source is slow.
        Q_EMIT changed();

        const std::optional<QString> normalized = normalizeMime(mime, reference);
        const std::optional<QString> path = localFilePath(reference);
        try {
            // Set after the stop and before the play, so that the player about to be created
            // starts out with both values.
            m_backend->setStopAtEnd();
            m_backend->setVolume(1.0);
            co_await playSource(tag, path, reference, normalized);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // Retried only while this play is still current, otherwise the second attempt would cut
        // off the note that replaced it. The tag is reused, so reports from either attempt count
        // as the same play.
        if (failure && m_play == tag.play) {
            qCDebug(lcMedia).noquote() << QStringLiteral("Voice play failed, retrying without a MIME type: ")
                                              + failureText(failure);
            failure = nullptr;
            const std::optional<QString> noMime;
            try {
                co_await playSource(tag, path, reference, noMime);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self)
                co_return;
        }
    }

    // A later play (or a stop for a call) took over meanwhile: its state wins.
    if (!failure || (tag.play != 0 && m_play != tag.play))
        co_return;
    const QString text = failureText(failure);
    m_lastError = text;
    m_playing = false;
    // With no current note left, the next toggle of the same message makes a full start rather
    // than trying to resume a sound that never loaded.
    m_current.reset();
    m_play = 0;
    qCDebug(lcMedia).noquote() << QStringLiteral("Voice play failed for ") + reference + QStringLiteral(": ") + text;
    Q_EMIT changed();
}

QCoro::Task<void> VoicePlaybackController::seek(qint64 messageId, double fraction)
{
    // NaN needs its own test: it passes through std::clamp unchanged and has no meaningful rounded
    // value.
    if (m_current != messageId || std::isnan(fraction))
        co_return;
    // A fraction means nothing until the backend has reported a length, so an earlier seek is
    // ignored.
    const auto known = m_durations.constFind(messageId);
    if (known == m_durations.constEnd() || known->count() <= 0)
        co_return;
    // For a note of 8000 ms, 0.25 seeks to 2000 ms and 1.3 is held to the end at 8000 ms. The
    // stored position follows with the backend's next position event.
    const double f = std::clamp(fraction, 0.0, 1.0);
    const milliseconds target{std::llround(double(known->count()) * f)};
    try {
        co_await m_backend->seek(target);
    } catch (...) {
        qCDebug(lcMedia).noquote() << QStringLiteral("Voice seek failed: ") + failureText(std::current_exception());
    }
}

QCoro::Task<void> VoicePlaybackController::stopForCall()
{
    QPointer<VoicePlaybackController> self(this);
    m_play = 0; // whatever the old player still reports is stale now
    try {
        co_await m_backend->stop();
    } catch (...) {
    }
    if (!self)
        co_return;
    // Done even when the stop failed. Positions and durations are kept, so the note still shows
    // where it was until its next play resets it.
    m_playing = false;
    m_current.reset();
    m_play = 0;
    Q_EMIT changed();
}

// Moves what is known about a note to its new id without touching the play number, so a note that
// is sounding plays on and its later reports are still accepted. A value already stored under the
// new id is replaced by the moved one.
void VoicePlaybackController::remapLocalBytes(qint64 temporaryId, qint64 newId)
{
    if (temporaryId == newId)
        return;
    if (m_positions.contains(temporaryId))
        m_positions.insert(newId, m_positions.take(temporaryId));
    if (m_durations.contains(temporaryId))
        m_durations.insert(newId, m_durations.take(temporaryId));
    if (m_current == temporaryId)
        m_current = newId;
}

milliseconds VoicePlaybackController::positionFor(qint64 messageId) const
{
    return m_positions.value(messageId, milliseconds(0));
}

// None means the length has not been reported yet, whereas an unknown position simply reads as
// zero.
std::optional<milliseconds> VoicePlaybackController::durationFor(qint64 messageId) const
{
    const auto it = m_durations.constFind(messageId);
    if (it == m_durations.constEnd())
        return std::nullopt;
    return *it;
}

// Chooses the MIME hint from the declared type and the reference, first match wins. The reference
// is searched anywhere, not just at its end, so "note.ogg?v=2" is still recognised.
std::optional<QString> VoicePlaybackController::normalizeMime(const std::optional<QString> &mime,
                                                              const QString &reference)
{
    const QString m = mime.value_or(QString()).toLower();
    const QString u = reference.toLower();
    // Comes first so that a declared video type keeps its subtype and parameters:
    // "video/webm;codecs=opus" becomes "audio/webm;codecs=opus", while "audio/webm;codecs=opus" is
    // cut to "audio/webm" by the next test.
    if (m.startsWith(QLatin1String("video/")))
        return QStringLiteral("audio/") + m.mid(6);
    if (m.contains(QLatin1String("webm")) || u.contains(QLatin1String(".webm")))
        return QStringLiteral("audio/webm");
    if (m.contains(QLatin1String("wav")) || u.contains(QLatin1String(".wav")))
        return QStringLiteral("audio/wav");
    if (m.contains(QLatin1String("ogg")) || u.contains(QLatin1String(".ogg")))
        return QStringLiteral("audio/ogg");
    if (m.contains(QLatin1String("mpeg")) || u.contains(QLatin1String(".mp3")))
        return QStringLiteral("audio/mpeg");
    if (m.contains(QLatin1String("mp4")) || m.contains(QLatin1String("m4a")) || m.contains(QLatin1String("aac"))
        || u.contains(QLatin1String(".m4a")) || u.contains(QLatin1String(".aac")))
        return QStringLiteral("audio/mp4");
    // Other declared types pass through in lower case, such as "audio/flac". The generic binary
    // type says nothing about the sound, so it gives no hint.
    if (!m.isEmpty() && m != QLatin1String("application/octet-stream"))
        return m;
    return std::nullopt;
}

// Separates files on this device from paths of the service, which also begin with a slash:
// "/tmp/a.ogg" is returned as it is, while "/attachments/7/a.ogg" gives none and is handled as an
// address.
std::optional<QString> VoicePlaybackController::localFilePath(const QString &reference)
{
    if (reference.startsWith(QLatin1String("file://")))
        return localPathFromReference(reference);
    if (reference.startsWith(QLatin1Char('/')) && !reference.startsWith(QLatin1String("/attachments/"))
        && !reference.startsWith(QLatin1String("/storage/")) && !reference.startsWith(QLatin1String("/avatars/")))
        return reference;
    return std::nullopt;
}
