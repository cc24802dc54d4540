// The call controller against the fake WebRTC engine and the devserver:
// alice and bob each run a controller in one process, in shortened time.
#include "support/test_requests.h"
#include "support/fake_webrtc_engine.h"
#include "support/call_pair.h"
#include "support/test_env.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "call/call_media.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "call/webrtc_call_controller.h"
#include "utils/sdp_normalize.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace std::chrono_literals;

namespace QTest {
template <>
char *toString(const CallStage &phase)
{
    return qstrdup(callStageName(phase).toUtf8().constData());
}
} // namespace QTest

namespace {
std::optional<QString> labelText(const std::optional<CallEndLabel> &label)
{
    return label ? std::optional<QString>(callEndLabelText(*label)) : std::nullopt;
}

// A restart offer as a browser sends it: new ICE credentials, a fingerprint.
QString restartOfferSdp()
{
    return "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:r3st\r\n"
           "a=ice-pwd:restartrestartrestart22\r\na=fingerprint:sha-256 "
           + QString("AB:").repeated(31)
           + "AB\r\na=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\n"
             "a=rtpmap:111 opus/48000/2\r\n";
}

QJsonObject bodyOf(const DevRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QString failureOf(QCoro::Task<void> &&task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}
// What alice's peer sends on its video sender: none, "Screen:<source>" or "Device".
QString sentVideo(FakePeerConnection *peer)
{
    for (const TransceiverInfo &t : peer->transceivers()) {
        if (t.kind != MediaKind::Video)
            continue;
        const LocalTrackPtr track = peer->trackOf(t.id);
        if (!track)
            continue;
        if (track->stopped())
            return QStringLiteral("stopped");
        return track->spec().origin == CaptureSpec::Origin::Screen
                   ? QStringLiteral("Screen:") + track->spec().shareSource
                   : QStringLiteral("Device");
    }
    return QStringLiteral("none");
}

int videoSenderOf(FakePeerConnection *peer)
{
    for (const TransceiverInfo &t : peer->transceivers())
        if (t.kind == MediaKind::Video)
            return t.id;
    return -1;
}

int cameraRequests(const FakeWebRtcEngine &engine)
{
    int n = 0;
    for (const CaptureRequest &r : engine.requests)
        if (r.video && r.video->origin == CaptureSpec::Origin::Device)
            ++n;
    return n;
}
} // namespace

// Shortened supervision times, and clocks that tests move forward instead of sleeping.
struct Supervised {
    CallPair &p;
    qint64 aliceOffsetMs = 0, bobOffsetMs = 0;
    explicit Supervised(CallPair &pair, std::chrono::milliseconds giveUp = 3000ms) : p(pair)
    {
        WebRtcCallController::Timings t;
        t.connectTimeout = 5s;
        t.iceRecoveryDelay = 300ms;
        t.iceGiveUpAnswered = giveUp;
        t.iceGiveUpUnanswered = giveUp;
        t.pingInterval = 150ms;
        t.reconnectStable = 800ms;
        p.a.setTimings(t);
        p.b.setTimings(t);
        p.a.setClock([this] { return QDateTime::currentDateTimeUtc().addMSecs(aliceOffsetMs); });
        p.b.setClock([this] { return QDateTime::currentDateTimeUtc().addMSecs(bobOffsetMs); });
        timings = t;
    }
    // The side that does not give up within the test: both sides arm their
    // give-up within a poll of each other, and whichever fires first ends
    // the call for the other by its end signal.
    void patient(WebRtcCallController &side)
    {
        WebRtcCallController::Timings t = timings;
        t.iceGiveUpAnswered = 60s;
        t.iceGiveUpUnanswered = 60s;
        side.setTimings(t);
    }
    WebRtcCallController::Timings timings;
    // Both sides this far into the call (past the 12 s before a restart).
    void advance(qint64 ms)
    {
        aliceOffsetMs += ms;
        bobOffsetMs += ms;
    }
    FakePeerConnection *alicePeer() { return p.aliceEngine->lastPeer; }
    FakePeerConnection *bobPeer() { return p.bobEngine->lastPeer; }
    // Restart offers made by alice's peer (the sent ones once the peer is gone).
    int restarts() { return alicePeer() ? int(alicePeer()->log.count("createOffer:iceRestart")) : restartOffersSent(); }
    int restartOffersSent()
    {
        int n = 0;
        for (const DevRequest &r : p.posts("/call/offer"))
            n += bodyOf(r)["restart"].toBool() ? 1 : 0;
        return n;
    }
};

class CallControllerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void madeCallIdIsUuidV4()
    {
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = Call::newId();
            QCOMPARE(id.size(), 36);
            QCOMPARE(id.at(14), QLatin1Char('4'));
            QVERIFY(QStringLiteral("89ab").contains(id.at(19)));
            QCOMPARE(id, id.toLower());
            QCOMPARE(QStringList({id.mid(8, 1), id.mid(13, 1), id.mid(18, 1), id.mid(23, 1)}),
                     QStringList({"-", "-", "-", "-"}));
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
    }

    // ---- session descriptions ----

