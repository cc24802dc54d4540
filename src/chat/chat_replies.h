/*
 * Declares stateless helpers used on both sides of a request: path and id builders before it,
 * readers on the decoded reply after it. Several readers throw on a malformed reply, so callers
 * must be ready for exceptions.
 */
#pragma once

#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// Readers of the chat service's replies and the paths it asks, shared by
// its request areas.
namespace ChatReplies {
QString conversationPath(qint64 id, const char *tail = "");
QString idPath(const char *head, qint64 id, const char *tail = "");
QJsonArray listOf(const QJsonObject &json, const char *key);
QList<Conversation> conversationList(const QJsonObject &json, const char *key);
QList<User> userList(const QJsonObject &json);
// An empty result means no group object was found; a group that fails to read throws instead.
std::optional<Conversation> groupOf(const QJsonObject &reply);
Conversation requireGroup(const QJsonObject &reply);
Conversation requireConversationObject(const QJsonObject &reply);
ChatMessage sentMessageOf(const QJsonObject &reply, const std::optional<QString> &clientKey);
bool mutedOf(const QJsonObject &reply);
QJsonArray idArray(const QList<qint64> &ids);
} // namespace ChatReplies
