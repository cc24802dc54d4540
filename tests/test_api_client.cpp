/*
 * Runs the API client against local servers and checks both what the caller gets and what the
 * server saw. A typical test makes a TestEnv, sets routes or faults on its devserver, makes an
 * ApiClient, runs a call through await() and then reads the server's record of requests. Tests
 * that need odd bytes or closed connections put a RawServer behind the base URL instead. Pure
 * rules, such as decoding, retry decisions and media addresses, are called directly without a
 * request.
 */
#include "support/test_env.h"
#include "support/test_needs.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "net/api_client.h"
#include "net/api_exception.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <type_traits>

#include <cmath>
#include <vector>
#include <limits>

namespace {

// How often the event loop turned in ms of rest.
int eventLoopTurns(int ms)
{
    int turns = 0;
    // aboutToBlock comes each time the loop is about to sleep. A resting loop sleeps a few times;
    // a socket that stays readable wakes it again at once and drives the count up.
    const QMetaObject::Connection counted = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&turns] { ++turns; });
    QEventLoop rest;
    QTimer::singleShot(ms, &rest, &QEventLoop::quit);
    rest.exec();
    QObject::disconnect(counted);
    return turns;
}

QJsonObject bodyOf(const DevRequest &r)
{
    // A body that is not a JSON object gives an empty object, so the comparison on its fields
    // fails instead of the helper.
    return QJsonDocument::fromJson(r.body).object();
}

ApiClient::Limits fastLimits()
{
    // Keeps failing tests short. A GET that hangs in three attempts costs about 3 x 400 ms plus
    // two pauses of 5 ms, some 1.2 s. Server delays in tests using these limits have to stay under
    // 400 ms, or they turn into time-outs.
    ApiClient::Limits l;
    l.getMs = 400;
    l.postMs = 400;
    l.firstPause = std::chrono::milliseconds(5);
    l.secondPause = std::chrono::milliseconds(5);
    return l;
}

DevHttpServer::Handler echo()
{
    // The request is not sent back: the answer is {"ok":true} whatever came in. What was sent is
    // read from the server's list of requests.
    return [](DevRequest &) { return DevResponse::json(QJsonObject{{"ok", true}}); };
}

// A server that answers each request head with bytes the test scripts, to
// give the client replies the devserver never sends. It counts connections
// and requests; a reply can be dribbled a few bytes at a time.
class RawServer : public QObject {
public:
    // What to do with one request head. closeInstead is looked at first, so the reply of such a
    // step is not written.
    struct Step {
        QByteArray reply;          // written when a request head is complete
        bool closeAfter = false;   // close once it is written
        bool closeInstead = false; // close without a reply
    };

