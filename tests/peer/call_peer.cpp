// A headless call peer for the two-process tests and the bench: signs in,
// then answers incoming calls or places one, through the same CallProvider
// and call controller as the client, on the GStreamer engine. It reports
// what happens as lines on stdout: "<ms since epoch> <event> <detail>".
//
//   yurntesk-call-peer --login bob --password P --answer [--calls 1] [--accept-after-ms 0]
//   yurntesk-call-peer --login alice --password P --call <conversation> <peer id>
//                      [--video] [--hold-ms 3000] [--mute-after-ms 1000]
//   either side: [--share-after-ms 2000] (a screen share once connected)
//   either side: [--input <microphone id>] [--browse <conversation>] [--sign-out]
// --browse reads the conversation list and one chat after signing in, and
// fetches what the chat's bubbles would: every message's media, the
// senders' avatars, a save to Downloads of each and a play of each voice
// note ("browsed <messages> <fetched> <refused>"). --sign-out signs out
// before leaving ("signed-out").
// While connected it reports "level <dBFS> received <n> sent <n>" of its voice packets, every 200 ms.
// The service address comes from YURNTESK_API_BASE, as for the client.
// Video: "video-in <w>x<h>" / "video-out <w>x<h>" when the far picture /
// the local tile's first arrives or changes size, and "video-frames
// <far> <local>" (frames counted during the call) when the call ends.
// "video-shown" when the call page would show the far picture (the call
// snapshot's remoteVideoShown), "video-hidden" when it stops.
// Without a camera, run it with YURNTESK_TEST_CAMERA=1.
#include "call/call_effects.h"
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "providers/call_provider.h"
#include "call/call.h"
#include "call/call_media.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "services/audio/ringtone_service.h"
#include "services/audio/voice_playback_controller.h"
#include "services/calls/call_signaling_service.h"
#include "services/media/media_cache_service.h"
#include "services/media/media_save_service.h"
#include "services/notifications/notification_service.h"
#include "call/webrtc_call_controller.h"
#include "utils/json_read.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {
void report(const QString &event, const QString &detail = {})
{
    const QString line = QStringLiteral("%1 %2 %3\n").arg(QDateTime::currentMSecsSinceEpoch()).arg(event, detail);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// The microphone this peer talks into, whatever the call's device choice says.
QString g_input;

class PinnedInputEngine : public GstWebRtcEngine {
public:
    bool selectAudioInput(const QString &deviceId) override
    {
        return GstWebRtcEngine::selectAudioInput(g_input.isEmpty() ? deviceId : g_input);
    }
};

struct Peer {
    // The services the app owns and hands out; the tones are the client's
    // own players, so ringing loads them as it does there.
    NotificationService notifications;
    RingtoneService ringtones;
    VoicePlaybackController voice;
    MediaCacheService media;
    ApiClient api;
    RequestScope requests; // the peer's own sign-in
    CallSignalingService signaling{&api};
    CallEffectSink callEffects{ringtones, notifications, voice};
    WebRtcCallController call{&signaling, callEffects, [] {
                                  auto engine = std::make_unique<PinnedInputEngine>();
                                  engine->selectAudioInput({});
                                  return std::unique_ptr<WebRtcEngine>(std::move(engine));
                              }};
    CallProvider calls{&signaling, &call, callEffects};
    qint64 me = 0;
    bool answer = false;
    int callsLeft = 1;
    int holdMs = 3000;
    int muteAfterMs = -1;
    int shareAfterMs = -1;
    // How long the incoming page rings before the accept, as a person
    // takes to click it (the capture warms up meanwhile, as in the client).
    int acceptAfterMs = 0;
    CallStage lastPhase = CallStage::idle;
    bool lastReconnecting = false;
    std::optional<QString> lastBanner;
    bool videoShown = false;
    // What the renderers showed, as reported.
    QSize farSize, localSize;
    int farFrames = 0, localFrames = 0;
    QMetaObject::Connection farConnection, localConnection;
    int generation = -1;
    // The hang-up after the hold: the page waits for it, so the end reaches
    // the service before the process exits.
    std::optional<QCoro::Task<void>> hangUp;
    bool signOut = false;
    QString downloads;
};

// What a chat screen fetches for its bubbles, through the client's own
// services: media, avatars, saves and voice notes.
QCoro::Task<void> browse(Peer *p, qint64 conversationId)
{
    ChatService chat(&p->api, &ChatLocalStore::instance(), ChatMediaServices{&p->media, &p->voice});
    int fetched = 0, refused = 0, messageCount = 0;
    try {
        const QList<Conversation> list = co_await chat.conversations(p->requests);
        report(QStringLiteral("list"), QString::number(list.size()));
        const MessagesResult result = co_await chat.conversationOps().messages(p->requests, conversationId);
        messageCount = int(result.messages.size());
        MediaSaveService saver(p->media, p->downloads);
        QStringList urls;
        for (const ChatMessage &m : result.messages) {
            if (m.user())
                urls << m.user()->resolvedAvatarUrl();
            urls << m.mediaUrl();
        }
        for (const QString &url : urls) {
            if (url.isEmpty())
                continue;
            try {
                co_await p->media.ensureCached(url, QStringLiteral(".bin"));
                ++fetched;
            } catch (const std::exception &) {
                ++refused;
            }
        }
        for (const ChatMessage &m : result.messages) {
            if (m.mediaUrl().isEmpty())
                continue;
            try {
                co_await saver.saveMessage(m);
            } catch (const std::exception &e) {
                report(QStringLiteral("save-failed"), QString::fromUtf8(e.what()));
            }
            if (m.isVoice()) {
                VoicePlaybackController &voice = p->voice;
                co_await voice.toggle(m.id(), m.mediaUrl(), std::nullopt);
                report(QStringLiteral("voice"), voice.lastError().value_or(QStringLiteral("played")));
                co_await voice.stopForCall();
            }
        }
    } catch (const std::exception &e) {
        report(QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    report(QStringLiteral("browsed"), QStringLiteral("%1 %2 %3").arg(messageCount).arg(fetched).arg(refused));
}

// Leaves, signing out first when asked to.
QCoro::Task<void> leave(Peer *p, int code)
{
    if (p->signOut) {
        AuthService auth(&p->api);
        try {
            co_await auth.logout(p->requests);
            report(QStringLiteral("signed-out"));
        } catch (const std::exception &e) {
            report(QStringLiteral("error"), QString::fromUtf8(e.what()));
        }
    }
    QCoreApplication::exit(code);
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// Follows the two renderers (a new pair per call) and reports their sizes.
void watchRenderers(Peer *p)
{
    const Call *c = p->call.call();
    if (!c || c->media().rendererGeneration() == p->generation)
        return;
    p->generation = c->media().rendererGeneration();
    QObject::disconnect(p->farConnection);
    QObject::disconnect(p->localConnection);
    VideoFrameSource *far = c->media().remoteRenderer();
    VideoFrameSource *local = c->media().localRenderer();
    p->farConnection = QObject::connect(far, &VideoFrameSource::frameReady, far, [p, far] {
        if (far->latest().isNull())
            return;
        ++p->farFrames;
        if (far->latest().size != p->farSize) {
            p->farSize = far->latest().size;
            report(QStringLiteral("video-in"), sizeText(p->farSize));
        }
    });
    p->localConnection = QObject::connect(local, &VideoFrameSource::frameReady, local, [p, local] {
        if (local->latest().isNull())
            return;
        ++p->localFrames;
        if (local->latest().size != p->localSize) {
            p->localSize = local->latest().size;
            report(QStringLiteral("video-out"), sizeText(p->localSize));
        }
    });
}

// Reports a new phase (and, when the call ends, its video frame counts).
// Called on every change and once more as the page closes: the caller
// leaves right after, before a change notified later would be seen.
void notePhase(Peer *peer)
{
    // A dropped connection and its return, with the call they belong to.
    const Call *call = peer->call.call();
    const std::optional<QString> callId = call ? call->facts().callId : std::nullopt;
    const bool reconnecting = call && call->reconnecting();
    if (reconnecting != peer->lastReconnecting) {
        peer->lastReconnecting = reconnecting;
        report(peer->lastReconnecting ? QStringLiteral("reconnecting") : QStringLiteral("reconnected"),
               callId.value_or(QString()));
    }
    const bool shown = peer->calls.snapshot().remoteVideoShown();
    if (shown != peer->videoShown) {
        peer->videoShown = shown;
        report(shown ? QStringLiteral("video-shown") : QStringLiteral("video-hidden"));
    }
    const CallStage phase = peer->call.stage();
    if (phase == peer->lastPhase)
        return;
    if (phase == CallStage::connected)
        report(QStringLiteral("call-id"), callId.value_or(QString()));
    peer->lastPhase = phase;
    if (phase == CallStage::ended && (peer->farFrames || peer->localFrames))
        report(QStringLiteral("video-frames"), QStringLiteral("%1 %2").arg(peer->farFrames).arg(peer->localFrames));
    report(QStringLiteral("phase"), QStringLiteral("CallPhase.") + callStageName(phase));
    if (phase == CallStage::ended && peer->answer && --peer->callsLeft <= 0)
        QTimer::singleShot(800, QCoreApplication::instance(), [peer] { leave(peer, 0); });
}

// The call page of this peer: answers when told to, hangs up after the hold
// time when it placed the call, and closes once the call has ended.
QCoro::Task<void> page(Peer *p, CallPageRequest request)
{
    report(QStringLiteral("page"), request.incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing"));
    WebRtcCallController *c = &p->call;
    if (request.incoming && p->answer && c->call()) {
        if (p->acceptAfterMs > 0) {
            QTimer ring;
            ring.setSingleShot(true);
            ring.start(p->acceptAfterMs);
            co_await ring;
        }
        if (c->call() && c->stage() == CallStage::incoming) {
            report(QStringLiteral("accept"));
            co_await c->call()->accept();
        }
    }
    bool holding = false;
    bool shareAsked = false;
    while (c->stage() != CallStage::ended && c->stage() != CallStage::idle) {
        // Either side may share.
        if (!shareAsked && p->shareAfterMs >= 0 && c->stage() == CallStage::connected) {
            shareAsked = true;
            QTimer::singleShot(p->shareAfterMs, c->call(), [call = c->call()] {
                call->startScreenShare(std::nullopt).then([call = QPointer<Call>(call)] {
                    report(QStringLiteral("sharing"),
                           call && call->media().screenSharing() ? QStringLiteral("on") : QStringLiteral("failed"));
                });
            });
        }
        if (!holding && !request.incoming && c->stage() == CallStage::connected) {
            holding = true;
            if (p->muteAfterMs >= 0) {
                QTimer::singleShot(p->muteAfterMs, c->call(), [call = c->call()] {
                    call->media().toggleMute();
                    report(QStringLiteral("muted"));
                });
            }
            QTimer::singleShot(p->holdMs, c->call(), [p, call = c->call()] {
                report(QStringLiteral("hangup"));
                p->hangUp.emplace(call->hangUp());
            });
        }
        // A named timer: a signal awaitable made inside the co_await is
        // destroyed twice by this compiler.
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(20);
        co_await tick;
    }
    // The phase reads ended while the end is still being sent.
    if (p->hangUp) {
        QCoro::Task<void> sending = std::move(*p->hangUp);
        p->hangUp.reset();
        co_await sending;
    }
    notePhase(p);
    // As the page's call ended (it may be let go already).
    const std::optional<CallEndLabel> label = p->calls.snapshot().endLabel;
    report(QStringLiteral("page-closed"), label ? callEndLabelText(*label) : QString());
}

QCoro::Task<void> run(Peer *p, QString login, QString password, std::optional<qint64> conversation,
                      std::optional<qint64> peerId, bool video, std::optional<qint64> browsed)
{
    try {
        const std::optional<QJsonValue> body =
            QJsonValue(QJsonObject{{QStringLiteral("login"), login}, {QStringLiteral("password"), password}});
        const QString path = QStringLiteral("/login");
        const QJsonObject reply = co_await p->api.post(p->requests, path, body, false);
        p->api.setTokenInMemory(reply.value(QStringLiteral("token")).toString());
        p->me =
            JsonRead::integerOf(reply.value(QStringLiteral("user")).toObject().value(QStringLiteral("id"))).value_or(0);
    } catch (const std::exception &e) {
        report(QStringLiteral("error"), QString::fromUtf8(e.what()));
        QCoreApplication::exit(2);
        co_return;
    }
    report(QStringLiteral("signed-in"), QString::number(p->me));
    if (browsed)
        co_await browse(p, *browsed);
    if (conversation && peerId) {
        const qint64 conv = *conversation;
        const qint64 peer = *peerId;
        p->calls.coordinator().startPolling(p->me);
        co_await p->calls.startCall(conv, peer, QStringLiteral("Peer"), std::nullopt, video);
        report(QStringLiteral("done"));
        co_await leave(p, 0);
        co_return;
    }
    p->calls.coordinator().startPolling(p->me);
    report(QStringLiteral("polling"));
}
} // namespace

int main(int argc, char **argv)
{
    // A GUI application, offscreen: the media side of the call expects one.
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("login"), QStringLiteral("user"), QStringLiteral("login")},
         {QStringLiteral("password"), QStringLiteral("password"), QStringLiteral("password")},
         {QStringLiteral("answer"), QStringLiteral("answer incoming calls")},
         {QStringLiteral("calls"), QStringLiteral("calls to answer before leaving"), QStringLiteral("n"),
          QStringLiteral("1")},
         {QStringLiteral("accept-after-ms"), QStringLiteral("ring this long before accepting"), QStringLiteral("ms"),
          QStringLiteral("0")},
         {QStringLiteral("call"), QStringLiteral("call: conversation id"), QStringLiteral("conversation")},
         {QStringLiteral("to"), QStringLiteral("call: peer user id"), QStringLiteral("id")},
         {QStringLiteral("video"), QStringLiteral("a video call")},
         {QStringLiteral("hold-ms"), QStringLiteral("connected time before hanging up"), QStringLiteral("ms"),
          QStringLiteral("3000")},
         {QStringLiteral("mute-after-ms"), QStringLiteral("mute this long after connecting"), QStringLiteral("ms"),
          QStringLiteral("-1")},
         {QStringLiteral("share-after-ms"), QStringLiteral("share the screen this long after connecting"),
          QStringLiteral("ms"), QStringLiteral("-1")},
         {QStringLiteral("input"), QStringLiteral("the microphone's device id"), QStringLiteral("id")},
         {QStringLiteral("browse"), QStringLiteral("read this chat and its media first"),
          QStringLiteral("conversation")},
         {QStringLiteral("sign-out"), QStringLiteral("sign out before leaving")}});
    parser.process(app);

    g_input = parser.value(QStringLiteral("input"));
    Peer peer;
    peer.ringtones.setPlayerFactory(RingtoneService::desktopPlayerFactory());
    peer.answer = parser.isSet(QStringLiteral("answer"));
    peer.callsLeft = parser.value(QStringLiteral("calls")).toInt();
    peer.holdMs = parser.value(QStringLiteral("hold-ms")).toInt();
    peer.acceptAfterMs = parser.value(QStringLiteral("accept-after-ms")).toInt();
    peer.muteAfterMs = parser.value(QStringLiteral("mute-after-ms")).toInt();
    peer.signOut = parser.isSet(QStringLiteral("sign-out"));
    peer.downloads = qEnvironmentVariable("HOME") + QStringLiteral("/Downloads");
    peer.shareAfterMs = parser.value(QStringLiteral("share-after-ms")).toInt();
    peer.call.setSelfUserLookup([&peer] { return peer.me ? std::optional<qint64>(peer.me) : std::nullopt; });
    // Renderers are replaced before the phase changes are seen: follow them at once.
    QObject::connect(&peer.call, &WebRtcCallController::changed, &app, [&peer] { watchRenderers(&peer); });
    watchRenderers(&peer);

    CallPages pages;
    pages.available = [] { return true; };
    pages.show = [&peer](CallPageRequest request) { return page(&peer, request); };
    pages.close = [&peer] {
        report(QStringLiteral("closed-by-provider"));
        if (Call *call = peer.call.call(); call && callStageLive(call->stage()))
            call->hangUp(false, CallEndReason::Ended);
    };
    pages.message = [](QString text) { report(QStringLiteral("message"), text); };
    peer.calls.coordinator().setPages(pages);

    QObject::connect(&peer.call, &WebRtcCallController::changed, &app, [&peer] { notePhase(&peer); });
    QObject::connect(&peer.calls, &CallProvider::changed, &app, [&peer] {
        const std::optional<QString> banner = peer.calls.coordinator().anotherCallBanner();
        if (banner == peer.lastBanner)
            return;
        peer.lastBanner = banner;
        if (banner)
            report(QStringLiteral("banner"), *banner);
    });

    QTimer levels;
    levels.setInterval(200);
    QObject::connect(&levels, &QTimer::timeout, &app, [&peer] {
        if (peer.call.stage() != CallStage::connected)
            return;
        if (const std::optional<double> level = peer.call.call()->media().receivedAudioLevel()) {
            // The packet counts tell a silent voice from one that stopped arriving.
            PeerConnection *pc = peer.call.call()->media().peer();
            const RtpCounters packets = pc ? pc->rtpCounters() : RtpCounters{};
            report(QStringLiteral("level"), QStringLiteral("%1 received %2 sent %3")
                                                .arg(QString::number(*level, 'f', 1))
                                                .arg(packets.audioReceived)
                                                .arg(packets.audioSent));
        }
    });
    levels.start();

    std::optional<qint64> conversation;
    std::optional<qint64> to;
    if (parser.isSet(QStringLiteral("call"))) {
        conversation = parser.value(QStringLiteral("call")).toLongLong();
        to = parser.value(QStringLiteral("to")).toLongLong();
    }
    std::optional<qint64> browsed;
    if (parser.isSet(QStringLiteral("browse")))
        browsed = parser.value(QStringLiteral("browse")).toLongLong();
    run(&peer, parser.value(QStringLiteral("login")), parser.value(QStringLiteral("password")), conversation, to,
        parser.isSet(QStringLiteral("video")), browsed);
    // Never hang a test run: leave a minute past the call's hold whatever
    // happened (a long hold is a long call to measure, not a hang).
    QTimer::singleShot(std::chrono::milliseconds(60000) + std::chrono::milliseconds(std::max(0, peer.holdMs)), &app,
                       [] {
                           report(QStringLiteral("timeout"));
                           QCoreApplication::exit(3);
                       });
    return app.exec();
}
