/*
 * Plays the two call tones through players that are created on demand by a replaceable factory and
 * kept in one slot per tone. Starting a tone stops the other, then waits for its player. Because
 * that wait can be overtaken, each tone has a generation number that every start and stop raises,
 * and a start that finds its number outdated gives up.
 */
#include "services/ringtone_service.h"

#include "utils/logging.h"

#include <exception>
#include <stdexcept>

namespace {
QCoro::Task<RingtoneService::Player> makeStandIn(RingtoneService::Tone)
{
    co_return std::make_shared<RingtonePlayer>();
}
} // namespace

RingtoneService::RingtoneService() : m_factory(makeStandIn) {}

RingtoneService &RingtoneService::instance()
{
    static RingtoneService service;
    return service;
}

void RingtoneService::setPlayerFactory(PlayerFactory factory)
{
    m_factory = factory ? std::move(factory) : PlayerFactory(makeStandIn);
}

QCoro::Task<RingtoneService::Player> RingtoneService::ensurePlayer(Tone tone)
{
    if (Player existing = slot(tone))
        co_return existing;
    // The call runs on a copy, so replacing m_factory during the wait does not destroy the
    // function being run.
    const PlayerFactory factory = m_factory;
    Player created = co_await factory(tone);
    if (!created)
        throw std::runtime_error("no player");
    // Another start may have made one while this was created.
    if (Player existing = slot(tone))
        co_return existing;
    // Only the player that reaches the slot is set up; one that lost the race is dropped with its
    // last shared pointer.
    created->setLooping(true);
    slot(tone) = created;
    co_return created;
}

QCoro::Task<void> RingtoneService::prepare()
{
    try {
        // Both are asked for before either is awaited.
        auto ringtone = ensurePlayer(Tone::ringtone);
        // A QCoro task starts running when it is called, so both creations are under way before
        // the first wait.
        auto ringback = ensurePlayer(Tone::ringback);
        co_await std::move(ringtone);
        co_await std::move(ringback);
    } catch (const std::exception &e) {
        qCDebug(lcCall) << "ringtone players not ready:" << e.what();
    }
}

QCoro::Task<void> RingtoneService::startTone(Tone tone)
{
    const Tone other = tone == Tone::ringtone ? Tone::ringback : Tone::ringtone;
    stopTone(other, false); // the two tones never play together
    // Example: a start takes 1, a stop during the wait makes it 2, and the start resumes, sees 2
    // instead of 1 and never plays.
    const quint64 mine = ++generation(tone);
    try {
        Player player = co_await ensurePlayer(tone);
        // A later start or stop wins over this one.
        if (generation(tone) != mine)
            co_return;
        player->setVolume(tone == Tone::ringtone ? kRingtoneVolume : kRingbackVolume);
        player->setLooping(true);
        player->play(QLatin1String(tone == Tone::ringtone ? kRingtoneKey : kRingbackKey));
        // Checked again because play() is replaceable and may lead back into a stop; the sound
        // that just began must then end.
        if (generation(tone) != mine)
            player->stop();
    } catch (const std::exception &e) {
        qCDebug(lcCall) << "tone not started:" << e.what();
    }
}

void RingtoneService::stopTone(Tone tone, bool release)
{
    // Raised even when the slot is empty, since a start may still be waiting for its player and
    // has to be called off.
    ++generation(tone);
    Player &player = slot(tone);
    if (!player)
        return;
    player->stop();
    if (release) {
        player->release();
        // An emptied slot makes the next start create a fresh player instead of using a released
        // one.
        player.reset();
    }
}

QCoro::Task<void> RingtoneService::startIncoming()
{
    return startTone(Tone::ringtone);
}

QCoro::Task<void> RingtoneService::startRingback()
{
    return startTone(Tone::ringback);
}

QCoro::Task<void> RingtoneService::stopIncoming(bool release)
{
    stopTone(Tone::ringtone, release);
    co_return;
}

QCoro::Task<void> RingtoneService::stopRingback(bool release)
{
    stopTone(Tone::ringback, release);
    co_return;
}

QCoro::Task<void> RingtoneService::stop()
{
    stopTone(Tone::ringtone, true);
    stopTone(Tone::ringback, true);
    co_return;
}
