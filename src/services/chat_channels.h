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
    explicit ChatChannels(ApiClient &api, QObject *parent = nullptr);

    // One request for the same channel lists (or group) asked for again meanwhile.
    QCoro::Task<ChannelLists> listChannels(RequestOwner owner);
    QCoro::Task<ChannelLists> listChannels() { return listChannels(m_requests); }
    QCoro::Task<Conversation> createChannel(QString name, QString username, QString description);
    QCoro::Task<Conversation> subscribeChannel(qint64 channelId);
    QCoro::Task<void> leaveChannel(qint64 channelId);
    // Both give the muted state the reply reports.
    QCoro::Task<bool> muteChannel(qint64 channelId);
    QCoro::Task<bool> unmuteChannel(qint64 channelId);

Q_SIGNALS:
    // The user joined or left a channel (the channel lists are stale).
    void membershipChanged(qint64 channelId);

private:
    ApiClient &m_api;
    // The area's own requests; a screen's loads take the screen's scope.
    RequestScope m_requests;
    JoinedGets m_joined{&m_api};
};
