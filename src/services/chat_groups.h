#pragma once

#include "models/conversation.h"
#include "services/api_client.h"
#include "services/joined_gets.h"
#include "services/request_scope.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// The group requests: a group, its members, name and picture. None touches
// the conversation list or a timeline.
class ChatGroups : public QObject {
    Q_OBJECT
public:
    ChatGroups(ApiClient &api, const RequestScope &serviceRequests, QObject *parent = nullptr);

    // The chat service's own scope: the owner of a change that must not end
    // with the screen that asked for it (the service may have made it).
    const RequestScope &ownRequests() const { return m_serviceRequests; }

    QCoro::Task<Conversation> getGroup(RequestOwner owner, qint64 groupId);
    QCoro::Task<Conversation> createGroup(RequestOwner owner, QString name, QList<qint64> userIds);
    QCoro::Task<Conversation> addGroupMembers(RequestOwner owner, qint64 groupId, QList<qint64> userIds);
    // Reads only "conversation"; none when the reply has none.
    QCoro::Task<std::optional<Conversation>> removeGroupMember(RequestOwner owner, qint64 groupId, qint64 userId);
    // Without a group in the reply, a group with the new name and no members.
    QCoro::Task<Conversation> renameGroup(RequestOwner owner, qint64 groupId, QString name);
    // Sent from `filePath` when one is given (a private copy of the bytes).
    QCoro::Task<Conversation> uploadGroupAvatar(RequestOwner owner, QByteArray jpegBytes, qint64 groupId,
                                                QString filePath = {});
    QCoro::Task<Conversation> deleteGroupAvatar(RequestOwner owner, qint64 groupId);

private:
    ApiClient &m_api;
    const RequestScope &m_serviceRequests;
    JoinedGets m_joined{&m_api};
};
