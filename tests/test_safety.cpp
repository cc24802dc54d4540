/*
 * Runs SafetyService's report and block calls against a development server held by the test
 * environment, then checks three sides of each call: the request that was sent, the text or
 * failure the caller gets, and what the server stored. Each test builds its own SafetyFixture, so
 * users, tokens, faults and stored records never carry over between tests or data rows. Faults are
 * scripted on the HTTP server before the call they are meant to affect. Failures are compared as
 * text, with the HTTP status after a # for refusals and an "other: " prefix for the rest.
 */
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "services/api_client.h"
#include "services/api_exception.h"
#include "services/safety_service.h"

#include <QJsonDocument>

namespace {
// JSON written with ' for " (keeps the literals plain for moc).
QByteArray q(const char *text)
{
    // Every apostrophe is replaced, so {'ok':true} becomes {"ok":true}; a text value that itself
    // contains an apostrophe cannot be written this way.
    return QByteArray(text).replace('\'', '"');
}

} // namespace

// Alice, signed in, in a chat with bob that holds one message of bob's;
// carol shares no chat with alice.
struct SafetyFixture {
    // Declaration order matters: members are built top down and destroyed bottom up, so api exists
    // before safety is constructed from it and is still there when safety is destroyed.
    TestEnv env;
    ApiClient api;
    SafetyService safety{api};
    qint64 alice = 0, bob = 0, carol = 0, conv = 0, bobsMessage = 0, otherConv = 0;

    SafetyFixture()
    {
        DevService &s = env.server();
        // Users come first because their ids are needed for the conversations, the message and the
        // token below.
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        carol = s.addUser("carol", "carol@demo.test", DevService::kDemoPassword, "Carol");
        conv = s.chat.addConversation({alice, bob});
        otherConv = s.chat.addConversation({bob, carol});
        bobsMessage = s.chat.addMessage(conv, bob, "spam");
        // The token is taken straight from the server object, so alice is signed in without a
        // login step in each test.
        api.setTokenInMemory(s.issueToken(alice));
    }
    DevHttpServer &http() { return env.server().http(); }
    // Call this only after a request has been recorded, since constLast() needs a non-empty list.
    const DevRequest &last() { return http().requests().constLast(); }
};

