#include "support/test_env.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "seed_scale.h"
#include "net/api_client.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_list_reader.h"
#include "net/http_transport.h"
#include "platform/errors.h"
#include "utils/json_extent.h"
#include "net/api_exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

using ConversationListReader::HeadScan;
using State = HeadScan::State;

// The long conversation list: the service's kept and streamed reply, its
// first entries read from the first bytes, and the client reading the rest.
class ListReplyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headFromEveryCut();
    void hostileBodies_data();
    void hostileBodies();
    void keptUntilChanged_data();
    void keptUntilChanged();
    void streamedReplyAndPeek();
    void headBeforeTheRestArrives();
    void peekedReplyIsCapped();
    void notModified();
    void longRepliesShareOneBuffer();
    void decodesFromBytes_data();
    void decodesFromBytes();
    void unusableTags_data();
    void unusableTags();
};

// moc reads no further: it misreads some of the JSON texts below.
#ifndef Q_MOC_RUN

namespace {
// A list reply with what trips a reader that follows the text by hand:
// quotes, backslashes, brackets and commas inside strings, escapes, nested
// lists in entries, and another top-level key (naming the list) first.
QByteArray trickyReply(int entries)
{
    QByteArray body = R"({"note":"a \"conversations\": [ key, in {text}","meta":{"conversations":[1,2]},)"
                      R"( "conversations" : [ )";
    for (int i = 1; i <= entries; ++i) {
        if (i > 1)
            body += " ,\n";
        body += R"({"id":)" + QByteArray::number(i) + R"(,"name":"Chat \\ \" ] } , [ \u005d )" + QByteArray::number(i)
                + R"(","users":[{"id":)" + QByteArray::number(1000 + i)
                + R"(,"name":"P\u00e9er"}],"tags":[[],[[]],{}]})";
    }
    body += "]}";
    return body;
}

QList<Conversation> wholeRead(const QByteArray &body, qsizetype count)
{
    const QJsonArray items = QJsonDocument::fromJson(body).object().value("conversations").toArray();
    return ConversationListReader::read(items).mid(0, count);
}

QByteArray listBody(DevService &server, const DevRequest &req)
{
    DevResponse r = server.conversationListReply(req);
    r.materialize();
    return r.body;
}
} // namespace

