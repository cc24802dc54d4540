#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include "platform/audio_devices.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// A failure of the WebRTC engine (a refused description, a closed peer, a
// missing element). The text never holds an SDP body or a credential.
class WebRtcError : public std::runtime_error {
public:
    explicit WebRtcError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// A capture the system or the user refused (no access to the microphone or
// the camera), as opposed to a device that is missing or failed.
class CaptureDeniedError : public WebRtcError {
public:
    using WebRtcError::WebRtcError;
};

enum class MediaKind { Audio, Video };
enum class TransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive };
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// The standard WebRTC words ("sendrecv", "connected", ...).
QString toString(TransceiverDirection direction);
QString toString(PeerConnectionState state);
QString toString(IceConnectionState state);

struct IceServer {
    QStringList urls;
    QString username;
    QString credential;

    // One entry of the service's list: "urls" (text or list) or "url".
    static IceServer fromJson(const QJsonObject &json);
};

// "type" is "offer" or "answer", as the signalling carries it.
struct SessionDescription {
    QString type;
    QString sdp;
};

struct IceCandidate {
    QString candidate; // "candidate:..." without the "a=" prefix
    QString sdpMid;
    std::optional<int> sdpMLineIndex;
};

// Unified plan offers use transceivers; these keep the meaning of the
// legacy options: an offer that must receive a kind gets a receiving
// transceiver of that kind when it has none.
struct OfferOptions {
    bool offerToReceiveAudio = true;
    bool offerToReceiveVideo = false;
    // New ICE credentials, so the far side gathers and checks anew.
    bool iceRestart = false;
};

// What to capture. Tests use the generated sources so they never need a device.
struct CaptureSpec {
    // Screen: a screen area or a window (video only), named by shareSource.
    enum class Origin { Test, Device, Screen };
    MediaKind kind = MediaKind::Audio;
    Origin origin = Origin::Test;
    QString deviceId; // empty: the system's default device
    // A capture source id ("screen:x,y,w,h" or "window:xid"); empty: the whole screen.
    QString shareSource;
    QSize size{640, 480};
    int fps = 24;
    // A camera: the largest picture and rate it may give (empty, 0: no
    // limit), and whether the device picks the size itself.
    QSize maxSize;
    int maxFps = 0;
    bool anySize = false;
    // Test pattern only: each frame carries the monotonic time it left the
    // source (see frameStampMs), for latency measurements.
    bool stampFrames = false;
    // Test pattern only: moving colour bars instead of the ball, so a
    // person sees the picture move and which way round it is.
    bool bars = false;

    // Two specs that open the same source the same way.
    bool sameSource(const CaptureSpec &other) const
    {
        return kind == other.kind && origin == other.origin && deviceId == other.deviceId
               && shareSource == other.shareSource && size == other.size && fps == other.fps && maxSize == other.maxSize
               && maxFps == other.maxFps && anySize == other.anySize && stampFrames == other.stampFrames
               && bars == other.bars;
    }
    static CaptureSpec screenShare(const QString &sourceId)
    {
        CaptureSpec spec;
        spec.kind = MediaKind::Video;
        spec.origin = Origin::Screen;
        spec.shareSource = sourceId;
        spec.fps = 30;
        return spec;
    }

    static CaptureSpec testTone() { return {}; }
    static CaptureSpec testPattern()
    {
        CaptureSpec spec;
        spec.kind = MediaKind::Video;
        return spec;
    }
};

struct CaptureRequest {
    std::optional<CaptureSpec> audio;
    std::optional<CaptureSpec> video;
};

// Where remote audio goes: the desktop's output, or nowhere (tests, benches).
struct AudioOutputSpec {
    enum class Kind { Device, Discard };
    Kind kind = Kind::Device;
    QString deviceId;
};

