/*
 * Checks how users, conversations, messages and read markers are built from JSON, queried, copied
 * with changes, compared and written back. The tests turn a JSON literal into an object and pass
 * it to the reader with one fixed "now", or fill a data struct directly, then compare the getters
 * with expected values. Table-driven tests take their rows from the matching `_data` slot. A
 * preferences object and a base URL are installed globally before the first test and withdrawn
 * after the last. The round-trip tests also change the time zone of the whole process, so they set
 * it to UTC again at their end.
 */
#include "config/api_config.h"
#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"
#include "platform/preferences.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <ctime>
#include <functional>
#include <limits>

// The two field structs serve as test-table columns, which pass through QVariant and so need a
// registered meta-type. The macro has to stand at global scope, outside the anonymous namespace
// below.
Q_DECLARE_METATYPE(ChatMessageData)
Q_DECLARE_METATYPE(UserData)

namespace {

// Parses a literal and aborts the run unless the top level is an object. Without the abort a
// mistyped literal would become an empty object, which the readers accept and fill with defaults,
// and a test could pass for the wrong reason. Valid JSON such as `[1]` aborts too.
QJsonObject obj(const char *json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &err);
    if (!doc.isObject())
        qFatal("bad fixture: %s (%s)", json, qPrintable(err.errorString()));
    return doc.object();
}

// The readers and time checks are given this instant instead of the clock, so rows such as an
// expiry on 2024-05-01 (past) or 2024-07-01 (future) keep their meaning. It is in UTC, so
// setZone() does not move it.
const QDateTime kNow(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);

// Passes kNow as the fallback time, so a message without a readable creation time gets a known
// value that messageSenderAndTimes() can compare.
ChatMessage message(const char *json)
{
    return ChatMessage::fromJson(obj(json), kNow);
}

// Changes the zone for the whole process, not just for one test, which is why the callers end with
// "UTC0". The value is a POSIX zone string, whose sign is reversed from common use: "XST-5:30"
// lies five and a half hours east of UTC.
void setZone(const QByteArray &tz)
{
    qputenv("TZ", tz);
    // Has to follow the change of the variable, because this call is what makes the C library read
    // TZ again.
    tzset();
}

const QString kOrigin = QStringLiteral("https://media.example");

} // namespace

// QtTest finds the private slots by name. It runs initTestCase() first and cleanupTestCase() last,
// and calls a slot such as premium() once for each row added by premium_data(). A new table test
// needs both slots declared here under matching names.
class RecordsTest : public QObject {
    Q_OBJECT

private:
    // Its address is handed out in initTestCase(), so it has to live as long as the tests run.
    // cleanupTestCase() sets the instance back to null while this object still exists.
    Preferences m_prefs;

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    // ---- User

    void userReaders();
    void userDefaults();
    void premium_data();
    void premium();
    void avatarRule_data();
    void avatarRule();
    void chatLockPin_data();
    void chatLockPin();
    void effectiveOnline_data();
    void effectiveOnline();
    void resolvedAvatar_data();
    void resolvedAvatar();
    void subtitle_data();
    void subtitle();
    void userDisplayNameAndCopy();
    void userRoundTrip_data();
    void userRoundTrip();

    // ---- Conversation

    void conversationType_data();
    void conversationType();
    void conversationReaders();
    void conversationPeer();
    void conversationCopy();
    void conversationRoundTrip_data();
    void conversationRoundTrip();
    void listPreview_data();
    void listPreview();

    // ---- ChatMessage

    void attachmentFromBody_data();
    void attachmentFromBody();
    void derivedAttachmentUrl_data();
    void derivedAttachmentUrl();
    void messageReaders_data();
    void messageReaders();
    void messageSenderAndTimes();
    void reactionsAndPreview();
    void readMarker();
    void kinds_data();
    void kinds();
    void captions_data();
    void captions();
    void localAttachment_data();
    void localAttachment();
    void fileNamesAndKeys();
    void spoofedNames_data();
    void spoofedNames();
    void location();
    void messageCopy();
    void messageRoundTrip_data();
    void messageRoundTrip();
    void messageFieldsKept_data();
    void messageFieldsKept();
    void userFieldsKept_data();
    void userFieldsKept();
};

// moc does not read raw string literals; it only needs the declarations above.
#ifndef Q_MOC_RUN

void RecordsTest::initTestCase()
{
    Preferences::setInstance(&m_prefs);
    // Relative media paths are expected to resolve against this address, so it must be set before
    // tests such as resolvedAvatar() and localAttachment() run.
    ApiConfig::setBaseUrlOverride(kOrigin + QStringLiteral("/api"));
}

void RecordsTest::cleanupTestCase()
{
    ApiConfig::setBaseUrlOverride({});
    Preferences::setInstance(nullptr);
}

void RecordsTest::userReaders()
{
    // The literal mixes snake_case and camelCase keys and sends numbers and flags in several
    // forms. The number 1, the text "1" and a JSON true all switch a user flag on.
    const User u = User::fromJson(obj(R"({
        "id": "17", "name": "  Ann  ", "email": "a@x", "username": " ann ",
        "countryCode": "+44", "country_name": "UK", "avatarUrl": "https://cdn/a.png",
        "isOnline": "1", "hideEmail": 1, "hide_phone": true, "emailHidden": "true",
        "starsBalance": "250", "accountBalance": "12.5"})"),
                                  kNow);
    QCOMPARE(u.id(), 17);
    QCOMPARE(u.name(), QStringLiteral("Ann"));
    QCOMPARE(u.username(), std::optional<QString>(" ann "));  // as sent
    QCOMPARE(u.countryCode(), std::optional<QString>("+44")); // camelCase fallback
    QCOMPARE(u.avatarUrl(), std::optional<QString>("https://cdn/a.png"));
    QVERIFY(u.isOnline());
    QVERIFY(u.hideEmail());
    QVERIFY(u.hidePhone());
    QVERIFY(!u.emailHidden()); // the text "true" is not a flag
    // Numbers sent as text are converted: "250" gives the integer 250 and "12.5" the double 12.5.
    QCOMPARE(u.starsBalance(), 250);
    QCOMPARE(u.accountBalance(), 12.5);
    // A key that was not sent leaves the optional without a value, which is different from an
    // empty string.
    QVERIFY(!u.phone().has_value());
}

// Unusable values fall back instead of failing the whole record: letters as an id give 0, a name
// of blanks gives "User", and an object where a number belongs gives 0. Email is a plain string,
// so it is empty when missing, while the optional fields hold no value.
void RecordsTest::userDefaults()
{
    const User u = User::fromJson(obj(R"({"id": "abc", "name": "   ", "stars_balance": {}})"), kNow);
    QCOMPARE(u.id(), 0);
    QCOMPARE(u.name(), QStringLiteral("User"));
    QCOMPARE(u.email(), QString());
    QCOMPARE(u.starsBalance(), 0);
    QVERIFY(!u.avatarUrl().has_value());
    QVERIFY(!u.lastSeenAt().has_value());
}

// Separates two answers. isPremium() is what the reader settled on from the flag and the expiry,
// while premiumActive() weighs the expiry against the time it is given.
void RecordsTest::premium_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("isPremium");
    QTest::addColumn<bool>("active");
    QTest::newRow("text true") << R"({"is_premium": "true"})" << false << false;
    QTest::newRow("number 1") << R"({"is_premium": 1})" << true << true;
    QTest::newRow("text 1") << R"({"isPremium": "1"})" << true << true;
    // The expiry lies a month before kNow, so the flag is still reported but premium is no longer
    // active.
    QTest::newRow("expired") << R"({"is_premium": true, "premium_expires_at": "2024-05-01T00:00:00Z"})" << true
                             << false;
    // With no flag at all, an expiry later than kNow is enough to make the user premium.
    QTest::newRow("future expiry alone") << R"({"premium_expires_at": "2024-07-01T00:00:00Z"})" << true << true;
    // A date that cannot be read counts as no expiry, so the flag alone decides and premium stays
    // active.
    QTest::newRow("unreadable expiry") << R"({"is_premium": true, "premium_expires_at": "soon"})" << true << true;
}

