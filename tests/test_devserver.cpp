#include "support/test_env.h"

#include "services/api_client.h"
#include "services/api_exception.h"

// The devserver's own contract: tokens, refusals and recorded requests.
class DevServerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signInAndMe()
    {
        TestEnv env;
        env.server().seedDemo();
        ApiClient api;
        try {
            await(api.get("/me"));
            QFAIL("expected 401 without a token");
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 401);
        }
        const QJsonObject body{{"login", "bob@demo.test"}, {"email", "bob@demo.test"},
                               {"password", DevService::kDemoPassword}, {"device_name", "yurntesk-mobile"}};
        const QJsonObject reply = await(api.post("/login", false, body));
        const QString token = reply.value("token").toString();
        QVERIFY(!token.isEmpty());
        api.setTokenInMemory(token);
        QCOMPARE(await(api.get("/me")).value("user").toObject().value("username").toString(), QStringLiteral("bob"));

        await(api.post("/logout"));
        QVERIFY_THROWS_EXCEPTION(ApiException, await(api.get("/me")));
        // Passwords are stored hashed, never as typed.
        for (const DevUser &u : std::as_const(env.server().users))
            QVERIFY(!u.passwordHash.contains(DevService::kDemoPassword));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password") << "/login" << QJsonObject{{"login", "alice"}, {"password", "nope"}} << 422;
        QTest::newRow("unknown user") << "/login" << QJsonObject{{"login", "zed"}, {"password", "x"}} << 422;
        QTest::newRow("taken username") << "/register"
                                        << QJsonObject{{"username", "Alice"}, {"email", "new@x.test"},
                                                       {"password", "long-enough"}, {"accept_terms", 1}}
                                        << 422;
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
            await(api.post(path, false, body));
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), status);
            QVERIFY(!e.message().isEmpty());
        }
    }

    void registeredAccountSignsIn()
    {
        TestEnv env;
        ApiClient api;
        const QJsonObject reg{{"username", "carol"}, {"name", "carol"}, {"email", "carol@x.test"},
                              {"password", "carol-pass"}, {"device_name", "yurntesk-mobile"}, {"accept_terms", 1}};
        QVERIFY(!await(api.post("/register", false, reg)).value("token").toString().isEmpty());
        const QJsonObject login{{"login", "carol"}, {"email", "carol"}, {"password", "carol-pass"}};
        QVERIFY(!await(api.post("/login", false, login)).value("token").toString().isEmpty());
    }

    void recordsRequestsAndScriptedFaults()
    {
        TestEnv env;
        env.server().seedDemo();
        env.server().http().setFault("GET", "/api/me", DevFault::withStatus(503, "oops", "text/plain").once());
        ApiClient api;
        api.setTokenInMemory("whatever");
        try {
            await(api.get("/me", true, ApiClient::Query{{"a", "1"}}));
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 503);
            QCOMPARE(e.message(), QStringLiteral("Request failed"));
        }
        const auto recorded = env.server().http().requestsTo("GET", "/api/me");
        QCOMPARE(recorded.size(), 1);
        QCOMPARE(recorded.first().queryValue("a"), QStringLiteral("1"));
        // The fault was used up: the next call reaches the route (401 for a bad token).
        try {
            await(api.get("/me"));
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 401);
        }
    }
};

QTEST_MAIN(DevServerTest)
#include "test_devserver.moc"
