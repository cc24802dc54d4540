/*
 * Runs a one-to-one call between two real controllers over a test server, with fakes in place of
 * the media engines. The constructor registers three users, opens a conversation for two of them
 * and signs those two in. A call then moves in a fixed order: place() starts it on one side,
 * present() polls the offer out for the other, and fullCall() goes on through accepting and
 * connecting. The fake peers never connect by themselves; connectPeers() has to announce it.
 */
#pragma once

#include "support/test_requests.h"
#include "support/fake_webrtc_engine.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "call/call_signal_pump.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "call/webrtc_call_controller.h"

#include <QJsonObject>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

// One signed-in pair in a one-to-one chat, each with a controller on its own fake engine.
struct CallPair {
    // Declared first, so it is destroyed last and the server outlives the clients, services and
    // controllers that talk to it.
    TestEnv env;
    qint64 alice = 0, bob = 0, carol = 0, chat = 0;
    ApiClient aliceApi, bobApi;
    CallSignalingService aliceCalls{&aliceApi}, bobCalls{&bobApi};
    // Borrowed from the controllers, which own the engines. They are declared ahead of a and b so
    // that the nullptr initialisers have run before a factory can store a pointer here.
    FakeWebRtcEngine *aliceEngine = nullptr;
    FakeWebRtcEngine *bobEngine = nullptr;
    WebRtcCallController a{&aliceCalls, testCallEffects(), [this] {
                               // The raw pointer has to be taken before the move, which leaves e
                               // null. The lambda holds this, so a CallPair must stay at one
                               // address.
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               aliceEngine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    WebRtcCallController b{&bobCalls, testCallEffects(), [this] {
                               auto e = std::make_unique<FakeWebRtcEngine>();
                               bobEngine = e.get();
                               return std::unique_ptr<WebRtcEngine>(std::move(e));
                           }};
    // Each side's signal pump, as the coordinator has it.
    CallSignalPump pa{&aliceCalls, &a}, pb{&bobCalls, &b};

    CallPair()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        carol = s.addUser("carol", "carol@demo.test", DevService::kDemoPassword, "Carol");
        chat = s.chat.addConversation({alice, bob});
        aliceApi.setTokenInMemory(s.issueToken(alice));
        bobApi.setTokenInMemory(s.issueToken(bob));
        a.setSelfUserLookup([this] { return std::optional<qint64>(alice); });
        b.setSelfUserLookup([this] { return std::optional<qint64>(bob); });
        WebRtcCallController::Timings t;
        t.connectTimeout = std::chrono::seconds(5);
        a.setTimings(t);
        b.setTimings(t);
        // Asks for both engines now, so a test can set up aliceEngine and bobEngine before it
        // places a call.
        a.engine();
        b.engine();
    }
    ~CallPair()
    {
        // Runs before the members are destroyed, while both services and the server can still take
        // part in the reset.
        await(a.reset());
        await(b.reset());
    }

    DevHttpServer &http() { return env.server().http(); }
    // The path is given without its prefix: "/x" looks up POST requests to "/api/x".
    QList<DevRequest> posts(const char *path) { return http().requestsTo("POST", QStringLiteral("/api") + path); }

    void place(bool video = false) { await(a.startOutgoing(CallTarget{chat, bob, "Bob", std::nullopt, video})); }
    // Bob's incoming poll finds the offer, and his controller presents it.
    CallSignal present()
    {
        std::optional<CallSignal> offer;
        // Up to 100 polls with 20 ms after each empty one, so about two seconds plus the requests
        // themselves.
        for (int i = 0; i < 100 && !offer; ++i) {
            const CallPollResult r = await(bobCalls.poll(testRequests(), 0, chat));
            for (const CallSignal &s : r.signals)
                if (s.type == QLatin1String("offer"))
                    offer = s;
            if (!offer)
                QTest::qWait(20);
        }
        if (!offer)
            qFatal("no offer reached bob");
        // qFatal ends the program, so the offer is present from here on.
        await(b.prepareIncoming(*offer, std::nullopt, "Alice"));
        return *offer;
    }
    // A planted signal to `to` in the chat, from `from`.
    qint64 plant(qint64 to, qint64 from, const QString &callId, const QString &type, const QJsonObject &payload)
    {
        // The sender is written as given, so a test can plant a signal from carol, who is not in
        // the conversation.
        const QJsonObject raw{{"call_id", callId},    {"conversation_id", chat},
                              {"from_user_id", from}, {"to_user_id", to},
                              {"type", type},         {"payload", payload}};
        return env.server().calls.plantRaw(to, chat, raw, true);
    }
    void connectPeers()
    {
        // Both peers must be alive, as lastPeer is null otherwise. The changes are only queued
        // here, so wait for the stage afterwards.
        aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        bobEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
    }
    // A voice call placed by alice, accepted by bob and connected on both sides.
    void fullCall(bool video = false)
    {
        place(video);
        present();
        await(b.call()->accept());
        // Alice learns of the acceptance asynchronously, so the peers connect only once she has
        // reached connecting. A timeout here returns from fullCall() alone, and the calling test
        // runs on.
        QTRY_COMPARE_WITH_TIMEOUT(a.stage(), CallStage::connecting, 3000);
        connectPeers();
        QTRY_COMPARE_WITH_TIMEOUT(a.stage(), CallStage::connected, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(b.stage(), CallStage::connected, 3000);
    }
};
