// The engine: GStreamer's start, the one thread hop into a call, what this
// machine has, and opening captures. A call's peer connection is in the
// gst_peer_*.cpp files beside this one.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include "platform/capture_sources.h"
#include "platform/one_shot_waiter.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QUrl>

#include <mutex>

namespace gstcall {
Q_LOGGING_CATEGORY(lcWebRtc, "yurntesk.call")

namespace {
QObject *g_dispatcher = nullptr; // Qt thread; lives for the process
} // namespace

QObject *dispatcher()
{
    return g_dispatcher;
}

QHash<quint64, GstPeerConnection *> &registry()
{
    static QHash<quint64, GstPeerConnection *> peers;
    return peers;
}

void ensureGst()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        // Posted callbacks need a receiver that outlives every call.
        g_dispatcher = new QObject;
        if (QCoreApplication::instance())
            g_dispatcher->moveToThread(QCoreApplication::instance()->thread());
    });
}
} // namespace gstcall

using namespace gstcall;

namespace {
// Runs plain GStreamer work (no QObject) on a worker and resumes on the UI
// thread once it is done. GStreamer's start and the first load of each
// plugin take hundreds of milliseconds in a process's first call, and wait
// on the warm-up's loads: the UI thread draws the call page meanwhile.
QCoro::Task<void> offUiThread(std::function<void()> work)
{
    auto state = std::make_shared<OneShotState>();
    QThreadPool::globalInstance()->start([state, work = std::move(work)] {
        work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [state] { state->settle(); }, Qt::QueuedConnection);
    });
    OneShotAwaiter done{state};
    co_await done;
}

QString hostPortOf(const QString &url, int schemeLength, QString *query)
{
    QString rest = url.mid(schemeLength);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    const int q = rest.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        if (query)
            *query = rest.mid(q);
        rest = rest.left(q);
    }
    const bool hasPort =
        rest.startsWith(QLatin1Char('[')) ? rest.indexOf(QLatin1String("]:")) > 0 : rest.contains(QLatin1Char(':'));
    if (!hasPort && !rest.isEmpty())
        rest += url.startsWith(QLatin1String("turns:")) || url.startsWith(QLatin1String("stuns:"))
                    ? QStringLiteral(":5349")
                    : QStringLiteral(":3478");
    return rest;
}
} // namespace

void GstWebRtcEngine::postToCall(quint64 generation, std::function<void(GstPeerConnection &)> fn)
{
    QMetaObject::invokeMethod(
        g_dispatcher,
        [generation, fn = std::move(fn)] {
            if (GstPeerConnection *peer = registry().value(generation))
                fn(*peer);
        },
        Qt::QueuedConnection);
}

namespace {
std::atomic<bool> g_warmUpStarted{false};
std::atomic<bool> g_warmedUp{false};
} // namespace

void GstWebRtcEngine::warmUp()
{
    if (g_warmUpStarted.exchange(true))
        return;
    // The global pool is waited for when the application ends, so no
    // GStreamer work outlives it.
    QThreadPool::globalInstance()->start([] {
        ensureGst();
        // Creating one of each loads its plugin; the DTLS decoder makes the
        // process's certificate (an RSA key: the slowest step of a first
        // offer), which every later call reuses.
        for (const char *name : {"webrtcbin", "dtlsdec", "nicesrc", "rtpbin", "opusenc", "opusdec", "rtpopuspay",
                                 "rtpopusdepay", "pulsesrc", "audioconvert", "audioresample", "volume"}) {
            if (GstElement *element = gst_element_factory_make(name, nullptr)) {
                gst_object_ref_sink(element);
                gst_object_unref(element);
            }
        }
        g_warmedUp.store(true);
    });
}

bool GstWebRtcEngine::warmedUp()
{
    return g_warmedUp.load();
}

QStringList GstWebRtcEngine::missingElements(CaptureSpec::Origin origin)
{
    ensureGst();
    QStringList needed{QStringLiteral("webrtcbin"),     QStringLiteral("nicesrc"),      QStringLiteral("dtlssrtpenc"),
                       QStringLiteral("srtpenc"),       QStringLiteral("rtpbin"),       QStringLiteral("opusenc"),
                       QStringLiteral("opusdec"),       QStringLiteral("rtpopuspay"),   QStringLiteral("rtpopusdepay"),
                       QStringLiteral("vp8enc"),        QStringLiteral("vp8dec"),       QStringLiteral("rtpvp8pay"),
                       QStringLiteral("rtpvp8depay"),   QStringLiteral("audioconvert"), QStringLiteral("audioresample"),
                       QStringLiteral("volume"),        QStringLiteral("level"),        QStringLiteral("videoconvert"),
                       QStringLiteral("videoscale"),    QStringLiteral("videorate"),    QStringLiteral("valve"),
                       QStringLiteral("appsink"),       QStringLiteral("fakesink"),     QStringLiteral("queue"),
                       QStringLiteral("input-selector")};
    if (origin == CaptureSpec::Origin::Screen)
        needed << QStringLiteral("ximagesrc");
    else if (origin == CaptureSpec::Origin::Test)
        needed << QStringLiteral("audiotestsrc") << QStringLiteral("videotestsrc");
    else
        needed << QStringLiteral("pulsesrc") << QStringLiteral("v4l2src") << QStringLiteral("autoaudiosink");
    QStringList missing;
    for (const QString &name : needed) {
        GstElementFactory *factory = gst_element_factory_find(name.toUtf8().constData());
        if (!factory)
            missing.append(name);
        else
            gst_object_unref(factory);
    }
    return missing;
}