// Cut anywhere (inside a string, an escape, a key, between entries) the
// scan wants more, until the entries asked for and the comma after them
// are in; then it gives just those, as the whole reply reads them.
void ListReplyTest::headFromEveryCut()
{
    constexpr qsizetype kCount = 3;
    const QByteArray body = trickyReply(5);
    QVERIFY(QJsonDocument::fromJson(body).isObject());
    const QList<Conversation> expected = wholeRead(body, kCount);
    QCOMPARE(expected.size(), kCount);
    QCOMPARE(expected.at(0).name(), QStringLiteral("Chat \\ \" ] } , [ ] 1"));
    // Where the fourth entry may begin: the comma after the third.
    qsizetype third = 0;
    for (int i = 0; i < 3; ++i)
        third = body.indexOf(" ,\n", third + 1);
    const qsizetype needed = third + 2;
    for (qsizetype cut = 0; cut <= body.size(); ++cut) {
        HeadScan scan(kCount);
        const QByteArray part = body.left(cut);
        const State state = scan.feed(part);
        if (cut < needed) {
            QVERIFY2(state == State::More, qPrintable(QStringLiteral("cut at %1").arg(cut)));
            continue;
        }
        QVERIFY2(state == State::Found, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QCOMPARE(*scan.head(part), expected);
    }
    // Fed as it arrives, a few bytes at a time, it goes on where it stopped.
    for (int step : {1, 3, 7, 64}) {
        HeadScan scan(kCount);
        QByteArray soFar;
        State state = State::More;
        for (qsizetype at = 0; at < body.size() && state == State::More; at += step) {
            soFar += body.mid(at, step);
            state = scan.feed(soFar);
        }
        QCOMPARE(state, State::Found);
        QCOMPARE(*scan.head(soFar), expected);
    }
}

// Bodies that are not a long list, or not one this scan may trust: no
// head (the whole reply is read as usual), never a wrong one.
void ListReplyTest::hostileBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("readable");
    const QByteArray three = R"({"id":1},{"id":2},{"id":3},{"id":4})";
    QTest::newRow("not an object") << QByteArray("[" + three + "]") << int(State::None) << false;
    QTest::newRow("list is an object") << QByteArray(R"({"conversations":{"a":[)" + three + "]}}") << int(State::None)
                                       << false;
    QTest::newRow("list is null") << QByteArray(R"({"conversations":null,"x":[)" + three + "]}") << int(State::None)
                                  << false;
    QTest::newRow("no list") << QByteArray(R"({"data":[)" + three + "]}") << int(State::None) << false;
    QTest::newRow("escaped key") << QByteArray(R"({"conver\u0073ations":[)" + three + "]}") << int(State::None)
                                 << false;
    QTest::newRow("short list") << QByteArray(R"({"conversations":[{"id":1},{"id":2}]})") << int(State::None) << false;
    QTest::newRow("empty") << QByteArray() << int(State::More) << false;
    QTest::newRow("cut in an escape") << QByteArray(R"({"conversations":[{"id":1,"name":"a\)") << int(State::More)
                                      << false;
    // The head skips an entry the parser refuses, as the whole list does.
    QTest::newRow("bad entry") << QByteArray(R"({"conversations":[{"id":1,},{"id":2},{"id":3},{"id":4}]})")
                               << int(State::Found) << true;
    QTest::newRow("bad UTF-8 in an entry")
        << QByteArray("{\"conversations\":[{\"id\":1,\"name\":\"\xC3\x28\"},{\"id\":2},{\"id\":3},{}]}")
        << int(State::Found) << false;
    QTest::newRow("mismatched bracket") << QByteArray(R"({"conversations":[{"id":1]},{"id":2},{"id":3},{}]})")
                                        << int(State::None) << false;
    QTest::newRow("deep nesting") << QByteArray(R"({"conversations":[)") + QByteArray(5 * 1024 * 1024, '[')
                                  << int(State::None) << false;
    QTest::newRow("one huge entry") << QByteArray(R"({"conversations":[{"id":1,"name":")")
                                           + QByteArray(5 * 1024 * 1024, 'x') + R"("},{"id":2},{"id":3},{}]})"
                                    << int(State::None) << false;
    QTest::newRow("plain") << QByteArray(R"( {"conversations":[)" + three + "]}") << int(State::Found) << true;
}
void ListReplyTest::hostileBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(int, state);
    QFETCH(bool, readable);
    HeadScan scan(3);
    QCOMPARE(int(scan.feed(body)), state);
    const std::optional<QList<Conversation>> head = scan.head(body);
    QCOMPARE(head.has_value(), readable);
    if (readable) {
        const std::optional<QJsonDocument> whole = JsonExtent::parseSkippingItems(body);
        QVERIFY(whole);
        const QList<Conversation> list =
            ConversationListReader::read(whole->object().value(QStringLiteral("conversations")).toArray());
        QCOMPARE(*head, list.first(head->size()));
        QVERIFY(head->size() >= 2);
    }
}

