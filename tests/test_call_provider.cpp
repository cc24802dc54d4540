// The call orchestration: bob's CallProvider over a controller on the fake
// engine and the devserver, with a fake page seam (a navigator of plain
// pages) and shortened timers. Alice and carol place real calls or their
// offers are planted with chosen dates.
#include "support/fake_webrtc_engine.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "widgets/navigator.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "call/call_effects.h"
#include "call/call_signal_pump.h"
#include "providers/call_provider.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "services/notifications/app_presence.h"
#include "services/notifications/notification_service.h"
#include "services/audio/ringtone_service.h"
#include "call/webrtc_call_controller.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>

#include <QCoroTimer>

using namespace std::chrono_literals;

namespace QTest {
template <>
char *toString(const CallStage &phase)
{
    return qstrdup(callStageName(phase).toUtf8().constData());
}
} // namespace QTest

namespace {
const QString kSdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n");

QCoro::Task<void> showOn(Navigator *nav, QWidget *page)
{
    const QVariant closed = co_await nav->push(page);
    Q_UNUSED(closed)
}

// A tone that takes its time to load, as a media backend's first sound
// does; `loaded` tells when it would count as started.
class SlowTone : public RingtonePlayer {
public:
    explicit SlowTone(std::shared_ptr<bool> loaded) : m_loaded(std::move(loaded)) {}
    QCoro::Task<void> playBytes(QByteArray, QString) override { return load(m_loaded); }
    QCoro::Task<void> playAsset(QString) override { return load(m_loaded); }

private:
    // Touches only what it holds itself: the player may be released meanwhile.
    static QCoro::Task<void> load(std::shared_ptr<bool> loaded)
    {
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(700);
        co_await wait;
        *loaded = true;
    }
    std::shared_ptr<bool> m_loaded;
};
} // namespace

// The UI side as the orchestration sees it: a navigator of plain pages.
struct FakePages {
    Navigator nav;
    QPointer<QWidget> page;
    QList<CallPageRequest> requests;
    QStringList messages;
    bool available = true;
    int closes = 0;

    FakePages() { nav.setRoot(new QWidget); }
    CallPages seam()
    {
        CallPages p;
        p.available = [this] { return available; };
        p.show = [this](CallPageRequest r) {
            requests << r;
            auto *w = new QWidget;
            page = w;
            return showOn(&nav, w);
        };
        p.close = [this] {
            ++closes;
            closePage();
        };
        p.message = [this](QString text) { messages << text; };
        return p;
    }
    // What the call page does when it closes itself.
    void closePage()
    {
        if (page)
            nav.removePage(page);
    }
    bool shown() const { return page && nav.isShown(page); }
};

