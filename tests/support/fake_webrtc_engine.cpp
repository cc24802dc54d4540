/*
 * Imitates a WebRTC engine in memory, without devices or network. Captures yield made-up tracks,
 * session descriptions are text built from the transceiver list, and peers log the operations they
 * accept so that tests can check their order. Negotiation rules still hold: an answer needs an
 * offer, and a candidate needs a remote description. Failures can be scripted for captures and for
 * single peer operations. Events go through later(), so they arrive from the event loop and not
 * inside the call that caused them, and a closed peer drops them.
 */
#include "support/fake_webrtc_engine.h"

#include <QPointer>
#include <QTimer>

#include <QCoroSignal>

#include <algorithm>

std::unique_ptr<PeerConnection> FakeWebRtcEngine::createPeerConnection(const PeerConfig &config)
{
    configs.append(config);
    auto peer = std::make_unique<FakePeerConnection>(this, config);
    // Borrowed: the caller owns the peer, and the peer's destructor clears this pointer.
    lastPeer = peer.get();
    return peer;
}

void FakeWebRtcEngine::holdCaptures(bool hold)
{
    // The flag changes before the release, so a capture started by a resumed waiter passes
    // straight through. Calling releaseCaptures() alone frees the present waiters but leaves later
    // captures held.
    m_hold = hold;
    if (!hold)
        releaseCaptures();
}

void FakeWebRtcEngine::releaseCaptures()
{
    Q_EMIT capturesReleased();
}

// The request is taken by value because the coroutine can stay suspended in the hold after the
// caller's argument is gone.
QCoro::Task<LocalMediaStream> FakeWebRtcEngine::openCapture(CaptureRequest request)
{
    if (m_hold) {
        ++m_waiting;
        co_await qCoro(this, &FakeWebRtcEngine::capturesReleased);
        --m_waiting;
    }
    // The failure settings are read after the hold, so a test can change them while a capture
    // waits. A refused request is still recorded, but one that is held is not in the list yet.
    requests.append(request);
    if (captureDenied)
        throw CaptureDeniedError(captureFailure);
    if (!captureFailure.isEmpty())
        throw WebRtcError(captureFailure);
    // A positive count is used up and a negative one refuses for good. With 2, the first two video
    // requests fail and the third opens; audio-only requests leave the count alone.
    if (request.video && cameraRefusals != 0) {
        if (cameraRefusals > 0)
            --cameraRefusals;
        throw WebRtcError(cameraFailure);
    }
    // Counted only on success and before the names are made, so the first capture gives
    // fake-audio-1 and fake-video-1. With both kinds left out, the stream is empty but the capture
    // still succeeds.
    ++capturesOpened;
    LocalMediaStream stream;
    if (request.audio && !captureWithoutAudio)
        stream.tracks.append(std::make_shared<LocalTrack>(
            *request.audio, QStringLiteral("fake-audio-%1").arg(capturesOpened), QStringLiteral("Fake microphone")));
    if (request.video && !captureWithoutVideo)
        stream.tracks.append(std::make_shared<LocalTrack>(
            *request.video, QStringLiteral("fake-video-%1").arg(capturesOpened), QStringLiteral("Fake camera")));
    openedTracks.append(stream.tracks);
    co_return stream;
}

QList<MediaDeviceInfo> FakeWebRtcEngine::enumerateDevices()
{
    // Counted before the failure check, so failed attempts are included.
    ++enumerations;
    if (!enumerateFailure.isEmpty())
        throw WebRtcError(enumerateFailure);
    return devices;
}

bool FakeWebRtcEngine::selectAudioOutput(const QString &deviceId)
{
    selectedOutputs.append(deviceId);
    return true;
}

bool FakeWebRtcEngine::selectAudioInput(const QString &deviceId)
{
    selectedInputs.append(deviceId);
    return true;
}

FakePeerConnection::FakePeerConnection(FakeWebRtcEngine *engine, PeerConfig config)
    : m_engine(engine)
    , m_config(std::move(config))
{
}

FakePeerConnection::~FakePeerConnection()
{
    // If a newer peer has been made since, the pointer belongs to that one and stays.
    if (m_engine && m_engine->lastPeer == this)
        m_engine->lastPeer = nullptr;
}

void FakePeerConnection::checkOpen(const char *what) const
{
    // Used by the coroutine operations, whose callers see the exception when they await. The plain
    // methods report a closed peer by returning -1 or false.
    if (m_closed)
        throw WebRtcError(QStringLiteral("%1: peer connection is closed").arg(QLatin1String(what)));
}