struct PeerConfig {
    QList<IceServer> iceServers;
    // Only relay candidates ("iceTransportPolicy" "relay").
    bool relayOnly = false;
    // Host candidates only on these addresses (tests: "127.0.0.1"); empty: every interface.
    QStringList localAddresses;
    bool iceTcp = true;
    AudioOutputSpec audioOutput;
    // Nothing received from the other side (media or RTCP) this long after
    // packets had flowed: the peer reports "disconnected" (0: never). A
    // call always sends audio (a muted one sends silence), so a few seconds
    // without a packet is a lost path; the call shows it as reconnecting
    // within 5 s, about when a standard engine misses its consent replies.
    // Engines whose ICE layer reports a lost peer in time ignore it.
    std::chrono::milliseconds inboundSilenceLimit{4000};
};

// One decoded video frame, tightly packed 32-bit RGBX rows.
struct VideoFrame {
    QSize size;
    int stride = 0;
    QByteArray pixels;
    qint64 timestampUs = 0;
    bool isNull() const { return pixels.isEmpty(); }
};

// The stamp a test pattern with CaptureSpec::stampFrames writes into its
// frames: a row of 32 black or white 16 x 16 blocks at the top left holding
// the low 32 bits of the monotonic clock in ms (g_get_monotonic_time / 1000,
// shared by every process of the machine). Read back after encode and decode.
constexpr int kFrameStampBits = 32;
constexpr int kFrameStampBlock = 16;
std::optional<quint32> frameStampMs(const VideoFrame &frame);
// The same clock, low 32 bits, as the stamp holds it.
quint32 monotonicStampMs();

// Holds the latest frame of one video stream; widgets paint it when
// frameReady fires. Lives on the Qt thread.
class VideoFrameSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const VideoFrame &latest() const { return m_latest; }
    int frameCount() const { return m_frames; }
    void push(VideoFrame frame);
    void clear();

Q_SIGNALS:
    void frameReady();

private:
    VideoFrame m_latest;
    int m_frames = 0;
};

// A captured track. Disabled audio sends silence, disabled video sends
// nothing, as a disabled WebRTC track does; the sender keeps its place.
class LocalTrack : public QObject {
    Q_OBJECT
public:
    LocalTrack(CaptureSpec spec, QString id, QString label);

    MediaKind kind() const { return m_spec.kind; }
    const CaptureSpec &spec() const { return m_spec; }
    QString id() const { return m_id; }
    QString label() const { return m_label; }
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool stopped() const { return m_stopped; }
    // Ends capture for good; a sender of it then sends nothing.
    void stop();
    // Video tracks only, else nullptr: what this track sends, for the local
    // tile. Frames flow while the track is on a peer's sender.
    VideoFrameSource *frames() const { return m_frames; }

Q_SIGNALS:
    void enabledChanged(bool enabled);
    void ended();

private:
    CaptureSpec m_spec;
    QString m_id;
    QString m_label;
    bool m_enabled = true;
    bool m_stopped = false;
    VideoFrameSource *m_frames = nullptr;
};

using LocalTrackPtr = std::shared_ptr<LocalTrack>;

struct LocalMediaStream {
    QList<LocalTrackPtr> tracks;
    LocalTrackPtr audioTrack() const;
    LocalTrackPtr videoTrack() const;
    void stop();
};

// A track the other side sends, owned by its peer connection and valid until close.
class RemoteTrack : public QObject {
    Q_OBJECT
public:
    RemoteTrack(MediaKind kind, QString mid, QObject *parent);

    MediaKind kind() const { return m_kind; }
    QString mid() const { return m_mid; }
    bool enabled() const { return m_enabled; }
    double volume() const { return m_volume; }
    void setEnabled(bool enabled);
    // Gain of a remote voice, clamped to 0..10.
    void setVolume(double volume);
    // Video tracks only, else nullptr.
    VideoFrameSource *frames() { return m_frames; }

Q_SIGNALS:
    void changed();

private:
    MediaKind m_kind;
    QString m_mid;
    bool m_enabled = true;
    double m_volume = 1.0;
    VideoFrameSource *m_frames = nullptr;
};

struct TransceiverInfo {
    int id = -1;
    MediaKind kind = MediaKind::Audio;
    TransceiverDirection direction = TransceiverDirection::SendRecv;
    QString mid;         // empty until a description names it
    int mlineIndex = -1; // -1 until negotiated
    bool hasTrack = false;
};

