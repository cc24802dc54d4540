// A real call between two processes: one devserver here, a private
// PulseAudio with null devices, and one headless call peer per user (the
// client's CallProvider and controller on GStreamer), each with its own
// profile folders. Alice calls bob, bob answers, both connect over
// loopback; carol calling bob meanwhile is turned away as busy; alice hangs
// up and both pages close. Also prints the set-up times.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "support/peer_process.h"
#include "support/played_level.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);
} // namespace

class E2eCallTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        NEED_OR_SKIP(!QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty(),
                     QStringLiteral("the call peer (not built)"));
        QString why;
        NEED_OR_SKIP(m_pulse.start(&why), QStringLiteral("PulseAudio for the call: ") + why);
        QVERIFY2(m_pulse.startTone(&why), qPrintable(why));
        // One plugin registry for the three peers, built here once: each
        // fresh profile would otherwise scan every plugin before its call.
        qputenv("GST_REGISTRY", m_registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
        GstWebRtcEngine::missingElements();
    }

    // Under both rules a service may have for a call poll without a
    // conversation: every signal of the user, or only offers and ends.
    void voiceCallBetweenTwoProcesses_data()
    {
        QTest::addColumn<int>("rule");
        QTest::newRow("unscoped poll gives every signal") << int(DevCallState::UnscopedPoll::Everything);
        QTest::newRow("unscoped poll gives offers and ends") << int(DevCallState::UnscopedPoll::OffersAndEnds);
    }
    void voiceCallBetweenTwoProcesses()
    {
        QFETCH(int, rule);
        DevService &s = m_env.server();
        // The tests after this one run under the service's usual rule.
        struct RuleFor {
            DevCallState &calls;
            ~RuleFor() { calls.unscopedPoll = DevCallState::UnscopedPoll::Everything; }
        } ruleFor{s.calls};
        s.calls.unscopedPoll = DevCallState::UnscopedPoll(rule);
        // Sign-in names of their own in each row: the service lives on.
        const QString row = QString::number(rule);
        const QString aliceLogin = "alice" + row, bobLogin = "bob" + row, carolLogin = "carol" + row;
        const qint64 alice = s.addUser(aliceLogin, aliceLogin + "@demo.test", kPassword, "Alice");
        const qint64 bob = s.addUser(bobLogin, bobLogin + "@demo.test", kPassword, "Bob");
        const qint64 carol = s.addUser(carolLogin, carolLogin + "@demo.test", kPassword, "Carol");
        const qint64 chat = s.chat.addConversation({alice, bob});
        const qint64 carolChat = s.chat.addConversation({carol, bob});
        const QString api = s.apiBase();

        PeerProcess b(QStringLiteral("bob"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        b.start(api, {"--login", bobLogin, "--password", kPassword, "--answer"});
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("polling"), qPrintable(b.log()), 10000);

        PeerProcess a(QStringLiteral("alice"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        a.start(api, {"--login", aliceLogin, "--password", kPassword, "--call", QString::number(chat), "--to",
                      QString::number(bob), "--hold-ms", "6000", "--mute-after-ms", "500"});
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("page", "outgoing"), qPrintable(a.log()), 10000);
        // Bob's page rings. How soon is the bench's to measure (bench_call_e2e):
        // a loaded machine makes any limit here flaky.
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("page", "incoming"), qPrintable(b.log() + "\n" + a.log()), 15000);
        const qint64 ringDelay = *b.at("page", "incoming") - *a.at("page", "outgoing");
        // Only a bound that tells "rings" from "hangs"; the bench has the figure.
        QVERIFY2(ringDelay < 5000, qPrintable(QStringLiteral("rang after %1 ms").arg(ringDelay)));

        QTRY_VERIFY2_WITH_TIMEOUT(a.has("phase", "CallPhase.connected") && b.has("phase", "CallPhase.connected"),
                                  qPrintable(a.log() + "\n" + b.log()), 15000);

        // Carol calls bob during the call: turned away as busy, with the banner.
        PeerProcess c(QStringLiteral("carol"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        c.start(api, {"--login", carolLogin, "--password", kPassword, "--call", QString::number(carolChat), "--to",
                      QString::number(bob)});
        QTRY_VERIFY2_WITH_TIMEOUT(c.has("page-closed", "Busy"), qPrintable(c.log() + "\n" + b.log()), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("banner", "Another call from Carol"), qPrintable(b.log()), 3000);
        QCOMPARE(a.at("phase", "CallPhase.ended").has_value(), false);

        // Alice hangs up: both pages close and both processes end.
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("page-closed") && b.has("page-closed"), qPrintable(a.log() + "\n" + b.log()),
                                  15000);
        QVERIFY(a.has("muted"));
        // The devserver lives on this event loop: wait without blocking it.
        QTRY_VERIFY2_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning, qPrintable(a.log()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(b.process().state() == QProcess::NotRunning, qPrintable(b.log()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(c.process().state() == QProcess::NotRunning, qPrintable(c.log()), 15000);
        QVERIFY(a.has("done"));
        QCOMPARE(c.process().exitCode(), 0);
        QCOMPARE(a.process().exitCode(), 0);
        QCOMPARE(b.process().exitCode(), 0);

        // Each call polled its own conversation; the orchestration's polls
        // went without one.
        int unscoped = 0;
        QSet<QString> polled;
        for (const DevRequest &r : s.http().requestsTo("GET", QStringLiteral("/api/call/poll"))) {
            const QString conversation = r.queryValue(QStringLiteral("conversation_id"));
            if (conversation.isEmpty())
                ++unscoped;
            else
                polled.insert(conversation);
        }
        QVERIFY(unscoped > 0);
        QVERIFY2(polled.contains(QString::number(chat)), qPrintable(QStringList(polled.values()).join(' ')));

        const qint64 acceptToConnectedBob = *b.at("phase", "CallPhase.connected") - *b.at("accept");
        const qint64 acceptToConnectedAlice = *a.at("phase", "CallPhase.connected") - *b.at("accept");
        qInfo().noquote() << QStringLiteral(
                                 "click to ringing page: %1 ms; accept to connected: callee %2 ms, caller %3 ms")
                                 .arg(ringDelay)
                                 .arg(acceptToConnectedBob)
                                 .arg(acceptToConnectedAlice);
    }

    // What the callee hears of the caller's microphone (a 440 Hz source):
    // the tone while the caller talks, silence once the caller mutes; and
    // what the callee's speaker plays of it, steady until the mute.
    void mutedCallerFallsSilentAtTheFarEnd()
    {
        PlayedLevel played;
        QString why;
        QVERIFY2(played.start(&why), qPrintable(why));
        DevService &s = m_env.server();
        const qint64 dora = s.addUser("dora", "dora@demo.test", kPassword, "Dora");
        const qint64 erin = s.addUser("erin", "erin@demo.test", kPassword, "Erin");
        const qint64 chat = s.chat.addConversation({dora, erin});
        const QString api = s.apiBase();

        PeerProcess b(QStringLiteral("erin"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        b.start(api, {"--login", "erin", "--password", kPassword, "--answer"});
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("polling"), qPrintable(b.log()), 10000);
        PeerProcess a(QStringLiteral("dora"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        a.start(api, {"--login", "dora", "--password", kPassword, "--call", QString::number(chat), "--to",
                      QString::number(erin), "--hold-ms", "13000", "--mute-after-ms", "9000", "--input",
                      QString::fromLatin1(PulseDaemon::kToneInput)});
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("page-closed") && b.has("page-closed"), qPrintable(a.log() + "\n" + b.log()),
                                  40000);
        QVERIFY2(a.has("muted"), qPrintable(a.log()));
        const qint64 mutedAt = *a.at("muted");
        // Levels are in dBFS: the tone is far above -40, silence far below -60.
        // A loaded machine delays the audio, so the order is what counts:
        // the tone is heard, then silence follows the mute. Each reading
        // must come with packets that arrived since the one before it
        // counted: a level that stopped changing is no proof of either.
        std::optional<qint64> lastLoud;
        int loudWhileArriving = 0;
        bool silentAfter = false;
        quint64 before = 0;
        for (const auto &[at, detail] : b.all(QStringLiteral("level"))) {
            const double level = detail.section(QLatin1Char(' '), 0, 0).toDouble();
            const quint64 received = detail.section(QLatin1Char(' '), 2, 2).toULongLong();
            const bool arriving = received > before;
            before = received;
            if (level > -40.0) {
                lastLoud = at;
                loudWhileArriving += arriving ? 1 : 0;
            } else if (lastLoud && at > std::max(*lastLoud, mutedAt) && level < -60.0 && arriving) {
                silentAfter = true;
            }
        }
        const bool heardBefore = loudWhileArriving >= 3;
        // A failure message is cut short; the whole logs go to the output.
        if (!heardBefore || !silentAfter)
            qWarning().noquote() << "caller:\n" << a.log(true) << "\ncallee:\n" << b.log(true);
        QVERIFY2(heardBefore, "the callee never heard the caller's tone");
        QVERIFY2(silentAfter, "the callee still heard the tone after the caller muted");
        // From shortly after the callee connected until the mute.
        const PlayedLevel::Check level =
            PlayedLevel::check(played.between(*b.at("phase", "CallPhase.connected") + 1500, mutedAt - 300));
        qInfo().noquote() << "callee's speaker:" << level.text;
        QVERIFY2(level.ok, qPrintable(level.text));
        QTRY_VERIFY2_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning, qPrintable(a.log()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(b.process().state() == QProcess::NotRunning, qPrintable(b.log()), 15000);
    }

    // The transport of a running call cut for 15 s (every packet of both
    // peers dropped) and let through again: both sides show the drop, the
    // caller restarts ICE, and the call goes on under the same call id with
    // the voice arriving again, until the caller hangs up.
    void callComesBackAfterATransportCut()
    {
        DevService &s = m_env.server();
        const qint64 frank = s.addUser("frank", "frank@demo.test", kPassword, "Frank");
        const qint64 gina = s.addUser("gina", "gina@demo.test", kPassword, "Gina");
        const qint64 chat = s.chat.addConversation({frank, gina});
        const QString api = s.apiBase();
        QTemporaryDir dir;
        const QString cut = dir.filePath(QStringLiteral("cut"));
        const QStringList env{QStringLiteral("YURNTESK_TEST_NET_CUT_FILE=") + cut};
        const qsizetype callsBefore = s.calls.calls.size();

        PeerProcess b(QStringLiteral("gina"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        b.start(api, {"--login", "gina", "--password", kPassword, "--answer"}, env);
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("polling"), qPrintable(b.log()), 10000);
        PeerProcess a(QStringLiteral("frank"), QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        a.start(api,
                {"--login", "frank", "--password", kPassword, "--call", QString::number(chat), "--to",
                 QString::number(gina), "--hold-ms", "50000"},
                env);
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("phase", "CallPhase.connected") && b.has("phase", "CallPhase.connected"),
                                  qPrintable(a.log() + "\n" + b.log()), 20000);
        const std::optional<qint64> callIdAt = a.at("call-id");
        QVERIFY(callIdAt);
        QString callId;
        for (const auto &[at, detail] : a.all(QStringLiteral("call-id")))
            callId = detail.trimmed();
        QVERIFY(!callId.isEmpty());

        // Restarts come only after 12 s of call.
        QTest::qWait(13000);
        {
            QFile file(cut);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("reconnecting") && b.has("reconnecting"), qPrintable(a.log() + "\n" + b.log()),
                                  15000);
        QTest::qWait(15000);
        QVERIFY(QFile::remove(cut));
        const qint64 restoredAt = QDateTime::currentMSecsSinceEpoch();

        QTRY_VERIFY2_WITH_TIMEOUT(a.has("reconnected") && b.has("reconnected"),
                                  qPrintable(a.log(true) + "\n" + b.log(true)), 20000);
        for (const PeerProcess *side : {&a, &b}) {
            QVERIFY2(!side->has("phase", "CallPhase.ended"), qPrintable(side->log()));
            for (const auto &[at, detail] : side->all(QStringLiteral("reconnected")))
                QCOMPARE(detail.trimmed(), callId);
        }
        // The voice arrives again: packets counted after the cut ended go up.
        QTRY_VERIFY2_WITH_TIMEOUT(b.receivedRiseAt(restoredAt), qPrintable(b.log()), 10000);
        // It came back through the caller's restart offer for the same call,
        // not as a new call.
        int restartOffers = 0;
        for (const DevRequest &r : s.http().requestsTo("POST", QStringLiteral("/api/call/offer"))) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            if (body.value("restart").toBool()) {
                QCOMPARE(body.value("call_id").toString(), callId);
                ++restartOffers;
            }
        }
        QVERIFY2(restartOffers >= 1, qPrintable(a.log()));
        QCOMPARE(s.calls.calls.size(), callsBefore + 1);
        qInfo().noquote() << QStringLiteral("restored transport to connected again: caller %1 ms, callee %2 ms")
                                 .arg(*a.at("reconnected") - restoredAt)
                                 .arg(*b.at("reconnected") - restoredAt);

        // The same call ends when the caller hangs up after its hold.
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("page-closed") && b.has("page-closed"), qPrintable(a.log() + "\n" + b.log()),
                                  40000);
        QTRY_VERIFY2_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning, qPrintable(a.log()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(b.process().state() == QProcess::NotRunning, qPrintable(b.log()), 15000);
        QCOMPARE(a.process().exitCode(), 0);
        QCOMPARE(b.process().exitCode(), 0);
    }

private:
    TestEnv m_env;
    PulseDaemon m_pulse;
    QTemporaryDir m_registry;
};

QTEST_MAIN(E2eCallTest)
#include "test_e2e_call.moc"