void FakePeerConnection::takeFailure(Op op)
{
    // A lasting failure wins and is never used up, and it leaves any counted failure for the same
    // operation untouched. A counted one with 2 left throws twice, then the operation works again.
    if (const auto lasting = m_lastingFailures.constFind(op); lasting != m_lastingFailures.cend())
        throw WebRtcError(lasting.value());
    const auto it = m_failures.find(op);
    if (it == m_failures.end())
        return;
    // Copied first, because erasing the entry invalidates the iterator that the message is read
    // through.
    const QString message = it->first;
    if (--it->second <= 0)
        m_failures.erase(it);
    throw WebRtcError(message);
}

void FakePeerConnection::later(std::function<void()> fn)
{
    // Passing this as the context makes Qt drop the callback if the peer is destroyed first. The
    // closed check runs when the timer fires, so it also covers a peer closed in the meantime.
    QTimer::singleShot(0, this, [this, fn = std::move(fn)] {
        if (!m_closed)
            fn();
    });
}

int FakePeerConnection::addTransceiver(MediaKind kind, TransceiverDirection direction)
{
    if (m_closed)
        return -1;
    Transceiver t;
    // The id is the index in the list, and the other methods look transceivers up by it, so
    // entries must not be removed or reordered.
    t.info.id = int(m_transceivers.size());
    t.info.kind = kind;
    t.info.direction = direction;
    m_transceivers.append(t);
    log.append(
        QStringLiteral("addTransceiver:%1:%2")
            .arg(kind == MediaKind::Audio ? QLatin1String("audio") : QLatin1String("video"), toString(direction)));
    return t.info.id;
}

QList<TransceiverInfo> FakePeerConnection::transceivers() const
{
    QList<TransceiverInfo> out;
    for (const Transceiver &t : m_transceivers)
        out.append(t.info);
    return out;
}

bool FakePeerConnection::setDirection(int transceiverId, TransceiverDirection direction)
{
    if (m_closed || transceiverId < 0 || transceiverId >= m_transceivers.size())
        return false;
    m_transceivers[transceiverId].info.direction = direction;
    log.append(QStringLiteral("setDirection:%1:%2").arg(transceiverId).arg(toString(direction)));
    return true;
}

bool FakePeerConnection::replaceTrack(int transceiverId, LocalTrackPtr track)
{
    if (m_closed || transceiverId < 0 || transceiverId >= m_transceivers.size())
        return false;
    Transceiver &t = m_transceivers[transceiverId];
    // A null track passes and detaches the current one. A track of the wrong kind is refused with
    // nothing changed.
    if (track && track->kind() != t.info.kind)
        return false;
    t.track = track;
    t.info.hasTrack = bool(track);
    // Stays true after the track is removed, which keeps addTrack() from reusing this transceiver.
    t.everHadTrack = t.everHadTrack || bool(track);
    log.append(QStringLiteral("replaceTrack:%1").arg(transceiverId));
    return true;
}

int FakePeerConnection::addTrack(LocalTrackPtr track)
{
    if (m_closed || !track)
        return -1;
    // Prefers a transceiver that has never carried a track. A RecvOnly video transceiver left by a
    // remote offer, for example, turns SendRecv and keeps its id, and this path asks for no new
    // negotiation. SendOnly stays as it is.
    for (Transceiver &t : m_transceivers) {
        if (t.info.kind == track->kind() && !t.everHadTrack && t.info.direction != TransceiverDirection::Inactive) {
            t.track = track;
            t.info.hasTrack = t.everHadTrack = true;
            if (t.info.direction == TransceiverDirection::RecvOnly)
                t.info.direction = TransceiverDirection::SendRecv;
            log.append(QStringLiteral("addTrack:%1").arg(t.info.id));
            return t.info.id;
        }
    }
    const int id = addTransceiver(track->kind(), TransceiverDirection::SendRecv);
    m_transceivers[id].track = track;
    m_transceivers[id].info.hasTrack = m_transceivers[id].everHadTrack = true;
    log.append(QStringLiteral("addTrack:%1").arg(id));
    // A negotiated session has no m-line for it, as the real engine says.
    if (m_local)
        later([this] { Q_EMIT negotiationNeeded(); });
    return id;
}

LocalTrackPtr FakePeerConnection::trackOf(int transceiverId) const
{
    if (transceiverId < 0 || transceiverId >= m_transceivers.size())
        return nullptr;
    return m_transceivers[transceiverId].track;
}

