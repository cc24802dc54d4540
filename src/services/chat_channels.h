#pragma once

#include "models/conversation.h"
#include "services/api_client.h"
#include "services/joined_gets.h"
#include "services/request_scope.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// The channel requests: the lists, creating, joining, leaving and muting.
// None touches the conversation list or a timeline.

// The channels of GET /channels: those to join and those already joined.
struct ChannelLists {
    QList<Conversation> discover;
    QList<Conversation> mine;
};

class ChatChannels : public QObject {
    Q_OBJECT
public:
    ChatChannels(ApiClient &api, const RequestScope &serviceRequests, QObject *parent = nullptr);

    // The chat service's own scope: the owner of a change that must not end
    // with the screen that asked for it (the service may have made it).
    const RequestScope &ownRequests() const { return m_serviceRequests; }

    // One request for the same channel lists (or group) asked for again meanwhile.
    QCoro::Task<ChannelLists> listChannels(RequestOwner owner);
    QCoro::Task<Conversation> createChannel(RequestOwner owner, QString name, QString username, QString description);
    QCoro::Task<Conversation> subscribeChannel(RequestOwner owner, qint64 channelId);
    QCoro::Task<void> leaveChannel(RequestOwner owner, qint64 channelId);
    // Both give the muted state the reply reports.
    QCoro::Task<bool> muteChannel(RequestOwner owner, qint64 channelId);
    QCoro::Task<bool> unmuteChannel(RequestOwner owner, qint64 channelId);

Q_SIGNALS:
    // The user joined or left a channel (the channel lists are stale).
    void membershipChanged(qint64 channelId);

private:
    ApiClient &m_api;
    const RequestScope &m_serviceRequests;
    JoinedGets m_joined{&m_api};
};
