// The signalling client against the devserver: every "/call/" route, who may
// read and post a call's signals, the answer's three tries, and the ICE
// server list with its cache, its fallback and its ordering.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "config/pref_keys.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/calls/call_signaling_service.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

using std::chrono::milliseconds;

namespace {
// A text that does not parse becomes an empty object without any message, so a new literal should
// be checked with care.
QJsonObject obj(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).object();
}

// The SDP texts are mere markers. Offer and answer differ in both keys, so one sent in place of
// the other shows up in the body comparisons.
QJsonObject offerSdp()
{
    return QJsonObject{{"type", "offer"}, {"sdp", "v=0 offer"}};
}

QJsonObject answerSdp()
{
    return QJsonObject{{"type", "answer"}, {"sdp", "v=0 answer"}};
}

// JSON text written with single quotes.
QByteArray q(const char *text)
{
    // Unlike obj, this keeps raw bytes. The poll tests need that, because a QJsonObject cannot
    // hold a broken literal or a number such as 1e400.
    return QByteArray(text).replace('\'', '"');
}

// The order of the list is kept, so a comparison of the result checks order as well as content.
QList<qint64> idsOf(const QList<CallSignal> &signals)
{
    QList<qint64> out;
    for (const CallSignal &s : signals)
        out << s.id;
    return out;
}

QStringList typesOf(const QList<CallSignal> &signals)
{
    QStringList out;
    for (const CallSignal &s : signals)
        out << s.type;
    return out;
}

// "message #status" of an ApiException, "other" for any other failure.
template <typename F>
QString failureOf(F &&fn)
{
    // Handlers are tried from top to bottom. The general one for std::exception has to stay last,
    // or it would take whatever derives from it.
    try {
        fn();
    } catch (const ApiException &e) {
        // A 503 with the message "third" gives "third #503". Tests that care about the status
        // alone cut off the last part after a blank.
        return e.message() + QStringLiteral(" #%1").arg(e.statusCode());
    } catch (const CancelledError &) {
        return QStringLiteral("cancelled");
    } catch (const std::exception &e) {
        // Failures raised by the client itself, such as "Invalid call response" in
        // offerReplyShapes, come out with this prefix and so cannot be mistaken for a refusal by
        // the service.
        return QStringLiteral("other: ") + errorText(e);
    }
    return QStringLiteral("no failure");
}
} // namespace

// Alice and Bob in a one-to-one chat; Carol outside it, in a group with both.
struct CallFixture {
    // Members are built in the order written and destroyed in reverse, so the environment with its
    // server is there before the clients and outlives them.
    TestEnv env;
    qint64 alice = 0, bob = 0, carol = 0, chat = 0, group = 0;
    ApiClient aliceApi, bobApi, carolApi;
    // Each service keeps working through the client whose address it gets here, so the clients
    // must be declared before the services.
    CallSignalingService aliceCalls{&aliceApi}, bobCalls{&bobApi}, carolCalls{&carolApi};
    // A clock that stands still until a test adds to it, which lets iceServerCache pass 90 s
    // without waiting.
    milliseconds clock{1000000};

    CallFixture()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        carol = s.addUser("carol", "carol@demo.test", DevService::kDemoPassword, "Carol");
        // Carol is left out of this chat but is in the group below. That gives the tests two kinds
        // of refusal: a stranger to the chat, and a member who still may not join the call.
        chat = s.chat.addConversation({alice, bob});
        group = s.chat.addConversation({alice, bob, carol}, "group", "Trio");
        // Each client carries the token of its own user, so the devserver knows the three apart
        // although they run in one process.
        aliceApi.setTokenInMemory(s.issueToken(alice));
        bobApi.setTokenInMemory(s.issueToken(bob));
        carolApi.setTokenInMemory(s.issueToken(carol));
        // Just Alice's service runs on the fixed clock, so tests of the cache's age must go
        // through her. The lambda holds this, which means that the fixture must not be moved or
        // copied.
        aliceCalls.setClock([this] { return clock; });
    }
    DevHttpServer &http() { return env.server().http(); }
    // Gives the body of the latest POST to the path, or an empty object when there was none, so a
    // request that was not sent fails the comparison instead of crashing.
    QJsonObject lastBody(const QString &path)
    {
        const QList<DevRequest> reqs = http().requestsTo("POST", QStringLiteral("/api") + path);
        return reqs.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(reqs.last().body).object();
    }
    // Counts from the start of the fixture. Clearing faults does not reset it: iceServerCache goes
    // on from 3 to 5 after a clear.
    int iceServerRequests() { return int(http().requestsTo("GET", "/api/call/ice-servers").size()); }
    void setIceReply(const char *json)
    {
        // Old faults are cleared first, so the reply planted next is the one that answers.
        http().clearFaults();
        http().setFault("GET", "/api/call/ice-servers", DevFault::withStatus(200, QByteArray(json).replace('\'', '"')));
    }
};

class CallSignalingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void offerBody_data()
    {
        QTest::addColumn<QString>("callId"); // empty: none given
        QTest::addColumn<bool>("restart");
        QTest::newRow("first offer, service names the call") << QString() << false;
        QTest::newRow("first offer with our id") << QStringLiteral("3f1c-uuid") << false;
        QTest::newRow("restart offer") << QStringLiteral("3f1c-uuid") << true;
    }
    void offerBody()
    {
        QFETCH(QString, callId);
        QFETCH(bool, restart);
        CallFixture f;
        const std::optional<QString> given = callId.isEmpty() ? std::nullopt : std::optional<QString>(callId);
        // A restart refers to a call that is already under way, so the first offer is sent here.
        // lastBody then shows the second post, the one with the restart.
        if (restart)
            await(f.aliceCalls.sendOffer(testRequests(), given, f.chat, offerSdp(), true));
        const CallOfferResult r =
            await(f.aliceCalls.sendOffer(testRequests(), given, f.chat, offerSdp(), true, restart));

        // The whole body is compared, so a key that should be left out fails the test too. For the
        // first row that means exactly conversation_id, video and sdp, with neither an empty
        // call_id nor a false restart.
        QJsonObject expected{{"conversation_id", f.chat}, {"video", true}, {"sdp", offerSdp()}};
        if (given)
            expected.insert("call_id", callId);
        if (restart)
            expected.insert("restart", true);
        QCOMPARE(f.lastBody("/call/offer"), expected);

        // With no id given, the service has to supply one. The text "null" is excluded because
        // that is what CallSignal reads from a missing call id.
        if (given)
            QCOMPARE(r.callId, callId);
        else
            QVERIFY(!r.callId.isEmpty() && r.callId != QLatin1String("null"));
        QCOMPARE(r.signal.callId, r.callId);
        QCOMPARE(r.signal.type, QStringLiteral("offer"));
        QCOMPARE(r.signal.fromUserId, f.alice);
        QCOMPARE(r.signal.toUserId, f.bob);
        QCOMPARE(r.signal.video, true);
        QCOMPARE(r.signal.sdp(), std::optional<QJsonObject>(offerSdp()));
        QCOMPARE(CallOffer::isRestart(r.signal), restart);

        // The chat shows the call once, from the caller, whatever the offers
        // of it that followed.
        QStringList trace;
        // In the restart row two offers have been posted by now, and the trace must still have one
        // entry.
        for (const DevChatMessage &m : f.env.server().chat.messages.value(f.chat))
            trace << QStringLiteral("%1 %2 %3").arg(m.type).arg(m.userId).arg(m.body);
        QCOMPARE(trace, QStringList{QStringLiteral("call %1 Started a video call").arg(f.alice)});
    }

    void offerReplyShapes_data()
    {
        QTest::addColumn<QString>("given"); // empty: none
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("callId"); // empty: the offer fails
        // The signal has a call id of its own, different from the others in the table, so the
        // result tells which source was used.
        const QByteArray signal =
            R"("signal":{"id":5,"call_id":"sig-id","conversation_id":1,"from_user_id":1,"to_user_id":2,"type":"offer"})";
        const QByteArray signalNoId =
            R"("signal":{"id":5,"conversation_id":1,"from_user_id":1,"to_user_id":2,"type":"offer"})";
        // The reply's own call_id comes before the one in its signal: 77 is taken, turned into
        // text, and "sig-id" is ignored.
        QTest::newRow("numeric call id") << QString() << "{\"call_id\":77," + signal + "}" << QStringLiteral("77");
        // A missing call id never becomes the text "null".
        QTest::newRow("no call id keeps ours")
            << QStringLiteral("ours") << "{" + signal + "}" << QStringLiteral("ours");
        // The signal's id is the last resort. The row before shows that an id given by the caller
        // goes ahead of it.
        QTest::newRow("no call id, the signal's") << QString() << "{" + signal + "}" << QStringLiteral("sig-id");
        // CallSignal reads the missing id as "null", which must not be handed out as a call id, so
        // the offer fails.
        QTest::newRow("no call id anywhere") << QString() << "{" + signalNoId + "}" << QString();
        // A call id alone is not enough: a reply without a readable signal object fails the offer
        // even when the id matches ours.
        QTest::newRow("no signal") << QStringLiteral("ours") << QByteArray(R"({"call_id":"ours"})") << QString();
        QTest::newRow("signal not an object") << QStringLiteral("ours") << QByteArray(R"({"signal":"x"})") << QString();
    }
    void offerReplyShapes()
    {
        QFETCH(QString, given);
        QFETCH(QByteArray, reply);
        QFETCH(QString, callId);
        CallFixture f;
        f.http().setFault("POST", "/api/call/offer", DevFault::withStatus(200, reply));
        const std::optional<QString> id = given.isEmpty() ? std::nullopt : std::optional<QString>(given);
        std::optional<CallOfferResult> r;
        // The result is stored from inside the lambda, so r stays empty when the call throws.
        const QString failure =
            failureOf([&] { r = await(f.aliceCalls.sendOffer(testRequests(), id, f.chat, offerSdp(), false)); });
        // The return is needed: after a failure r holds nothing, and the comparison at the end
        // would dereference an empty optional.
        if (callId.isEmpty()) {
            QCOMPARE(failure, QStringLiteral("other: Invalid call response"));
            return;
        }
        QCOMPARE(failure, QStringLiteral("no failure"));
        QCOMPARE(r->callId, callId);
    }

    // One call is followed from offer to end. The steps build on each other: the ids of earlier
    // replies serve as cursors for later polls, so a signal added in the middle changes the lists
    // expected further down.
    void signalsReachOnlyTheOtherParty()
    {
        CallFixture f;
        const CallOfferResult offer =
            await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-a"), f.chat, offerSdp(), false));

        // Bob's incoming-call poll sees the offer and the service holds it for him.
        CallPollResult bobs = await(f.bobCalls.poll(testRequests(), 0));
        QCOMPARE(typesOf(bobs.signals), QStringList{"offer"});
        QCOMPARE(bobs.signals[0].fromUserName, std::optional<QString>("Alice"));
        QVERIFY(bobs.signals[0].createdAt.has_value());
        // The offer is the one signal so far, so its id is both the cursor and the id of the
        // pending offer.
        QCOMPARE(bobs.lastId, offer.signal.id);
        QCOMPARE(bobs.pendingOffer ? bobs.pendingOffer->id : 0, offer.signal.id);
        QCOMPARE(await(f.bobCalls.fetchPending(testRequests()))->callId, QStringLiteral("call-a"));
        // The log's last entry is the request just made. It has to be copied before the next call,
        // which adds an entry of its own.
        const DevRequest pendingReq = f.http().requests().constLast();
        QVERIFY(pendingReq.rawQuery.isEmpty());
        // Alice sent it; it is not hers to read.
        QVERIFY(await(f.aliceCalls.poll(testRequests(), 0)).signals.isEmpty());

        // Bob's answer also settles the offer: the pending fetch a few lines below must find
        // nothing any more.
        const CallSignal answer = await(f.bobCalls.sendAnswer(testRequests(), "call-a", f.chat, answerSdp(), false));
        // The extra parentheses around the object are needed, because the preprocessor would take
        // the commas inside the braces for further arguments of QCOMPARE.
        QCOMPARE(
            f.lastBody("/call/answer"),
            (QJsonObject{{"conversation_id", f.chat}, {"call_id", "call-a"}, {"video", false}, {"sdp", answerSdp()}}));
        QCOMPARE(answer.type, QStringLiteral("answer"));
        // Ids grow with the order of sending, which is what makes "after this id" work as a poll
        // cursor.
        QVERIFY(answer.id > offer.signal.id);
        QVERIFY(!await(f.bobCalls.fetchPending(testRequests())).has_value());

        // The same object is compared again when Alice polls, so it proves that a candidate passes
        // through the service unchanged.
        const QJsonObject candidate{
            {"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
        await(f.bobCalls.sendIce(testRequests(), "call-a", candidate, f.chat));
        QCOMPARE(f.lastBody("/call/ice"),
                 (QJsonObject{{"conversation_id", f.chat}, {"call_id", "call-a"}, {"candidate", candidate}}));
        await(f.bobCalls.sendPing(testRequests(), "call-a", f.chat));
        QCOMPARE(f.lastBody("/call/ping"), (QJsonObject{{"conversation_id", f.chat}, {"call_id", "call-a"}}));
        await(f.bobCalls.sendScreenShare(testRequests(), true, "call-a", f.chat));
        // The caller passes just the active flag; the client adds "desktop" by itself.
        QCOMPARE(
            f.lastBody("/call/screen"),
            (QJsonObject{{"conversation_id", f.chat}, {"call_id", "call-a"}, {"active", true}, {"desktop", true}}));

        // Alice's call poll, with the conversation: Bob's signals in order.
        const CallPollResult alices = await(f.aliceCalls.poll(testRequests(), offer.signal.id, f.chat));
        // The conversation must appear in the query, since it decides on the service's side which
        // signals a poll returns.
        const DevRequest pollReq = f.http().requests().constLast();
        QCOMPARE(pollReq.queryValue("after_id"), QString::number(offer.signal.id));
        QCOMPARE(pollReq.queryValue("conversation_id"), QString::number(f.chat));
        QCOMPARE(typesOf(alices.signals), (QStringList{"answer", "ice", "ping", "screen"}));
        const QList<qint64> ids = idsOf(alices.signals);
        // Strictly growing ids mean that no signal is delivered twice and that the last id is the
        // highest, so it can serve as the next cursor.
        for (qsizetype i = 1; i < ids.size(); ++i)
            QVERIFY(ids[i] > ids[i - 1]);
        QCOMPARE(alices.lastId, ids.last());
        QCOMPARE(alices.signals[1].candidate(), std::optional<QJsonObject>(candidate));
        // Just the state of the screen share is in the payload. The call and conversation ids that
        // were posted with it are members of the signal.
        QCOMPARE(alices.signals[3].payload, (QJsonObject{{"active", true}, {"desktop", true}}));
        // Nothing new after the cursor.
        QVERIFY(await(f.aliceCalls.poll(testRequests(), alices.lastId, f.chat)).signals.isEmpty());

        // Carol is in neither the call nor the chat.
        QCOMPARE(failureOf([&] {
                     await(f.carolCalls.sendIce(testRequests(), "call-a", candidate, f.chat));
                 }).section(' ', -1),
                 QStringLiteral("#403"));
        // section(' ', -1) takes the part after the last blank, here "#403". The wording of the
        // service's message is thus not part of the test.
        QCOMPARE(
            failureOf([&] { await(f.carolCalls.endCall(testRequests(), "call-a", f.chat, "ended")); }).section(' ', -1),
            QStringLiteral("#403"));
        QCOMPARE(failureOf([&] {
                     await(f.carolCalls.sendAnswer(testRequests(), "call-a", f.chat, answerSdp(), false));
                 }).section(' ', -1),
                 QStringLiteral("#403"));
        // Naming the conversation makes the service check membership, so this poll is refused. The
        // poll without one, further down, succeeds and is merely empty.
        QCOMPARE(failureOf([&] { await(f.carolCalls.poll(testRequests(), 0, f.chat)); }).section(' ', -1),
                 QStringLiteral("#403"));
        QCOMPARE(failureOf([&] {
                     await(f.carolCalls.sendOffer(testRequests(), QStringLiteral("call-a"), f.chat, offerSdp(), false));
                 }).section(' ', -1),
                 QStringLiteral("#403"));
        QVERIFY(await(f.carolCalls.poll(testRequests(), 0)).signals.isEmpty());
        // A group's members can share a chat with both parties and still not join.
        QCOMPARE(failureOf([&] {
                     // Carol belongs to the group, so this is not the 403 of a stranger. The offer
                     // itself is rejected with 422.
                     await(
                         f.carolCalls.sendOffer(testRequests(), QStringLiteral("call-a"), f.group, offerSdp(), false));
                 }).section(' ', -1),
                 QStringLiteral("#422"));

        await(f.aliceCalls.endCall(testRequests(), "call-a", f.chat, "declined"));
        QCOMPARE(f.lastBody("/call/end"),
                 (QJsonObject{{"conversation_id", f.chat}, {"call_id", "call-a"}, {"reason", "declined"}}));
        // Bob polls from the id of the offer. His own answer, candidate, ping and screen signals
        // are newer than that but addressed to Alice, so the end alone comes back.
        const CallPollResult ended = await(f.bobCalls.poll(testRequests(), bobs.lastId, f.chat));
        QCOMPARE(typesOf(ended.signals), QStringList{"end"});
        QCOMPARE(ended.signals[0].payload.value("reason").toString(), QStringLiteral("declined"));
        QVERIFY(!ended.pendingOffer);
        // The devserver's own record is examined here, because the polls show just what each user
        // may read, not what was stored.
        const DevCall *call = f.env.server().calls.findCall("call-a");
        QVERIFY(call && call->ended);
        QCOMPARE(call->endReason, QStringLiteral("declined"));
        // Carol's refused attempts must leave nothing behind: each stored signal of the call is
        // addressed to Alice or Bob.
        for (const DevCallSignal &s : f.env.server().calls.signalsOf("call-a"))
            QVERIFY(s.toUserId == f.alice || s.toUserId == f.bob);
    }

    // The devserver's two rules for a poll without a conversation: every
    // signal of the user, or only offers and ends; a poll of the
    // conversation gives all of its signals under either.
    void devserverUnscopedPollRules_data()
    {
        QTest::addColumn<int>("rule");
        QTest::addColumn<QStringList>("unscoped");
        const QStringList all{"offer", "ice", "ping", "screen", "end"};
        QTest::newRow("every signal") << int(DevCallState::UnscopedPoll::Everything) << all;
        QTest::newRow("offers and ends") << int(DevCallState::UnscopedPoll::OffersAndEnds)
                                         << QStringList{"offer", "end"};
    }
    void devserverUnscopedPollRules()
    {
        QFETCH(int, rule);
        QFETCH(QStringList, unscoped);
        CallFixture f;
        // The table carries the rule as an int, and it is turned back into the enum here. It must
        // be set before Bob's first poll.
        f.env.server().calls.unscopedPoll = DevCallState::UnscopedPoll(rule);
        // Alice sends everything in this test, so the five signals are all addressed to Bob and
        // the rule alone decides which of them he gets.
        await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-a"), f.chat, offerSdp(), false));
        const QJsonObject candidate{
            {"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
        await(f.aliceCalls.sendIce(testRequests(), "call-a", candidate, f.chat));
        await(f.aliceCalls.sendPing(testRequests(), "call-a", f.chat));
        await(f.aliceCalls.sendScreenShare(testRequests(), true, "call-a", f.chat));
        await(f.aliceCalls.endCall(testRequests(), "call-a", f.chat, "ended"));

        const CallPollResult bobs = await(f.bobCalls.poll(testRequests(), 0));
        QCOMPARE(typesOf(bobs.signals), unscoped);
        // The end comes last under both rules. The cursor therefore passes the candidate, ping and
        // screen signals too, even where the poll left them out.
        QCOMPARE(bobs.lastId, bobs.signals.last().id);
        const CallPollResult ofTheChat = await(f.bobCalls.poll(testRequests(), 0, f.chat));
        QCOMPARE(typesOf(ofTheChat.signals), (QStringList{"offer", "ice", "ping", "screen", "end"}));
    }

    void pollSkipsAMalformedSignal()
    {
        CallFixture f;
        DevService &s = f.env.server();
        await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-b"), f.chat, offerSdp(), false));
        // The planted item lacks the conversation and user ids that CallSignal requires. Its id is
        // kept to prove where it sits among the good signals.
        const qint64 bad = s.calls.plantRaw(f.bob, f.chat, obj("{'type':'ice','call_id':'call-b'}"));
        // The second offer is a restart of the same call. It gives the poll a good signal after
        // the bad one.
        const CallOfferResult restart =
            await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-b"), f.chat, offerSdp(), false, true));

        const CallPollResult r = await(f.bobCalls.poll(testRequests(), 0, f.chat));
        QCOMPARE(r.signals.size(), 2);
        QCOMPARE(r.skipped, 1);
        // The bad id lies between the two good ones, so reading did not stop at the failure.
        QVERIFY(r.signals[0].id < bad && bad < r.signals[1].id);
        QCOMPARE(r.lastId, restart.signal.id);

        // A bad item last in the reply is passed as well, and polling goes on.
        const qint64 badLast = s.calls.plantRaw(f.bob, f.chat, obj("{'type':7}"), true);
        // The reply holds nothing but the bad item. If the cursor stayed at r.lastId, each
        // following poll would receive that item again.
        const CallPollResult next = await(f.bobCalls.poll(testRequests(), r.lastId, f.chat));
        QVERIFY(next.signals.isEmpty());
        QCOMPARE(next.lastId, badLast);
        // A later signal must still arrive from the new cursor, which shows that the cursor did
        // not jump too far.
        await(f.aliceCalls.endCall(testRequests(), "call-b", f.chat, "ended"));
        const CallPollResult after = await(f.bobCalls.poll(testRequests(), next.lastId, f.chat));
        QCOMPARE(typesOf(after.signals), QStringList{"end"});
    }

    // Signals the JSON parser refuses (a number past its range, a broken
    // literal) among good ones: each is skipped, the others are read and the
    // cursor is the reply's. Read signal by signal, and parsed whole (the
    // list under an escaped key), by both polls.
    void pollSkipsUnparsableSignals_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("idle");
        for (const char *key : {"signals", "signal\\u0073"}) {
            QTest::addRow("%s, call poll", key) << QByteArray(key) << false;
            QTest::addRow("%s, idle poll", key) << QByteArray(key) << true;
        }
    }
    void pollSkipsUnparsableSignals()
    {
        QFETCH(QByteArray, key);
        QFETCH(bool, idle);
        CallFixture f;
        // The closing quote of the type is added by hand, since q leaves it open. Whatever is
        // passed as extra follows before the brace and has to begin with its own comma.
        const auto signal = [&f](int id, const QByteArray &type, const QByteArray &extra = {}) -> QByteArray {
            return QByteArray(q("{'id':")) + QByteArray::number(id) + q(",'call_id':'c','conversation_id':")
                   + QByteArray::number(f.chat) + q(",'from_user_id':") + QByteArray::number(f.alice)
                   + q(",'to_user_id':") + QByteArray::number(f.bob) + q(",'type':'") + type + '"' + extra + '}';
        };
        // A double ends near 1.8e308, so 1e400 and -1E999 are out of range. That spoils 12, the
        // item with the huge id and 13, while "tru" is no JSON value at all. What remains is 11,
        // 14 and 15.
        const QByteArray items = signal(11, "offer") + ',' + signal(12, "ice", q(",'payload':{'a':1e400}")) + ','
                                 + q("{'id':1e400,'type':'end'},tru,") + signal(13, "ice", q(",'video':-1E999")) + ','
                                 + signal(14, "ping") + ',' + signal(15, "end");
        // The last_id of 20 is higher than the ids of the items, so a cursor of 20 can come from
        // the reply alone.
        const QByteArray body = q("{'last_id':20,'") + key + q("':[") + items + "]}";
        // once() limits the planted reply to a single request.
        f.http().setFault("GET", "/api/call/poll", DevFault::withStatus(200, body).once());
        // pollIfChanged gives no value for an unchanged reply. Here that would be wrong, and the
        // empty result put in its place makes the comparisons fail instead of dereferencing
        // nothing.
        const CallPollResult r = idle ? await(f.bobCalls.pollIfChanged(testRequests(), 0)).value_or(CallPollResult{})
                                      : await(f.bobCalls.poll(testRequests(), 0, f.chat));
        QCOMPARE(idsOf(r.signals), (QList<qint64>{11, 14, 15}));
        QCOMPARE(r.lastId, 20);
    }

    // Thousands of candidates in one reply: the first kMaxIceSignals are
    // read, the rest passed over with their ids, and those are never parsed
    // where the reply is read signal by signal. The candidates past the cap
    // are planted so that parsing would refuse them (a number out of range):
    // parsed, they would be dropped, not passed over. Signals of other kinds
    // among them are all read.
    void candidatesPastTheCapAreNotParsed_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("idle");
        QTest::addColumn<int>("passedOver");
        // Of 10000 candidates 9800 are passed over, which leaves the 200 that are read. A change
        // to kMaxIceSignals therefore needs a change to these numbers.
        QTest::newRow("call poll") << QByteArray("signals") << false << 9800;
        QTest::newRow("idle poll") << QByteArray("signals") << true << 9800;
        // Parsed whole, the planted ones are refused and dropped.
        QTest::newRow("parsed whole") << QByteArray("signal\\u0073") << false << 0;
    }
    void candidatesPastTheCapAreNotParsed()
    {
        QFETCH(QByteArray, key);
        QFETCH(bool, idle);
        QFETCH(int, passedOver);
        CallFixture f;
        constexpr int kCandidates = 10000;
        QByteArray items;
        // The keys shared by all the items. The text begins with a comma because it follows the
        // id.
        const QByteArray head = q(",'call_id':'c','conversation_id':") + QByteArray::number(f.chat)
                                + q(",'from_user_id':") + QByteArray::number(f.alice) + q(",'to_user_id':")
                                + QByteArray::number(f.bob);
        for (int i = 1; i <= kCandidates; ++i) {
            // Candidates up to the cap get the valid index 0. Those behind it get 1e400, so an
            // attempt to parse one would show as a lower iceUnread.
            const QByteArray index = i <= CallPollResult::kMaxIceSignals ? "0" : "1e400";
            items += q("{'id':") + QByteArray::number(i) + head + q(",'type':'ice','payload':{'candidate':")
                     + q("{'candidate':'candidate:") + QByteArray::number(i)
                     + q(" 1 udp 1 10.0.0.1 9 typ host','sdpMid':'0','sdpMLineIndex':") + index + "}}},";
            // This adds a ping after candidates 2500, 5000, 7500 and 10000, with ids 12500 to
            // 20000. All four lie behind the cap, so they prove that reading goes on after it.
            if (i % 2500 == 0)
                items += q("{'id':") + QByteArray::number(kCandidates + i) + head + q(",'type':'ping'},");
        }
        // The last item goes without a trailing comma, which closes the list properly.
        items += q("{'id':20001") + head + q(",'type':'end'}");
        // The body has no last_id, so the cursor can come just from candidates passed over: the
        // highest is 10000. The ping and end ids above that do not raise it, and when the planted
        // ones are dropped it stays 0.
        const QByteArray body = "{\"" + key + "\":[" + items + "]}";
        f.http().setFault("GET", "/api/call/poll", DevFault::withStatus(200, body).once());
        const CallPollResult r = idle ? await(f.bobCalls.pollIfChanged(testRequests(), 0)).value_or(CallPollResult{})
                                      : await(f.bobCalls.poll(testRequests(), 0, f.chat));
        // Neighbours of the same type are folded into one entry. The four pings become neighbours
        // because the candidates between them are not read, so the result is ice, ping, end.
        QStringList kinds;
        for (const CallSignal &s : r.signals) {
            if (kinds.isEmpty() || kinds.last() != s.type)
                kinds << s.type;
        }
        QCOMPARE(kinds, (QStringList{"ice", "ping", "end"}));
        // 200 candidates, four pings and the end make 205 signals.
        QCOMPARE(r.signals.size(), CallPollResult::kMaxIceSignals + 4 + 1);
        // The default of -1 tells a missing index from the real value 0.
        QCOMPARE(r.signals.first().candidate()->value("sdpMLineIndex").toInt(-1), 0);
        QCOMPARE(r.iceUnread, passedOver);
        // The cursor moves past the ones passed over.
        QCOMPARE(r.lastId, passedOver > 0 ? kCandidates : 0);
    }

    // The idle poll reads a reply only when it differs from the last one at
    // the same cursor; a forgotten or moved cursor reads it again.
    void idlePollSkipsAnUnchangedReply()
    {
        CallFixture f;
        const CallOfferResult offer =
            await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-a"), f.chat, offerSdp(), false));
        // There is no earlier reply to compare with, so the first poll has to be read.
        const std::optional<CallPollResult> first = await(f.bobCalls.pollIfChanged(testRequests(), 0));
        QVERIFY(first.has_value());
        QCOMPARE(idsOf(first->signals), QList<qint64>{offer.signal.id});
        // No value means "same reply as before", which differs from a reply with an empty list. A
        // caller must not take it for the loss of the signals it already has.
        QVERIFY(!await(f.bobCalls.pollIfChanged(testRequests(), 0)).has_value());
        // After this call the same reply at the same cursor is read in full once more, which a
        // caller needs when it has not used the last result.
        f.bobCalls.forgetLastPoll();
        QCOMPARE(await(f.bobCalls.pollIfChanged(testRequests(), 0)).value_or(CallPollResult{}).lastId, offer.signal.id);

        // A new signal changes the reply at the same cursor.
        await(f.aliceCalls.endCall(testRequests(), "call-a", f.chat, "ended"));
        // The cursor is still 0, so the reply repeats the offer and adds the end. A changed reply
        // is given whole, not as a difference.
        const std::optional<CallPollResult> changed = await(f.bobCalls.pollIfChanged(testRequests(), 0));
        QVERIFY(changed.has_value());
        QCOMPARE(typesOf(changed->signals), (QStringList{"offer", "end"}));
        // Another cursor is another reply; back at the first, it is read again.
        QVERIFY(await(f.bobCalls.pollIfChanged(testRequests(), changed->lastId)).has_value());
        // The memory has moved to the new cursor along with the poll, so an unchanged reply is
        // recognised there as well.
        QVERIFY(!await(f.bobCalls.pollIfChanged(testRequests(), changed->lastId)).has_value());
        QVERIFY(await(f.bobCalls.pollIfChanged(testRequests(), 0)).has_value());
    }

    void fetchPendingNeverFails_data()
    {
        // The number is an index into the array of faults in the test, so both must be kept in the
        // same order.
        QTest::addColumn<int>("fault"); // 0 refused, 1 malformed body, 2 dropped, 3 odd reply
        QTest::newRow("refused") << 0;
        QTest::newRow("malformed body") << 1;
        QTest::newRow("dropped") << 2;
        QTest::newRow("pending offer unreadable") << 3;
    }
    void fetchPendingNeverFails()
    {
        QFETCH(int, fault);
        CallFixture f;
        f.bobApi.setLimits(quickLimits(2000, 2000));
        // A real offer is waiting for Bob, so an empty result can be due to the fault alone and
        // not to there being nothing to fetch.
        await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-c"), f.chat, offerSdp(), false));
        const DevFault faults[] = {DevFault::withStatus(500), DevFault::malformed(), DevFault::drop(),
                                   DevFault::withStatus(200, R"({"pending_offer":{"id":"x"}})")};
        f.http().setFault("GET", "/api/call/pending", faults[fault]);
        // An exception would fail the test here. Whatever goes wrong, the fetch has to report it
        // as "no pending offer".
        QVERIFY(!await(f.bobCalls.fetchPending(testRequests())).has_value());
    }

    void answerTries_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("minPauseMs");
        QTest::newRow("first try") << 0 << "answer" << 0;
        // Three tries have two pauses between them, and these must add up to at least 240 ms. The
        // row with three failures has the same minimum.
        QTest::newRow("two failures, then the answer") << 2 << "answer" << 240;
        // The caller sees the failure of the last try, not of the first.
        QTest::newRow("three failures raise the third") << 3 << "third #503" << 240;
    }
    void answerTries()
    {
        QFETCH(int, failures);
        QFETCH(QString, outcome);
        QFETCH(int, minPauseMs);
        CallFixture f;
        await(f.aliceCalls.sendOffer(testRequests(), QStringLiteral("call-d"), f.chat, offerSdp(), true));
        const char *messages[] = {R"({"message":"first"})", R"({"message":"second"})", R"({"message":"third"})"};
        // Each fault serves one request, in the order planted. With two of them the third try
        // reaches the devserver itself and gets a real answer.
        for (int i = 0; i < failures; ++i)
            f.http().setFault("POST", "/api/call/answer", DevFault::withStatus(503, messages[i]).once());
        QElapsedTimer clock;
        clock.start();
        std::optional<CallSignal> answer;
        const QString failure = failureOf(
            [&] { answer = await(f.bobCalls.sendAnswer(testRequests(), "call-d", f.chat, answerSdp(), true)); });
        // Just the lower limit is checked, so a slow machine does not fail the test.
        QVERIFY(clock.elapsed() >= minPauseMs);
        // No failure takes one try, two take three, and three take three as well: min(3 + 1, 3).
        QCOMPARE(f.http().requestsTo("POST", "/api/call/answer").size(), std::min(failures + 1, 3));
        if (outcome != QLatin1String("answer")) {
            QCOMPARE(failure, outcome);
            return;
        }
        QCOMPARE(failure, QStringLiteral("no failure"));
        QVERIFY(answer->id > 0);
        QCOMPARE(answer->type, QStringLiteral("answer"));
        // The offer and one answer. The failed tries must not have stored anything at the service.
        QCOMPARE(f.env.server().calls.signalsOf("call-d").size(), 2);
    }

    // A request ends with its owner: a hung poll or post is closed at the
    // service, and an answer between tries sends no further try.
    void requestsEndWithTheirOwner_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("poll") << "poll";
        QTest::newRow("idle poll") << "idle poll";
        QTest::newRow("ice") << "ice";
        QTest::newRow("answer between tries") << "answer";
    }
    void requestsEndWithTheirOwner()
    {
        QFETCH(QString, what);
        CallFixture f;
        const bool answer = what == QLatin1String("answer");
        // Both kinds of poll are GET requests to the same path; the other two cases are posts.
        const QByteArray method = what.contains(QLatin1String("poll")) ? "GET" : "POST";
        const QString path = what.contains(QLatin1String("poll")) ? "/api/call/poll"
                             : answer                             ? "/api/call/answer"
                                                                  : "/api/call/ice";
        // The answer gets a refusal instead of a hang, because its case is the pause after a
        // failed try. The fault is not limited to one request, so a further try would be refused
        // and logged too.
        f.http().setFault(method, path, answer ? DevFault::withStatus(500) : DevFault::hang());
        auto calls = std::make_unique<CallSignalingService>(&f.bobApi);
        // The owner is held by pointer so that the test can destroy it at a chosen moment while
        // the service lives on.
        auto owner = std::make_unique<RequestScope>();
        // The arguments are kept as locals of the test, so they outlive the suspended request in
        // whatever way it holds them.
        const QString callId = QStringLiteral("c1");
        const QJsonObject sdp = answerSdp();
        const QJsonObject candidate{{"candidate", "x"}};
        // The four calls return different task types, and the wrappers turn them into one. The
        // inner task is passed as a parameter, which moves into the coroutine's frame. A capture
        // would be gone with the temporary lambda at the end of the statement.
        const auto start = [&]() -> QCoro::Task<void> {
            if (what == QLatin1String("poll"))
                return [](QCoro::Task<CallPollResult> t) -> QCoro::Task<void> {
                    co_await std::move(t);
                }(calls->poll(*owner, 0));
            if (what == QLatin1String("idle poll"))
                return [](QCoro::Task<std::optional<CallPollResult>> t) -> QCoro::Task<void> {
                    co_await std::move(t);
                }(calls->pollIfChanged(*owner, 0));
            if (answer)
                return [](QCoro::Task<CallSignal> t) -> QCoro::Task<void> {
                    co_await std::move(t);
                }(calls->sendAnswer(*owner, callId, f.chat, sdp, false));
            return calls->sendIce(*owner, callId, candidate, f.chat);
        };
        // A QCoro task starts running at once, so the request is on its way before anything awaits
        // it.
        auto task = start();
        // Watched closely: the owner goes while its first answer try is
        // under way or in the pause after it, never after a second try.
        QElapsedTimer waited;
        waited.start();
        // The loop handles events in slices of up to 5 ms and gives up after 2 s, in which case
        // the count below fails.
        while (f.http().requestsTo(method, path).isEmpty() && waited.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCOMPARE(f.http().requestsTo(method, path).size(), 1);
        // From here on the request has no owner. Awaiting its task must end with the cancellation
        // and not hang.
        owner.reset();
        QCOMPARE(failureOf([&] { await(std::move(task)); }), QStringLiteral("cancelled"));
        // The answer's request has been given its 500, so there may be no open connection left to
        // be closed. The hanging ones must be seen as abandoned by the server.
        if (!answer)
            QTRY_COMPARE_WITH_TIMEOUT(f.http().abandonedRequests(), quint64(1), 3000);
        // Waiting twice the length of the second pause leaves time for a further try to appear in
        // the log, if one were still going to be sent.
        QTest::qWait(int(CallSignalingService::kAnswerPauses[1].count()) * 2);
        QCOMPARE(f.http().requestsTo(method, path).size(), 1);
    }

    // The service accepted the answer but sent no signal back. The client then builds one from
    // what it had posted, with 0 for the ids that it cannot know.
    void answerWithoutSignalIsLocal()
    {
        CallFixture f;
        f.http().setFault("POST", "/api/call/answer", DevFault::withStatus(200, R"({"ok":true})"));
        const CallSignal answer = await(f.bobCalls.sendAnswer(testRequests(), "call-e", f.chat, answerSdp(), true));
        QCOMPARE(answer.id, qint64(0));
        QCOMPARE(answer.callId, QStringLiteral("call-e"));
        QCOMPARE(answer.conversationId, f.chat);
        QCOMPARE(answer.fromUserId, qint64(0));
        QCOMPARE(answer.toUserId, qint64(0));
        QCOMPARE(answer.type, QStringLiteral("answer"));
        QCOMPARE(answer.video, true);
        // The SDP sits under the key "sdp", as in a signal from the service, so sdp() works on the
        // local one too.
        QCOMPARE(answer.payload, (QJsonObject{{"sdp", answerSdp()}}));
        QVERIFY(!answer.fromUserName && !answer.createdAt);
        // A successful reply without a signal does not count as a failed try, so the answer is
        // posted once.
        QCOMPARE(f.http().requestsTo("POST", "/api/call/answer").size(), 1);
    }

    void flatten_data()
    {
        QTest::addColumn<QJsonArray>("servers");
        QTest::addColumn<QJsonArray>("flat");
        const QJsonObject creds{{"username", "u"}, {"credential", "p"}};
        // Builds the expected entry for one address. Each URL of a group becomes an entry of its
        // own that repeats the group's credentials.
        auto with = [&](const char *url) {
            QJsonObject o = creds;
            o.insert("urls", url);
            return o;
        };
        // The input is in the reverse of the wanted order. The scheme is recognised in capitals
        // too, but the URL is kept as written. The credentials are copied to the STUN entry as
        // well, while credentialType is dropped.
        QTest::newRow("TURN UDP, TCP, TURNS, then STUN")
            << QJsonArray{obj(
                   "{'urls':['stun:s.example:3478','turns:t.example:5349','turn:t.example:3478?transport=tcp',"
                   "'TURN:T.EXAMPLE:3478'],'username':'u','credential':'p','credentialType':'password'}")}
            << QJsonArray{with("TURN:T.EXAMPLE:3478"), with("turn:t.example:3478?transport=tcp"),
                          with("turns:t.example:5349"), with("stun:s.example:3478")};
        // The older key "url" is accepted and comes out as "urls", with the blanks around it cut
        // off.
        QTest::newRow("url alone, trimmed")
            << QJsonArray{obj("{'url':'  stun:a.example:1  '}")} << QJsonArray{obj("{'urls':'stun:a.example:1'}")};
        QTest::newRow("null urls falls back to url")
            << QJsonArray{obj("{'urls':null,'url':'turn:b.example'}")} << QJsonArray{obj("{'urls':'turn:b.example'}")};
        // Two of the three list items are useless and just the trimmed one is left. The null
        // username vanishes instead of being written as null.
        QTest::newRow("empty and null urls skipped, null credential dropped")
            << QJsonArray{obj("{'urls':['', null, ' stun:c.example '],'username':null,'credential':'k'}")}
            << QJsonArray{obj("{'urls':'stun:c.example','credential':'k'}")};
        // Sorting works across entries and is stable: 2 stays ahead of 3 and 1 ahead of 4, while
        // both TURN servers move to the front.
        QTest::newRow("groups across entries keep input order")
            << QJsonArray{obj("{'urls':'stun:1'}"), obj("{'urls':'turn:2'}"), obj("{'urls':'turn:3'}"),
                          obj("{'urls':'stun:4'}")}
            << QJsonArray{obj("{'urls':'turn:2'}"), obj("{'urls':'turn:3'}"), obj("{'urls':'stun:1'}"),
                          obj("{'urls':'stun:4'}")};
        QTest::newRow("no urls at all") << QJsonArray{obj("{'username':'u'}")} << QJsonArray{};
    }
    void flatten()
    {
        QFETCH(QJsonArray, servers);
        QFETCH(QJsonArray, flat);
        CallSignalingService::IceServers in;
        for (const QJsonValue &v : servers)
            in << v.toObject();
        QJsonArray out;
        for (const QJsonObject &o : CallSignalingService::flattenIceServers(in))
            out << o;
        QCOMPARE(out, flat);
    }

    void iceServerCache()
    {
        CallFixture f;
        f.setIceReply("{'iceServers':[{'urls':'turn:t.example','username':'u','credential':'secret'}]}");
        const QJsonObject turn{{"urls", "turn:t.example"}, {"username", "u"}, {"credential", "secret"}};
        QCOMPARE(await(f.aliceCalls.fetchIceServers(testRequests())), CallSignalingService::IceServers{turn});
        QCOMPARE(f.iceServerRequests(), 1);
        // One millisecond short of 90 s the cached list still serves, so the count of requests
        // stays at 1.
        f.clock += milliseconds(89999);
        QCOMPARE(await(f.aliceCalls.fetchIceServers(testRequests())), CallSignalingService::IceServers{turn});
        QCOMPARE(f.iceServerRequests(), 1);
        // The flag asks the service although the cached list is still valid.
        QCOMPARE(await(f.aliceCalls.fetchIceServers(testRequests(), true)), CallSignalingService::IceServers{turn});
        QCOMPARE(f.iceServerRequests(), 2);
        // The forced fetch restarted the 90 s.
        f.clock += milliseconds(89999);
        // 179998 ms have passed since the first fetch, but 89999 since the forced one, and it is
        // the latter that counts.
        await(f.aliceCalls.fetchIceServers(testRequests()));
        QCOMPARE(f.iceServerRequests(), 2);
        // At exactly 90000 ms the list has expired, so the limit itself no longer belongs to the
        // valid time.
        f.clock += milliseconds(1);
        await(f.aliceCalls.fetchIceServers(testRequests()));
        QCOMPARE(f.iceServerRequests(), 3);

        // Failures now give the stale list, however old.
        f.clock += milliseconds(3600000);
        // The planted good reply has to go first, so that the refusal set next takes effect.
        f.http().clearFaults();
        f.http().setFault("GET", "/api/call/ice-servers", DevFault::withStatus(500));
        QCOMPARE(await(f.aliceCalls.fetchIceServers(testRequests())), CallSignalingService::IceServers{turn});
        // An empty list from the service counts as a failure here: it does not replace the servers
        // already known.
        f.setIceReply("{'iceServers':[]}");
        QCOMPARE(await(f.aliceCalls.fetchIceServers(testRequests(), true)), CallSignalingService::IceServers{turn});
        // Both of the last fetches did ask the service, so the old list was given after the
        // failure and not in place of the request.
        QCOMPARE(f.iceServerRequests(), 5);
    }

    void iceServerFallback_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: refused
        QTest::addColumn<bool>("fallback");
        QTest::newRow("empty list") << QByteArray("{'iceServers':[]}") << true;
        QTest::newRow("no list") << QByteArray("{}") << true;
        // Entries that are not objects are ignored. Nothing is left, and the reply is treated like
        // an empty list.
        QTest::newRow("only scalars") << QByteArray("{'iceServers':['stun:x', 3]}") << true;
        QTest::newRow("refused") << QByteArray() << true;
        // Entries without a URL: an empty list, which stays cached.
        QTest::newRow("entries without urls") << QByteArray("{'iceServers':[{'username':'u'}]}") << false;
    }
    void iceServerFallback()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, fallback);
        // The fixture is new for each row and has no earlier list, so a failure leads to the
        // built-in servers and not to a stale list.
        CallFixture f;
        if (reply.isEmpty())
            f.http().setFault("GET", "/api/call/ice-servers", DevFault::withStatus(503));
        else
            f.setIceReply(reply.constData());
        const CallSignalingService::IceServers got = await(f.aliceCalls.fetchIceServers(testRequests()));
        if (!fallback) {
            QVERIFY(got.isEmpty());
            // The second fetch must not send a request: a cached empty list is not the same as
            // having no cached list.
            await(f.aliceCalls.fetchIceServers(testRequests()));
            QCOMPARE(f.iceServerRequests(), 1);
            return;
        }
        // Three hosts give four addresses: the first on ports 19302 and 3478, the second on 19302
        // and the third on 3478.
        const CallSignalingService::IceServers expected{
            obj("{'urls':'stun:stun.l.google.com:19302'}"), obj("{'urls':'stun:stun.l.google.com:3478'}"),
            obj("{'urls':'stun:stun1.l.google.com:19302'}"), obj("{'urls':'stun:stun.cloudflare.com:3478'}")};
        QCOMPARE(got, expected);
        // The fallback is not cached: the next call asks again.
        QVERIFY(!f.aliceCalls.cachedIceServers());
        // A second request proves that the fallback did not start the 90 s, so a service that
        // recovers is used at the next call.
        await(f.aliceCalls.fetchIceServers(testRequests()));
        QCOMPARE(f.iceServerRequests(), 2);
    }

    void fallbackHostsAreASetting()
    {
        CallFixture f;
        f.env.prefs().setStringList(PrefKeys::stunFallbackHosts, {"a.test", "b.test", "c.test"});
        // The setting follows the same pattern as the built-in hosts: a.test takes both ports,
        // b.test the first and c.test the second. The order of the three names therefore matters.
        QCOMPARE(CallSignalingService::fallbackIceServers(),
                 (CallSignalingService::IceServers{
                     obj("{'urls':'stun:a.test:19302'}"), obj("{'urls':'stun:a.test:3478'}"),
                     obj("{'urls':'stun:b.test:19302'}"), obj("{'urls':'stun:c.test:3478'}")}));
        // An incomplete setting is not half used.
        f.env.prefs().setStringList(PrefKeys::stunFallbackHosts, {"a.test"});
        // One host instead of three makes the whole setting invalid, and the three built-in names
        // are used. The remaining places are not filled up from them.
        QCOMPARE(CallSignalingService::fallbackStunHosts().size(), 3);
        QCOMPARE(CallSignalingService::fallbackStunHosts().first(), QStringLiteral("stun.l.google.com"));
        // The setting is removed again because iceServerFallback expects the built-in hosts.
        f.env.prefs().remove(PrefKeys::stunFallbackHosts);
    }

    void devserverIceServersAreLoopback()
    {
        CallFixture f;
        const CallSignalingService::IceServers got = await(f.aliceCalls.fetchIceServers(testRequests()));
        // Without this check an empty list would pass, since the loop below would have nothing to
        // examine.
        QVERIFY(!got.isEmpty());
        // Each address has to point to this machine, so that calls made against the devserver do
        // not contact outside servers. A failure prints the address concerned.
        for (const QJsonObject &server : got)
            QVERIFY2(server.value("urls").toString().contains(QLatin1String("127.0.0.1")),
                     qPrintable(server.value("urls").toString()));
    }
};

// The tests need an event loop for their requests but no display, so the main without a GUI is
// enough.
QTEST_GUILESS_MAIN(CallSignalingTest)
#include "test_call_signaling.moc"
