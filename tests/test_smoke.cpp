/*
 * Takes one client through sign-in against the demo-seeded devserver: /me must throw while no
 * token is held, /login posts the credentials and returns a token, and the same /me call then
 * names alice once that token is set on the client.
 */
#include "support/test_env.h"
#include "services/api_client.h"
#include "services/api_exception.h"

class SmokeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loginAndMe()
    {
        TestEnv env;
        env.server().seedDemo();
        ApiClient api;
        QVERIFY_THROWS_EXCEPTION(ApiException, await(api.get(QStringLiteral("/me"))));
        const QJsonObject body{{"login", "alice"}, {"email", "alice"}, {"password", DevService::kDemoPassword}};
        const QJsonObject login = await(api.post(QStringLiteral("/login"), false, body));
        QVERIFY(!login.value("token").toString().isEmpty());
        api.setTokenInMemory(login.value("token").toString());
        const QJsonObject me = await(api.get(QStringLiteral("/me")));
        QCOMPARE(me.value("user").toObject().value("username").toString(), QStringLiteral("alice"));
    }
};

QTEST_MAIN(SmokeTest)
#include "test_smoke.moc"
