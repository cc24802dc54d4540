// Offers, answers, descriptions and candidates. Each request to webrtcbin is
// an operation the caller's coroutine waits on; its promise settles it from a
// GStreamer thread through the call's one thread hop.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"
#include "utils/sdp_check.h"

#include <gst/sdp/sdp.h>

#include <QPointer>

#include <algorithm>

namespace gstcall {
// Returns one entry per m-line, in the order of the SDP, so an entry's position is its m-line
// index; fitToOffer() and fitAddedMedia() rely on that. An empty list means "nothing to fit", and
// both then leave the transceivers as they are.
QList<OfferedMedia> offeredMedia(const QString &sdp)
{
    QList<OfferedMedia> out;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            const QString kind = line.mid(2).section(QLatin1Char(' '), 0, 0);
            // A section of another kind, such as "application", gives up the whole list. Skipping
            // just that section would shift the later entries away from their m-line indexes.
            if (kind != QLatin1String("audio") && kind != QLatin1String("video"))
                return {};
            OfferedMedia m;
            m.kind = kind == QLatin1String("video") ? MediaKind::Video : MediaKind::Audio;
            out.append(m);
            continue;
        }
        // Session-level lines stand before the first m-line and belong to no entry; out.last()
        // needs a list that is not empty.
        if (out.isEmpty())
            continue;
        OfferedMedia &m = out.last();
        if (line.startsWith(QLatin1String("a=mid:"))) {
            m.mid = line.mid(6).trimmed();
        } else if (line.startsWith(QLatin1String("a=rtpmap:")) && m.payloadType < 0) {
            // From "a=rtpmap:111 opus/48000/2" the codec is "opus/48000/2" and the payload type
            // 111. Opus is matched by prefix because a channel count follows it; VP8 must match
            // whole. The first type that fits is kept, since the branch is entered only while
            // payloadType is negative.
            const QString codec = line.section(QLatin1Char(' '), 1, 1);
            const bool ours = m.kind == MediaKind::Audio
                                  ? codec.startsWith(QLatin1String("opus/48000"), Qt::CaseInsensitive)
                                  : codec.compare(QLatin1String("VP8/90000"), Qt::CaseInsensitive) == 0;
            bool ok = false;
            const int pt = line.mid(9).section(QLatin1Char(' '), 0, 0).toInt(&ok);
            if (ours && ok && pt >= 0 && pt <= 127)
                m.payloadType = pt;
        } else if (line.startsWith(QLatin1String("a=extmap:"))) {
            const QString uri = line.section(QLatin1Char(' '), 1, 1);
            bool ok = false;
            // "a=extmap:<id>[/<direction>] <uri>"
            const int id = line.mid(9).section(QLatin1Char(' '), 0, 0).section(QLatin1Char('/'), 0, 0).toInt(&ok);
            const bool supported = uri == QLatin1String(kMidExtension);
            // Ids 1 to 14 are what a one-byte RTP header extension can carry. "a=extmap:3/sendonly
            // <uri>" gives id 3, and the entry is kept only for the mid extension.
            if (ok && id >= 1 && id <= 14 && supported)
                m.extensions.append({id, uri});
        }
    }
    return out;
}

// Builds caps as text for gst_caps_from_string(). With ssrc 7 and the extension {3, uri} the text
// ends in ,ssrc=(uint)7,extmap-3=(string)"uri"; an ssrc of 0 means none and leaves the field out.
QByteArray codecCaps(MediaKind kind, int payloadType, const QList<std::pair<int, QString>> &extensions, quint32 ssrc)
{
    QByteArray caps = kind == MediaKind::Audio
                          ? QByteArrayLiteral("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
                                              "encoding-params=(string)2,payload=")
                                + QByteArray::number(senderPayloadType(kind, payloadType))
                          : QByteArrayLiteral("application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,"
                                              "payload=")
                                + QByteArray::number(senderPayloadType(kind, payloadType));
    if (ssrc)
        caps += ",ssrc=(uint)" + QByteArray::number(ssrc);
    // The URI is quoted so that the caps parser reads its colons and slashes as part of the
    // string.
    for (const auto &[id, uri] : extensions)
        caps += ",extmap-" + QByteArray::number(id) + "=(string)\"" + uri.toUtf8() + '"';
    return caps;
}

