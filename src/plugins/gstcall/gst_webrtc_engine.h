#pragma once

#include "platform/webrtc_engine.h"

#include <QElapsedTimer>
#include <QHash>

#include <functional>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;
class QTimer;

class GstPeerConnection;
class InboundRtpWatchdog;
namespace gstcall {
struct Counters;
struct DtlsIdentity {
    QByteArray pem;
    QString fingerprint;
};
struct PendingOp;
struct OfferedMedia;
struct ReceivedKinds;
struct SenderMid;
struct VideoSink;
} // namespace gstcall

// WebRTC over GStreamer webrtcbin with libnice: one pipeline and one
// webrtcbin per call, Opus voice and VP8 video. GStreamer is initialised on
// the first use, never at start-up.
class GstWebRtcEngine : public WebRtcEngine {
public:
    std::unique_ptr<PeerConnection> createPeerConnection(const PeerConfig &config) override;
    QCoro::Task<LocalMediaStream> openCapture(CaptureRequest request) override;
    // The device monitor's microphones and outputs (ids for pulsesrc and pulsesink).
    QList<MediaDeviceInfo> enumerateDevices() override;
    bool selectAudioOutput(const QString &deviceId) override;
    bool selectAudioInput(const QString &deviceId) override;

    // webrtcdsp and its echo probe are there; else microphones go out
    // without echo cancellation (said once in the log).
    static bool hasEchoCanceller();
    // Once per process, on a pool thread: GStreamer, the call's plugins and
    // the DTLS certificate (its key is made when the first DTLS element is).
    void warmUp() override;
    // The warm-up has finished (for tests and the bench).
    static bool warmedUp();

    // Elements a call with these sources needs that this machine lacks
    // (initialises GStreamer). Empty when a call can run.
    static QStringList missingElements(CaptureSpec::Origin origin = CaptureSpec::Origin::Test);

    // webrtcbin takes one STUN server and any number of TURN servers, as URIs.
    static QString stunServerUri(const QList<IceServer> &servers);
    static QStringList turnServerUris(const QList<IceServer> &servers);

    // YURNTESK_TEST_CAMERA=1: cameras are opened as the test pattern.
    static bool testCameraEnabled();

    // Call pipelines created and not yet freed, in the whole process.
    static int livePipelines();

    // The one way GStreamer threads reach a call: fn runs on the Qt thread
    // while the call of that generation is open, else it is dropped.
    static void postToCall(quint64 generation, std::function<void(GstPeerConnection &)> fn);
};

// One call's pipeline. Its sources are split by concern: gst_peer_connection
// (set-up, close), gst_peer_negotiation, gst_capture_branches,
// gst_remote_playback, gst_ice_restart, gst_transport_watch and
// gst_device_choice; what they share is in gst_call_internal.h.
class GstPeerConnection : public PeerConnection {
    Q_OBJECT
public:
    explicit GstPeerConnection(const PeerConfig &config);
    ~GstPeerConnection() override;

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
    bool hasRemoteDescription() const override { return m_hasRemote; }
    RtpCounters rtpCounters() const override;
    QList<RemoteTrack *> remoteTracks() const override { return m_remoteTracks; }
    std::optional<double> receivedAudioLevel() const override;
    // webrtcbin 1.22 cannot restart ICE on a negotiated element, so this
    // puts a fresh webrtcbin (a new ICE agent, DTLS and SRTP session) in
    // the same pipeline: it gets the same transceivers in the same m-line
    // order with their directions, the running capture branches move to it
    // (no capture is reopened), and the branches playing the other side's
    // audio and video take the new session's pads, so the RemoteTrack
    // objects and their frame sources stay valid and no remoteTrackAdded
    // is emitted for them (only for a kind the call did not receive
    // before). What was waiting on the old negotiation fails; callbacks of
    // the old webrtcbin are dropped. The states read "connecting" and
    // "checking" until the new session is up. Call it before the restart
    // offer is made or applied; either side may leave it out: an offer
    // made with OfferOptions::iceRestart, and a remote offer with new ICE
    // credentials, on a negotiated session restart by themselves.
    bool restartIce() override;
    void close() override;
    bool isClosed() const override { return m_closed; }

    quint64 generation() const { return m_generation; }
    // False when host candidates could not be limited to PeerConfig::localAddresses.
    bool localAddressesApplied() const { return m_addressesApplied; }
    // The webrtcbins this peer has had: 1, plus one per restartIce().
    quint64 iceSession() const { return m_session; }

