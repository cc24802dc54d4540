#pragma once

#include "models/message.h"
#include "net/request_scope.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

// The requests that send a message, and nothing else: what the outbox needs
// of the service. None changes a conversation's list. Each belongs to the
// given owner; a sender's owner must live as long as it does (a send the
// service may have stored is never cancelled).
class MessageSender {
public:
    // Upload progress, 0..1.
    using Progress = std::function<void(double)>;

    virtual ~MessageSender() = default;

    // POST {"body", "client_msg_id"}; the reply's message, marked sent, keeps
    // the client key.
    virtual QCoro::Task<ChatMessage> sendMessage(RequestOwner owner, qint64 conversationId, QString body,
                                                 QString clientKey) = 0;
    virtual QCoro::Task<ChatMessage> sendLocation(RequestOwner owner, qint64 conversationId, double latitude,
                                                  double longitude, double accuracy) = 0;
    // Multipart upload under "attachment"; retried once after 600 ms on a
    // transport failure before the upload reached the service (never on a
    // refusal, never once it may have been stored).
    virtual QCoro::Task<ChatMessage> sendAttachment(RequestOwner owner, qint64 conversationId,
                                                    std::optional<QByteArray> bytes, std::optional<QString> filePath,
                                                    QString fileName, std::optional<QString> mimeType,
                                                    std::optional<QString> body, QString type,
                                                    std::optional<qint64> durationSeconds, Progress onSendProgress) = 0;
    virtual QCoro::Task<ChatMessage> sendVoice(RequestOwner owner, qint64 conversationId, QString filePath,
                                               QString fileName, std::optional<QString> mimeType,
                                               std::chrono::milliseconds duration) = 0;

    // Whole seconds of a recording, kept within 1..3600.
    static qint64 voiceSeconds(std::chrono::milliseconds duration)
    {
        const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
        return std::clamp<qint64>(seconds, 1, 3600);
    }
};