bool GstWebRtcEngine::hasEchoCanceller()
{
    ensureGst();
    static const bool present = [] {
        bool all = true;
        for (const char *name : {"webrtcdsp", "webrtcechoprobe"}) {
            GstElementFactory *factory = gst_element_factory_find(name);
            all = all && factory;
            if (factory)
                gst_object_unref(factory);
        }
        if (!all)
            qCWarning(lcWebRtc) << "webrtcdsp is missing: microphones go out without echo cancellation";
        return all;
    }();
    return present;
}

QString GstWebRtcEngine::stunServerUri(const QList<IceServer> &servers)
{
    for (const IceServer &server : servers)
        for (const QString &url : server.urls)
            if (url.startsWith(QLatin1String("stun:")))
                return QStringLiteral("stun://") + hostPortOf(url, 5, nullptr);
    return {};
}

QStringList GstWebRtcEngine::turnServerUris(const QList<IceServer> &servers)
{
    QStringList out;
    for (const IceServer &server : servers) {
        if (server.username.isEmpty() || server.credential.isEmpty())
            continue; // webrtcbin cannot use a TURN server without credentials
        for (const QString &url : server.urls) {
            const bool secure = url.startsWith(QLatin1String("turns:"));
            if (!secure && !url.startsWith(QLatin1String("turn:")))
                continue;
            QString query;
            const QString hostPort = hostPortOf(url, secure ? 6 : 5, &query);
            out.append((secure ? QStringLiteral("turns://") : QStringLiteral("turn://"))
                       + QString::fromLatin1(QUrl::toPercentEncoding(server.username)) + QLatin1Char(':')
                       + QString::fromLatin1(QUrl::toPercentEncoding(server.credential)) + QLatin1Char('@') + hostPort
                       + query);
        }
    }
    return out;
}

bool GstWebRtcEngine::testCameraEnabled()
{
    return qEnvironmentVariableIntValue("YURNTESK_TEST_CAMERA") == 1;
}

std::unique_ptr<PeerConnection> GstWebRtcEngine::createPeerConnection(const PeerConfig &config)
{
    ensureGst();
    const QStringList missing = missingElements();
    if (missing.contains(QLatin1String("webrtcbin")) || missing.contains(QLatin1String("nicesrc")))
        throw WebRtcError(QStringLiteral("GStreamer WebRTC elements missing: ") + missing.join(QLatin1String(", ")));
    return std::make_unique<GstPeerConnection>(config);
}

QCoro::Task<LocalMediaStream> GstWebRtcEngine::openCapture(CaptureRequest request)
{
    LocalMediaStream stream;
    static std::atomic<int> serial{0};
    // A machine without a camera can still show video: the test pattern
    // stands in for the camera, at the size asked for.
    if (request.video && request.video->origin == CaptureSpec::Origin::Device && testCameraEnabled()) {
        request.video->origin = CaptureSpec::Origin::Test;
        request.video->bars = true;
    }
    for (const std::optional<CaptureSpec> &spec : {request.audio, request.video}) {
        if (!spec)
            continue;
        const bool audio = spec->kind == MediaKind::Audio;
        const bool test = spec->origin == CaptureSpec::Origin::Test;
        const bool screen = spec->origin == CaptureSpec::Origin::Screen;
        if (screen && (audio || (!spec->shareSource.isEmpty() && !CaptureSources::parseId(spec->shareSource)))) {
            stream.stop();
            throw WebRtcError(QStringLiteral("Screen could not be captured"));
        }
        const char *factory = screen ? "ximagesrc"
                              : test ? (audio ? "audiotestsrc" : "videotestsrc")
                                     : (audio ? "pulsesrc" : "v4l2src");
        const QByteArray device = spec->deviceId.toUtf8();
        // Found, and opened: the probe's outcome, written by the worker.
        auto outcome = std::make_shared<std::pair<bool, bool>>(false, false);
        // Named first: a temporary argument of a co_awaited call is
        // destroyed twice by this compiler.
        std::function<void()> probe = [factory, device, screen, test, outcome] {
            ensureGst();
            GstElement *source = gst_element_factory_make(factory, nullptr);
            if (!source)
                return;
            bool opened = true;
            if (screen) {
                // The display is opened when the source starts, not before.
                opened = gst_element_set_state(source, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
                gst_element_set_state(source, GST_STATE_NULL);
            } else if (!test) {
                // Opening the device once tells a missing or refused device from a working one.
                if (!device.isEmpty())
                    g_object_set(source, "device", device.constData(), nullptr);
                opened = gst_element_set_state(source, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
                gst_element_set_state(source, GST_STATE_NULL);
            }
            gst_object_unref(source);
            *outcome = {true, opened};
        };
        co_await offUiThread(probe);
        if (!outcome->first) {
            stream.stop();
            throw WebRtcError(QStringLiteral("capture element missing: %1").arg(QLatin1String(factory)));
        }
        const bool opened = outcome->second;
        if (!opened) {
            stream.stop();
            throw WebRtcError(screen ? QStringLiteral("Screen could not be captured")
                                     : QStringLiteral("%1 could not be opened")
                                           .arg(audio ? QStringLiteral("Microphone") : QStringLiteral("Camera")));
        }
        const QString label = screen ? QStringLiteral("Screen")
                              : test ? (audio ? QStringLiteral("Test tone") : QStringLiteral("Test pattern"))
                                     : (spec->deviceId.isEmpty() ? QStringLiteral("Default") : spec->deviceId);
        stream.tracks.append(std::make_shared<LocalTrack>(*spec, QStringLiteral("gst-%1").arg(++serial), label));
    }
    co_return stream;
}