    // Test seam: while set, every packet this peer sends or receives is
    // dropped, as on a dead network (both peers of a test are cut for a
    // cut between them). The file YURNTESK_TEST_NET_CUT_FILE names does
    // the same for every peer of the process while it exists (looked at
    // every 100 ms). Remote candidates wait for the end of the cut. A cut
    // that lasts PeerConfig::inboundSilenceLimit (10 s when that is off)
    // after the session was up loses the session: it reads "failed" and
    // passes nothing even after the cut, until restartIce().
    void setTransportCut(bool cut);
    bool transportCut() const { return m_cutActive; }

private:
    struct Transceiver {
        int id = -1;
        MediaKind kind = MediaKind::Audio;
        GstWebRTCRTPTransceiver *trans = nullptr;
        GstPad *sinkPad = nullptr;
        GstElement *branch = nullptr;
        // Video only: the sources feed the encoder through a selector, so a
        // screen share can take the camera's place on the same sender.
        GstElement *selector = nullptr;
        GstElement *source = nullptr;
        GstPad *sourcePad = nullptr; // the selector's pad the source feeds
        CaptureSpec sourceSpec;
        LocalTrackPtr track;
        bool everHadTrack = false;
        // The codec as the negotiation has it: a remote offer's payload
        // type (-1: ours) and the header extensions kept from it.
        int payloadType = -1;
        QList<std::pair<int, QString>> extensions;
        // The sender's SSRC, fixed when the transceiver is made: it is in
        // the codec caps, so every description names it whatever the
        // capture has produced so far, and the payloader sends it.
        quint32 ssrc = 0;
        // The MID the payloader's header extension writes (shared with its
        // streaming thread).
        std::shared_ptr<gstcall::SenderMid> mid;
    };
    friend class GstWebRtcEngine;
    friend struct GstPeerCallbacks;

    void checkOpen(const char *what) const;
    GstElement *makeWebrtc();
    void configureIce(GstElement *webrtc);
    static void disconnectWebrtc(GstElement *webrtc);
    void failPendingOps(const QString &reason);
    void probeNewTransports();
    // Receiver reports at least every second (see kReportIntervalNs).
    void shortenReportInterval();
    bool relinkRemoteBranch(GstPad *pad, MediaKind kind, const QString &mid);
    void requestKeyFrames();
    void updateCut();
    void watchNetCutFile();
    // Starts the inbound watchdog when PeerConfig::inboundSilenceLimit is set.
    void watchInbound();
    void forEachPlaybackSink(const std::function<void(GstElement *)> &fn);
    void ensureTransceivers(const OfferOptions &options);
    // Before a first remote offer is applied: one transceiver of ours per
    // offered m-line, matched by kind in the offer's order (new ones where
    // ours run out), each in the offer's payload type. webrtcbin binds
    // m-lines to transceivers by index, so the session is rebuilt in the
    // offer's order when ours were made in another.
    void fitToOffer(const QList<gstcall::OfferedMedia> &offered);
    // A new offer on the running session: the m-lines it adds (a share in
    // a voice call) get transceivers of ours in the offered payload types.
    void fitAddedMedia(const QList<gstcall::OfferedMedia> &offered);
    // Puts a fresh webrtcbin in the pipeline with the transceivers in this
    // order (their m-line indexes), moving the running branches to it.
    bool rebuildWebrtc(const QList<int> &order);
    // Capture branches pass their media once the session is negotiated and up.
    void updateHolds();
    // A branch held before its session is up, or moved to a rebuilt
    // session, sent its caps to no pad or to the old one: each running
    // branch's caps are given to its pad again (never waited for: the
    // descriptions name the SSRC from the transceiver's codec caps).
    void presentSenderCaps();
    // The transceiver's codec caps: payload type, header extensions, SSRC.
    QByteArray senderCaps(const Transceiver &t) const;
    // A new SSRC for a transceiver, unlike every other of this call.
    quint32 freshSsrc() const;
    // The payloaders' MID extensions write their transceiver's MID once
    // a description has named it.
    void updateSenderMids();
    // The sender's payloader follows the transceiver's payload type.
    void applyPayloadType(Transceiver &t);
    void adoptNewTransceivers();
    bool linkTrack(Transceiver &t, const LocalTrackPtr &track);
    // Puts a new video source in front of the encoder and lets the old one go.
    bool switchVideoSource(Transceiver &t, const CaptureSpec &spec);
    void applyTrackEnabled(Transceiver &t);
    // Emits webrtcbin's action signal with a promise that settles the
    // returned operation (replyField: the description the reply carries).
    std::shared_ptr<gstcall::PendingOp> startOp(const char *signal, void *argument, const char *replyField);
    // The engine's device choice, for the streams already running.
    void followAudioOutput(const QString &deviceId);
    void followAudioInput(const QString &deviceId);
    // The previous webrtcbin leaves once every capture branch has moved.
    void retireWebrtc(GstElement *old);