// Writes one m-line per transceiver in list order, with the index as its mid, so audio followed by
// video gives "BUNDLE 0 1". The ufrag number comes from counting "restartIce" entries in the log:
// fake0 at first, fake1 after one restart. Clearing the log therefore sets it back.
QString FakePeerConnection::makeSdp(const QString &type) const
{
    QStringList lines{QStringLiteral("v=0"), QStringLiteral("o=- 4611731400430051336 2 IN IP4 127.0.0.1"),
                      QStringLiteral("s=-"), QStringLiteral("t=0 0")};
    QStringList mids;
    for (int i = 0; i < m_transceivers.size(); ++i)
        mids.append(QString::number(i));
    lines.append(QStringLiteral("a=group:BUNDLE ") + mids.join(QLatin1Char(' ')));
    // A new ufrag after each restart, as a real engine makes.
    lines.append(QStringLiteral("a=ice-ufrag:fake") + QString::number(log.count(QStringLiteral("restartIce"))));
    lines.append(QStringLiteral("a=ice-pwd:fakefakefakefakefakefake"));
    // 31 times "AB:" and a last "AB" make 32 bytes, the length of a SHA-256 digest.
    lines.append(QStringLiteral("a=fingerprint:sha-256 ") + QStringLiteral("AB:").repeated(31) + QStringLiteral("AB"));
    for (int i = 0; i < m_transceivers.size(); ++i) {
        const Transceiver &t = m_transceivers[i];
        const bool audio = t.info.kind == MediaKind::Audio;
        lines.append(audio ? QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111")
                           : QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96"));
        lines.append(QStringLiteral("c=IN IP4 0.0.0.0"));
        lines.append(QStringLiteral("a=mid:%1").arg(i));
        lines.append(QStringLiteral("a=") + toString(t.info.direction));
        lines.append(QStringLiteral("a=rtcp-mux"));
        // An offer leaves the DTLS role open with actpass, and the answer settles it as active.
        lines.append(QStringLiteral("a=setup:")
                     + (type == QLatin1String("offer") ? QStringLiteral("actpass") : QStringLiteral("active")));
        lines.append(audio ? QStringLiteral("a=rtpmap:111 opus/48000/2") : QStringLiteral("a=rtpmap:96 VP8/90000"));
        if (audio)
            lines.append(QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1"));
    }
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

namespace {
// Always a receive-capable video transceiver, and audio when asked: video can
// start later (a screen share in a voice call) without a new negotiation.
bool hasKind(const QList<TransceiverInfo> &list, MediaKind kind)
{
    return std::any_of(list.begin(), list.end(), [kind](const TransceiverInfo &t) { return t.kind == kind; });
}
} // namespace

QCoro::Task<SessionDescription> FakePeerConnection::createOffer(OfferOptions options)
{
    checkOpen("createOffer");
    log.append(options.iceRestart ? QStringLiteral("createOffer:iceRestart") : QStringLiteral("createOffer"));
    // Comes before transceivers are added, so a failed offer shows in the log but leaves the
    // transceiver list unchanged.
    takeFailure(CreateOffer);
    // Any transceiver of the kind counts, whatever its direction, so repeated offers do not pile
    // up new ones.
    if (options.offerToReceiveAudio && !hasKind(transceivers(), MediaKind::Audio))
        addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
    // A voice call offers no video, as the real engine.
    if (options.offerToReceiveVideo && !hasKind(transceivers(), MediaKind::Video))
        addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);
    // The offer is only returned. The peer counts as having one once setLocalDescription() stores
    // it.
    SessionDescription out{QStringLiteral("offer"), makeSdp(QStringLiteral("offer"))};
    co_return out;
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer(OfferOptions options)
{
    checkOpen("createAnswer");
    log.append(QStringLiteral("createAnswer"));
    takeFailure(CreateAnswer);
    if (!m_remote || m_remote->type != QLatin1String("offer"))
        throw WebRtcError(QStringLiteral("createAnswer needs a remote offer"));
    SessionDescription out{QStringLiteral("answer"), makeSdp(QStringLiteral("answer"))};
    co_return out;
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(SessionDescription description)
{
    checkOpen("setLocalDescription");
    log.append(QStringLiteral("setLocal:") + description.type);
    takeFailure(SetLocal);
    if (description.type == QLatin1String("answer") && (!m_remote || m_remote->type != QLatin1String("offer")))
        throw WebRtcError(QStringLiteral("an answer needs a remote offer"));
    if (description.type != QLatin1String("offer") && description.type != QLatin1String("answer"))
        throw WebRtcError(QStringLiteral("unknown description type"));
    m_local = description;
    // The same numbering as makeSdp(), so the mids here match those in the description's text.
    for (int i = 0; i < m_transceivers.size(); ++i) {
        m_transceivers[i].info.mid = QString::number(i);
        m_transceivers[i].info.mlineIndex = i;
    }
    // Bundled: every candidate belongs to the first m-line.
    const QString mid = m_transceivers.isEmpty() ? QString() : m_transceivers.first().info.mid;
    for (int i = 0; i < candidatesPerDescription; ++i) {
        // The serial runs on across descriptions, so candidates stay distinct: with two per
        // description, the first gets ports 50001 and 50002, the second 50003 and 50004.
        const int serial = ++m_candidateSerial;
        later([this, serial, mid] {
            Q_EMIT localCandidate(IceCandidate{
                QStringLiteral("candidate:%1 1 UDP 2122252543 127.0.0.1 %2 typ host").arg(serial).arg(50000 + serial),
                mid, 0});
        });
    }
    co_return;
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(SessionDescription description)
{
    checkOpen("setRemoteDescription");
    log.append(QStringLiteral("setRemote:") + description.type);
    takeFailure(SetRemote);
    if (!description.sdp.startsWith(QLatin1String("v=0")))
        throw WebRtcError(QStringLiteral("unreadable session description"));
    if (description.type == QLatin1String("answer") && (!m_local || m_local->type != QLatin1String("offer")))
        throw WebRtcError(QStringLiteral("an answer needs a local offer"));
    if (description.type != QLatin1String("offer") && description.type != QLatin1String("answer"))
        throw WebRtcError(QStringLiteral("unknown description type"));
    if (description.type == QLatin1String("offer")) {
        // Match the offer's m-lines to transceivers of the same kind, in order.
        const QStringList lines = description.sdp.split(QStringLiteral("\r\n"));
        int index = 0;
        for (const QString &line : lines) {
            if (!line.startsWith(QLatin1String("m=")))
                continue;
            // Each m-line that is not video is taken as audio.
            const MediaKind kind = line.startsWith(QLatin1String("m=video")) ? MediaKind::Video : MediaKind::Audio;
            // Only a transceiver without an m-line is free to match. If the peer has one unmapped
            // audio transceiver and the offer has audio and video, audio takes index 0 and video
            // gets a new RecvOnly transceiver at index 1.
            auto it = std::find_if(m_transceivers.begin(), m_transceivers.end(), [kind](const Transceiver &t) {
                return t.info.kind == kind && t.info.mlineIndex < 0;
            });
            if (it == m_transceivers.end()) {
                addTransceiver(kind, TransceiverDirection::RecvOnly);
                // Adding may reallocate the list, so the iterator has to be taken afresh.
                it = m_transceivers.end() - 1;
            }
            it->info.mid = QString::number(index);
            it->info.mlineIndex = index;
            ++index;
        }
    }
    // Stored only after every check, so a rejected description leaves the earlier one in force.
    m_remote = description;
    co_return;
}

QCoro::Task<void> FakePeerConnection::addIceCandidate(IceCandidate candidate)
{
    checkOpen("addIceCandidate");
    log.append(QStringLiteral("addCandidate"));
    takeFailure(AddCandidate);
    // Callers have to hold back early candidates until setRemoteDescription() has succeeded.
    if (!m_remote)
        throw WebRtcError(QStringLiteral("addIceCandidate before a remote description"));
    // Accepts the text with or without the SDP "a=" prefix and stores it without, so tests compare
    // one form. An empty candidate is refused.
    QString text = candidate.candidate;
    if (text.startsWith(QLatin1String("a=")))
        text = text.mid(2);
    if (!text.startsWith(QLatin1String("candidate:")))
        throw WebRtcError(QStringLiteral("unreadable ICE candidate"));
    candidate.candidate = text;
    remoteCandidates.append(candidate);
    co_return;
}

void FakePeerConnection::setConnectionState(PeerConnectionState state)
{
    // The state changes together with the signal, so until the event loop runs the peer keeps its
    // old state.
    later([this, state] {
        m_state = state;
        Q_EMIT connectionStateChanged(state);
    });
}

void FakePeerConnection::setIceConnectionState(IceConnectionState state)
{
    later([this, state] {
        m_iceState = state;
        Q_EMIT iceConnectionStateChanged(state);
    });
}

RemoteTrack *FakePeerConnection::addRemoteTrack(MediaKind kind)
{
    const int index = int(m_remoteTracks.size());
    // Owned by the peer as its Qt parent. The caller gets the track before remoteTrackAdded is
    // emitted, and the guard drops the signal if the track is deleted in between.
    auto *track = new RemoteTrack(kind, QString::number(index), this);
    m_remoteTracks.append(track);
    QPointer<RemoteTrack> guard(track);
    later([this, guard] {
        if (guard)
            Q_EMIT remoteTrackAdded(guard);
    });
    return track;
}

bool FakePeerConnection::restartIce()
{
    if (m_closed)
        return false;
    // Logged even when canRestartIce is false, so a refused restart also changes the ufrag of the
    // next description.
    log.append(QStringLiteral("restartIce"));
    return canRestartIce;
}

void FakePeerConnection::close()
{
    if (m_closed)
        return;
    // Set first, so events still queued in later() are dropped. The states below change without a
    // signal, and a second close() does nothing, not even log.
    m_closed = true;
    m_state = PeerConnectionState::Closed;
    m_iceState = IceConnectionState::Closed;
    log.append(QStringLiteral("close"));
    // Lets go of the peer's references to its local tracks; the transceivers themselves stay
    // listed.
    for (Transceiver &t : m_transceivers)
        t.track.reset();
}
