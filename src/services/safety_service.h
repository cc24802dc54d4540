#pragma once

#include "services/request_scope.h"

#include <QString>

#include <QCoroTask>

#include <optional>

class ApiClient;

// Reports a user or a message as objectionable and blocks users. Every
// failure reaches the caller (ApiException for a refusal). Touches nothing
// of this object after a request is sent, so a caller may make one per
// action and let it go; its requests end with `owner`.
class SafetyService {
public:
    SafetyService(ApiClient *api, RequestOwner owner) : m_api(api), m_owner(owner) {}

    // The text to show: the reply's "message", or kReportReceived.
    QCoro::Task<QString> report(qint64 conversationId, qint64 reportedUserId,
                                std::optional<qint64> messageId = std::nullopt);
    QCoro::Task<void> blockUser(qint64 userId);

    static inline const QString kReportReceived = QStringLiteral("Report received. We review within 24 hours.");

private:
    ApiClient *m_api;
    RequestOwner m_owner;
};