    void sdpNormalisation_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        const QString fixed = QString::fromLatin1(SdpNormalize::kOpusVoiceParams);
        QTest::newRow("escaped breaks, trailing blanks, empty lines")
            << QStringLiteral("v=0\\r\\no=- 1 2 IN IP4 0.0.0.0  \\n\\n  s=-\\rt=0 0\r\n\r\n")
            << QStringLiteral("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n  s=-\r\nt=0 0\r\n");
        QTest::newRow("empty") << QString() << QStringLiteral("\r\n");
        QTest::newRow("lone CR and LF") << QStringLiteral("v=0\rs=-\nt=0 0")
                                        << QStringLiteral("v=0\r\ns=-\r\nt=0 0\r\n");
        QTest::newRow("opus fmtp merged")
            << QStringLiteral("m=audio 9 X 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 useinbandfec=0; Stereo=1;foo=2\n")
            << QStringLiteral(
                   "m=audio 9 X 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1;stereo=0;foo=2;"
                   "minptime=10;sprop-stereo=0;maxaveragebitrate=48000;maxplaybackrate=48000\r\n");
        QTest::newRow("opus fmtp added after its rtpmap")
            << QStringLiteral("m=audio 9 X 109 0\na=rtpmap:109 OPUS/48000/2\na=rtpmap:0 PCMU/8000\n")
            << QStringLiteral("m=audio 9 X 109 0\r\na=rtpmap:109 OPUS/48000/2\r\na=fmtp:109 ") + fixed
                   + QStringLiteral("\r\na=rtpmap:0 PCMU/8000\r\n");
        QTest::newRow("other payload's fmtp untouched")
            << QStringLiteral("a=rtpmap:96 VP8/90000\na=fmtp:96 x=1\na=rtpmap:111 opus/48000/2\n")
            << QStringLiteral("a=rtpmap:96 VP8/90000\r\na=fmtp:96 x=1\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 ")
                   + fixed + QStringLiteral("\r\n");
        QTest::newRow("empty opus fmtp keeps its line break")
            << QStringLiteral("a=rtpmap:111 opus/48000/2\na=fmtp:111\na=rtcp-fb:111 transport-cc\n")
            << QStringLiteral("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 ") + fixed
                   + QStringLiteral("\r\na=rtcp-fb:111 transport-cc\r\n");
        QTest::newRow("a longer payload type's fmtp is not opus's")
            << QStringLiteral("a=rtpmap:11 opus/48000/2\na=fmtp:111 x=1\n")
            << QStringLiteral("a=rtpmap:11 opus/48000/2\r\na=fmtp:11 ") + fixed
                   + QStringLiteral("\r\na=fmtp:111 x=1\r\n");
        // Only whole attribute lines count: an rtpmap quoted inside another
        // line is not one, and rewriting that line must not change which
        // payload type a second pass finds.
        QTest::newRow("attributes only at a line's start")
            << QStringLiteral(
                   "x a=rtpmap:111 opus/48000/2\na=fmtp:111 x=1 a=rtpmap:111 opus/1\na=rtpmap:112 opus/48000/2\n")
            << QStringLiteral("x a=rtpmap:111 opus/48000/2\r\na=fmtp:111 x=1 a=rtpmap:111 opus/1\r\n"
                              "a=rtpmap:112 opus/48000/2\r\na=fmtp:112 ")
                   + fixed + QStringLiteral("\r\n");
        QTest::newRow("no opus: only line endings")
            << QStringLiteral("m=video 9 X 96\na=rtpmap:96 VP8/90000\na=fmtp:96 max-fr=30\n")
            << QStringLiteral("m=video 9 X 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 max-fr=30\r\n");
    }
    void sdpNormalisation()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        const std::optional<QString> given = in.isNull() ? std::nullopt : std::optional<QString>(in);
        const QString once = SdpNormalize::sanitize(given);
        QCOMPARE(once, out);
        static const QRegularExpression bareLf(QStringLiteral("(?<!\r)\n"));
        QVERIFY(!once.contains(bareLf));
        QCOMPARE(SdpNormalize::sanitize(once), once);
        QCOMPARE(SdpNormalize::preferOpusVoice(once), once);
    }

    void sdpMapType_data()
    {
        QTest::addColumn<QJsonObject>("in");
        QTest::addColumn<QString>("type");
        QTest::newRow("absent type is an offer") << QJsonObject{{"sdp", "v=0"}} << "offer";
        QTest::newRow("type lower-cased") << QJsonObject{{"type", "ANSWER"}, {"sdp", "v=0"}} << "answer";
    }
    void sdpMapType()
    {
        QFETCH(QJsonObject, in);
        QFETCH(QString, type);
        const QJsonObject out = SdpNormalize::sanitizeMap(in);
        QCOMPARE(out, (QJsonObject{{"type", type}, {"sdp", "v=0\r\n"}}));
        QCOMPARE(SdpNormalize::sanitizeMap(out), out);
    }

    // ---- placing a call ----

    void voiceOfferGoesOutBeforeTheMicrophoneOpens()
    {
        CallPair p;
        p.aliceEngine->holdCaptures(true);
        QCoro::Task<void> start = p.a.startOutgoing(CallTarget{p.chat, p.bob, "Bob", std::nullopt, false});
        QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/offer").size(), 1, 3000);
        QCOMPARE(p.aliceEngine->pendingCaptures(), 1);
        QCOMPARE(p.a.stage(), CallStage::outgoing);

        const QJsonObject sent = bodyOf(p.posts("/call/offer").first());
        const QString sdp = sent["sdp"].toObject()["sdp"].toString();
        QCOMPARE(sent["video"].toBool(), false);
        QVERIFY(sdp.contains("m=audio"));
        QVERIFY2(!sdp.contains("m=video"), "a voice call offers voice only");
        QVERIFY(sdp.contains(QString::fromLatin1(SdpNormalize::kOpusVoiceParams)));

        p.aliceEngine->holdCaptures(false);
        await(std::move(start));
        // The microphone went onto the early transceiver: no second offer.
        FakePeerConnection *peer = p.aliceEngine->lastPeer;
        QVERIFY(peer->log.filter("replaceTrack").size() == 1);
        QCOMPARE(peer->log.filter("createOffer").size(), 1);
        QCOMPARE(p.posts("/call/offer").size(), 1);
        // A voice call's only transceiver, without a video line.
        QCOMPARE(peer->transceivers().size(), 1);
        QCOMPARE(peer->transceivers().at(0).kind, MediaKind::Audio);
        QVERIFY(peer->trackOf(peer->transceivers().at(0).id));
        QVERIFY(p.pa.sessionPolling());
    }

    void videoOfferFollowsTheTracks()
    {
        CallPair p;
        p.place(true);
        const QStringList log = p.aliceEngine->lastPeer->log;
        QVERIFY(log.indexOf(QRegularExpression("addTrack:.*")) >= 0);
        QVERIFY(log.indexOf(QRegularExpression("addTrack:.*")) < log.indexOf("createOffer"));
        QCOMPARE(bodyOf(p.posts("/call/offer").first())["video"].toBool(), true);
    }

    void microphoneWithoutAudioEndsTheCall()
    {
        CallPair p;
        p.aliceEngine->captureWithoutAudio = true;
        const QString failure = failureOf(p.a.startOutgoing(CallTarget{p.chat, p.bob, "Bob", std::nullopt, false}));
        QCOMPARE(failure, QString::fromUtf8(CallMedia::kMicrophoneMissing));
        QCOMPARE(p.a.stage(), CallStage::ended);
        QCOMPARE(p.a.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::CallEnded));
        // The early offer had gone out: the service is told, under the call's id.
        const QList<DevRequest> ends = p.posts("/call/end");
        QCOMPARE(ends.size(), 1);
        QCOMPARE(bodyOf(ends.first())["reason"].toString(), QStringLiteral("failed"));
        QCOMPARE(bodyOf(ends.first())["call_id"].toString(),
                 bodyOf(p.posts("/call/offer").first())["call_id"].toString());
        QVERIFY(p.env.server().calls.calls.value(bodyOf(ends.first())["call_id"].toString()).ended);
    }

    void serviceCallIdReplacesTheMadeOne_data()
    {
        QTest::addColumn<bool>("serviceNamesIt");
        QTest::newRow("service names the call") << true;
        QTest::newRow("reply without a call id") << false;
    }
    void serviceCallIdReplacesTheMadeOne()
    {
        QFETCH(bool, serviceNamesIt);
        CallPair p;
        const QByteArray signal =
            QStringLiteral(
                R"("signal":{"id":5,"call_id":"x","conversation_id":%1,"from_user_id":%2,"to_user_id":%3,"type":"offer"})")
                .arg(p.chat)
                .arg(p.alice)
                .arg(p.bob)
                .toUtf8();
        const QByteArray reply =
            (serviceNamesIt ? QByteArray("{\"call_id\":\"svc-call-9\",") : QByteArray("{")) + signal + "}";
        p.http().setFault("POST", "/api/call/offer", DevFault::withStatus(200, reply));
        p.place();
        const QString made = bodyOf(p.posts("/call/offer").first())["call_id"].toString();
        QCOMPARE(made.size(), 36);
        const QString expected = serviceNamesIt ? QStringLiteral("svc-call-9") : made;
        QCOMPARE(p.a.call()->facts().callId, std::optional<QString>(expected));

        // Candidates gathered while the offer was out go under the service's id.
        QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/ice").isEmpty(), 3000);
        for (const DevRequest &r : p.posts("/call/ice"))
            QCOMPARE(bodyOf(r)["call_id"].toString(), expected);
        await(p.a.call()->hangUp());
        QCOMPARE(bodyOf(p.posts("/call/end").last())["call_id"].toString(), expected);
    }

    void startIsRefusedOutsideIdleAndOutgoing_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("while a start runs") << "starting";
        QTest::newRow("incoming") << "incoming";
        QTest::newRow("connecting") << "connecting";
        QTest::newRow("connected") << "connected";
        QTest::newRow("ended") << "ended";
    }
    void startIsRefusedOutsideIdleAndOutgoing()
    {
        QFETCH(QString, state);
        CallPair p;
        std::optional<QCoro::Task<void>> first;
        WebRtcCallController *ctl = &p.a;
        if (state == "starting") {
            p.aliceEngine->holdCaptures(true);
            first = p.a.startOutgoing(CallTarget{p.chat, p.bob, "Bob", std::nullopt, true});
        } else if (state == "incoming") {
            // Bob is rung by alice's call.
            p.place();
            p.present();
            ctl = &p.b;
        } else if (state == "connecting") {
            p.place();
            p.present();
            p.bobEngine->holdCaptures(true);
            first = p.b.call()->accept();
            QTRY_COMPARE(p.b.stage(), CallStage::connecting);
            ctl = &p.b;
        } else if (state == "connected") {
            p.fullCall();
        } else {
            p.place();
            await(p.a.call()->hangUp());
        }
        const CallStage before = ctl->stage();
        const std::optional<QString> callId = ctl->call()->facts().callId;
        const qsizetype offers = p.posts("/call/offer").size();
        await(ctl->startOutgoing(CallTarget{p.chat, p.alice, "Alice", std::nullopt, false}));
        QCOMPARE(ctl->stage(), before);
        QCOMPARE(ctl->call()->facts().callId, callId);
        QCOMPARE(p.posts("/call/offer").size(), offers);

        if (state == "starting")
            p.aliceEngine->holdCaptures(false);
        if (state == "connecting")
            p.bobEngine->holdCaptures(false);
        if (first)
            await(std::move(*first));
        if (state == "ended") {
            // After a reset a new call runs.
            await(p.a.reset());
            p.place();
            QCOMPARE(p.a.stage(), CallStage::outgoing);
            QCOMPARE(p.posts("/call/offer").size(), offers + 1);
        }
    }

    // ---- answering ----

    void acceptConnectsBothSides()
    {
        CallPair p;
        p.place();
        const CallSignal offer = p.present();
        QCOMPARE(p.b.stage(), CallStage::incoming);
        QCOMPARE(p.b.call()->facts().callId, std::optional<QString>(offer.callId));
        QCOMPARE(p.b.call()->facts().peerUserId, std::optional<qint64>(p.alice));
        // The call's own reader goes past the offer without presenting it again.
        QVERIFY(p.pb.sessionPolling());
        QTRY_VERIFY(p.pb.cursor() >= offer.id);
        QCOMPARE(p.b.stage(), CallStage::incoming);

        await(p.b.call()->accept());
        QCOMPARE(p.b.stage(), CallStage::connecting);
        QCOMPARE(p.posts("/call/answer").size(), 1);
        QVERIFY(!p.b.call()->facts().heldOffer);
        // The caller's poll applies the answer.
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        QVERIFY(p.aliceEngine->lastPeer->hasRemoteDescription());
        // Candidates cross both ways once each side has the other's description.
        QTRY_VERIFY_WITH_TIMEOUT(!p.aliceEngine->lastPeer->remoteCandidates.isEmpty(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!p.bobEngine->lastPeer->remoteCandidates.isEmpty(), 3000);

        QSignalSpy changed(&p.a, &WebRtcCallController::changed);
        p.connectPeers();
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::connected, 3000);
        QVERIFY(p.a.call()->facts().connectedAt);
        // A second connected state changes nothing and tells nobody.
        QTest::qWait(50);
        const qsizetype seen = changed.size();
        p.aliceEngine->lastPeer->setIceConnectionState(IceConnectionState::Connected);
        QTest::qWait(50);
        QCOMPARE(changed.size(), seen);
    }

    void doubleAcceptAnswersOnce()
    {
        CallPair p;
        p.place();
        p.present();
        QCoro::Task<void> first = p.b.call()->accept();
        QCoro::Task<void> second = p.b.call()->accept();
        await(std::move(first));
        await(std::move(second));
        QCOMPARE(p.posts("/call/answer").size(), 1);
        QCOMPARE(p.bobEngine->configs.size(), 1);
        QCOMPARE(p.b.stage(), CallStage::connecting);
    }

    // After a failed answer the call stays presented under its id and keeps polling.
    void failedAcceptKeepsTheCall_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("callerLabel"); // the caller's end label
        QTest::newRow("decline reaches the caller") << "decline"
                                                    << "Busy";
        QTest::newRow("the time-out tells the caller") << "timeout"
                                                       << "No answer";
        QTest::newRow("the caller's end is seen") << "caller ends"
                                                  << "";
        QTest::newRow("accept again answers") << "accept"
                                              << "";
    }
    void failedAcceptKeepsTheCall()
    {
        QFETCH(QString, then);
        QFETCH(QString, callerLabel);
        CallPair p;
        p.place();
        const CallSignal offer = p.present();
        if (then == "timeout") {
            WebRtcCallController::Timings t;
            t.connectTimeout = 1000ms;
            p.b.setTimings(t);
        }
        p.http().setFault("POST", "/api/call/answer", DevFault::withStatus(500).count(3));
        // As the orchestration cached it when the call was presented.
        Preferences::instance().setString(PrefKeys::pendingIncomingOffer,
                                          QString::fromUtf8(QJsonDocument(offer.toJson()).toJson()));
        await(p.b.call()->accept());
        QCOMPARE(p.b.stage(), CallStage::incoming);
        QCOMPARE(p.b.call()->facts().errorText, std::optional<QString>("Could not answer call. Tap Accept again."));
        // The offer's SDP does not stay on disk after a failed answer.
        QVERIFY(!Preferences::instance().getString(PrefKeys::pendingIncomingOffer));
        QCOMPARE(p.b.call()->facts().callId, std::optional<QString>(offer.callId));
        QVERIFY(p.b.call()->facts().heldOffer);
        QVERIFY(p.pb.sessionPolling());
        QVERIFY(!p.b.call()->media().peer());

        if (then == "decline") {
            await(p.b.call()->decline());
            QCOMPARE(p.b.stage(), CallStage::ended);
            QCOMPARE(p.b.call()->facts().endLabel, std::nullopt);
        } else if (then == "timeout") {
            // The limit armed by Accept still runs.
            QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
            QCOMPARE(p.b.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::NoAnswer));
        } else if (then == "caller ends") {
            await(p.a.call()->hangUp());
            QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
            QCOMPARE(p.b.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::CallEnded));
            return;
        } else {
            p.http().clearFaults();
            await(p.b.call()->accept());
            QCOMPARE(p.b.stage(), CallStage::connecting);
            QCOMPARE(bodyOf(p.posts("/call/answer").last())["call_id"].toString(), offer.callId);
            // The new peer got the caller's candidates the old one had.
            QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
            QTRY_VERIFY_WITH_TIMEOUT(!p.bobEngine->lastPeer->remoteCandidates.isEmpty(), 3000);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::ended, 3000);
        QCOMPARE(labelText(p.a.call()->facts().endLabel), std::optional<QString>(callerLabel));
    }

    void missingOfferSdpEndsWithoutSignal()
    {
        CallPair p;
        p.place();
        CallSignal offer = p.present();
        offer.payload.remove("sdp");
        await(p.b.prepareIncoming(offer, std::nullopt, "Alice"));
        await(p.b.call()->accept());
        QCOMPARE(p.b.stage(), CallStage::ended);
        QCOMPARE(p.b.call()->facts().errorText, std::optional<QString>("Missing offer SDP"));
        QVERIFY(p.posts("/call/end").isEmpty());
    }

    void lateAnswerReplyChangesNothing()
    {
        CallPair p;
        p.place();
        p.present();
        p.http().setFault("POST", "/api/call/answer", DevFault::delay(600).once());
        QCoro::Task<void> accept = p.b.call()->accept();
        QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::connecting, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/answer").size(), 1, 3000);
        // The caller's end arrives while the answer is on its way, and the
        // service still takes the answer.
        p.plant(p.bob, p.alice, *p.b.call()->facts().callId, "end", QJsonObject{{"reason", "ended"}});
        QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
        await(std::move(accept));
        QVERIFY(p.env.server().calls.calls.value(*p.a.call()->facts().callId).answered);
        QTest::qWait(100);
        QCOMPARE(p.b.stage(), CallStage::ended);
        QVERIFY(!p.pb.sessionPolling());
        QVERIFY(!p.b.call()->media().peer());
        QVERIFY2(!p.b.call()->facts().connectedAt, "no call clock for an ended call");
        QCOMPARE(p.b.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::CallEnded));
    }

    // ---- ending ----

    void hangUpLabels_data()
    {
        QTest::addColumn<bool>("notifyRemote");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("label"); // empty: none
        QTest::newRow("busy without notice") << false << "busy"
                                             << "Busy";
        QTest::newRow("ice failure without notice") << false << "ice_failed"
                                                    << "Connection lost";
        QTest::newRow("plain end without notice") << false << "ended"
                                                  << "";
        QTest::newRow("told, ended") << true << "ended"
                                     << "Call ended";
        QTest::newRow("told, answered elsewhere") << true << "answered_elsewhere"
                                                  << "";
    }
    void hangUpLabels()
    {
        QFETCH(bool, notifyRemote);
        QFETCH(QString, reason);
        QFETCH(QString, label);
        CallPair p;
        p.place();
        await(p.a.call()->hangUp(notifyRemote, callEndReasonOf(reason)));
        QCOMPARE(p.a.stage(), CallStage::ended);
        QCOMPARE(labelText(p.a.call()->facts().endLabel),
                 label.isEmpty() ? std::nullopt : std::optional<QString>(label));
        QCOMPARE(p.posts("/call/end").size(), notifyRemote ? 1 : 0);
        QVERIFY(!p.pa.sessionPolling());
        QVERIFY(!p.a.call()->media().peer());
    }

    void rejectEndsWithoutLabel()
    {
        CallPair p;
        p.place();
        const CallSignal offer = p.present();
        await(p.b.call()->decline());
        QCOMPARE(p.b.stage(), CallStage::ended);
        QCOMPARE(p.b.call()->facts().endLabel, std::nullopt);
        QCOMPARE(p.posts("/call/end").size(), 1);
        QCOMPARE(bodyOf(p.posts("/call/end").first())["reason"].toString(), QStringLiteral("declined"));
        QCOMPARE(bodyOf(p.posts("/call/end").first())["call_id"].toString(), offer.callId);
    }

    void hangUpReentry()
    {
        CallPair p;
        p.place();
        const QString callId = *p.a.call()->facts().callId;
        p.http().setFault("POST", "/api/call/end", DevFault::delay(200).once());
        QCoro::Task<void> first = p.a.call()->hangUp();
        QCoro::Task<void> second = p.a.call()->hangUp();
        await(std::move(second));
        await(std::move(first));
        QCOMPARE(p.posts("/call/end").size(), 1);
        // A finished hang-up may run again, and tells the service again.
        await(p.a.call()->hangUp());
        QCOMPARE(p.posts("/call/end").size(), 2);
        QCOMPARE(bodyOf(p.posts("/call/end").last())["call_id"].toString(), callId);
    }

    // A hang-up or decline still waiting on the service's end finishes only
    // its own call: a reset meanwhile wins (idle, not ended), and a call
    // presented meanwhile rings on and is answered as any other.
    void slowEndLeavesTheNextCallAlone_data()
    {
        QTest::addColumn<bool>("decline");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("presentNext");
        QTest::newRow("hang-up, reset") << false << true << false;
        QTest::newRow("hang-up, reset, next offer") << false << true << true;
        QTest::newRow("hang-up, next offer") << false << false << true;
        QTest::newRow("decline, reset") << true << true << false;
        QTest::newRow("decline, reset, next offer") << true << true << true;
        QTest::newRow("decline, next offer") << true << false << true;
    }
    void slowEndLeavesTheNextCallAlone()
    {
        QFETCH(bool, decline);
        QFETCH(bool, reset);
        QFETCH(bool, presentNext);
        CallPair p;
        p.place();
        const CallSignal first = p.present();
        p.http().setFault("POST", "/api/call/end", DevFault::delay(1500).once());
        const QPointer<Call> firstCall = p.b.call();
        QCoro::Task<void> leaving = decline ? p.b.call()->decline() : p.b.call()->hangUp();
        if (reset)
            await(p.b.reset());
        std::optional<CallSignal> next;
        if (presentNext) {
            await(p.a.reset());
            p.place();
            const QString nextId = *p.a.call()->facts().callId;
            QVERIFY(nextId != first.callId);
            for (int i = 0; i < 100 && !next; ++i) {
                for (const CallSignal &s : await(p.bobCalls.poll(testRequests(), 0, p.chat)).signals)
                    if (s.type == QLatin1String("offer") && s.callId == nextId)
                        next = s;
                if (!next)
                    QTest::qWait(20);
            }
            QVERIFY(next);
            await(p.b.prepareIncoming(*next, std::nullopt, "Alice"));
        }
        QVERIFY(!leaving.isReady());
        await(std::move(leaving));
        QCOMPARE(p.posts("/call/end").size(), 1);
        QCOMPARE(bodyOf(p.posts("/call/end").first())["call_id"].toString(), first.callId);
        // The call that left is gone once its end went out.
        QTRY_VERIFY(!firstCall);
        if (!presentNext) {
            QVERIFY(!p.b.call());
            QCOMPARE(p.b.stage(), CallStage::idle);
            return;
        }
        QCOMPARE(p.b.stage(), CallStage::incoming);
        QVERIFY(p.b.call()->facts().heldOffer);
        QCOMPARE(p.b.call()->facts().heldOffer->callId, next->callId);
        QCOMPARE(p.b.call()->facts().callId, std::optional<QString>(next->callId));
        QVERIFY(p.b.call()->supervisor().running());
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        p.connectPeers();
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::connected, 3000);
        QCOMPARE(p.b.call()->facts().callId, std::optional<QString>(next->callId));
    }

    // A reset forgets the call (its object, its peer, its poll) and keeps
    // the signal cursor.
    void resetForgetsTheCallKeepsTheCursor()
    {
        CallPair p;
        p.place(true);
        p.plant(p.alice, p.bob, *p.a.call()->facts().callId, "ping", {});
        QTRY_VERIFY_WITH_TIMEOUT(p.pa.cursor() > 0, 3000);
        const qint64 cursor = p.pa.cursor();
        const QPointer<Call> placed = p.a.call();
        const QPointer<FakePeerConnection> peer = p.aliceEngine->lastPeer;
        await(p.a.reset());
        QCOMPARE(p.a.stage(), CallStage::idle);
        QVERIFY(!p.a.call());
        QCOMPARE(p.pa.cursor(), cursor);
        QVERIFY(!p.pa.sessionPolling());
        QTRY_VERIFY(!placed);
        QTRY_VERIFY(!peer);
    }

    // ---- the call's signals ----

    void signalsCountOnlyFromThePeer_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("ends");
        QTest::newRow("the peer") << "bob" << true;
        QTest::newRow("someone else") << "carol" << false;
        QTest::newRow("this user") << "alice" << false;
    }
    void signalsCountOnlyFromThePeer()
    {
        QFETCH(QString, sender);
        QFETCH(bool, ends);
        CallPair p;
        p.place();
        const qint64 from = sender == "bob" ? p.bob : sender == "carol" ? p.carol : p.alice;
        const qint64 id = p.plant(p.alice, from, *p.a.call()->facts().callId, "end", QJsonObject{{"reason", "BUSY "}});
        QTRY_VERIFY_WITH_TIMEOUT(p.pa.cursor() >= id, 3000);
        QTest::qWait(50);
        QCOMPARE(p.a.stage(), ends ? CallStage::ended : CallStage::outgoing);
        if (ends)
            QCOMPARE(p.a.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::Busy));
    }

    void offerNotForThisUserIsNotPresented()
    {
        CallPair p;
        p.place();
        CallSignal offer = p.present();
        await(p.b.reset());
        offer.toUserId = p.carol;
        await(p.b.prepareIncoming(offer, std::nullopt, "Alice"));
        QCOMPARE(p.b.stage(), CallStage::idle);
        QVERIFY(!p.b.call());
    }

    void pollCursorRules()
    {
        CallPair p;
        p.place();
        p.present();
        // Another call's candidate ahead of the answer is stepped over; the answer applies.
        const qint64 other =
            p.plant(p.alice, p.bob, "another-call", "ice",
                    QJsonObject{{"candidate", QJsonObject{{"candidate", "candidate:9 1 UDP 1 127.0.0.1 9 typ host"},
                                                          {"sdpMid", "0"},
                                                          {"sdpMLineIndex", "0"}}}});
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        QVERIFY(p.pa.cursor() > other);
        for (const IceCandidate &c : p.aliceEngine->lastPeer->remoteCandidates)
            QVERIFY(!c.candidate.startsWith("candidate:9 "));

        // A refused answer stops the batch before it and keeps the reply's last id back.
        await(p.a.reset());
        await(p.b.reset());
        p.place();
        const QString callId = *p.a.call()->facts().callId;
        p.aliceEngine->lastPeer->failNext(FakePeerConnection::SetRemote, "refused");
        const qint64 before = p.pa.cursor();
        // The text shows from the refusal until the next poll applies the
        // answer, which can be within one wait of the check: every change
        // is looked at, with the cursor at that moment.
        const std::optional<QString> refusal("Could not connect (bad answer SDP). Try again.");
        std::optional<qint64> cursorAtRefusal;
        QObject::connect(&p.a, &WebRtcCallController::changed, &p.a, [&] {
            if (!cursorAtRefusal && p.a.call()->facts().errorText == refusal)
                cursorAtRefusal = p.pa.cursor();
        });
        const qint64 answer = p.plant(p.alice, p.bob, callId, "answer",
                                      QJsonObject{{"sdp", QJsonObject{{"type", "answer"}, {"sdp", "v=0\r\n"}}}});
        QTRY_VERIFY_WITH_TIMEOUT(cursorAtRefusal.has_value(), 3000);
        QVERIFY(*cursorAtRefusal < answer);
        QVERIFY(*cursorAtRefusal >= before);
        // The next poll delivers it again, and this time it applies.
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        QCOMPARE(p.aliceEngine->lastPeer->log.filter("setRemote").size(), 2);
        QVERIFY(p.pa.cursor() >= answer);
    }

    // A service that sends thousands of candidates in one poll: the call
    // takes its share of them and passes over the rest, both before the
    // answer (buffered) and once connected, and reads past all of them.
    void remoteCandidatesAreCapped_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("while connected") << true;
        QTest::newRow("buffered before the answer") << false;
    }
    void remoteCandidatesAreCapped()
    {
        QFETCH(bool, connected);
        CallPair p;
        if (connected)
            p.fullCall();
        else
            p.place();
        const QString callId = *p.a.call()->facts().callId;
        QTRY_VERIFY(p.pa.sessionPolling());
        FakePeerConnection *peer = p.aliceEngine->lastPeer;
        const qsizetype before = peer->remoteCandidates.size();
        constexpr int planted = 3000;
        qint64 last = 0;
        for (int i = 0; i < planted; ++i) {
            const QJsonObject candidate{
                {"candidate", QStringLiteral("candidate:%1 1 udp 1 10.0.0.1 %2 typ host").arg(i).arg(1000 + i)},
                {"sdpMid", "0"},
                {"sdpMLineIndex", 0}};
            last = p.plant(p.alice, p.bob, callId, "ice", QJsonObject{{"candidate", candidate}});
        }
        QTRY_VERIFY_WITH_TIMEOUT(p.pa.cursor() >= last, 10000);
        const qsizetype taken =
            connected ? peer->remoteCandidates.size() - before : p.a.call()->pendingRemoteIce().size();
        QVERIFY2(taken <= Call::kMaxRemoteCandidates, qPrintable(QString::number(taken)));
        QVERIFY(taken >= Call::kMaxRemoteCandidates - 20);
        // The call itself goes on.
        QCOMPARE(p.a.stage(), connected ? CallStage::connected : CallStage::outgoing);
    }

    // A call's own poll slows down while the service fails, and hears it
    // again within 2 s of its return: the answer given then is applied.
    void callPollHearsTheServiceSoonAfterAnOutage()
    {
        CallPair p;
        WebRtcCallController::Timings t;
        t.connectTimeout = 30s; // past the outage
        p.a.setTimings(t);
        p.b.setTimings(t);
        p.place();
        p.present();
        p.http().setFault("GET", "/api/call/poll", DevFault::withStatus(503));
        QTest::qWait(4500);
        const qsizetype failedPolls = p.http().requestsTo("GET", QStringLiteral("/api/call/poll")).size();
        p.http().clearFaults();
        QElapsedTimer back;
        back.start();
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 2000);
        QVERIFY2(back.elapsed() <= 2000, qPrintable(QString::number(back.elapsed())));
        // Both calls polled at 50 ms would have sent about 180 polls.
        QVERIFY2(failedPolls < 60, qPrintable(QString::number(failedPolls)));
    }

    // A call poll that gets no byte for the call's silence limit is given
    // up and sent again on a new connection: a request stuck on a path that
    // went away does not hold the call's signals back for the request limit.
    void stuckCallPollIsSentAgain()
    {
        CallPair p;
        CallSignalPump::Timings pace;
        pace.callStall = 500ms;
        p.pa.setTimings(pace);
        p.pb.setTimings(pace);
        p.place();
        p.present();
        p.http().setFault("GET", "/api/call/poll", DevFault::hang().count(2));
        QTest::qWait(100);
        QElapsedTimer clock;
        clock.start();
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 5000);
        QVERIFY2(clock.elapsed() <= 2000, qPrintable(QString::number(clock.elapsed())));
    }

    // The cap counts per negotiation: once the first one used it up, the
    // candidates of an ICE restart are still taken, on the side that makes
    // the restart offer and on the side that answers it.
    void remoteCandidateCapStartsOverAtARestart_data()
    {
        QTest::addColumn<bool>("caller");
        QTest::newRow("caller, after its restart offer") << true;
        QTest::newRow("callee, after its restart answer") << false;
    }
    void remoteCandidateCapStartsOverAtARestart()
    {
        QFETCH(bool, caller);
        CallPair p;
        Supervised s(p);
        s.patient(p.a);
        s.patient(p.b);
        p.fullCall();
        s.advance(13000);
        const QString callId = *p.a.call()->facts().callId;
        CallSignalPump &pump = caller ? p.pa : p.pb;
        FakePeerConnection *peer = caller ? s.alicePeer() : s.bobPeer();
        int serial = 0;
        auto plantCandidates = [&](int n) {
            qint64 last = 0;
            for (int i = 0; i < n; ++i, ++serial) {
                const QJsonObject candidate{
                    {"candidate",
                     QStringLiteral("candidate:%1 1 udp 1 10.0.0.1 %2 typ host").arg(serial).arg(1000 + serial)},
                    {"sdpMid", "0"},
                    {"sdpMLineIndex", 0}};
                last = caller ? p.plant(p.alice, p.bob, callId, "ice", QJsonObject{{"candidate", candidate}})
                              : p.plant(p.bob, p.alice, callId, "ice", QJsonObject{{"candidate", candidate}});
            }
            return last;
        };
        constexpr int kCap = Call::kMaxRemoteCandidates;
        const qsizetype atStart = peer->remoteCandidates.size();
        const qint64 firstBatch = plantCandidates(kCap + 50);
        QTRY_VERIFY_WITH_TIMEOUT(pump.cursor() >= firstBatch, 10000);
        QVERIFY(peer->remoteCandidates.size() - atStart <= kCap);

        // Alice's link fails: she offers a new ICE session, bob answers it.
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("setRemote:answer"), 2, 3000);
        const qsizetype atRestart = peer->remoteCandidates.size();
        const qint64 secondBatch = plantCandidates(100);
        QTRY_VERIFY_WITH_TIMEOUT(pump.cursor() >= secondBatch, 10000);
        const qsizetype taken = peer->remoteCandidates.size() - atRestart;
        QVERIFY2(taken >= 100 && taken <= kCap, qPrintable(QString::number(taken)));
        QCOMPARE(p.a.call()->facts().callId, std::optional<QString>(callId));
    }

    void screenSignalMakesVoiceCallVideo()
    {
        CallPair p;
        p.fullCall();
        QVERIFY(!p.a.call()->facts().video);
        p.plant(p.alice, p.bob, *p.a.call()->facts().callId, "screen", QJsonObject{{"active", "true"}, {"desktop", 1}});
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->media().remoteScreenSharing(), 3000);
        QVERIFY(p.a.call()->media().remoteShareIsDesktop());
        QVERIFY(p.a.call()->facts().video);
        // The share's last frame does not stay frozen once it stops.
        p.a.call()->media().remoteRenderer()->push(VideoFrame{QSize(2, 2), 8, QByteArray(16, 'x'), 0});
        p.plant(p.alice, p.bob, *p.a.call()->facts().callId, "screen", QJsonObject{{"active", false}});
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->media().remoteScreenSharing(), 3000);
        QVERIFY(!p.a.call()->media().remoteShareIsDesktop());
        QVERIFY(p.a.call()->facts().video);
        QVERIFY(p.a.call()->media().remoteRenderer()->latest().isNull());
        QVERIFY(!p.a.call()->media().remoteFirstFrame());
    }

    // A share needs a live call and runs one at a time; it replaces what
    // the video sender sends and tells the other side.
    void screenShareStartRules()
    {
        CallPair p;
        p.place();
        p.present();
        await(p.b.call()->startScreenShare(QStringLiteral("screen:0,0,100,100")));
        QVERIFY(!p.b.call()->media().screenSharing()); // still ringing
        // Only the ringing call's microphone warm-up was opened, no screen.
        for (const CaptureRequest &r : std::as_const(p.bobEngine->requests))
            QVERIFY(!r.video || r.video->origin != CaptureSpec::Origin::Screen);
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        p.connectPeers();
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 3000);

        const int before = p.aliceEngine->requests.size();
        await(p.a.call()->startScreenShare(QStringLiteral("window:42")));
        QVERIFY(p.a.call()->media().screenSharing());
        QVERIFY(p.a.call()->facts().video);
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), QStringLiteral("Screen:window:42"));
        QCOMPARE(p.aliceEngine->requests.size(), before + 1);
        QVERIFY(!p.aliceEngine->requests.last().audio);
        QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/screen").size(), 1, 3000);
        const QJsonObject notice = bodyOf(p.posts("/call/screen").first());
        QCOMPARE(notice.value("active").toBool(), true);
        QCOMPARE(notice.value("desktop").toBool(), true);
        QCOMPARE(notice.value("call_id").toString(), *p.a.call()->facts().callId);

        await(p.a.call()->startScreenShare(QStringLiteral("screen:0,0,10,10")));
        QCOMPARE(p.aliceEngine->requests.size(), before + 1); // already sharing
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), QStringLiteral("Screen:window:42"));
    }

    // A failed capture or one without video leaves sharing off and sends nothing.
    void screenShareFailureLeavesSharingOff_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("capture refused") << true;
        QTest::newRow("capture without video") << false;
    }
    void screenShareFailureLeavesSharingOff()
    {
        QFETCH(bool, refused);
        CallPair p;
        p.fullCall();
        if (refused)
            p.aliceEngine->captureDenied = true;
        else
            p.aliceEngine->captureWithoutVideo = true;
        await(p.a.call()->startScreenShare(std::nullopt));
        QVERIFY(!p.a.call()->media().screenSharing());
        QVERIFY(!p.a.call()->media().screenShareBusy());
        QVERIFY(!p.a.call()->facts().video);
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), QStringLiteral("none"));
        QCOMPARE(p.aliceEngine->requests.last().video->shareSource, QString());
        QTest::qWait(100);
        QCOMPARE(p.posts("/call/screen").size(), 0);
    }

    // Stopping puts back what was sent before the share: a voice call gets
    // no camera, a video call its camera again (or nothing if it cannot reopen).
    void stopScreenSharePutsBackWhatWasSent_data()
    {
        QTest::addColumn<bool>("videoCall");
        QTest::addColumn<bool>("cameraFails");
        QTest::addColumn<QString>("sentAfter");
        QTest::addColumn<int>("cameraOpens");
        QTest::addColumn<bool>("videoAfter");
        QTest::newRow("voice call: no camera") << false << false << "none" << 0 << false;
        QTest::newRow("video call: camera again") << true << false << "Device" << 1 << true;
        QTest::newRow("video call, camera gone: nothing") << true << true << "none" << 3 << true;
    }
    void stopScreenSharePutsBackWhatWasSent()
    {
        QFETCH(bool, videoCall);
        QFETCH(bool, cameraFails);
        QFETCH(QString, sentAfter);
        QFETCH(int, cameraOpens);
        QFETCH(bool, videoAfter);
        CallPair p;
        p.a.setCameraReopenPause(10ms);
        p.fullCall(videoCall);
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), videoCall ? QStringLiteral("Device") : QStringLiteral("none"));
        const int camerasBefore = cameraRequests(*p.aliceEngine);
        await(p.a.call()->startScreenShare(QStringLiteral("screen:0,0,64,48")));
        QVERIFY(p.a.call()->media().screenSharing());
        if (cameraFails)
            p.aliceEngine->captureFailure = QStringLiteral("NotReadableError: camera gone");

        await(p.a.call()->stopScreenShare());
        QVERIFY(!p.a.call()->media().screenSharing());
        QVERIFY(!p.a.call()->media().screenShareBusy());
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), sentAfter);
        QCOMPARE(cameraRequests(*p.aliceEngine) - camerasBefore, cameraOpens);
        QCOMPARE(p.a.call()->facts().video, videoAfter);
        if (cameraOpens > 0) {
            const CaptureSpec first = *p.aliceEngine->requests.at(p.aliceEngine->requests.size() - cameraOpens).video;
            QCOMPARE(first.size, QSize(640, 480));
            QCOMPARE(first.fps, 15);
        }
        // Both notices go out without waiting, so they may land in either order.
        QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/screen").size(), 2, 3000);
        QSet<bool> actives;
        for (const DevRequest &r : p.posts("/call/screen"))
            actives.insert(bodyOf(r).value("active").toBool());
        QCOMPARE(actives, (QSet<bool>{true, false}));
    }

    // A camera that never answers holds the end of a share for one limit
    // per try at most: after the three tries the call goes on without
    // video, and cameras that open late are let go, not sent.
    void cameraReopenTriesAreLimited()
    {
        CallPair p;
        p.a.setCameraReopenPause(10ms);
        p.a.setCameraReopenLimit(150ms);
        p.fullCall(true);
        await(p.a.call()->startScreenShare(QStringLiteral("screen:0,0,64,48")));
        QVERIFY(p.a.call()->media().screenSharing());
        QTRY_VERIFY(!p.a.call()->media().screenShareBusy());
        p.aliceEngine->holdCaptures(true);
        auto stop = p.a.call()->stopScreenShare();
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->media().screenShareBusy(), 3000);
        await(std::move(stop));
        QCOMPARE(p.aliceEngine->pendingCaptures(), 3);
        QVERIFY(!p.a.call()->media().screenSharing());
        QVERIFY(p.a.call()->facts().video);
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), QStringLiteral("none"));
        QCOMPARE(p.a.stage(), CallStage::connected);

        const qsizetype openedBefore = p.aliceEngine->openedTracks.size();
        p.aliceEngine->holdCaptures(false);
        QTRY_COMPARE(p.aliceEngine->pendingCaptures(), 0);
        QTRY_COMPARE(p.aliceEngine->openedTracks.size(), openedBefore + 3);
        for (qsizetype i = openedBefore; i < p.aliceEngine->openedTracks.size(); ++i)
            QTRY_VERIFY(p.aliceEngine->openedTracks.at(i)->stopped());
        QCOMPARE(sentVideo(p.aliceEngine->lastPeer), QStringLiteral("none"));
    }

    // A share in a voice call offers its video on the running session. A
    // far end that only takes restart offers never answers it: the offer
    // lapses (the share goes on here, the user is told once), and the
    // call's remote description stays applied all along, so candidates are
    // added at once and restarts are made and answered, during the wait and
    // after it.
    void renegotiationNeverBlocksTheCall_data()
    {
        QTest::addColumn<bool>("answered");    // the far end answers the offer
        QTest::addColumn<bool>("dropWaiting"); // the call drops while the offer waits
        QTest::newRow("answered") << true << false;
        QTest::newRow("ignored, a drop after it lapsed") << false << false;
        QTest::newRow("ignored, a drop while it waits") << false << true;
    }
    void renegotiationNeverBlocksTheCall()
    {
        QFETCH(bool, answered);
        QFETCH(bool, dropWaiting);
        CallPair p;
        Supervised s(p, 60s);
        WebRtcCallController::Timings t = s.timings;
        t.iceGiveUpAnswered = 60s;
        t.renegotiationLapse = dropWaiting ? 4s : 600ms;
        p.a.setTimings(t);
        p.fullCall();
        s.advance(13000);
        auto reoffers = [&p] {
            int n = 0;
            for (const DevRequest &r : p.posts("/call/offer"))
                n += bodyOf(r)["restart"].toBool() ? 0 : 1;
            return n - 1; // the call's own offer
        };
        if (!answered)
            s.bobPeer()->failNext(FakePeerConnection::SetRemote, "only restart offers are taken");
        const qsizetype bobRemotes = s.bobPeer()->log.count("setRemote:offer");
        await(p.a.call()->startScreenShare(QStringLiteral("screen:0,0,64,48")));
        QVERIFY(p.a.call()->media().screenSharing());
        QTRY_COMPARE_WITH_TIMEOUT(reoffers(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(s.bobPeer()->log.count("setRemote:offer"), bobRemotes + 1, 3000);
        QVERIFY(p.a.call()->media().remoteDescriptionSet());

        // Bob's candidate meanwhile goes to alice's peer, not to a buffer.
        auto planted = [&s] {
            for (const IceCandidate &c : std::as_const(s.alicePeer()->remoteCandidates))
                if (c.candidate.startsWith(QLatin1String("candidate:7 ")))
                    return true;
            return false;
        };
        p.plant(p.alice, p.bob, *p.a.call()->facts().callId, "ice",
                QJsonObject{{"candidate", QJsonObject{{"candidate", "candidate:7 1 udp 1 127.0.0.1 5007 typ host"},
                                                      {"sdpMid", "0"},
                                                      {"sdpMLineIndex", 0}}}});
        QTRY_VERIFY_WITH_TIMEOUT(planted(), 3000);
        QVERIFY(p.a.call()->pendingRemoteIce().isEmpty());

        if (answered) {
            QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("setRemote:answer"), 2, 3000);
            QTest::qWait(800);
            QVERIFY(!p.a.call()->shareUnseenNotice());
        } else if (!dropWaiting) {
            QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->shareUnseenNotice(), 3000);
            QCOMPARE(s.alicePeer()->log.count("setRemote:answer"), 1);
            p.a.call()->shareUnseenNoticeShown();
        }

        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("setRemote:answer"), answered ? 3 : 2, 3000);
        p.connectPeers();
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->reconnecting() && !p.b.call()->reconnecting(), 2000);
        QCOMPARE(p.a.stage(), CallStage::connected);
        QVERIFY(p.a.call()->media().screenSharing());
        if (dropWaiting) {
            // The restart offer carried the share in place of the offer
            // that waited: nothing lapses.
            QTest::qWait(int(t.renegotiationLapse.count()) + 300);
            QVERIFY(!p.a.call()->shareUnseenNotice());
        }

        // A later offer of the running call goes out; a lapse tells the
        // user once in a call.
        if (!answered)
            s.bobPeer()->failNext(FakePeerConnection::SetRemote, "only restart offers are taken");
        Q_EMIT s.alicePeer()->negotiationNeeded();
        QTRY_COMPARE_WITH_TIMEOUT(reoffers(), 2, 3000);
        QTest::qWait(int(t.renegotiationLapse.count()) + 300);
        QCOMPARE(p.a.call()->shareUnseenNotice(), dropWaiting);
        QCOMPARE(p.a.stage(), CallStage::connected);
    }

    // Start and stop exclude each other; the end of the call ends the share.
    void screenShareBusyAndTeardown()
    {
        CallPair p;
        p.fullCall();
        p.aliceEngine->holdCaptures(true);
        auto start = p.a.call()->startScreenShare(QStringLiteral("screen:0,0,64,48"));
        QTRY_COMPARE(p.aliceEngine->pendingCaptures(), 1);
        QVERIFY(p.a.call()->media().screenShareBusy());
        await(p.a.call()->stopScreenShare()); // ignored: nothing is shared yet, and a start runs
        await(p.a.call()->startScreenShare(QStringLiteral("screen:0,0,10,10")));
        QCOMPARE(p.aliceEngine->pendingCaptures(), 1);
        p.aliceEngine->holdCaptures(false);
        await(std::move(start));
        QVERIFY(p.a.call()->media().screenSharing());
        QTRY_VERIFY(!p.a.call()->media().screenShareBusy());

        FakePeerConnection *peer = p.aliceEngine->lastPeer;
        const LocalTrackPtr shared = peer->trackOf(videoSenderOf(peer));
        QVERIFY(shared && !shared->stopped());
        await(p.a.call()->hangUp());
        QVERIFY(!p.a.call()->media().screenSharing());
        QVERIFY(shared->stopped());
    }

    void restartOfferNeedsTwelveSecondsOfCall_data()
    {
        QTest::addColumn<int>("connectedSeconds");
        QTest::addColumn<bool>("answered");
        QTest::newRow("11 s: ignored") << 11 << false;
        QTest::newRow("12 s: answered") << 13 << true;
    }
    void restartOfferNeedsTwelveSecondsOfCall()
    {
        QFETCH(int, connectedSeconds);
        QFETCH(bool, answered);
        CallPair p;
        qint64 offsetMs = 0;
        p.b.setClock([&offsetMs] { return QDateTime::currentDateTimeUtc().addMSecs(offsetMs); });
        p.fullCall();
        const qsizetype answers = p.posts("/call/answer").size();
        offsetMs = connectedSeconds * 1000;
        const QJsonObject sdp{{"type", "offer"}, {"sdp", restartOfferSdp()}};
        const qint64 id =
            p.plant(p.bob, p.alice, *p.b.call()->facts().callId, "offer", QJsonObject{{"sdp", sdp}, {"restart", true}});
        QTRY_VERIFY_WITH_TIMEOUT(p.pb.cursor() >= id, 3000);
        if (answered)
            QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/answer").size(), answers + 1, 3000);
        else
            QTest::qWait(100);
        QCOMPARE(p.posts("/call/answer").size(), answers + (answered ? 1 : 0));
        QCOMPARE(p.b.stage(), CallStage::connected);
    }

    // A restart offer whose description cannot be one is dropped before the
    // running session is touched: no ICE restart, nothing applied, no answer.
    void badRestartOfferLeavesTheCallAlone_data()
    {
        QTest::addColumn<QJsonValue>("sdp");
        const QString good = restartOfferSdp();
        QTest::newRow("garbage text") << QJsonValue(QJsonObject{{"type", "offer"}, {"sdp", "garbage \u0001 sdp"}});
        QTest::newRow("empty") << QJsonValue(QJsonObject{{"type", "offer"}, {"sdp", ""}});
        QTest::newRow("not a map") << QJsonValue("v=0");
        QTest::newRow("an answer") << QJsonValue(QJsonObject{{"type", "answer"}, {"sdp", good}});
        QTest::newRow("no media") << QJsonValue(QJsonObject{{"type", "offer"}, {"sdp", good.left(good.indexOf("m="))}});
        QTest::newRow("broken media line")
            << QJsonValue(QJsonObject{{"type", "offer"}, {"sdp", QString(good).replace("m=audio 9", "m=audio x")}});
        QTest::newRow("no ICE credentials")
            << QJsonValue(QJsonObject{{"type", "offer"}, {"sdp", QString(good).replace("a=ice-pwd:", "a=x-pwd:")}});
        QTest::newRow("no fingerprint") << QJsonValue(
            QJsonObject{{"type", "offer"}, {"sdp", QString(good).replace("a=fingerprint:", "a=x:")}});
    }
    void badRestartOfferLeavesTheCallAlone()
    {
        QFETCH(QJsonValue, sdp);
        CallPair p;
        qint64 offsetMs = 0;
        p.b.setClock([&offsetMs] { return QDateTime::currentDateTimeUtc().addMSecs(offsetMs); });
        p.fullCall();
        offsetMs = 13000;
        FakePeerConnection *peer = p.bobEngine->lastPeer;
        const QStringList before = peer->log;
        const qsizetype answers = p.posts("/call/answer").size();
        const qint64 id =
            p.plant(p.bob, p.alice, *p.b.call()->facts().callId, "offer", QJsonObject{{"sdp", sdp}, {"restart", true}});
        QTRY_VERIFY_WITH_TIMEOUT(p.pb.cursor() >= id, 3000);
        QTest::qWait(100);
        QCOMPARE(peer->log, before);
        QCOMPARE(p.posts("/call/answer").size(), answers);
        QCOMPARE(p.b.stage(), CallStage::connected);
        QVERIFY(!p.b.call()->reconnecting());

        // A sound restart offer afterwards is still answered.
        const QJsonObject good{{"type", "offer"}, {"sdp", restartOfferSdp()}};
        p.plant(p.bob, p.alice, *p.b.call()->facts().callId, "offer", QJsonObject{{"sdp", good}, {"restart", true}});
        QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/answer").size(), answers + 1, 3000);
        QCOMPARE(peer->log.count("restartIce"), 1);
    }

    // ---- connection supervision ----

    // A drop is recovered 5 s after "disconnected", at once after "failed":
    // the caller restarts ICE, the callee answers, the call is back.
    void recoveryAfterADrop_data()
    {
        QTest::addColumn<QString>("layer");
        QTest::addColumn<bool>("failed");
        QTest::newRow("peer disconnected") << "peer" << false;
        QTest::newRow("peer failed") << "peer" << true;
        QTest::newRow("ice disconnected") << "ice" << false;
        QTest::newRow("ice failed") << "ice" << true;
    }
    void recoveryAfterADrop()
    {
        QFETCH(QString, layer);
        QFETCH(bool, failed);
        CallPair p;
        Supervised s(p);
        p.fullCall();
        s.advance(13000);
        const std::optional<QString> callId = p.a.call()->facts().callId;
        const std::optional<QDateTime> aliceConnectedAt = p.a.call()->facts().connectedAt;
        const std::optional<QDateTime> bobConnectedAt = p.b.call()->facts().connectedAt;
        QElapsedTimer clock;
        clock.start();
        if (layer == "peer")
            s.alicePeer()->setConnectionState(failed ? PeerConnectionState::Failed : PeerConnectionState::Disconnected);
        else {
            // The peer layer has not seen it yet; it alone would count as up.
            s.alicePeer()->setConnectionState(PeerConnectionState::Connecting);
            s.alicePeer()->setIceConnectionState(failed ? IceConnectionState::Failed
                                                        : IceConnectionState::Disconnected);
        }
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(s.restarts(), 1, 3000);
        const qint64 tookMs = clock.elapsed();
        if (failed)
            QVERIFY2(tookMs < 250, qPrintable(QString::number(tookMs)));
        else
            QVERIFY2(tookMs >= 285, qPrintable(QString::number(tookMs))); // 300 ms, coarse timer
        QCOMPARE(p.a.stage(), CallStage::connected);
        // The restart offer goes to bob, who answers it; alice applies it like a first answer.
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("setRemote:answer"), 2, 3000);
        // Both engines were asked for a new ICE session, the caller before its
        // offer and the callee before applying it, on the same peers.
        const QStringList aliceLog = s.alicePeer()->log;
        QVERIFY(aliceLog.indexOf("restartIce") >= 0);
        QVERIFY(aliceLog.indexOf("restartIce") < aliceLog.indexOf("createOffer:iceRestart"));
        const QStringList bobLog = s.bobPeer()->log;
        QCOMPARE(bobLog.count("restartIce"), 1);
        QVERIFY(bobLog.indexOf("restartIce") < bobLog.lastIndexOf("setRemote:offer"));
        s.alicePeer()->setConnectionState(PeerConnectionState::Connected);
        s.alicePeer()->setIceConnectionState(IceConnectionState::Connected);
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->reconnecting(), 2000);
        QCOMPARE(p.a.call()->supervisor().restartAttempts(), 1);
        // The same call, its clock running on from the first connection.
        QCOMPARE(p.a.call()->facts().callId, callId);
        QCOMPARE(p.b.call()->facts().callId, callId);
        QCOMPARE(p.a.call()->state(), CallState::Connected);
        QCOMPARE(p.a.call()->facts().connectedAt, aliceConnectedAt);
        QCOMPARE(p.b.call()->facts().connectedAt, bobConnectedAt);
        // Stable for the stable time: the window closes and the count starts over.
        QTRY_COMPARE_WITH_TIMEOUT(p.a.call()->supervisor().restartAttempts(), 0, 3000);
        // The give-up armed by the drop was cleared by the reconnection:
        // still connected past its time.
        QTest::qWait(int(qMax<qint64>(0, 3000 + 300 - clock.elapsed())));
        QCOMPARE(p.a.stage(), CallStage::connected);
    }

    // When ICE restarts are made: the caller only, after 12 s of call,
    // at most three per window, within the window's 28 s.
    void restartLimits_data()
    {
        QTest::addColumn<QString>("dropper"); // whose connection drops
        QTest::addColumn<int>("callSeconds"); // call time at the first drop
        QTest::addColumn<int>("drops");
        QTest::addColumn<int>("budgetUsedSeconds"); // window time gone before the last drop
        QTest::addColumn<int>("restarts");
        QTest::addColumn<bool>("lost");
        QTest::newRow("callee never restarts") << "bob" << 13 << 1 << 0 << 0 << false;
        QTest::newRow("11 s into the call: none") << "alice" << 11 << 1 << 0 << 0 << false;
        QTest::newRow("12 s into the call: one") << "alice" << 12 << 1 << 0 << 1 << false;
        QTest::newRow("three restarts") << "alice" << 13 << 3 << 0 << 3 << false;
        QTest::newRow("a fourth ends the call") << "alice" << 13 << 4 << 0 << 3 << true;
        QTest::newRow("budget spent at a drop") << "alice" << 13 << 2 << 28 << 1 << true;
        QTest::newRow("budget nearly spent") << "alice" << 13 << 2 << 27 << 2 << false;
    }
    void restartLimits()
    {
        QFETCH(QString, dropper);
        QFETCH(int, callSeconds);
        QFETCH(int, drops);
        QFETCH(int, budgetUsedSeconds);
        QFETCH(int, restarts);
        QFETCH(bool, lost);
        CallPair p;
        Supervised s(p, 60s);
        p.fullCall();
        s.advance(callSeconds * 1000);
        FakePeerConnection *peer = dropper == "alice" ? s.alicePeer() : s.bobPeer();
        WebRtcCallController &side = dropper == "alice" ? p.a : p.b;
        for (int i = 0; i < drops; ++i) {
            if (i == drops - 1)
                s.advance(budgetUsedSeconds * 1000);
            const int before = s.restarts();
            peer->setConnectionState(PeerConnectionState::Failed);
            QTRY_VERIFY_WITH_TIMEOUT(side.call()->reconnecting() || side.stage() == CallStage::ended, 2000);
            if (side.stage() == CallStage::ended)
                break;
            QTest::qWait(150);
            if (s.restarts() > before) // wait for the answer before the next drop
                QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("setRemote:answer"), s.restarts() + 1, 3000);
        }
        QTest::qWait(100);
        QCOMPARE(s.restarts(), restarts);
        QCOMPARE(s.restartOffersSent(), restarts);
        if (s.bobPeer())
            QCOMPARE(int(s.bobPeer()->log.count("createOffer:iceRestart")), 0);
        if (lost) {
            QTRY_COMPARE_WITH_TIMEOUT(side.stage(), CallStage::ended, 2000);
            QCOMPARE(side.call()->facts().errorText, std::optional<QString>("Connection lost"));
            QCOMPARE(side.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::CallFailed));
            QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/end").isEmpty(), 2000);
            QCOMPARE(bodyOf(p.posts("/call/end").last())["reason"].toString(), "ice_failed");
            QVERIFY(!side.call()->supervisor().running());
        } else {
            QCOMPARE(side.stage(), CallStage::connected);
            QVERIFY(side.call()->reconnecting());
        }
    }

    // A drop before restarts are allowed is never restarted, not even once
    // the call is old enough: it comes back by itself (or the give-up ends
    // it). A later drop of the same call is restarted as usual.
    void earlyDropIsNeverRestarted()
    {
        CallPair p;
        Supervised s(p, 60s);
        p.fullCall();
        s.advance(10500);
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        // Past 12 s of call time, and past a recovery step.
        QTest::qWait(2500);
        QCOMPARE(s.restarts(), 0);
        QCOMPARE(s.restartOffersSent(), 0);
        QVERIFY(p.a.call()->reconnecting());
        s.alicePeer()->setConnectionState(PeerConnectionState::Connected);
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->reconnecting(), 2000);
        QCOMPARE(p.a.stage(), CallStage::connected);
        QCOMPARE(s.restarts(), 0);

        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 1, 3000);
    }

    // A drop reported while the other side's media is still decoded here
    // (a state that flapped) is not restarted: the recovery step finds the
    // call up. Without media the same drop is restarted.
    void dropWithMediaArrivingIsNotRestarted_data()
    {
        QTest::addColumn<bool>("media");
        QTest::newRow("media arriving: no restart") << true;
        QTest::newRow("no media: restarted") << false;
    }
    void dropWithMediaArrivingIsNotRestarted()
    {
        QFETCH(bool, media);
        CallPair p;
        Supervised s(p, 60s);
        p.fullCall();
        s.advance(13000);
        QTimer packets;
        connect(&packets, &QTimer::timeout, this, [&] { s.alicePeer()->counters.audioReceived += 5; });
        if (media)
            packets.start(20);
        s.alicePeer()->setConnectionState(PeerConnectionState::Disconnected);
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        // Past the recovery step (300 ms here).
        QTest::qWait(1000);
        QCOMPARE(s.restarts(), media ? 0 : 1);
        QCOMPARE(p.a.call()->reconnecting(), !media);
        QCOMPARE(p.a.stage(), CallStage::connected);
    }

    // While nothing reaches the service (the call's poll has had no reply
    // for the service silence) the caller's restart waits: its offer would
    // be lost. The poll's first reply makes it, unless the connection came
    // back by itself meanwhile.
    void restartWaitsForTheService_data()
    {
        QTest::addColumn<bool>("backFirst");
        QTest::newRow("still down: restarted at the first reply") << false;
        QTest::newRow("back by itself: none") << true;
    }
    void restartWaitsForTheService()
    {
        QFETCH(bool, backFirst);
        CallPair p;
        Supervised s(p, 60s);
        WebRtcCallController::Timings t = s.timings;
        t.iceGiveUpAnswered = 60s;
        t.serviceSilence = 400ms;
        p.a.setTimings(t);
        CallSignalPump::Timings pace;
        pace.callStall = 300ms;
        p.pa.setTimings(pace);
        p.fullCall();
        s.advance(13000);
        p.http().setFault("GET", "/api/call/poll", DevFault::hang());
        QTest::qWait(600);
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        // Past the recovery step and more.
        QTest::qWait(1000);
        QCOMPARE(s.restarts(), 0);
        QVERIFY(p.a.call()->reconnecting());
        if (backFirst)
            s.alicePeer()->setConnectionState(PeerConnectionState::Connected);
        QElapsedTimer back;
        back.start();
        p.http().clearFaults();
        if (backFirst) {
            QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->reconnecting(), 2000);
            QTest::qWait(1500);
            QCOMPARE(s.restarts(), 0);
            QCOMPARE(s.restartOffersSent(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 1, 3000);
        QVERIFY2(back.elapsed() <= 1500, qPrintable(QString::number(back.elapsed())));
        QCOMPARE(s.restarts(), 1);
    }

    // A call that cannot (re)connect ends at the give-up with the matching text.
    void giveUp_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("reason");
        QTest::newRow("answered, never connected") << "answered"
                                                   << "Connection lost"
                                                   << "Call failed"
                                                   << "ice_failed";
        QTest::newRow("dropped while ringing") << "ringing"
                                               << "No answer"
                                               << "No answer"
                                               << "no_answer";
        QTest::newRow("offer applied, answer not yet sent")
            << "answering"
            << "Could not connect. Check network / firewall and try again."
            << "Could not connect"
            << "connection_failed";
        QTest::newRow("dropped inside the first 12 s") << "early drop"
                                                       << "Connection lost"
                                                       << "Call failed"
                                                       << "ice_failed";
    }
    void giveUp()
    {
        QFETCH(QString, when);
        QFETCH(QString, error);
        QFETCH(QString, label);
        QFETCH(QString, reason);
        CallPair p;
        Supervised s(p, 800ms);
        WebRtcCallController *side = &p.a;
        if (when == "answered") {
            s.patient(p.b);
            p.place();
            p.present();
            await(p.b.call()->accept());
            QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
            QVERIFY(p.a.call()->facts().connectedAt);
            // Not before the give-up time counted from the answer.
            QTest::qWait(400);
            QCOMPARE(p.a.stage(), CallStage::connecting);
        } else if (when == "ringing") {
            p.place();
            s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        } else if (when == "answering") {
            side = &p.b;
            p.place();
            p.present();
            p.http().setFault("POST", "/api/call/answer", DevFault::delay(3000).once());
            auto accept = p.b.call()->accept();
            QTRY_VERIFY_WITH_TIMEOUT(s.bobPeer() && s.bobPeer()->remoteDescription(), 3000);
            s.bobPeer()->setConnectionState(PeerConnectionState::Failed);
            QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
            await(std::move(accept));
        } else {
            p.fullCall();
            s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
            QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(side->stage(), CallStage::ended, 3000);
        QCOMPARE(side->call()->facts().errorText, std::optional<QString>(error));
        QCOMPARE(labelText(side->call()->facts().endLabel), std::optional<QString>(label));
        QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/end").isEmpty(), 2000);
        QCOMPARE(bodyOf(p.posts("/call/end").first())["reason"].toString(), reason);
        QCOMPARE(s.restarts(), 0);
        QVERIFY(!side->call()->supervisor().running());
        if (when == "answered") {
            // Bob learns it from alice's end signal.
            QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
            QCOMPARE(p.b.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::ConnectionLost));
            QCOMPARE(p.b.call()->facts().errorText, std::nullopt);
        }
    }

    // A short cut of the media path: "Reconnecting…" from the engine's
    // first report of the drop, gone as soon as the path is back, without
    // a restart, in the same call.
    void shortCutShowsAndClearsReconnecting_data()
    {
        QTest::addColumn<QString>("layer");
        QTest::newRow("peer disconnected") << "peer";
        QTest::newRow("ice disconnected") << "ice";
    }
    void shortCutShowsAndClearsReconnecting()
    {
        QFETCH(QString, layer);
        CallPair p;
        Supervised s(p);
        s.patient(p.a);
        WebRtcCallController::Timings t = s.timings;
        t.iceRecoveryDelay = 2s; // the cut ends before any recovery step
        t.iceGiveUpAnswered = 60s;
        p.a.setTimings(t);
        p.fullCall();
        s.advance(13000);
        const std::optional<QString> callId = p.a.call()->facts().callId;
        if (layer == "peer") {
            s.alicePeer()->setConnectionState(PeerConnectionState::Disconnected);
        } else {
            s.alicePeer()->setConnectionState(PeerConnectionState::Connecting);
            s.alicePeer()->setIceConnectionState(IceConnectionState::Disconnected);
        }
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 1000);
        QTest::qWait(300);
        QVERIFY(p.a.call()->reconnecting());

        if (layer == "peer") {
            s.alicePeer()->setConnectionState(PeerConnectionState::Connected);
        } else {
            s.alicePeer()->setIceConnectionState(IceConnectionState::Connected);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->reconnecting(), 1000);
        QCOMPARE(p.a.stage(), CallStage::connected);
        QCOMPARE(p.a.call()->facts().callId, callId);
        QTest::qWait(100);
        QCOMPARE(s.restarts(), 0);
        QVERIFY(p.posts("/call/end").isEmpty());
    }

    // An answered call that drops before it ever connected says
    // "Reconnecting…" in the connecting phase, makes no restart, and counts
    // as connected for the first time when the link comes up: the clock
    // from the answer, the pings started.
    void answeredDropReconnectsBeforeConnecting()
    {
        CallPair p;
        Supervised s(p);
        s.patient(p.a);
        s.patient(p.b);
        p.place();
        p.present();
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        const std::optional<QDateTime> answered = p.a.call()->facts().connectedAt;
        QVERIFY(answered);
        s.advance(13000);
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        QCOMPARE(p.a.stage(), CallStage::connecting);
        QCOMPARE(p.a.call()->state(), CallState::Recovering);
        QTest::qWait(400); // past the recovery step
        QCOMPARE(s.restarts(), 0);
        QVERIFY(p.posts("/call/ping").isEmpty());

        s.alicePeer()->setConnectionState(PeerConnectionState::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 2000);
        QVERIFY(!p.a.call()->reconnecting());
        QCOMPARE(p.a.call()->facts().connectedAt, answered);
        QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/ping").isEmpty(), 2000);
        QVERIFY(p.posts("/call/end").isEmpty());
    }

    // An engine that cannot restart ICE leaves the call reconnecting, and
    // the give-up ends it; no restart offer reaches the other side.
    void restartTheEngineRefusesEndsAtTheGiveUp()
    {
        CallPair p;
        Supervised s(p, 800ms);
        s.patient(p.b);
        p.fullCall();
        s.advance(13000);
        s.alicePeer()->failAlways(FakePeerConnection::CreateOffer, "createOffer: ICE restart is not supported");
        QElapsedTimer clock;
        clock.start();
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(p.a.call()->reconnecting(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("createOffer:iceRestart"), 1, 2000);
        QTest::qWait(300);
        QCOMPARE(p.a.stage(), CallStage::connected);
        QVERIFY(p.a.call()->reconnecting());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::ended, 3000);
        QVERIFY2(clock.elapsed() >= 760, qPrintable(QString::number(clock.elapsed()))); // 800 ms, coarse
        QCOMPARE(p.a.call()->facts().errorText, std::optional<QString>("Connection lost"));
        QCOMPARE(p.a.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::CallFailed));
        QCOMPARE(s.restartOffersSent(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/end").isEmpty(), 2000);
        QCOMPARE(bodyOf(p.posts("/call/end").first())["reason"].toString(), "ice_failed");
    }

    // A call nobody answers ends at the connect limit, counted from the
    // start or the presentation, with "No answer" and no error.
    void connectTimeoutEndsUnansweredCalls_data()
    {
        QTest::addColumn<QString>("who"); // the side whose limit runs out
        QTest::newRow("callee never accepts") << "bob";
        QTest::newRow("caller never answered") << "alice";
    }
    void connectTimeoutEndsUnansweredCalls()
    {
        QFETCH(QString, who);
        CallPair p;
        WebRtcCallController &side = who == "bob" ? p.b : p.a;
        WebRtcCallController &other = who == "bob" ? p.a : p.b;
        WebRtcCallController::Timings quick, patient;
        quick.connectTimeout = 700ms;
        patient.connectTimeout = 60s;
        side.setTimings(quick);
        other.setTimings(patient);
        QElapsedTimer clock;
        clock.start();
        p.place();
        if (who == "bob") {
            clock.restart();
            p.present();
        }
        QTRY_COMPARE_WITH_TIMEOUT(side.stage(), CallStage::ended, 3000);
        // Not before the limit; Qt's coarse timers may fire 5 % early.
        QVERIFY2(clock.elapsed() >= 665, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(side.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::NoAnswer));
        QCOMPARE(side.call()->facts().errorText, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/end").isEmpty(), 2000);
        QCOMPARE(bodyOf(p.posts("/call/end").first())["reason"].toString(), "no_answer");
        QVERIFY(!side.call()->supervisor().running());
        if (who == "bob") {
            QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::ended, 3000);
            QCOMPARE(p.a.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::NoAnswer));
        }
    }

    // After a reconnection the window stays open for the stable time: a
    // drop inside it counts on, one after it starts a new window.
    void dropInsideTheStableTimeKeepsTheWindow_data()
    {
        QTest::addColumn<bool>("waitForStable");
        QTest::addColumn<int>("attempts"); // after the second drop's restart
        QTest::newRow("inside the stable time: same window") << false << 2;
        QTest::newRow("after the stable time: a new window") << true << 1;
    }
    void dropInsideTheStableTimeKeepsTheWindow()
    {
        QFETCH(bool, waitForStable);
        QFETCH(int, attempts);
        CallPair p;
        Supervised s(p, 60s);
        p.fullCall();
        s.advance(13000);
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(s.alicePeer()->log.count("setRemote:answer"), 2, 3000);
        s.alicePeer()->setConnectionState(PeerConnectionState::Connected);
        QTRY_VERIFY_WITH_TIMEOUT(!p.a.call()->reconnecting(), 2000);
        QCOMPARE(p.a.call()->supervisor().restartAttempts(), 1);
        if (waitForStable)
            QTRY_COMPARE_WITH_TIMEOUT(p.a.call()->supervisor().restartAttempts(), 0, 3000);
        s.alicePeer()->setConnectionState(PeerConnectionState::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(s.restartOffersSent(), 2, 3000);
        QCOMPARE(p.a.call()->supervisor().restartAttempts(), attempts);
        QVERIFY(p.a.call()->reconnecting());
        // The stable timer of the first reconnection changes nothing now.
        QTest::qWait(int(s.timings.reconnectStable.count()) + 200);
        QCOMPARE(p.a.call()->supervisor().restartAttempts(), attempts);
    }

    // An answer the engine refuses is read again by the next poll, with
    // "Could not connect (bad answer SDP). Try again." shown meanwhile,
    // until the engine takes it or the connect limit ends the call.
    void refusedAnswerIsReadAgain_data()
    {
        QTest::addColumn<int>("refusals"); // -1: every time
        QTest::newRow("taken at the fourth read") << 3;
        QTest::newRow("never taken: the connect limit ends the call") << -1;
    }
    void refusedAnswerIsReadAgain()
    {
        QFETCH(int, refusals);
        CallPair p;
        WebRtcCallController::Timings t;
        t.connectTimeout = 1500ms;
        p.a.setTimings(t);
        p.place();
        const QString callId = *p.a.call()->facts().callId;
        QPointer<FakePeerConnection> peer = p.aliceEngine->lastPeer;
        if (refusals < 0)
            peer->failAlways(FakePeerConnection::SetRemote, "unreadable description");
        else
            peer->failTimes(FakePeerConnection::SetRemote, "unreadable description", refusals);
        p.plant(p.alice, p.bob, callId, "answer",
                QJsonObject{{"sdp", QJsonObject{{"type", "answer"}, {"sdp", "v=0\r\n"}}}});
        QTRY_VERIFY_WITH_TIMEOUT(!peer || peer->log.filter("setRemote").size() >= 2, 3000);
        QVERIFY2(peer && !peer->isClosed(), "the call ended at a refused answer");
        QCOMPARE(p.a.call()->facts().errorText,
                 std::optional<QString>("Could not connect (bad answer SDP). Try again."));
        if (refusals >= 0) {
            QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
            QCOMPARE(peer->log.filter("setRemote").size(), refusals + 1);
            QCOMPARE(p.a.call()->facts().errorText, std::nullopt);
            QTest::qWait(200);
            QCOMPARE(peer->log.filter("setRemote").size(), refusals + 1);
            QVERIFY(p.posts("/call/end").isEmpty());
            return;
        }
        QTest::qWait(700);
        QCOMPARE(p.a.stage(), CallStage::outgoing);
        QVERIFY(peer->log.filter("setRemote").size() > 3);
        QVERIFY(p.posts("/call/end").isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::ended, 3000);
        QCOMPARE(p.a.call()->facts().endLabel, std::optional<CallEndLabel>(CallEndLabel::NoAnswer));
        QTRY_VERIFY_WITH_TIMEOUT(!p.posts("/call/end").isEmpty(), 2000);
        QCOMPARE(bodyOf(p.posts("/call/end").first())["reason"].toString(), "no_answer");
        QVERIFY(!p.a.call()->supervisor().running());
    }

    // Pings while connected, every interval; none after the hang-up, and
    // no timer of the call is left.
    void pingsWhileConnectedOnly()
    {
        CallPair p;
        Supervised s(p);
        p.place();
        p.present();
        QTest::qWait(400);
        QCOMPARE(p.posts("/call/ping").size(), 0);
        await(p.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connecting, 3000);
        p.connectPeers();
        QTRY_COMPARE_WITH_TIMEOUT(p.a.stage(), CallStage::connected, 3000);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(800);
        const qsizetype pings = p.posts("/call/ping").size();
        // Both sides ping at once and then every 150 ms.
        QVERIFY2(pings >= 8 && pings <= 16, qPrintable(QString::number(pings)));
        const QJsonObject body = bodyOf(p.posts("/call/ping").first());
        QCOMPARE(body["call_id"].toString(), *p.a.call()->facts().callId);
        QCOMPARE(body["conversation_id"].toInteger(), p.chat);
        await(p.a.call()->hangUp());
        QTRY_COMPARE_WITH_TIMEOUT(p.b.stage(), CallStage::ended, 3000);
        QVERIFY(!p.a.call()->supervisor().running());
        QVERIFY(!p.b.call()->supervisor().running());
        const qsizetype after = p.posts("/call/ping").size();
        QTest::qWait(500);
        QCOMPARE(p.posts("/call/ping").size(), after);
    }

    // A ping with no byte back for the service silence is given up: pings
    // sent into a path that went away do not pile up and take the
    // connections the restart needs.
    void stuckPingsAreGivenUp()
    {
        CallPair p;
        Supervised s(p, 60s);
        WebRtcCallController::Timings t = s.timings;
        t.serviceSilence = 300ms;
        p.a.setTimings(t);
        p.b.setTimings(t);
        p.fullCall();
        QTest::qWait(200);
        p.http().setFault("POST", "/api/call/ping", DevFault::hang());
        const qsizetype pingsBefore = p.posts("/call/ping").size();
        const quint64 abandonedBefore = p.http().abandonedRequests();
        QTest::qWait(1500);
        const qsizetype pings = p.posts("/call/ping").size() - pingsBefore;
        const qsizetype givenUp = qsizetype(p.http().abandonedRequests() - abandonedBefore);
        // Both sides ping every 150 ms, none held back by stuck ones (the
        // connections to one host are limited); each waits 300 ms at most.
        QVERIFY2(pings >= 10, qPrintable(QString::number(pings)));
        QVERIFY2(givenUp >= pings - 6, qPrintable(QStringLiteral("%1 of %2").arg(givenUp).arg(pings)));
        QCOMPARE(p.a.stage(), CallStage::connected);
    }

    // Candidates queued before a flush go out relays first, four at a time.
    void localCandidatesRankedInBatches()
    {
        CallPair p;
        p.http().setFault("POST", "/api/call/offer", DevFault::delay(400).once());
        auto placing = p.a.startOutgoing(CallTarget{p.chat, p.bob, "Bob", std::nullopt, false});
        QTRY_VERIFY_WITH_TIMEOUT(p.aliceEngine && p.aliceEngine->lastPeer, 3000);
        FakePeerConnection *peer = p.aliceEngine->lastPeer;
        const qsizetype before = p.posts("/call/ice").size();
        const QStringList kinds{"host", "relay", "host", "srflx", "host", "relay"};
        for (int i = 0; i < kinds.size(); ++i)
            Q_EMIT peer->localCandidate(IceCandidate{
                QStringLiteral("candidate:%1 1 udp 100 10.0.0.%1 5000 typ %2").arg(i + 1).arg(kinds[i]), "0", 0});
        QCOMPARE(p.posts("/call/ice").size(), before);
        await(std::move(placing));
        QTRY_VERIFY_WITH_TIMEOUT(p.posts("/call/ice").size() >= before + 6, 3000);
        QStringList firstBatch;
        for (const DevRequest &r : p.posts("/call/ice").mid(before, 4))
            firstBatch.append(bodyOf(r)["candidate"].toObject()["candidate"].toString().section(' ', 7));
        firstBatch.sort();
        QCOMPARE(firstBatch, QStringList({"host", "relay", "relay", "srflx"}));
    }

    // A newer call's candidates, gathered while an older call's flush still
    // waited on the service, go out once that flush returns.
    void nextCallCandidatesFollowAnOlderFlush()
    {
        CallPair p;
        p.place();
        QTest::qWait(100);
        p.http().setFault("POST", "/api/call/ice", DevFault::delay(1000).once());
        Q_EMIT p.aliceEngine->lastPeer->localCandidate(
            IceCandidate{QStringLiteral("candidate:9 1 udp 100 10.0.0.9 5000 typ host"), "0", 0});
        await(p.a.call()->hangUp());
        await(p.a.reset());
        p.place();
        const QString second = *p.a.call()->facts().callId;
        auto sentFor = [&p](const QString &callId) {
            int n = 0;
            for (const DevRequest &r : p.posts("/call/ice"))
                n += bodyOf(r)["call_id"].toString() == callId ? 1 : 0;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sentFor(second) > 0, 4000);
    }

    // A transient failure is sent again; a candidate the service refuses is not.
    void failedCandidateRetries_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("posts");
        QTest::newRow("server error twice: sent again") << 500 << 3;
        QTest::newRow("refused: sent once") << 400 << 1;
        QTest::newRow("too many requests: sent again") << 429 << 3;
        QTest::newRow("unavailable for a while: sent until taken") << 503 << 21;
    }
    void failedCandidateRetries()
    {
        QFETCH(int, status);
        QFETCH(int, posts);
        CallPair p;
        p.fullCall();
        QTest::qWait(100);
        const qsizetype before = p.posts("/call/ice").size();
        p.http().setFault("POST", "/api/call/ice",
                          DevFault::withStatus(status).count(status == 503 || status == 400 ? 20 : 2));
        Q_EMIT p.aliceEngine->lastPeer->localCandidate(
            IceCandidate{QStringLiteral("candidate:9 1 udp 100 10.0.0.9 5000 typ host"), "0", 0});
        QTRY_COMPARE_WITH_TIMEOUT(p.posts("/call/ice").size(), before + posts, 5000);
        QTest::qWait(600);
        QCOMPARE(p.posts("/call/ice").size(), before + posts);
    }

    void notificationsAreQueued()
    {
        CallPair p;
        QSignalSpy changed(&p.b, &WebRtcCallController::changed);
        CallSignal offer;
        offer.id = 7;
        offer.callId = "call-q";
        offer.conversationId = p.chat;
        offer.fromUserId = p.alice;
        offer.toUserId = p.bob;
        offer.type = "offer";
        await(p.b.prepareIncoming(offer, std::nullopt, "Alice"));
        QCOMPARE(changed.size(), 0);
        QTRY_COMPARE(changed.size(), 1);
        await(p.b.reset());
    }
};

QTEST_MAIN(CallControllerTest)
#include "test_call_controller.moc"