// The service keeps a list reply until a request may have changed what
// it shows; a read changes nothing. Each write is followed by a reply
// built afresh, the same as one never kept.
void ListReplyTest::keptUntilChanged_data()
{
    QTest::addColumn<QString>("write");
    for (const char *w : {"peer sends", "viewer reads", "reaction", "presence ping", "peer renames", "block",
                          "clear history", "new group", "lock", "peer goes offline", "in-place edit"})
        QTest::newRow(w) << QString::fromLatin1(w);
}
void ListReplyTest::keptUntilChanged()
{
    QFETCH(QString, write);
    TestEnv env;
    DevService &server = env.server();
    server.seedDemo();
    server.cacheListReplies = true;
    auto now = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc());
    server.clock = [now] { return *now; };
    const qint64 alice = *server.userIdByLogin("alice");
    const qint64 bob = *server.userIdByLogin("bob");
    const qint64 bobChat = server.chat.privateChat(alice, bob);
    server.users[bob].lastSeen = now->addSecs(-30);
    ApiClient asAlice;
    asAlice.setTokenInMemory(server.issueToken(alice));
    ApiClient asBob;
    asBob.setTokenInMemory(server.issueToken(bob));
    const QString chatPath = QStringLiteral("/conversations/%1").arg(bobChat);

    await(asAlice.get(testRequests(), chatPath + "/messages"));
    const QJsonObject first = await(asAlice.get(testRequests(), "/conversations"));
    const quint64 built = server.listRepliesBuilt();
    await(asAlice.get(testRequests(), "/me"));
    await(asAlice.get(testRequests(), "/call/poll"));
    await(asAlice.get(testRequests(), chatPath + "/messages")); // read already: no marker moves
    QCOMPARE(await(asAlice.get(testRequests(), "/conversations")), first);
    QCOMPARE(server.listRepliesBuilt(), built);

    QJsonObject before = first;
    if (write == "peer sends") {
        await(asBob.post(testRequests(), chatPath + "/messages", QJsonObject{{"body", "hello again"}}));
    } else if (write == "viewer reads") {
        await(asBob.post(testRequests(), chatPath + "/messages", QJsonObject{{"body", "unread"}}));
        before = await(asAlice.get(testRequests(), "/conversations"));
        await(asAlice.get(testRequests(), chatPath + "/messages"));
    } else if (write == "reaction") {
        const qint64 last = server.chat.messages.value(bobChat).constLast().id;
        await(asBob.post(testRequests(), chatPath + QStringLiteral("/messages/%1/react").arg(last),
                         QJsonObject{{"emoji", "👍"}}));
    } else if (write == "presence ping") {
        *now = now->addSecs(1);
        await(asAlice.post(testRequests(), "/presence/ping"));
    } else if (write == "peer renames") {
        await(asBob.post(testRequests(), "/profile/account",
                         QJsonObject{{"username", "bobby"}, {"email", "bob@demo.test"}}));
    } else if (write == "block") {
        await(asAlice.post(testRequests(), QStringLiteral("/users/%1/block").arg(bob)));
    } else if (write == "clear history") {
        await(asAlice.post(testRequests(), chatPath + "/clear"));
    } else if (write == "new group") {
        await(asBob.post(testRequests(), "/groups", QJsonObject{{"name", "Hikers"}, {"user_ids", QJsonArray{alice}}}));
    } else if (write == "lock") {
        await(asAlice.post(testRequests(), "/profile/chat-lock-pin", QJsonObject{{"pin", "2468"}}));
        await(asAlice.post(testRequests(), chatPath + "/lock"));
    } else if (write == "peer goes offline") {
        *now = server.users[bob].lastSeen.addSecs(DevService::kOnlineSeconds);
    } else if (write == "in-place edit") {
        server.chat.conversations[bobChat].name = QStringLiteral("Renamed in place");
        server.chat.conversations[bobChat].type = QStringLiteral("group");
        server.listsChanged();
    }

    const quint64 builtBefore = server.listRepliesBuilt();
    const QJsonObject after = await(asAlice.get(testRequests(), "/conversations"));
    QVERIFY(after != before);
    QCOMPARE(server.listRepliesBuilt(), builtBefore + 1);
    server.cacheListReplies = false;
    QCOMPARE(await(asAlice.get(testRequests(), "/conversations")), after);
}