// Qt Test runs each private slot as a test and pairs it by name with its _data slot, calling it
// once per row.
class SafetyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reportBody_data()
    {
        QTest::addColumn<bool>("withMessage");
        QTest::newRow("user") << false;
        QTest::newRow("message") << true;
    }
    void reportBody()
    {
        QFETCH(bool, withMessage);
        SafetyFixture f;
        // With nullopt the request must leave out message_id altogether, which the exact
        // comparison below checks.
        const std::optional<qint64> messageId = withMessage ? std::optional<qint64>(f.bobsMessage) : std::nullopt;
        const QString shown = await(f.safety.report(testRequests(), f.conv, f.bob, messageId));
        QCOMPARE(shown, QStringLiteral("Thanks, our team will review this report."));

        QCOMPARE(f.last().method, QByteArray("POST"));
        QCOMPARE(f.last().path, QStringLiteral("/api/reports"));
        QJsonObject expected{{"reported_user_id", f.bob}, {"conversation_id", f.conv}, {"reason", "objectionable"}};
        if (withMessage)
            expected.insert("message_id", f.bobsMessage);
        // Comparing parsed objects ignores key order and spacing, yet still fails on a missing or
        // an extra key.
        QCOMPARE(QJsonDocument::fromJson(f.last().body).object(), expected);

        QCOMPARE(f.env.server().reports.size(), 1);
        // The body checked above names no reporter, so alice's id here has to come from the
        // signed-in request.
        QCOMPARE(f.env.server().reports.constFirst().value("reporter_id").toInteger(), f.alice);
    }

    // The shown text is the reply's "message" in text form, else the default.
    void reportReplyText_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no message") << q("{'ok':true}") << SafetyService::kReportReceived;
        QTest::newRow("null message") << q("{'message':null}") << SafetyService::kReportReceived;
        QTest::newRow("number") << q("{'message':7}") << "7";
        QTest::newRow("text") << q("{'message':'Got it'}") << "Got it";
    }
    void reportReplyText()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, shown);
        SafetyFixture f;
        // The scripted reply has status 200 in every row, so only the body decides which text is
        // shown.
        f.http().setFault("POST", "/api/reports", DevFault::withStatus(200, reply).once());
        QCOMPARE(await(f.safety.report(testRequests(), f.conv, f.bob)), shown);
    }

    // Every failure reaches the caller: refusals as ApiException with the
    // service's message, other failures as themselves.
    void reportFailures_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown user") << "unknownUser"
                                      << "The selected user is invalid. #422";
        QTest::newRow("message of another chat") << "foreignMessage"
                                                 << "The selected message is invalid. #422";
        QTest::newRow("not a member") << "notMember"
                                      << "You are not a member of this conversation. #403";
        QTest::newRow("signed out") << "signedOut"
                                    << "Unauthenticated. #401";
        QTest::newRow("server error") << "serverError"
                                      << "Scripted failure #500";
        QTest::newRow("unreadable reply") << "malformed"
                                          << "other: ";
    }
    void reportFailures()
    {
        QFETCH(QString, op);
        QFETCH(QString, expected);
        SafetyFixture f;
        qint64 conv = f.conv, user = f.bob;
        std::optional<qint64> message;
        // Each branch spoils one thing in an otherwise valid report. For "foreignMessage" the
        // message is still bob's and alice is a member of conv, so only the message's conversation
        // is wrong.
        if (op == "unknownUser")
            user = 999999;
        else if (op == "foreignMessage")
            message = f.env.server().chat.addMessage(f.otherConv, f.bob, "elsewhere");
        else if (op == "notMember")
            conv = f.otherConv;
        else if (op == "signedOut")
            f.api.setTokenInMemory({});
        else if (op == "serverError")
            f.http().setFault("POST", "/api/reports", DevFault::withStatus(500));
        else if (op == "malformed")
            f.http().setFault("POST", "/api/reports", DevFault::malformed());
        // The await sits inside the lambda so that the exception is thrown where failureText can
        // turn it into text.
        const QString failure = failureText([&] { await(f.safety.report(testRequests(), conv, user, message)); });
        // A prefix match is used because the "malformed" row fixes only "other: " and not the
        // wording after it.
        QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        // The prefix alone would also match a failure with no description, so some text must
        // follow it.
        if (op == "malformed")
            QVERIFY(failure.size() > expected.size());
        // No failing row may leave a report behind on the server.
        QVERIFY(f.env.server().reports.isEmpty());
    }

    void blockThenIsBlocked()
    {
        SafetyFixture f;
        DevService &s = f.env.server();
        QVERIFY(!s.isBlocked(f.alice, f.bob));
        await(f.safety.blockUser(testRequests(), f.bob));
        QCOMPARE(f.last().method, QByteArray("POST"));
        QCOMPARE(f.last().path, QStringLiteral("/api/users/%1/block").arg(f.bob));
        // The blocked user's id travels in the path alone.
        QVERIFY(f.last().body.isEmpty());
        QVERIFY(s.isBlocked(f.alice, f.bob));
        // One way only, and nobody else.
        QVERIFY(!s.isBlocked(f.bob, f.alice));
        QVERIFY(!s.isBlocked(f.alice, f.carol));
        // Blocking again is harmless.
        await(f.safety.blockUser(testRequests(), f.bob));
        // The second call must succeed without adding a duplicate entry, so the count stays at 1.
        QCOMPARE(s.blocks.size(), 1);
    }

    void blockFailures_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown user") << "unknown"
                                      << "User not found. #404";
        QTest::newRow("self") << "self"
                              << "You cannot block yourself. #422";
        QTest::newRow("signed out") << "signedOut"
                                    << "Unauthenticated. #401";
        QTest::newRow("server error") << "serverError"
                                      << "Scripted failure #500";
        QTest::newRow("dropped") << "drop"
                                 << "other: ";
    }
    // Faults for this endpoint are registered under the path pattern with {id}, while the request
    // itself carries the number.
    void blockFailures()
    {
        QFETCH(QString, op);
        QFETCH(QString, expected);
        SafetyFixture f;
        qint64 user = f.bob;
        if (op == "unknown")
            user = 999999;
        else if (op == "self")
            user = f.alice;
        else if (op == "signedOut")
            f.api.setTokenInMemory({});
        else if (op == "serverError")
            f.http().setFault("POST", "/api/users/{id}/block", DevFault::withStatus(500));
        else if (op == "drop")
            f.http().setFault("POST", "/api/users/{id}/block", DevFault::drop());
        const QString failure = failureText([&] { await(f.safety.blockUser(testRequests(), user)); });
        QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        // As with reports, a dropped connection must come with some description after the prefix.
        if (op == "drop")
            QVERIFY(failure.size() > expected.size());
        QVERIFY(f.env.server().blocks.isEmpty());
    }

    // The service object may go while its request runs (the chat screen
    // makes one per action).
    void serviceGoneMidRequest()
    {
        SafetyFixture f;
        // The delay holds back the reply, so the request is still unfinished when the service is
        // destroyed.
        f.http().setFault("POST", "/api/reports", DevFault::delay(200).once());
        auto service = std::make_unique<SafetyService>(f.api);
        auto task = service->report(testRequests(), f.conv, f.bob);
        // From here the task must not touch the service object; f.api belongs to the fixture and
        // stays alive until the test ends.
        service.reset();
        QCOMPARE(await(std::move(task)), QStringLiteral("Thanks, our team will review this report."));
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(SafetyTest)
#include "test_safety.moc"
