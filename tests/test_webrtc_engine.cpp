// The WebRTC engine: the fake's contract, and two webrtcbin peers talking on loopback.
#include "support/fake_webrtc_engine.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"
#include "platform/call_output_volume.h"

#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"
#include "plugins/gstcall/inbound_rtp_watchdog.h"
#include "platform/webrtc_engine.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <glib.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <memory>
#include <mutex>
#include <thread>

namespace {
int processThreads()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    return -1;
}

// An X server of our own for screen capture. Xvfb picks a free display and
// writes its number once it accepts connections (-displayfd), so a loaded
// machine never has the capture open a server that is not ready. Not
// started when Xvfb is missing. No socket file: it leaves nothing in /tmp.
class PrivateXServer {
public:
    explicit PrivateXServer(QSize size)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        m_process.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-nolisten"),
                               QStringLiteral("unix")});
        if (!m_process.waitForStarted(3000))
            return;
        QByteArray out;
        QDeadlineTimer deadline(20000);
        while (!out.contains('\n') && m_process.state() == QProcess::Running && !deadline.hasExpired())
            if (m_process.waitForReadyRead(int(deadline.remainingTime())))
                out += m_process.readAllStandardOutput();
        bool ok = false;
        const int n = out.trimmed().toInt(&ok);
        if (ok)
            m_display = QStringLiteral(":%1").arg(n);
    }
    ~PrivateXServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
    }
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

VideoFrameSource *remoteVideo(const PeerConnection &peer)
{
    for (RemoteTrack *t : peer.remoteTracks())
        if (t->kind() == MediaKind::Video)
            return t->frames();
    return nullptr;
}

int videoTransceiver(const PeerConnection &peer)
{
    for (const TransceiverInfo &t : peer.transceivers())
        if (t.kind == MediaKind::Video)
            return t.id;
    return -1;
}

// Levels in dBFS: a 0.2 sine is near -17, silence far below -60.
constexpr double kSilence = -200.0;
constexpr double kHeard = -40.0;
constexpr double kQuiet = -60.0;

QString pactlList(const QString &what)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("list"), what});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Stream volumes in percent, in pactl's order.
QList<int> sinkInputVolumes()
{
    QList<int> out;
    static const QRegularExpression volume(QStringLiteral("^\\s*Volume:.*?(\\d+)%"),
                                           QRegularExpression::MultilineOption);
    auto it = volume.globalMatch(pactlList(QStringLiteral("sink-inputs")));
    while (it.hasNext())
        out.append(it.next().captured(1).toInt());
    return out;
}

QStringList sinkInputIds()
{
    QStringList out;
    static const QRegularExpression id(QStringLiteral("^Sink Input #(\\d+)"), QRegularExpression::MultilineOption);
    auto it = id.globalMatch(pactlList(QStringLiteral("sink-inputs")));
    while (it.hasNext())
        out.append(it.next().captured(1));
    return out;
}

// The devices the recording or playing streams run on ("source-outputs"
// with "sources", "sink-inputs" with "sinks").
QStringList devicesOfStreams(const QString &streams, const QString &devices)
{
    auto shortList = [](const QString &what) {
        QProcess p;
        p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), what});
        p.waitForFinished(5000);
        QHash<QString, QString> byIndex; // index -> second column
        for (const QString &line :
             QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList cells = line.split(QLatin1Char('\t'));
            if (cells.size() > 1)
                byIndex.insert(cells[0], cells[1]);
        }
        return byIndex;
    };
    const QHash<QString, QString> names = shortList(devices);
    QStringList out;
    for (const QString &device : shortList(streams))
        out.append(names.value(device));
    return out;
}

// The call's streams, once on `now` and none on `before` (the tone's own
// playback stream is on a sink of its own).
bool streamsMoved(const QString &streams, const QString &devices, const QString &before, const QString &now)
{
    const QStringList on = devicesOfStreams(streams, devices);
    return on.contains(now) && (before.isEmpty() || !on.contains(before));
}

// When a test restarts ICE around a transport cut.
enum class Restart { None, AfterCut, DuringCut };

PeerConfig loopbackConfig()
{
    PeerConfig config;
    config.localAddresses = {QStringLiteral("127.0.0.1")};
    config.iceTcp = false;
    config.audioOutput.kind = AudioOutputSpec::Kind::Discard;
    return config;
}

bool isConnected(const PeerConnection &peer)
{
    return peer.connectionState() == PeerConnectionState::Connected
           || peer.iceConnectionState() == IceConnectionState::Connected
           || peer.iceConnectionState() == IceConnectionState::Completed;
}

// Carries candidates between two peers the way the signalling does: held
// until the receiving side has its remote description.
class CandidateRelay {
public:
    CandidateRelay(PeerConnection *a, PeerConnection *b)
    {
        wire(a, b, &fromA);
        wire(b, a, &fromB);
    }
    void flush(PeerConnection *to)
    {
        auto &queue = m_pending[to];
        if (!to->hasRemoteDescription())
            return;
        for (const IceCandidate &c : std::exchange(queue, {}))
            (void)to->addIceCandidate(c);
    }
    QList<IceCandidate> fromA, fromB;

private:
    void wire(PeerConnection *from, PeerConnection *to, QList<IceCandidate> *seen)
    {
        QObject::connect(from, &PeerConnection::localCandidate, from, [this, to, seen](const IceCandidate &c) {
            seen->append(c);
            m_pending[to].append(c);
            flush(to);
        });
    }
    QHash<PeerConnection *, QList<IceCandidate>> m_pending;
};

// Every element made by one factory that a bin of this process gains while
// the watch lives (webrtcbin makes its transport and jitterbuffers inside),
// with what a probe on it saw. Elements are told apart by the call
// pipeline ("call-<generation>") they end up in.
class ElementWatch {
public:
    struct Seen {
        GstElement *element = nullptr; // owned reference
        int firstPayloadType = -1;     // of the first RTP packet into its sink pad
        // Sent RTP packets by payload type: how many, and the MID header
        // extension values they carried (an empty value for none).
        QHash<int, QHash<QByteArray, int>> mids;
    };

    ElementWatch(const char *factory, int midExtensionId = 0) : m_factory(factory), m_midId(midExtensionId)
    {
        m_signal = g_signal_lookup("element-added", GST_TYPE_BIN);
        m_hook = g_signal_add_emission_hook(m_signal, 0, &ElementWatch::added, this, nullptr);
    }
    ~ElementWatch()
    {
        g_signal_remove_emission_hook(m_signal, m_hook);
        std::lock_guard guard(m_lock);
        for (const auto &seen : std::as_const(m_seen))
            gst_object_unref(seen->element);
    }

    // What was seen of the elements in this call's pipeline.
    QList<Seen> of(quint64 generation)
    {
        const QByteArray name = "call-" + QByteArray::number(generation);
        QList<Seen> out;
        std::lock_guard guard(m_lock);
        for (const auto &seen : std::as_const(m_seen)) {
            GstObject *top = GST_OBJECT(gst_object_ref(seen->element));
            while (GstObject *parent = gst_object_get_parent(top)) {
                gst_object_unref(top);
                top = parent;
            }
            if (name == GST_OBJECT_NAME(top))
                out.append(*seen);
            gst_object_unref(top);
        }
        return out;
    }

private:
    struct Tap {
        ElementWatch *watch;
        Seen *seen;
    };

    static gboolean added(GSignalInvocationHint *, guint, const GValue *values, gpointer data)
    {
        auto *self = static_cast<ElementWatch *>(data);
        auto *element = GST_ELEMENT(g_value_get_object(&values[1]));
        GstElementFactory *factory = gst_element_get_factory(element);
        if (!factory || self->m_factory != GST_OBJECT_NAME(factory))
            return TRUE;
        std::lock_guard guard(self->m_lock);
        auto seen = std::make_shared<Seen>();
        seen->element = GST_ELEMENT(gst_object_ref(element));
        self->m_seen.append(seen);
        if (GstPad *pad = gst_element_get_static_pad(element, "sink")) {
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              &ElementWatch::onData, new Tap{self, seen.get()},
                              [](gpointer tap) { delete static_cast<Tap *>(tap); });
            gst_object_unref(pad);
        }
        return TRUE;
    }

    static GstPadProbeReturn onData(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *tap = static_cast<Tap *>(data);
        auto read = [tap](GstBuffer *buffer) {
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
                return;
            const int pt = gst_rtp_buffer_get_payload_type(&rtp);
            // RTCP shares the port (rtcp-mux): its types read as 72..76 here.
            if (pt < 72 || pt > 76) {
                QByteArray mid;
                gpointer bytes = nullptr;
                guint size = 0;
                if (tap->watch->m_midId
                    && gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(tap->watch->m_midId), 0, &bytes, &size))
                    mid = QByteArray(static_cast<const char *>(bytes), int(size));
                std::lock_guard guard(tap->watch->m_lock);
                if (tap->seen->firstPayloadType < 0)
                    tap->seen->firstPayloadType = pt;
                ++tap->seen->mids[pt][mid];
            }
            gst_rtp_buffer_unmap(&rtp);
        };
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            read(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
                read(gst_buffer_list_get(list, i));
        }
        return GST_PAD_PROBE_OK;
    }

    QByteArray m_factory;
    int m_midId = 0;
    guint m_signal = 0;
    gulong m_hook = 0;
    std::mutex m_lock;
    QList<std::shared_ptr<Seen>> m_seen;
};
} // namespace

class TestWebRtcEngine : public QObject {
    Q_OBJECT

    bool m_gstReady = false;
    QString m_missing;

    // Returns from the test function, so a macro.
#define REQUIRE_GST() NEED_OR_SKIP(m_gstReady, QStringLiteral("GStreamer elements: ") + m_missing)