// Gives back the references request() took for itself; those handed to the payloader are not
// touched.
SenderMid::~SenderMid()
{
    for (GstRTPHeaderExtension *ext : std::as_const(written))
        gst_object_unref(ext);
}

// Stores the mid and passes it to the extensions already handed out; one made later picks it up in
// request(). Both hold the lock throughout, so no extension can slip in between the store and the
// loop and miss the value.
void SenderMid::set(const QByteArray &value)
{
    std::lock_guard guard(lock);
    if (value == mid)
        return;
    mid = value;
    for (GstRTPHeaderExtension *ext : std::as_const(written))
        g_object_set(ext, "mid", mid.constData(), nullptr);
}

// Answers a payloader that asks for a header extension, and gives the returned reference away. The
// mid is often unknown at this point, so the object is remembered and set() completes it later.
GstRTPHeaderExtension *SenderMid::request(GstElement *, guint id, const gchar *uri, gpointer data)
{
    if (g_strcmp0(uri, kMidExtension) != 0)
        return nullptr; // the payloader makes any other itself
    GstRTPHeaderExtension *ext = gst_rtp_header_extension_create_from_uri(uri);
    if (!ext)
        return nullptr;
    gst_rtp_header_extension_set_id(ext, id);
    // data points at a shared_ptr holding the SenderMid, not at the SenderMid itself.
    auto *self = static_cast<std::shared_ptr<SenderMid> *>(data)->get();
    std::lock_guard guard(self->lock);
    // Before the first description is applied there is no mid: the property is left alone rather
    // than set to an empty string.
    if (!self->mid.isEmpty())
        g_object_set(ext, "mid", self->mid.constData(), nullptr);
    // A second reference, because the first one leaves with the return value; the destructor
    // releases it.
    self->written.append(GST_RTP_HEADER_EXTENSION(gst_object_ref(ext)));
    return ext;
}
} // namespace gstcall

using namespace gstcall;