    // Steps are used in order of arrival across all connections, not per connection. A dribble of
    // 0 writes a reply in one go; a positive number is the size of the pieces.
    explicit RawServer(QList<Step> steps, int dribble = 0) : m_steps(std::move(steps)), m_dribble(dribble)
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied here.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++connections;
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onRead(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/api").arg(m_server.serverPort()); }
    // Closes every open connection (a server ending idle ones).
    void closeAll()
    {
        // Sockets handed out by a QTcpServer are its children, which is how the open ones are
        // found without a list of our own.
        for (QTcpSocket *s : m_server.findChildren<QTcpSocket *>())
            s->disconnectFromHost();
    }

    int connections = 0;
    int requests = 0;

private:
    void onRead(QTcpSocket *s)
    {
        // A head may arrive in parts or together with the next one, so bytes are gathered per
        // socket and cut at each blank line. Request bodies are not skipped, which is enough for
        // the GETs sent here.
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        for (qsizetype end; (end = buf.indexOf("\r\n\r\n")) >= 0;) {
            buf.remove(0, end + 4);
            // The last step repeats once the list is used up. With three steps, requests 0, 1 and
            // 2 take their own and request 3 takes step 2 again; with one step, all attempts of a
            // retried GET meet the same reply.
            const Step step = m_steps.value(std::min<qsizetype>(requests, m_steps.size() - 1));
            // Counted before the step is carried out, so a request that is answered by a closed
            // connection counts too.
            ++requests;
            if (step.closeInstead) {
                // abort() drops the connection at once, so the client sees it end before a single
                // reply byte. Nothing more can be served on this socket, hence the return.
                s->abort();
                return;
            }
            write(s, step.reply, step.closeAfter);
        }
    }
    void write(QTcpSocket *s, QByteArray bytes, bool close)
    {
        // Writes one piece and leaves the rest to a timer: 10 bytes with a dribble of 3 go out as
        // 3, 3, 3 and 1. The close wish travels along and is carried out with the last piece.
        if (m_dribble <= 0 || bytes.size() <= m_dribble) {
            s->write(bytes);
            if (close)
                s->disconnectFromHost();
            return;
        }
        // The client may hang up between two pieces, and the socket then deletes itself. The guard
        // turns null in that case and the rest is dropped.
        QPointer<QTcpSocket> guard(s);
        s->write(bytes.left(m_dribble));
        QTimer::singleShot(1, this, [this, guard, rest = bytes.mid(m_dribble), close] {
            if (guard)
                write(guard, rest, close);
        });
    }

    QTcpServer m_server;
    QList<Step> m_steps;
    int m_dribble = 0;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

QByteArray okHead(const QByteArray &body)
{
    // The length is taken from the body in bytes, so the client knows where the reply ends and can
    // keep the connection for the next request.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}
} // namespace

// QtTest runs each slot as a test and calls the slot with the same name plus _data first, to fill
// its table. The test slot then runs once per row, so a TestEnv made inside it gives every row a
// new server with an empty request list.
class ApiClientTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void urlJoiningAndQuery_data()
    {
        QTest::addColumn<QString>("baseSuffix");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expectedPath");
        // The four rows cover a slash on both sides, on one side and on neither: the join must
        // come out with exactly one.
        QTest::newRow("plain") << "/api"
                               << "/ping"
                               << "/api/ping";
        QTest::newRow("trailing slash on base") << "/api/"
                                                << "/ping"
                                                << "/api/ping";
        QTest::newRow("path without slash") << "/api"
                                            << "ping"
                                            << "/api/ping";
        QTest::newRow("both") << "/api/"
                              << "ping"
                              << "/api/ping";
    }
    void urlJoiningAndQuery()
    {
        QFETCH(QString, baseSuffix);
        QFETCH(QString, path);
        QFETCH(QString, expectedPath);
        // Made before the override below, because its constructor sets the base URL itself and
        // would replace a value set earlier.
        TestEnv env;
        env.server().http().route("GET", "/api/ping", echo());
        ApiConfig::setBaseUrlOverride(env.server().origin() + baseSuffix);
        ApiClient api;
        // The value holds the characters that have a meaning in a query. Left bare, "&c=d" would
        // become a parameter of its own and "+" could be read as a blank.
        await(api.get(testRequests(), path, ApiClient::Query{{"q", "a+b&c=d"}, {"n", "1 2"}}));
        const DevRequest r = env.server().http().requests().last();
        QCOMPARE(r.path, expectedPath);
        QCOMPARE(r.queryValue("q"), QStringLiteral("a+b&c=d"));
        QCOMPARE(r.queryValue("n"), QStringLiteral("1 2"));
        // The decoded values above could match by a lenient parser, so the raw text is checked as
        // well: + is %2B, & is %26 and = is %3D.
        QVERIFY(r.rawQuery.contains("a%2Bb%26c%3Dd"));
    }

    void emptyQueryAddsNothing()
    {
        TestEnv env;
        env.server().http().route("GET", "/api/ping", echo());
        ApiClient api;
        // The path brings a query of its own. An empty Query must leave it as it is, without a
        // further "?" or "&" at its end.
        await(api.get(testRequests(), "/ping?x=1", ApiClient::Query{}));
        QCOMPARE(env.server().http().requests().last().rawQuery, QStringLiteral("x=1"));
    }

    void headers_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<QByteArray>("expectedAuthorization");
        QTest::newRow("signed in") << "tok123" << true << QByteArray("Bearer tok123");
        // An empty expected value stands for no header: signed out, there must be no "Bearer "
        // with nothing behind it.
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
        // No query is given here (nullopt), unlike the empty Query of the test before; the last
        // argument switches the token off for one call while the client still holds it.
        await(api.get(testRequests(), "/ping", std::nullopt, auth));
        DevRequest r = env.server().http().requests().last();
        QCOMPARE(r.header("authorization"), expectedAuthorization);
        QCOMPARE(r.header("accept"), QByteArray("application/json"));
        // Kept alive, so that polling reuses its connection.
        QVERIFY(!r.header("connection").toLower().contains("close"));
        // A GET names a content type although it has no body, and without the charset that the
        // POST below adds. A change that makes the two alike fails here.
        QCOMPARE(r.header("content-type"), QByteArray("application/json"));

        await(api.post(testRequests(), "/ping", QJsonObject{{"a", 1}}, auth));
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
        // The file name holds a quote and a line break. Copied as they are, the quote would end
        // the quoted value and the break would start a new header line in the part, so the quote
        // becomes %22 and the break is dropped.
        await(api.postMultipart(testRequests(), "/upload", QByteArray("hello"), std::nullopt, "file", std::nullopt,
                                "we\"ird\r\nname.png", {{"caption", "hi"}}));
        const DevRequest r = env.server().http().requests().last();
        QVERIFY(r.header("content-type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(r.header("authorization"), QByteArray("Bearer tok"));
        QVERIFY(r.body.contains("filename=\"we%22irdname.png\""));
        // No type was passed for the bytes, so it comes from the ending of the file name.
        QVERIFY(r.body.contains("Content-Type: image/png"));
        QVERIFY(r.body.contains("name=\"caption\"\r\n\r\nhi\r\n"));
        // The blank line before and the line break after the bytes belong to the multipart format;
        // the bytes between them must arrive unchanged.
        QVERIFY(r.body.contains("\r\n\r\nhello\r\n"));
    }

    void errorMessages_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        // QJsonObject sorts its keys, so taking the first entry of the parsed object would find
        // "alpha" and report "Later". The expected "First" belongs to "zeta", which stands first
        // in the text: the order has to come from the reply itself.
        QTest::newRow("errors list wins, in reply order")
            << 422 << QByteArray(R"({"message":"Invalid","errors":{"zeta":["First","Second"],"alpha":["Later"]}})")
            << QByteArray("application/json") << "First"
            << "";
        // A field with an empty list offers no words, so the general message is used rather than
        // an empty one.
        QTest::newRow("empty errors list falls back to message")
            << 422 << QByteArray(R"({"message":"Only message","errors":{"a":[]}})") << QByteArray("application/json")
            << "Only message"
            << "";
        QTest::newRow("non-list error value")
            << 422 << QByteArray(R"({"errors":{"a":"Plain"}})") << QByteArray("application/json") << "Plain"
            << "";
        QTest::newRow("message only") << 403 << QByteArray(R"({"message":"Nope","code":"forbidden"})")
                                      << QByteArray("application/json") << "Nope"
                                      << "forbidden";
        // The service may send the code as a number; callers get it as text either way.
        QTest::newRow("numeric code") << 423 << QByteArray(R"({"message":"Locked","code":42})")
                                      << QByteArray("application/json") << "Locked"
                                      << "42";
        QTest::newRow("empty body") << 500 << QByteArray() << QByteArray("application/json") << "Request failed"
                                    << "";
        // A body that cannot be parsed must not hide the refusal. The caller still sees 401, with
        // the fallback message in place of the page's text.
        QTest::newRow("non-JSON 401 keeps its status")
            << 401 << QByteArray("<html>proxy says no</html>") << QByteArray("text/html") << "Request failed"
            << "";
        QTest::newRow("array body") << 400 << QByteArray("[1,2]") << QByteArray("application/json") << "Request failed"
                                    << "";
    }
    void errorMessages()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, message);
        QFETCH(QString, code);
        TestEnv env;
        // The fault answers for any method on this path, so no route is needed.
        env.server().http().setFault("*", "/api/fail", DevFault::withStatus(status, body, contentType));
        ApiClient api;
        api.setLimits(fastLimits());
        try {
            await(api.post(testRequests(), "/fail", QJsonObject{}));
            // Without this line a call that succeeded would skip the checks in the handler and go
            // on as if the refusal had come.
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.message(), message);
            QCOMPARE(e.statusCode(), status);
            // A missing code and an empty one compare alike here; the rows write both as "".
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
        // Either sign is enough: the status 423 without a code, or the code with another status.
        // The code has to match whole, so "chat_locked_not" does not count.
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
        // An empty column means that the service sent no code at all, which is nullopt and not an
        // empty string.
        const ApiException e("x", status, code.isEmpty() ? std::nullopt : std::optional<QString>(code));
        QCOMPARE(e.isChatLocked(), locked);
    }

    void successBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("expectedJson");
        // Callers get an object in every case. An object is passed on as it is, other JSON values
        // are put under "data", and a body of no bytes becomes {}.
        QTest::newRow("object") << QByteArray(R"({"a":1})") << QByteArray("application/json")
                                << QByteArray(R"({"a":1})");
        QTest::newRow("array") << QByteArray("[1,2]") << QByteArray("application/json")
                               << QByteArray(R"({"data":[1,2]})");
        QTest::newRow("scalar") << QByteArray("42") << QByteArray("application/json") << QByteArray(R"({"data":42})");
        QTest::newRow("string") << QByteArray("\"hi\"") << QByteArray("application/json")
                                << QByteArray(R"({"data":"hi"})");
        QTest::newRow("empty") << QByteArray() << QByteArray("application/json") << QByteArray("{}");
        QTest::newRow("utf-8 default") << QByteArray("{\"t\":\"\xc3\xa9\"}") << QByteArray("application/json")
                                       << QByteArray("{\"t\":\"\xc3\xa9\"}");
        // The byte E9 alone is not valid UTF-8. In a text/plain reply without a charset it is read
        // as Latin-1, where it is an e with an acute accent, and ends up as C3 A9. The row before
        // shows that JSON is read as UTF-8 by default.
        QTest::newRow("latin-1 without charset")
            << QByteArray("{\"t\":\"\xe9\"}") << QByteArray("text/plain") << QByteArray("{\"t\":\"\xc3\xa9\"}");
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
        // Two blanks are not the same as no bytes: an empty body is a success, a blank one is
        // broken JSON.
        QTest::newRow("blank") << QByteArray("  ") << QByteArray("application/json");
        // FF cannot occur in UTF-8. The reply fails instead of reaching the caller with a
        // replacement character in the text.
        QTest::newRow("bad utf-8") << QByteArray("{\"t\":\"\xff\"}") << QByteArray("application/json");
    }
    void badSuccessBodiesFail()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QVERIFY_THROWS_EXCEPTION(AppError, ApiClient::decodeReply(200, contentType, body));
        // A reply that cannot be read is not a passing network failure, so it must not count as
        // one that is worth another attempt.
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
        // Each dropped attempt uses two of the four faults: requests 1 and 2, then 3 and 4. The
        // third attempt is request 5 and succeeds, with one recycle before each new attempt.
        QTest::newRow("GET dropped in two attempts then ok") << QByteArray("GET") << drop << 4 << 5 << 2 << true;
        // A count of -1 keeps the fault on: three attempts of two requests each make 6. In the
        // hanging row below the connection stays open, so nothing is sent twice and 3 arrive.
        QTest::newRow("GET dropped always") << QByteArray("GET") << drop << -1 << 6 << 2 << false;
        QTest::newRow("GET timing out always") << QByteArray("GET") << hang << -1 << 3 << 2 << false;
        QTest::newRow("GET timing out once") << QByteArray("GET") << hang << 1 << 2 << 1 << true;
        // The service may have acted on a POST that reached it, so it is not repeated: one
        // request, no recycle, and the caller gets the failure.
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
                await(api.get(testRequests(), "/r"));
            else
                await(api.post(testRequests(), "/r", QJsonObject{{"text", "hello"}}));
        } catch (const AppError &e) {
            ok = false;
            // Holds for the POST rows as well. Being transient describes the failure; whether the
            // request may be repeated is decided apart from that.
            QVERIFY2(ApiClient::isTransient(e), qPrintable(e.text()));
        }
        QCOMPARE(ok, succeeds);
        QCOMPARE(env.server().http().requests().size(), expectedRequests);
        QCOMPARE(api.recycleCount(), expectedRecycles);
    }

    // Polls of every kind ride one kept-alive connection.
    void pollsReuseOneConnection_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("get") << "get";
        QTest::newRow("getIfChanged") << "getIfChanged";
        QTest::newRow("getPolled") << "getPolled";
    }
    void pollsReuseOneConnection()
    {
        QFETCH(QString, how);
        TestEnv env;
        // The reply is the same each time, which is what lets getIfChanged tell news from a
        // repeat.
        env.server().http().route("GET", "/api/poll", echo());
        ApiClient api;
        api.setTokenInMemory("tok");
        const ApiClient::Query query{{"after_id", "7"}};
        constexpr int kPolls = 12;
        for (int i = 0; i < kPolls; ++i) {
            if (how == "get") {
                QCOMPARE(await(api.get(testRequests(), "/poll", query)).value("ok").toBool(), true);
            } else if (how == "getIfChanged") {
                // An empty optional means that the reply equals the one before. The request is
                // still sent: all 12 are counted at the server below.
                const std::optional<QJsonObject> changed = await(api.getIfChanged(testRequests(), "/poll", query));
                // Only the first reply is news.
                QCOMPARE(changed.has_value(), i == 0);
            } else {
                QCOMPARE(await(api.getPolled(testRequests(), "/poll", query)).value("ok").toBool(), true);
            }
        }
        const QList<DevRequest> seen = env.server().http().requestsTo("GET", "/api/poll");
        QCOMPARE(seen.size(), kPolls);
        for (const DevRequest &r : seen) {
            // Compared at the server, by the connection each request came in on, and again by the
            // client's own count below.
            QCOMPARE(r.connection, seen.first().connection);
            QCOMPARE(r.header("authorization"), QByteArray("Bearer tok"));
            QCOMPARE(r.queryValue("after_id"), QStringLiteral("7"));
        }
        // One connection for 12 polls. With a new one per poll this would be 12.
        QCOMPARE(api.getConnectionsOpened(), 1);
        QCOMPARE(api.recycleCount(), 0);
    }

    // getPolled hands back what the reply holds, new or not, and reads a
    // changed reply again.
    void polledReplyFollowsItsBytes()
    {
        TestEnv env;
        int signal = 0;
        // The handler holds a reference, so setting the variable changes the next reply without a
        // new route.
        env.server().http().route("GET", "/api/signals", [&signal](DevRequest &) {
            return DevResponse::json(QJsonObject{{"signals", QJsonArray{signal}}});
        });
        ApiClient api;
        for (int round = 0; round < 3; ++round) {
            signal = round;
            // The second poll of a round meets the same bytes as the first and must still return
            // the value, where getIfChanged would return nothing. The first poll of the next round
            // must not return the old value.
            for (int i = 0; i < 2; ++i)
                QCOMPARE(await(api.getPolled(testRequests(), "/signals")).value("signals").toArray().at(0).toInt(),
                         round);
        }
        // Another cursor is another address: never the reply of the old one.
        signal = 9;
        const ApiClient::Query other{{"after_id", "5"}};
        QCOMPARE(await(api.getPolled(testRequests(), "/signals", other)).value("signals").toArray().at(0).toInt(), 9);
    }

    // More GETs at once than connections: none is lost, and no more sockets
    // than the per-host limit.
    void concurrentGetsShareTheHostLimit_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("two") << 2;
        QTest::newRow("five") << 5;
        QTest::newRow("more than the limit") << int(HttpTransport::kMaxHostConnections) + 4;
    }
    void concurrentGetsShareTheHostLimit()
    {
        QFETCH(int, count);
        TestEnv env;
        env.server().http().route("GET", "/api/slow", echo());
        // The delay keeps the first requests busy until the others have been started. Without it a
        // connection could be free again early, and fewer connections would do.
        env.server().http().setFault("GET", "/api/slow", DevFault::delay(60));
        ApiClient api;
        std::vector<QCoro::Task<QJsonObject>> tasks;
        // A task starts running when it is made, so all requests are under way before the loop
        // below waits for the first one.
        for (int i = 0; i < count; ++i)
            tasks.push_back(api.get(testRequests(), "/slow"));
        for (auto &t : tasks)
            QCOMPARE(await(std::move(t)).value("ok").toBool(), true);
        QCOMPARE(env.server().http().requests().size(), count);
        const int limit = int(HttpTransport::kMaxHostConnections);
        QVERIFY(api.getConnectionsOpened() <= limit);
        QSet<quint64> connections;
        for (const DevRequest &r : env.server().http().requests())
            connections.insert(r.connection);
        // Two requests use two connections. Four more than the limit use just the limit, and the
        // surplus waits for a connection to become free.
        QCOMPARE(connections.size(), std::min(count, limit));
    }

    // Replies the devserver never sends: chunked and dribbled bodies, interim
    // replies, and replies that are broken or too big, which fail as a lost
    // connection (a GET is tried three times) instead of being read.
    void rawReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("dribble");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("status");    // of an ApiException; 0 for none
        QTest::addColumn<QString>("value"); // of "v" on success
        const QByteArray json = R"({"v":"hello"})";
        QTest::newRow("content-length") << okHead(json) << 0 << true << 0 << QString("hello");
        // Pieces of 3 bytes split header lines, the blank line and the body at arbitrary places,
        // so the parser must keep its state between reads.
        QTest::newRow("content-length dribbled") << okHead(json) << 3 << true << 0 << QString("hello");
        // Chunk sizes are hexadecimal. The first chunk is the 4 bytes {"v" with an extension to
        // ignore, the second the 9 bytes :"hello"}, and together they make the same JSON as above.
        // The size 0 ends the body, and the trailer after it must be read past.
        const QByteArray chunked =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4;ext=1\r\n{\"v\"\r\n9\r\n:\"hello\"}\r\n0\r\nX-Trailer: 1\r\n\r\n";
        QTest::newRow("chunked") << chunked << 0 << true << 0 << QString("hello");
        QTest::newRow("chunked dribbled") << chunked << 2 << true << 0 << QString("hello");
        // A 100 reply is not the answer. The reader has to go on to the next head instead of
        // returning an empty body.
        QTest::newRow("interim reply first")
            << "HTTP/1.1 100 Continue\r\n\r\n" + okHead(json) << 0 << true << 0 << QString("hello");
        // With neither a length nor chunks, the end of the connection is the end of the body. Here
        // a close means success, while in the "cut short" row it means loss.
        QTest::newRow("no length, ends with the connection")
            << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + json << 0 << true << 0
            << QString("hello");
        QTest::newRow("refusal with a message")
            << QByteArray("HTTP/1.1 422 Unprocessable\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n"
                          "{\"message\":\"Nope.\"}")
            << 0 << false << 422 << QString();
        QTest::newRow("not http") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << 0 << false << 0 << QString();
        QTest::newRow("bad status") << QByteArray("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n") << 0 << false << 0
                                    << QString();
        QTest::newRow("header without colon")
            << QByteArray("HTTP/1.1 200 OK\r\nbroken\r\n\r\n") << 0 << false << 0 << QString();
        // The two lengths disagree, so the end of the body is unknown and the reply is refused
        // rather than one of them picked.
        QTest::newRow("two lengths") << QByteArray(
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}")
                                     << 0 << false << 0 << QString();
        QTest::newRow("length not a number")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}") << 0 << false << 0 << QString();
        QTest::newRow("body over the cap")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n{}") << 0 << false << 0 << QString();
        // 2147483648 is 2^31, one more than a signed 32-bit number can hold. Stored in an int it
        // would turn negative and could slip under a size check.
        QTest::newRow("2 GB length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n{}") << 0
                                     << false << 0 << QString();
        // A chunk that never ends is read as it comes (into the 64 MB cap)
        // and ends by the time limit.
        QTest::newRow("chunk over the cap")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n") << 0 << false << 0
            << QString();
        // "zz" is not hexadecimal, so the start of the next chunk cannot be found.
        QTest::newRow("bad chunk size") << QByteArray(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
                                        << 0 << false << 0 << QString();
        // A single header of 71,680 bytes. The head is limited separately from the body, since it
        // has to be held before any length is known.
        QTest::newRow("head over the cap") << "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n"
                                           << 0 << false << 0 << QString();
        // The head promises 50 bytes, 4 arrive, and then the connection closes. The part that came
        // must not be handed out as a reply.
        QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"v\"") + "" << 0
                                   << false << 0 << QString();
    }
    void rawReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, dribble);
        QFETCH(bool, succeeds);
        QFETCH(int, status);
        QFETCH(QString, value);
        TestEnv env;
        // A reply cut short, or one that says so, ends with the connection.
        const bool close = QByteArray(QTest::currentDataTag()) == "cut short" || reply.contains("Connection: close");
        // One step, repeated by RawServer, so that each new attempt after a broken reply meets the
        // same bytes.
        RawServer server({{reply, close, false}}, dribble);
        ApiConfig::setBaseUrlOverride(server.base());
        ApiClient api;
        api.setLimits(fastLimits());
        try {
            const QJsonObject got = await(api.get(testRequests(), "/r"));
            QVERIFY(succeeds);
            QCOMPARE(got.value("v").toString(), value);
            // A good reply is taken at the first attempt, however it was cut up.
            QCOMPARE(server.requests, 1);
        } catch (const ApiException &e) {
            // Just the 422 row gets here. The check of the status keeps a broken reply from
            // passing as a refusal.
            QCOMPARE(e.statusCode(), status);
            QCOMPARE(e.message(), QStringLiteral("Nope."));
        } catch (const NetworkError &e) {
            QVERIFY2(!succeeds && status == 0, qPrintable(e.text()));
            QCOMPARE(e.text(), QStringLiteral("Connection lost. Check your network and try again."));
            // Broken replies go the way of a lost connection, so the GET is tried three times
            // before the failure is reported.
            QCOMPARE(server.requests, 3);
        } catch (const TimeoutError &) {
            // The endless chunk announces fffffffffff, about 17 TB, and sends none of it. It is
            // the one row that may end by the time limit; elsewhere a time-out means that the
            // reader kept waiting on a reply it should have settled.
            if (QByteArray(QTest::currentDataTag()) != "chunk over the cap")
                QFAIL("the reply was never taken as complete or broken");
        }
    }

    // A connection the server ended between two polls is opened again and
    // the poll goes through without a failure or a retry.
    void serverClosedConnectionIsReopened_data()
    {
        QTest::addColumn<bool>("closeOnNextRequest");
        QTest::newRow("closed while idle") << false;
        QTest::newRow("closed as the next request came") << true;
    }
    void serverClosedConnectionIsReopened()
    {
        QFETCH(bool, closeOnNextRequest);
        TestEnv env;
        const QByteArray ok = okHead(R"({"v":"hello"})");
        QList<RawServer::Step> steps{{ok, false, false}};
        // The step in the middle takes the second request and drops the connection in place of an
        // answer. The last step then serves the request when it is sent again.
        if (closeOnNextRequest)
            steps.append({QByteArray(), false, true});
        steps.append({ok, false, false});
        RawServer server(steps);
        ApiConfig::setBaseUrlOverride(server.base());
        ApiClient api;
        api.setLimits(fastLimits());
        QCOMPARE(await(api.get(testRequests(), "/r")).value("v").toString(), QStringLiteral("hello"));
        if (!closeOnNextRequest) {
            server.closeAll();
            // Gives the client time to notice the close before the turns of the loop are counted.
            QTest::qWait(50);
            // The closed connection is let go, not watched in a loop: the
            // event loop rests until the next request.
            const int turns = eventLoopTurns(200);
            // In 200 ms a resting loop turns a few times. A closed socket that is still watched
            // reports readable without end and would turn it far more than 50 times.
            QVERIFY2(turns < 50, qPrintable(QStringLiteral("%1 turns").arg(turns)));
        }
        QCOMPARE(await(api.get(testRequests(), "/r")).value("v").toString(), QStringLiteral("hello"));
        // Opening a new connection is the transport's own matter and must not use up one of the
        // client's attempts.
        QCOMPARE(api.recycleCount(), 0);
        QCOMPARE(server.connections, 2);
        // Closed while idle, the second poll is simply request 2 on connection 2. Closed under the
        // request, request 2 is lost on connection 1 and comes again as request 3 on connection 2.
        QCOMPARE(server.requests, closeOnNextRequest ? 3 : 2);
    }

    // A screen's load ends when the screen goes, and its connection is closed
    // at the service; the next GET opens a fresh one.
    void ownerGoneClosesTheConnection()
    {
        TestEnv env;
        DevHttpServer &http = env.server().http();
        http.route("GET", "/api/page", echo());
        http.route("GET", "/api/other", echo());
        http.setFault("GET", "/api/page", DevFault::hang());
        ApiClient api;
        // On the heap, so that the timer can end the scope while the GET hangs at the server.
        // Nothing else deletes it.
        auto *owner = new RequestScope;
        QTimer::singleShot(80, [owner] { delete owner; });
        try {
            await(api.get(*owner, "/page", std::nullopt));
            QFAIL("expected the load to be cancelled");
        } catch (const AppError &e) {
            QVERIFY2(ApiClient::isCancelled(e), qPrintable(e.text()));
        }
        // The server learns of the close a little later and through the event loop, so this is
        // polled and not compared once.
        QTRY_COMPARE_WITH_TIMEOUT(http.abandonedRequests(), quint64(1), 3000);
        // A cancelled GET is not tried again, although a GET that hangs until its time limit is.
        QCOMPARE(http.requests().size(), 1);
        QCOMPARE(await(api.get(testRequests(), "/other")).value("ok").toBool(), true);
        QCOMPARE(api.getConnectionsOpened(), 2);
    }

    // Every verb belongs to a scope and ends with it: the connection is
    // closed at the service and the task fails as cancelled; the scope takes
    // new requests afterwards.
    void scopeEndsEveryVerb_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("GET") << QByteArray("GET");
        QTest::newRow("POST") << QByteArray("POST");
        QTest::newRow("PATCH") << QByteArray("PATCH");
        QTest::newRow("DELETE") << QByteArray("DELETE");
        // UPLOAD is a mark of this table and not an HTTP method; the test turns it into POST for
        // the route and the fault.
        QTest::newRow("multipart POST") << QByteArray("UPLOAD");
    }
    void scopeEndsEveryVerb()
    {
        QFETCH(QByteArray, verb);
        TestEnv env;
        DevHttpServer &http = env.server().http();
        const QByteArray method = verb == "UPLOAD" ? QByteArray("POST") : verb;
        http.route(method, "/api/thing", echo());
        // The fault covers the first request alone. The second call of start() below then gets its
        // answer from the route.
        http.setFault(method, "/api/thing", DevFault::hang().once());
        ApiClient api;
        RequestScope scope;
        // Starts the verb of this row anew at each call. It hands the client's task on and does
        // not wait itself, so the scope can be cancelled while await() is running.
        const auto start = [&]() -> QCoro::Task<QJsonObject> {
            const QJsonValue body = QJsonObject{{"k", 1}};
            if (verb == "GET")
                return api.get(scope, "/thing");
            if (verb == "POST")
                return api.post(scope, "/thing", body);
            if (verb == "PATCH")
                return api.patch(scope, "/thing", body);
            if (verb == "DELETE")
                return api.del(scope, "/thing", body);
            return api.postMultipart(scope, "/thing", QByteArray("bytes"), QString("text/plain"), "attachment",
                                     std::nullopt, "a.txt");
        };
        // The scope is cancelled but stays alive, unlike the deleted owner in the test above,
        // because it is used again afterwards.
        QTimer::singleShot(80, &api, [&scope] { scope.cancelAll(); });
        try {
            await(start());
            QFAIL("expected the request to be cancelled");
        } catch (const AppError &e) {
            QVERIFY2(ApiClient::isCancelled(e), qPrintable(e.text()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(http.abandonedRequests(), quint64(1), 3000);
        QCOMPARE(http.requests().size(), 1);
        await(start());
        // One request from before the cancel and one after it: the cancelled one was not repeated
        // in between.
        QCOMPARE(http.requests().size(), 2);
    }

    // An owner is made from a scope only: a null owner, a bare object and a
    // scope made for the call do not compile.
    void ownerComesFromAScope()
    {
        // These are settled by the compiler, so breaking one of them stops the build before any
        // test runs. A temporary scope is shut out because it would end with the statement while
        // its request is still running.
        static_assert(!std::is_constructible_v<RequestOwner, std::nullptr_t>);
        static_assert(!std::is_constructible_v<RequestOwner, const QObject *>);
        static_assert(!std::is_constructible_v<RequestOwner, QObject *>);
        static_assert(!std::is_constructible_v<RequestOwner, RequestScope &&>);
        static_assert(std::is_constructible_v<RequestOwner, const RequestScope &>);
        static_assert(std::is_trivially_copyable_v<RequestOwner>);
    }

    // https keeps the certificate checks: a certificate nobody vouches for,
    // or a peer that does not speak TLS, is refused before any request.
    void httpsRefusesAnUntrustedPeer_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("self-signed certificate") << true;
        QTest::newRow("no TLS at all") << false;
    }
    void httpsRefusesAnUntrustedPeer()
    {
        QFETCH(bool, tls);
        NEED_OR_SKIP(QSslSocket::supportsSsl(), QStringLiteral("a TLS backend"));
        TestEnv env;
        QTemporaryDir dir;
        std::unique_ptr<QTcpServer> server;
        int requestsSeen = 0;
        if (tls) {
            const QString key = dir.filePath("key.pem");
            const QString cert = dir.filePath("cert.pem");
            const int rc = QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                         key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                                                         "-addext", "subjectAltName=IP:127.0.0.1"});
            // The result is also non-zero when openssl cannot be started, so this covers both a
            // missing program and a failed run.
            NEED_OR_SKIP(rc == 0, QStringLiteral("openssl (to make a certificate)"));
            QFile keyFile(key);
            QVERIFY(keyFile.open(QIODevice::ReadOnly));
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificateChain(QSslCertificate::fromPath(cert));
            config.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
            auto *ssl = new QSslServer;
            ssl->setSslConfiguration(config);
            server.reset(ssl);
        } else {
            server = std::make_unique<QTcpServer>();
        }
        QVERIFY(server->listen(QHostAddress::LocalHost));
        // Both servers announce a queued socket through this signal. For the TLS server the socket
        // is queued after the handshake rather than on the bare TCP connection.
        QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, server.get(), [&] {
            while (QTcpSocket *s = server->nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, &requestsSeen, tls] {
                    // With TLS the data read here is already decrypted, so a line starting with
                    // GET means that the client trusted the certificate. Without TLS the first
                    // bytes are the client's handshake, and the plain HTTP answer must not be
                    // taken as a reply.
                    if (tls && s->readAll().startsWith("GET "))
                        ++requestsSeen;
                    if (!tls)
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                });
            }
        });
        ApiConfig::setBaseUrlOverride(QStringLiteral("https://127.0.0.1:%1/api").arg(server->serverPort()));
        ApiClient api;
        api.setLimits(fastLimits());
        // A token is set because this is what a request to the wrong peer would give away.
        api.setTokenInMemory("secret");
        try {
            await(api.get(testRequests(), "/me"));
            QFAIL("expected the secure connection to fail");
        } catch (const NetworkError &e) {
            QCOMPARE(e.text(), QStringLiteral("A secure connection to the service could not be made."));
        } catch (const TimeoutError &) {
            // A refused handshake is known at once. A time-out would mean that the client noticed
            // nothing and just waited.
            QFAIL("the refusal took as long as the time limit");
        }
        QCOMPARE(requestsSeen, 0);
    }

    void refusedConnectionIsRetriedForPost()
    {
        TestEnv env;
        // No server is there to count requests, so the number of attempts is read from
        // recycleCount() at the end: 2 recycles lie between 3 attempts.
        ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(TestEnv::closedPort()));
        ApiClient api;
        api.setLimits(fastLimits());
        try {
            await(api.post(testRequests(), "/r", QJsonObject{}));
            QFAIL("expected a network failure");
        } catch (const NetworkError &e) {
            // This flag is what permits the repeat of a POST: the connection was refused before a
            // byte of the request could leave.
            QVERIFY(!e.requestSent());
            // Words a person can act on, not the socket's own text.
            QCOMPARE(e.text(), QStringLiteral("Could not reach the service. Check your network and try again."));
        }
        // Never reached the service: safe to try again, three attempts in all.
        QCOMPARE(api.recycleCount(), 2);
    }

    // Failures are told apart by their type and whether the request left,
    // never by their words: the texts below would mislead a text match.
    void typedFailures_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("transient");
        QTest::addColumn<bool>("getRetried");
        QTest::addColumn<bool>("postRetried");
        QTest::addColumn<bool>("cancelled");
        // Taken from the client, so the rows carry the very words a user would see.
        const QString lost = ApiClient::networkFailureText(QNetworkReply::RemoteHostClosedError);
        const QString unreachable = ApiClient::networkFailureText(QNetworkReply::ConnectionRefusedError);
        // The rows come in pairs. A time-out or a network failure is transient and a GET is
        // repeated in both cases; for a POST, having left or not makes the difference.
        QTest::newRow("time-out, never left") << "timeout"
                                              << "Request timed out" << false << true << true << true << false;
        QTest::newRow("time-out, sent") << "timeout"
                                        << "Request timed out" << true << true << true << false << false;
        QTest::newRow("network, never left") << "network" << unreachable << false << true << true << true << false;
        QTest::newRow("network, sent") << "network" << lost << true << true << true << false << false;
        // A network failure that carries the text of a cancel. Matching words would report it as
        // cancelled, and a caller might then drop it silently instead of trying again.
        QTest::newRow("network in the cancel's words")
            << "network" << CancelledError().text() << false << true << true << true << false;
        QTest::newRow("cancelled") << "cancelled" << CancelledError().text() << false << false << false << false
                                   << true;
        // An ApiException is an answer from the service, so nothing is repeated, whatever its text
        // says about connections.
        QTest::newRow("refusal saying reset")
            << "refusal"
            << "Connection reset by peer" << false << false << false << false << false;
        QTest::newRow("own error saying socketexception")
            << "app"
            << "SocketException: connection closed" << false << false << false << false << false;
        QTest::newRow("own error in the cancel's words")
            << "app" << CancelledError().text() << false << false << false << false << false;
        QTest::newRow("bad reply saying timed out") << "type"
                                                    << "timed out" << false << false << false << false << false;
    }
    void typedFailures()
    {
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(bool, sent);
        QFETCH(bool, transient);
        QFETCH(bool, getRetried);
        QFETCH(bool, postRetried);
        QFETCH(bool, cancelled);
        // The failures have different types and one handler must receive them all. An
        // exception_ptr keeps the real type through the rethrow, which the checks on the type
        // depend on.
        const std::exception_ptr failure = [&]() -> std::exception_ptr {
            if (type == "timeout")
                return std::make_exception_ptr(TimeoutError(text, sent));
            // All network rows use the same Qt error code. The difference in the result for a POST
            // can therefore come from the sent flag alone.
            if (type == "network")
                return std::make_exception_ptr(NetworkError(text, QNetworkReply::RemoteHostClosedError, sent));
            if (type == "cancelled")
                return std::make_exception_ptr(CancelledError());
            if (type == "refusal")
                return std::make_exception_ptr(ApiException(text, 500));
            if (type == "type")
                return std::make_exception_ptr(TypeError(text));
            return std::make_exception_ptr(AppError(text));
        }();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            QCOMPARE(errorText(e), text);
            QCOMPARE(ApiClient::isTransient(e), transient);
            // The second argument says whether the request changes something at the service: false
            // for a GET, true for a POST or an upload.
            QCOMPARE(ApiClient::mayRetry(e, false), getRetried);
            // A POST and an upload alike.
            QCOMPARE(ApiClient::mayRetry(e, true), postRetried);
            QCOMPARE(ApiClient::isCancelled(e), cancelled);
        }
    }

    void requestDuringRecycleCompletes()
    {
        TestEnv env;
        env.server().http().route("GET", "/api/r", echo());
        env.server().http().route("PATCH", "/api/slow", echo());
        env.server().http().setFault("PATCH", "/api/slow", DevFault::delay(300));
        // Two drops make up one failed attempt, since a dropped GET arrives twice. The second
        // attempt then succeeds, so there is exactly one recycle.
        env.server().http().setFault("GET", "/api/r", DevFault::drop().count(2));
        ApiClient api;
        api.setLimits(fastLimits());
        // Started but not awaited yet. It hangs in its 300 ms delay, within the 400 ms limit,
        // while the GET below fails, recycles and succeeds.
        auto slow = api.patch(testRequests(), "/slow", QJsonObject{{"name", "x"}});
        await(api.get(testRequests(), "/r"));
        QCOMPARE(api.recycleCount(), 1);
        // The recycle happened in the middle of this request. Had it torn down the running
        // connections, the PATCH would have failed here, and having been sent it could not be
        // repeated.
        const QJsonObject reply = await(std::move(slow));
        QCOMPARE(reply.value("ok").toBool(), true);
    }

    void deleteCarriesBody()
    {
        TestEnv env;
        env.server().http().route("DELETE", "/api/pin", echo());
        ApiClient api;
        // Some services need proof in the body of a DELETE, which not all HTTP helpers send, so
        // its arrival is checked at the server.
        await(api.del(testRequests(), "/pin", QJsonObject{{"current_pin", "1234"}}));
        const DevRequest r = env.server().http().requests().last();
        QCOMPARE(r.method, QByteArray("DELETE"));
        QCOMPARE(bodyOf(r).value("current_pin").toString(), QStringLiteral("1234"));
        // Without a body argument nothing is sent, not even {} or null.
        await(api.del(testRequests(), "/pin"));
        QVERIFY(env.server().http().requests().last().body.isEmpty());
    }

    void nonFiniteBodyFailsBeforeSending()
    {
        TestEnv env;
        env.server().http().route("POST", "/api/r", echo());
        ApiClient api;
        // JSON has no form for NaN or infinity, and Qt writes null in their place. The service
        // would then store a missing value without anyone noticing, so the client has to fail
        // first.
        const QJsonObject body{{"lat", std::numeric_limits<double>::quiet_NaN()}};
        QVERIFY_THROWS_EXCEPTION(AppError, await(api.post(testRequests(), "/r", body)));
        // The bad number sits in an array inside the object: the check has to go down through all
        // levels.
        const QJsonObject nested{{"a", QJsonArray{1, std::numeric_limits<double>::infinity()}}};
        QVERIFY_THROWS_EXCEPTION(AppError, await(api.patch(testRequests(), "/r", nested)));
        QCOMPARE(env.server().http().requests().size(), 0);
    }

    void insecureBaseUrlIsRefused_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("allowed");
        // The rule behind the rows: https may go to any host, plain http to this machine alone,
        // under its name or its IPv4 or IPv6 address. A private network address is not this
        // machine, and another scheme is refused even on loopback.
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
        // A refused address must also stop a real request, not just fail the predicate. The token
        // is set since it would travel in plain text.
        if (!allowed) {
            TestEnv env;
            ApiConfig::setBaseUrlOverride(base);
            ApiClient api;
            api.setTokenInMemory("secret");
            QVERIFY_THROWS_EXCEPTION(AppError, await(api.get(testRequests(), "/me")));
        }
    }

    void redirectNeverCarriesTokenElsewhere()
    {
        TestEnv env;
        DevService other;
        QVERIFY(other.start(0));
        other.http().route("GET", "/api/landing", echo());
        // The second service runs on the same host but on another port, which makes it another
        // origin.
        const QString target = other.apiBase() + "/landing";
        env.server().http().route("GET", "/api/moved", [target](DevRequest &) {
            DevResponse r = DevResponse::json(QJsonObject{}, 302);
            r.extraHeaders.append({"Location", target.toUtf8()});
            return r;
        });
        ApiClient api;
        api.setTokenInMemory("secret");
        api.setLimits(fastLimits());
        // Either outcome will do, following the redirect or failing on it, so the result is
        // ignored. What counts is the record at the other service; if the redirect is not
        // followed, that record is empty and the loop passes.
        try {
            await(api.get(testRequests(), "/moved"));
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
        // 65537 is 2 x 32768 + 1, so the body goes out in three pieces, the last of a single byte.
        const QByteArray bytes(65537, 'x');
        await(api.postMultipart(testRequests(), "/upload", bytes, QStringLiteral("application/pdf"), "file",
                                std::nullopt, "a.pdf", {}, [&seen](double p) { seen << p; }));
        // One value for the start, three for the pieces and one for the end: 0.01, then
        // 32768/65537 or about 0.5, then 65536/65537 and 65537/65537, both held down to 0.99, then
        // 1.0.
        QCOMPARE(seen.size(), 5);
        QCOMPARE(seen.first(), 0.01);
        QVERIFY(std::fabs(seen[1] - 32768.0 / 65537.0) < 1e-9);
        QCOMPARE(seen[2], 0.99);
        QCOMPARE(seen[3], 0.99);
        QCOMPARE(seen.last(), 1.0);
        // 1.0 is kept for the moment the service has answered. A bar that is full while the reply
        // is still awaited would claim too much.
        for (double p : seen.mid(0, 4))
            QVERIFY(p <= 0.99);
        QVERIFY(env.server().http().requests().last().body.contains(QByteArray(65537, 'x')));
    }

    void multipartProgressEndsOnRefusal()
    {
        TestEnv env;
        env.server().http().setFault("POST", "/api/upload", DevFault::withStatus(422, R"({"message":"Too big"})"));
        ApiClient api;
        QList<double> seen;
        try {
            await(api.postMultipart(testRequests(), "/upload", QByteArray(1000, 'y'), std::nullopt, "file",
                                    std::nullopt, "v.m4a", {}, [&seen](double p) { seen << p; }));
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.message(), QStringLiteral("Too big"));
        }
        // Progress ends at 1.0 on a refusal too, so whoever shows it is not left with a bar that
        // stands still. Success or failure is told by the task, not by this number.
        QCOMPARE(seen.first(), 0.01);
        QCOMPARE(seen.last(), 1.0);
        QCOMPARE(env.server().http().requests().size(), 1);
        QVERIFY(env.server().http().requests().last().body.contains("Content-Type: audio/mp4"));
    }

    void droppedUploadIsNotSentTwice()
    {
        TestEnv env;
        // An upload follows the rule for a POST that was sent: the service may already have stored
        // the file, and a repeat could store it twice.
        env.server().http().setFault("POST", "/api/upload", DevFault::drop());
        ApiClient api;
        QVERIFY_THROWS_EXCEPTION(NetworkError,
                                 await(api.postMultipart(testRequests(), "/upload", QByteArray(70000, 'z'),
                                                         std::nullopt, "file", std::nullopt, "a.bin")));
        QCOMPARE(env.server().http().requests().size(), 1);
    }

    void multipartArgumentErrors()
    {
        TestEnv env;
        ApiClient api;
        try {
            // Neither bytes nor a path: nullopt and an empty string both count as not given, and
            // the call fails with words for the programmer.
            await(api.postMultipart(testRequests(), "/u", std::nullopt, std::nullopt, "f", QString(), "x.bin"));
            QFAIL("expected an argument error");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("postMultipart requires filePath or bytes"));
        }
        // Here both sources are given and both are empty. The file exists and can be opened, so
        // the failure is about there being nothing to upload and not about a missing file.
        QTemporaryFile empty;
        QVERIFY(empty.open());
        try {
            await(api.postMultipart(testRequests(), "/u", QByteArray(), std::nullopt, "f", empty.fileName(), "x.bin"));
            QFAIL("expected an argument error");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Could not read upload bytes"));
        }
    }

    void mimeByName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        // The ending is compared without regard to case. Endings that are not in the client's
        // list, even a common one such as .txt, and names without a dot get the general binary
        // type.
        QTest::newRow("m4a") << "VOICE.M4A"
                             << "audio/mp4";
        QTest::newRow("webm") << "clip.webm"
                              << "video/webm";
        QTest::newRow("jpeg") << "a.jpeg"
                              << "image/jpeg";
        QTest::newRow("3gp") << "a.3gp"
                             << "video/3gpp";
        QTest::newRow("unknown") << "notes.txt"
                                 << "application/octet-stream";
        QTest::newRow("no ending") << "README"
                                   << "application/octet-stream";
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
        // Blanks around the reference are cut off. A path in one of the known media folders is put
        // on the origin of the base, without its /api part.
        QTest::newRow("avatar path with blanks") << base << "  /avatars/a.png "
                                                 << "https://yurntesk.com/avatars/a.png";
        QTest::newRow("group avatar") << base << "/group-avatars/g.png"
                                      << "https://yurntesk.com/group-avatars/g.png";
        QTest::newRow("storage") << base << "/storage/x.jpg"
                                 << "https://yurntesk.com/storage/x.jpg";
        // A rooted path outside the media folders is returned as it came, while the relative path
        // in the next row gets the origin.
        QTest::newRow("other top folder stays") << base << "/other/x.jpg"
                                                << "/other/x.jpg";
        QTest::newRow("relative") << base << "attachments/x.jpg"
                                  << "https://yurntesk.com/attachments/x.jpg";
        QTest::newRow("localhost any path") << base << "http://localhost:8000/foo/bar?x=1#f"
                                            << "https://yurntesk.com/foo/bar?x=1#f";
        QTest::newRow("loopback ip") << base << "http://127.0.0.1/attachments/a.png"
                                     << "https://yurntesk.com/attachments/a.png";
        // For other hosts the path decides: one in a media folder is moved to the origin, an
        // ordinary page further down is left alone.
        QTest::newRow("media on other host") << base << "https://cdn.example.org/attachments/a.png"
                                             << "https://yurntesk.com/attachments/a.png";
        // 443 is the default port of https, so this is already the origin, and the text comes back
        // unchanged with its port still written out.
        QTest::newRow("media on origin stays") << base << "https://yurntesk.com:443/attachments/a.png"
                                               << "https://yurntesk.com:443/attachments/a.png";
        QTest::newRow("non-media url stays") << base << "https://example.org/page"
                                             << "https://example.org/page";
        QTest::newRow("localfile") << base << "localfile:/tmp/a.png"
                                   << "/tmp/a.png";
        QTest::newRow("file url") << base << "file:///tmp/a.png"
                                  << "file:///tmp/a.png";
        QTest::newRow("blob") << base << "blob:abc"
                              << "blob:abc";
        QTest::newRow("empty") << base << ""
                               << "";
        QTest::newRow("origin with port") << "http://127.0.0.1:8765/api/"
                                          << "http://localhost/avatars/a.png"
                                          << "http://127.0.0.1:8765/avatars/a.png";
        // Same host, but the base uses port 8443 and the reference the default one. Ports belong
        // to the origin, so the reference is moved.
        QTest::newRow("origin port differs") << "https://yurntesk.com:8443/api"
                                             << "https://yurntesk.com/storage/s.png"
                                             << "https://yurntesk.com:8443/storage/s.png";
    }
    void resolveMediaUrl()
    {
        QFETCH(QString, base);
        QFETCH(QString, reference);
        QFETCH(QString, expected);
        ApiConfig::setBaseUrlOverride(base);
        QCOMPARE(ApiConfig::resolveMediaUrl(reference), expected);
        // The override holds for the whole process, so it is cleared before the next row or test
        // reads the base.
        ApiConfig::setBaseUrlOverride({});
    }

    void originDropsSlashAndApi()
    {
        // Both the slash at the end and the /api before it have to go, in that order, for the
        // origin to be bare.
        ApiConfig::setBaseUrlOverride("https://yurntesk.com/api/");
        QCOMPARE(ApiConfig::origin(), QStringLiteral("https://yurntesk.com"));
        ApiConfig::setBaseUrlOverride({});
    }

    void baseUrlSources()
    {
        Preferences prefs;
        Preferences::setInstance(&prefs);
        // The variable outranks the other sources, so one set in the developer's shell would hide
        // the default that is checked next.
        qunsetenv("YURNTESK_API_BASE");
        QCOMPARE(ApiConfig::baseUrl(), QString::fromLatin1(ApiConfig::kDefaultBaseUrl));
        // The sources are added from the weakest to the strongest: the built-in default, then the
        // preference, then the environment. The preference stays set while the variable is tested,
        // which proves the order.
        prefs.setString("yurntesk_api_base", "https://pref.example/api");
        QCOMPARE(ApiConfig::baseUrl(), QStringLiteral("https://pref.example/api"));
        qputenv("YURNTESK_API_BASE", "https://env.example/api");
        QCOMPARE(ApiConfig::baseUrl(), QStringLiteral("https://env.example/api"));
        qunsetenv("YURNTESK_API_BASE");
        // The preferences are a local object, so the global pointer must be cleared before the
        // function returns and leaves it dangling.
        Preferences::setInstance(nullptr);
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the code moc makes for it has to be included
// below, after the definition.
QTEST_MAIN(ApiClientTest)
#include "test_api_client.moc"
