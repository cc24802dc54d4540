#include "support/test_needs.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "net/http_transport.h"
#include "utils/poll_backoff.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSslKey>
#include <QSslServer>
#include <QTimer>

#include <vector>

Q_DECLARE_METATYPE(DevFault)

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

// The client's own limits at a tenth: the same ratios, so a cut shorter than
// a limit (as from an idle timer counted from the request's start) shows.
ApiClient::Limits tenthOfTheLimits()
{
    ApiClient::Limits l;
    l.getMs /= 10;
    l.postMs /= 10;
    l.uploadSendMs /= 10;
    l.uploadReadMs /= 10;
    l.replyStallMs /= 10;
    l.firstPause /= 10;
    l.secondPause /= 10;
    return l;
}

// One request against a slow or hung route, timed.
struct SlowCase {
    QString name;
    QByteArray verb;
    DevFault fault;
    bool succeeds = false;
    int minMs = 0; // a failure comes no sooner
    int maxMs = 0; // and no later
    int requests = 1;
    bool fullSize = false; // with the client's own limits
    // Filled in by the run:
    QString failure{};
    qint64 tookMs = -1;
};

// Not a coroutine: GCC 12 destroys temporaries passed to a co_awaited call twice.
QCoro::Task<QJsonObject> startSlowCase(ApiClient *api, const QString &path, const QByteArray &verb)
{
    const QJsonObject body{{"text", "hello"}};
    if (verb == "GET")
        return api->get(testRequests(), path);
    if (verb == "POST")
        return api->post(testRequests(), path, body);
    if (verb == "PATCH")
        return api->patch(testRequests(), path, body);
    if (verb == "DELETE")
        return api->del(testRequests(), path);
    return api->postMultipart(testRequests(), path, QByteArray(200 * 1024, 'v'), QStringLiteral("audio/mp4"),
                              QStringLiteral("file"), std::nullopt, QStringLiteral("v.m4a"));
}

QCoro::Task<void> runSlowCase(ApiClient *api, QString path, SlowCase *c)
{
    QElapsedTimer clock;
    clock.start();
    try {
        QCoro::Task<QJsonObject> request = startSlowCase(api, path, c->verb);
        co_await std::move(request);
    } catch (const std::exception &e) {
        c->failure = errorText(e);
    }
    c->tookMs = clock.elapsed();
}

} // namespace

class HttpFaultsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ok / took ms -> the pause before the next poll.
    void pollBackoff_data()
    {
        QTest::addColumn<QList<int>>("outcomes"); // +ms: ok after ms, -ms: failed after ms
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<qint64>("pause");
        const qint64 first = PollBackoff::kFirstPauseMs;
        const qint64 cap = PollBackoff::kMaxPauseMs;
        const int slow = int(PollBackoff::kSlowMs);
        QTest::newRow("quick good poll") << QList<int>{100} << cap << qint64(0);
        QTest::newRow("failure") << QList<int>{-100} << cap << first;
        QTest::newRow("slow good poll") << QList<int>{slow} << cap << first;
        QTest::newRow("doubles") << QList<int>{-10, -10, -10} << cap << 4 * first;
        QTest::newRow("capped") << QList<int>(20, -10) << cap << cap;
        QTest::newRow("quick good poll ends it") << QList<int>{-10, -10, 50} << cap << qint64(0);
        // A good reply ends the back-off even when it was slow to come.
        QTest::newRow("slow good poll ends it") << QList<int>{-10, -10, -10, -10, slow} << cap << first;
        QTest::newRow("capped low") << QList<int>(20, -10) << 2 * first << 2 * first;
    }
    void pollBackoff()
    {
        QFETCH(QList<int>, outcomes);
        QFETCH(qint64, cap);
        QFETCH(qint64, pause);
        PollBackoff b(PollBackoff::kFirstPauseMs, cap);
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

    // A service that takes its time is waited for up to each verb's limit,
    // from the attempt's start; past it the request fails as timed out. At a
    // tenth of the limits, all at once: each row's name gives its full-size
    // times. One row runs at full size beside them, so no cut that the
    // limits do not hold (an idle timer of its own) can hide.
    void slowServiceWithinTheLimits()
    {
        const ApiClient::Limits limits = tenthOfTheLimits();
        const int get = limits.getMs;
        const int post = limits.postMs;
        const int pauses = int((limits.firstPause + limits.secondPause).count());
        const int slack = 1500;
        // The answers come well inside or well past a limit (a second at this
        // scale), so a late timer on a loaded machine cannot move a row to
        // the other side; the time a failing row took pins the limit itself.
        QList<SlowCase> cases = {
            {"POST answered after 12 s", "POST", DevFault::delay(1200), true},
            {"GET answered after 15 s", "GET", DevFault::delay(1500), true},
            {"GET answered after 35 s", "GET", DevFault::delay(3500), false, 3 * get + pauses, 3 * get + pauses + slack,
             3},
            {"PATCH answered after 12 s", "PATCH", DevFault::delay(1200), true},
            {"DELETE answered after 12 s", "DELETE", DevFault::delay(1200), true},
            {"DELETE on a hung service", "DELETE", DevFault::hang(), false, post, post + slack},
            // Sent, so never sent again.
            {"POST on a hung service", "POST", DevFault::hang(), false, post, post + slack},
            {"upload answered after 40 s", "UPLOAD", DevFault::delay(4000), true},
        };
        SlowCase full{"POST answered after 12 s, at full size", "POST", DevFault::delay(12000), true};
        full.fullSize = true;
        cases.append(full);
        TestEnv env;
        DevHttpServer &http = env.server().http();
        for (const QByteArray verb : {"GET", "POST", "PATCH", "DELETE"})
            http.route(verb, "/api/slow/{id}", echo());
        ApiClient api;
        api.setLimits(limits);
        api.setTokenInMemory("tok");
        ApiClient fullSize;
        fullSize.setTokenInMemory("tok");
        std::vector<QCoro::Task<void>> runs;
        for (int i = 0; i < cases.size(); ++i) {
            const QString path = QStringLiteral("/slow/%1").arg(i);
            const QByteArray verb = cases[i].verb == "UPLOAD" ? QByteArray("POST") : cases[i].verb;
            http.setFault(verb, "/api" + path, cases[i].fault);
            runs.push_back(runSlowCase(cases[i].fullSize ? &fullSize : &api, path, &cases[i]));
        }
        for (QCoro::Task<void> &run : runs)
            await(std::move(run));
        for (int i = 0; i < cases.size(); ++i) {
            const SlowCase &c = cases[i];
            const QByteArray verb = c.verb == "UPLOAD" ? QByteArray("POST") : c.verb;
            const QString what = c.name + QStringLiteral(": ") + (c.failure.isEmpty() ? "ok" : c.failure)
                                 + QStringLiteral(" after %1 ms").arg(c.tookMs);
            QVERIFY2(c.failure.isEmpty() == c.succeeds, qPrintable(what));
            if (!c.succeeds) {
                QVERIFY2(c.failure == QStringLiteral("Request timed out"), qPrintable(what));
                QVERIFY2(c.tookMs >= c.minMs && c.tookMs <= c.maxMs, qPrintable(what));
            }
            QCOMPARE(http.requestsTo(verb, QStringLiteral("/api/slow/%1").arg(i)).size(), c.requests);
        }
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

    // A reply whose head came and that then stops sending ends by the stall
    // guard, long before the request's own limit; a request waiting for its
    // reply to start, or one whose head never completes, is cut only by that
    // limit; a slow but steady reply is read to its end.
    void stalledReplyEnds_data()
    {
        QTest::addColumn<DevFault>("fault");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<bool>("byTheLimit"); // else by the stall guard
        QTest::newRow("hang") << DevFault::hang() << true << true;
        QTest::newRow("head a byte every 300 ms") << DevFault::dribble(1, 300) << true << true;
        QTest::newRow("head in, then a body byte every 600 ms") << DevFault::dribbleBody(1, 600) << true << false;
        QTest::newRow("steady dribble") << DevFault::dribble(4, 5) << false << false;
    }
    void stalledReplyEnds()
    {
        QFETCH(DevFault, fault);
        QFETCH(bool, ends);
        QFETCH(bool, byTheLimit);
        TestEnv env;
        env.server().http().route("GET", "/api/r", echo());
        env.server().http().setFault("GET", "/api/r", fault);
        ApiClient api;
        ApiClient::Limits limits = quickRetries();
        limits.getMs = 1000;
        limits.replyStallMs = 250;
        api.setLimits(limits);
        QElapsedTimer clock;
        clock.start();
        try {
            QCOMPARE(await(api.get(testRequests(), "/r")).value("ok").toBool(), true);
            QVERIFY(!ends);
        } catch (const TimeoutError &e) {
            QVERIFY(ends);
            QVERIFY(e.requestSent());
            QCOMPARE(env.server().http().requests().size(), 3);
            // Three attempts, each ended by the limit or by the stall guard.
            if (byTheLimit)
                QVERIFY2(clock.elapsed() >= 3 * limits.getMs, qPrintable(QString::number(clock.elapsed())));
            else
                QVERIFY2(clock.elapsed() < 3 * limits.getMs / 2, qPrintable(QString::number(clock.elapsed())));
        }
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