namespace {
// An empty result means success. That includes a promise answered without a structure, which is
// how a request with nothing to return may end.
QString errorOfReply(GstPromise *promise, GstPromiseResult result)
{
    // Checked first, as a reply may be read only from a promise in the replied state. An
    // interrupted or expired promise ends here, so its coroutine wakes with an error instead of
    // waiting on.
    if (result != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("the engine dropped the request");
    const GstStructure *reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError *error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("refused");
    if (error)
        g_error_free(error);
    return text;
}

// What a promise carries back to its request. It holds numbers and no pointer to the peer, so a
// promise settled after the call has ended touches no freed object: generation selects the call
// and op the entry in m_ops. field is null for requests that return no description.
struct PromiseTag {
    quint64 generation;
    quint64 op;
    const char *field; // "offer", "answer" or nullptr
};

// Run by GStreamer when the promise is freed, which makes the promise the owner of its tag.
void freePromiseTag(gpointer data)
{
    delete static_cast<PromiseTag *>(data);
}

// Suspends a coroutine until finishOp() marks its operation done; one already done does not
// suspend at all. The pointer is plain, so the coroutine must hold the shared_ptr across the wait:
// finishOp() takes the map's own reference away. Nothing is thrown on resuming, and callers check
// op->error themselves.
struct OpAwaiter {
    PendingOp *op;
    bool await_ready() const noexcept { return op->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { op->waiter = handle; }
    void await_resume() const noexcept {}
};
} // namespace

// Turns the reply into plain strings while the promise is still alive, then posts them to the
// call. No GStreamer object crosses to the other thread, so nothing there depends on the promise's
// lifetime.
void GstPeerCallbacks::onPromiseChanged(GstPromise *promise, gpointer data)
{
    const auto *tag = static_cast<PromiseTag *>(data);
    // A GStreamer thread, and the promise is settled: this returns at once.
    const GstPromiseResult result = gst_promise_wait(promise);
    QString error = errorOfReply(promise, result);
    SessionDescription description;
    if (error.isEmpty() && tag->field) {
        const GstStructure *reply = gst_promise_get_reply(promise);
        GstWebRTCSessionDescription *desc = nullptr;
        if (reply)
            gst_structure_get(reply, tag->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        // gst_structure_get() handed out a copy of the description, which is freed here once its
        // text has been taken.
        if (desc) {
            gchar *text = gst_sdp_message_as_text(desc->sdp);
            description.type = QString::fromUtf8(gst_webrtc_sdp_type_to_string(desc->type));
            description.sdp = QString::fromUtf8(text);
            g_free(text);
            gst_webrtc_session_description_free(desc);
        } else {
            error = QStringLiteral("no session description in the reply");
        }
    }
    // Copied out of the tag, which is freed with the promise and may be gone before the posted
    // function runs.
    const quint64 op = tag->op;
    GstWebRtcEngine::postToCall(tag->generation, [op, error, description](GstPeerConnection &peer) mutable {
        peer.finishOp(op, std::move(error), std::move(description));
    });
}

namespace {
// Takes the first ufrag in the text, whether at session or media level. "a=ice-ufrag:abcd"
// followed by CR LF gives "abcd": the cut starts 12 characters in and trimmed() drops the CR.
// Without such a line the result is empty, which setRemoteDescription() does not take for a
// restart.
QString iceUfragOf(const QString &sdp)
{
    static const QLatin1String key("a=ice-ufrag:");
    const int at = sdp.indexOf(key);
    if (at < 0)
        return {};
    // A last line without a newline gives end = -1, and mid() then reads to the end of the text.
    const int end = sdp.indexOf(QLatin1Char('\n'), at);
    return sdp.mid(at + key.size(), end < 0 ? -1 : end - at - key.size()).trimmed();
}

// Returns a description the caller must free, or null with *error filled in. Types other than
// these three, "rollback" among them, are refused before the text is parsed.
GstWebRTCSessionDescription *parseDescription(const SessionDescription &description, QString *error)
{
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (description.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else {
        *error = QStringLiteral("unknown description type");
        return nullptr;
    }
    GstSDPMessage *sdp = nullptr;
    const QByteArray text = description.sdp.toUtf8();
    // A text that parses but has no m-line is refused as well. The message may exist even on
    // failure, hence the free inside.
    if (gst_sdp_message_new_from_text(text.constData(), &sdp) != GST_SDP_OK || !sdp
        || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp)
            gst_sdp_message_free(sdp);
        *error = QStringLiteral("unreadable session description");
        return nullptr;
    }
    // The new description takes over sdp, so it is not freed here.
    return gst_webrtc_session_description_new(type, sdp);
}
} // namespace

// Emits a webrtcbin action signal and returns the operation that its promise will finish. argument
// stays the caller's; replyField names the description to read from the reply, or is null.
std::shared_ptr<PendingOp> GstPeerConnection::startOp(const char *signal, gpointer argument, const char *replyField)
{
    const quint64 id = ++m_nextOp;
    auto op = std::make_shared<PendingOp>();
    // Registered before the signal goes out: the promise can be settled at once on another thread,
    // and finishOp() ignores an id it does not find.
    m_ops.insert(id, op);
    GstPromise *promise = gst_promise_new_with_change_func(
        GstPeerCallbacks::onPromiseChanged, new PromiseTag{m_generation, id, replyField}, freePromiseTag);
    g_signal_emit_by_name(m_webrtc, signal, argument, promise);
    // Drops only our reference; webrtcbin keeps its own until it has replied.
    gst_promise_unref(promise);
    return op;
}

// Settles one request and wakes its coroutine. take() removes the entry, so a second result for
// the same id does nothing, and the local shared_ptr keeps the operation alive while it is filled
// in.
void GstPeerConnection::finishOp(quint64 id, QString error, SessionDescription description)
{
    const std::shared_ptr<PendingOp> op = m_ops.take(id);
    if (!op)
        return;
    op->error = std::move(error);
    op->description = std::move(description);
    // Set even if nobody waits yet: a coroutine that reaches its co_await later sees it and goes
    // on without suspending.
    op->done = true;
    // Last: the resumed coroutine may close or delete this peer.
    if (op->waiter)
        std::exchange(op->waiter, nullptr).resume();
}

// Repeats each sender branch's sticky events on its webrtcbin pad just before an offer or answer
// is created, so that the pad knows the sender's caps even if no buffer has carried them there.
void GstPeerConnection::presentSenderCaps()
{
    for (const Transceiver &t : std::as_const(m_transceivers)) {
        if (!t.branch || !t.sinkPad)
            continue;
        GstPad *src = gst_element_get_static_pad(t.branch, "src");
        if (!src)
            continue;
        // Taken first and sent after: the pad's lock is held while its
        // events are walked, and webrtcbin may ask upstream meanwhile.
        QList<GstEvent *> sticky;
        gst_pad_sticky_events_foreach(
            src,
            [](GstPad *, GstEvent **event, gpointer list) {
                // End-of-stream is left out, since sending it on would finish the pad.
                if (GST_EVENT_TYPE(*event) != GST_EVENT_EOS)
                    static_cast<QList<GstEvent *> *>(list)->append(gst_event_ref(*event));
                return gboolean(TRUE);
            },
            &sticky);
        gst_object_unref(src);
        // Stays -1 when there is no caps event or it names no payload.
        int payload = -1;
        for (GstEvent *event : std::as_const(sticky)) {
            if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
                continue;
            GstCaps *caps = nullptr;
            gst_event_parse_caps(event, &caps);
            if (caps && !gst_caps_is_empty(caps))
                gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &payload);
        }
        // Caps of another payload type are the payloader's old ones: it
        // takes the new type with its next buffer.
        const bool current = payload == senderPayloadType(t.kind, t.payloadType);
        // A pad busy with a buffer has had the caps before it (and may be
        // held by webrtcbin until DTLS has keys): never waited on here.
        const bool send = current && GST_PAD_STREAM_TRYLOCK(t.sinkPad);
        // gst_pad_send_event() consumes the reference, so each event is either sent or released,
        // not both. The stream lock taken above is recursive, which lets the send take it again on
        // this thread.
        for (GstEvent *event : std::as_const(sticky)) {
            if (send)
                gst_pad_send_event(t.sinkPad, event);
            else
                gst_event_unref(event);
        }
        if (send)
            GST_PAD_STREAM_UNLOCK(t.sinkPad);
    }
}

QByteArray GstPeerConnection::senderCaps(const Transceiver &t) const
{
    return codecCaps(t.kind, t.payloadType, t.extensions, t.ssrc);
}

// Draws until the number is neither 0, which codecCaps() reads as "no ssrc", nor in use by another
// transceiver of this peer.
quint32 GstPeerConnection::freshSsrc() const
{
    for (;;) {
        const quint32 ssrc = g_random_int();
        if (ssrc && std::none_of(m_transceivers.begin(), m_transceivers.end(), [ssrc](const Transceiver &t) {
                return t.ssrc == ssrc;
            }))
            return ssrc;
    }
}

// Hands the mids webrtcbin has assigned to the senders' header extensions. It runs after a
// description has been applied, because a transceiver may have no mid before that; a null mid
// leaves the earlier value in place.
void GstPeerConnection::updateSenderMids()
{
    for (const Transceiver &t : std::as_const(m_transceivers)) {
        if (!t.mid || !t.trans)
            continue;
        gchar *mid = nullptr;
        g_object_get(t.trans, "mid", &mid, nullptr);
        if (mid)
            t.mid->set(QByteArray(mid));
        g_free(mid);
    }
}

// Fails by throwing WebRtcError, on a closed peer as well as on an engine error. The steps before
// the request are ordered: a restart comes first, then the transceivers are completed, and their
// caps are presented last.
QCoro::Task<SessionDescription> GstPeerConnection::createOffer(OfferOptions options)
{
    checkOpen("createOffer");
    // webrtcbin 1.22 cannot restart ICE on a negotiated element: its
    // create-offer reads no "ice-restart" option and keeps the old
    // credentials. A fresh webrtcbin's first offer has new ones: that is
    // the restart offer, so a restart not asked for yet happens here.
    if (options.iceRestart && m_sessionNegotiated && !restartIce())
        throw WebRtcError(QStringLiteral("createOffer: ICE could not be restarted"));
    ensureTransceivers(options);
    presentSenderCaps();
    // This local reference keeps the operation readable after the wait, when m_ops no longer holds
    // it.
    const std::shared_ptr<PendingOp> op = startOp("create-offer", nullptr, "offer");
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("createOffer: ") + op->error);
    if (!op->description.sdp.contains(QLatin1String("m=")))
        throw WebRtcError(QStringLiteral("createOffer: the offer carries no media"));
    SessionDescription out = op->description;
    out.sdp = withFingerprint(out.sdp, m_identity.fingerprint);
    co_return out;
}

// Needs a remote description that was applied, not just passed in: m_hasRemote is set once
// webrtcbin has accepted one. Transceivers are not completed here because setRemoteDescription()
// did that for the offer. The options have no effect.
QCoro::Task<SessionDescription> GstPeerConnection::createAnswer(OfferOptions)
{
    checkOpen("createAnswer");
    if (!m_hasRemote)
        throw WebRtcError(QStringLiteral("createAnswer needs a remote offer"));
    presentSenderCaps();
    const std::shared_ptr<PendingOp> op = startOp("create-answer", nullptr, "answer");
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("createAnswer: ") + op->error);
    SessionDescription out = op->description;
    out.sdp = withFingerprint(out.sdp, m_identity.fingerprint);
    co_return out;
}

