// Two clients in a network of their own, where only loopback and one test
// address exist, with every connect, sendto and sendmsg of theirs traced:
// sign-in, the conversation list, a chat whose media name other hosts (a
// name and link-local addresses), a voice call whose transport is cut until
// the caller restarts ICE, and sign-out. Any destination outside loopback
// and the test range fails the test, and so does any name look-up: nothing
// here needs one. The namespace is made before anything else of the process
// exists (a new network namespace applies to the thread that asks for it),
// so the devserver and both clients live in it.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "support/peer_process.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include "seed_media.h"

#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// The one address besides loopback: host candidates need an interface that
// is not loopback. TEST-NET-1, on one end of a veth pair inside the namespace.
const char *const kTestAddress = "192.0.2.1";
const QHostAddress kTestRange(QStringLiteral("192.0.2.0"));
constexpr int kTestPrefix = 24;

// Empty when the process now lives in its own network namespace with `lo`
// and the test address up; else what is missing.
QString g_namespaceMissing;

QString enterConfinedNetwork()
{
    if (::geteuid() != 0)
        return QStringLiteral("root, to make a network namespace (unshare -n)");
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("a network namespace (unshare(CLONE_NEWNET): %1)")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    const QByteArray setup = QByteArrayLiteral("ip link set lo up"
                                               " && ip link add yt0 type veth peer name yt1"
                                               " && ip link set yt0 addrgenmode none"
                                               " && ip link set yt1 addrgenmode none"
                                               " && ip addr add ")
                             + kTestAddress
                             + QByteArrayLiteral("/24 dev yt0 && ip link set yt0 up && ip link set yt1 up");
    if (std::system(setup.constData()) != 0)
        return QStringLiteral("ip (iproute2) with veth links, to set up the namespace's interfaces");
    return {};
}

// One destination a traced process sent to or connected to.
struct Destination {
    QString address;
    int port = 0;
    QString line;
};

QList<Destination> destinationsIn(const QString &traceFile)
{
    static const QRegularExpression v4(
        QStringLiteral("sin_port=htons\\((\\d+)\\), sin_addr=inet_addr\\(\"([^\"]+)\"\\)"));
    static const QRegularExpression v6(
        QStringLiteral("sin6_port=htons\\((\\d+)\\).*?inet_pton\\(AF_INET6, \"([^\"]+)\""));
    QList<Destination> out;
    QFile file(traceFile);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        for (const QRegularExpression *form : {&v4, &v6}) {
            auto it = form->globalMatch(line);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                out.append(Destination{m.captured(2), m.captured(1).toInt(), line.left(300)});
            }
        }
    }
    return out;
}

// Loopback and the test range, and never the name service (53) or its
// multicast form (5353): every address here is a literal.
bool allowed(const Destination &d)
{
    if (d.port == 53 || d.port == 5353)
        return false;
    QHostAddress address(d.address);
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    return address.isLoopback() || address.isInSubnet(kTestRange, kTestPrefix);
}

// A call peer run under strace, its trace in `traceFile`.
void startTraced(PeerProcess &peer, const QString &strace, const QString &traceFile, const QString &api,
                 const QStringList &args, const QStringList &env)
{
    QStringList all{QStringLiteral("-f"),
                    QStringLiteral("-qq"),
                    QStringLiteral("-s"),
                    QStringLiteral("0"),
                    QStringLiteral("-e"),
                    QStringLiteral("trace=connect,sendto,sendmsg,sendmmsg"),
                    QStringLiteral("-e"),
                    QStringLiteral("signal=none"),
                    QStringLiteral("-o"),
                    traceFile,
                    QString::fromUtf8(YURNTESK_CALL_PEER_PATH)};
    all += args;
    peer.start(api, all, env);
}
} // namespace

class NetworkConfinedTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        NEED_OR_SKIP(g_namespaceMissing.isEmpty(), g_namespaceMissing);
        m_strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        NEED_OR_SKIP(!m_strace.isEmpty(), QStringLiteral("strace, to trace the clients' sockets"));
        NEED_OR_SKIP(!QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty(),
                     QStringLiteral("the call peer (not built)"));
        QString why;
        NEED_OR_SKIP(m_pulse.start(&why), QStringLiteral("PulseAudio for the call: ") + why);
        qputenv("GST_REGISTRY", m_registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
        GstWebRtcEngine::missingElements();
    }

    void nothingLeavesLoopback()
    {
        DevService &s = m_env.server();
        const qint64 alice = s.addUser("alice", "alice@demo.test", kPassword, "Alice");
        const qint64 bob = s.addUser("bob", "bob@demo.test", kPassword, "Bob");
        const qint64 chat = s.chat.addConversation({alice, bob});
        QCOMPARE(seedForeignMedia(s, chat, alice), 6);
        const QString api = s.apiBase();
        const QString cut = m_dir.filePath(QStringLiteral("cut"));
        const QStringList env{QStringLiteral("YURNTESK_TEST_NET_CUT_FILE=") + cut};
        const QString bobTrace = m_dir.filePath(QStringLiteral("bob.trace"));
        const QString aliceTrace = m_dir.filePath(QStringLiteral("alice.trace"));

        PeerProcess b(QStringLiteral("bob"), m_strace);
        startTraced(
            b, m_strace, bobTrace, api,
            {"--login", "bob", "--password", kPassword, "--answer", "--browse", QString::number(chat), "--sign-out"},
            env);
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("polling"), qPrintable(b.log()), 20000);
        // Of the six references only the photo on the service is fetched
        // (the avatar moves to the service, which has none).
        QTRY_VERIFY2_WITH_TIMEOUT(b.has("browsed"), qPrintable(b.log()), 20000);
        const QStringList browsed = b.details("browsed").value(0).split(QLatin1Char(' '));
        QCOMPARE(browsed.value(0), QStringLiteral("6"));
        QCOMPARE(browsed.value(1), QStringLiteral("1"));
        QVERIFY2(b.has("voice", "Unsupported media URL"), qPrintable(b.log()));
        QCOMPARE(b.details("save-failed").count(QStringLiteral("Unsupported media URL")), 5);
        QCOMPARE(s.http().requestsTo("GET", QStringLiteral("/attachments/foreign/own.jpg")).size(), 1);

        PeerProcess a(QStringLiteral("alice"), m_strace);
        startTraced(a, m_strace, aliceTrace, api,
                    {"--login", "alice", "--password", kPassword, "--call", QString::number(chat), "--to",
                     QString::number(bob), "--hold-ms", "30000", "--browse", QString::number(chat), "--sign-out"},
                    env);
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("phase", "CallPhase.connected") && b.has("phase", "CallPhase.connected"),
                                  qPrintable(a.log() + "\n" + b.log()), 30000);

        // Restarts come only after 12 s of call: then the transport is cut
        // until the caller has sent its restart offer.
        QTest::qWait(13000);
        {
            QFile file(cut);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const auto restartOffered = [&s] {
            for (const DevRequest &r : s.http().requestsTo("POST", QStringLiteral("/api/call/offer")))
                if (QJsonDocument::fromJson(r.body).object().value("restart").toBool())
                    return true;
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(restartOffered(), qPrintable(a.log() + "\n" + b.log()), 25000);
        QVERIFY(QFile::remove(cut));
        QTRY_VERIFY2_WITH_TIMEOUT(a.has("page-closed") && b.has("page-closed"), qPrintable(a.log() + "\n" + b.log()),
                                  40000);
        QTRY_VERIFY2_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning, qPrintable(a.log()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(b.process().state() == QProcess::NotRunning, qPrintable(b.log()), 15000);
        QVERIFY2(a.has("signed-out") && b.has("signed-out"), qPrintable(a.log() + "\n" + b.log()));

        for (const QString &trace : {aliceTrace, bobTrace}) {
            const QList<Destination> seen = destinationsIn(trace);
            QVERIFY2(!seen.isEmpty(), qPrintable(QStringLiteral("nothing traced in ") + trace));
            QStringList outside;
            for (const Destination &d : seen)
                if (!allowed(d))
                    outside << QStringLiteral("%1 port %2: %3").arg(d.address).arg(d.port).arg(d.line);
            outside.removeDuplicates();
            QVERIFY2(outside.isEmpty(),
                     qPrintable(QStringLiteral("sent outside loopback and the test range (%1 of %2):\n")
                                    .arg(outside.size())
                                    .arg(seen.size())
                                + outside.mid(0, 20).join(QLatin1Char('\n'))));
        }
    }

private:
    TestEnv m_env;
    PulseDaemon m_pulse;
    QTemporaryDir m_registry;
    QTemporaryDir m_dir;
    QString m_strace;
};

int main(int argc, char **argv)
{
    // Before any thread: the namespace is the calling thread's alone.
    g_namespaceMissing = enterConfinedNetwork();
    QGuiApplication app(argc, argv);
    NetworkConfinedTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_network_confined.moc"
