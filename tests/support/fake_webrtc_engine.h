#pragma once

// A peer-connection engine in memory for the call tests; the client never
// runs it.
#include "platform/webrtc_engine.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class FakePeerConnection;

// Behaves like a browser's peer connection at the level of calls and
// states; tests drive the network side (candidates, states, remote tracks).
class FakeWebRtcEngine : public QObject, public WebRtcEngine {
    Q_OBJECT
public:
    std::unique_ptr<PeerConnection> createPeerConnection(const PeerConfig &config) override;
    QCoro::Task<LocalMediaStream> openCapture(CaptureRequest request) override;
    QList<MediaDeviceInfo> enumerateDevices() override;
    bool selectAudioOutput(const QString &deviceId) override;
    bool selectAudioInput(const QString &deviceId) override;

    // What enumerateDevices() gives; a set failure text makes it throw.
    QList<MediaDeviceInfo> devices;
    QString enumerateFailure;
    int enumerations = 0;
    // Every selection, in order.
    QStringList selectedOutputs;
    QStringList selectedInputs;
    void warmUp() override { ++warmUps; }
    int warmUps = 0;

    // Captures wait until releaseCaptures() while this is set.
    void holdCaptures(bool hold);
    void releaseCaptures();
    int pendingCaptures() const { return m_waiting; }

    // A capture failure with this text; with captureDenied a refusal
    // (CaptureDeniedError).
    QString captureFailure;
    bool captureDenied = false;
    // Captures then yield no audio track (a microphone that gave nothing).
    bool captureWithoutAudio = false;
    // This many captures that ask for a camera fail first (-1: every one),
    // with cameraFailure's text; captures without a camera are not counted.
    int cameraRefusals = 0;
    QString cameraFailure = QStringLiteral("OverconstrainedError: no camera meets the constraints");
    bool captureWithoutVideo = false;

    QList<PeerConfig> configs;
    // Every capture asked for, in order (also the refused ones).
    QList<CaptureRequest> requests;
    int capturesOpened = 0;
    // Every track handed out, to check that none is left running.
    QList<LocalTrackPtr> openedTracks;
    FakePeerConnection *lastPeer = nullptr;

private:
    friend class FakePeerConnection;
    bool m_hold = false;
    int m_waiting = 0;

Q_SIGNALS:
    void capturesReleased();
};

class FakePeerConnection : public PeerConnection {
    Q_OBJECT
public:
    enum Op { CreateOffer, CreateAnswer, SetLocal, SetRemote, AddCandidate };

    FakePeerConnection(FakeWebRtcEngine *engine, PeerConfig config);
    ~FakePeerConnection() override;

    int addTransceiver(MediaKind kind, TransceiverDirection direction) override;
    QList<TransceiverInfo> transceivers() const override;
    bool setDirection(int transceiverId, TransceiverDirection direction) override;
    bool replaceTrack(int transceiverId, LocalTrackPtr track) override;
    int addTrack(LocalTrackPtr track) override;

    QCoro::Task<SessionDescription> createOffer(OfferOptions options) override;
    QCoro::Task<SessionDescription> createAnswer(OfferOptions options) override;
    QCoro::Task<void> setLocalDescription(SessionDescription description) override;
    QCoro::Task<void> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<void> addIceCandidate(IceCandidate candidate) override;

    PeerConnectionState connectionState() const override { return m_state; }
    IceConnectionState iceConnectionState() const override { return m_iceState; }
    bool hasRemoteDescription() const override { return m_remote.has_value(); }
    RtpCounters rtpCounters() const override { return counters; }
    QList<RemoteTrack *> remoteTracks() const override { return m_remoteTracks; }
    std::optional<double> receivedAudioLevel() const override { return audioLevel; }
    // Logs "restartIce"; new candidates follow the next local description.
    bool restartIce() override;
    void close() override;
    bool isClosed() const override { return m_closed; }

    // ---- test controls ----
    // Whether restartIce succeeds (an engine that cannot restart says no).
    bool canRestartIce = true;
    // The next call (or `times` calls) of the operation fail with the text.
    void failNext(Op op, const QString &message) { failTimes(op, message, 1); }
    void failTimes(Op op, const QString &message, int times) { m_failures[op] = {message, times}; }
    // Every call of the operation fails from now on, as an engine refuses
    // the same unreadable description each time.
    void failAlways(Op op, const QString &message) { m_lastingFailures[op] = message; }
    // Emitted on a later turn of the event loop, as the real engine does.
    void setConnectionState(PeerConnectionState state);
    void setIceConnectionState(IceConnectionState state);
    RemoteTrack *addRemoteTrack(MediaKind kind);
    // Host candidates emitted after each local description (0: none).
    int candidatesPerDescription = 1;

    const PeerConfig &config() const { return m_config; }
    std::optional<SessionDescription> localDescription() const { return m_local; }
    std::optional<SessionDescription> remoteDescription() const { return m_remote; }
    QList<IceCandidate> remoteCandidates;
    LocalTrackPtr trackOf(int transceiverId) const;
    // Every operation in order: "createOffer", "setLocal:offer", "addTrack:audio", ...
    QStringList log;
    RtpCounters counters;
    std::optional<double> audioLevel;

private:
    struct Transceiver {
        TransceiverInfo info;
        LocalTrackPtr track;
        bool everHadTrack = false;
    };
    void checkOpen(const char *what) const;
    void takeFailure(Op op);
    QString makeSdp(const QString &type) const;
    void later(std::function<void()> fn);

    FakeWebRtcEngine *m_engine;
    PeerConfig m_config;
    QList<Transceiver> m_transceivers;
    std::optional<SessionDescription> m_local;
    std::optional<SessionDescription> m_remote;
    QList<RemoteTrack *> m_remoteTracks;
    QHash<int, std::pair<QString, int>> m_failures;
    QHash<int, QString> m_lastingFailures;
    PeerConnectionState m_state = PeerConnectionState::New;
    IceConnectionState m_iceState = IceConnectionState::New;
    bool m_closed = false;
    int m_candidateSerial = 0;
};