QCoro::Task<void> GstPeerConnection::setLocalDescription(SessionDescription description)
{
    checkOpen("setLocalDescription");
    QString error;
    GstWebRTCSessionDescription *desc = parseDescription(description, &error);
    if (!desc)
        throw WebRtcError(QStringLiteral("setLocalDescription: ") + error);
    // Gathering starts inside this call, before webrtcbin names the
    // transceivers' mids: candidates take their mid from the description.
    m_localMids.clear();
    // Builds one entry per m-line, so that onLocalCandidate() can look a mid up by index. An audio
    // section with "a=mid:0" and a video section with "a=mid:1" give {"0", "1"}; a section without
    // a mid keeps an empty entry, so that later ones stay in position.
    for (const QString &line : description.sdp.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("m=")))
            m_localMids.append(QString());
        else if (line.startsWith(QLatin1String("a=mid:")) && !m_localMids.isEmpty())
            m_localMids.last() = line.mid(6).trimmed();
    }
    // The description can be freed right after the emit, before the promise settles, because
    // webrtcbin works on its own copy.
    const std::shared_ptr<PendingOp> op = startOp("set-local-description", desc, nullptr);
    gst_webrtc_session_description_free(desc);
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("setLocalDescription: ") + op->error);
    // True from the first local description applied, even an offer not answered yet. From then on
    // createOffer() treats iceRestart as a real restart, and a later offer is fitted by its added
    // m-lines only.
    m_sessionNegotiated = true;
    updateSenderMids();
    probeNewTransports();
    shortenReportInterval();
    updateHolds();
}

