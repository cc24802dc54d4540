// A video call between two processes: one devserver here, a private
// PulseAudio for the voice, and one headless call peer per user with the
// test pattern standing in for the camera (YURNTESK_TEST_CAMERA). Alice
// calls bob with video; each side's far renderer gets frames of the size
// the other sends, and each local tile shows its own camera.
#include "support/peer_process.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);
const QStringList kTestCamera{QStringLiteral("YURNTESK_TEST_CAMERA=1")};
} // namespace

class E2eVideoCallTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        NEED_OR_SKIP(!QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty(),
                     QStringLiteral("the call peer (not built)"));
        QString why;
        NEED_OR_SKIP(m_pulse.start(&why), QStringLiteral("PulseAudio for the call: ") + why);
    }

    void videoBothWays()
    {
        DevService &s = m_env.server();
        // Under the stricter of a service's two rules for a call poll without
        // a conversation: the call's own signals come only through its poll.
        s.calls.unscopedPoll = DevCallState::UnscopedPoll::OffersAndEnds;
        const qint64 alice = s.addUser("alice", "alice@demo.test", kPassword, "Alice");
        const qint64 bob = s.addUser("bob", "bob@demo.test", kPassword, "Bob");
        const qint64 chat = s.chat.addConversation({alice, bob});
        const QString api = s.apiBase();
        const QString exe = QString::fromUtf8(YURNTESK_CALL_PEER_PATH);

        PeerProcess b(QStringLiteral("bob"), exe);
        b.start(api, {"--login", "bob", "--password", kPassword, "--answer"}, kTestCamera);
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("polling"), qPrintable(b.log()), 10000);
        PeerProcess a(QStringLiteral("alice"), exe);
        a.start(api,
                {"--login", "alice", "--password", kPassword, "--call", QString::number(chat), "--to",
                 QString::number(bob), "--video", "--hold-ms", "4000"},
                kTestCamera);
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("phase", "CallPhase.connected") && b.has("phase", "CallPhase.connected"),
                                  qPrintable(a.log() + "\n" + b.log()), 20000);

        // The camera's first set: 640 x 480, both ways, and each tile its own.
        const QString sent = QStringLiteral("640x480");
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("video-in", sent) && b.has("video-in", sent),
                                  qPrintable(a.log() + "\n" + b.log()), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("video-out", sent) && b.has("video-out", sent),
                                  qPrintable(a.log() + "\n" + b.log()), 5000);
        // Only the sent size ever shows: no stray placeholder or odd frames.
        for (PeerProcess *p : {&a, &b})
            QCOMPARE(p->details("video-in"), QStringList{sent});

        QTRY_VERIFY2_WITH_TIMEOUT(a.has("page-closed") && b.has("page-closed"), qPrintable(a.log() + "\n" + b.log()),
                                  15000);
        QTRY_VERIFY2_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning, qPrintable(a.log()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(b.process().state() == QProcess::NotRunning, qPrintable(b.log()), 15000);
        QCOMPARE(a.process().exitCode(), 0);
        QCOMPARE(b.process().exitCode(), 0);
        // A steady stream, not a single picture: frames over the held seconds.
        for (PeerProcess *p : {&a, &b}) {
            const QStringList counts = p->details("video-frames");
            QVERIFY2(!counts.isEmpty(), qPrintable(p->log()));
            const QStringList n = counts.first().split(QLatin1Char(' '));
            QVERIFY2(n.size() == 2 && n[0].toInt() > 20 && n[1].toInt() > 20, qPrintable(p->log()));
        }
    }

private:
    TestEnv m_env;
    PulseDaemon m_pulse;
};

QTEST_MAIN(E2eVideoCallTest)
#include "test_e2e_video_call.moc"