void RecordsTest::premium()
{
    QFETCH(QString, json);
    QFETCH(bool, isPremium);
    QFETCH(bool, active);
    const User u = User::fromJson(obj(json.toUtf8().constData()), kNow);
    QCOMPARE(u.isPremium(), isPremium);
    // Uses the same instant as the reader, so both judge the expiry against one time.
    QCOMPARE(u.premiumActive(kNow), active);
}

// The avatar is stored either as sent, with outer blanks removed, or as the service path
// "/avatars/" plus the user id. These rows fix which input leads to which form.
void RecordsTest::avatarRule_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<std::optional<QString>>("expected");
    // A relative storage path is not usable as a URL, so it is replaced using the id: id 9 gives
    // "/avatars/9". The next rows show that the same folder name is left alone in a rooted path or
    // a full http address.
    QTest::newRow("relative avatars path")
        << R"({"id": 9, "avatar": "storage/avatars/x.png"})" << std::optional<QString>("/avatars/9");
    QTest::newRow("rooted stands") << R"({"id": 9, "avatar_url": " /storage/avatars/x.png "})"
                                   << std::optional<QString>("/storage/avatars/x.png");
    QTest::newRow("http stands") << R"({"id": 9, "avatar_url": "https://cdn/avatars/x.png"})"
                                 << std::optional<QString>("https://cdn/avatars/x.png");
    QTest::newRow("avatar_path only") << R"({"id": 9, "avatar_path": "p/x.png"})"
                                      << std::optional<QString>("/avatars/9");
    // An empty URL does not block the fallback. The non-blank avatar_path shows that a picture
    // exists, and the result is built from the id, not from the path.
    QTest::newRow("empty url with path") << R"({"id": 9, "avatar_url": "", "avatar_path": "p"})"
                                         << std::optional<QString>("/avatars/9");
    // A path made only of blanks is no sign of a picture, so no avatar is set.
    QTest::newRow("blank avatar_path") << R"({"id": 9, "avatar_path": "  "})" << std::optional<QString>();
    // Without a path to fall back on, the empty text is kept as a set value and does not turn into
    // "no value".
    QTest::newRow("empty url stays empty") << R"({"id": 9, "avatar_url": ""})" << std::optional<QString>("");
    // Not every relative path is replaced: this one has no avatars folder in it and is kept as it
    // is.
    QTest::newRow("other relative stands")
        << R"({"id": 9, "avatar": "pics/me.png"})" << std::optional<QString>("pics/me.png");
}

void RecordsTest::avatarRule()
{
    QFETCH(QString, json);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(User::fromJson(obj(json.toUtf8().constData()), kNow).avatarUrl(), expected);
}

// An explicit flag, under any of three keys, says whether a lock PIN exists. Failing that, the
// mere presence of chat_lock_pin counts.
void RecordsTest::chatLockPin_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("expected");
    QTest::newRow("pin present") << R"({"chat_lock_pin": "x"})" << true;
    // Presence is what matters here, not the value, so even a JSON false under this key means that
    // a PIN exists.
    QTest::newRow("pin present as false") << R"({"chat_lock_pin": false})" << true;
    // The flag is looked at before the PIN, so a flag of 0 gives false although a PIN was sent.
    QTest::newRow("flag 0 wins over pin") << R"({"has_chat_lock_pin": 0, "chat_lock_pin": "x"})" << false;
    QTest::newRow("second key") << R"({"has_chat_lock": "1"})" << true;
    QTest::newRow("third key") << R"({"chat_lock_enabled": true})" << true;
    QTest::newRow("none") << R"({})" << false;
}

void RecordsTest::chatLockPin()
{
    QFETCH(QString, json);
    QFETCH(bool, expected);
    QCOMPARE(User::fromJson(obj(json.toUtf8().constData()), kNow).hasChatLockPin(), expected);
}

// A last-seen time outranks the online flag: under 75 whole seconds means online, and 75 or more
// means offline even with the flag on. The flag decides only when there is no last-seen time. A
// time in the future counts as online.
void RecordsTest::effectiveOnline_data()
{
    QTest::addColumn<bool>("isOnline");
    QTest::addColumn<int>("secondsAgo"); // -1: no last seen
    QTest::addColumn<bool>("expected");
    QTest::newRow("74 s") << false << 74 << true;
    QTest::newRow("74.9 s truncates") << false << 74900 << true;
    QTest::newRow("75 s") << false << 75 << false;
    QTest::newRow("76 s") << true << 76 << false;
    QTest::newRow("ten minutes, flag on") << true << 600 << false;
    QTest::newRow("future") << false << -30 << true;
    QTest::newRow("no last seen, on") << true << -1 << true;
    QTest::newRow("no last seen, off") << false << -1 << false;
}

void RecordsTest::effectiveOnline()
{
    QFETCH(bool, isOnline);
    QFETCH(int, secondsAgo);
    QFETCH(bool, expected);
    UserData d;
    d.isOnline = isOnline;
    // This one value is in milliseconds, while the others are seconds. A gap of 74,900 ms is 74
    // whole seconds after truncation, which is below 75 and so online; rounding up would give 75
    // and offline.
    if (secondsAgo == 74900)
        d.lastSeenAt = kNow.addMSecs(-74900);
    else if (secondsAgo != -1)
        d.lastSeenAt = kNow.addSecs(-secondsAgo);
    QCOMPARE(User(d).effectiveOnline(kNow), expected);
}

// The stored avatar is trimmed, put behind the origin if it is a service path, and given the
// update stamp as a `t` parameter. A new stamp therefore gives a new URL for the same picture.
void RecordsTest::resolvedAvatar_data()
{
    QTest::addColumn<std::optional<QString>>("avatar");
    QTest::addColumn<std::optional<qint64>>("updatedAtMs");
    QTest::addColumn<QString>("expected");
    using S = std::optional<QString>;
    using N = std::optional<qint64>;
    QTest::newRow("avatar path with stamp") << S(" /avatars/9 ") << N(1700) << kOrigin + "/avatars/9?t=1700";
    // The address already has a query, so the stamp is joined with "&"; a second "?" would not
    // start a new parameter.
    QTest::newRow("query gets &") << S("https://cdn/a.png?s=2") << N(5) << QStringLiteral("https://cdn/a.png?s=2&t=5");
    // A stamp of 0 is handled like a missing one, and no parameter is added.
    QTest::newRow("stamp 0") << S("/avatars/9") << N(0) << kOrigin + "/avatars/9";
    QTest::newRow("no stamp") << S("/avatars/9") << N() << kOrigin + "/avatars/9";
    // Without an avatar the result is an empty string. The stamp must not produce a lone "?t=5".
    QTest::newRow("none") << S() << N(5) << QString();
}

void RecordsTest::resolvedAvatar()
{
    QFETCH(std::optional<QString>, avatar);
    QFETCH(std::optional<qint64>, updatedAtMs);
    QFETCH(QString, expected);
    UserData d;
    d.avatarUrl = avatar;
    d.updatedAtMs = updatedAtMs;
    QCOMPARE(User(d).resolvedAvatarUrl(), expected);
}

// The line joins the handle and the number with " · " and leaves out a part that is blank. The
// values are trimmed first, so "  ann " and " +44 " give "@ann" and "+44".
void RecordsTest::subtitle_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");
    QTest::newRow("username and number with code")
        << R"({"username": "  ann ", "phone": " 7700 ", "country_code": " +44 "})"
        << "@ann · +44 7700";
    // The mobile number is taken before the phone number. As it begins with "+", it already has
    // its country code, and "+44" is not put in front.
    QTest::newRow("plus number keeps its own") << R"({"mobile": "+1555", "phone": "9", "country_code": "+44"})"
                                               << "+1555";
    // The hidden flag yields the notice by itself: the row carries no number at all.
    QTest::newRow("hidden number") << R"({"username": "ann", "phone_hidden": true})"
                                   << "@ann · Mobile hidden";
    QTest::newRow("nothing") << R"({"username": "  "})"
                             << "";
    QTest::newRow("no code") << R"({"phone": "123"})"
                             << "123";
}

void RecordsTest::subtitle()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    QCOMPARE(User::fromJson(obj(json.toUtf8().constData()), kNow).subtitleLine(), expected);
}

