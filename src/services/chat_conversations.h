#pragma once

#include "models/conversation.h"
#include "models/message.h"
#include "services/api_client.h"
#include "services/message_sender.h"
#include "services/messages_result.h"
#include "services/request_scope.h"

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
class ChatConversations : public QObject, public MessageSender {
    Q_OBJECT
public:
    explicit ChatConversations(ApiClient &api, QObject *parent = nullptr);

    // GET /conversations/{id}/messages with the cursors: the reply as read,
    // merged into nothing (the timeline merges it). It ends when its owner goes.
    QCoro::Task<MessagesResult> messages(qint64 conversationId, MessageCursors cursors, RequestOwner owner);
    QCoro::Task<MessagesResult> messages(qint64 conversationId, MessageCursors cursors = {})
    {
        return messages(conversationId, cursors, m_requests);
    }
    // before_id alone wins; after_* only with after_id; none when nothing is set.
    static std::optional<ApiClient::Query> messagesQuery(const MessageCursors &cursors);

    // The sends of MessageSender; without an owner they belong to this part.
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
    QCoro::Task<ChatMessage> sendMessage(qint64 conversationId, QString body, QString clientKey)
    {
        return sendMessage(m_requests, conversationId, body, clientKey);
    }
    QCoro::Task<ChatMessage> sendLocation(qint64 conversationId, double latitude, double longitude, double accuracy)
    {
        return sendLocation(m_requests, conversationId, latitude, longitude, accuracy);
    }
    QCoro::Task<ChatMessage> sendAttachment(qint64 conversationId, std::optional<QByteArray> bytes,
                                            std::optional<QString> filePath, QString fileName,
                                            std::optional<QString> mimeType, std::optional<QString> body, QString type,
                                            std::optional<qint64> durationSeconds = std::nullopt,
                                            ApiClient::Progress onSendProgress = {})
    {
        return sendAttachment(m_requests, conversationId, bytes, filePath, fileName, mimeType, body, type,
                              durationSeconds, onSendProgress);
    }
    QCoro::Task<ChatMessage> sendVoice(qint64 conversationId, QString filePath, QString fileName,
                                       std::optional<QString> mimeType, std::chrono::milliseconds duration)
    {
        return sendVoice(m_requests, conversationId, filePath, fileName, mimeType, duration);
    }
    // The reaction groups as the service reports them.
    QCoro::Task<QList<MessageReactionGroup>> react(qint64 conversationId, qint64 messageId, QString emoji);
    // Deletes for everyone; the ids the service reports (else those sent).
    QCoro::Task<QList<qint64>> deleteMessages(qint64 conversationId, QList<qint64> messageIds);
    QCoro::Task<void> clearHistory(qint64 conversationId);
    QCoro::Task<void> lockConversation(qint64 conversationId);
    QCoro::Task<void> removeLock(qint64 conversationId, QString pin);
    QCoro::Task<void> sessionUnlock(qint64 conversationId, QString pin);
    // Fails with "Invalid conversation response" without a conversation.
    QCoro::Task<Conversation> startConversation(qint64 userId);

    // Compact {"lat","lng","accuracy","live":false} text of a location message.
    static QString locationBody(double latitude, double longitude, double accuracy);
    // Whether a failed upload attempt is worth one more try: a transport
    // failure by its text, and only while the request never reached the service.
    static bool isTransientUploadFailure(const std::exception &e);

private:
    QCoro::Task<ChatMessage> postMessage(RequestOwner owner, qint64 conversationId, QJsonObject body,
                                         std::optional<QString> clientKey);
    QCoro::Task<QJsonObject> uploadOnce(RequestOwner owner, QString path, std::optional<QByteArray> bytes,
                                        std::optional<QString> mimeType, std::optional<QString> filePath,
                                        QString fileName, QMap<QString, QString> fields,
                                        ApiClient::Progress onSendProgress);

    ApiClient &m_api;
    RequestScope m_requests;
};