struct Orchestra {
    TestEnv env;
    qint64 alice = 0, bob = 0, carol = 0, chat = 0, carolChat = 0;
    ApiClient aliceApi, bobApi;
    CallSignalingService aliceSignals{&aliceApi}, bobSignals{&bobApi};
    FakeWebRtcEngine *aliceEngine = nullptr;
    FakeWebRtcEngine *bobEngine = nullptr;
    WebRtcCallController a{&aliceSignals, testCallEffects(), [this] {
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               aliceEngine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    WebRtcCallController b{&bobSignals, testCallEffects(), [this] {
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               bobEngine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    // Alice places calls without an orchestrator: her call reads its own signals.
    CallSignalPump alicePump{&aliceSignals, &a};
    FakePages pages;
    CallProvider calls{&bobSignals, &b, testCallEffects()};
    CallCoordinator::Timings timings;
    std::optional<QDateTime> frozenNow;

    Orchestra()
    {
        testNotifications()->resetForTests();
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        carol = s.addUser("carol", "carol@demo.test", DevService::kDemoPassword, "Carol");
        chat = s.chat.addConversation({alice, bob});
        carolChat = s.chat.addConversation({carol, bob});
        aliceApi.setTokenInMemory(s.issueToken(alice));
        bobApi.setTokenInMemory(s.issueToken(bob));
        a.setSelfUserLookup([this] { return std::optional<qint64>(alice); });
        b.setSelfUserLookup([this] { return std::optional<qint64>(bob); });
        WebRtcCallController::Timings t;
        t.connectTimeout = 20s;
        a.setTimings(t);
        b.setTimings(t);
        a.engine();
        b.engine();
        timings.banner = 300ms;
        timings.navigatorPause = 5ms;
        timings.navigatorTries = 10;
        timings.resumePause = 5ms;
        timings.resumeTries = 3;
        calls.coordinator().setTimings(timings);
        calls.coordinator().setPages(pages.seam());
        // The call page closes itself once the call has ended.
        QObject::connect(&b, &WebRtcCallController::changed, &pages.nav, [this] {
            if (b.stage() == CallStage::ended)
                pages.closePage();
        });
        calls.coordinator().setResumedProbe([] { return true; });
        calls.coordinator().setClock([this] { return frozenNow ? *frozenNow : QDateTime::currentDateTimeUtc(); });
    }
    ~Orchestra()
    {
        calls.coordinator().stopPolling();
        pages.nav.popToRoot();
        QTest::qWait(30);
        await(a.reset());
        await(b.reset());
        Preferences::instance().remove(PrefKeys::pendingIncomingOffer);
        testNotifications()->presence().setPendingCallAction(std::nullopt);
        testNotifications()->presence().setAutoAnswer(false);
    }

    DevHttpServer &http() { return env.server().http(); }
    qsizetype posts(const char *path) { return http().requestsTo("POST", QStringLiteral("/api") + path).size(); }

    // An offer to bob in a registered call, dated `createdAt`.
    QJsonObject offerJson(qint64 from, qint64 conv, const QString &callId, const QDateTime &createdAt,
                          bool named = true, bool restart = false)
    {
        DevService &s = env.server();
        if (!s.calls.calls.contains(callId)) {
            DevCall call;
            call.id = callId;
            call.conversationId = conv;
            call.callerId = from;
            call.calleeId = bob;
            call.startedAt = createdAt;
            s.calls.calls.insert(callId, call);
        }
        QJsonObject payload{{"sdp", QJsonObject{{"type", "offer"}, {"sdp", kSdp}}}};
        if (restart)
            payload.insert("restart", true);
        QJsonObject json{{"call_id", callId},    {"conversation_id", conv},
                         {"from_user_id", from}, {"to_user_id", bob},
                         {"type", "offer"},      {"video", false},
                         {"payload", payload},   {"created_at", createdAt.toUTC().toString(Qt::ISODateWithMs)}};
        if (named)
            json.insert("from_user_name", s.users.value(from).name);
        return json;
    }
    qint64 plantOffer(qint64 from, qint64 conv, const QString &callId, const QDateTime &createdAt, bool named = true,
                      bool restart = false)
    {
        DevService &s = env.server();
        DevCallSignal sig;
        sig.id = s.nextId();
        sig.callId = callId;
        sig.conversationId = conv;
        sig.toUserId = bob;
        sig.type = QStringLiteral("offer");
        sig.json = offerJson(from, conv, callId, createdAt, named, restart);
        sig.json.insert("id", sig.id);
        s.calls.signalLog.append(sig);
        return sig.id;
    }
    void plantEnd(qint64 from, qint64 conv, const QString &callId, const QString &reason)
    {
        const QJsonObject raw{{"call_id", callId},    {"conversation_id", conv},
                              {"from_user_id", from}, {"to_user_id", bob},
                              {"type", "end"},        {"payload", QJsonObject{{"reason", reason}}}};
        env.server().calls.plantRaw(bob, conv, raw, true);
    }
    QDateTime now() const { return frozenNow ? *frozenNow : QDateTime::currentDateTimeUtc(); }
    // Polling started and its first check behind it.
    void startAndSettle()
    {
        calls.coordinator().startPolling(bob);
        QTRY_VERIFY(calls.coordinator().firstPollDone());
        QTRY_VERIFY(!calls.coordinator().pollRunning());
    }
    QStringList endsFor(const QString &callId)
    {
        QStringList reasons;
        for (const DevRequest &r : http().requestsTo("POST", QStringLiteral("/api/call/end"))) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            if (body.value("call_id").toString() == callId)
                reasons << body.value("reason").toString();
        }
        return reasons;
    }
    // An offer that could still be presented is stored (a handled call
    // leaves only a mark without its session description).
    bool offerStored() const
    {
        const QString text = Preferences::instance().getString(PrefKeys::pendingIncomingOffer).value_or(QString());
        if (text.isEmpty())
            return false;
        const QJsonObject stored = QJsonDocument::fromJson(text.toUtf8()).object();
        return !stored.value("handled").toBool() || !stored.value("payload").toObject().isEmpty();
    }
    void cacheOffer(const QJsonObject &json)
    {
        Preferences::instance().setString(PrefKeys::pendingIncomingOffer,
                                          QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)));
    }
};

class CallProviderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A later poll presents an offer at most 45 s old (or dated ahead) and
    // passes over an older one, moving the cursor past it.
    void freshnessWindow_data()
    {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("presented");
        QTest::newRow("45 s") << 45 << false << true;
        QTest::newRow("46 s") << 46 << false << false;
        QTest::newRow("10 s ahead") << -10 << false << true;
        // A restart renegotiates a running call: it never rings a new one.
        QTest::newRow("a fresh restart offer") << 1 << true << false;
    }
    void freshnessWindow()
    {
        QFETCH(int, ageSeconds);
        QFETCH(bool, restart);
        QFETCH(bool, presented);
        Orchestra o;
        o.frozenNow = QDateTime::currentDateTimeUtc();
        o.startAndSettle();
        const qint64 id = o.plantOffer(o.alice, o.chat, "call-a", o.now().addSecs(-ageSeconds), true, restart);
        if (presented) {
            QTRY_VERIFY(o.pages.shown());
            QCOMPARE(o.b.stage(), CallStage::incoming);
            QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-a"));
            QCOMPARE(o.b.call()->facts().peerName, QStringLiteral("Alice"));
            QVERIFY(o.calls.coordinator().presenting());
            QVERIFY(o.pages.requests.value(0).incoming);
            QVERIFY(!o.pages.requests.value(0).autoAccept);
        } else {
            QTRY_VERIFY(o.calls.coordinator().signalPump()->cursor() >= id);
            QTest::qWait(100);
            QVERIFY(o.pages.requests.isEmpty());
            QCOMPARE(o.b.stage(), CallStage::idle);
        }
    }

    // The first check after polling starts presents the newest fresh offer
    // and turns nobody away; without one it falls back on the service's
    // pending offer whatever its age.
    void firstPollRule()
    {
        {
            Orchestra o;
            o.plantOffer(o.carol, o.carolChat, "call-old", o.now().addSecs(-5));
            const qint64 newer = o.plantOffer(o.alice, o.chat, "call-new", o.now().addSecs(-2));
            o.calls.coordinator().startPolling(o.bob);
            QTRY_VERIFY(o.pages.shown());
            QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-new"));
            QVERIFY(o.calls.coordinator().signalPump()->cursor() >= newer);
            QTest::qWait(200); // the busy poll runs meanwhile
            QVERIFY(o.endsFor("call-old").isEmpty());
            QVERIFY(!o.calls.coordinator().anotherCallBanner());
        }
        {
            Orchestra o;
            o.plantOffer(o.alice, o.chat, "call-pending", o.now().addSecs(-120));
            o.calls.coordinator().startPolling(o.bob);
            QTRY_VERIFY(o.pages.shown());
            QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-pending"));
        }
        {
            // An offer and its end in one batch: never presented, handled.
            Orchestra o;
            o.startAndSettle();
            o.plantOffer(o.alice, o.chat, "call-gone", o.now());
            o.plantEnd(o.alice, o.chat, "call-gone", "ended");
            QTRY_VERIFY(o.calls.coordinator().handledCallIds().contains("call-gone"));
            QTest::qWait(100);
            QVERIFY(o.pages.requests.isEmpty());
        }
    }