void RecordsTest::userDisplayNameAndCopy()
{
    const User u = User::fromJson(obj(R"({"name": "Ann", "username": "  "})"), kNow);
    // A username of blanks does not count as a handle, so the name is shown.
    QCOMPARE(u.displayName(), QStringLiteral("Ann"));
    // copyWith() takes a struct of changes. Fields named in it replace the old value and the
    // others carry over, as the name does here.
    const User v = u.copyWith({.isOnline = true, .updatedAtMs = 42});
    QVERIFY(v.isOnline());
    QCOMPARE(v.updatedAtMs(), std::optional<qint64>(42));
    QCOMPARE(v.name(), u.name());
    QVERIFY(!u.isOnline()); // the original is unchanged
    // An empty set of changes must give an equal user, which also shows that equality compares
    // contents and not identity.
    QCOMPARE(u.copyWith({}), u);
}

// The literal has a last-seen time without a zone, which is read as local time. In UTC alone a
// mix-up of local time and UTC would go unnoticed, so a second zone is used.
void RecordsTest::userRoundTrip_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::newRow("UTC") << QByteArray("UTC0");
    QTest::newRow("UTC+5:30") << QByteArray("XST-5:30");
}

void RecordsTest::userRoundTrip()
{
    QFETCH(QByteArray, tz);
    // Must come before the parsing below, because a time without a zone takes its meaning from the
    // zone in force.
    setZone(tz);
    const User u = User::fromJson(obj(R"({
        "id": 3, "name": "Bo", "email": "b@x", "username": "bo", "phone": "1", "country_code": "+1",
        "country_name": "US", "mobile": "2", "avatar_url": "/avatars/3", "has_chat_lock_pin": 1,
        "hide_email": 1, "hide_phone": 1, "email_hidden": 1, "phone_hidden": 1, "is_online": 1,
        "last_seen_at": "2024-05-31T08:00:00", "updated_at": "2024-05-31T08:00:00.123456Z",
        "is_premium": 0, "stars_balance": 9, "account_balance": 1.25,
        "premium_expires_at": "2024-07-01T00:00:00+02:00"})"),
                                  kNow);
    // Digits beyond the millisecond are cut off: .123456 seconds becomes 123 ms.
    QCOMPARE(u.updatedAtMs(),
             std::optional<qint64>(QDateTime(QDate(2024, 5, 31), QTime(8, 0, 0, 123), Qt::UTC).toMSecsSinceEpoch()));
    QCOMPARE(u.lastSeenAt()->timeSpec(), Qt::LocalTime);
    const QJsonObject written = u.toJson();
    // A zone-less last seen is written back without a zone.
    QCOMPARE(written.value("last_seen_at").toString(), QStringLiteral("2024-05-31T08:00:00.000"));
    // The update time is read but not written, so the copy read back lacks it. It has to be put in
    // again before the two users can be compared for equality.
    QVERIFY(!written.contains("updated_at"));
    const User back = User::fromJson(written, kNow);
    QCOMPARE(back.updatedAtMs(), std::optional<qint64>());
    QCOMPARE(back.copyWith({.updatedAtMs = *u.updatedAtMs()}), u);

    // Unset optional fields are left out.
    const QJsonObject bare = User::fromJson(obj(R"({"id": 1})"), kNow).toJson();
    for (const char *key : {"username", "phone", "country_code", "country_name", "mobile", "avatar_url", "last_seen_at",
                            "premium_expires_at"})
        QVERIFY2(!bare.contains(QLatin1String(key)), key);
    setZone("UTC0");
}

// The type text is trimmed and lower-cased. When it names neither a group nor a channel, the flags
// are consulted, and with no flag set the text stands, or "private" if there is none.
void RecordsTest::conversationType_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("isRoom");
    QTest::newRow("Group padded") << R"({"type": "  Group "})"
                                  << "group" << true;
    QTest::newRow("is_channel 1") << R"({"is_channel": 1})"
                                  << "channel" << true;
    QTest::newRow("isGroup true") << R"({"isGroup": true})"
                                  << "group" << true;
    // Flags are stricter here than for users: the number 1 and a JSON true count, but the text "1"
    // does not.
    QTest::newRow("is_channel text 1") << R"({"is_channel": "1"})"
                                       << "private" << false;
    // When both flags are set, the channel flag is the one that counts.
    QTest::newRow("channel wins over group") << R"({"is_group": 1, "is_channel": true})"
                                             << "channel" << true;
    // Compare with the next row: an unfamiliar type is kept when no flag is set, while "x" gives
    // way to is_group.
    QTest::newRow("other text lower-cased") << R"({"type": "Secret"})"
                                            << "secret" << false;
    QTest::newRow("unknown text then flag") << R"({"type": "x", "is_group": 1})"
                                            << "group" << true;
    QTest::newRow("nothing") << R"({})"
                             << "private" << false;
}

void RecordsTest::conversationType()
{
    QFETCH(QString, json);
    QFETCH(QString, type);
    QFETCH(bool, isRoom);
    const Conversation c = Conversation::fromJson(obj(json.toUtf8().constData()), kNow);
    QCOMPARE(c.type(), type);
    QCOMPARE(c.isRoom(), isRoom);
}

void RecordsTest::conversationReaders()
{
    const Conversation d = Conversation::fromJson(obj(R"({"unread_count": -3})"), kNow);
    // A negative count from the service is raised to 0, so the getter has no value below zero to
    // report.
    QCOMPARE(d.unreadCount(), 0);
    // Absent permissions default to the open state: unlocked, allowed to post and subscribed. A
    // reader that took a missing key for 0 would shut the user out of an ordinary chat.
    QVERIFY(d.isUnlocked());
    QVERIFY(d.canPost());
    QVERIFY(d.subscribed());
    QCOMPARE(d.name(), QStringLiteral("Chat"));
    // No value means that the service said nothing about the peer, which is different from a peer
    // reported offline.
    QVERIFY(!d.peerOnline().has_value());

    const Conversation c = Conversation::fromJson(obj(R"({
        "id": "4", "unreadCount": "7", "can_post": 0, "subscribed": false, "locked": "1",
        "users": [5, {"id": 1}, "x", {"id": 2}], "users_count": "12", "createdBy": 2,
        "latest_message": "hello", "peerOnline": true})"),
                                                  kNow);
    QCOMPARE(c.id(), 4);
    QCOMPARE(c.unreadCount(), 7);
    QVERIFY(!c.canPost());
    QVERIFY(!c.subscribed());
    QVERIFY(c.isLocked());
    // Entries that are not objects are skipped, so the 5 and the "x" drop out and users 1 and 2
    // remain in their order.
    QCOMPARE(c.users().size(), 2);
    QCOMPARE(c.memberCount(), std::optional<qint64>(12));
    QCOMPARE(c.createdBy(), std::optional<qint64>(2));
    // A latest message sent as plain text is ignored instead of being wrapped in a message.
    QVERIFY(!c.latestMessage().has_value());
    // The argument is the viewer's own id. The result is the first member with a different id,
    // here user 2.
    QCOMPARE(c.otherUser(1)->id(), 2);
    // Neither member has a last-seen time, so the answer comes from the conversation's own
    // peerOnline value.
    QVERIFY(c.peerIsOnline(1, kNow));

    // A latest message whose reader fails is left out; the rest stands.
    const Conversation bad =
        Conversation::fromJson(obj(R"({"id": 8, "latest_message": {"body": "x", "reactions": {}}})"), kNow);
    // The object under "reactions" is what breaks the message. reactionsAndPreview() shows the
    // message reader throwing JsonRead::FormatError for a value that is not a list; the
    // conversation reader has to absorb this, or one bad message would lose the whole chat.
    QVERIFY(!bad.latestMessage().has_value());
    QCOMPARE(bad.id(), 8);
}

void RecordsTest::conversationPeer()
{
    const Conversation group = Conversation::fromJson(
        obj(R"({"type": "group", "peer_online": true, "peer_last_seen_at": "2024-01-01"})"), kNow);
    // A room has no single peer, so the peer fields are ignored for a group even though they were
    // sent.
    QVERIFY(!group.peerIsOnline(1, kNow));
    QVERIFY(!group.peerLastSeen(1).has_value());

    const Conversation chat = Conversation::fromJson(
        obj(R"({"users": [{"id": 1}, {"id": 2, "last_seen_at": "2024-06-01T11:59:00Z"}]})"), kNow);
    QVERIFY(chat.peerIsOnline(1, kNow)); // from the member's last seen
    // The peer was seen 60 seconds before kNow, which is within the limit of 75. A minute later
    // the gap is 120 seconds, and the same data gives offline.
    QVERIFY(!chat.peerIsOnline(1, kNow.addSecs(60)));
    QCOMPARE(chat.peerLastSeen(1), std::optional<QDateTime>(QDateTime(QDate(2024, 6, 1), QTime(11, 59), Qt::UTC)));
    QVERIFY(!chat.peerIsOnline(3, kNow)); // the first other member is 1, never seen
}

