#pragma once

#include "models/conversation.h"
#include "models/message.h"
#include "net/api_client.h"
#include "chat/message_sender.h"
#include "chat/messages_result.h"
#include "net/request_scope.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <optional>

// The requests of one conversation: its messages, the sends, reactions,
// deletions, clearing and the lock; and starting a one-to-one chat. Each is
// one request; none changes a timeline: the outbox and the screens write
// the outcome there, once.
class ConversationRequests : public QObject, public MessageSender {
    Q_OBJECT
public:
    ConversationRequests(ApiClient &api, const RequestScope &serviceRequests, QObject *parent = nullptr);

    // The chat service's own scope: the owner of a change that must not end
    // with the screen that asked for it (the service may have made it).
    const RequestScope &ownRequests() const { return m_serviceRequests; }

    // GET /conversations/{id}/messages with the cursors: the reply as read,
    // merged into nothing (the timeline merges it). It ends when its owner goes.
    QCoro::Task<MessagesResult> messages(RequestOwner owner, qint64 conversationId, MessageCursors cursors = {});
    // before_id alone wins; after_* only with after_id; none when nothing is set.
    static std::optional<ApiClient::Query> messagesQuery(const MessageCursors &cursors);

    QCoro::Task<ChatMessage> sendMessage(RequestOwner owner, qint64 conversationId, QString body,
                                         QString clientKey) override;
    QCoro::Task<ChatMessage> sendLocation(RequestOwner owner, qint64 conversationId, double latitude, double longitude,
                                          double accuracy) override;
    QCoro::Task<ChatMessage> sendAttachment(RequestOwner owner, qint64 conversationId, std::optional<QByteArray> bytes,
                                            std::optional<QString> filePath, QString fileName,
                                            std::optional<QString> mimeType, std::optional<QString> body, QString type,
                                            std::optional<qint64> durationSeconds,
                                            ApiClient::Progress onSendProgress) override;
    QCoro::Task<ChatMessage> sendVoice(RequestOwner owner, qint64 conversationId, QString filePath, QString fileName,
                                       std::optional<QString> mimeType, std::chrono::milliseconds duration) override;
    // The reaction groups as the service reports them.
    QCoro::Task<QList<MessageReactionGroup>> react(RequestOwner owner, qint64 conversationId, qint64 messageId,
                                                   QString emoji);
    // Deletes for everyone; the ids the service reports (else those sent).
    QCoro::Task<QList<qint64>> deleteMessages(RequestOwner owner, qint64 conversationId, QList<qint64> messageIds);
    QCoro::Task<void> clearHistory(RequestOwner owner, qint64 conversationId);
    QCoro::Task<void> lockConversation(RequestOwner owner, qint64 conversationId);
    QCoro::Task<void> removeLock(RequestOwner owner, qint64 conversationId, QString pin);
    QCoro::Task<void> sessionUnlock(RequestOwner owner, qint64 conversationId, QString pin);
    // Fails with "Invalid conversation response" without a conversation.
    QCoro::Task<Conversation> startConversation(RequestOwner owner, qint64 userId);

    // Compact {"lat","lng","accuracy","live":false} text of a location message.
    static QString locationBody(double latitude, double longitude, double accuracy);

private:
    QCoro::Task<ChatMessage> postMessage(RequestOwner owner, qint64 conversationId, QJsonObject body,
                                         std::optional<QString> clientKey);
    QCoro::Task<QJsonObject> uploadOnce(RequestOwner owner, QString path, std::optional<QByteArray> bytes,
                                        std::optional<QString> mimeType, std::optional<QString> filePath,
                                        QString fileName, QMap<QString, QString> fields,
                                        ApiClient::Progress onSendProgress);

    ApiClient &m_api;
    const RequestScope &m_serviceRequests;
};
