#include "support/test_needs.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "services/api_client.h"
#include "services/api_exception.h"
#include "services/http_transport.h"
#include "utils/poll_backoff.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSslKey>
#include <QSslServer>
#include <QTimer>

namespace {

DevHttpServer::Handler echo()
{
    return [](DevRequest &) { return DevResponse::json(QJsonObject{{"ok", true}}); };
}

// Polls a route again and again until told to stop, counting the replies.
QCoro::Task<void> pollLoop(ApiClient *api, QString path, bool polled, const bool *stop, int *done)
{
    while (!*stop) {
        try {
            if (polled)
                co_await api->getPolled(testRequests(), path);
            else
                co_await api->getIfChanged(testRequests(), path);
        } catch (const std::exception &) {
        }
        ++*done;
    }
}

bool makeCertificate(const QTemporaryDir &dir, const QString &name, const QString &subjectAltName, bool signByCa)
{
    const QString key = dir.filePath(name + ".key");
    const QString cert = dir.filePath(name + ".pem");
    if (!signByCa) {
        return QProcess::execute("openssl",
                                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                  "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE"})
               == 0;
    }
    const QString csr = dir.filePath(name + ".csr");
    const QString ext = dir.filePath(name + ".ext");
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly))
        return false;
    extFile.write("subjectAltName=" + subjectAltName.toLatin1() + "\n");
    extFile.close();
    return QProcess::execute(
               "openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name})
               == 0
           && QProcess::execute("openssl", {"x509", "-req", "-in", csr, "-CA", dir.filePath("ca.pem"), "-CAkey",
                                            dir.filePath("ca.key"), "-CAcreateserial", "-out", cert, "-days", "2",
                                            "-extfile", ext})
                  == 0;
}

// Limits with the retry pauses cut to a few milliseconds, so a failing
// request's attempts run through at once.
ApiClient::Limits quickRetries()
{
    ApiClient::Limits limits;
    limits.firstPause = std::chrono::milliseconds(5);
    limits.secondPause = std::chrono::milliseconds(5);
    return limits;
}

} // namespace

class HttpFaultsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ok / took ms -> the pause before the next poll.
    void pollBackoff_data()
    {
        QTest::addColumn<QList<int>>("outcomes"); // +ms: ok after ms, -ms: failed after ms
        QTest::addColumn<qint64>("pause");
        QTest::newRow("quick good poll") << QList<int>{100} << qint64(0);
        QTest::newRow("failure") << QList<int>{-100} << PollBackoff::kFirstPauseMs;
        QTest::newRow("slow good poll") << QList<int>{int(PollBackoff::kSlowMs)} << PollBackoff::kFirstPauseMs;
        QTest::newRow("doubles") << QList<int>{-10, -10, -10} << 4 * PollBackoff::kFirstPauseMs;
        QTest::newRow("capped") << QList<int>(20, -10) << PollBackoff::kMaxPauseMs;
        QTest::newRow("quick good poll ends it") << QList<int>{-10, -10, 50} << qint64(0);
    }
    void pollBackoff()
    {
        QFETCH(QList<int>, outcomes);
        QFETCH(qint64, pause);
        PollBackoff b;
        qint64 now = 1000000;
        for (int o : outcomes) {
            QVERIFY(b.due(now));
            const qint64 start = now;
            now += std::abs(o);
            b.ended(o > 0, start, now);
            now += b.pauseMs();
        }
        QCOMPARE(b.pauseMs(), pause);
        const qint64 end = now - b.pauseMs();
        QCOMPARE(b.due(end + pause - 1), pause == 0);
        QVERIFY(b.due(end + pause));
    }

    // Two polled routes answered a byte at a time leave connections for the
    // third: the chat poll goes on while both dribble.
    void dribblingPollsLeaveTheChatPollItsCadence()
    {
        TestEnv env;
        DevHttpServer &http = env.server().http();
        const QJsonObject big{{"conversations", QJsonArray{}}, {"pad", QString(40, 'x')}};
        // The shapes of the list reload, the call poll and the chat poll, on
        // routes of their own.
        http.route("GET", "/api/t/conversations", [big](DevRequest &) { return DevResponse::json(big); });
        http.route("GET", "/api/t/call/poll", [big](DevRequest &) { return DevResponse::json(big); });
        http.route("GET", "/api/t/conversations/{id}/messages", echo());
        // About 190 bytes each, a byte every 20 ms: four seconds a reply.
        http.setFault("GET", "/api/t/conversations", DevFault::dribble(1, 20));
        http.setFault("GET", "/api/t/call/poll", DevFault::dribble(1, 20));
        ApiClient api;
        api.setTokenInMemory("tok");
        bool stop = false;
        int listDone = 0;
        int callDone = 0;
        QCoro::Task<void> list = pollLoop(&api, "/t/conversations", false, &stop, &listDone);
        QCoro::Task<void> call = pollLoop(&api, "/t/call/poll", true, &stop, &callDone);
        int chatDone = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1500) {
            try {
                QCOMPARE(
                    await(api.get(testRequests(), "/t/conversations/1/messages", ApiClient::Query{{"after_id", "1"}}))
                        .value("ok")
                        .toBool(),
                    true);
            } catch (const std::exception &e) {
                QFAIL(qPrintable(errorText(e)));
            }
            ++chatDone;
            QTest::qWait(50);
        }
        // Both dribbled replies were still coming the whole time.
        QCOMPARE(listDone, 0);
        QCOMPARE(callDone, 0);
        QVERIFY2(chatDone >= 10, qPrintable(QString::number(chatDone)));
        stop = true;
        http.clearFaults();
        await(std::move(list));
        await(std::move(call));
    }

    // A reply that stops sending ends by the idle limit, long before the
    // request's own limit; a slow but steady one is read to its end.
    void idleReplyEnds_data()
    {
        QTest::addColumn<int>("faultKind");
        QTest::addColumn<int>("everyMs");
        QTest::addColumn<bool>("ends");
        QTest::newRow("hang") << int(DevFault::Kind::Hang) << 0 << true;
        QTest::newRow("a byte every 1.5 s") << int(DevFault::Kind::Dribble) << 1500 << true;
        QTest::newRow("steady dribble") << int(DevFault::Kind::Dribble) << 5 << false;
    }
    void idleReplyEnds()
    {
        QFETCH(int, faultKind);
        QFETCH(int, everyMs);
        QFETCH(bool, ends);
        TestEnv env;
        env.server().http().route("GET", "/api/r", echo());
        env.server().http().setFault("GET", "/api/r",
                                     DevFault::Kind(faultKind) == DevFault::Kind::Hang ? DevFault::hang()
                                                                                       : DevFault::dribble(1, everyMs));
        ApiClient api;
        ApiClient::Limits limits = quickRetries();
        limits.getMs = 60000;
        limits.idleSeconds = 1;
        api.setLimits(limits);
        QElapsedTimer clock;
        clock.start();
        try {
            QCOMPARE(await(api.get(testRequests(), "/r")).value("ok").toBool(), true);
            QVERIFY(!ends);
        } catch (const TimeoutError &e) {
            QVERIFY(ends);
            QVERIFY(e.requestSent());
            // Three attempts, each ended by the idle limit.
            QCOMPARE(env.server().http().requests().size(), 3);
        }
        QVERIFY(clock.elapsed() < 30000);
    }

    // The service's answers that are no answer: a redirect loop, and an
    // HTML page from something in between.
    void notTheServicesAnswer()
    {
        TestEnv env;
        DevHttpServer &http = env.server().http();
        http.route("GET", "/api/loop", [](DevRequest &) {
            DevResponse r = DevResponse::json(QJsonObject{}, 302);
            r.extraHeaders.append({QByteArray("Location"), QByteArray("/api/loop")});
            return r;
        });
        http.setFault("GET", "/api/proxy",
                      DevFault::withStatus(502, "<html><body>Bad gateway</body></html>", "text/html"));
        ApiClient api;
        api.setLimits(quickRetries());
        api.setTokenInMemory("tok");
        try {
            await(api.get(testRequests(), "/loop"));
            QFAIL("a redirect loop was taken as an answer");
        } catch (const NetworkError &e) {
            QCOMPARE(e.text(), QStringLiteral("Connection lost. Check your network and try again."));
        }
        // Five redirects followed per attempt, then it stops.
        QCOMPARE(http.requestsTo("GET", "/api/loop").size(), 3 * 6);
        try {
            await(api.get(testRequests(), "/proxy"));
            QFAIL("an HTML page was taken as an answer");
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 502);
            QCOMPARE(e.message(), QStringLiteral("Request failed"));
        }
        QCOMPARE(http.requestsTo("GET", "/api/proxy").size(), 1);
    }

    // A certificate from a trusted authority for another host is refused
    // before any request; the same authority's certificate for this host is
    // taken (so the refusal is about the name).
    void tlsCertificateForAnotherHost_data()
    {
        QTest::addColumn<QString>("altName");
        QTest::addColumn<bool>("taken");
        QTest::newRow("another host") << "DNS:other.example" << false;
        QTest::newRow("this host") << "IP:127.0.0.1" << true;
    }
    void tlsCertificateForAnotherHost()
    {
        QFETCH(QString, altName);
        QFETCH(bool, taken);
        NEED_OR_SKIP(QSslSocket::supportsSsl(), "a TLS backend for Qt Network (libssl)");
        TestEnv env;
        QTemporaryDir dir;
        NEED_OR_SKIP(makeCertificate(dir, "ca", {}, false) && makeCertificate(dir, "leaf", altName, true),
                     "openssl (package openssl) to make test certificates");
        QFile keyFile(dir.filePath("leaf.key"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(QSslCertificate::fromPath(dir.filePath("leaf.pem")));
        config.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
        QSslServer server;
        server.setSslConfiguration(config);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int requestsSeen = 0;
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, &requestsSeen] {
                    if (s->readAll().startsWith("GET "))
                        ++requestsSeen;
                    s->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
                });
            }
        });
        HttpTransport::instance().setCaFile(dir.filePath("ca.pem"));
        auto restore = qScopeGuard([] { HttpTransport::instance().setCaFile({}); });
        ApiConfig::setBaseUrlOverride(QStringLiteral("https://127.0.0.1:%1/api").arg(server.serverPort()));
        ApiClient api;
        api.setLimits(quickRetries());
        api.setTokenInMemory("secret");
        try {
            QCOMPARE(await(api.get(testRequests(), "/me")).value("ok").toBool(), true);
            QVERIFY(taken);
            QCOMPARE(requestsSeen, 1);
        } catch (const NetworkError &e) {
            QVERIFY2(!taken, qPrintable(e.text()));
            QCOMPARE(e.text(), QStringLiteral("A secure connection to the service could not be made."));
            QCOMPARE(requestsSeen, 0);
        }
    }

    // A POST the service stored before the connection closed is never sent
    // again: it fails, as sent.
    void outboxPostDroppedAfterSendingIsNotResent()
    {
        TestEnv env;
        DevHttpServer &http = env.server().http();
        http.route("POST", "/api/conversations/{id}/messages", echo());
        http.setFault("POST", "/api/conversations/{id}/messages", DevFault::dropAfterHandling());
        ApiClient api;
        api.setLimits(quickRetries());
        api.setTokenInMemory("tok");
        // A large body too: read once, never rewound.
        for (const int size : {10, 3 * 1024 * 1024}) {
            http.clearRequests();
            try {
                await(api.post(testRequests(), "/conversations/1/messages", QJsonObject{{"body", QString(size, 'b')}}));
                QFAIL("a dropped POST was taken as answered");
            } catch (const NetworkError &e) {
                QVERIFY(e.requestSent());
            }
            QCOMPARE(http.requests().size(), 1);
        }
    }
};

QTEST_MAIN(HttpFaultsTest)
#include "test_http_faults.moc"
