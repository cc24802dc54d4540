#pragma once

#include "providers/loadable.h"
#include "providers/people_rules.h"
#include "services/chat_channels.h"
#include "services/request_scope.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

// The channel lists of the channels page: loads GET /channels and says what
// the page shows. Tells every change through changed().
class ChannelsState : public QObject {
    Q_OBJECT
public:
    explicit ChannelsState(ChatChannels *channels, QObject *parent = nullptr);

    QCoro::Task<void> load();

    const Loadable<ChannelLists> &lists() const { return m_lists; }
    QList<Conversation> mine() const { return m_lists.value ? m_lists.value->mine : QList<Conversation>(); }
    QList<Conversation> discover() const { return m_lists.value ? m_lists.value->discover : QList<Conversation>(); }
    people::ChannelsView view() const;

Q_SIGNALS:
    void changed();

private:
    QPointer<ChatChannels> m_channels;
    // Its loads; they end when it goes.
    RequestScope m_requests;
    Loadable<ChannelLists> m_lists;
};