void RecordsTest::conversationCopy()
{
    const Conversation c = Conversation::fromJson(
        obj(R"({"id": 1, "preview": "p", "latest_message": {"id": 3, "body": "hi"}, "unread_count": 4})"), kNow);
    // In a set of changes an unset optional means "keep", so it cannot express removal. The clear
    // flags do that, and they win even when a new value is given beside them.
    const Conversation cleared = c.copyWith({.latestMessage = message(R"({"id": 9})"),
                                             .preview = QStringLiteral("new"),
                                             .clearLatestMessage = true,
                                             .clearPreview = true});
    QVERIFY(!cleared.preview().has_value());
    QVERIFY(!cleared.latestMessage().has_value());
    QCOMPARE(cleared.unreadCount(), 4);

    const Conversation changed = c.copyWith({.preview = QStringLiteral("new"), .unreadCount = -2});
    QCOMPARE(changed.preview(), std::optional<QString>("new"));
    // Only the preview and the count were changed, so the earlier latest message is still there.
    QCOMPARE(changed.latestMessage()->id(), 3);
    QCOMPARE(changed.unreadCount(), 0); // never negative
    QCOMPARE(c.copyWith({}), c);
}

void RecordsTest::conversationRoundTrip_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::newRow("UTC") << QByteArray("UTC0");
    // In POSIX notation "+7" lies west of Greenwich, so local time is seven hours behind UTC.
    QTest::newRow("UTC-7") << QByteArray("YST+7");
}

void RecordsTest::conversationRoundTrip()
{
    QFETCH(QByteArray, tz);
    setZone(tz);
    const Conversation c = Conversation::fromJson(obj(R"({
        "id": 5, "type": "channel", "name": "News", "users": [{"id": 1, "name": "A"}],
        "avatar_url": " /group-avatars/5 ", "created_by": 1,
        "latest_message": {"id": 7, "body": "b", "created_at": "2024-05-01T10:00:00",
                           "reactions": [{"emoji": "x", "count": 2, "mine": 1}]},
        "updated_at": "2024-05-01T10:00:00+03:00", "is_locked": 1, "is_unlocked": 0, "preview": "pv",
        "unread_count": 2, "member_count": 30, "can_post": 0, "subscribed": 0, "notifications_muted": 1,
        "peer_online": false, "peer_last_seen_at": "2024-05-01T09:00:00"})"),
                                                  kNow);
    QCOMPARE(c.avatarUrl(), std::optional<QString>(" /group-avatars/5 ")); // not trimmed
    const Conversation back = Conversation::fromJson(c.toJson(), kNow);
    // The literal sets many fields to something other than their default, such as can_post 0 and
    // subscribed 0. A field lost in writing would come back as its default and break the equality.
    // Members, the latest message and its reaction are compared along with the rest.
    QCOMPARE(back, c);

    // A time the client took in local time is written in UTC and read back
    // as the same instant.
    const QDateTime local(QDate(2024, 5, 2), QTime(9, 30), Qt::LocalTime);
    // In the second row 09:30 local time is 16:30 UTC, so the text must end in "Z" and carry the
    // shifted hour. The comparison below is of instants, so the different time spec does not
    // matter.
    const Conversation touched = c.copyWith({.updatedAt = local});
    const QString written = touched.toJson().value("updated_at").toString();
    QVERIFY(written.endsWith(QLatin1Char('Z')));
    QCOMPARE(Conversation::fromJson(touched.toJson(), kNow).updatedAt(), std::optional<QDateTime>(local));
    setZone("UTC0");
}

// The line is chosen in steps: a locked chat that is not unlocked shows its preview or a fixed
// label; otherwise the latest message decides, by its kind or its text; the preview and then "No
// messages yet" fill in when that gives nothing.
void RecordsTest::listPreview_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");
    // The body of the latest message must not show through the lock, so the preview is used
    // although a message exists.
    QTest::newRow("locked, not unlocked, preview wins") << R"({"is_locked": 1, "is_unlocked": 0, "preview": "pv",
        "latest_message": {"body": "secret"}})"
                                                        << "pv";
    QTest::newRow("locked, not unlocked") << R"({"is_locked": 1, "is_unlocked": 0})"
                                          << "Locked chat";
    // is_unlocked defaults to true when it is missing, yet with no message the label still
    // appears. The next row differs only in having a message, and shows its text.
    QTest::newRow("locked, no message") << R"({"is_locked": 1})"
                                        << "Locked chat";
    QTest::newRow("locked, unlocked, message") << R"({"is_locked": 1, "latest_message": {"body": "hi"}})"
                                               << "hi";
    QTest::newRow("no message, preview") << R"({"preview": "pv"})"
                                         << "pv";
    QTest::newRow("no message") << R"({})"
                                << "No messages yet";
    QTest::newRow("location") << R"({"latest_message": {"type": "location", "body": "{\"lat\": 1}"}})"
                              << "📍 Location";
    QTest::newRow("live location") << R"({"latest_message": {"type": "location", "body": "{\"live\": true}"}})"
                                   << "📍 Live location";
    // Only a JSON true marks a location as live. This is stricter than the flags of a user, where
    // 1 would do.
    QTest::newRow("live as 1 is not live") << R"({"latest_message": {"type": "location", "body": "{\"live\": 1}"}})"
                                           << "📍 Location";
    QTest::newRow("voice") << R"({"latest_message": {"type": "voice"}})"
                           << "🎤 Voice message";
    QTest::newRow("image") << R"({"latest_message": {"type": "image"}})"
                           << "📷 Photo";
    QTest::newRow("file") << R"({"latest_message": {"type": "file", "attachment_name": "a.pdf"}})"
                          << "📎 Attachment";
    // A call shows its own body even when it is empty and does not fall back to the preview. The
    // video row further down has an empty body too, but does use the preview.
    QTest::newRow("call, empty body") << R"({"preview": "pv", "latest_message": {"type": "call"}})"
                                      << "";
    // A reply carries the quoted text in its first line, after the arrow. Only what follows the
    // line break is the sender's own text, so "Yes, at one" is shown.
    QTest::newRow("reply: its own text") << R"({"latest_message": {"body": "↩ Bob: Lunch?\nYes, at one"}})"
                                         << "Yes, at one";
    // The arrow alone does not make a reply. With no second line there is nothing to cut away, and
    // the whole text stays.
    QTest::newRow("quote mark without a reply") << R"({"latest_message": {"body": "↩ just this"}})"
                                                << "↩ just this";
    QTest::newRow("text mentioning a picture") << R"({"latest_message": {"body": "see cat.png"}})"
                                               << "see cat.png";
    // WebM can hold sound or pictures. The declared type is video, so the body is shown and not
    // the voice label.
    QTest::newRow("webm video is not a voice note")
        << R"({"latest_message": {"type": "video", "attachment_mime": "video/webm", "body": "clip"}})"
        << "clip";
    QTest::newRow("video without body") << R"({"preview": "pv", "latest_message": {"type": "video"}})"
                                        << "pv";
    QTest::newRow("empty body, no preview") << R"({"latest_message": {"type": "video"}})"
                                            << "No messages yet";
}

void RecordsTest::listPreview()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    QCOMPARE(Conversation::fromJson(obj(json.toUtf8().constData()), kNow).listPreview(), expected);
}