// Applies an offer or answer in a fixed order: clean and parse the text, restart if the other side
// did, fit our transceivers to the offer, then ask webrtcbin. State about the remote side changes
// only after it has accepted.
QCoro::Task<void> GstPeerConnection::setRemoteDescription(SessionDescription description)
{
    checkOpen("setRemoteDescription");
    // Done before parsing, so both the parsed description and the text read below are free of
    // candidates that name a host.
    description.sdp = SdpCheck::withoutNamedCandidates(description.sdp);
    QString error;
    GstWebRTCSessionDescription *desc = parseDescription(description, &error);
    if (!desc)
        throw WebRtcError(QStringLiteral("setRemoteDescription: ") + error);
    // An offer with new ICE credentials on a negotiated session is the
    // other side's restart: answered on a fresh session, as a browser does,
    // also when this side did not call restartIce().
    const QString ufrag = iceUfragOf(description.sdp);
    if (description.type == QLatin1String("offer") && m_hasRemote && m_sessionNegotiated && !ufrag.isEmpty()
        && ufrag != m_remoteUfrag)
        restartIce();
    // A first offer may still reorder our m-lines; once a session is negotiated their order is
    // fixed and only added ones can be fitted. The flags are read here as restartIce() leaves
    // them.
    if (description.type == QLatin1String("offer") && !m_hasRemote && !m_sessionNegotiated)
        fitToOffer(offeredMedia(description.sdp));
    else if (description.type == QLatin1String("offer") && m_sessionNegotiated)
        fitAddedMedia(offeredMedia(description.sdp));
    // After the fitting, so that transceivers are first matched or added to suit the offer, and
    // only what is still lacking is added here.
    if (description.type == QLatin1String("offer"))
        ensureTransceivers(OfferOptions{});
    // Before the request, so that the payload types are known when the first packets of the new
    // description arrive.
    m_receivedKinds->update(description.sdp);
    const std::shared_ptr<PendingOp> op = startOp("set-remote-description", desc, nullptr);
    gst_webrtc_session_description_free(desc);
    // The peer can be deleted while this coroutine is suspended. Up to the check below only locals
    // are used, the error included, as it lives in op.
    QPointer<GstPeerConnection> self(this);
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("setRemoteDescription: ") + op->error);
    if (!self)
        co_return;
    m_hasRemote = true;
    // Stored only on success: after a refused offer the next one is still compared with the
    // credentials in use.
    m_remoteUfrag = ufrag;
    adoptNewTransceivers();
    updateSenderMids();
    probeNewTransports();
    shortenReportInterval();
    updateHolds();
}