    // Qt-thread halves of the GStreamer callbacks.
    void finishOp(quint64 id, QString error, SessionDescription description);
    void onVideoFrame(int trackIndex, VideoFrame frame);
    // A frame of what a video sender sends, for its track's own frames.
    void onPreviewFrame(int transceiverId, VideoFrame frame);
    void onLocalCandidate(unsigned mline, const QString &candidate);
    void onConnectionState(int state);
    void onIceConnectionState(int state);
    // The states reported to the controller: webrtcbin's, unless the
    // inbound watchdog holds them at "disconnected".
    void reportStates();
    void onRemotePad(GstPad *pad, unsigned long probeId);
    // Sink (and the echo probe) behind a playback branch's gain, and its ghost sink pad.
    bool finishPlaybackBranch(GstElement *branch);
    // Raises the call's own playback streams to the floor (never lowers them).
    void assertOutputFloor(double floor);

    struct RemoteBranch {
        GstElement *bin = nullptr; // owned reference
        MediaKind kind = MediaKind::Audio;
        QString mid;
        bool awaitingPad = false; // after a restart, until the new session's pad
    };
    struct Retiring {
        GstElement *webrtc = nullptr; // owned reference
        QList<GstPad *> pads;         // its sink pads, owned references
    };

    quint64 m_generation = 0;
    PeerConfig m_config;
    // Which webrtcbin callbacks are for; raised by each restart.
    quint64 m_session = 0;
    // The current webrtcbin's DTLS certificate, and the media received
    // before it was made.
    gstcall::DtlsIdentity m_identity;
    quint64 m_mediaAtSessionStart = 0;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    QList<Retiring> m_retiring;
    QList<RemoteBranch> m_remoteBranches;
    bool m_sessionNegotiated = false; // a local description was set on m_webrtc
    QString m_remoteUfrag;            // of the remote description applied last
    bool m_sessionConnected = false;
    bool m_sessionLost = false;
    bool m_cut = false;       // by setTransportCut
    bool m_cutActive = false; // by it or by the file
    QElapsedTimer m_cutClock;
    QTimer *m_cutTimer = nullptr;
    QList<std::pair<unsigned, QString>> m_heldCandidates; // m-line, candidate
    QList<Transceiver> m_transceivers;
    QList<RemoteTrack *> m_remoteTracks;
    QStringList m_localMids; // by m-line, from the last local description
    QList<GstElement *> m_remoteVolumes;
    QList<std::shared_ptr<gstcall::VideoSink>> m_videoSinks;
    QHash<quint64, std::shared_ptr<gstcall::PendingOp>> m_ops;
    quint64 m_nextOp = 0;
    std::unique_ptr<gstcall::Counters> m_counters;
    // Shared with the jitterbuffers' streaming threads.
    std::shared_ptr<gstcall::ReceivedKinds> m_receivedKinds;
    AudioOutputSpec m_audioOutput;
    // The far end of the echo canceller: the microphone's webrtcdsp finds it
    // by name, so it exists from the start and joins the first playback branch.
    GstElement *m_echoProbe = nullptr;
    bool m_echoProbePlaced = false;
    QList<GstElement *> m_playbackBranches;
    int m_floorListener = 0;
    PeerConnectionState m_state = PeerConnectionState::New;
    IceConnectionState m_iceState = IceConnectionState::New;
    // As webrtcbin last told them.
    PeerConnectionState m_engineState = PeerConnectionState::New;
    IceConnectionState m_engineIceState = IceConnectionState::New;
    InboundRtpWatchdog *m_watchdog = nullptr;
    QList<GstElement *> m_probedTransports; // compared only, never used
    bool m_hasRemote = false;
    bool m_closed = false;
    bool m_addressesApplied = true;
};