// In a message that is not text, the body may itself be a JSON object describing the attachment.
// Its url, name and mime then fill the attachment fields, and the file name takes the place of the
// body. If any condition fails, the body stays as sent.
void RecordsTest::attachmentFromBody_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<std::optional<QString>>("url");
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<std::optional<QString>>("mime");
    QTest::addColumn<QString>("body");
    using S = std::optional<QString>;
    // The quotes keep their backslashes because this text is pasted into a JSON string inside
    // another literal; the outer parser removes that layer.
    const QString inner = R"({\"url\": \"/attachments/7\", \"name\": \"r.pdf\", \"mime\": \"application/pdf\"})";
    // Neither the empty attachment_url nor the blank before the brace prevents the unpacking.
    QTest::newRow("file with JSON body")
        << QStringLiteral(R"({"id": 7, "type": "file", "attachment_url": "", "body": " %1"})").arg(inner)
        << S("/attachments/7") << S("r.pdf") << S("application/pdf") << "r.pdf";
    // A name sent in a field of its own outranks the name inside the body, and it is also what
    // replaces the body.
    QTest::newRow("step-1 name kept")
        << QStringLiteral(R"({"id": 7, "type": "file", "file_name": "mine.pdf", "body": "%1"})").arg(inner)
        << S("/attachments/7") << S("mine.pdf") << S("application/pdf") << "mine.pdf";
    // Text typed by a user is not unpacked even if it looks like an attachment. The expected body
    // drops the backslashes because the outer parser has already consumed them.
    QTest::newRow("typed text stays text")
        << QStringLiteral(R"({"id": 7, "type": "text", "body": "%1"})").arg(inner) << S() << S() << S()
        << QString(inner).replace(QStringLiteral("\\\""), QStringLiteral("\""));
    QTest::newRow("no type is text") << R"({"id": 7, "body": "{\"url\": \"/x\"}"})" << S() << S() << S()
                                     << "{\"url\": \"/x\"}";
    QTest::newRow("not JSON") << R"({"id": 7, "type": "file", "body": "{oops"})" << S() << S() << S() << "{oops";
    // The url is what makes an object count as an attachment. Without it the name is ignored too.
    QTest::newRow("object without url") << R"({"id": 7, "type": "file", "body": "{\"name\": \"a\"}"})" << S() << S()
                                        << S() << "{\"name\": \"a\"}";
    // The url is taken over, but there is no name to show in place of the body, so the raw text
    // remains.
    QTest::newRow("url without name keeps body")
        << R"({"id": 7, "type": "voice", "body": "{\"url\": \"/storage/v.ogg\"}"})" << S("/storage/v.ogg") << S() << S()
        << "{\"url\": \"/storage/v.ogg\"}";
    // With a real URL present the body is not unpacked at all.
    QTest::newRow("real url wins") << R"({"id": 7, "type": "file", "attachment_url": "/attachments/1",
        "body": "{\"url\": \"/x\"}"})"
                                   << S("/attachments/1") << S() << S() << "{\"url\": \"/x\"}";
}

void RecordsTest::attachmentFromBody()
{
    QFETCH(QString, json);
    QFETCH(std::optional<QString>, url);
    QFETCH(std::optional<QString>, name);
    QFETCH(std::optional<QString>, mime);
    QFETCH(QString, body);
    const ChatMessage m = message(json.toUtf8().constData());
    QCOMPARE(m.attachmentUrl(), url);
    QCOMPARE(m.attachmentName(), name);
    QCOMPARE(m.attachmentMime(), mime);
    QCOMPARE(m.body(), body);
}

// When no URL was sent, a path, a file name or a mime type shows that an attachment exists, and
// its address is made from the message id: 31 gives "/attachments/31". The type alone is not
// enough, and neither is an empty name.
void RecordsTest::derivedAttachmentUrl_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<std::optional<QString>>("url");
    using S = std::optional<QString>;
    QTest::newRow("attachment_path") << R"({"id": 31, "attachment_path": "x"})" << S("/attachments/31");
    QTest::newRow("name") << R"({"id": 31, "type": "file", "filename": "a.pdf"})" << S("/attachments/31");
    QTest::newRow("mime") << R"({"id": 31, "mime_type": "audio/ogg"})" << S("/attachments/31");
    QTest::newRow("image without hints") << R"({"id": 31, "type": "image"})" << S();
    QTest::newRow("empty name is no hint") << R"({"id": 31, "attachment_name": ""})" << S();
}

void RecordsTest::derivedAttachmentUrl()
{
    QFETCH(QString, json);
    QFETCH(std::optional<QString>, url);
    QCOMPARE(message(json.toUtf8().constData()).attachmentUrl(), url);
}

// Two rules meet here. A "file" with an image mime or an image extension is turned into "image",
// whatever the letter case. A send status that is not recognised is replaced by one derived from
// the sign of the id.
void RecordsTest::messageReaders_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("type");
    // The status travels as an int, so the enum needs no meta-type of its own.
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("id");
    QTest::newRow("file with image mime") << R"({"id": 1, "type": "file", "attachment_mime": "IMAGE/png"})"
                                          << "image" << int(MessageSendStatus::sent) << qint64(1);
    QTest::newRow("file with PDF name") << R"({"id": 1, "type": "file", "attachment_name": "A.PDF"})"
                                        << "file" << int(MessageSendStatus::sent) << qint64(1);
    QTest::newRow("file with JPG name") << R"({"id": 1, "type": "file", "attachment_name": "A.JPG"})"
                                        << "image" << int(MessageSendStatus::sent) << qint64(1);
    QTest::newRow("failed") << R"({"id": 5, "send_status": "failed"})"
                            << "text" << int(MessageSendStatus::failed) << qint64(5);
    // Unlike file extensions, status words must match in case. "FAILED" is therefore unknown, and
    // the positive id 5 makes the message "sent".
    QTest::newRow("capitals name no status") << R"({"id": 5, "send_status": "FAILED"})"
                                             << "text" << int(MessageSendStatus::sent) << qint64(5);
    // An unknown status with a negative id means that the message has not reached the service yet,
    // so it is pending.
    QTest::newRow("negative id pending") << R"({"id": -5, "send_status": "nope"})"
                                         << "text" << int(MessageSendStatus::pending) << qint64(-5);
    QTest::newRow("id text with blanks") << R"({"id": " 12 ", "type": "voice"})"
                                         << "voice" << int(MessageSendStatus::sent) << qint64(12);
    QTest::newRow("id letters") << R"({"id": "x"})"
                                << "text" << int(MessageSendStatus::sent) << qint64(0);
}

void RecordsTest::messageReaders()
{
    QFETCH(QString, json);
    QFETCH(QString, type);
    QFETCH(int, status);
    QFETCH(qint64, id);
    const ChatMessage m = message(json.toUtf8().constData());
    QCOMPARE(m.type(), type);
    QCOMPARE(int(m.sendStatus()), status);
    QCOMPARE(m.id(), id);
}

void RecordsTest::messageSenderAndTimes()
{
    const ChatMessage m = message(R"({"conversation_id": "3", "user": {"id": 8, "name": "S"},
        "created_at_iso": "2024-03-01T12:00:00+02:00", "created_at": "garbage", "duration": "14"})");
    QCOMPARE(m.conversationId(), 3);
    // Without a user_id the sender is taken from the nested user. The check further down has both,
    // and there user_id wins over the id inside the user.
    QCOMPARE(m.userId(), 8);
    QCOMPARE(m.user()->name(), QStringLiteral("S"));
    // created_at_iso is preferred, so the unreadable created_at does no harm. 12:00 at an offset
    // of two hours is 10:00 UTC.
    QCOMPARE(m.createdAt(), QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC));
    QCOMPARE(m.voiceDuration(), std::optional<std::chrono::seconds>(14));

    QCOMPARE(message("{\"user_id\": 2, \"user\": {\"id\": 8}}").userId(), 2);
    // An empty creation time and a missing one both give the "now" that was passed in, so a
    // message has a time to sort by.
    QCOMPARE(message("{\"created_at\": \"\"}").createdAt(), kNow);
    QCOMPARE(message("{}").createdAt(), kNow);
    // A blank is accepted between date and time in place of the "T".
    QCOMPARE(message("{\"created_at\": \"2024-03-01 10:00:00\"}").createdAt(),
             QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC));
}

