/*
 * Runs the development server in the test process and checks it over real local HTTP, through
 * ApiClient or a bare socket. A test builds its own TestEnv, seeds users or adds routes where it
 * needs them, sends requests, then looks at replies, exception status codes or the server's
 * request log. Data-driven slots take their rows from the matching _data slot. The order of calls
 * inside a test matters, because tokens, one-shot faults and connection numbers depend on the
 * requests made before.
 */
#include "support/test_env.h"
#include "support/test_requests.h"

#include "net/api_client.h"
#include "net/api_exception.h"

#include <QTcpSocket>

// The devserver's own contract: tokens, refusals and recorded requests.
class DevServerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Takes one client through a whole session: /me refused without a token, login, /me accepted,
    // logout, /me refused again. Each step rests on the token state the step before it left
    // behind.
    void signInAndMe()
    {
        TestEnv env;
        env.server().seedDemo();
        ApiClient api;
        try {
            await(api.get(testRequests(), "/me"));
            // QFAIL leaves the test function, so the login below is reached only by way of the
            // caught exception.
            QFAIL("expected 401 without a token");
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 401);
        }
        const QJsonObject body{{"login", "bob@demo.test"},
                               {"email", "bob@demo.test"},
                               {"password", DevService::kDemoPassword},
                               {"device_name", "yurntesk-mobile"}};
        const QJsonObject reply = await(api.post(testRequests(), "/login", body, false));
        const QString token = reply.value("token").toString();
        QVERIFY(!token.isEmpty());
        // The login reply comes back as plain JSON, so the test hands the token to the client
        // itself; /me and /logout below depend on it.
        api.setTokenInMemory(token);
        QCOMPARE(await(api.get(testRequests(), "/me")).value("user").toObject().value("username").toString(),
                 QStringLiteral("bob"));

        await(api.post(testRequests(), "/logout"));
        QVERIFY_THROWS_EXCEPTION(ApiException, await(api.get(testRequests(), "/me")));
        // Passwords are stored hashed, never as typed.
        for (const DevUser &u : std::as_const(env.server().users))
            QVERIFY(!u.passwordHash.contains(DevService::kDemoPassword));
    }

    // What others see of a user: the details not hidden, a word for the
    // hidden ones, and presence from the last ping; the user sees all.
    void userAsOthersSeeIt()
    {
        TestEnv env;
        DevService &server = env.server();
        server.seedDemo();
        // A reference into the server's own table, so the edits below change the stored user. The
        // lookup result is dereferenced unchecked and needs seedDemo() to have created bob first.
        DevUser &bob = server.users[*server.userIdByLogin(QStringLiteral("bob"))];
        bob.phone = QStringLiteral("+1 555 0102");
        // The second argument picks the view: false for what other users get, true for the user's
        // own.
        QJsonObject seen = server.userJson(bob, false);
        QCOMPARE(seen.value("email").toString(), QStringLiteral("bob@demo.test"));
        QCOMPARE(seen.value("phone").toString(), bob.phone);
        // With nothing hidden the two flags are left out altogether, not sent as false.
        QVERIFY(!seen.contains("email_hidden") && !seen.contains("phone_hidden"));
        QCOMPARE(seen.value("is_online").toBool(), false);

        bob.hideEmail = bob.hidePhone = true;
        // Ten seconds since the last ping still counts as online, while the 75 seconds further
        // down do not, so the limit lies between the two. Both offsets start from the server's own
        // clock.
        bob.lastSeen = server.now().addSecs(-10);
        seen = server.userJson(bob, false);
        QVERIFY(!seen.contains("email") && !seen.contains("phone"));
        QCOMPARE(seen.value("email_hidden").toBool(), true);
        QCOMPARE(seen.value("phone_hidden").toBool(), true);
        QCOMPARE(seen.value("is_online").toBool(), true);
        // hidePhone is still set at this point: the user's own view ignores it and carries the
        // real number without a flag.
        const QJsonObject self = server.userJson(bob, true);
        QCOMPARE(self.value("phone").toString(), bob.phone);
        QVERIFY(!self.contains("phone_hidden"));

        bob.lastSeen = server.now().addSecs(-75);
        QCOMPARE(server.userJson(bob, false).value("is_online").toBool(), false);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password") << "/login" << QJsonObject{{"login", "alice"}, {"password", "nope"}} << 422;
        // Same status as a wrong password, so the code alone does not tell whether the account
        // exists.
        QTest::newRow("unknown user") << "/login" << QJsonObject{{"login", "zed"}, {"password", "x"}} << 422;
        // The name differs from alice only in letter case and must still count as taken. The other
        // fields are filled in with new, plausible values so that the name is what is left to
        // refuse.
        QTest::newRow("taken username") << "/register"
                                        << QJsonObject{{"username", "Alice"},
                                                       {"email", "new@x.test"},
                                                       {"password", "long-enough"},
                                                       {"accept_terms", 1}}
                                        << 422;
        // Refused by the routing and not by a handler; like the other rows it must still yield a
        // non-empty message.
        QTest::newRow("unknown route") << "/nowhere" << QJsonObject{} << 404;
    }
    void refusals()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, body);
        QFETCH(int, status);
        TestEnv env;
        env.server().seedDemo();
        ApiClient api;
        try {
            await(api.post(testRequests(), path, body, false));
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), status);
            QVERIFY(!e.message().isEmpty());
        }
    }

    // Nothing is seeded here: carol exists only through /register, and the login works because the
    // same server lives through both requests.
    void registeredAccountSignsIn()
    {
        TestEnv env;
        ApiClient api;
        const QJsonObject reg{{"username", "carol"},
                              {"name", "carol"},
                              {"email", "carol@x.test"},
                              {"password", "carol-pass"},
                              {"device_name", "yurntesk-mobile"},
                              {"accept_terms", 1}};
        QVERIFY(!await(api.post(testRequests(), "/register", reg, false)).value("token").toString().isEmpty());
        // Both fields carry the bare username, where bob's login above sends his address in both.
        const QJsonObject login{{"login", "carol"}, {"email", "carol"}, {"password", "carol-pass"}};
        QVERIFY(!await(api.post(testRequests(), "/login", login, false)).value("token").toString().isEmpty());
    }

    void recordsRequestsAndScriptedFaults()
    {
        TestEnv env;
        env.server().seedDemo();
        // Faults and the request log go by the full server path, /api/me, while the client is
        // given /me. The plain-text body is no JSON error, so the client reports its general
        // "Request failed" and not "oops".
        env.server().http().setFault("GET", "/api/me", DevFault::withStatus(503, "oops", "text/plain").once());
        ApiClient api;
        // Not a token the server issued. The fault answers the first call regardless; the second
        // call gets its 401 because of it.
        api.setTokenInMemory("whatever");
        try {
            await(api.get(testRequests(), "/me", ApiClient::Query{{"a", "1"}}));
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 503);
            QCOMPARE(e.message(), QStringLiteral("Request failed"));
        }
        // A faulted request is logged too, query included. The count of one also shows that the
        // client did not retry the 503, since a retry would have added a second entry.
        const auto recorded = env.server().http().requestsTo("GET", "/api/me");
        QCOMPARE(recorded.size(), 1);
        QCOMPARE(recorded.first().queryValue("a"), QStringLiteral("1"));
        // The fault was used up: the next call reaches the route (401 for a bad token).
        try {
            await(api.get(testRequests(), "/me"));
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 401);
        }
    }
    // Connections stay open between requests; each scripted fault still
    // works on a kept-alive connection, and the one after it is served.
    void keptAliveConnectionsAndFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("faultedSucceeds");
        // Whether the request after the faulted one arrives on the connection that the faulted one
        // last used.
        QTest::addColumn<bool>("sameConnectionAfter");
        QTest::newRow("none") << "none" << true << true;
        QTest::newRow("status") << "status" << false << true;
        QTest::newRow("malformed") << "malformed" << false << true;
        QTest::newRow("delay") << "delay" << true << true;
        QTest::newRow("dribble") << "dribble" << true << true;
        // Without a length the end of the body is marked by closing the connection, so the reply
        // is complete but the connection cannot be used again.
        QTest::newRow("no length") << "nolength" << true << false;
        QTest::newRow("drop") << "drop" << false << false;
        QTest::newRow("hang") << "hang" << false << false;
    }
    void keptAliveConnectionsAndFaults()
    {
        QFETCH(QString, fault);
        QFETCH(bool, faultedSucceeds);
        QFETCH(bool, sameConnectionAfter);
        TestEnv env;
        DevHttpServer &http = env.server().http();
        http.route("GET", "/api/ok", [](DevRequest &) { return DevResponse::json(QJsonObject{{"ok", true}}); });
        http.route("GET", "/api/faulted", [fault](DevRequest &) {
            // As compact JSON this is 18 + 300 + 2 = 320 bytes, so the body alone makes five
            // pieces of 64. At 5 ms apiece that stays well below the 300 ms limit set further
            // down.
            DevResponse r = DevResponse::json(QJsonObject{{"ok", true}, {"pad", QString(300, QLatin1Char('x'))}});
            if (fault == QLatin1String("dribble")) {
                r.chunkSize = 64;
                r.chunkDelayMs = 5;
            }
            r.omitLength = fault == QLatin1String("nolength");
            return r;
        });
        // Set without once(), so the fault stays in force: a retried GET meets it again and cannot
        // turn an expected failure into a success.
        if (fault == QLatin1String("status"))
            http.setFault("GET", "/api/faulted", DevFault::withStatus(503));
        else if (fault == QLatin1String("malformed"))
            http.setFault("GET", "/api/faulted", DevFault::malformed());
        else if (fault == QLatin1String("delay"))
            http.setFault("GET", "/api/faulted", DevFault::delay(50));
        else if (fault == QLatin1String("drop"))
            http.setFault("GET", "/api/faulted", DevFault::drop());
        else if (fault == QLatin1String("hang"))
            http.setFault("GET", "/api/faulted", DevFault::hang());

        ApiClient api;
        ApiClient::Limits limits;
        // Short enough that the hang row ends soon, yet above the 50 ms delay and the dribbled
        // reply, which must both succeed. The small pauses keep retries quick.
        limits.getMs = 300;
        limits.firstPause = std::chrono::milliseconds(5);
        limits.secondPause = std::chrono::milliseconds(5);
        api.setLimits(limits);
        await(api.get(testRequests(), "/ok"));
        await(api.get(testRequests(), "/ok"));
        // The baseline: without a fault two requests share a connection. Otherwise the comparisons
        // after the fault would prove nothing.
        QCOMPARE(http.requests().at(0).connection, http.requests().at(1).connection);

        bool ok = true;
        try {
            const QJsonObject reply = await(api.get(testRequests(), "/faulted"));
            // Checks the whole padding, so a dribbled or unmeasured body that arrived cut short
            // does not pass as a success.
            QCOMPARE(reply.value("pad").toString().size(), 300);
        } catch (const std::exception &) {
            ok = false;
        }
        QCOMPARE(ok, faultedSucceeds);
        // A retried GET can appear several times in the log, so the last entry gives the
        // connection that the next request might reuse.
        const quint64 faultedOn = http.requestsTo("GET", "/api/faulted").last().connection;

        QCOMPARE(await(api.get(testRequests(), "/ok")).value("ok").toBool(), true);
        QCOMPARE(await(api.get(testRequests(), "/ok")).value("ok").toBool(), true);
        // Skips the two warm-up requests, leaving the two sent after the fault.
        const QList<DevRequest> after = http.requestsTo("GET", "/api/ok").mid(2);
        QCOMPARE(after.size(), 2);
        // Compares the outcome of the comparison with the row: drop, hang and the missing length
        // must lead to a different connection, the others to the same one.
        QCOMPARE(after.at(0).connection == faultedOn, sameConnectionAfter);
        QCOMPARE(after.at(0).connection, after.at(1).connection);
    }

    // Requests written back to back are answered in order on the one
    // connection; "Connection: close" from the client ends it after the reply.
    void backToBackRequestsAndClientClose()
    {
        TestEnv env;
        env.server().http().route("GET", "/api/n/{n}", [](DevRequest &r) {
            return DevResponse::json(QJsonObject{{"n", r.args.value(0)}});
        });
        QTcpSocket socket;
        QByteArray received;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, env.server().http().port());
        // QTRY_COMPARE runs the event loop while it waits, which the socket's signals and the
        // server need to make progress.
        QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
        // One write holds both requests, so the second can be waiting before the first is
        // answered. Only the second asks for a close; the first reply must leave the connection
        // open.
        socket.write("GET /api/n/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /api/n/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The server's close serves as the end mark: both replies have been sent by then, and no
        // lengths need parsing.
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        received += socket.readAll();
        const qsizetype first = received.indexOf(R"({"n":"1"})");
        const qsizetype second = received.indexOf(R"({"n":"2"})");
        QVERIFY2(first >= 0 && second > first, received.constData());
        QCOMPARE(received.count("HTTP/1.1 200 OK"), 2);
        QVERIFY(received.contains("Connection: close"));
    }
};

QTEST_MAIN(DevServerTest)
#include "test_devserver.moc"
