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
    explicit ChatGroups(ApiClient &api, QObject *parent = nullptr);

    QCoro::Task<Conversation> getGroup(qint64 groupId, RequestOwner owner);
    QCoro::Task<Conversation> getGroup(qint64 groupId) { return getGroup(groupId, m_requests); }
    QCoro::Task<Conversation> createGroup(QString name, QList<qint64> userIds);
    QCoro::Task<Conversation> addGroupMembers(qint64 groupId, QList<qint64> userIds);
    // Reads only "conversation"; none when the reply has none.
    QCoro::Task<std::optional<Conversation>> removeGroupMember(qint64 groupId, qint64 userId);
    // Without a group in the reply, a group with the new name and no members.
    QCoro::Task<Conversation> renameGroup(qint64 groupId, QString name);
    // Sent from `filePath` when one is given (a private copy of the bytes).
    QCoro::Task<Conversation> uploadGroupAvatar(QByteArray jpegBytes, qint64 groupId, QString filePath = {});
    QCoro::Task<Conversation> deleteGroupAvatar(qint64 groupId);

private:
    ApiClient &m_api;
    // The area's own requests; a screen's loads take the screen's scope.
    RequestScope m_requests;
    JoinedGets m_joined{&m_api};
};
