/*
 * Keeps the state of one channel-list load and derives the page's view from it. A load emits
 * changed() once it has started and again once it has succeeded or failed.
 */
#include "providers/channels_state.h"

ChannelsState::ChannelsState(ChatChannels *channels, QObject *parent) : QObject(parent), m_channels(channels) {}

people::ChannelsView ChannelsState::view() const
{
    return people::channelsViewOf(m_lists.loading, m_lists.error.has_value(), int(mine().size()),
                                  int(discover().size()));
}

QCoro::Task<void> ChannelsState::load()
{
    QPointer<ChannelsState> self(this);
    QPointer<ChatChannels> channels = m_channels;
    m_lists.start();
    Q_EMIT changed();
    if (!channels)
        co_return;
    try {
        ChannelLists lists = co_await channels->listChannels(m_requests);
        // The await can outlast this object, so m_lists must not be touched before this check.
        if (!self)
            co_return;
        m_lists.succeed(std::move(lists));
    } catch (...) {
        if (!self)
            co_return;
        m_lists.fail(std::current_exception());
    }
    Q_EMIT changed();
}
