// Account and profile requests against the devserver.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/secure_store.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/account/auth_service.h"

#include <QDateTime>
#include <QJsonDocument>

using namespace std::chrono_literals;

// Makes Body usable as a column type in bodies_data() and with QFETCH. The macro has to stand
// outside any namespace and before the first such use.
Q_DECLARE_METATYPE(AuthService::Body)

namespace {

// Returns the keys in the order the builder wrote them. QJsonObject sorts its keys, so the order
// can only be checked on the Body itself.
QStringList keysOf(const AuthService::Body &body)
{
    QStringList keys;
    for (const auto &[k, v] : body)
        keys << k;
    return keys;
}

// Reads what the client really sent, as the server recorded it. The path is given without the /api
// prefix: "/login" looks up "/api/login".
QJsonObject lastBody(DevService &server, const QByteArray &method, const QString &path)
{
    const auto reqs = server.http().requestsTo(method, QStringLiteral("/api") + path);
    // last() must not be called on an empty list. The empty object returned here also stands for a
    // body that is not a JSON object, so callers should check for a key they expect.
    if (reqs.isEmpty())
        return {};
    return QJsonDocument::fromJson(reqs.last().body).object();
}

} // namespace

// Covers AuthService in two ways: its static builders and readers are called directly with fixed
// input, and its requests run through a real ApiClient against the development server. A test that
// needs a session calls signIn() first, and many then look at the server's own records to confirm
// what was sent or stored.
class TestAuthService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        freshStart(m_env, m_store);
        m_api = std::make_unique<ApiClient>();
        m_api->setLimits(quickLimits(1500, 1500));
        m_auth = std::make_unique<AuthService>(m_api.get());
    }
    void cleanup()
    {
        // The service works through a raw pointer to the client, so it goes first. The global
        // store is detached last, since m_store belongs to this object.
        m_auth.reset();
        m_api.reset();
        SecureStore::setInstance(nullptr);
    }

    void bodies_data()
    {
        // Each row gives a built body, its keys in order and its values, because the two
        // comparisons in bodies() catch different mistakes.
        QTest::addColumn<AuthService::Body>("body");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QJsonObject>("values");

        // The blanks in " pw " must survive, since they are part of the password, and the one
        // login text fills both "login" and "email".
        QTest::newRow("login sends the login twice and the password as typed")
            << AuthService::loginBody(QStringLiteral("alice"), QStringLiteral(" pw "))
            << QStringList{"login", "email", "password", "device_name"}
            << QJsonObject{
                   {"login", "alice"}, {"email", "alice"}, {"password", " pw "}, {"device_name", "yurntesk-mobile"}};
        // The username also serves as the name, and the phone " 7700 " is sent as "7700" while the
        // password keeps its blanks. The arguments start with the country code and end with the
        // username, unlike the order of the keys.
        QTest::newRow("register in full, phone trimmed")
            << AuthService::registerBody("+44", "United Kingdom", "a@b.c", " pw ", QStringLiteral(" 7700 "), "ann")
            << QStringList{"username",     "name",     "email",       "phone",       "country_code",
                           "country_name", "password", "device_name", "accept_terms"}
            << QJsonObject{{"username", "ann"},     {"name", "ann"},
                           {"email", "a@b.c"},      {"phone", "7700"},
                           {"country_code", "+44"}, {"country_name", "United Kingdom"},
                           {"password", " pw "},    {"device_name", "yurntesk-mobile"},
                           {"accept_terms", 1}};
        // A phone of three blanks is empty once trimmed, so its key is dropped and not sent as an
        // empty text.
        QTest::newRow("register: blank phone and empty country fields left out")
            << AuthService::registerBody("", "", "a@b.c", "pw", QStringLiteral("   "), "ann")
            << QStringList{"username", "name", "email", "password", "device_name", "accept_terms"}
            << QJsonObject{{"username", "ann"},
                           {"name", "ann"},
                           {"email", "a@b.c"},
                           {"password", "pw"},
                           {"device_name", "yurntesk-mobile"},
                           {"accept_terms", 1}};
        // The country fields are decided separately: "+1" is sent although the country name is
        // empty and there is no phone.
        QTest::newRow("register: no phone")
            << AuthService::registerBody("+1", "", "a@b.c", "pw", std::nullopt, "ann")
            << QStringList{"username", "name", "email", "country_code", "password", "device_name", "accept_terms"}
            << QJsonObject{{"username", "ann"},    {"name", "ann"},    {"email", "a@b.c"},
                           {"country_code", "+1"}, {"password", "pw"}, {"device_name", "yurntesk-mobile"},
                           {"accept_terms", 1}};
        QTest::newRow("forgot password trims")
            << AuthService::forgotPasswordBody("  a@b.c ") << QStringList{"email"} << QJsonObject{{"email", "a@b.c"}};
        // The caller passes only the password; the builder adds the fixed confirmation word.
        QTest::newRow("delete account") << AuthService::deleteAccountBody("pw") << QStringList{"password", "confirm"}
                                        << QJsonObject{{"password", "pw"}, {"confirm", "DELETE"}};
        QTest::newRow("pin with current")
            << AuthService::setChatLockPinBody("1234", QStringLiteral("9999")) << QStringList{"pin", "current_pin"}
            << QJsonObject{{"pin", "1234"}, {"current_pin", "9999"}};
        // A null current PIN is treated like a missing one, so this row and the next build the
        // same body.
        QTest::newRow("pin with empty current")
            << AuthService::setChatLockPinBody("1234", QString()) << QStringList{"pin"} << QJsonObject{{"pin", "1234"}};
        QTest::newRow("pin without current") << AuthService::setChatLockPinBody("1234", std::nullopt)
                                             << QStringList{"pin"} << QJsonObject{{"pin", "1234"}};
        QTest::newRow("remove pin") << AuthService::removeChatLockPinBody("1234") << QStringList{"current_pin"}
                                    << QJsonObject{{"current_pin", "1234"}};
        QTest::newRow("privacy") << AuthService::privacyBody(true, false) << QStringList{"hide_email", "hide_phone"}
                                 << QJsonObject{{"hide_email", true}, {"hide_phone", false}};
        // The new password is sent twice, so the caller does not have to repeat it.
        QTest::newRow("password") << AuthService::changePasswordBody("old", "new")
                                  << QStringList{"current_password", "password", "password_confirmation"}
                                  << QJsonObject{{"current_password", "old"},
                                                 {"password", "new"},
                                                 {"password_confirmation", "new"}};
        // Here an empty phone is sent as "" and not dropped, unlike in registerBody(), so an
        // account update can carry an emptied field.
        QTest::newRow("account without country code")
            << AuthService::accountBody(std::nullopt, "e@x.y", "", "u") << QStringList{"username", "email", "phone"}
            << QJsonObject{{"username", "u"}, {"email", "e@x.y"}, {"phone", ""}};
        QTest::newRow("account without username")
            << AuthService::accountBody(std::nullopt, "e@x.y", "5", std::nullopt) << QStringList{"email", "phone"}
            << QJsonObject{{"email", "e@x.y"}, {"phone", "5"}};
        // For the country code, nullopt and an empty text mean different things: nullopt leaves
        // the key out, as in the first account row, while an empty text sends "".
        QTest::newRow("account with empty country code")
            << AuthService::accountBody(QString(), "e@x.y", "5", "u")
            << QStringList{"username", "email", "phone", "country_code"}
            << QJsonObject{{"username", "u"}, {"email", "e@x.y"}, {"phone", "5"}, {"country_code", ""}};
    }
    void bodies()
    {
        QFETCH(AuthService::Body, body);
        QFETCH(QStringList, keys);
        QFETCH(QJsonObject, values);
        // The key list also finds extra or repeated keys, which are harder to see once the body
        // has become an object.
        QCOMPARE(keysOf(body), keys);
        QCOMPARE(AuthService::toObject(body), values);
        // accept_terms must be the number 1, never true
        if (values.contains("accept_terms"))
            QVERIFY(AuthService::toObject(body).value("accept_terms").isDouble());
    }

    void replyShapes_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("ok");
        QTest::newRow("user and token") << QByteArray(R"({"user":{"id":5,"name":"A"},"token":"t"})") << true;
        // The number 5 is not turned into text: a field of the wrong type fails the whole reply,
        // even though the user part is fine.
        QTest::newRow("token not text") << QByteArray(R"({"user":{"id":5},"token":5})") << false;
        QTest::newRow("user not object") << QByteArray(R"({"user":"x","token":"t"})") << false;
        // A reply with neither field must throw as well, and must not yield an empty user and
        // token.
        QTest::newRow("nothing") << QByteArray("{}") << false;
    }
    void replyShapes()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, ok);
        const QJsonObject obj = QJsonDocument::fromJson(reply).object();
        // The rejected rows are expected to throw TypeError, so there is no result whose fields
        // could be compared.
        if (ok) {
            const AuthResult r = AuthService::readAuthReply(obj);
            QCOMPARE(r.user.id(), 5);
            QCOMPARE(r.token, QStringLiteral("t"));
        } else {
            QVERIFY_THROWS_EXCEPTION(TypeError, AuthService::readAuthReply(obj));
        }
    }

    // Registration keeps blanks around the password, so sign-in must too.
    void passwordWithBlanksSignsInAfterRegistering()
    {
        // Blanks on both sides, so trimming at either end would show.
        const QString password = QStringLiteral("  spaced pass  ");
        const AuthResult reg = await(m_auth->registerAccount(
            testRequests(), QStringLiteral("+44"), QStringLiteral("United Kingdom"), QStringLiteral("sp@x.test"),
            password, QStringLiteral(" 7700900 "), QStringLiteral("spacey")));
        QVERIFY(!reg.token.isEmpty());
        // The phone, unlike the password, has been trimmed by the time the server stores it.
        QCOMPARE(reg.user.phone(), std::optional<QString>(QStringLiteral("7700900")));
        // Signs in by username, not by e-mail, and must reach the account just registered.
        const AuthResult in = await(m_auth->login(testRequests(), QStringLiteral("spacey"), password));
        QCOMPARE(in.user.id(), reg.user.id());
        const QJsonObject sent = lastBody(m_env.server(), "POST", QStringLiteral("/login"));
        // A successful sign-in alone would not prove this: if both requests trimmed the password,
        // they would still agree. So the sent text is compared too.
        QCOMPARE(sent.value("password").toString(), password);
        // The login text is copied to "email" even when it is not an address.
        QCOMPARE(sent.value("email").toString(), QStringLiteral("spacey"));
    }

    void wrongPasswordRefused()
    {
        // A valid session is needed, because the password change and the deletion below are
        // requests of a signed-in user.
        signIn(QStringLiteral("wp"));
        try {
            await(m_auth->login(testRequests(), QStringLiteral("wp"), QStringLiteral("nope-nope")));
            // Reached only if login() did not throw, so a wrongly accepted password cannot pass
            // unnoticed.
            QFAIL("login should fail");
        } catch (const ApiException &e) {
            // Wrong credentials are answered with 422 and not 401, which the client's users treat
            // as the end of a session.
            QCOMPARE(e.statusCode(), 422);
            QCOMPARE(e.message(), QStringLiteral("The provided credentials are incorrect."));
        }
        QVERIFY_THROWS_EXCEPTION(ApiException, await(m_auth->changePassword(testRequests(), QStringLiteral("bad"),
                                                                            QStringLiteral("newpass-123"))));
        QVERIFY_THROWS_EXCEPTION(ApiException, await(m_auth->deleteAccount(testRequests(), QStringLiteral("bad"))));
        // a refused deletion keeps the sign-in
        QVERIFY(!m_api->token().isEmpty());
        // The stored copy is checked along with the one in memory, since a deletion that succeeds
        // clears both.
        QVERIFY(m_store.contains(SecureKeys::token));
        // Succeeds with the session kept above, which shows that the two refusals changed neither
        // the token nor the password.
        await(m_auth->changePassword(testRequests(), QStringLiteral("password-1"), QStringLiteral("password-2")));
        QCOMPARE(
            await(m_auth->login(testRequests(), QStringLiteral("wp"), QStringLiteral("password-2"))).user.username(),
            std::optional<QString>(QStringLiteral("wp")));
    }

    void usernameCheck_data()
    {
        QTest::addColumn<QByteArray>("faultBody");
        QTest::addColumn<QString>("name");
        // One number covers the three possible answers and the exception, so all cases fit in a
        // single column.
        QTest::addColumn<int>("expected"); // 1 true, 0 false, -1 none, -2 type error
        // An empty fault body means that no fault is set and the server's own lookup decides.
        QTest::newRow("taken") << QByteArray() << "taken_name" << 0;
        QTest::newRow("free") << QByteArray() << "free_name" << 1;
        QTest::newRow("taken ignores case") << QByteArray() << "TAKEN_name" << 0;
        // A missing flag and a null one both mean that the server did not say, which is kept apart
        // from "taken".
        QTest::newRow("not said") << QByteArray("{}") << "x" << -1;
        QTest::newRow("null") << QByteArray(R"({"available":null})") << "x" << -1;
        // Text is not read as a flag: "yes" raises TypeError and does not count as true.
        QTest::newRow("not a flag") << QByteArray(R"({"available":"yes"})") << "x" << -2;
    }
    void usernameCheck()
    {
        QFETCH(QByteArray, faultBody);
        QFETCH(QString, name);
        QFETCH(int, expected);
        // Added only when missing, because the server may still hold the user from an earlier row.
        if (!m_env.server().userIdByLogin(QStringLiteral("taken_name")))
            m_env.server().addUser(QStringLiteral("taken_name"), QStringLiteral("t@x.test"),
                                   QStringLiteral("password-1"));
        if (!faultBody.isEmpty())
            m_env.server().http().setFault("GET", QStringLiteral("/api/username-check"),
                                           DevFault::withStatus(200, faultBody));
        if (expected == -2) {
            QVERIFY_THROWS_EXCEPTION(TypeError, await(m_auth->checkUsernameAvailable(testRequests(), name)));
            return;
        }
        const std::optional<bool> got = await(m_auth->checkUsernameAvailable(testRequests(), name));
        // Maps the code back to an answer: 1 becomes true, 0 becomes false and -1 becomes no
        // value. An answer of false is therefore not confused with no answer.
        QCOMPARE(got, expected == -1 ? std::nullopt : std::optional<bool>(expected == 1));
        // The name is looked up without a session, so the request must not carry an Authorization
        // header.
        QVERIFY(
            m_env.server().http().requestsTo("GET", "/api/username-check").last().header("authorization").isEmpty());
    }

    void forgotPassword_data()
    {
        QTest::addColumn<QByteArray>("faultBody");
        QTest::addColumn<QString>("expected");
        QTest::newRow("service message") << QByteArray() << "We have emailed your password reset link.";
        // A reply without a message still counts as success, and the service fills in its own
        // text.
        QTest::newRow("no message") << QByteArray("{}") << AuthService::kResetSentText;
        // The empty expected text marks the row that must throw, as no successful row expects an
        // empty message.
        QTest::newRow("message not text") << QByteArray(R"({"message":5})") << QString();
    }
    void forgotPassword()
    {
        QFETCH(QByteArray, faultBody);
        QFETCH(QString, expected);
        if (!faultBody.isEmpty())
            m_env.server().http().setFault("POST", QStringLiteral("/api/forgot-password"),
                                           DevFault::withStatus(200, faultBody));
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(TypeError, await(m_auth->forgotPassword(testRequests(), QStringLiteral("a@b.c"))));
            return;
        }
        // The address is passed with blanks around it, so this also runs the trimming of
        // forgotPasswordBody() in a real request.
        QCOMPARE(await(m_auth->forgotPassword(testRequests(), QStringLiteral(" a@b.c "))), expected);
    }

    void chatLockPinNeedsCurrentPin()
    {
        signIn(QStringLiteral("pinner"));
        // No PIN exists yet, so the empty current PIN is left out of the body and the server
        // accepts the first one.
        User u = await(m_auth->setChatLockPin(testRequests(), QStringLiteral("1234"), QString()));
        QVERIFY(u.hasChatLockPin());
        const qint64 id = u.id();
        QVERIFY(!m_env.server().users[id].pinHash.isEmpty());
        // The server's record must not contain the PIN in readable form.
        QVERIFY(!m_env.server().users[id].pinHash.contains("1234"));

        // Once a PIN is set, changing it without the current one is refused, and so are a change
        // and a removal with a wrong one.
        QVERIFY_THROWS_EXCEPTION(ApiException,
                                 await(m_auth->setChatLockPin(testRequests(), QStringLiteral("5678"), std::nullopt)));
        QVERIFY_THROWS_EXCEPTION(ApiException, await(m_auth->setChatLockPin(testRequests(), QStringLiteral("5678"),
                                                                            QStringLiteral("0000"))));
        QVERIFY_THROWS_EXCEPTION(ApiException,
                                 await(m_auth->removeChatLockPin(testRequests(), QStringLiteral("0000"))));
        // Works only if the three refusals above left "1234" in force.
        u = await(m_auth->setChatLockPin(testRequests(), QStringLiteral("5678"), QStringLiteral("1234")));
        QVERIFY(u.hasChatLockPin());

        // The removal reply has no user: the operation fetches /me.
        m_env.server().http().clearRequests();
        u = await(m_auth->removeChatLockPin(testRequests(), QStringLiteral("5678")));
        QVERIFY(!u.hasChatLockPin());
        // The log was cleared just before the removal, so the single request counted here belongs
        // to it.
        QCOMPARE(m_env.server().http().requestsTo("GET", "/api/me").size(), 1);
        // This DELETE request carries a JSON body, which is how the current PIN reaches the
        // server.
        QCOMPARE(lastBody(m_env.server(), "DELETE", "/profile/chat-lock-pin"), QJsonObject({{"current_pin", "5678"}}));
    }

    void removingThePinClearsEveryLockOfTheUser()
    {
        const qint64 me = signIn(QStringLiteral("locker"));
        const qint64 other = m_env.server().addUser(QStringLiteral("lockee"), QStringLiteral("lockee@x.test"),
                                                    QStringLiteral("password-1"));
        DevChatState &chat = m_env.server().chat;
        // Two conversations with the same members, one of the default kind and one group, show
        // that the clearing is not tied to one kind.
        const qint64 first = chat.addConversation({me, other});
        const qint64 second = chat.addConversation({me, other}, QStringLiteral("group"), QStringLiteral("G"));
        // A lock is a pair of conversation and user, so two members can lock the same conversation
        // independently.
        chat.locks.insert({first, me});
        chat.locks.insert({second, me});
        chat.locks.insert({second, other}); // someone else's lock stays
        await(m_auth->setChatLockPin(testRequests(), QStringLiteral("2468"), std::nullopt));

        // A wrong PIN removes nothing.
        QVERIFY_THROWS_EXCEPTION(ApiException,
                                 await(m_auth->removeChatLockPin(testRequests(), QStringLiteral("1111"))));
        // All three locks, two of this user and one of the other, must still be there after the
        // refusal.
        QCOMPARE(chat.locks.size(), 3);

        await(m_auth->removeChatLockPin(testRequests(), QStringLiteral("2468")));
        // Exactly one pair is left: the second conversation locked by the other user. Comparing
        // the whole set shows that nothing else was removed or added.
        QCOMPARE(chat.locks, (QSet<QPair<qint64, qint64>>{{second, other}}));
    }

    void accountAndPrivacy()
    {
        signIn(QStringLiteral("acct"));
        m_env.server().addUser(QStringLiteral("other_one"), QStringLiteral("o@x.test"), QStringLiteral("password-1"));
        try {
            // The user's own e-mail is sent unchanged, so the taken username is the only reason to
            // refuse.
            await(m_auth->updateAccount(testRequests(), std::nullopt, QStringLiteral("acct@x.test"), QString(),
                                        QStringLiteral("other_one")));
            QFAIL("taken username accepted");
        } catch (const ApiException &e) {
            QCOMPARE(e.message(), QStringLiteral("The username has already been taken."));
        }
        // Changes all four fields in one request. The update after it relies on "acct_two" being
        // stored.
        const User u = await(m_auth->updateAccount(testRequests(), QStringLiteral("+49"), QStringLiteral("new@x.test"),
                                                   QStringLiteral("1555"), QStringLiteral("acct_two")));
        QCOMPARE(u.username(), std::optional<QString>(QStringLiteral("acct_two")));
        QCOMPARE(u.countryCode(), std::optional<QString>(QStringLiteral("+49")));
        // Without a username the stored one stays, even one another user
        // could not take; the e-mail still changes.
        const User kept = await(m_auth->updateAccount(testRequests(), std::nullopt, QStringLiteral("third@x.test"),
                                                      QString(), std::nullopt));
        QCOMPARE(kept.username(), std::optional<QString>(QStringLiteral("acct_two")));
        QCOMPARE(kept.email(), QStringLiteral("third@x.test"));
        // The unchanged name in the reply could also come from sending the old one again, so the
        // request itself is checked for the missing key.
        QVERIFY(!lastBody(m_env.server(), "POST", "/profile/account").contains("username"));
        const User p = await(m_auth->updatePrivacy(testRequests(), true, true));
        QVERIFY(p.hideEmail() && p.hidePhone());

        // Status 200 is not enough: a reply without a user raises TypeError, so the caller does
        // not receive an empty user.
        m_env.server().http().setFault("POST", QStringLiteral("/api/profile/privacy"), DevFault::withStatus(200, "{}"));
        QVERIFY_THROWS_EXCEPTION(TypeError, await(m_auth->updatePrivacy(testRequests(), false, false)));
    }

    void avatarUploadAndDelete()
    {
        signIn(QStringLiteral("pic"));
        // Taken before the upload as a lower bound for the time stamp, which cannot be known
        // exactly.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // The file name is left empty on purpose. The service then fills in "avatar.jpg" and the
        // type image/jpeg, as the checks on the sent body show.
        const User u = await(m_auth->uploadAvatar(testRequests(), QByteArray("\xff\xd8\xff fake jpeg"), QString()));
        QVERIFY(u.avatarUrl().has_value());
        QVERIFY(u.avatarUrl()->startsWith(QStringLiteral("/avatars/")));
        QVERIFY(u.updatedAtMs().has_value() && *u.updatedAtMs() >= before);
        // Looks up the stored file by the returned address and compares every byte, so an upload
        // damaged on the way would fail.
        QCOMPARE(m_env.server().media.value(*u.avatarUrl()).body, QByteArray("\xff\xd8\xff fake jpeg"));
        const DevRequest sent = m_env.server().http().requestsTo("POST", "/api/profile/avatar").last();
        QVERIFY(sent.body.contains("name=\"avatar\"; filename=\"avatar.jpg\""));
        QVERIFY(sent.body.contains("Content-Type: image/jpeg"));

        const User cleared = await(m_auth->deleteAvatar(testRequests()));
        // The reply may leave the address out or send it empty, and both mean that there is no
        // avatar.
        QVERIFY(!cleared.avatarUrl() || cleared.avatarUrl()->isEmpty());
    }

    void avatarReplyRules()
    {
        // A fixed time is passed in, so the stamp can be compared exactly and does not depend on
        // the clock.
        const qint64 now = 1700000000000;
        const auto read = [now](const char *json) {
            return AuthService::readAvatarUser(QJsonDocument::fromJson(json).object(), now);
        };
        // An avatar without "updated_at" is stamped with the given time.
        User u = read(R"({"user":{"id":3,"avatar_url":"/avatars/3/1.jpg"}})");
        QCOMPARE(u.updatedAtMs(), std::optional<qint64>(now));
        // The user's own time is kept when there is one: 2020-01-01T00:00:00Z is 1577836800000 ms
        // since the epoch.
        u = read(R"({"user":{"id":3,"avatar_url":"/a.jpg","updated_at":"2020-01-01T00:00:00Z"}})");
        QCOMPARE(u.updatedAtMs(), std::optional<qint64>(1577836800000));
        // An address beside the user object replaces the one inside it, and the stamp becomes the
        // given time although the user has an older one.
        u = read(
            R"({"user":{"id":3,"avatar_url":"/a.jpg","updated_at":"2020-01-01T00:00:00Z"},"avatar_url":"/b.jpg"})");
        QCOMPARE(u.avatarUrl(), std::optional<QString>(QStringLiteral("/b.jpg")));
        QCOMPARE(u.updatedAtMs(), std::optional<qint64>(now));
        // With no avatar at all, no stamp is made up.
        u = read(R"({"user":{"id":3}})");
        QVERIFY(!u.updatedAtMs());
    }

    void logoutAgainstClosedPortClearsEveryCopy()
    {
        // Fills all three keys, so a copy that logout() overlooks would show in the final key
        // list.
        for (const QString k : {SecureKeys::token, SecureKeys::legacyToken, SecureKeys::bgToken})
            m_store.setValue(k, QStringLiteral("tok"));
        // Sets the token in the client alone, since the loop above has already filled the store.
        m_api->setTokenInMemory(QStringLiteral("tok"));
        ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(TestEnv::closedPort()));
        // The request cannot reach a server, yet the call must return normally and still clear the
        // token.
        await(m_auth->logout(testRequests()));
        // Put back before the checks, since a failed one ends the function and would leave later
        // tests with the closed port.
        ApiConfig::setBaseUrlOverride(m_env.server().apiBase());
        QVERIFY(m_api->token().isEmpty());
        QVERIFY(m_store.keys().isEmpty());
    }

    void deleteAccountClearsToken()
    {
        const qint64 id = signIn(QStringLiteral("leaver"));
        await(m_auth->deleteAccount(testRequests(), QStringLiteral("password-1")));
        QVERIFY(m_api->token().isEmpty());
        QVERIFY(m_store.keys().isEmpty());
        // The user must also be gone on the server, which shows that the token was cleared after a
        // real deletion and not merely locally.
        QVERIFY(!m_env.server().users.contains(id));
    }

private:
    // Creates the user if needed, signs in and gives the token to the client, so the requests that
    // follow are made as this user. It works only while the password is still "password-1":
    // wrongPasswordRefused() changes that of "wp", so no other test should sign in under that
    // name.
    qint64 signIn(const QString &username)
    {
        if (!m_env.server().userIdByLogin(username))
            m_env.server().addUser(username, username + QStringLiteral("@x.test"), QStringLiteral("password-1"));
        const AuthResult r = await(m_auth->login(testRequests(), username, QStringLiteral("password-1")));
        // The token is handed over here by the test, so later requests carry it and the store
        // holds it for the checks that look there.
        await(m_api->setToken(r.token));
        return r.user.id();
    }

    // Declared before the client and the service, so both are gone before the server and the store
    // they depend on.
    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<AuthService> m_auth;
};

// The requests need a running event loop but no windows, so the main function without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestAuthService)
#include "test_auth_service.moc"