// RTP packets seen on the wire, per kind.
struct RtpCounters {
    quint64 audioSent = 0;
    quint64 audioReceived = 0;
    quint64 videoSent = 0;
    quint64 videoReceived = 0;
};

// One peer connection: bundle max-bundle, rtcp-mux required, unified plan.
// Every signal is emitted on the Qt thread; nothing is emitted after close().
// The asynchronous operations throw WebRtcError, also when the peer is
// closed while they wait.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PeerConnection() override = default;

    // A transceiver of the kind with its codec fixed (Opus, VP8), no track yet.
    virtual int addTransceiver(MediaKind kind, TransceiverDirection direction) = 0;
    virtual QList<TransceiverInfo> transceivers() const = 0;
    // False when the transceiver is unknown or the peer closed.
    virtual bool setDirection(int transceiverId, TransceiverDirection direction) = 0;
    // Puts the track on the transceiver's sender without a new negotiation.
    virtual bool replaceTrack(int transceiverId, LocalTrackPtr track) = 0;
    // The first transceiver of the track's kind that never had a track and may send, else a new one.
    virtual int addTrack(LocalTrackPtr track) = 0;

    virtual QCoro::Task<SessionDescription> createOffer(OfferOptions options) = 0;
    virtual QCoro::Task<SessionDescription> createAnswer(OfferOptions options) = 0;
    virtual QCoro::Task<void> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<void> setRemoteDescription(SessionDescription description) = 0;
    // Throws when the candidate is unreadable or no remote description is set.
    virtual QCoro::Task<void> addIceCandidate(IceCandidate candidate) = 0;

    virtual PeerConnectionState connectionState() const = 0;
    virtual IceConnectionState iceConnectionState() const = 0;
    virtual bool hasRemoteDescription() const = 0;
    virtual RtpCounters rtpCounters() const = 0;
    virtual QList<RemoteTrack *> remoteTracks() const = 0;
    // Loudness of the remote voice as it arrives (before the local gain), in
    // dBFS RMS over the last 100 ms; none before any audio came in.
    virtual std::optional<double> receivedAudioLevel() const = 0;

    // Starts a new ICE session for a dropped connection, keeping the tracks,
    // transceivers and remote tracks (and what renders them). Both sides call
    // it; then the caller offers with iceRestart and the callee answers, as in
    // the first negotiation, and new candidates come through localCandidate.
    // Remote tracks already announced keep playing the restarted session
    // (no second remoteTrackAdded for them).
    // False when closed or when this engine cannot restart.
    virtual bool restartIce() { return false; }

    // Stops media and the network at once; idempotent. Pending operations fail.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;

Q_SIGNALS:
    void localCandidate(const IceCandidate &candidate);
    void connectionStateChanged(PeerConnectionState state);
    void iceConnectionStateChanged(IceConnectionState state);
    void remoteTrackAdded(RemoteTrack *track);
    // A track of a kind the negotiated session has no m-line for was
    // added: it goes out only after a new offer and its answer.
    void negotiationNeeded();
};

// The factory of peers and captures. The controller owns one for the process.
class WebRtcEngine {
public:
    virtual ~WebRtcEngine() = default;
    virtual std::unique_ptr<PeerConnection> createPeerConnection(const PeerConfig &config) = 0;
    // Throws WebRtcError when a source cannot be opened, CaptureDeniedError
    // when access to it is refused.
    virtual QCoro::Task<LocalMediaStream> openCapture(CaptureRequest request) = 0;
    // Sound devices by kind, id and label; throws WebRtcError when they
    // cannot be listed.
    virtual QList<MediaDeviceInfo> enumerateDevices() = 0;
    // The devices later calls and captures use (empty: the default); false
    // when the id is not usable.
    virtual bool selectAudioOutput(const QString &deviceId) = 0;
    virtual bool selectAudioInput(const QString &deviceId) = 0;
    // Starts loading what a call needs without blocking the caller; a call
    // may start meanwhile and simply waits for what is still loading.
    virtual void warmUp() {}
};