// Accepts the text with or without the leading "a=". Malformed text throws, whereas a candidate
// that names a host is dropped quietly and the task ends normally.
QCoro::Task<void> GstPeerConnection::addIceCandidate(IceCandidate candidate)
{
    checkOpen("addIceCandidate");
    if (!m_hasRemote)
        throw WebRtcError(QStringLiteral("addIceCandidate before a remote description"));
    QString text = candidate.candidate.trimmed();
    if (text.startsWith(QLatin1String("a=")))
        text = text.mid(2);
    if (!text.startsWith(QLatin1String("candidate:")))
        throw WebRtcError(QStringLiteral("unreadable ICE candidate"));
    // A named address would be resolved (mDNS for ".local"): never sent to the agent.
    if (!SdpCheck::candidateHasAddressLiteral(text)) {
        qCDebug(lcWebRtc) << "remote candidate without an address literal dropped";
        co_return;
    }
    // An explicit index wins over the mid. Without one, the mid "1" is looked up among the
    // transceivers and gives that one's m-line index; an unknown mid leaves -1.
    int mline = candidate.sdpMLineIndex.value_or(-1);
    if (mline < 0 && !candidate.sdpMid.isEmpty()) {
        for (const TransceiverInfo &info : transceivers())
            if (info.mid == candidate.sdpMid)
                mline = info.mlineIndex;
    }
    if (mline < 0)
        mline = 0; // bundled: every candidate belongs to the first m-line
    // A cut network reaches no candidate: they are tried once it is back.
    if (m_cutActive)
        m_heldCandidates.append({unsigned(mline), text});
    else
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mline), text.toUtf8().constData());
    // Nothing is awaited: the task is done once the candidate has been handed over or put aside.
    co_return;
}

// Adds the mid to a candidate from webrtcbin before announcing it. An empty candidate is not
// passed on. If no transceiver has this index and a mid yet, m_localMids supplies it, or an empty
// string for an index it does not hold.
void GstPeerConnection::onLocalCandidate(unsigned mline, const QString &candidate)
{
    if (candidate.isEmpty())
        return;
    IceCandidate out;
    out.candidate = candidate;
    out.sdpMLineIndex = int(mline);
    for (const TransceiverInfo &info : transceivers())
        if (info.mlineIndex == int(mline))
            out.sdpMid = info.mid;
    if (out.sdpMid.isEmpty())
        out.sdpMid = m_localMids.value(int(mline));
    Q_EMIT localCandidate(out);
}

