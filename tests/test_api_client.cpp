#include "support/test_env.h"

#include "config/api_config.h"
#include "services/api_client.h"
#include "services/api_exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <cmath>
#include <limits>

namespace {
QJsonObject bodyOf(const DevRequest &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

ApiClient::Limits fastLimits()
{
    ApiClient::Limits l;
    l.getMs = 400;
    l.postMs = 400;
    l.firstPause = std::chrono::milliseconds(5);
    l.secondPause = std::chrono::milliseconds(5);
    return l;
}

DevHttpServer::Handler echo()
{
    return [](DevRequest &) { return DevResponse::json(QJsonObject{{"ok", true}}); };
}
} // namespace

class ApiClientTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void urlJoiningAndQuery_data()
    {
        QTest::addColumn<QString>("baseSuffix");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expectedPath");
        QTest::newRow("plain") << "/api" << "/ping" << "/api/ping";
        QTest::newRow("trailing slash on base") << "/api/" << "/ping" << "/api/ping";
        QTest::newRow("path without slash") << "/api" << "ping" << "/api/ping";
        QTest::newRow("both") << "/api/" << "ping" << "/api/ping";
    }
    void urlJoiningAndQuery()
    {
        QFETCH(QString, baseSuffix);
        QFETCH(QString, path);
        QFETCH(QString, expectedPath);
        TestEnv env;
        env.server().http().route("GET", "/api/ping", echo());
        ApiConfig::setBaseUrlOverride(env.server().origin() + baseSuffix);
        ApiClient api;
        await(api.get(path, true, ApiClient::Query{{"q", "a+b&c=d"}, {"n", "1 2"}}));
        const DevRequest r = env.server().http().requests().last();
        QCOMPARE(r.path, expectedPath);
        QCOMPARE(r.queryValue("q"), QStringLiteral("a+b&c=d"));
        QCOMPARE(r.queryValue("n"), QStringLiteral("1 2"));
        QVERIFY(r.rawQuery.contains("a%2Bb%26c%3Dd"));
    }

    void emptyQueryAddsNothing()
    {
        TestEnv env;
        env.server().http().route("GET", "/api/ping", echo());
        ApiClient api;
        await(api.get("/ping?x=1", true, ApiClient::Query{}));
        QCOMPARE(env.server().http().requests().last().rawQuery, QStringLiteral("x=1"));
    }