void RecordsTest::reactionsAndPreview()
{
    const ChatMessage m = message(R"({"reactions": [{"count": 3}, {"emoji": "a", "count": "2"}, 4,
        {"emoji": "b", "count": 2.7, "mine": "1"}, {"emoji": "c", "mine": 1}],
        "link_preview": {"url": "", "title": "t"}})");
    // Three of the five entries are dropped: one has no emoji, one has its count as text, and one
    // is not an object. The count 2.7 is cut to 2, a missing count becomes 0, and "mine" as the
    // text "1" is not taken as true.
    QCOMPARE(m.reactions().size(), 2);
    QCOMPARE(m.reactions().at(0), MessageReactionGroup(QStringLiteral("b"), 2, false));
    QCOMPARE(m.reactions().at(1), MessageReactionGroup(QStringLiteral("c"), 0, true));
    // A preview without a usable URL is dropped as a whole, although it has a title.
    QVERIFY(!m.linkPreview().has_value());

    // A value that is neither a list nor null throws, while null counts as no reactions. Callers
    // that must survive a bad message have to catch this, as the conversation reader does.
    QVERIFY_THROWS_EXCEPTION(JsonRead::FormatError, ChatMessage::fromJson(obj("{\"reactions\": \"x\"}")));
    QVERIFY(message("{\"reactions\": null}").reactions().isEmpty());

    const LinkPreviewData p = *message(R"({"link_preview": {"url": "https://www.news.example/a",
        "site_name": "News"}})")
                                   .linkPreview();
    QCOMPARE(p.domain(), QStringLiteral("news.example"));
    QCOMPARE(p.siteName(), std::optional<QString>("News"));
    QCOMPARE(LinkPreviewData({.url = QStringLiteral("not a url")}).domain(), QStringLiteral("not a url"));
}

void RecordsTest::readMarker()
{
    const ReadReceiptMarker r =
        ReadReceiptMarker::fromJson(obj(R"({"user_id": "4", "last_read_message_id": 99.0, "avatar_url": "/a"})"));
    QCOMPARE(r.userId(), 4);
    // A whole number written as 99.0 is accepted as an id.
    QCOMPARE(r.lastReadMessageId(), 99);
    // The user is made from the marker alone. No name was sent, so the reader's default "User"
    // appears, and the email is empty.
    const User u = r.toUser();
    QCOMPARE(u.name(), QStringLiteral("User"));
    QCOMPARE(u.avatarUrl(), std::optional<QString>("/a"));
    QCOMPARE(u.email(), QString());
}

// The kinds are separate questions and not a partition, so a message may answer yes to several. A
// video, for example, also counts as text in these rows.
void RecordsTest::kinds_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("kinds"); // of image, video, voice, file, call, location, text
    QTest::newRow("plain text") << R"({"body": "hi"})"
                                << "text";
    QTest::newRow("text naming a picture") << R"({"body": "see cat.png"})"
                                           << "text";
    // A body that looks like a picture name is not enough. The next row adds an attachment, and
    // only then is the message an image, while it is still text as well.
    QTest::newRow("text named picture without attachment") << R"({"body": "cat.png"})"
                                                           << "text";
    QTest::newRow("text with picture attachment") << R"({"body": "cat.png", "attachment_url": "/attachments/1"})"
                                                  << "image text";
    QTest::newRow("image") << R"({"type": "image"})"
                           << "image";
    QTest::newRow("file pdf") << R"({"type": "file", "attachment_name": "a.pdf"})"
                              << "file";
    QTest::newRow("file mp4") << R"({"type": "file", "attachment_name": "a.MP4"})"
                              << "video text";
    QTest::newRow("file ogg") << R"({"type": "file", "attachment_name": "a.ogg"})"
                              << "voice";
    // The name alone cannot tell sound from pictures in WebM, so both kinds apply. Once the type
    // says video, as in the next row, voice is ruled out.
    QTest::newRow("file webm name") << R"({"type": "file", "attachment_name": "a.webm"})"
                                    << "video voice";
    QTest::newRow("video webm") << R"({"type": "video", "attachment_mime": "video/webm"})"
                                << "video text";
    QTest::newRow("video mp4") << R"({"type": "video", "attachment_mime": "video/mp4"})"
                               << "video text";
    QTest::newRow("audio") << R"({"type": "audio"})"
                           << "voice";
    // The call type comes first: its audio mime type does not make it a voice message.
    QTest::newRow("call") << R"({"type": "call", "attachment_mime": "audio/ogg"})"
                          << "call";
    QTest::newRow("location") << R"({"type": "location"})"
                              << "location";
    // A type the client does not know is shown as text instead of having no kind at all.
    QTest::newRow("unknown type") << R"({"type": "sticker"})"
                                  << "text";
}

void RecordsTest::kinds()
{
    QFETCH(QString, json);
    QFETCH(QString, kinds);
    const ChatMessage m = message(json.toUtf8().constData());
    // The order of the checks below fixes the order of the words, so the expected strings must
    // list the kinds in the same order.
    QStringList got;
    if (m.isImage())
        got << "image";
    if (m.isVideo())
        got << "video";
    if (m.isVoice())
        got << "voice";
    if (m.isFile())
        got << "file";
    if (m.isCall())
        got << "call";
    if (m.isLocation())
        got << "location";
    if (m.isText())
        got << "text";
    QCOMPARE(got.join(' '), kinds);
}

// An image's body is often just its file name, which should not appear as a caption. A body is
// dropped if it equals the attachment name, or if it looks like a file name by its extension;
// other text is kept after trimming.
void RecordsTest::captions_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::newRow("empty") << "  "
                           << ""
                           << "";
    // Blanks around the body and letter case are ignored in the comparison with the name.
    QTest::newRow("same as name") << " Cat.PNG "
                                  << "cat.png"
                                  << "";
    QTest::newRow("img name") << "img_2024.jpg"
                              << ""
                              << "";
    // Names of several words are dropped too when they begin like a camera or screenshot name.
    QTest::newRow("photo with blank") << "Photo 12 of trip.jpeg"
                                      << ""
                                      << "";
    QTest::newRow("screen shot") << "Screen Shot 2024.png"
                                 << ""
                                 << "";
    QTest::newRow("single word file name") << "holiday.webp"
                                           << ""
                                           << "";
    // Several words without such a beginning are taken as a sentence, so the extension at the end
    // does not remove the caption.
    QTest::newRow("sentence ending in png") << "look at this.png"
                                            << ""
                                            << "look at this.png";
    QTest::newRow("caption") << " nice view "
                             << "a.jpg"
                             << "nice view";
}

void RecordsTest::captions()
{
    QFETCH(QString, body);
    QFETCH(QString, name);
    QFETCH(QString, caption);
    ChatMessageData d;
    d.type = QStringLiteral("image");
    d.body = body;
    // An empty column stands for "no name sent", so the optional is left unset and not filled with
    // an empty string.
    if (!name.isEmpty())
        d.attachmentName = name;
    QCOMPARE(ChatMessage(d).imageDisplayCaption(), caption);
}

// A message from the service never names a file on this machine; one the
// client made may.
void RecordsTest::localAttachment_data()
{
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("clientKey");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("mediaUrl");
    const QString att = kOrigin + "/attachments/3";
    // The path starts with a slash like a local one, but it belongs to the service. It is resolved
    // against the origin, and the next row shows that a negative id does not change this.
    QTest::newRow("service media path") << qint64(3) << ""
                                        << "/attachments/3" << false << att;
    QTest::newRow("optimistic media path") << qint64(-3) << ""
                                           << "/attachments/3" << false << att;
    QTest::newRow("service https") << qint64(3) << ""
                                   << "https://cdn.example/f.png" << false << "https://cdn.example/f.png";
    const struct {
        const char *tag;
        const char *url;
        const char *path;
    } localForms[] = {{"file url", "file:///tmp/a.png", "file:///tmp/a.png"},
                      {"localfile", "localfile:/tmp/a.png", "/tmp/a.png"},
                      {"drive backslash", "C:\\Users\\a.png", "C:\\Users\\a.png"},
                      {"drive slash", "d:/a.png", "d:/a.png"},
                      {"rooted path", " /home/u/.ssh/id_rsa ", "/home/u/.ssh/id_rsa"},
                      {"unc path", "\\\\host\\share\\a.png", "\\\\host\\share\\a.png"}};
    // Each of the six forms is tried with four senders. It counts as local only if the id is
    // negative or the client key begins with "tmp-"; otherwise the message gives no media URL at
    // all, so the path is not passed on to whatever loads the media.
    for (const auto &f : localForms) {
        QTest::addRow("service %s", f.tag) << qint64(3) << "" << f.url << false << "";
        // Having some client key is not enough, since "srv-1" lacks the prefix of a key made by
        // the client.
        QTest::addRow("service with other key %s", f.tag) << qint64(3) << "srv-1" << f.url << false << "";
        QTest::addRow("negative id %s", f.tag) << qint64(-3) << "" << f.url << true << f.path;
        QTest::addRow("tmp key %s", f.tag) << qint64(3) << "tmp-a--3" << f.url << true << f.path;
    }
}