    // Offer (voice only, microphone linked after the offer as the
    // controller does), answer, candidates; returns when both report a
    // connection.
    // A voice call, or with `video` a video call whose senders have no camera yet.
    void connectPair(PeerConnection &caller, PeerConnection &callee, CandidateRelay &relay,
                     LocalMediaStream *callerMedia = nullptr, bool video = false)
    {
        GstWebRtcEngine engine;
        const int audio = caller.addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
        QVERIFY(audio >= 0);
        const SessionDescription offer = await(caller.createOffer(OfferOptions{true, video}));
        QCOMPARE(offer.sdp.contains(QStringLiteral("m=video")), video);
        QCOMPARE(offer.type, QStringLiteral("offer"));
        await(caller.setLocalDescription(offer));

        CaptureRequest calleeMedia;
        calleeMedia.audio = CaptureSpec::testTone();
        LocalMediaStream calleeStream = await(engine.openCapture(calleeMedia));
        QVERIFY(callee.addTrack(calleeStream.audioTrack()) >= 0);
        await(callee.setRemoteDescription(offer));
        relay.flush(&callee);
        const SessionDescription answer = await(callee.createAnswer(OfferOptions{true, video}));
        QCOMPARE(answer.type, QStringLiteral("answer"));
        await(callee.setLocalDescription(answer));
        await(caller.setRemoteDescription(answer));
        relay.flush(&caller);

        // The microphone opens after the offer went out.
        LocalMediaStream callerStream = await(engine.openCapture(calleeMedia));
        QVERIFY(caller.replaceTrack(audio, callerStream.audioTrack()));
        if (callerMedia)
            *callerMedia = callerStream;

        QTRY_VERIFY_WITH_TIMEOUT(isConnected(caller) && isConnected(callee), 10000);
    }

    // An offer and an answer on the two current sessions, candidates through the relay.
    void negotiate(PeerConnection &caller, PeerConnection &callee, CandidateRelay &relay, bool iceRestart)
    {
        OfferOptions options{true, true};
        options.iceRestart = iceRestart;
        const SessionDescription offer = await(caller.createOffer(options));
        await(caller.setLocalDescription(offer));
        await(callee.setRemoteDescription(offer));
        relay.flush(&callee);
        const SessionDescription answer = await(callee.createAnswer(OfferOptions{true, true}));
        await(callee.setLocalDescription(answer));
        await(caller.setRemoteDescription(answer));
        relay.flush(&caller);
    }

