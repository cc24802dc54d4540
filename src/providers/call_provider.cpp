#include "providers/call_provider.h"

#include "services/api_client.h"
#include "services/ringtone_service.h"
#include "services/webrtc_call_controller.h"
#include "utils/logging.h"

CallProvider::CallProvider(CallSignalingService *signaling, WebRtcCallController *webrtc, QObject *parent)
    : QObject(parent), m_signaling(signaling), m_webrtc(webrtc)
{
    connect(m_webrtc, &WebRtcCallController::changed, this, &CallProvider::changed);
}

QCoro::Task<void> CallProvider::warmStart(ApiClient *api)
{
    QPointer<CallProvider> self(this);
    QPointer<ApiClient> client(api);
    co_await RingtoneService::instance().prepare();
    if (!self || !client)
        co_return;
    co_await client->loadToken();
    if (!self || !client)
        co_return;
    if (!client->token().isEmpty() && !m_polling)
        startPolling(std::nullopt);
}

void CallProvider::startPolling(std::optional<qint64>)
{
    if (m_polling)
        return;
    m_polling = true;
    Q_EMIT changed();
}

void CallProvider::setMinimized(bool minimized)
{
    if (m_minimized == minimized)
        return;
    m_minimized = minimized;
    Q_EMIT changed();
}

void CallProvider::stopPolling()
{
    if (!m_polling)
        return;
    m_polling = false;
    Q_EMIT changed();
}

QCoro::Task<void> CallProvider::persistNativeCallCursor()
{
    co_return;
}

QCoro::Task<void> CallProvider::onAppResumed()
{
    co_return;
}

QCoro::Task<void> CallProvider::onAppBackgrounded()
{
    co_await persistNativeCallCursor();
}

QCoro::Task<void> CallProvider::startCall(qint64 conversationId, qint64 peerId, bool video)
{
    // Outgoing calls are not placed yet; the chat screen's buttons end here.
    qCDebug(lcCall) << "Call requested: conversation" << conversationId << "peer" << peerId << "video" << video;
    co_return;
}
