/*
 * Plays a tone from bytes in memory through a media player that is made on the first play and kept
 * until release. Both play calls wait a moment if there is no player yet, start the sound, run the
 * base class's version, and then poll until the media has loaded, failed or run out of time.
 * Looping and volume also go to the base class, from which a new player takes them. stop and
 * release raise a counter by which a waiting play learns that it was cancelled.
 */
#include "platform/desktop_tone_player.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QFile>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <QCoroTimer>

#include <stdexcept>

DesktopTonePlayer::DesktopTonePlayer() = default;

DesktopTonePlayer::~DesktopTonePlayer()
{
    release();
}

void DesktopTonePlayer::ensurePlayer()
{
    if (m_player)
        return;
    m_output = std::make_unique<QAudioOutput>();
    m_output->setVolume(float(volume()));
    m_player = std::make_unique<QMediaPlayer>();
    m_player->setAudioOutput(m_output.get());
    m_player->setLoops(looping() ? QMediaPlayer::Infinite : QMediaPlayer::Once);
}

void DesktopTonePlayer::setLooping(bool looping)
{
    RingtonePlayer::setLooping(looping);
    if (m_player)
        m_player->setLoops(looping ? QMediaPlayer::Infinite : QMediaPlayer::Once);
}

void DesktopTonePlayer::setVolume(double volume)
{
    RingtonePlayer::setVolume(volume);
    if (m_output)
        m_output->setVolume(float(volume));
}

void DesktopTonePlayer::playFromMemory(const QByteArray &bytes, const QString &key)
{
    ensurePlayer();
    // The player may still be reading from the old m_buffer, so it is stopped and detached before
    // that buffer is replaced.
    m_player->stop();
    m_player->setSource(QUrl());
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    // The key's file name tells the backend what kind of sound this is.
    m_player->setSourceDevice(buffer.get(), QUrl(key));
    // The old buffer is freed here, after the player has left it. The new one keeps its address in
    // the move, so the device given to the player stays valid.
    m_buffer = std::move(buffer);
    m_player->play();
}

QCoro::Task<bool> DesktopTonePlayer::firstFrameFirst()
{
    if (m_player)
        co_return true;
    // A new media player loads the sound backend on this thread (about a
    // third of a second for the first one of the process): the call page
    // shown along with the tone is drawn before that. The caller holds this
    // player meanwhile; a stop during the wait cancels the play.
    const quint64 stops = m_stops;
    QTimer frame;
    frame.setSingleShot(true);
    frame.start(kFrameMs);
    co_await frame;
    // If m_stops was 4 on entry, a stop during the wait makes it 5 and the play is dropped. A
    // counter needs no reset between plays, as a flag would.
    co_return stops == m_stops;
}

QCoro::Task<void> DesktopTonePlayer::playBytes(QByteArray bytes, QString key)
{
    const bool go = co_await firstFrameFirst();
    if (!go)
        co_return;
    playFromMemory(bytes, key);
    co_await RingtonePlayer::playBytes(bytes, key);
    co_await waitUntilLoaded();
}

QCoro::Task<void> DesktopTonePlayer::playAsset(QString key)
{
    auto file = std::make_unique<QFile>(QStringLiteral(":/") + key);
    if (!file->open(QIODevice::ReadOnly))
        throw std::runtime_error("tone asset missing");
    // Read before the wait, so a missing asset throws even when a stop comes in during it.
    const QByteArray bytes = file->readAll();
    const bool go = co_await firstFrameFirst();
    if (!go)
        co_return;
    playFromMemory(bytes, key);
    co_await RingtonePlayer::playAsset(key);
    co_await waitUntilLoaded();
}

QCoro::Task<void> DesktopTonePlayer::waitUntilLoaded()
{
    // release passes the player to deleteLater during a wait; this pointer turns null once it is
    // deleted, where a plain one would dangle.
    QPointer<QMediaPlayer> player(m_player.get());
    constexpr int kStepMs = 30;
    for (int waited = 0;; waited += kStepMs) {
        if (!player)
            co_return; // released meanwhile: nothing left to fail
        if (player->error() != QMediaPlayer::NoError || player->mediaStatus() == QMediaPlayer::InvalidMedia)
            throw std::runtime_error("tone not playable");
        const QMediaPlayer::MediaStatus status = player->mediaStatus();
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia
            || status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia)
            co_return;
        // Running out of time is no failure: with steps of 30 ms the last look comes after 100
        // steps, at 3000.
        if (waited >= kLoadLimitMs)
            co_return;
        QTimer step;
        step.setSingleShot(true);
        step.start(kStepMs);
        co_await step;
    }
}

void DesktopTonePlayer::stop()
{
    // Raised even without a player, since that is exactly when a play may be waiting in
    // firstFrameFirst.
    ++m_stops;
    RingtonePlayer::stop();
    if (m_player)
        m_player->stop();
}

void DesktopTonePlayer::release()
{
    ++m_stops;
    RingtonePlayer::release();
    if (m_player) {
        QObject::disconnect(m_player.get(), nullptr, nullptr, nullptr);
        m_player->stop();
        m_player->setSource(QUrl());
        // Giving up ownership makes m_player null at once, so the next play builds a new one. The
        // player is queued for deletion ahead of the output and buffer it uses.
        m_player.release()->deleteLater();
    }
    if (m_output)
        m_output.release()->deleteLater();
    if (m_buffer)
        m_buffer.release()->deleteLater();
}
