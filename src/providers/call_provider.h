#pragma once

#include "call/call_coordinator.h"
#include "ports/call_view.h"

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

// The calls as the app and its screens reach them: placing one, and the one
// call in hand as its views see it (its snapshot, its video and what a tap asks
// of it: the CallView interface). Emits changed() after every change of the
// call or of the coordinator.
class CallProvider : public CallView {
    Q_OBJECT
public:
    CallProvider(CallSignalingService *signaling, WebRtcCallController *webrtc, CallEffectSink &effects,
                 QObject *parent = nullptr);
    ~CallProvider() override;

    // What belongs to no single call: polling, presentation, the busy rule,
    // stored call actions, minimised calls. The app wires and drives it.
    CallCoordinator &coordinator() const { return *m_coordinator; }
    WebRtcCallController *webrtc() const { return m_webrtc; }
    // The call in hand; null between calls.
    Call *call() const;

    // Places a call from a chat; completes when its call page has closed.
    QCoro::Task<void> startCall(qint64 conversationId, qint64 peerId, QString peerName,
                                std::optional<QString> peerAvatarUrl, bool video);

    // The call as its views see it.
    CallSnapshot snapshot() const override;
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
    void shareUnseenShown() override;

private:
    WebRtcCallController *m_webrtc;
    CallCoordinator *m_coordinator;
};