    // The caller talks through the selected microphone, the callee sends
    // the test tone; returns once both are connected.
    void connectMicrophoneCall(GstWebRtcEngine &engine, PeerConnection &caller, PeerConnection &callee,
                               CandidateRelay &relay, QList<LocalMediaStream> *media)
    {
        const int audio = caller.addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
        CaptureRequest mic;
        mic.audio = CaptureSpec{};
        mic.audio->origin = CaptureSpec::Origin::Device;
        media->append(await(engine.openCapture(mic)));
        QVERIFY(caller.replaceTrack(audio, media->last().audioTrack()));
        CaptureRequest tone;
        tone.audio = CaptureSpec::testTone();
        media->append(await(engine.openCapture(tone)));
        QVERIFY(callee.addTrack(media->last().audioTrack()) >= 0);
        negotiate(caller, callee, relay, false);
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(caller) && isConnected(callee), 10000);
    }

    // Every peer of this process watches it; tests create and remove it.
    QString m_cutFile;
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        m_missing = GstWebRtcEngine::missingElements().join(QStringLiteral(", "));
        m_gstReady = m_missing.isEmpty();
        QVERIFY(m_dir.isValid());
        m_cutFile = m_dir.filePath(QStringLiteral("net-cut"));
        qputenv("YURNTESK_TEST_NET_CUT_FILE", m_cutFile.toUtf8());
    }

    // ---- the fake --------------------------------------------------------

    void fakeRefusesOutOfOrder_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QString>("error");
        QTest::newRow("answer without a remote offer") << 0 << "needs a remote offer";
        QTest::newRow("remote answer without a local offer") << 1 << "needs a local offer";
        QTest::newRow("candidate before a remote description") << 2 << "before a remote description";
        QTest::newRow("unreadable candidate") << 3 << "unreadable ICE candidate";
        QTest::newRow("injected failure") << 4 << "scripted refusal";
        QTest::newRow("closed peer") << 5 << "closed";
    }
    void fakeRefusesOutOfOrder()
    {
        QFETCH(int, scenario);
        QFETCH(QString, error);
        FakeWebRtcEngine engine;
        auto peer = engine.createPeerConnection(PeerConfig{});
        auto *fake = engine.lastPeer;
        const SessionDescription answerLike{QStringLiteral("answer"), QStringLiteral("v=0\r\n")};
        try {
            switch (scenario) {
            case 0: await(peer->createAnswer(OfferOptions{})); break;
            case 1: await(peer->setRemoteDescription(answerLike)); break;
            case 2:
                await(peer->addIceCandidate(
                    IceCandidate{QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 1 typ host"), {}, 0}));
                break;
            case 3:
                await(peer->setRemoteDescription(
                    SessionDescription{QStringLiteral("offer"), QStringLiteral("v=0\r\nm=audio 9 x 111\r\n")}));
                await(peer->addIceCandidate(IceCandidate{QStringLiteral("garbage"), {}, 0}));
                break;
            case 4:
                fake->failNext(FakePeerConnection::CreateOffer, QStringLiteral("scripted refusal"));
                await(peer->createOffer(OfferOptions{}));
                break;
            case 5:
                peer->close();
                await(peer->createOffer(OfferOptions{}));
                break;
            }
            QFAIL("the operation should have failed");
        } catch (const WebRtcError &e) {
            QVERIFY2(e.message().contains(error), qPrintable(e.message()));
        }
        if (scenario == 4) // a scripted failure is used once
            QVERIFY(!await(peer->createOffer(OfferOptions{})).sdp.isEmpty());
    }

    // The early voice offer: an audio transceiver alone still yields audio
    // and a receive-capable video m-line; candidates come on a later turn
    // with mline and mid, and none after close.
    void fakeOfferAndCandidates()
    {
        FakeWebRtcEngine engine;
        auto peer = engine.createPeerConnection(PeerConfig{});
        QSignalSpy candidates(peer.get(), &PeerConnection::localCandidate);
        peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
        const SessionDescription offer = await(peer->createOffer(OfferOptions{true, false}));
        QVERIFY(offer.sdp.contains(QStringLiteral("m=audio")));
        QVERIFY(!offer.sdp.contains(QStringLiteral("m=video"))); // a voice offer asks for no video
        QVERIFY(offer.sdp.contains(QStringLiteral("opus/48000/2")));
        await(peer->setLocalDescription(offer));
        QCOMPARE(candidates.count(), 0);
        QVERIFY(candidates.wait(1000));
        const auto c = candidates.first().first().value<IceCandidate>();
        QCOMPARE(c.sdpMid, QStringLiteral("0"));
        QCOMPARE(c.sdpMLineIndex, std::optional<int>(0));

        await(peer->setLocalDescription(offer));
        peer->close();
        candidates.clear();
        QTest::qWait(20);
        QCOMPARE(candidates.count(), 0);
    }

    // A held capture lets a test prove that the offer went out before the microphone opened.
    void fakeCaptureCanBeHeldAndFail()
    {
        FakeWebRtcEngine engine;
        engine.holdCaptures(true);
        CaptureRequest request;
        request.audio = CaptureSpec::testTone();
        std::optional<LocalMediaStream> stream;
        auto task = [&]() -> QCoro::Task<void> { stream = co_await engine.openCapture(request); }();
        QCOMPARE(engine.pendingCaptures(), 1);
        QVERIFY(!stream);
        engine.holdCaptures(false);
        QTRY_VERIFY(stream.has_value());
        QVERIFY(stream->audioTrack());

        engine.captureWithoutAudio = true;
        QVERIFY(!await(engine.openCapture(request)).audioTrack());
        engine.captureFailure = QStringLiteral("Microphone could not be opened");
        QVERIFY_THROWS_EXCEPTION(WebRtcError, await(engine.openCapture(request)));
        engine.captureDenied = true;
        QVERIFY_THROWS_EXCEPTION(CaptureDeniedError, await(engine.openCapture(request)));
    }

    // ---- ICE server mapping ---------------------------------------------

    void iceServerUris_data()
    {
        QTest::addColumn<QJsonArray>("servers");
        QTest::addColumn<QString>("stun");
        QTest::addColumn<QStringList>("turns");
        QTest::newRow("first stun only, port kept")
            << QJsonArray{QJsonObject{{"urls", QJsonArray{"stun:stun.example.org:19302", "stun:other.example.org"}}}}
            << "stun://stun.example.org:19302" << QStringList{};
        QTest::newRow("default port") << QJsonArray{QJsonObject{{"url", "stun:stun.example.org"}}}
                                      << "stun://stun.example.org:3478" << QStringList{};
        QTest::newRow("credentials escaped, transport kept")
            << QJsonArray{QJsonObject{{"urls", QJsonArray{"turn:turn.example.org:3478?transport=udp",
                                                          "turns:turn.example.org:443?transport=tcp"}},
                                      {"username", "1700000000:user@x"},
                                      {"credential", "a/b+c=d:e"}}}
            << QString()
            << QStringList{"turn://1700000000%3Auser%40x:a%2Fb%2Bc%3Dd%3Ae@turn.example.org:3478?transport=udp",
                           "turns://1700000000%3Auser%40x:a%2Fb%2Bc%3Dd%3Ae@turn.example.org:443?transport=tcp"};
        QTest::newRow("turn without credentials is skipped")
            << QJsonArray{QJsonObject{{"urls", "turn:turn.example.org"}}, QJsonObject{{"urls", "stun:s.example.org:1"}}}
            << "stun://s.example.org:1" << QStringList{};
    }
    void iceServerUris()
    {
        QFETCH(QJsonArray, servers);
        QFETCH(QString, stun);
        QFETCH(QStringList, turns);
        QList<IceServer> list;
        for (const QJsonValue &v : servers)
            list.append(IceServer::fromJson(v.toObject()));
        QCOMPARE(GstWebRtcEngine::stunServerUri(list), stun);
        QCOMPARE(GstWebRtcEngine::turnServerUris(list), turns);
    }

    // ---- two webrtcbin peers on loopback ----------------------------------

    void loopbackVoiceCall()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        QVERIFY(static_cast<GstPeerConnection *>(caller.get())->localAddressesApplied());
        CandidateRelay relay(caller.get(), callee.get());
        QSignalSpy calleeTracks(callee.get(), &PeerConnection::remoteTrackAdded);
        LocalMediaStream callerMedia;
        connectPair(*caller, *callee, relay, &callerMedia);
        if (QTest::currentTestFailed())
            return;

        // Opus both ways.
        QTRY_VERIFY_WITH_TIMEOUT(caller->rtpCounters().audioReceived > 25 && callee->rtpCounters().audioReceived > 25,
                                 15000);
        QVERIFY(caller->rtpCounters().audioSent > 0 && callee->rtpCounters().audioSent > 0);
        QVERIFY(calleeTracks.count() >= 1);
        QCOMPARE(calleeTracks.first().first().value<RemoteTrack *>()->kind(), MediaKind::Audio);

        // Each candidate names its m-line and the mid of that transceiver;
        // only the loopback address was used.
        const QList<IceCandidate> all = relay.fromA + relay.fromB;
        QVERIFY(!all.isEmpty());
        const QStringList mids{caller->transceivers().first().mid, callee->transceivers().first().mid};
        for (const IceCandidate &c : all) {
            QVERIFY2(c.sdpMLineIndex.has_value() && *c.sdpMLineIndex >= 0, qPrintable(c.candidate));
            QVERIFY2(!c.sdpMid.isEmpty(), qPrintable(c.candidate));
            QVERIFY2(c.candidate.contains(QStringLiteral(" 127.0.0.1 ")), qPrintable(c.candidate));
        }
        QCOMPARE(relay.fromA.first().sdpMid, mids.first());

        // Mute sends silence: the sender keeps its packets flowing.
        callerMedia.audioTrack()->setEnabled(false);
        const quint64 before = callee->rtpCounters().audioReceived;
        QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > before + 10, 3000);
    }

    // A voice call has no video m-line. A share started after connection
    // (here by the callee) asks for a new negotiation; its offer, with no
    // ICE restart, adds the m-line and the picture reaches the other side
    // while the voice goes on.
    void videoLaterRenegotiates()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        connectPair(*caller, *callee, relay);
        if (QTest::currentTestFailed())
            return;
        for (const TransceiverInfo &t : callee->transceivers())
            QCOMPARE(t.kind, MediaKind::Audio);
        CaptureRequest share;
        share.video = CaptureSpec::testPattern();
        share.video->size = QSize(320, 240);
        LocalMediaStream stream = await(engine.openCapture(share));
        QSignalSpy needed(callee.get(), &PeerConnection::negotiationNeeded);
        QVERIFY(callee->addTrack(stream.videoTrack()) >= 0);
        QTRY_COMPARE(needed.count(), 1);
        const auto *gstCallee = static_cast<GstPeerConnection *>(callee.get());
        const quint64 session = gstCallee->iceSession();
        const SessionDescription offer = await(callee->createOffer(OfferOptions{true, true}));
        QVERIFY(offer.sdp.contains(QStringLiteral("m=video")));
        await(callee->setLocalDescription(offer));
        await(caller->setRemoteDescription(offer));
        const SessionDescription answer = await(caller->createAnswer(OfferOptions{true, true}));
        await(caller->setLocalDescription(answer));
        await(callee->setRemoteDescription(answer));
        QCOMPARE(gstCallee->iceSession(), session);
        QCOMPARE(static_cast<GstPeerConnection *>(caller.get())->iceSession(), quint64(1));
        QTRY_VERIFY_WITH_TIMEOUT(caller->rtpCounters().videoReceived > 5, 8000);
        RemoteTrack *remote = nullptr;
        for (RemoteTrack *t : caller->remoteTracks())
            if (t->kind() == MediaKind::Video)
                remote = t;
        QVERIFY(remote && remote->frames());
        QTRY_VERIFY_WITH_TIMEOUT(remote->frames()->frameCount() > 0, 8000);
        QCOMPARE(remote->frames()->latest().size, QSize(320, 240));
        const quint64 voice = caller->rtpCounters().audioReceived;
        QTRY_VERIFY_WITH_TIMEOUT(caller->rtpCounters().audioReceived > voice + 10, 3000);
    }

    // A share takes the camera's place on the same sender: the far side
    // gets frames of the shared area's size, then the camera's again when
    // it comes back, and nothing when the sender is left without a track.
    void screenShareReplacesTheCamera()
    {
        REQUIRE_GST();
        NEED_OR_SKIP(GstWebRtcEngine::missingElements(CaptureSpec::Origin::Screen).isEmpty(),
                     QStringLiteral("the screen capture element (ximagesrc)"));
        PrivateXServer x(QSize(640, 480));
        NEED_OR_SKIP(!x.display().isEmpty(), QStringLiteral("Xvfb"));
        const QByteArray oldDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", x.display().toUtf8());
        auto restoreDisplay = qScopeGuard([&] { qputenv("DISPLAY", oldDisplay); });

        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        connectPair(*caller, *callee, relay, nullptr, true);
        if (QTest::currentTestFailed())
            return;
        const int video = videoTransceiver(*caller);
        QVERIFY(video >= 0);

        CaptureRequest cameraRequest;
        cameraRequest.video = CaptureSpec::testPattern();
        cameraRequest.video->size = QSize(320, 240);
        LocalMediaStream camera = await(engine.openCapture(cameraRequest));
        QVERIFY(caller->replaceTrack(video, camera.videoTrack()));
        QTRY_VERIFY_WITH_TIMEOUT(remoteVideo(*callee) && remoteVideo(*callee)->frameCount() > 0, 8000);
        QTRY_COMPARE_WITH_TIMEOUT(remoteVideo(*callee)->latest().size, QSize(320, 240), 8000);

        CaptureRequest shareRequest;
        shareRequest.video = CaptureSpec::screenShare(QStringLiteral("screen:0,0,400,300"));
        LocalMediaStream share = await(engine.openCapture(shareRequest));
        QVERIFY(share.videoTrack());
        QVERIFY(caller->replaceTrack(video, share.videoTrack()));
        QTRY_COMPARE_WITH_TIMEOUT(remoteVideo(*callee)->latest().size, QSize(400, 300), 8000);

        QVERIFY(caller->replaceTrack(video, camera.videoTrack()));
        QTRY_COMPARE_WITH_TIMEOUT(remoteVideo(*callee)->latest().size, QSize(320, 240), 8000);

        QVERIFY(caller->replaceTrack(video, nullptr));
        QTest::qWait(500);
        const quint64 settled = callee->rtpCounters().videoReceived;
        QTest::qWait(800);
        QCOMPARE(callee->rtpCounters().videoReceived, settled);
    }

    // Share ids that do not name a source are refused before anything opens.
    void screenShareRefusesBadSources()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        for (const QString &id :
             {QStringLiteral("screen:0,0,0,0"), QStringLiteral("file:/etc/passwd"), QStringLiteral("window:abc")}) {
            CaptureRequest request;
            request.video = CaptureSpec::screenShare(id);
            bool refused = false;
            try {
                await(engine.openCapture(request));
            } catch (const WebRtcError &) {
                refused = true;
            }
            QVERIFY2(refused, qPrintable(id));
        }
    }

    // A video call from the first offer: each side sends the stamped test
    // pattern at its own size; each far frame source gets frames of the
    // size sent, each sender's own track shows what it sends, and the stamp
    // survives encode and decode.
    // What an offer's m-lines say for fitting our transceivers to them.
    void offeredMedia_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QStringList>("media"); // kind:mid:payload type:extension ids
        const QString head = QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
        QTest::newRow("a browser's voice offer")
            << head
                   + "m=audio 9 UDP/TLS/RTP/SAVPF 121 63 9\r\na=mid:0\r\n"
                     "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                     "a=extmap:4/sendrecv urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                     "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
                     "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                     "a=rtpmap:121 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\na=rtpmap:9 G722/8000\r\n"
            << QStringList{"audio:0:121:4"};
        QTest::newRow("a browser's video line")
            << head
                   + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"
                     "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                     "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                     "a=extmap:13 urn:3gpp:video-orientation\r\na=rtpmap:96 VP8/90000\r\n"
            << QStringList{"video:1:96:"};
        QTest::newRow("video first, then audio")
            << head
                   + "m=video 9 UDP/TLS/RTP/SAVPF 98 122\r\na=mid:v\r\na=rtpmap:98 VP9/90000\r\n"
                     "a=rtpmap:122 VP8/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n"
                     "a=rtpmap:111 OPUS/48000/2\r\n"
            << QStringList{"video:v:122:", "audio:a:111:"};
        QTest::newRow("no codec of ours") << head
                                                 + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"
                                                   "a=rtpmap:0 PCMU/8000\r\n"
                                          << QStringList{"audio:0:-1:"};
        // Its index would shift every later m-line: not fitted.
        QTest::newRow("a data channel") << head
                                               + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                                                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                        << QStringList{};
        QTest::newRow("an extension id out of range")
            << head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=extmap:15 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
            << QStringList{"audio::-1:"};
    }
    void offeredMedia()
    {
        QFETCH(QString, sdp);
        QFETCH(QStringList, media);
        QStringList seen;
        for (const gstcall::OfferedMedia &m : gstcall::offeredMedia(sdp)) {
            QStringList ids;
            for (const auto &[id, uri] : m.extensions)
                ids.append(QString::number(id));
            seen.append(QStringLiteral("%1:%2:%3:%4")
                            .arg(m.kind == MediaKind::Audio ? "audio" : "video", m.mid)
                            .arg(m.payloadType)
                            .arg(ids.join(',')));
        }
        QCOMPARE(seen, media);
    }

    // The far end offers voice only (as a browser's voice call does) to a
    // peer that made its video transceiver before its microphone, as the
    // controller does: the answer has the offer's one m-line, sending and
    // receiving, in the offer's payload type.
    void answerFitsAVoiceOnlyOffer()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        QVERIFY(caller->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv) >= 0);
        SessionDescription offer = await(caller->createOffer(OfferOptions{true, false}));
        // Our own offers always carry video: cut it out, as a browser's has none.
        const qsizetype video = offer.sdp.indexOf(QStringLiteral("m=video"));
        if (video >= 0) {
            const qsizetype next = offer.sdp.indexOf(QStringLiteral("m="), video + 2);
            offer.sdp.remove(video, next < 0 ? offer.sdp.size() - video : next - video);
        }
        offer.sdp.replace(QRegularExpression(QStringLiteral("a=group:BUNDLE [^\r\n]*")),
                          QStringLiteral("a=group:BUNDLE ") + gstcall::offeredMedia(offer.sdp).value(0).mid);
        QCOMPARE(gstcall::offeredMedia(offer.sdp).size(), 1);

        QVERIFY(callee->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv) >= 0);
        CaptureRequest tone;
        tone.audio = CaptureSpec::testTone();
        LocalMediaStream stream = await(engine.openCapture(tone));
        QVERIFY(callee->addTrack(stream.audioTrack()) >= 0);
        await(callee->setRemoteDescription(offer));
        const SessionDescription answer = await(callee->createAnswer(OfferOptions{true, false}));
        await(callee->setLocalDescription(answer));
        const QList<gstcall::OfferedMedia> lines = gstcall::offeredMedia(answer.sdp);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].kind, MediaKind::Audio);
        QCOMPARE(lines[0].payloadType, gstcall::kOpusPayloadType);
        QVERIFY2(answer.sdp.contains(QStringLiteral("a=sendrecv")), qPrintable(answer.sdp));
        QVERIFY2(!answer.sdp.contains(QStringLiteral("m=audio 0 ")), qPrintable(answer.sdp));
        stream.stop();
    }

    // An offer in payload types of its own (a browser's may be anything)
    // with the mid header extension: the answer keeps both, and the
    // microphone's packets go out in the offered type.
    void answerKeepsOfferedPayloadTypes()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        QVERIFY(caller->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv) >= 0);
        QVERIFY(caller->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv) >= 0);
        SessionDescription offer = await(caller->createOffer(OfferOptions{true, true}));
        offer.sdp.replace(QRegularExpression(QStringLiteral("\\b111\\b")), QStringLiteral("121"));
        offer.sdp.replace(QRegularExpression(QStringLiteral("(m=video \\S+ \\S+ |a=rtpmap:|a=rtcp-fb:|a=fmtp:)96\\b")),
                          QStringLiteral("\\1122"));
        int at = 0;
        for (const char *mid : {"m=audio", "m=video"}) {
            at = offer.sdp.indexOf(QLatin1String(mid), at);
            QVERIFY(at >= 0);
            at = offer.sdp.indexOf(QLatin1Char('\n'), at) + 1;
            offer.sdp.insert(at, QStringLiteral("a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"));
        }
        CaptureRequest tone;
        tone.audio = CaptureSpec::testTone();
        LocalMediaStream stream = await(engine.openCapture(tone));
        QVERIFY(callee->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv) >= 0);
        QVERIFY(callee->addTrack(stream.audioTrack()) >= 0);
        await(callee->setRemoteDescription(offer));
        const SessionDescription answer = await(callee->createAnswer(OfferOptions{true, true}));
        await(callee->setLocalDescription(answer));
        for (const QString &line :
             {QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 121"), QStringLiteral("a=rtpmap:121 OPUS/48000/2"),
              QStringLiteral("a=rtpmap:122 VP8/90000"),
              QStringLiteral("a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid")})
            QVERIFY2(answer.sdp.contains(line, Qt::CaseInsensitive), qPrintable(line + "\n" + answer.sdp));
        QVERIFY2(answer.sdp.indexOf(QStringLiteral("m=audio")) < answer.sdp.indexOf(QStringLiteral("m=video")),
                 qPrintable(answer.sdp));
        stream.stop();
    }

    // A browser's offer proposes the MID header extension on every m-line,
    // in either order. Where the answer agrees to it, every packet we send
    // names its m-line's MID on the wire (a browser binds media to its
    // receiver by it). Of what we receive, only video is asked for again
    // when lost: a voice stream that asked for its late packets sent early
    // reports without receiver reports, which kept the full ones from going.
    void agreedMidAndRetransmissionPerMline_data()
    {
        QTest::addColumn<QStringList>("order");
        QTest::newRow("voice") << QStringList{"audio"};
        QTest::newRow("video, audio first") << QStringList{"audio", "video"};
        QTest::newRow("video, video first") << QStringList{"video", "audio"};
    }
    void agreedMidAndRetransmissionPerMline()
    {
        QFETCH(QStringList, order);
        REQUIRE_GST();
        constexpr int kMidId = 3;
        const QString midUri = QStringLiteral("urn:ietf:params:rtp-hdrext:sdes:mid");
        ElementWatch wire("nicesink", kMidId);
        ElementWatch jitterbuffers("rtpjitterbuffer");
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        const bool video = order.contains(QStringLiteral("video"));
        CaptureRequest request;
        request.audio = CaptureSpec::testTone();
        if (video)
            request.video = CaptureSpec::testPattern();
        LocalMediaStream callerMedia = await(engine.openCapture(request));
        LocalMediaStream calleeMedia = await(engine.openCapture(request));
        for (const QString &kind : order) {
            const bool isVideo = kind == QLatin1String("video");
            const int id =
                caller->addTransceiver(isVideo ? MediaKind::Video : MediaKind::Audio, TransceiverDirection::SendRecv);
            QVERIFY(caller->replaceTrack(id, isVideo ? callerMedia.videoTrack() : callerMedia.audioTrack()));
        }
        const SessionDescription offer = await(caller->createOffer(OfferOptions{true, video}));
        await(caller->setLocalDescription(offer));
        SessionDescription proposed = offer;
        for (qsizetype at = proposed.sdp.indexOf(QLatin1String("\nm=")); at >= 0;
             at = proposed.sdp.indexOf(QLatin1String("\nm="), at + 1)) {
            const qsizetype end = proposed.sdp.indexOf(QLatin1Char('\n'), at + 1) + 1;
            proposed.sdp.insert(end, QStringLiteral("a=extmap:%1 %2\r\n").arg(kMidId).arg(midUri));
        }
        await(callee->setRemoteDescription(proposed));
        relay.flush(callee.get());
        QVERIFY(callee->addTrack(calleeMedia.audioTrack()) >= 0);
        if (video)
            QVERIFY(callee->addTrack(calleeMedia.videoTrack()) >= 0);
        const SessionDescription answer = await(callee->createAnswer(OfferOptions{true, video}));
        await(callee->setLocalDescription(answer));
        await(caller->setRemoteDescription(answer));
        relay.flush(caller.get());

        // The answer's m-lines: payload type and MID, each agreeing to the extension.
        QHash<int, QByteArray> midOf;
        QHash<int, bool> isVideo;
        const QStringList sections = answer.sdp.split(QStringLiteral("\nm="));
        QCOMPARE(sections.size(), order.size() + 1);
        for (qsizetype i = 1; i < sections.size(); ++i) {
            const QString &m = sections[i];
            QVERIFY2(m.startsWith(order[i - 1]), qPrintable(answer.sdp));
            QVERIFY2(m.contains(QStringLiteral("a=extmap:%1 %2").arg(kMidId).arg(midUri)), qPrintable(answer.sdp));
            static const QRegularExpression mid(QStringLiteral("a=mid:(\\S+)"));
            const int pt = m.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 3, 3).trimmed().toInt();
            midOf.insert(pt, mid.match(m).captured(1).toUtf8());
            isVideo.insert(pt, m.startsWith(QLatin1String("video")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(*caller) && isConnected(*callee), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            callee->rtpCounters().audioReceived > 50 && (!video || callee->rtpCounters().videoReceived > 20), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            caller->rtpCounters().audioReceived > 50 && (!video || caller->rtpCounters().videoReceived > 20), 15000);

        QHash<int, QHash<QByteArray, int>> sent;
        for (const ElementWatch::Seen &seen : wire.of(static_cast<GstPeerConnection *>(callee.get())->generation()))
            for (auto it = seen.mids.cbegin(); it != seen.mids.cend(); ++it)
                for (auto m = it.value().cbegin(); m != it.value().cend(); ++m)
                    sent[it.key()][m.key()] += m.value();
        for (auto it = midOf.cbegin(); it != midOf.cend(); ++it) {
            const QHash<QByteArray, int> &mids = sent.value(it.key());
            QStringList seen;
            for (auto m = mids.cbegin(); m != mids.cend(); ++m)
                seen << QStringLiteral("'%1' x%2").arg(QString::fromUtf8(m.key())).arg(m.value());
            QVERIFY2(mids.size() == 1 && mids.value(it.value()) > 20,
                     qPrintable(QStringLiteral("payload type %1, MID %2: %3")
                                    .arg(it.key())
                                    .arg(QString::fromUtf8(it.value()), seen.join(QStringLiteral(", ")))));
        }

        // The callee's jitterbuffers: the caller's offer numbered the same types.
        int checked = 0;
        for (const ElementWatch::Seen &seen :
             jitterbuffers.of(static_cast<GstPeerConnection *>(callee.get())->generation())) {
            if (!isVideo.contains(seen.firstPayloadType))
                continue;
            gboolean retransmission = FALSE;
            g_object_get(seen.element, "do-retransmission", &retransmission, nullptr);
            QVERIFY2(bool(retransmission) == isVideo.value(seen.firstPayloadType),
                     qPrintable(QStringLiteral("payload type %1").arg(seen.firstPayloadType)));
            ++checked;
        }
        QCOMPARE(checked, order.size());
        callerMedia.stop();
        calleeMedia.stop();
    }

    // webrtcbin names a sender's SSRC only from the caps its pad has seen,
    // and a browser drops media whose SSRC the description leaves out. A
    // session rebuilt for a restart (the far end's or ours) or for the
    // offer's m-line order gets the running microphone from the old one:
    // its description must still name the microphone's SSRC, and after a
    // restart the media flows again both ways.
    void descriptionsNameTheSendersSsrc_data()
    {
        QTest::addColumn<int>("shape");
        QTest::newRow("answer to the far end's restart") << 0;
        QTest::newRow("our own restart offer") << 1;
        QTest::newRow("answer rebuilt in the offer's order") << 2;
        // No capture has produced anything yet: a voice caller's offer goes
        // before its microphone opens, and a callee may answer right as its
        // capture starts. The SSRC is the sender's own from the start.
        QTest::newRow("first offer, before any capture") << 3;
        QTest::newRow("first answer, as the capture opens") << 4;
    }
    void descriptionsNameTheSendersSsrc()
    {
        REQUIRE_GST();
        QFETCH(int, shape);
        auto audioSsrc = [](const QString &sdp) {
            const qsizetype audio = sdp.indexOf(QStringLiteral("m=audio"));
            const qsizetype next = sdp.indexOf(QStringLiteral("m="), audio + 2);
            const QString section = audio < 0 ? QString() : sdp.mid(audio, next < 0 ? -1 : next - audio);
            return QRegularExpression(QStringLiteral("a=ssrc:(\\d+) ")).match(section).captured(1);
        };
        GstWebRtcEngine engine;
        auto callerPeer = engine.createPeerConnection(loopbackConfig());
        auto calleePeer = engine.createPeerConnection(loopbackConfig());
        PeerConnection &caller = *callerPeer;
        PeerConnection &callee = *calleePeer;
        if (shape == 3 || shape == 4) {
            QVERIFY(caller.addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv) >= 0);
            QElapsedTimer clock;
            clock.start();
            const SessionDescription offer = await(caller.createOffer(OfferOptions{true, false}));
            QVERIFY2(!audioSsrc(offer.sdp).isEmpty(), qPrintable(offer.sdp));
            // Nothing to wait for: the description is made at once.
            QVERIFY2(clock.elapsed() < 400, qPrintable(QString::number(clock.elapsed())));
            if (shape == 3)
                return;
            CaptureRequest tone;
            tone.audio = CaptureSpec::testTone();
            LocalMediaStream stream = await(engine.openCapture(tone));
            QVERIFY(callee.addTrack(stream.audioTrack()) >= 0);
            await(callee.setRemoteDescription(offer));
            const SessionDescription answer = await(callee.createAnswer(OfferOptions{true, false}));
            const QString ssrc = audioSsrc(answer.sdp);
            QVERIFY2(!ssrc.isEmpty(), qPrintable(answer.sdp));
            QVERIFY2(answer.sdp.contains(QStringLiteral("a=ssrc:%1 cname:").arg(ssrc)), qPrintable(answer.sdp));
            // The sender keeps its SSRC in the next description.
            await(callee.setLocalDescription(answer));
            await(caller.setLocalDescription(offer));
            await(caller.setRemoteDescription(answer));
            OfferOptions restart{true, false};
            restart.iceRestart = true;
            const SessionDescription again = await(callee.createOffer(restart));
            QCOMPARE(audioSsrc(again.sdp), ssrc);
            stream.stop();
            return;
        }
        if (shape == 2) {
            QVERIFY(caller.addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv) >= 0);
            const SessionDescription offer = await(caller.createOffer(OfferOptions{true, true}));
            QVERIFY(offer.sdp.indexOf(QStringLiteral("m=audio")) < offer.sdp.indexOf(QStringLiteral("m=video")));
            // The video transceiver first, as the controller makes it.
            QVERIFY(callee.addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv) >= 0);
            CaptureRequest tone;
            tone.audio = CaptureSpec::testTone();
            LocalMediaStream stream = await(engine.openCapture(tone));
            QVERIFY(callee.addTrack(stream.audioTrack()) >= 0);
            QTest::qWait(200); // the tone runs (held) on the first session
            await(callee.setRemoteDescription(offer));
            const SessionDescription answer = await(callee.createAnswer(OfferOptions{true, true}));
            QVERIFY2(!audioSsrc(answer.sdp).isEmpty(), qPrintable(answer.sdp));
            stream.stop();
            return;
        }
        CandidateRelay relay(&caller, &callee);
        connectPair(caller, callee, relay);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(caller.rtpCounters().audioReceived > 25 && callee.rtpCounters().audioReceived > 25,
                                 8000);
        OfferOptions restart{true, false};
        restart.iceRestart = true;
        const SessionDescription offer = await(caller.createOffer(restart));
        await(caller.setLocalDescription(offer));
        await(callee.setRemoteDescription(offer));
        relay.flush(&callee);
        const SessionDescription answer = await(callee.createAnswer(OfferOptions{true, false}));
        QVERIFY2(!audioSsrc((shape == 0 ? answer : offer).sdp).isEmpty(),
                 qPrintable((shape == 0 ? answer : offer).sdp));
        await(callee.setLocalDescription(answer));
        await(caller.setRemoteDescription(answer));
        relay.flush(&caller);
        const RtpCounters callerBefore = caller.rtpCounters();
        const RtpCounters calleeBefore = callee.rtpCounters();
        QTRY_VERIFY_WITH_TIMEOUT(caller.rtpCounters().audioReceived > callerBefore.audioReceived + 25
                                     && callee.rtpCounters().audioReceived > calleeBefore.audioReceived + 25,
                                 10000);
        caller.close();
        callee.close();
    }

    void loopbackVideoBothWays()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        auto media = [&](QSize size) {
            CaptureRequest request;
            request.audio = CaptureSpec::testTone();
            request.video = CaptureSpec::testPattern();
            request.video->size = size;
            request.video->stampFrames = true;
            return await(engine.openCapture(request));
        };
        const QSize callerSize(640, 480), calleeSize(544, 304);
        LocalMediaStream callerMedia = media(callerSize);
        QVERIFY(callerMedia.videoTrack() && callerMedia.videoTrack()->frames());
        QVERIFY(!callerMedia.audioTrack()->frames());
        QVERIFY(caller->addTrack(callerMedia.audioTrack()) >= 0);
        QVERIFY(caller->addTrack(callerMedia.videoTrack()) >= 0);
        const SessionDescription offer = await(caller->createOffer(OfferOptions{true, true}));
        await(caller->setLocalDescription(offer));
        LocalMediaStream calleeMedia = media(calleeSize);
        await(callee->setRemoteDescription(offer));
        relay.flush(callee.get());
        QVERIFY(callee->addTrack(calleeMedia.audioTrack()) >= 0);
        QVERIFY(callee->addTrack(calleeMedia.videoTrack()) >= 0);
        const SessionDescription answer = await(callee->createAnswer(OfferOptions{true, true}));
        await(callee->setLocalDescription(answer));
        await(caller->setRemoteDescription(answer));
        relay.flush(caller.get());
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(*caller) && isConnected(*callee), 10000);

        QTRY_VERIFY_WITH_TIMEOUT(remoteVideo(*callee) && remoteVideo(*callee)->frameCount() > 3, 8000);
        QTRY_VERIFY_WITH_TIMEOUT(remoteVideo(*caller) && remoteVideo(*caller)->frameCount() > 3, 8000);
        QCOMPARE(remoteVideo(*callee)->latest().size, callerSize);
        QCOMPARE(remoteVideo(*caller)->latest().size, calleeSize);
        QTRY_VERIFY_WITH_TIMEOUT(callerMedia.videoTrack()->frames()->frameCount() > 3, 15000);
        QCOMPARE(callerMedia.videoTrack()->frames()->latest().size, callerSize);
        QCOMPARE(calleeMedia.videoTrack()->frames()->latest().size, calleeSize);

        // The stamp is a recent time of this machine's clock, in both
        // directions (a misread stamp lands anywhere in 49 days).
        for (VideoFrameSource *far : {remoteVideo(*callee), remoteVideo(*caller)}) {
            const std::optional<quint32> stamp = frameStampMs(far->latest());
            QVERIFY(stamp);
            const quint32 age = monotonicStampMs() - *stamp;
            QVERIFY2(age < 5000, qPrintable(QString::number(age)));
        }

        // A disabled camera stops both the far frames and its own preview.
        calleeMedia.videoTrack()->setEnabled(false);
        QTest::qWait(300);
        const int farBefore = remoteVideo(*caller)->frameCount();
        const int ownBefore = calleeMedia.videoTrack()->frames()->frameCount();
        QTest::qWait(500);
        QCOMPARE(remoteVideo(*caller)->frameCount(), farBefore);
        QCOMPARE(calleeMedia.videoTrack()->frames()->frameCount(), ownBefore);
        QVERIFY(remoteVideo(*callee)->frameCount() > 0);
    }

    // Closing stops everything of the call: no pipeline left, no thread
    // left, pending operations fail instead of hanging, late callbacks are dropped.
    void closeLeavesNothingBehind()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto runCall = [&] {
            auto caller = engine.createPeerConnection(loopbackConfig());
            auto callee = engine.createPeerConnection(loopbackConfig());
            CandidateRelay relay(caller.get(), callee.get());
            connectPair(*caller, *callee, relay);
            QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > 5, 15000);
            caller->close();
            callee->close();
        };
        runCall(); // warms GStreamer's process-wide threads (clock, registry)
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(GstWebRtcEngine::livePipelines(), 0);
        g_thread_pool_stop_unused_threads();
        QTest::qWait(100);
        const int baseline = processThreads();

        runCall();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(GstWebRtcEngine::livePipelines(), 0);
        g_thread_pool_stop_unused_threads();
        QTRY_VERIFY_WITH_TIMEOUT(processThreads() <= baseline, 3000);

        // An operation waiting when the call closes fails; signals stop.
        auto peer = engine.createPeerConnection(loopbackConfig());
        QSignalSpy states(peer.get(), &PeerConnection::iceConnectionStateChanged);
        QSignalSpy candidates(peer.get(), &PeerConnection::localCandidate);
        peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
        bool failed = false;
        auto pending = [&]() -> QCoro::Task<void> {
            try {
                co_await peer->createOffer(OfferOptions{});
            } catch (const WebRtcError &) {
                failed = true;
            }
        }();
        peer->close();
        QTRY_VERIFY(failed);
        QTest::qWait(200);
        QCOMPARE(candidates.count(), 0);
        QCOMPARE(GstWebRtcEngine::livePipelines(), 0);

        // A callback of the closed call posted from a streaming thread is
        // dropped; one of a live call runs on the Qt thread.
        auto live = engine.createPeerConnection(loopbackConfig());
        const quint64 closedGeneration = static_cast<GstPeerConnection *>(peer.get())->generation();
        const quint64 liveGeneration = static_cast<GstPeerConnection *>(live.get())->generation();
        int ranClosed = 0, ranLive = 0;
        QThread *qtThread = QThread::currentThread();
        bool onQtThread = false;
        std::thread streaming([&] {
            GstWebRtcEngine::postToCall(closedGeneration, [&](GstPeerConnection &) { ++ranClosed; });
            GstWebRtcEngine::postToCall(liveGeneration, [&](GstPeerConnection &) {
                ++ranLive;
                onQtThread = QThread::currentThread() == qtThread;
            });
        });
        streaming.join();
        QTRY_COMPARE(ranLive, 1);
        QVERIFY(onQtThread);
        QCOMPARE(ranClosed, 0);
    }

    // ---- a peer that vanished ------------------------------------------

    // The watchdog over inbound packets, sampled at chosen times.
    void inboundWatchdog_data()
    {
        // Packets seen by each 500 ms sample; -1: rearm(), -2: rearmExpectingMedia().
        QTest::addColumn<QList<int>>("packets");
        QTest::addColumn<QString>("events"); // "s" silent, "r" resumed, per sample
        QTest::newRow("never received: never silent") << QList<int>{0, 0, 0, 0, 0, 0, 0, 0} << "";
        QTest::newRow("flowing: quiet") << QList<int>{5, 10, 15, 20, 25, 30} << "";
        QTest::newRow("stops: silent at the limit, once") << QList<int>{5, 10, 10, 10, 10, 10, 10, 10} << "s";
        QTest::newRow("a pause shorter than the limit") << QList<int>{5, 5, 5, 5, 9, 9, 9, 12} << "";
        QTest::newRow("comes back") << QList<int>{5, 5, 5, 5, 5, 6, 6, 6, 6, 6} << "srs";
        // A restarted session: quiet again without a "resumed", and armed
        // only by the new session's first packet.
        QTest::newRow("rearmed for a new session")
            << QList<int>{5, 5, 5, 5, 5, -1, 5, 5, 5, 5, 5, 8, 8, 8, 8, 8} << "ss";
        // A restart of a call that had media: a new session that connects
        // and brings none reads as silent at the limit, counted from the
        // restart; one that brings media stays quiet.
        QTest::newRow("restarted, no media after it") << QList<int>{5, 10, -2, 10, 10, 10, 10, 10} << "s";
        QTest::newRow("restarted, media again") << QList<int>{5, 10, -2, 10, 12, 14, 16, 18} << "";
    }
    void inboundWatchdog()
    {
        QFETCH(QList<int>, packets);
        QFETCH(QString, events);
        quint64 count = 0;
        InboundRtpWatchdog dog([&count] { return count; }, std::chrono::milliseconds(2000));
        QString seen;
        connect(&dog, &InboundRtpWatchdog::wentSilent, this, [&] { seen += 's'; });
        connect(&dog, &InboundRtpWatchdog::resumed, this, [&] { seen += 'r'; });
        for (int i = 0; i < packets.size(); ++i) {
            if (packets[i] == -2) {
                dog.rearmExpectingMedia();
                QVERIFY(!dog.silent());
                continue;
            }
            if (packets[i] < 0) {
                dog.rearm();
                QVERIFY(!dog.silent());
                continue;
            }
            count = quint64(packets[i]);
            dog.sample(i * 500);
        }
        QCOMPARE(seen, events);
        QCOMPARE(dog.silent(), events.endsWith('s'));
    }

    // With the engine's default limit a path that went away reads as
    // dropped within 5 s (the sample period included), so the call says
    // "Reconnecting…" by then, and as back at the first sample that sees
    // packets again.
    void inboundWatchdogDefaultLimitTellsWithinFiveSeconds()
    {
        quint64 count = 0;
        InboundRtpWatchdog dog([&count] { return count; }, PeerConfig().inboundSilenceLimit);
        QSignalSpy resumed(&dog, &InboundRtpWatchdog::resumed);
        constexpr qint64 kPeriod = 500;
        constexpr qint64 kLastSeen = 2000; // the last sample that saw packets
        for (qint64 now = 0; now <= kLastSeen; now += kPeriod) {
            count += 10;
            dog.sample(now);
        }
        qint64 silentAt = -1;
        for (qint64 now = kLastSeen + kPeriod; now <= 30000 && silentAt < 0; now += kPeriod) {
            dog.sample(now);
            if (dog.silent())
                silentAt = now;
        }
        QVERIFY(silentAt > 0);
        // The path may have gone just after the sample before that one.
        const qint64 gone = kLastSeen - kPeriod;
        QVERIFY2(silentAt - gone <= 5000, qPrintable(QString::number(silentAt - gone)));
        count += 1;
        dog.sample(silentAt + kPeriod);
        QVERIFY(!dog.silent());
        QCOMPARE(resumed.count(), 1);
    }

    // A call reads as dropped until the watchdog has seen packets again, so
    // while silent it looks far more often than its period: a path that
    // comes back is told back within tens of milliseconds, not half a second.
    void inboundWatchdogListensCloselyWhileSilent()
    {
        quint64 count = 10;
        InboundRtpWatchdog dog([&count] { return count; }, std::chrono::milliseconds(2000));
        dog.start(std::chrono::milliseconds(500));
        QCOMPARE(dog.period(), std::chrono::milliseconds(500));
        dog.sample(0);
        dog.sample(2500);
        QVERIFY(dog.silent());
        QVERIFY(dog.period() <= std::chrono::milliseconds(50));
        QSignalSpy resumed(&dog, &InboundRtpWatchdog::resumed);
        count += 1;
        QVERIFY(resumed.wait(2000));
        QCOMPARE(dog.period(), std::chrono::milliseconds(500));
        dog.stop();
    }

    // Told the time of the last packet, the watchdog calls the path silent
    // at that time plus the limit, not at the first sample a full limit
    // after the sample that saw the packet (up to a period later); between
    // its samples the timed watch wakes for that moment, and once silent it
    // tells the first packet back at once.
    void inboundWatchdogTellsAtTheLimitFromTheLastPacket()
    {
        quint64 count = 0;
        qint64 lastAt = -1;
        const auto limit = std::chrono::milliseconds(300);
        InboundRtpWatchdog sampled([&count] { return count; }, limit, nullptr, [&lastAt] { return lastAt; });
        count = 1;
        lastAt = 1100;
        sampled.sample(1500);
        QCOMPARE(sampled.dueMs(), 1400);
        sampled.sample(1399);
        QVERIFY(!sampled.silent());
        sampled.sample(1400);
        QVERIFY(sampled.silent());
        QCOMPARE(sampled.dueMs(), -1);

        InboundRtpWatchdog timed([&count] { return count; }, limit, nullptr, [&lastAt] { return lastAt; });
        QSignalSpy silent(&timed, &InboundRtpWatchdog::wentSilent);
        timed.start(std::chrono::seconds(5));
        count = 2;
        lastAt = InboundRtpWatchdog::clockMs() - 100;
        timed.sample(InboundRtpWatchdog::clockMs());
        QVERIFY(silent.wait(4000));
        const qint64 late = InboundRtpWatchdog::clockMs() - (lastAt + limit.count());
        QVERIFY2(late >= 0 && late < 1500, qPrintable(QString::number(late)));
        // While silent it looks often: a packet back is told at once, not
        // at the next of the samples 5 s apart.
        QSignalSpy resumed(&timed, &InboundRtpWatchdog::resumed);
        QElapsedTimer back;
        back.start();
        count = 3;
        lastAt = InboundRtpWatchdog::clockMs();
        QVERIFY(resumed.wait(4000));
        QVERIFY2(back.elapsed() < 1000, qPrintable(QString::number(back.elapsed())));
    }

    // webrtcbin keeps saying "connected" when the other side's pipeline
    // stops: the watchdog reports "disconnected" within its limit.
    void vanishedPeerReadsAsDisconnected()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        PeerConfig config = loopbackConfig();
        config.inboundSilenceLimit = std::chrono::milliseconds(1500);
        auto caller = engine.createPeerConnection(config);
        auto callee = engine.createPeerConnection(config);
        CandidateRelay relay(caller.get(), callee.get());
        connectPair(*caller, *callee, relay);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > 25, 15000);
        QSignalSpy peerStates(callee.get(), &PeerConnection::connectionStateChanged);
        QSignalSpy iceStates(callee.get(), &PeerConnection::iceConnectionStateChanged);

        QElapsedTimer clock;
        clock.start();
        const quint64 atClose = callee->rtpCounters().audioReceived;
        caller->close();
        // Limit, one sample period, and room for a loaded machine.
        QTRY_VERIFY2_WITH_TIMEOUT(callee->connectionState() == PeerConnectionState::Disconnected,
                                  qPrintable(toString(callee->connectionState()) + QStringLiteral(" / ")
                                             + toString(callee->iceConnectionState()) + QStringLiteral(" rtp in ")
                                             + QString::number(callee->rtpCounters().audioReceived)
                                             + QStringLiteral(" at close ") + QString::number(atClose)),
                                  6000);
        // The last packet may have been seen up to one 500 ms sample before the close.
        QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(callee->iceConnectionState() == IceConnectionState::Disconnected,
                 qPrintable(toString(callee->iceConnectionState())));
        QVERIFY(!peerStates.isEmpty());
        QVERIFY(peerStates.last().first().value<PeerConnectionState>() == PeerConnectionState::Disconnected);
        QVERIFY(!iceStates.isEmpty());
        QVERIFY(iceStates.last().first().value<IceConnectionState>() == IceConnectionState::Disconnected);
        callee->close();
        QVERIFY(callee->connectionState() == PeerConnectionState::Closed);
    }

    // A speaker that stalled leaves voice queued in the jitterbuffer, played
    // on after the network went quiet: the silence is still counted from
    // the last packet that arrived, not from the last one played.
    void silenceCountsFromArrivalNotPlayback()
    {
        REQUIRE_GST();
        NEED_OR_SKIP(GstWebRtcEngine::missingElements(CaptureSpec::Origin::Device).isEmpty(),
                     QStringLiteral("pulsesrc or pulsesink"));
        PulseDaemon pulse;
        QString why;
        NEED_OR_SKIP(pulse.start(&why), QStringLiteral("PulseAudio: ") + why);
        GstWebRtcEngine engine;
        QVERIFY(engine.selectAudioOutput(QStringLiteral("voice_test_sink")));
        QVERIFY(engine.selectAudioInput(QStringLiteral("voice_test_source")));
        constexpr std::chrono::milliseconds kLimit(1500);
        PeerConfig callerConfig = loopbackConfig();
        callerConfig.audioOutput.kind = AudioOutputSpec::Kind::Device;
        callerConfig.inboundSilenceLimit = kLimit;
        PeerConfig calleeConfig = loopbackConfig();
        calleeConfig.inboundSilenceLimit = kLimit;
        auto caller = engine.createPeerConnection(callerConfig);
        auto callee = engine.createPeerConnection(calleeConfig);
        CandidateRelay relay(caller.get(), callee.get());
        QList<LocalMediaStream> media;
        connectMicrophoneCall(engine, *caller, *callee, relay, &media);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(caller->receivedAudioLevel().value_or(kSilence) > kHeard, 15000);

        // Over a second of the far end's voice queues up behind the sink,
        // within the limit.
        const auto suspend = [](bool on) {
            return QProcess::execute(QStringLiteral("pactl"),
                                     {QStringLiteral("suspend-sink"), QStringLiteral("voice_test_sink"),
                                      on ? QStringLiteral("1") : QStringLiteral("0")});
        };
        QCOMPARE(suspend(true), 0);
        QTest::qWait(300);
        const quint64 stalledAt = caller->rtpCounters().audioReceived;
        QTest::qWait(1200);
        const quint64 stalled = caller->rtpCounters().audioReceived - stalledAt;
        QCOMPARE(suspend(false), 0);
        // 60 packets came meanwhile; the sink took hardly any of them.
        QVERIFY2(stalled < 20, qPrintable(QString::number(stalled)));
        QTest::qWait(500);
        QVERIFY(caller->connectionState() == PeerConnectionState::Connected);

        QElapsedTimer clock;
        clock.start();
        // The far end goes away: only the watchdog tells it.
        callee->close();
        QTRY_VERIFY_WITH_TIMEOUT(caller->connectionState() == PeerConnectionState::Disconnected, 8000);
        // The limit and a loaded machine's delay; counted from playback, the
        // queued voice would add over a second.
        QVERIFY2(clock.elapsed() <= kLimit.count() + 700, qPrintable(QString::number(clock.elapsed())));
        caller->close();
        engine.selectAudioOutput({});
        engine.selectAudioInput({});
    }

    // A cut that outlasts the silence limit loses both ICE sessions: with
    // the network back the call stays down, until ICE restarts and the
    // call renegotiates; then voice and video reach the tracks the app
    // already held, with no new track announced. A restart made behind
    // the cut connects once the network is back.
    void restartAfterTransportCut_data()
    {
        QTest::addColumn<bool>("byFile");
        QTest::addColumn<int>("restartRow");
        // Who calls restartIce(); an engine left out restarts on the
        // iceRestart offer it makes or receives.
        QTest::addColumn<bool>("callerCalls");
        QTest::addColumn<bool>("calleeCalls");
        QTest::newRow("cut on both peers, both restart after it") << false << int(Restart::AfterCut) << true << true;
        QTest::newRow("cut by the file, both restart during it") << true << int(Restart::DuringCut) << true << true;
        QTest::newRow("only the caller calls restartIce") << false << int(Restart::AfterCut) << true << false;
        QTest::newRow("only the restart offer") << false << int(Restart::AfterCut) << false << false;
        QTest::newRow("cut on both peers, no restart") << false << int(Restart::None) << false << false;
    }

    void restartAfterTransportCut()
    {
        REQUIRE_GST();
        QFETCH(bool, byFile);
        QFETCH(int, restartRow);
        QFETCH(bool, callerCalls);
        QFETCH(bool, calleeCalls);
        const auto restart = Restart(restartRow);
        GstWebRtcEngine engine;
        const int pipelinesBefore = GstWebRtcEngine::livePipelines();
        PeerConfig config = loopbackConfig();
        config.inboundSilenceLimit = std::chrono::milliseconds(1500);
        auto callerPeer = engine.createPeerConnection(config);
        auto calleePeer = engine.createPeerConnection(config);
        auto *caller = static_cast<GstPeerConnection *>(callerPeer.get());
        auto *callee = static_cast<GstPeerConnection *>(calleePeer.get());
        CandidateRelay relay(caller, callee);
        QSignalSpy calleeTracks(callee, &PeerConnection::remoteTrackAdded);
        connectPair(*caller, *callee, relay, nullptr, true);
        if (QTest::currentTestFailed())
            return;
        CaptureRequest camera;
        camera.video = CaptureSpec::testPattern();
        camera.video->size = QSize(320, 240);
        LocalMediaStream cameraStream = await(engine.openCapture(camera));
        QVERIFY(caller->replaceTrack(videoTransceiver(*caller), cameraStream.videoTrack()));
        QTRY_VERIFY_WITH_TIMEOUT(caller->rtpCounters().audioReceived > 25 && callee->rtpCounters().audioReceived > 25
                                     && callee->rtpCounters().videoReceived > 5,
                                 8000);
        RemoteTrack *remoteVideo = nullptr;
        for (RemoteTrack *t : callee->remoteTracks())
            if (t->kind() == MediaKind::Video)
                remoteVideo = t;
        QVERIFY(remoteVideo && remoteVideo->frames());
        const QList<RemoteTrack *> heldTracks = callee->remoteTracks();
        const int announced = calleeTracks.count();

        if (byFile) {
            QFile cut(m_cutFile);
            QVERIFY(cut.open(QIODevice::WriteOnly));
        } else {
            caller->setTransportCut(true);
            callee->setTransportCut(true);
        }
        QTRY_VERIFY_WITH_TIMEOUT(caller->transportCut() && callee->transportCut(), 1000);
        QTRY_VERIFY2_WITH_TIMEOUT(
            caller->connectionState() == PeerConnectionState::Failed
                && callee->connectionState() == PeerConnectionState::Failed,
            qPrintable(toString(caller->connectionState()) + QLatin1Char('/') + toString(callee->connectionState())),
            6000);
        const RtpCounters callerAtCut = caller->rtpCounters();
        const RtpCounters calleeAtCut = callee->rtpCounters();

        auto restartBoth = [&] {
            if (callerCalls)
                QVERIFY(caller->restartIce());
            if (calleeCalls)
                QVERIFY(callee->restartIce());
            negotiate(*caller, *callee, relay, true);
            QCOMPARE(caller->iceSession(), quint64(2));
            QCOMPARE(callee->iceSession(), quint64(2));
        };
        if (restart == Restart::DuringCut) {
            restartBoth();
            // Past the silence limit: the new sessions, which brought no
            // media yet, read as dropped again, as in a long cut.
            QTest::qWait(2000);
            QVERIFY(!isConnected(*caller) && !isConnected(*callee));
        }
        QElapsedTimer clock;
        clock.start();
        if (byFile)
            QVERIFY(QFile::remove(m_cutFile));
        else {
            caller->setTransportCut(false);
            callee->setTransportCut(false);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!caller->transportCut() && !callee->transportCut(), 1000);
        if (restart == Restart::None) {
            QTest::qWait(2500);
            QVERIFY(!isConnected(*caller) && !isConnected(*callee));
            QCOMPARE(callee->rtpCounters().audioReceived, calleeAtCut.audioReceived);
            QCOMPARE(caller->rtpCounters().audioReceived, callerAtCut.audioReceived);
        } else {
            if (restart == Restart::AfterCut)
                restartBoth();
            QTRY_VERIFY_WITH_TIMEOUT(isConnected(*caller) && isConnected(*callee), 10000);
            qInfo() << "connected again" << clock.elapsed() << "ms after the network came back";
            QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > calleeAtCut.audioReceived + 25
                                         && caller->rtpCounters().audioReceived > callerAtCut.audioReceived + 25
                                         && callee->rtpCounters().videoReceived > calleeAtCut.videoReceived + 5,
                                     8000);
            QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(kSilence) > kHeard, 3000);
            const int frames = remoteVideo->frames()->frameCount();
            QTRY_VERIFY_WITH_TIMEOUT(remoteVideo->frames()->frameCount() > frames + 3, 8000);
            QCOMPARE(remoteVideo->frames()->latest().size, QSize(320, 240));
            QCOMPARE(callee->remoteTracks(), heldTracks);
            QCOMPARE(calleeTracks.count(), announced);
        }
        caller->close();
        callee->close();
        QTRY_COMPARE(GstWebRtcEngine::livePipelines(), pipelinesBefore);
    }

    // A call presents a certificate of its own, and its descriptions name
    // that certificate's own fingerprint (webrtcbin's hash takes the key in
    // too): a browser checks it against the certificate it gets, and
    // handshakes again after a restart only when the fingerprint changes.
    void sessionsPresentTheirOwnCertificate()
    {
        REQUIRE_GST();
        const gstcall::DtlsIdentity identity = gstcall::freshDtlsIdentity();
        const QList<QSslCertificate> certs = QSslCertificate::fromData(identity.pem, QSsl::Pem);
        QCOMPARE(certs.size(), 1);
        QCOMPARE(QString::fromLatin1(certs[0].digest(QCryptographicHash::Sha256).toHex(':').toUpper()),
                 identity.fingerprint);
        QVERIFY(identity.pem.contains("PRIVATE KEY"));
        QVERIFY(gstcall::freshDtlsIdentity().fingerprint != identity.fingerprint);

        GstWebRtcEngine engine;
        auto peer = engine.createPeerConnection(loopbackConfig());
        QVERIFY(peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv) >= 0);
        auto fingerprintOf = [](const QString &sdp) {
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral("a=fingerprint:sha-256 ([0-9A-F:]{95})\r?\n")).match(sdp);
            return m.hasMatch() ? m.captured(1) : QString();
        };
        const SessionDescription first = await(peer->createOffer(OfferOptions{true, false}));
        await(peer->setLocalDescription(first));
        QVERIFY(peer->restartIce());
        const SessionDescription second = await(peer->createOffer(OfferOptions{true, false}));
        QVERIFY2(!fingerprintOf(first.sdp).isEmpty(), qPrintable(first.sdp));
        QVERIFY2(!fingerprintOf(second.sdp).isEmpty(), qPrintable(second.sdp));
        // No media came on the first session: the far end may still be in
        // its handshake for that certificate, which the next session goes on with.
        QCOMPARE(fingerprintOf(second.sdp), fingerprintOf(first.sdp));
        peer->close();
    }

    // Unreadable descriptions and candidates from the other side fail as
    // errors; nothing crashes and the pipeline goes with close().
    void refusedRemoteInput()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        const int pipelinesBefore = GstWebRtcEngine::livePipelines();
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        auto fails = [](QCoro::Task<void> &&task) {
            try {
                await(std::move(task));
            } catch (const WebRtcError &) {
                return true;
            }
            return false;
        };
        const IceCandidate host{QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"),
                                QStringLiteral("0"), 0};
        QVERIFY(fails(callee->addIceCandidate(host))); // no remote description yet
        const QList<SessionDescription> bad{
            {QStringLiteral("offer"), QStringLiteral("not a session description")},
            {QStringLiteral("offer"), QString()},
            {QStringLiteral("answer"), QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n")},
            {QStringLiteral("pranswer"), QStringLiteral("v=0\r\n")},
        };
        for (const SessionDescription &d : bad)
            QVERIFY2(fails(callee->setRemoteDescription(d)), qPrintable(d.type + ": " + d.sdp.left(20)));
        QVERIFY(!callee->hasRemoteDescription());

        caller->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
        const SessionDescription offer = await(caller->createOffer(OfferOptions{true, false}));
        await(caller->setLocalDescription(offer));
        await(callee->setRemoteDescription(offer));
        const QList<IceCandidate> junk{
            {QStringLiteral("garbage"), QStringLiteral("0"), 0},
            {QStringLiteral("candidate:1 1 UDP x y z typ host"), QStringLiteral("0"), 0},
            {host.candidate, QStringLiteral("9"), 9},
        };
        for (const IceCandidate &c : junk)
            (void)fails(callee->addIceCandidate(c));
        QTest::qWait(200);
        QVERIFY(!callee->isClosed());
        caller->close();
        callee->close();
        QTRY_COMPARE(GstWebRtcEngine::livePipelines(), pipelinesBefore);
    }

    // ---- call audio ------------------------------------------------------

    // The far end hears the tone; muting the sender brings what it hears
    // down to silence while packets keep flowing, and unmuting brings it back.
    void farEndLevelFollowsMute()
    {
        REQUIRE_GST();
        GstWebRtcEngine engine;
        auto caller = engine.createPeerConnection(loopbackConfig());
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        LocalMediaStream callerMedia;
        connectPair(*caller, *callee, relay, &callerMedia);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(kSilence) > kHeard, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(caller->receivedAudioLevel().value_or(kSilence) > kHeard, 15000);

        callerMedia.audioTrack()->setEnabled(false);
        QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(0) < kQuiet, 3000);
        const quint64 packets = callee->rtpCounters().audioReceived;
        QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > packets + 10, 3000);
        // The other direction is untouched.
        QVERIFY(caller->receivedAudioLevel().value_or(kSilence) > kHeard);

        callerMedia.audioTrack()->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(kSilence) > kHeard, 3000);
    }

    // On a sound server of our own: the device monitor lists its null
    // devices by the ids pulsesrc and pulsesink take; a microphone call runs
    // through the echo canceller and plays to the chosen output; the output
    // floor raises the call's own stream and never lowers it.
    void microphoneAndOutputOnPrivateSoundServer()
    {
        REQUIRE_GST();
        NEED_OR_SKIP(GstWebRtcEngine::missingElements(CaptureSpec::Origin::Device).isEmpty(),
                     QStringLiteral("pulsesrc or pulsesink"));
        NEED_OR_SKIP(GstWebRtcEngine::hasEchoCanceller(), QStringLiteral("webrtcdsp"));
        PulseDaemon pulse;
        QString why;
        NEED_OR_SKIP(pulse.start(&why), QStringLiteral("PulseAudio: ") + why);
        GstWebRtcEngine engine;
        const QList<MediaDeviceInfo> devices = engine.enumerateDevices();
        auto has = [&](MediaDeviceKind kind, const QString &id) {
            return std::any_of(devices.begin(), devices.end(), [&](const MediaDeviceInfo &d) {
                return d.kind == kind && d.deviceId == id && !d.label.isEmpty();
            });
        };
        QVERIFY(has(MediaDeviceKind::AudioOutput, QStringLiteral("voice_test_sink")));
        QVERIFY(has(MediaDeviceKind::AudioInput, QStringLiteral("voice_test_source")));
        // The sink's monitor is no microphone.
        for (const MediaDeviceInfo &d : devices)
            QVERIFY2(!(d.kind == MediaDeviceKind::AudioInput && d.deviceId.endsWith(QLatin1String(".monitor"))),
                     qPrintable(d.deviceId));
        QVERIFY(engine.selectAudioOutput(QStringLiteral("voice_test_sink")));
        QVERIFY(engine.selectAudioInput(QStringLiteral("voice_test_source")));

        // The caller talks through its microphone and hears the callee's tone on the sink.
        PeerConfig callerConfig = loopbackConfig();
        callerConfig.audioOutput.kind = AudioOutputSpec::Kind::Device;
        auto caller = engine.createPeerConnection(callerConfig);
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        QSignalSpy callerTracks(caller.get(), &PeerConnection::remoteTrackAdded);
        QList<LocalMediaStream> media;
        connectMicrophoneCall(engine, *caller, *callee, relay, &media);
        if (QTest::currentTestFailed())
            return;

        QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > 25, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(caller->receivedAudioLevel().value_or(kSilence) > kHeard, 15000);
        QVERIFY(callerTracks.count() >= 1);
        // The null microphone gives silence, and the echo canceller keeps it so.
        QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(0) < kQuiet, 3000);

        QTRY_VERIFY_WITH_TIMEOUT(!sinkInputVolumes().isEmpty(), 3000);
        const QString stream = sinkInputIds().value(0);
        QVERIFY(QProcess::execute(QStringLiteral("pactl"),
                                  {QStringLiteral("set-sink-input-volume"), stream, QStringLiteral("20%")})
                == 0);
        QTRY_COMPARE_WITH_TIMEOUT(sinkInputVolumes().value(0), 20, 3000);
        CallOutputVolume::setFloor(0.55);
        QTRY_COMPARE_WITH_TIMEOUT(sinkInputVolumes().value(0), 55, 3000);
        CallOutputVolume::setFloor(0.4);
        QTest::qWait(200);
        QCOMPARE(sinkInputVolumes().value(0), 55);
        // The device's own volume (the desktop's) is never touched.
        QVERIFY(pactlList(QStringLiteral("sinks")).contains(QLatin1String("100%")));
        CallOutputVolume::setFloor(0.0);
        caller->close();
        callee->close();
        engine.selectAudioOutput({});
        engine.selectAudioInput({});
    }

    // An input or output chosen during a call moves the call's running
    // streams: the far end hears the new microphone, and the call plays on
    // the new output, without a new negotiation.
    void deviceChoiceMovesRunningStreams()
    {
        REQUIRE_GST();
        NEED_OR_SKIP(GstWebRtcEngine::missingElements(CaptureSpec::Origin::Device).isEmpty(),
                     QStringLiteral("pulsesrc or pulsesink"));
        PulseDaemon pulse;
        QString why;
        NEED_OR_SKIP(pulse.start(&why), QStringLiteral("PulseAudio: ") + why);
        QVERIFY2(pulse.startTone(&why), qPrintable(why));
        QProcess load;
        load.start(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                             QStringLiteral("sink_name=voice_test_other")});
        QVERIFY(load.waitForFinished(5000) && load.exitCode() == 0);
        GstWebRtcEngine engine;
        QVERIFY(engine.selectAudioOutput(QStringLiteral("voice_test_sink")));
        QVERIFY(engine.selectAudioInput(QStringLiteral("voice_test_source")));

        PeerConfig callerConfig = loopbackConfig();
        callerConfig.audioOutput.kind = AudioOutputSpec::Kind::Device;
        auto caller = engine.createPeerConnection(callerConfig);
        auto callee = engine.createPeerConnection(loopbackConfig());
        CandidateRelay relay(caller.get(), callee.get());
        QList<LocalMediaStream> media;
        connectMicrophoneCall(engine, *caller, *callee, relay, &media);
        if (QTest::currentTestFailed())
            return;

        // The silent microphone first, the chosen output.
        QTRY_VERIFY_WITH_TIMEOUT(callee->rtpCounters().audioReceived > 25, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(0) < kQuiet, 3000);
        const QString inputs = QStringLiteral("source-outputs"), sources = QStringLiteral("sources");
        const QString outputs = QStringLiteral("sink-inputs"), sinks = QStringLiteral("sinks");
        QTRY_VERIFY_WITH_TIMEOUT(streamsMoved(outputs, sinks, {}, QStringLiteral("voice_test_sink")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(streamsMoved(inputs, sources, {}, QStringLiteral("voice_test_source")), 15000);

        QVERIFY(engine.selectAudioInput(QString::fromLatin1(PulseDaemon::kToneInput)));
        QTRY_VERIFY2_WITH_TIMEOUT(streamsMoved(inputs, sources, QStringLiteral("voice_test_source"),
                                               QString::fromLatin1(PulseDaemon::kToneInput)),
                                  qPrintable(devicesOfStreams(inputs, sources).join(QLatin1Char(' '))), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(callee->receivedAudioLevel().value_or(kSilence) > kHeard, 8000);

        QVERIFY(engine.selectAudioOutput(QStringLiteral("voice_test_other")));
        QTRY_VERIFY2_WITH_TIMEOUT(
            streamsMoved(outputs, sinks, QStringLiteral("voice_test_sink"), QStringLiteral("voice_test_other")),
            qPrintable(devicesOfStreams(outputs, sinks).join(QLatin1Char(' '))), 5000);
        // Still the same call, still playing.
        const quint64 packets = caller->rtpCounters().audioReceived;
        QTRY_VERIFY_WITH_TIMEOUT(caller->rtpCounters().audioReceived > packets + 25, 15000);
        caller->close();
        callee->close();
        engine.selectAudioOutput({});
        engine.selectAudioInput({});
    }
};

QTEST_MAIN(TestWebRtcEngine)
#include "test_webrtc_engine.moc"