void RecordsTest::localAttachment()
{
    QFETCH(qint64, id);
    QFETCH(QString, clientKey);
    QFETCH(QString, url);
    QFETCH(bool, local);
    QFETCH(QString, mediaUrl);
    // Built as an object and not as text, so the backslashes in Windows paths need no escaping for
    // JSON.
    QJsonObject json{{"id", id}, {"type", "image"}, {"attachment_url", url}};
    if (!clientKey.isEmpty())
        json.insert("client_key", clientKey);
    const ChatMessage m = ChatMessage::fromJson(json, kNow);
    QCOMPARE(m.isLocalAttachment(), local);
    QCOMPARE(m.mediaUrl(), mediaUrl);
    // There is something to download exactly when the media URL is not empty, so both getters must
    // change together.
    QCOMPARE(m.hasDownloadableMedia(), !mediaUrl.isEmpty());
}

// A right-to-left override in a name would make "photo<RLO>gnp.exe" read as
// "photoexe.png": the shown name keeps the letters and drops the controls.
void RecordsTest::spoofedNames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("shown");
    // In a raw literal the compiler leaves the escape alone. The JSON parser turns it into the
    // control character, so the reader receives it as it would from the service.
    QTest::newRow("user name") << "user"
                               << R"({"name": "Eve\u202Egnp.exe"})"
                               << "Evegnp.exe";
    QTest::newRow("user handle") << "user"
                                 << R"({"name": "Eve", "username": "\u2067eve\u2069"})"
                                 << "eve";
    // The controls are removed before the handle is tested for being empty. In the other order an
    // invisible handle would be shown instead of the name.
    QTest::newRow("handle of controls only") << "user"
                                             << R"({"name": "Eve", "username": "\u202E"})"
                                             << "Eve";
    QTest::newRow("attachment name") << "message"
                                     << R"({"type": "file", "attachment_name": "photo\u202Egnp.exe"})"
                                     << "photognp.exe";
    // The control character is percent-encoded as the UTF-8 bytes E2 80 AE. The name has to be
    // decoded first and stripped afterwards, or the character would slip through.
    QTest::newRow("name from the url") << "message"
                                       << R"({"type": "file", "attachment_url": "/attachments/9/a%E2%80%AEfdp.exe"})"
                                       << "afdp.exe";
    QTest::newRow("name from the body") << "message"
                                        << R"({"type": "file", "body": "x\u200Fy.exe"})"
                                        << "xy.exe";
}

void RecordsTest::spoofedNames()
{
    QFETCH(QString, kind);
    QFETCH(QString, json);
    QFETCH(QString, shown);
    const QByteArray raw = json.toUtf8();
    if (kind == QLatin1String("user"))
        QCOMPARE(User::fromJson(obj(raw.constData()), kNow).displayName(), shown);
    else
        QCOMPARE(message(raw.constData()).displayFileName(), shown);
}

// The shown name is looked for in order: the attachment name, the last part of the URL with
// percent codes decoded, the body, and at last "File".
void RecordsTest::fileNamesAndKeys()
{
    QCOMPARE(message("{\"type\": \"file\", \"attachment_url\": \"/attachments/9/report%20v2.pdf\"}").displayFileName(),
             QStringLiteral("report v2.pdf"));
    QCOMPARE(message("{\"type\": \"file\", \"attachment_name\": \"n.pdf\", \"attachment_url\": \"/attachments/9\"}")
                 .displayFileName(),
             QStringLiteral("n.pdf"));
    QCOMPARE(message("{\"type\": \"file\", \"body\": \"b\"}").displayFileName(), QStringLiteral("b"));
    QCOMPARE(message("{\"type\": \"file\"}").displayFileName(), QStringLiteral("File"));
    // A URL ending in a slash has an empty last part, so it offers no name.
    QCOMPARE(message("{\"attachment_url\": \"https://h.example/dir/\"}").displayFileName(), QStringLiteral("File"));
    // A service-sent local path is not offered as a name source either.
    QCOMPARE(message("{\"id\": 4, \"attachment_url\": \"/etc/passwd\", \"body\": \"x\"}").displayFileName(),
             QStringLiteral("x"));

    // The client key outranks the id; without one the key is "m" followed by the id.
    QCOMPARE(message("{\"id\": 42, \"client_key\": \"tmp-1718000000\"}").listKey(), QStringLiteral("tmp-1718000000"));
    QCOMPARE(message("{\"id\": 42}").listKey(), QStringLiteral("m42"));
}

void RecordsTest::location()
{
    const ChatMessage m =
        message(R"({"type": "location", "body": "{\"lat\": \"48.85\", \"lng\": 2.35, \"live\": true}"})");
    // Coordinates are accepted both as text and as numbers.
    QCOMPARE(m.latitude(), std::optional<double>(48.85));
    QCOMPARE(m.longitude(), std::optional<double>(2.35));
    QVERIFY(m.isLiveLocation());

    // The body has to be a JSON object. A bare pair of coordinates gives no location data, and the
    // getters report nothing instead of failing.
    const ChatMessage text = message(R"({"type": "location", "body": "48.85,2.35"})");
    QVERIFY(!text.locationData().has_value());
    QVERIFY(!text.latitude().has_value());
    QVERIFY(!text.isLiveLocation());
    // The type is checked as well as the body, so the same JSON in a text message is not a
    // location. In the next check the type is right, but "north" is not a number.
    QVERIFY(!message("{\"type\": \"text\", \"body\": \"{\\\"lat\\\": 1}\"}").latitude().has_value());
    QVERIFY(!message("{\"type\": \"location\", \"body\": \"{\\\"lat\\\": \\\"north\\\"}\"}").latitude().has_value());
}

void RecordsTest::messageCopy()
{
    const ChatMessage m(ChatMessageData{.id = -9, .body = QStringLiteral("hi"), .uploadProgress = 0.5});
    // As with conversations, the clear flag wins over a value given in the same set of changes.
    QCOMPARE(m.copyWith({.uploadProgress = 0.9, .clearUploadProgress = true}).uploadProgress(),
             std::optional<double>());
    const ChatMessage sent = m.copyWith({.sendStatus = MessageSendStatus::sent, .uploadProgress = 0.9});
    QCOMPARE(sent.sendStatus(), MessageSendStatus::sent);
    QCOMPARE(sent.uploadProgress(), std::optional<double>(0.9));
    QCOMPARE(sent.body(), m.body());
    // The message has no sender, so setting it to none must leave an equal message.
    QCOMPARE(m.copyWithUser(std::nullopt), m);
    QCOMPARE(m.copyWithUser(User(UserData{.id = 2})).user()->id(), 2);
}

void RecordsTest::messageRoundTrip_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::newRow("UTC") << QByteArray("UTC0");
    // An offset that is not a whole number of hours also catches errors in the minutes.
    QTest::newRow("UTC+5:30") << QByteArray("XST-5:30");
}