// Sent while it is made (chunked), the reply reads as one sent whole; a
// peek sees it grow and stops looking once it says so.
void ListReplyTest::streamedReplyAndPeek()
{
    TestEnv env;
    DevService &server = env.server();
    server.seedDemo();
    seedScale(server, 600, 0);
    const qint64 alice = *server.userIdByLogin("alice");
    ApiClient api;
    const QString token = server.issueToken(alice);
    api.setTokenInMemory(token);
    DevRequest req;
    req.userId = alice;
    req.headers.insert("authorization", "Bearer " + token.toUtf8());
    const QByteArray whole = listBody(server, req);

    QList<qsizetype> seen;
    const ApiClient::BodyPeek peek = [&seen](const QByteArray &soFar) {
        seen.append(soFar.size());
        return seen.size() < 2;
    };
    const std::optional<ApiClient::Body> body =
        await(api.getBodyIfChanged(testRequests(), "/conversations", std::nullopt, peek));
    QVERIFY(body);
    QCOMPARE(body->body, whole);
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen.at(0) < seen.at(1) && seen.at(1) <= whole.size());
    api.keepReply(*body);
    // The same bytes again: nothing to read.
    QVERIFY(!await(api.getBodyIfChanged(testRequests(), "/conversations", std::nullopt, peek)));
    // Read into the room given (a buffer of an earlier reply): its storage
    // holds the new body, whatever it held before.
    for (const bool peeked : {false, true}) {
        api.forgetLastReply("/conversations");
        QByteArray room;
        room.reserve(whole.size() + 4096);
        room.append("stale bytes");
        const char *storage = room.constData();
        seen.clear();
        const std::optional<ApiClient::Body> into = await(api.getBodyIfChanged(
            testRequests(), "/conversations", std::nullopt, peeked ? peek : ApiClient::BodyPeek(), std::move(room)));
        QVERIFY(into);
        QCOMPARE(into->body, whole);
        QCOMPARE(into->body.constData(), storage);
        QCOMPARE(seen.isEmpty(), !peeked);
    }
    // The connection serves the next request as usual.
    QCOMPARE(await(api.get(testRequests(), "/me")).value("user").toObject().value("id").toInteger(), alice);
    QCOMPARE(await(api.get(testRequests(), "/conversations")), QJsonDocument::fromJson(whole).object());
}

// The first screen goes up while the reply is still arriving: the
// service here sends the first entries and holds the rest back until
// the head is shown. A list shown already gets no head.
void ListReplyTest::headBeforeTheRestArrives()
{
    TestEnv env;
    QByteArray body = R"({"conversations":[)";
    for (int i = 1; i <= 400; ++i) {
        if (i > 1)
            body += ',';
        body += R"({"id":)" + QByteArray::number(i) + R"(,"name":"Chat )" + QByteArray::number(i)
                + R"(","type":"group","updated_at":"2026-12-01T10:00:00.000Z"})";
    }
    body += "]}";
    const qsizetype held = body.indexOf(R"({"id":60,)") + 5; // inside an entry
    QTcpServer service;
    QVERIFY(service.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> sockets;
    bool holdBack = true;
    connect(&service, &QTcpServer::newConnection, &service, [&] {
        QTcpSocket *s = service.nextPendingConnection();
        sockets.append(s);
        connect(s, &QTcpSocket::readyRead, s, [s, &body, &holdBack, held] {
            if (!s->readAll().contains("\r\n\r\n"))
                return;
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n" + (holdBack ? body.left(held) : body));
        });
    });
    ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(service.serverPort()));
    ApiClient api;
    api.setTokenInMemory(QStringLiteral("1|token"));
    ChatService chat(&api, &ChatLocalStore::instance());
    QSignalSpy heads(&chat, &ChatService::conversationsHeadRead);
    std::optional<QList<Conversation>> list;
    bool listDone = false;
    const auto load = [&]() -> QCoro::Task<void> {
        list = co_await chat.conversations(testRequests());
        listDone = true;
    };
    QCoro::Task<void> task = load();
    QVERIFY(heads.wait(10000));
    QVERIFY(!listDone);
    const auto head = heads.first().first().value<QList<Conversation>>();
    QCOMPARE(head.size(), ConversationListReader::kHeadItems);
    QCOMPARE(head.first().name(), QStringLiteral("Chat 1"));
    QCOMPARE(head.last().name(), QStringLiteral("Chat 40"));
    holdBack = false;
    sockets.first()->write(body.mid(held));
    QTRY_VERIFY_WITH_TIMEOUT(listDone, 10000);
    QCOMPARE(list->size(), 400);
    QCOMPARE(list->mid(0, head.size()), head);
    // A list shown: a new reply is read whole, with no head.
    body.replace("Chat 1\"", "Chat one\"");
    await(chat.conversations(testRequests()));
    QCOMPARE(heads.size(), 1);
    ApiConfig::setBaseUrlOverride(env.server().apiBase());
}

