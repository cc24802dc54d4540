#include "providers/call_provider.h"

#include "call/webrtc_call_controller.h"
#include "platform/webrtc_engine.h"

#include <QPointer>

namespace {
CallStage stageOf(CallPhase phase)
{
    switch (phase) {
    case CallPhase::idle: return CallStage::idle;
    case CallPhase::outgoing: return CallStage::outgoing;
    case CallPhase::incoming: return CallStage::incoming;
    case CallPhase::connecting: return CallStage::connecting;
    case CallPhase::connected: return CallStage::connected;
    case CallPhase::ended: return CallStage::ended;
    }
    return CallStage::idle;
}
} // namespace

CallProvider::CallProvider(CallSignalingService *signaling, WebRtcCallController *webrtc, CallEffectRunner &effects,
                           QObject *parent)
    : CallView(parent)
    , m_webrtc(webrtc)
    , m_coordinator(new CallCoordinator(signaling, webrtc, effects, this))
{
    connect(m_coordinator, &CallCoordinator::changed, this, &CallView::changed);
    if (webrtc)
        connect(webrtc, &WebRtcCallController::changed, this, &CallView::changed);
}

CallProvider::~CallProvider() = default;

std::optional<QDateTime> CallProvider::connectedAt() const
{
    return m_webrtc ? m_webrtc->connectedAt() : std::nullopt;
}

QCoro::Task<void> CallProvider::startCall(qint64 conversationId, qint64 peerId, QString peerName,
                                          std::optional<QString> peerAvatarUrl, bool video)
{
    QPointer<CallCoordinator> coordinator(m_coordinator);
    const CallTarget target{conversationId, peerId, std::move(peerName), std::move(peerAvatarUrl), video};
    co_await coordinator->placeCall(target);
}

CallFacts CallProvider::facts() const
{
    CallFacts f;
    if (!m_webrtc)
        return f;
    const WebRtcCallController *c = m_webrtc;
    f.stage = stageOf(c->phase());
    f.callId = c->callId();
    f.video = c->video();
    f.peerName = c->peerName();
    f.peerUserId = c->peerUserId().value_or(0);
    f.peerAvatarUrl = c->peerAvatarUrl().value_or(QString());
    f.micMuted = c->micMuted();
    f.speakerOn = c->speakerOn();
    f.mirrorLocal = c->mirrorLocal();
    f.screenSharing = c->screenSharing();
    f.remoteScreenSharing = c->remoteScreenSharing();
    f.remoteShareIsDesktop = c->remoteShareIsDesktop();
    f.reconnecting = c->reconnecting();
    f.endLabel = c->endLabel();
    f.errorText = c->errorText();
    f.hasRemoteVideo = c->hasRemoteVideo();
    f.remoteFirstFrame = c->remoteFirstFrame();
    f.localVideoReady = c->localVideoReady();
    if (c->remoteRenderer())
        f.remoteFrameSize = c->remoteRenderer()->latest().size;
    f.rendererGeneration = c->rendererGeneration();
    f.connectedAt = c->connectedAt();
    f.banner = m_coordinator->anotherCallBanner();
    f.minimized = m_coordinator->minimized();
    return f;
}

VideoFrameSource *CallProvider::remoteVideo() const
{
    return m_webrtc ? m_webrtc->remoteRenderer() : nullptr;
}

VideoFrameSource *CallProvider::localVideo() const
{
    return m_webrtc ? m_webrtc->localRenderer() : nullptr;
}

QCoro::Task<bool> CallProvider::ensurePermission(bool video)
{
    QPointer<CallCoordinator> coordinator(m_coordinator);
    const bool granted = co_await coordinator->ensureCallPermission(video);
    co_return granted;
}

void CallProvider::showPermissionHelp(bool video)
{
    m_coordinator->showMicDeniedHelp(video);
}

QCoro::Task<void> CallProvider::accept()
{
    QPointer<WebRtcCallController> c = m_webrtc;
    if (c)
        co_await c->acceptIncoming();
}

QCoro::Task<void> CallProvider::decline()
{
    QPointer<WebRtcCallController> c = m_webrtc;
    if (c)
        co_await c->rejectIncoming();
}

QCoro::Task<void> CallProvider::hangUp()
{
    QPointer<WebRtcCallController> c = m_webrtc;
    if (c)
        co_await c->hangUp();
}

void CallProvider::toggleMute()
{
    if (m_webrtc)
        m_webrtc->toggleMute();
}

void CallProvider::toggleSpeaker()
{
    if (m_webrtc)
        m_webrtc->toggleSpeaker();
}

QCoro::Task<void> CallProvider::startScreenShare(QString sourceId)
{
    QPointer<WebRtcCallController> c = m_webrtc;
    if (c)
        co_await c->startScreenShare(sourceId);
}

QCoro::Task<void> CallProvider::stopScreenShare()
{
    QPointer<WebRtcCallController> c = m_webrtc;
    if (c)
        co_await c->stopScreenShare();
}

void CallProvider::minimize()
{
    m_coordinator->minimizeCall();
}

void CallProvider::restore()
{
    // Not awaited: the coordinator absorbs what fails.
    m_coordinator->restoreCall();
}

void CallProvider::endFromBubble()
{
    m_coordinator->endCallFromBubble();
}