// Prepares transceivers for the m-lines an offer adds to a running session; the codecs of those
// already in it are left alone.
void GstPeerConnection::fitAddedMedia(const QList<OfferedMedia> &offered)
{
    // Ids of the transceivers that have an m-line. G_MAXUINT is the property's value while none is
    // assigned.
    QList<int> inSession;
    for (const Transceiver &t : std::as_const(m_transceivers)) {
        guint mline = G_MAXUINT;
        if (t.trans)
            g_object_get(t.trans, "mlineindex", &mline, nullptr);
        if (mline != G_MAXUINT)
            inSession.append(t.id);
    }
    // New m-lines come after the negotiated ones; webrtcbin gives each to a
    // transceiver of its kind that has none yet.
    QList<int> taken;
    // With two transceivers in the session and three offered sections, only index 2 is handled.
    for (qsizetype i = inSession.size(); i < offered.size(); ++i) {
        const OfferedMedia &m = offered[i];
        int chosen = -1;
        for (const Transceiver &t : std::as_const(m_transceivers)) {
            if (t.trans && t.kind == m.kind && !inSession.contains(t.id) && !taken.contains(t.id)) {
                chosen = t.id;
                break;
            }
        }
        if (chosen < 0)
            chosen = addTransceiver(m.kind, TransceiverDirection::SendRecv);
        if (chosen < 0)
            return;
        taken.append(chosen);
        // Looked up only now, because addTransceiver() can grow the list and invalidate a
        // reference taken earlier.
        Transceiver &t = m_transceivers[chosen];
        t.payloadType = m.payloadType;
        t.extensions = m.extensions;
        GstCaps *caps = gst_caps_from_string(senderCaps(t).constData());
        g_object_set(t.trans, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        applyPayloadType(t);
    }
}

// Matches our transceivers to a first offer and, if their pads do not stand in its m-line order,
// rebuilds the session so that they do.
void GstPeerConnection::fitToOffer(const QList<OfferedMedia> &offered)
{
    if (offered.isEmpty())
        return;
    QList<int> order;
    for (const OfferedMedia &m : offered) {
        int chosen = -1;
        for (const Transceiver &t : std::as_const(m_transceivers)) {
            if (t.kind == m.kind && !order.contains(t.id)) {
                chosen = t.id;
                break;
            }
        }
        if (chosen < 0)
            chosen = addTransceiver(m.kind, m.kind == MediaKind::Audio ? TransceiverDirection::RecvOnly
                                                                       : TransceiverDirection::SendRecv);
        if (chosen < 0)
            return;
        Transceiver &t = m_transceivers[chosen];
        t.payloadType = m.payloadType;
        t.extensions = m.extensions;
        order.append(chosen);
    }
    // Ours the offer has no m-line for come after its own.
    for (const Transceiver &t : std::as_const(m_transceivers))
        if (!order.contains(t.id))
            order.append(t.id);
    // Position i must be fed through the pad sink_i. If the offer lists video first and our video
    // feeds sink_1, then order[0] fails the test. A transceiver without a pad fails it too.
    bool inPlace = true;
    for (int i = 0; i < order.size() && inPlace; ++i) {
        const GstPad *pad = m_transceivers[order[i]].sinkPad;
        inPlace = pad && QByteArray(GST_PAD_NAME(pad)) == "sink_" + QByteArray::number(i);
    }
    // Used twice: a rebuild can leave each entry with another transceiver object, which then needs
    // the preferences as well.
    auto preferOffered = [this] {
        for (Transceiver &t : m_transceivers) {
            if (!t.trans)
                continue;
            GstCaps *caps = gst_caps_from_string(senderCaps(t).constData());
            g_object_set(t.trans, "codec-preferences", caps, nullptr);
            gst_caps_unref(caps);
        }
    };
    // The running senders take the offered types before a rebuilt
    // session's pads (which accept only those) take them over; the pads
    // they feed now must accept them too meanwhile.
    preferOffered();
    for (Transceiver &t : m_transceivers)
        applyPayloadType(t);
    if (!inPlace) {
        qCInfo(lcWebRtc) << "session rebuilt in the remote offer's m-line order";
        rebuildWebrtc(order);
        preferOffered();
    }
}