// A reply too big to take in is refused as one read whole is.
void ListReplyTest::peekedReplyIsCapped()
{
    TestEnv env;
    DevService &server = env.server();
    server.seedDemo();
    server.http().route("GET", "/api/huge", [](DevRequest &) {
        DevResponse r;
        r.body = "{\"x\":\"" + QByteArray(HttpTransport::kMaxBodyBytes, 'x') + "\"}";
        return r;
    });
    ApiClient api;
    const ApiClient::BodyPeek peek = [](const QByteArray &) { return true; };
    QVERIFY_THROWS_EXCEPTION(NetworkError, await(api.getBodyIfChanged(testRequests(), "/huge", std::nullopt, peek)));
}

// A tagged reply held: the poll carries its tag and the service answers
// "not modified" until the list changes.
// A long reply goes into the one buffer a long reply left, from its first
// byte; only a big buffer that nobody else holds is kept, and not in place
// of a bigger one.
void ListReplyTest::longRepliesShareOneBuffer()
{
    HttpTransport &transport = HttpTransport::instance();
    transport.dropSpare();
    const auto buffer = [](qsizetype capacity) {
        QByteArray b;
        b.reserve(capacity);
        b.append("old");
        return b;
    };
    const qsizetype big = qsizetype(HttpTransport::kSpareFromBytes);
    transport.keepSpare(buffer(big / 2));
    QVERIFY(transport.takeSpare().isNull());
    QByteArray held = buffer(big);
    const QByteArray other = held;
    transport.keepSpare(held);
    QVERIFY(transport.takeSpare().isNull());

    TestEnv env;
    DevService &server = env.server();
    server.seedDemo();
    seedScale(server, 1500, 0);
    const qint64 alice = *server.userIdByLogin("alice");
    ApiClient api;
    api.setTokenInMemory(server.issueToken(alice));
    QByteArray spare = buffer(4 * big);
    const char *storage = spare.constData();
    transport.keepSpare(std::move(spare));
    transport.keepSpare(buffer(2 * big)); // smaller: the bigger stays
    for (const bool peeked : {false, true}) {
        const ApiClient::BodyPeek peek = [](const QByteArray &) { return true; };
        std::optional<ApiClient::Body> body = await(api.getBodyIfChanged(
            testRequests(), "/conversations", std::nullopt, peeked ? peek : ApiClient::BodyPeek(), {}, true));
        QVERIFY(body);
        QVERIFY(body->body.size() > big);
        QVERIFY(body->body.startsWith("{"));
        QCOMPARE(body->body.constData(), storage);
        QVERIFY(transport.takeSpare().isNull());
        transport.keepSpare(std::exchange(body->body, QByteArray()));
    }
    // Not a long reply: the buffer stays where it is.
    QVERIFY(await(api.getBodyIfChanged(testRequests(), "/conversations", std::nullopt, {})));
    QCOMPARE(transport.takeSpare().constData(), storage);
}

void ListReplyTest::notModified()
{
    TestEnv env;
    DevService &server = env.server();
    server.seedDemo();
    server.cacheListReplies = true;
    const qint64 alice = *server.userIdByLogin("alice");
    const qint64 bob = *server.userIdByLogin("bob");
    ApiClient api;
    api.setTokenInMemory(server.issueToken(alice));
    const std::optional<QJsonObject> first = await(api.getIfChanged(testRequests(), "/conversations"));
    QVERIFY(first);
    // Kept now, and tagged: the same bytes again, with the tag.
    QVERIFY(!await(api.getIfChanged(testRequests(), "/conversations")));
    QVERIFY(server.http().requests().constLast().header("if-none-match").isEmpty());
    QVERIFY(!await(api.getIfChanged(testRequests(), "/conversations")));
    const QByteArray tag = server.http().requests().constLast().header("if-none-match");
    QVERIFY(tag.startsWith('"') && tag.endsWith('"'));
    QVERIFY(!await(api.getIfChanged(testRequests(), "/conversations")));

    server.chat.addMessage(server.chat.privateChat(alice, bob), bob, QStringLiteral("news"));
    server.listsChanged();
    const std::optional<QJsonObject> changed = await(api.getIfChanged(testRequests(), "/conversations"));
    QVERIFY(changed && *changed != *first);
    QCOMPARE(server.http().requests().constLast().header("if-none-match"), tag);
}