    void headers_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<QByteArray>("expectedAuthorization");
        QTest::newRow("signed in") << "tok123" << true << QByteArray("Bearer tok123");
        QTest::newRow("signed out") << "" << true << QByteArray();
        QTest::newRow("auth off") << "tok123" << false << QByteArray();
    }
    void headers()
    {
        QFETCH(QString, token);
        QFETCH(bool, auth);
        QFETCH(QByteArray, expectedAuthorization);
        TestEnv env;
        env.server().http().route("GET", "/api/ping", echo());
        env.server().http().route("POST", "/api/ping", echo());
        ApiClient api;
        api.setTokenInMemory(token);
        await(api.get("/ping", auth));
        DevRequest r = env.server().http().requests().last();
        QCOMPARE(r.header("authorization"), expectedAuthorization);
        QCOMPARE(r.header("accept"), QByteArray("application/json"));
        // Kept alive, so that polling reuses its connection.
        QVERIFY(!r.header("connection").toLower().contains("close"));
        QCOMPARE(r.header("content-type"), QByteArray("application/json"));

        await(api.post("/ping", auth, QJsonObject{{"a", 1}}));
        r = env.server().http().requests().last();
        QCOMPARE(r.header("content-type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(bodyOf(r).value("a").toInt(), 1);
    }

    void multipartHasItsOwnContentType()
    {
        TestEnv env;
        env.server().http().route("POST", "/api/upload", echo());
        ApiClient api;
        api.setTokenInMemory("tok");
        await(api.postMultipart("/upload", QByteArray("hello"), std::nullopt, "file", std::nullopt,
                                "we\"ird\r\nname.png", {{"caption", "hi"}}));
        const DevRequest r = env.server().http().requests().last();
        QVERIFY(r.header("content-type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(r.header("authorization"), QByteArray("Bearer tok"));
        QVERIFY(r.body.contains("filename=\"we%22irdname.png\""));
        QVERIFY(r.body.contains("Content-Type: image/png"));
        QVERIFY(r.body.contains("name=\"caption\"\r\n\r\nhi\r\n"));
        QVERIFY(r.body.contains("\r\n\r\nhello\r\n"));
    }

    void errorMessages_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::newRow("errors list wins, in reply order")
            << 422 << QByteArray(R"({"message":"Invalid","errors":{"zeta":["First","Second"],"alpha":["Later"]}})")
            << QByteArray("application/json") << "First" << "";
        QTest::newRow("empty errors list falls back to message")
            << 422 << QByteArray(R"({"message":"Only message","errors":{"a":[]}})") << QByteArray("application/json")
            << "Only message" << "";
        QTest::newRow("non-list error value") << 422 << QByteArray(R"({"errors":{"a":"Plain"}})")
                                              << QByteArray("application/json") << "Plain" << "";
        QTest::newRow("message only") << 403 << QByteArray(R"({"message":"Nope","code":"forbidden"})")
                                      << QByteArray("application/json") << "Nope" << "forbidden";
        QTest::newRow("numeric code") << 423 << QByteArray(R"({"message":"Locked","code":42})")
                                      << QByteArray("application/json") << "Locked" << "42";
        QTest::newRow("empty body") << 500 << QByteArray() << QByteArray("application/json") << "Request failed" << "";
        QTest::newRow("non-JSON 401 keeps its status")
            << 401 << QByteArray("<html>proxy says no</html>") << QByteArray("text/html") << "Request failed" << "";
        QTest::newRow("array body") << 400 << QByteArray("[1,2]") << QByteArray("application/json")
                                    << "Request failed" << "";
    }
    void errorMessages()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, message);
        QFETCH(QString, code);
        TestEnv env;
        env.server().http().setFault("*", "/api/fail", DevFault::withStatus(status, body, contentType));
        ApiClient api;
        api.setLimits(fastLimits());
        try {
            await(api.post("/fail", true, QJsonObject{}));
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.message(), message);
            QCOMPARE(e.statusCode(), status);
            QCOMPARE(e.code().value_or(QString()), code);
        }
        // Refusals are never retried.
        QCOMPARE(env.server().http().requests().size(), 1);
    }

    void chatLocked_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("locked");
        QTest::newRow("423") << 423 << "" << true;
        QTest::newRow("code") << 403 << "chat_locked" << true;
        QTest::newRow("other code") << 403 << "chat_locked_not" << false;
        QTest::newRow("plain 403") << 403 << "" << false;
    }
    void chatLocked()
    {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(bool, locked);
        const ApiException e("x", status, code.isEmpty() ? std::nullopt : std::optional<QString>(code));
        QCOMPARE(e.isChatLocked(), locked);
    }

    void successBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("expectedJson");
        QTest::newRow("object") << QByteArray(R"({"a":1})") << QByteArray("application/json") << QByteArray(R"({"a":1})");
        QTest::newRow("array") << QByteArray("[1,2]") << QByteArray("application/json")
                               << QByteArray(R"({"data":[1,2]})");
        QTest::newRow("scalar") << QByteArray("42") << QByteArray("application/json") << QByteArray(R"({"data":42})");
        QTest::newRow("string") << QByteArray("\"hi\"") << QByteArray("application/json")
                                << QByteArray(R"({"data":"hi"})");
        QTest::newRow("empty") << QByteArray() << QByteArray("application/json") << QByteArray("{}");
        QTest::newRow("utf-8 default") << QByteArray("{\"t\":\"\xc3\xa9\"}") << QByteArray("application/json")
                                       << QByteArray("{\"t\":\"\xc3\xa9\"}");
        QTest::newRow("latin-1 without charset") << QByteArray("{\"t\":\"\xe9\"}") << QByteArray("text/plain")
                                                 << QByteArray("{\"t\":\"\xc3\xa9\"}");
    }
    void successBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, expectedJson);
        const QJsonObject got = ApiClient::decodeReply(200, contentType, body);
        QCOMPARE(got, QJsonDocument::fromJson(expectedJson).object());
    }

    void badSuccessBodiesFail_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("not json") << QByteArray("<html>") << QByteArray("text/html");
        QTest::newRow("two values") << QByteArray("1,2") << QByteArray("application/json");
        QTest::newRow("blank") << QByteArray("  ") << QByteArray("application/json");
        QTest::newRow("bad utf-8") << QByteArray("{\"t\":\"\xff\"}") << QByteArray("application/json");
    }
    void badSuccessBodiesFail()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QVERIFY_THROWS_EXCEPTION(AppError, ApiClient::decodeReply(200, contentType, body));
        QVERIFY(!ApiClient::isTransient(AppError("FormatException: x")));
    }

    // How many attempts the client makes, and how many reach the devserver,
    // for each kind of failure. Qt itself sends a GET once more when the
    // connection closes before any reply byte, so a dropped GET arrives twice
    // per attempt; a POST body is never re-sent that way.
    void retries_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("faultKind");
        QTest::addColumn<int>("faultTimes");
        QTest::addColumn<int>("expectedRequests");
        QTest::addColumn<int>("expectedRecycles");
        QTest::addColumn<bool>("succeeds");
        const int drop = int(DevFault::Kind::Drop);
        const int hang = int(DevFault::Kind::Hang);
        QTest::newRow("GET dropped in two attempts then ok") << QByteArray("GET") << drop << 4 << 5 << 2 << true;
        QTest::newRow("GET dropped always") << QByteArray("GET") << drop << -1 << 6 << 2 << false;
        QTest::newRow("GET timing out always") << QByteArray("GET") << hang << -1 << 3 << 2 << false;
        QTest::newRow("GET timing out once") << QByteArray("GET") << hang << 1 << 2 << 1 << true;
        QTest::newRow("POST dropped after sending") << QByteArray("POST") << drop << 1 << 1 << 0 << false;
        QTest::newRow("POST timing out after sending") << QByteArray("POST") << hang << 1 << 1 << 0 << false;
    }
    void retries()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, faultKind);
        QFETCH(int, faultTimes);
        QFETCH(int, expectedRequests);
        QFETCH(int, expectedRecycles);
        QFETCH(bool, succeeds);
        TestEnv env;
        env.server().http().route("GET", "/api/r", echo());
        env.server().http().route("POST", "/api/r", echo());
        DevFault fault;
        fault.kind = DevFault::Kind(faultKind);
        fault.times = faultTimes;
        env.server().http().setFault(method, "/api/r", fault);
        ApiClient api;
        api.setLimits(fastLimits());
        bool ok = true;
        try {
            if (method == "GET")
                await(api.get("/r"));
            else
                await(api.post("/r", true, QJsonObject{{"text", "hello"}}));
        } catch (const AppError &e) {
            ok = false;
            QVERIFY2(ApiClient::isTransient(e), qPrintable(e.text()));
        }
        QCOMPARE(ok, succeeds);
        QCOMPARE(env.server().http().requests().size(), expectedRequests);
        QCOMPARE(api.recycleCount(), expectedRecycles);
    }

    void refusedConnectionIsRetriedForPost()
    {
        TestEnv env;
        ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(TestEnv::closedPort()));
        ApiClient api;
        api.setLimits(fastLimits());
        try {
            await(api.post("/r", true, QJsonObject{}));
            QFAIL("expected a network failure");
        } catch (const NetworkError &e) {
            QVERIFY(!e.requestSent());
            // Words a person can act on, not the socket's own text.
            QCOMPARE(e.text(), QStringLiteral("Could not reach the service. Check your network and try again."));
        }
        // Never reached the service: safe to try again, three attempts in all.
        QCOMPARE(api.recycleCount(), 2);
    }

    void transientText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("transient");
        QTest::newRow("reset") << "Connection reset by peer" << true;
        QTest::newRow("lookup") << "Failed host lookup: x" << true;
        QTest::newRow("tls") << "TLS handshake failed" << false;
    }
    void transientText()
    {
        QFETCH(QString, text);
        QFETCH(bool, transient);
        QCOMPARE(ApiClient::isTransient(AppError(text)), transient);
        // A POST is only repeated when it is known not to have left.
        QVERIFY(!ApiClient::mayRetry(AppError(text), true));
    }

    void requestDuringRecycleCompletes()
    {
        TestEnv env;
        env.server().http().route("GET", "/api/r", echo());
        env.server().http().route("PATCH", "/api/slow", echo());
        env.server().http().setFault("PATCH", "/api/slow", DevFault::delay(300));
        env.server().http().setFault("GET", "/api/r", DevFault::drop().count(2));
        ApiClient api;
        api.setLimits(fastLimits());
        auto slow = api.patch("/slow", QJsonObject{{"name", "x"}});
        await(api.get("/r"));
        QCOMPARE(api.recycleCount(), 1);
        const QJsonObject reply = await(std::move(slow));
        QCOMPARE(reply.value("ok").toBool(), true);
    }

    void deleteCarriesBody()
    {
        TestEnv env;
        env.server().http().route("DELETE", "/api/pin", echo());
        ApiClient api;
        await(api.del("/pin", QJsonObject{{"current_pin", "1234"}}));
        const DevRequest r = env.server().http().requests().last();
        QCOMPARE(r.method, QByteArray("DELETE"));
        QCOMPARE(bodyOf(r).value("current_pin").toString(), QStringLiteral("1234"));
        await(api.del("/pin"));
        QVERIFY(env.server().http().requests().last().body.isEmpty());
    }

    void nonFiniteBodyFailsBeforeSending()
    {
        TestEnv env;
        env.server().http().route("POST", "/api/r", echo());
        ApiClient api;
        const QJsonObject body{{"lat", std::numeric_limits<double>::quiet_NaN()}};
        QVERIFY_THROWS_EXCEPTION(AppError, await(api.post("/r", true, body)));
        const QJsonObject nested{{"a", QJsonArray{1, std::numeric_limits<double>::infinity()}}};
        QVERIFY_THROWS_EXCEPTION(AppError, await(api.patch("/r", nested)));
        QCOMPARE(env.server().http().requests().size(), 0);
    }

    void insecureBaseUrlIsRefused_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://yurntesk.com/api" << true;
        QTest::newRow("loopback http") << "http://127.0.0.1:8080/api" << true;
        QTest::newRow("localhost http") << "http://localhost/api" << true;
        QTest::newRow("ipv6 loopback") << "http://[::1]:9/api" << true;
        QTest::newRow("lan http") << "http://192.168.1.5/api" << false;
        QTest::newRow("public http") << "http://yurntesk.com/api" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1/api" << false;
    }
    void insecureBaseUrlIsRefused()
    {
        QFETCH(QString, base);
        QFETCH(bool, allowed);
        QCOMPARE(ApiConfig::isSafeBaseUrl(base), allowed);
        if (!allowed) {
            TestEnv env;
            ApiConfig::setBaseUrlOverride(base);
            ApiClient api;
            api.setTokenInMemory("secret");
            QVERIFY_THROWS_EXCEPTION(AppError, await(api.get("/me")));
        }
    }

    void redirectNeverCarriesTokenElsewhere()
    {
        TestEnv env;
        DevService other;
        QVERIFY(other.start(0));
        other.http().route("GET", "/api/landing", echo());
        const QString target = other.apiBase() + "/landing";
        env.server().http().route("GET", "/api/moved", [target](DevRequest &) {
            DevResponse r = DevResponse::json(QJsonObject{}, 302);
            r.extraHeaders.append({"Location", target.toUtf8()});
            return r;
        });
        ApiClient api;
        api.setTokenInMemory("secret");
        api.setLimits(fastLimits());
        try {
            await(api.get("/moved"));
        } catch (const std::exception &) {
        }
        for (const DevRequest &r : other.http().requests())
            QVERIFY(r.header("authorization").isEmpty());
    }

    void multipartProgress()
    {
        TestEnv env;
        env.server().http().route("POST", "/api/upload", echo());
        ApiClient api;
        QList<double> seen;
        const QByteArray bytes(65537, 'x');
        await(api.postMultipart("/upload", bytes, QStringLiteral("application/pdf"), "file", std::nullopt, "a.pdf", {},
                                [&seen](double p) { seen << p; }));
        QCOMPARE(seen.size(), 5);
        QCOMPARE(seen.first(), 0.01);
        QVERIFY(std::fabs(seen[1] - 32768.0 / 65537.0) < 1e-9);
        QCOMPARE(seen[2], 0.99);
        QCOMPARE(seen[3], 0.99);
        QCOMPARE(seen.last(), 1.0);
        for (double p : seen.mid(0, 4))
            QVERIFY(p <= 0.99);
        QVERIFY(env.server().http().requests().last().body.contains(QByteArray(65537, 'x')));
    }

    void multipartProgressEndsOnRefusal()
    {
        TestEnv env;
        env.server().http().setFault("POST", "/api/upload",
                                     DevFault::withStatus(422, R"({"message":"Too big"})"));
        ApiClient api;
        QList<double> seen;
        try {
            await(api.postMultipart("/upload", QByteArray(1000, 'y'), std::nullopt, "file", std::nullopt, "v.m4a", {},
                                    [&seen](double p) { seen << p; }));
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.message(), QStringLiteral("Too big"));
        }
        QCOMPARE(seen.first(), 0.01);
        QCOMPARE(seen.last(), 1.0);
        QCOMPARE(env.server().http().requests().size(), 1);
        QVERIFY(env.server().http().requests().last().body.contains("Content-Type: audio/mp4"));
    }

    void droppedUploadIsNotSentTwice()
    {
        TestEnv env;
        env.server().http().setFault("POST", "/api/upload", DevFault::drop());
        ApiClient api;
        QVERIFY_THROWS_EXCEPTION(NetworkError, await(api.postMultipart("/upload", QByteArray(70000, 'z'), std::nullopt,
                                                                        "file", std::nullopt, "a.bin")));
        QCOMPARE(env.server().http().requests().size(), 1);
    }

    void multipartArgumentErrors()
    {
        TestEnv env;
        ApiClient api;
        try {
            await(api.postMultipart("/u", std::nullopt, std::nullopt, "f", QString(), "x.bin"));
            QFAIL("expected an argument error");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("postMultipart requires filePath or bytes"));
        }
        QTemporaryFile empty;
        QVERIFY(empty.open());
        try {
            await(api.postMultipart("/u", QByteArray(), std::nullopt, "f", empty.fileName(), "x.bin"));
            QFAIL("expected an argument error");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Could not read upload bytes"));
        }
    }

    void mimeByName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::newRow("m4a") << "VOICE.M4A" << "audio/mp4";
        QTest::newRow("webm") << "clip.webm" << "video/webm";
        QTest::newRow("jpeg") << "a.jpeg" << "image/jpeg";
        QTest::newRow("3gp") << "a.3gp" << "video/3gpp";
        QTest::newRow("unknown") << "notes.txt" << "application/octet-stream";
        QTest::newRow("no ending") << "README" << "application/octet-stream";
    }
    void mimeByName()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QCOMPARE(ApiClient::mimeTypeForFileName(name), type);
    }

    void resolveMediaUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("expected");
        const QString base = "https://yurntesk.com/api";
        QTest::newRow("avatar path with blanks") << base << "  /avatars/a.png " << "https://yurntesk.com/avatars/a.png";
        QTest::newRow("group avatar") << base << "/group-avatars/g.png" << "https://yurntesk.com/group-avatars/g.png";
        QTest::newRow("storage") << base << "/storage/x.jpg" << "https://yurntesk.com/storage/x.jpg";
        QTest::newRow("other top folder stays") << base << "/other/x.jpg" << "/other/x.jpg";
        QTest::newRow("relative") << base << "attachments/x.jpg" << "https://yurntesk.com/attachments/x.jpg";
        QTest::newRow("localhost any path") << base << "http://localhost:8000/foo/bar?x=1#f"
                                            << "https://yurntesk.com/foo/bar?x=1#f";
        QTest::newRow("loopback ip") << base << "http://127.0.0.1/attachments/a.png"
                                     << "https://yurntesk.com/attachments/a.png";
        QTest::newRow("media on other host") << base << "https://cdn.example.org/attachments/a.png"
                                             << "https://yurntesk.com/attachments/a.png";
        QTest::newRow("media on origin stays") << base << "https://yurntesk.com:443/attachments/a.png"
                                               << "https://yurntesk.com:443/attachments/a.png";
        QTest::newRow("non-media url stays") << base << "https://example.org/page" << "https://example.org/page";
        QTest::newRow("localfile") << base << "localfile:/tmp/a.png" << "/tmp/a.png";
        QTest::newRow("file url") << base << "file:///tmp/a.png" << "file:///tmp/a.png";
        QTest::newRow("blob") << base << "blob:abc" << "blob:abc";
        QTest::newRow("empty") << base << "" << "";
        QTest::newRow("origin with port") << "http://127.0.0.1:8765/api/" << "http://localhost/avatars/a.png"
                                          << "http://127.0.0.1:8765/avatars/a.png";
        QTest::newRow("origin port differs") << "https://yurntesk.com:8443/api" << "https://yurntesk.com/storage/s.png"
                                             << "https://yurntesk.com:8443/storage/s.png";
    }
    void resolveMediaUrl()
    {
        QFETCH(QString, base);
        QFETCH(QString, reference);
        QFETCH(QString, expected);
        ApiConfig::setBaseUrlOverride(base);
        QCOMPARE(ApiConfig::resolveMediaUrl(reference), expected);
        ApiConfig::setBaseUrlOverride({});
    }

    void originDropsSlashAndApi()
    {
        ApiConfig::setBaseUrlOverride("https://yurntesk.com/api/");
        QCOMPARE(ApiConfig::origin(), QStringLiteral("https://yurntesk.com"));
        ApiConfig::setBaseUrlOverride({});
    }

    void baseUrlSources()
    {
        Preferences prefs;
        Preferences::setInstance(&prefs);
        qunsetenv("YURNTESK_API_BASE");
        QCOMPARE(ApiConfig::baseUrl(), QString::fromLatin1(ApiConfig::kDefaultBaseUrl));
        prefs.setString("yurntesk_api_base", "https://pref.example/api");
        QCOMPARE(ApiConfig::baseUrl(), QStringLiteral("https://pref.example/api"));
        qputenv("YURNTESK_API_BASE", "https://env.example/api");
        QCOMPARE(ApiConfig::baseUrl(), QStringLiteral("https://env.example/api"));
        qunsetenv("YURNTESK_API_BASE");
        Preferences::setInstance(nullptr);
    }
};

QTEST_MAIN(ApiClientTest)
#include "test_api_client.moc"
