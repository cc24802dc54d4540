#pragma once

#include "call/call_coordinator.h"
#include "models/call_view.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <optional>

class ApiClient;
class Call;
class CallEffectSink;
class CallSignalingService;
class WebRtcCallController;
class WindowHost;

// The calls as the app and its screens reach them: the orchestration's
// operations (carried out by the coordinator, which decides) and the one
// call as its views see it (the controller's session, and what a tap asks
// of it). Emits changed() after every change of either.
class CallProvider : public CallView {
    Q_OBJECT
public:
    CallProvider(CallSignalingService *signaling, WebRtcCallController *webrtc, CallEffectSink &effects,
                 QObject *parent = nullptr);
    ~CallProvider() override;

    CallCoordinator &coordinator() const { return *m_coordinator; }
    WebRtcCallController *webrtc() const { return m_webrtc; }
    // The call in hand; null between calls.
    Call *call() const;
    CallSignalingService *signaling() const { return m_coordinator->signaling(); }

    void setPages(CallPages pages) { m_coordinator->setPages(std::move(pages)); }
    const CallPages &pages() const { return m_coordinator->pages(); }
    void setWindowHost(WindowHost *window) { m_coordinator->setWindowHost(window); }
    void setNameLookup(CallCoordinator::Lookup lookup) { m_coordinator->setNameLookup(std::move(lookup)); }
    void setAvatarLookup(CallCoordinator::Lookup lookup) { m_coordinator->setAvatarLookup(std::move(lookup)); }

    bool presenting() const { return m_coordinator->presenting(); }
    bool minimized() const { return m_coordinator->minimized(); }
    // Sets the flag alone (the bubble follows it); minimizeCall is the rule.
    void setMinimized(bool minimized) { m_coordinator->setMinimized(minimized); }
    bool polling() const { return m_coordinator->polling(); }
    bool firstPollDone() const { return m_coordinator->firstPollDone(); }
    std::optional<QString> anotherCallBanner() const { return m_coordinator->anotherCallBanner(); }
    // The start of the call clock, the session's.
    std::optional<QDateTime> connectedAt() const;
    bool showCallBubble() const { return m_coordinator->showCallBubble(); }

    QCoro::Task<void> warmStart(ApiClient *api) { return m_coordinator->warmStart(api); }
    void startPolling(std::optional<qint64> userId = std::nullopt) { m_coordinator->startPolling(userId); }
    void stopPolling() { m_coordinator->stopPolling(); }
    QCoro::Task<void> checkIncoming() { return m_coordinator->checkIncoming(); }
    QCoro::Task<void> persistNativeCallCursor() { return m_coordinator->persistNativeCallCursor(); }
    QCoro::Task<void> onAppResumed() { return m_coordinator->onAppResumed(); }
    QCoro::Task<void> onAppBackgrounded() { return m_coordinator->onAppBackgrounded(); }
    // Places a call from a chat; completes when its call page has closed.
    QCoro::Task<void> startCall(qint64 conversationId, qint64 peerId, QString peerName,
                                std::optional<QString> peerAvatarUrl, bool video);
    void prepareCall() { m_coordinator->prepareCall(); }
    void minimizeCall() { m_coordinator->minimizeCall(); }
    QCoro::Task<void> restoreCall() { return m_coordinator->restoreCall(); }
    QCoro::Task<void> endCallFromBubble() { return m_coordinator->endCallFromBubble(); }
    QCoro::Task<void> endForSignOut() { return m_coordinator->endForSignOut(); }

    // The call as its views see it.
    CallFacts facts() const override;
    VideoFrameSource *remoteVideo() const override;
    VideoFrameSource *localVideo() const override;
    QCoro::Task<bool> ensurePermission(bool video) override;
    void showPermissionHelp(bool video) override;
    QCoro::Task<void> accept() override;
    QCoro::Task<void> decline() override;
    QCoro::Task<void> hangUp() override;
    void toggleMute() override;
    void toggleSpeaker() override;
    QCoro::Task<void> startScreenShare(QString sourceId) override;
    QCoro::Task<void> stopScreenShare() override;
    void minimize() override;
    void restore() override;
    void endFromBubble() override;

private:
    WebRtcCallController *m_webrtc;
    CallCoordinator *m_coordinator;
};