// A tag that could not go into a request header as it stands is never sent
// back; "not modified" to a request that named no tag is a failure.
void ListReplyTest::unusableTags_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<bool>("sentBack");
    QTest::newRow("plain") << QByteArray("\"v1\"") << true;
    QTest::newRow("weak") << QByteArray("W/\"v1\"") << true;
    QTest::newRow("control byte") << QByteArray("\"v\x01\"") << false;
    QTest::newRow("not ASCII") << QByteArray("\"v\xC3\xA9\"") << false;
    QTest::newRow("too long") << QByteArray("\"" + QByteArray(300, 'v') + "\"") << false;
}
void ListReplyTest::unusableTags()
{
    QFETCH(QByteArray, tag);
    QFETCH(bool, sentBack);
    TestEnv env;
    DevService &server = env.server();
    int status = 200;
    server.http().route("GET", "/api/tagged", [&tag, &status](DevRequest &) {
        DevResponse r =
            DevResponse::bytes(status == 304 ? QByteArray() : QByteArray(R"({"a":1})"), "application/json", status);
        r.extraHeaders.append({"ETag", tag});
        return r;
    });
    ApiClient api;
    QVERIFY(await(api.getIfChanged(testRequests(), "/tagged")));
    QVERIFY(!await(api.getIfChanged(testRequests(), "/tagged")));
    QCOMPARE(server.http().requests().constLast().header("if-none-match"), sentBack ? tag : QByteArray());
    status = 304;
    if (sentBack) {
        QVERIFY(!await(api.getIfChanged(testRequests(), "/tagged")));
    } else {
        QVERIFY_THROWS_EXCEPTION(ApiException, await(api.getIfChanged(testRequests(), "/tagged")));
    }
}

// A reply read straight from its bytes gives what the general reading
// gives: a character cut by the UTF-8 check's slices stays whole; a bad
// byte anywhere, a byte order mark or another charset go the general way.
void ListReplyTest::decodesFromBytes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("value"); // of "s"; empty: the reply fails
    const auto around = [](qsizetype at, const QByteArray &ch) -> QByteArray {
        const QByteArray head = "{\"s\":\"";
        return head + QByteArray(at - head.size() - 1, 'x') + ch + "\"}";
    };
    const QString xs = QString(64 * 1024 - 7, QLatin1Char('x'));
    QTest::newRow("2 bytes across a slice")
        << around(64 * 1024, "\xC3\xA9") << QByteArray("application/json") << xs + QStringLiteral("é");
    QTest::newRow("4 bytes across a slice")
        << around(64 * 1024 - 1, "\xF0\x9F\x99\x82") << QByteArray("application/json; charset=utf-8")
        << QString(64 * 1024 - 8, QLatin1Char('x')) + QStringLiteral("🙂");
    QTest::newRow("bad byte past a slice") << around(70000, "\xFF") << QByteArray("application/json") << QString();
    QTest::newRow("cut character at the end")
        << QByteArray("{\"s\":\"a\"}\xC3") << QByteArray("application/json") << QString();
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"s\":\"a\"}") << QByteArray("application/json")
                                     << QStringLiteral("a");
    QTest::newRow("latin-1") << QByteArray("{\"s\":\"\xE9\"}") << QByteArray("application/json; charset=iso-8859-1")
                             << QStringLiteral("é");
}
void ListReplyTest::decodesFromBytes()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, value);
    if (value.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(AppError, ApiClient::decodeReply(200, contentType, body));
        return;
    }
    QCOMPARE(ApiClient::decodeReply(200, contentType, body).value("s").toString(), value);
}

#endif

QTEST_GUILESS_MAIN(ListReplyTest)
#include "test_list_reply.moc"
