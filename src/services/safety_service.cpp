/*
 * Sends abuse reports and user blocks as POST requests through the shared ApiClient. Both methods
 * copy the client's address and build path and body as locals before they wait, so nothing is read
 * from the service object afterwards.
 */
#include "services/safety_service.h"

#include "services/api_client.h"
#include "utils/json_read.h"

#include <QJsonObject>

QCoro::Task<QString> SafetyService::report(RequestOwner owner, qint64 conversationId, qint64 reportedUserId,
                                           std::optional<qint64> messageId)
{
    ApiClient *api = &m_api;
    QJsonObject payload{
        {QStringLiteral("reported_user_id"), reportedUserId},
        {QStringLiteral("conversation_id"), conversationId},
        {QStringLiteral("reason"), QStringLiteral("objectionable")},
    };
    // The key is left out, not sent as null, when the report concerns the user and no single
    // message.
    if (messageId)
        payload.insert(QStringLiteral("message_id"), *messageId);
    const QString path = QStringLiteral("/reports");
    const std::optional<QJsonValue> body = payload;
    const QJsonObject reply = co_await api->post(owner, path, body);
    const QString text = JsonRead::textOf(reply.value(QStringLiteral("message"))).value_or(kReportReceived);
    co_return text;
}

QCoro::Task<void> SafetyService::blockUser(RequestOwner owner, qint64 userId)
{
    ApiClient *api = &m_api;
    // User 42 gives "/users/42/block"; the id travels in the path, so no body is sent.
    const QString path = QStringLiteral("/users/") + QString::number(userId) + QStringLiteral("/block");
    const std::optional<QJsonValue> noBody;
    co_await api->post(owner, path, noBody);
}