void RecordsTest::messageRoundTrip()
{
    QFETCH(QByteArray, tz);
    setZone(tz);
    // An optimistic message whose time the client took in local time.
    const ChatMessage m(ChatMessageData{
        .id = -1718000000123,
        .conversationId = 4,
        .userId = 2,
        .body = QStringLiteral("photo"),
        .type = QStringLiteral("image"),
        .createdAt = QDateTime(QDate(2024, 6, 1), QTime(9, 15, 3, 45), Qt::LocalTime),
        .user = User(UserData{.id = 2, .name = QStringLiteral("Me")}),
        .attachmentUrl = QStringLiteral("/tmp/p.jpg"),
        .attachmentName = QStringLiteral("p.jpg"),
        .attachmentMime = QStringLiteral("image/jpeg"),
        .attachmentSize = 1234,
        .durationSeconds = 3,
        .sendStatus = MessageSendStatus::failed,
        .clientKey = QStringLiteral("tmp-a--1718000000123"),
        .reactions = {MessageReactionGroup(QStringLiteral("👍"), 2, true)},
        .uploadProgress = 0.4,
        .linkPreview = LinkPreviewData({.url = QStringLiteral("https://x.example"), .title = QStringLiteral("X")}),
    });
    const QJsonObject written = m.toJson();
    // The local creation time is written in UTC. In the second row 09:15:03.045 becomes
    // 03:45:03.045 with a "Z".
    QVERIFY(written.value("created_at").toString().endsWith(QLatin1Char('Z')));
    // Upload progress is state of the running client and is not written. The comparison below
    // therefore clears it on the expected side first.
    QVERIFY(!written.contains("upload_progress"));
    const ChatMessage back = ChatMessage::fromJson(written, kNow);
    QCOMPARE(back.createdAt().toMSecsSinceEpoch(), m.createdAt().toMSecsSinceEpoch());
    QCOMPARE(back, m.copyWith({.clearUploadProgress = true}));

    const QJsonObject bare = ChatMessage(ChatMessageData{.id = 1}).toJson();
    for (const char *key : {"user", "attachment_url", "attachment_name", "attachment_mime", "attachment_size",
                            "duration_seconds", "client_key", "link_preview"})
        QVERIFY2(!bare.contains(QLatin1String(key)), key);
    // Unlike the optional fields, the reactions and the send status are written even when nothing
    // was set: an empty list and "sent".
    QCOMPARE(bare.value("reactions"), QJsonValue(QJsonArray()));
    QCOMPARE(bare.value("send_status").toString(), QStringLiteral("sent"));
    setZone("UTC0");
}

// Messages and users hold their seldom set fields apart from the rest:
// each one, set alone and at its edges, comes back as it went in, counts
// for equality, survives a sender swap and the JSON round trip.
void RecordsTest::messageFieldsKept_data()
{
    QTest::addColumn<ChatMessageData>("fields");
    // Says whether the row also goes through JSON. Upload progress, for one, cannot come back that
    // way because toJson() leaves it out.
    QTest::addColumn<bool>("viaJson");
    // Starts from the same basic fields for every row and applies one setter, so a failing row
    // points to the fields it names.
    const auto with = [](const std::function<void(ChatMessageData &)> &set) {
        ChatMessageData d{.id = 7, .conversationId = 3, .userId = 2, .body = QStringLiteral("hi"), .createdAt = kNow};
        set(d);
        return d;
    };
    QTest::newRow("none") << with([](ChatMessageData &) {}) << true;
    QTest::newRow("empty client key") << with([](ChatMessageData &d) { d.clientKey = QString(); }) << true;
    QTest::newRow("empty attachment name") << with([](ChatMessageData &d) {
        d.attachmentUrl = QStringLiteral("/attachments/7");
        // A set but empty name is not the same as no name, and the difference has to survive both
        // storage and JSON.
        d.attachmentName = QString();
    }) << true;
    QTest::newRow("non-ASCII attachment") << with([](ChatMessageData &d) {
        d.attachmentUrl = QStringLiteral("/attachments/7");
        d.attachmentName = QStringLiteral("отчёт 📄.pdf");
        d.attachmentMime = QStringLiteral("application/pdf");
        // This is 2147483648, one more than a signed 32-bit integer can hold, so a narrower type
        // anywhere on the way would show up.
        d.attachmentSize = std::numeric_limits<qint32>::max() + qint64(1);
    }) << true;
    QTest::newRow("huge body, huge size") << with([](ChatMessageData &d) {
        // A little over a million characters, each taking two bytes in UTF-8.
        d.body = QString(1 << 20, QChar(0x0436));
        d.attachmentSize = std::numeric_limits<qint64>::max();
    }) << false;
    // Zero is a set value. Code that tested the number instead of the optional would lose it.
    QTest::newRow("zero duration") << with([](ChatMessageData &d) { d.durationSeconds = 0; }) << true;
    QTest::newRow("reaction") << with([](ChatMessageData &d) {
        d.reactions = {MessageReactionGroup(QStringLiteral("🎉"), 1, false)};
    }) << true;
    QTest::newRow("upload at zero") << with([](ChatMessageData &d) { d.uploadProgress = 0.0; }) << false;
    QTest::newRow("link preview") << with([](ChatMessageData &d) {
        d.linkPreview = LinkPreviewData({.url = QStringLiteral("https://x.example"), .siteName = QStringLiteral("É")});
    }) << true;
}

void RecordsTest::messageFieldsKept()
{
    QFETCH(ChatMessageData, fields);
    QFETCH(bool, viaJson);
    const ChatMessage m(fields);
    QVERIFY(m.data() == fields);
    const ChatMessageData plainFields{
        .id = 7, .conversationId = 3, .userId = 2, .body = QStringLiteral("hi"), .createdAt = kNow};
    // Equality of two messages must agree with equality of their fields. The "none" row expects
    // true; in the other rows a field that the message comparison skipped would make the two sides
    // differ.
    QCOMPARE(m == ChatMessage(plainFields), fields == plainFields);

    const User sender(UserData{.id = 2, .name = QStringLiteral("Zoë")});
    ChatMessageData signedFields = fields;
    signedFields.user = sender;
    // Changing the sender may touch nothing but the user field, so the expected struct is the
    // input with just that field replaced.
    QVERIFY(m.copyWithUser(sender).data() == signedFields);
    // The size has to survive two copies in a row, first with a new sender and then with a new
    // status.
    QCOMPARE(m.copyWithUser(sender).copyWith({.sendStatus = MessageSendStatus::read}).attachmentSize(),
             fields.attachmentSize);
    if (viaJson)
        QVERIFY(ChatMessage::fromJson(m.toJson(), kNow) == m);
}

void RecordsTest::userFieldsKept_data()
{
    QTest::addColumn<UserData>("fields");
    QTest::addColumn<bool>("viaJson");
    const auto with = [](const std::function<void(UserData &)> &set) {
        UserData d{.id = 5, .name = QStringLiteral("Ann"), .email = QStringLiteral("a@x")};
        set(d);
        return d;
    };
    QTest::newRow("none") << with([](UserData &) {}) << true;
    // As with messages, an empty text that was set must not turn into a missing one.
    QTest::newRow("empty phone") << with([](UserData &d) { d.phone = QString(); }) << true;
    QTest::newRow("non-ASCII country") << with([](UserData &d) {
        d.countryCode = QStringLiteral("+225");
        d.countryName = QStringLiteral("Côte d’Ivoire");
        // These are digits from another script. The number is text and must come back character
        // for character.
        d.mobile = QStringLiteral("٠١٢٣");
    }) << true;
    QTest::newRow("huge balances") << with([](UserData &d) {
        d.starsBalance = std::numeric_limits<qint64>::max();
        d.accountBalance = -1e300;
    }) << false;
    QTest::newRow("premium until") << with([](UserData &d) {
        d.isPremium = true;
        // Lies after kNow, which is also the time given to the reader when this row goes through
        // JSON.
        d.premiumExpiresAt = kNow.addDays(30);
    }) << true;
}

void RecordsTest::userFieldsKept()
{
    QFETCH(UserData, fields);
    QFETCH(bool, viaJson);
    const User u(fields);
    QVERIFY(u.data() == fields);
    const UserData plainFields{.id = 5, .name = QStringLiteral("Ann"), .email = QStringLiteral("a@x")};
    // Comparing with a plain user shows that a difference in a seldom set field is enough to make
    // two users unequal.
    QCOMPARE(u == User(plainFields), fields == plainFields);
    // Changing a common field must carry the seldom set ones along, which the balance and country
    // checks below confirm.
    const User online = u.copyWith({.isOnline = true});
    QVERIFY(online.isOnline());
    QCOMPARE(online.starsBalance(), fields.starsBalance);
    QCOMPARE(online.countryName(), fields.countryName);
    if (viaJson)
        QVERIFY(User::fromJson(u.toJson(), kNow) == u);
}

#endif // Q_MOC_RUN

// Runs the tests with a core application only, so no display is needed. The include after it
// brings in the moc output, which has to be compiled here because the class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(RecordsTest)
#include "test_records.moc"
