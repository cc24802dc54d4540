#pragma once

#include "services/request_scope.h"

#include <QString>

#include <QCoroTask>

#include <optional>

class ApiClient;

// Reports a user or a message as objectionable and blocks users. Every
// failure reaches the caller (ApiException for a refusal). Touches nothing
// of this object after a request is sent, so it may go while one runs; each
// request ends with its owner. The service keeps a report or a block once
// sent, so the owner is one that outlives the screen (the chat service's
// own scope), not the screen's.
class SafetyService {
public:
    explicit SafetyService(ApiClient &api) : m_api(api) {}

    // The text to show: the reply's "message", or kReportReceived.
    QCoro::Task<QString> report(RequestOwner owner, qint64 conversationId, qint64 reportedUserId,
                                std::optional<qint64> messageId = std::nullopt);
    QCoro::Task<void> blockUser(RequestOwner owner, qint64 userId);

    static inline const QString kReportReceived = QStringLiteral("Report received. We review within 24 hours.");

private:
    ApiClient &m_api;
};