    // The offer cached in the preferences: presented when fresh and new,
    // removed when stale, handled or a restart, left alone when it is not JSON.
    void cachedOffer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("presented");
        QTest::addColumn<bool>("keptInPrefs");
        QTest::newRow("fresh") << "fresh" << true << true;
        QTest::newRow("stale") << "stale" << false << false;
        // A restart belongs to a call that already runs: it never rings.
        QTest::newRow("restart") << "restart" << false << false;
        QTest::newRow("not json") << "garbage" << false << true;
    }
    void cachedOffer()
    {
        QFETCH(QString, kind);
        QFETCH(bool, presented);
        QFETCH(bool, keptInPrefs);
        Orchestra o;
        QJsonObject offer = o.offerJson(o.alice, o.chat, "call-c", o.now().addSecs(kind == "stale" ? -46 : -1));
        offer.insert("id", 1);
        if (kind == "restart") {
            QJsonObject payload = offer.value("payload").toObject();
            payload.insert("restart", "true");
            offer.insert("payload", payload);
        }
        if (kind == "garbage")
            Preferences::instance().setString(PrefKeys::pendingIncomingOffer, "{not json");
        else
            o.cacheOffer(offer);
        // A cached offer presented comes before the first poll.
        o.calls.coordinator().startPolling(o.bob);
        if (presented)
            QTRY_VERIFY(o.pages.shown());
        else
            QTRY_VERIFY(o.calls.coordinator().firstPollDone());
        QTest::qWait(100);
        QCOMPARE(o.pages.shown(), presented);
        QCOMPARE(Preferences::instance().contains(PrefKeys::pendingIncomingOffer), keptInPrefs);
        if (presented) {
            QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-c"));
            // Declining closes the page: the cache goes, the call is handled.
            QCoro::Task<void> decline = o.b.call()->decline();
            await(std::move(decline));
            o.pages.closePage();
            QTRY_VERIFY(!o.calls.coordinator().presenting());
            QVERIFY(o.calls.coordinator().handledCallIds().contains("call-c"));
            QVERIFY(!o.offerStored());
            QCOMPARE(o.b.stage(), CallStage::idle);
        }
    }

    // While bob's page rings for alice (the page pushed by the check
    // itself), carol is turned away as busy once, with the banner for its
    // time; an offer too old or a restart is left alone.
    void busyRuleDuringPresentedCall()
    {
        Orchestra o;
        o.startAndSettle();
        o.plantOffer(o.alice, o.chat, "call-a", o.now());
        QTRY_VERIFY(o.pages.shown());
        QTRY_COMPARE(o.b.stage(), CallStage::incoming);

        o.plantOffer(o.carol, o.carolChat, "call-stale", o.now().addSecs(-46));
        o.plantOffer(o.carol, o.carolChat, "call-restart", o.now(), true, true);
        o.plantOffer(o.carol, o.carolChat, "call-c", o.now());
        QTRY_COMPARE(o.endsFor("call-c"), QStringList{"busy"});
        QCOMPARE(o.calls.coordinator().anotherCallBanner(), std::optional<QString>("Another call from Carol"));
        QCOMPARE(o.env.server().calls.calls.value("call-c").endReason, QStringLiteral("busy"));
        QVERIFY(o.calls.coordinator().busyRejectedIds().contains("call-c"));
        QVERIFY(o.calls.coordinator().handledCallIds().contains("call-c"));
        QTRY_VERIFY(!o.calls.coordinator().anotherCallBanner()); // 300 ms here, 4 s in the product
        QTest::qWait(200);
        QCOMPARE(o.endsFor("call-c").size(), 1);
        QVERIFY(o.endsFor("call-stale").isEmpty());
        QVERIFY(o.endsFor("call-restart").isEmpty());
        // The ringing call itself is untouched.
        QCOMPARE(o.b.stage(), CallStage::incoming);
        QVERIFY(o.endsFor("call-a").isEmpty());
    }

    // During bob's own outgoing call a nameless caller nobody knows is
    // "Someone"; the 41st busy id pushes out the oldest, which stays handled.
    void busyRuleDuringOutgoingCall()
    {
        Orchestra o;
        o.startAndSettle();
        QCoro::Task<void> placing = o.calls.startCall(o.chat, o.alice, "Alice", std::nullopt, false);
        QTRY_VERIFY(o.pages.shown());
        QVERIFY(!o.pages.requests.value(0).incoming);
        QTRY_VERIFY(o.b.call()->facts().callId.has_value());
        QCOMPARE(o.b.stage(), CallStage::outgoing);
        QCOMPARE(o.b.call()->facts().peerName, QStringLiteral("Alice"));
        QTRY_VERIFY(o.calls.coordinator().handledCallIds().contains(*o.b.call()->facts().callId));

        o.plantOffer(o.carol, o.carolChat, "call-anon", o.now(), false);
        QTRY_COMPARE(o.endsFor("call-anon"), QStringList{"busy"});
        QCOMPARE(o.calls.coordinator().anotherCallBanner(), std::optional<QString>("Another call from Someone"));

        for (int i = 0; i < CallCoordinator::kBusyLimit; ++i)
            o.plantOffer(o.carol, o.carolChat, QStringLiteral("call-%1").arg(i), o.now());
        QTRY_COMPARE(o.calls.coordinator().busyRejectedIds().size(), CallCoordinator::kBusyLimit);
        QTRY_VERIFY(o.calls.coordinator().busyRejectedIds().contains(
            QStringLiteral("call-%1").arg(CallCoordinator::kBusyLimit - 1)));
        QVERIFY(!o.calls.coordinator().busyRejectedIds().contains("call-anon"));
        QVERIFY(o.calls.coordinator().handledCallIds().contains("call-anon"));
        QCOMPARE(o.b.stage(), CallStage::outgoing);

        // End: the page closes and everything is let go.
        await(o.b.call()->hangUp());
        o.pages.closePage();
        await(std::move(placing));
        QVERIFY(!o.calls.coordinator().presenting());
        QCOMPARE(o.b.stage(), CallStage::idle);
    }

    // An offer that arrives while bob's startCall waits is not presented
    // over the call being placed.
    void startCallHoldsPresentationAtOnce()
    {
        Orchestra o;
        o.startAndSettle();
        QCoro::Task<void> placing = o.calls.startCall(o.chat, o.alice, "Alice", std::nullopt, false);
        QVERIFY(o.calls.coordinator().presenting());
        o.plantOffer(o.carol, o.carolChat, "call-c", o.now());
        QTRY_COMPARE(o.endsFor("call-c"), QStringList{"busy"});
        QCOMPARE(o.pages.requests.size(), 1);
        QVERIFY(!o.pages.requests.first().incoming);
        await(o.b.call()->hangUp());
        o.pages.closePage();
        await(std::move(placing));
    }

    // Beside the 80 ms poll of the orchestration (no conversation), the
    // call polls its own conversation at its pace: 50 ms while ringing,
    // 200 ms once connected. Each has one request in flight at most, both
    // read after the one cursor, which never goes down; and the call's
    // signals reach it whichever signals the service gives a poll without
    // a conversation.
    void callPollsBesideTheOrchestrationPoll_data()
    {
        QTest::addColumn<int>("rule");
        QTest::newRow("unscoped poll gives every signal") << int(DevCallState::UnscopedPoll::Everything);
        QTest::newRow("unscoped poll gives offers and ends") << int(DevCallState::UnscopedPoll::OffersAndEnds);
    }
    void callPollsBesideTheOrchestrationPoll()
    {
        QFETCH(int, rule);
        Orchestra o;
        o.env.server().calls.unscopedPoll = DevCallState::UnscopedPoll(rule);
        o.startAndSettle();
        CallSignalPump *pump = o.calls.coordinator().signalPump();
        QCOMPARE(pump->pace(), CallSignalPump::Pace::Idle);
        qint64 lowest = pump->cursor();
        bool lowered = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            lowered = lowered || pump->cursor() < lowest;
            lowest = pump->cursor();
        });
        watch.start(1);

        // Bob's requests by his token (alice's call reads through its own pump).
        const QByteArray bobAuth = "Bearer " + o.bobApi.token().toUtf8();
        auto bobPolls = [&o, bobAuth](bool ofTheCall) {
            QList<DevRequest> out;
            for (const DevRequest &r : o.http().requestsTo("GET", QStringLiteral("/api/call/poll")))
                if (r.header("authorization") == bobAuth && r.queryValue("conversation_id").isEmpty() != ofTheCall)
                    out << r;
            return out;
        };
        // Polls of each kind over about a second, within the bounds of its pace.
        auto countOver = [&](std::chrono::milliseconds pace, bool ofTheCall) {
            const qsizetype before = bobPolls(ofTheCall).size();
            QElapsedTimer clock;
            clock.start();
            QTest::qWait(1000);
            const qsizetype n = bobPolls(ofTheCall).size() - before;
            const qint64 most = clock.elapsed() / pace.count() + 2;
            const qint64 least = clock.elapsed() / pace.count() / 3;
            return std::pair<bool, QString>(n >= least && n <= most,
                                            QStringLiteral("%1 polls, %2 to %3").arg(n).arg(least).arg(most));
        };

        QCoro::Task<void> placing = o.a.startOutgoing(CallTarget{o.chat, o.bob, "Bob", std::nullopt, false});
        QTRY_COMPARE(o.b.stage(), CallStage::incoming);
        QCOMPARE(pump->pace(), CallSignalPump::Pace::Ringing);
        QVERIFY(pump->sessionPolling());
        {
            const auto [ok, why] = countOver(50ms, true);
            QVERIFY2(ok, qPrintable(why));
        }
        {
            const auto [ok, why] = countOver(80ms, false);
            QVERIFY2(ok, qPrintable(why));
        }
        await(o.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(o.a.stage(), CallStage::connecting, 3000);
        o.aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        o.bobEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(o.b.stage(), CallStage::connected, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(o.a.stage(), CallStage::connected, 3000);
        QTRY_COMPARE(pump->pace(), CallSignalPump::Pace::Connected);
        {
            const auto [ok, why] = countOver(200ms, true);
            QVERIFY2(ok, qPrintable(why));
        }
        {
            const auto [ok, why] = countOver(80ms, false);
            QVERIFY2(ok, qPrintable(why));
        }
        for (const DevRequest &r : bobPolls(true))
            QCOMPARE(r.queryValue("conversation_id"), QString::number(o.chat));
        QCOMPARE(pump->mostInFlight(CallSignalPump::Stream::Call), 1);
        QCOMPARE(pump->mostInFlight(CallSignalPump::Stream::Orchestration), 1);
        QCOMPARE(pump->requestsSent(CallSignalPump::Stream::Call), int(bobPolls(true).size()));
        QCOMPARE(pump->requestsSent(CallSignalPump::Stream::Orchestration), int(bobPolls(false).size()));

        // Alice's end reaches bob's call.
        await(o.a.call()->hangUp());
        QTRY_COMPARE_WITH_TIMEOUT(o.b.stage(), CallStage::idle, 3000);
        QVERIFY(!pump->sessionPolling());
        o.pages.closePage();
        await(std::move(placing));
        QVERIFY(!lowered);
    }

    // After the service failed for a while the polls have slowed down, but
    // an offer placed once it is back rings within 2 s.
    void offerRingsSoonAfterAnOutage()
    {
        Orchestra o;
        o.startAndSettle();
        o.http().setFault("GET", "/api/call/poll", DevFault::withStatus(503));
        // Long enough for a doubling pause to pass 2 s several times over.
        QTest::qWait(4500);
        o.http().clearFaults();
        QElapsedTimer back;
        back.start();
        QCoro::Task<void> placing = o.a.startOutgoing(CallTarget{o.chat, o.bob, "Bob", std::nullopt, false});
        QTRY_VERIFY_WITH_TIMEOUT(o.pages.shown(), 2000);
        QVERIFY2(back.elapsed() <= 2000, qPrintable(QString::number(back.elapsed())));
        QCOMPARE(o.b.stage(), CallStage::incoming);
        await(o.a.call()->hangUp());
        QTRY_COMPARE_WITH_TIMEOUT(o.b.stage(), CallStage::idle, 3000);
        o.pages.closePage();
        await(std::move(placing));
    }

    // A connected call minimised keeps going with only `presenting`
    // cleared; restore shows the page again; the peer's end while minimised
    // tears the session down; a ringing call cannot be minimised.
    void minimiseRestoreTeardown()
    {
        Orchestra o;
        o.startAndSettle();
        await(o.a.startOutgoing(CallTarget{o.chat, o.bob, "Bob", std::nullopt, false}));
        QTRY_VERIFY(o.pages.shown());
        QTRY_COMPARE(o.b.stage(), CallStage::incoming);
        const QString id = *o.b.call()->facts().callId;

        o.calls.coordinator().minimizeCall();
        QVERIFY(!o.calls.coordinator().minimized());

        await(o.b.call()->accept());
        QTRY_COMPARE_WITH_TIMEOUT(o.a.stage(), CallStage::connecting, 3000);
        o.aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        o.bobEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(o.b.stage(), CallStage::connected, 3000);
        QTRY_VERIFY(o.calls.snapshot().connectedAt.has_value());

        const int handledBefore = o.calls.coordinator().handledCallIds().size();
        o.calls.coordinator().minimizeCall();
        QVERIFY(o.calls.coordinator().minimized());
        o.pages.closePage();
        QTRY_VERIFY(!o.calls.coordinator().presenting());
        QVERIFY(o.calls.coordinator().showCallBubble());
        QCOMPARE(o.b.stage(), CallStage::connected);
        QCOMPARE(o.calls.coordinator().handledCallIds().size(), handledBefore);

        QCoro::Task<void> restoring = o.calls.coordinator().restoreCall();
        QVERIFY(!o.calls.coordinator().minimized());
        QVERIFY(o.calls.coordinator().presenting());
        QTRY_VERIFY(o.pages.shown());
        QCOMPARE(o.pages.requests.size(), 2);
        QVERIFY(!o.pages.requests.last().incoming);
        o.calls.coordinator().minimizeCall();
        o.pages.closePage();
        await(std::move(restoring));
        QVERIFY(o.calls.coordinator().minimized());
        QVERIFY(!o.calls.coordinator().presenting());

        // A restore without a navigator does nothing.
        o.pages.available = false;
        await(o.calls.coordinator().restoreCall());
        QVERIFY(o.calls.coordinator().minimized());
        o.pages.available = true;

        await(o.a.call()->hangUp());
        QTRY_VERIFY_WITH_TIMEOUT(!o.calls.coordinator().minimized(), 3000);
        QTRY_COMPARE(o.b.stage(), CallStage::idle);
        QVERIFY(!o.calls.coordinator().showCallBubble());
        QVERIFY(o.calls.coordinator().handledCallIds().contains(id));
        QVERIFY(!o.offerStored());
        QVERIFY(!o.calls.coordinator().incomingOfferId());
    }

    // The bubble's end: hangs up (the peer hears it) and frees the orchestra.
    void endFromBubble()
    {
        Orchestra o;
        o.startAndSettle();
        QCoro::Task<void> placing = o.calls.startCall(o.chat, o.alice, "Alice", std::nullopt, false);
        QTRY_VERIFY(o.b.call()->facts().callId.has_value());
        const QString id = *o.b.call()->facts().callId;
        o.calls.coordinator().minimizeCall();
        o.pages.closePage();
        QTRY_VERIFY(!o.calls.coordinator().presenting());
        QVERIFY(o.calls.coordinator().showCallBubble());
        await(o.calls.coordinator().endCallFromBubble());
        QVERIFY(!o.calls.coordinator().minimized());
        QCOMPARE(o.b.stage(), CallStage::idle);
        QCOMPARE(o.endsFor(id), QStringList{"ended"});
        await(std::move(placing));
    }

    // A presented call ends by itself, however it ends: the page closes on
    // the end, the call is let go with its end kept for the page, and the
    // active call is cleared once, by the call's own end.
    void anEndedCallIsLetGoOnce_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("hereHangsUp");
        QTest::newRow("the caller gives up while it rings") << false << false;
        QTest::newRow("the caller hangs up") << true << false;
        QTest::newRow("hung up here") << true << true;
    }
    void anEndedCallIsLetGoOnce()
    {
        QFETCH(bool, answered);
        QFETCH(bool, hereHangsUp);
        Orchestra o;
        int clears = 0;
        testCallEffects().setObserver([&clears](const CallSession &call, CallEvent, CallEffects effects) {
            if (!call.isCaller && effects.testFlag(CallEffect::ClearActiveCall))
                ++clears;
        });
        const auto unobserve = qScopeGuard([] { testCallEffects().setObserver({}); });
        o.startAndSettle();
        await(o.a.startOutgoing(CallTarget{o.chat, o.bob, "Bob", std::nullopt, false}));
        QTRY_VERIFY(o.pages.shown());
        QTRY_COMPARE(o.b.stage(), CallStage::incoming);
        const QString id = *o.b.call()->facts().callId;
        QCOMPARE(testNotifications()->presence().activeCallId(), id);
        if (answered) {
            await(o.b.call()->accept());
            QTRY_COMPARE_WITH_TIMEOUT(o.a.stage(), CallStage::connecting, 3000);
        }
        if (hereHangsUp)
            await(o.b.call()->hangUp());
        else
            await(o.a.call()->hangUp());
        QTRY_VERIFY_WITH_TIMEOUT(!o.b.call(), 3000);
        QTRY_VERIFY(!o.pages.shown());
        QTRY_VERIFY(!o.calls.coordinator().presenting());
        const CallSnapshot last = o.calls.snapshot();
        QCOMPARE(last.stage, CallStage::ended);
        QCOMPARE(last.callId, std::optional<QString>(id));
        QCOMPARE(last.endLabel, std::optional<CallEndLabel>(CallEndLabel::CallEnded));
        QVERIFY(o.calls.coordinator().handledCallIds().contains(id));
        QVERIFY(testNotifications()->presence().activeCallId().isEmpty());
        QTest::qWait(100);
        QCOMPARE(clears, 1);
    }

    // A ringing call answered on another device: the ringing stops, the page
    // goes and no end is sent; a plain "declined" does not count.
    void endedElsewhere_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("closes");
        QTest::newRow("answered elsewhere, any case and blanks") << " Answered_Elsewhere " << true;
        QTest::newRow("cancelled") << "call_cancelled" << true;
        QTest::newRow("declined") << "declined" << false;
    }
    void endedElsewhere()
    {
        QFETCH(QString, reason);
        QFETCH(bool, closes);
        Orchestra o;
        o.startAndSettle();
        o.plantOffer(o.alice, o.chat, "call-a", o.now());
        QTRY_COMPARE(o.b.stage(), CallStage::incoming);
        QTRY_VERIFY(!o.calls.coordinator().pollRunning());
        o.plantEnd(o.alice, o.chat, "call-a", reason);
        // The busy poll or the call's own poll may see the end first: either
        // way the page goes, the call is handled and nothing is sent.
        QTRY_VERIFY(!o.pages.shown());
        QTRY_VERIFY(!o.calls.coordinator().presenting());
        QVERIFY(o.calls.coordinator().handledCallIds().contains("call-a"));
        QVERIFY(o.endsFor("call-a").isEmpty());
        if (!closes)
            QCOMPARE(o.pages.closes, 0);
    }

    // Stored call actions: "answer" with a fresh cached offer answers that
    // call; "decline" for a cached offer tells the caller and never rings;
    // an auto-answer does not outlive its 45 s or answer another caller.
    void storedActions()
    {
        {
            Orchestra o;
            QJsonObject offer = o.offerJson(o.alice, o.chat, "call-x", o.now());
            offer.insert("id", 1);
            o.cacheOffer(offer);
            testNotifications()->presence().setPendingCallAction(QStringLiteral("answer"));
            o.calls.coordinator().startPolling(o.bob);
            QTRY_VERIFY(o.pages.shown());
            QCOMPARE(o.pages.requests.size(), 1);
            QVERIFY(o.pages.requests.first().autoAccept);
            QVERIFY(!Preferences::instance().contains(PrefKeys::pendingCallAction));
            // The orchestration answers while the page shows, once.
            QTRY_COMPARE(o.b.stage(), CallStage::connecting);
            QTRY_VERIFY(!o.calls.coordinator().autoAnswerPending());
            QTest::qWait(150);
            QCOMPARE(o.posts("/call/answer"), 1);
        }
        {
            Orchestra o;
            QJsonObject offer = o.offerJson(o.alice, o.chat, "call-y", o.now());
            offer.insert("id", 1);
            o.cacheOffer(offer);
            testNotifications()->presence().setPendingCallAction(QStringLiteral("decline"));
            o.calls.coordinator().startPolling(o.bob);
            QTRY_COMPARE(o.endsFor("call-y"), QStringList{"declined"});
            QVERIFY(o.calls.coordinator().handledCallIds().contains("call-y"));
            // Cleared once the end's reply is in, a turn after the service saw it.
            QTRY_VERIFY(!o.offerStored());
            QTest::qWait(150);
            QVERIFY(o.pages.requests.isEmpty());
        }
        {
            // A decline with no call sends nothing.
            Orchestra o;
            testNotifications()->presence().setPendingCallAction(QStringLiteral("decline"));
            o.startAndSettle();
            QTest::qWait(50);
            QVERIFY(o.http().requestsTo("POST", "/api/call/end").isEmpty());
        }
        {
            // Armed with no call in sight, then 50 s pass: not answered.
            Orchestra o;
            o.frozenNow = QDateTime::currentDateTimeUtc();
            testNotifications()->presence().setAutoAnswer(true);
            o.startAndSettle();
            o.frozenNow = o.frozenNow->addSecs(50);
            o.plantOffer(o.alice, o.chat, "call-late", *o.frozenNow);
            QTRY_VERIFY(o.pages.shown());
            QVERIFY(!o.pages.requests.first().autoAccept);
            QVERIFY(!o.calls.coordinator().autoAnswerPending());
            QTRY_COMPARE(o.b.stage(), CallStage::incoming);
            QTest::qWait(150);
            QCOMPARE(o.b.stage(), CallStage::incoming);
        }
        {
            // Armed for one call that was declined on its page before it
            // answered: the next caller rings.
            Orchestra o;
            o.timings.autoAnswerTries = 0;
            o.calls.coordinator().setTimings(o.timings);
            QJsonObject offer = o.offerJson(o.carol, o.carolChat, "call-first", o.now());
            offer.insert("id", 1);
            o.cacheOffer(offer);
            testNotifications()->presence().setAutoAnswer(true);
            o.calls.coordinator().startPolling(o.bob);
            QTRY_VERIFY(o.pages.shown());
            QTRY_COMPARE(o.b.stage(), CallStage::incoming);
            QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-first"));
            await(o.b.call()->decline());
            QTRY_VERIFY(!o.calls.coordinator().presenting());
            o.plantOffer(o.alice, o.chat, "call-second", o.now());
            QTRY_COMPARE(o.pages.requests.size(), 2);
            QTRY_COMPARE(o.b.call()->facts().callId, std::optional<QString>("call-second"));
            QVERIFY(!o.pages.requests.last().autoAccept);
            QVERIFY(!o.calls.coordinator().autoAnswerPending());
        }
    }

    // No navigator for the whole wait: nothing is pushed, the offer stays
    // cached, and a later check presents it.
    void noNavigatorKeepsTheOffer()
    {
        Orchestra o;
        o.pages.available = false;
        o.startAndSettle();
        o.plantOffer(o.alice, o.chat, "call-a", o.now());
        QTRY_VERIFY(Preferences::instance().contains(PrefKeys::pendingIncomingOffer));
        QTRY_VERIFY(!o.calls.coordinator().presenting());
        QVERIFY(o.pages.requests.isEmpty());
        o.pages.available = true;
        QTRY_VERIFY(o.pages.shown());
        QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-a"));
    }

    // The cursor goes to the background side only when it moved.
    void cursorHandOver()
    {
        Orchestra o;
        o.startAndSettle();
        o.env.server().calls.plantRaw(o.bob, o.chat, QJsonObject{{"type", "ping"}, {"call_id", "x"}}, true);
        QTRY_VERIFY(o.calls.coordinator().lastPersistedCursor() > 0);
        const qint64 cursor = o.calls.coordinator().lastPersistedCursor();
        QCOMPARE(Preferences::instance().getInt(PrefKeys::bgCallAfterId), std::optional<qint64>(cursor));
        Preferences::instance().remove(PrefKeys::bgCallAfterId);
        await(o.calls.coordinator().persistNativeCallCursor());
        QVERIFY(!Preferences::instance().contains(PrefKeys::bgCallAfterId));
    }

    // Call media is loaded for a call, never by polling: not while idle
    // polls pass over stale offers, but once an offer rings, a call is
    // placed or the pointer is on a call button, before any page waits.
    void mediaWarmsOnlyForACall()
    {
        {
            Orchestra o;
            o.startAndSettle();
            o.calls.coordinator().prepareCall();
            QCOMPARE(o.bobEngine->warmUps, 1);
            o.plantOffer(o.alice, o.chat, "call-a", o.now());
            QTRY_VERIFY(o.pages.shown());
            const int ringing = o.bobEngine->warmUps;
            o.calls.coordinator().prepareCall();
            QCOMPARE(o.bobEngine->warmUps, ringing);
        }
        {
            Orchestra o;
            o.startAndSettle();
            o.calls.coordinator().stopPolling();
            o.calls.coordinator().prepareCall();
            QCOMPARE(o.bobEngine->warmUps, 0);
        }
        {
            Orchestra o;
            o.startAndSettle();
            o.plantOffer(o.alice, o.chat, "call-stale", o.now().addSecs(-46));
            QTRY_VERIFY(o.calls.coordinator().lastPersistedCursor() > 0);
            QTest::qWait(200);
            QCOMPARE(o.bobEngine->warmUps, 0);
            o.plantOffer(o.alice, o.chat, "call-a", o.now());
            QTRY_VERIFY(o.calls.coordinator().presenting());
            QCOMPARE(o.bobEngine->warmUps, 1);
            QTRY_VERIFY(o.pages.shown());
        }
        {
            Orchestra o;
            QCoro::Task<void> placing = o.calls.startCall(o.chat, o.alice, "Alice", std::nullopt, false);
            QCOMPARE(o.bobEngine->warmUps, 1);
            QTRY_VERIFY(o.pages.shown());
            await(o.b.call()->hangUp());
            o.pages.closePage();
            await(std::move(placing));
        }
    }

    // The ringing page shows while the ringtone is still loading.
    void ringingPageDoesNotWaitForTheTone()
    {
        auto loaded = std::make_shared<bool>(false);
        testRingtones()->setPlayerFactory([loaded](RingtoneService::Tone) -> QCoro::Task<RingtoneService::Player> {
            co_return std::make_shared<SlowTone>(loaded);
        });
        {
            Orchestra o;
            o.startAndSettle();
            o.plantOffer(o.alice, o.chat, "call-a", o.now());
            QTRY_VERIFY(o.pages.shown());
            QVERIFY(!*loaded);
            QCOMPARE(o.b.stage(), CallStage::incoming);
            QTRY_VERIFY(*loaded);
        }
        testRingtones()->stop();
        testRingtones()->setPlayerFactory({});
    }

    // Signed out, nothing asks the service about calls (a resume, a check
    // from the home screen, a cached offer); the next sign-in polls again.
    void signedOutAsksNothing()
    {
        Orchestra o;
        o.startAndSettle();
        o.calls.coordinator().stopPolling();
        // A poll already on its way finishes first.
        QTRY_VERIFY(!o.calls.coordinator().pollRunning());
        QTest::qWait(30);
        const auto asked = [&o] {
            return o.http().requestsTo("GET", "/api/call/poll").size()
                   + o.http().requestsTo("GET", "/api/call/pending").size();
        };
        const qsizetype before = asked();
        o.plantOffer(o.alice, o.chat, "call-a", o.now());
        o.cacheOffer(o.offerJson(o.alice, o.chat, "call-a", o.now()));
        await(o.calls.coordinator().onAppResumed());
        await(o.calls.coordinator().checkIncoming());
        QTest::qWait(150);
        QCOMPARE(asked(), before);
        QVERIFY(o.pages.requests.isEmpty());
        QVERIFY(!o.calls.coordinator().polling());

        o.calls.coordinator().startPolling(o.bob);
        QTRY_VERIFY(o.pages.shown());
        QCOMPARE(o.b.call()->facts().callId, std::optional<QString>("call-a"));
    }

    // Started with no session yet (no stored token, nobody signed in): the
    // resume hook and the incoming check ask the service nothing, which
    // would only refuse them; after the sign-in the offer rings.
    void noSessionYetAsksNothing()
    {
        Orchestra o;
        const QString token = o.bobApi.token();
        o.bobApi.setTokenInMemory(QString());
        const auto asked = [&o] {
            return o.http().requestsTo("GET", "/api/call/poll").size()
                   + o.http().requestsTo("GET", "/api/call/pending").size();
        };
        o.plantOffer(o.alice, o.chat, "call-a", o.now());
        await(o.calls.coordinator().onAppResumed());
        await(o.calls.coordinator().checkIncoming());
        QTest::qWait(100);
        QCOMPARE(asked(), 0);

        o.bobApi.setTokenInMemory(token);
        o.calls.coordinator().startPolling(o.bob);
        QTRY_VERIFY(o.pages.shown());
    }

    // A declined call does not ring again in a client started again while
    // its offer is fresh, however it was declined and whatever call ended
    // after it; the mark it leaves holds no SDP, and a new call still rings.
    void declinedCallStaysDeclinedAfterARestart_data()
    {
        QTest::addColumn<bool>("fromNotice");
        QTest::addColumn<bool>("minimisedCallAfter");
        QTest::newRow("declined on its page") << false << false;
        QTest::newRow("declined from the notice") << true << false;
        QTest::newRow("then a placed call ended from the bubble") << false << true;
    }
    void declinedCallStaysDeclinedAfterARestart()
    {
        QFETCH(bool, fromNotice);
        QFETCH(bool, minimisedCallAfter);
        Orchestra o;
        o.startAndSettle();
        o.plantOffer(o.alice, o.chat, "call-a", o.now());
        QTRY_VERIFY(o.pages.shown());
        QTRY_COMPARE(o.b.stage(), CallStage::incoming);
        if (fromNotice) {
            o.calls.coordinator().onNativeCallAction(QStringLiteral("decline"));
            QTRY_VERIFY(!o.pages.shown());
        } else {
            await(o.b.call()->decline());
            o.pages.closePage();
        }
        QTRY_VERIFY(!o.calls.coordinator().presenting());
        QTRY_COMPARE(o.endsFor("call-a"), QStringList{"declined"});
        if (minimisedCallAfter) {
            QCoro::Task<void> placing = o.calls.startCall(o.chat, o.alice, "Alice", std::nullopt, false);
            QTRY_COMPARE(o.b.stage(), CallStage::outgoing);
            QTRY_VERIFY(o.pages.shown());
            o.calls.coordinator().minimizeCall();
            o.pages.closePage();
            await(std::move(placing));
            QVERIFY(o.calls.coordinator().showCallBubble());
            await(o.calls.coordinator().endCallFromBubble());
            QTRY_VERIFY(!o.calls.coordinator().minimized());
            QTRY_COMPARE(o.b.stage(), CallStage::idle);
        }
        const QString stored = Preferences::instance().getString(PrefKeys::pendingIncomingOffer).value_or(QString());
        QVERIFY(!stored.isEmpty());
        QVERIFY2(!stored.contains(QLatin1String("v=0")), qPrintable(stored));
        o.calls.coordinator().stopPolling();

        WebRtcCallController again{&o.bobSignals, testCallEffects(),
                                   [] { return std::unique_ptr<WebRtcEngine>(std::make_unique<FakeWebRtcEngine>()); }};
        again.setSelfUserLookup([&o] { return std::optional<qint64>(o.bob); });
        again.engine();
        FakePages pages;
        CallProvider restarted{&o.bobSignals, &again, testCallEffects()};
        restarted.coordinator().setPages(pages.seam());
        restarted.coordinator().setResumedProbe([] { return true; });
        restarted.coordinator().startPolling(o.bob);
        QTRY_VERIFY(restarted.coordinator().firstPollDone());
        QTest::qWait(200);
        QVERIFY(pages.requests.isEmpty());
        QCOMPARE(again.stage(), CallStage::idle);

        o.plantOffer(o.alice, o.chat, "call-b", o.now());
        QTRY_VERIFY(pages.shown());
        QCOMPARE(again.call()->facts().callId, std::optional<QString>("call-b"));
        restarted.coordinator().stopPolling();
        pages.nav.popToRoot();
        QTest::qWait(30);
        await(again.reset());
    }

    // Each tone starts once per call: the ringback of a placed call, the
    // ringtone of a presented one.
    void tonesStartOncePerCall()
    {
        auto plays = std::make_shared<QHash<int, int>>();
        class Counting : public RingtonePlayer {
        public:
            Counting(std::shared_ptr<QHash<int, int>> plays, int tone) : m_plays(std::move(plays)), m_tone(tone) {}
            QCoro::Task<void> playBytes(QByteArray bytes, QString key) override
            {
                ++(*m_plays)[m_tone];
                return RingtonePlayer::playBytes(bytes, key);
            }
            QCoro::Task<void> playAsset(QString key) override
            {
                ++(*m_plays)[m_tone];
                return RingtonePlayer::playAsset(key);
            }

        private:
            std::shared_ptr<QHash<int, int>> m_plays;
            int m_tone;
        };
        testRingtones()->setPlayerFactory([plays](RingtoneService::Tone tone) -> QCoro::Task<RingtoneService::Player> {
            co_return std::make_shared<Counting>(plays, int(tone));
        });
        const int ringtone = int(RingtoneService::Tone::ringtone);
        const int ringback = int(RingtoneService::Tone::ringback);
        {
            Orchestra o;
            o.startAndSettle();
            o.plantOffer(o.alice, o.chat, "call-a", o.now());
            QTRY_VERIFY(o.pages.shown());
            QTRY_COMPARE(plays->value(ringtone), 1);
            QTest::qWait(150);
            QCOMPARE(plays->value(ringtone), 1);
            QCOMPARE(plays->value(ringback), 0);
        }
        plays->clear();
        {
            Orchestra o;
            QCoro::Task<void> placing = o.calls.startCall(o.chat, o.alice, "Alice", std::nullopt, false);
            QTRY_VERIFY(o.pages.shown());
            QTRY_VERIFY(o.posts("/call/offer") > 0);
            QTRY_COMPARE(plays->value(ringback), 1);
            QTest::qWait(150);
            QCOMPARE(plays->value(ringback), 1);
            QCOMPARE(plays->value(ringtone), 0);
            await(o.b.call()->hangUp());
            o.pages.closePage();
            await(std::move(placing));
        }
        testRingtones()->stop();
        testRingtones()->setPlayerFactory({});
    }

    void handledSetKeepsTheNewest()
    {
        RecentIds ids(3);
        for (const char *id : {"a", "b", "c", "b", "d"})
            ids.add(QString::fromLatin1(id));
        QCOMPARE(ids.ids(), (QList<QString>{"b", "c", "d"}));
    }
};

QTEST_MAIN(CallProviderTest)
#include "test_call_provider.moc"
