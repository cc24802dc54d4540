#include "net/api_client.h"
#include "chat/conversation_list_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <algorithm>

using ConversationListReader::ReplyReader;

// The list reply read from its bytes, entry by entry: what it gives must be
// what the whole parsed reply gives, and what it keeps must be kept only
// while reading again would give the same.
class ReplyReaderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sameAsTheParsedReply_data();
    void sameAsTheParsedReply();
    void keepsUnchangedEntries();
    void editsOfTheLastReply_data();
    void editsOfTheLastReply();
    void readsAgainWhatDependsOnTheMoment_data();
    void readsAgainWhatDependsOnTheMoment();
    void failedReadKeepsWhatWasKept();
    void usersApartFromTheirEntries_data();
    void usersApartFromTheirEntries();
    void oneUserChangeIsReadOnce();
    void everyCutOfAReply();
};

// moc reads no further: it misreads some of the JSON texts below.
#ifndef Q_MOC_RUN

namespace {
const QDateTime kNow(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);

// The whole reply parsed into a tree and its list read: none where that
// fails the request.
std::optional<QList<Conversation>> treeRead(const QByteArray &body, const QDateTime &now)
{
    try {
        const std::optional<QJsonArray> items =
            ConversationListReader::listOf(ApiClient::decodeReply(200, "application/json", body));
        if (!items)
            return std::nullopt;
        return ConversationListReader::read(*items, now);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QByteArray entry(int id, const QByteArray &extra = {})
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"name":"Chat )" + QByteArray::number(id)
           + R"(","users":[{"id":1,"name":"Me"},{"id":)" + QByteArray::number(100 + id) + R"(,"name":"Peer"}])"
           + (extra.isEmpty() ? QByteArray() : "," + extra) + "}";
}

QByteArray reply(const QList<QByteArray> &entries)
{
    return R"({"conversations":[)" + entries.join(',') + "]}";
}
} // namespace

// Each body is read both ways. `direct`: read from its bytes; otherwise the
// reader declines and the caller parses it whole. Never a different list.
void ReplyReaderTest::sameAsTheParsedReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("direct");
    const QByteArray one = entry(1);
    const QByteArray two = entry(2);
    QTest::newRow("plain") << reply({one, two}) << true;
    QTest::newRow("empty list") << QByteArray(R"({"conversations":[]})") << true;
    QTest::newRow("blanks everywhere") << QByteArray(" \n{ \"conversations\" :\t[ " + one + " ,\r\n " + two + " ] } \n")
                                       << true;
    QTest::newRow("strings with brackets, quotes and escapes")
        << reply({entry(1, R"("preview":"a \" ] } , [ \\ \u005d \ud83d\ude00 é","type":" Group ")")}) << true;
    QTest::newRow("camelCase, texts for numbers and flags")
        << reply({entry(1, R"("unreadCount":"7","isLocked":"1","canPost":0,"memberCount":"12")")}) << true;
    QTest::newRow("entries that are skipped") << reply(
        {"5", R"("x")", "null", "[1,[2]]", "true", R"({"name":"no id"})", R"({"id":"abc"})", R"({"id":-4})", one})
                                              << true;
    QTest::newRow("id as text") << reply({R"({"id":"7","name":"Seven"})"}) << true;
    QTest::newRow("latest message, also one that fails")
        << reply({entry(1, R"("latest_message":{"id":9,"body":"hi","user_id":101,"user":{"id":101},)"
                           R"("created_at":"2024-05-01T10:00:00Z"})"),
                  entry(2, R"("latest_message":"not an object")")})
        << true;
    QTest::newRow("members that are skipped")
        << reply({entry(1, R"("users":[3,{"id":0},{"name":"x"},{"id":5}])")}) << true;
    QTest::newRow("duplicate key in an entry") << reply({R"({"id":1,"name":"First","name":"Second"})"}) << true;
    QTest::newRow("same entry twice") << reply({one, one}) << true;
    QTest::newRow("other keys around the list") << QByteArray(
        R"({"meta":{"conversations":[{"id":99}]},"conversations":[)" + one + R"(],"total":1,"next":null,"s":"\u0041"})")
                                                << true;

    QTest::newRow("list absent") << QByteArray(R"({"data":[)" + one + "]}") << false;
    QTest::newRow("list null") << QByteArray(R"({"conversations":null})") << false;
    QTest::newRow("list an object") << QByteArray(R"({"conversations":{"id":1}})") << false;
    QTest::newRow("list twice") << QByteArray(R"({"conversations":[)" + one + R"(],"conversations":[)" + two + "]}")
                                << false;
    QTest::newRow("escaped key") << QByteArray(R"({"conversation\u0073":[)" + one + "]}") << false;
    QTest::newRow("not an object") << QByteArray("[" + one + "]") << false;
    QTest::newRow("empty body") << QByteArray() << false;
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF" + reply({one})) << false;
    QTest::newRow("other leading space") << QByteArray("\v" + reply({one})) << false;
    QTest::newRow("invalid UTF-8 in an entry") << reply({entry(1, "\"preview\":\"\xC3\x28\"")}) << false;
    QTest::newRow("surrogate as UTF-8") << reply({entry(1, "\"preview\":\"\xED\xA0\x80\"")}) << false;
    // The JSON parser takes an unknown escape: so does this reading.
    QTest::newRow("unknown escape in an entry") << reply({entry(1, R"("preview":"a\xb")")}) << true;
    QTest::newRow("unknown escape elsewhere") << QByteArray(R"({"note":"\q","conversations":[)" + one + "]}") << true;
    // The JSON parser takes it, so does this reading.
    QTest::newRow("control character in an entry") << reply({entry(1, "\"preview\":\"a\x01"
                                                                      "b\"")})
                                                   << true;
    QTest::newRow("control character in a key") << QByteArray("{\"a\x01\":1,\"conversations\":[" + one + "]}") << false;
    // An entry the parser refuses is skipped by both readings.
    QTest::newRow("bad number in an entry") << reply({R"({"id":01})", one}) << true;
    QTest::newRow("number out of range in an entry") << reply({one, R"({"id":1e400})", two}) << true;
    QTest::newRow("number out of range in a member") << reply({entry(1, R"("users":[{"id":1e400},{"id":5}])")}) << true;
    QTest::newRow("bad literal entry") << reply({"tru", one}) << false;
    QTest::newRow("bad literal elsewhere") << QByteArray(R"({"x":nul,"conversations":[)" + one + "]}") << false;
    QTest::newRow("trailing comma in the list") << QByteArray(R"({"conversations":[)" + one + ",]}") << false;
    QTest::newRow("missing comma") << QByteArray(R"({"conversations":[)" + one + " " + two + "]}") << false;
    QTest::newRow("mismatched brackets") << QByteArray(R"({"conversations":[{"id":1,"users":[}]]})") << false;
    QTest::newRow("cut short") << reply({one, two}).chopped(3) << false;
    QTest::newRow("garbage after") << QByteArray(reply({one}) + " x") << false;
    QTest::newRow("second document after") << QByteArray(reply({one}) + reply({two})) << false;
    QTest::newRow("deeply nested entry") << reply({entry(1, "\"x\":" + QByteArray(400, '[') + QByteArray(400, ']'))})
                                         << false;
    // Where an entry and its users' objects end is found by following
    // strings and brackets: a quote after an even run of backslashes ends a
    // string, after an odd one it does not.
    QTest::newRow("backslash runs before quotes")
        << reply({entry(1, R"("a":"\\","b":"\\\"}]","c":"\\\\\"[{")"), entry(2)}) << true;
    QTest::newRow("brackets in the users' strings")
        << reply({R"({"id":1,"users":[{"id":2,"name":"}]\"{["},{"id":3,"bio":"],{"}],)"
                  R"("latest_message":{"id":4,"body":"}","created_at":"2024-05-01T10:00:00Z",)"
                  R"("user":{"id":3,"name":"\"}"}}})",
                  entry(2)})
        << true;
    QTest::newRow("escaped quote in an entry's key") << reply({R"({"id":1,"a\"}":"]","users":[{"id":2}]})"}) << true;
    QTest::newRow("blanks around the users' objects")
        << reply({"{ \"id\" : 1 , \"users\" : [ { \"id\" : 2 } ,\n{\"id\":3} ] , \"latest_message\" : { \"user\" : "
                  "{ \"id\" : 3 } , \"id\" : 5 , \"created_at\" : \"2024-05-01T10:00:00Z\" } }"})
        << true;
    // Brackets are counted, not nested: up to the cap the entry is read
    // here, past it the general way decides.
    const auto bracketed = [](int total) {
        return reply({R"({"id":1,"x":[)" + QByteArray("[],").repeated(total - 3) + "[]]}"});
    };
    QTest::newRow("brackets at the cap") << bracketed(int(ReplyReader::kMaxEntryBrackets)) << true;
    QTest::newRow("brackets past the cap") << bracketed(int(ReplyReader::kMaxEntryBrackets) + 1) << false;
    QTest::newRow("invalid UTF-8 in another key")
        << QByteArray("{\"\xC3\x28\":1,\"conversations\":[" + one + "]}") << false;
    QTest::newRow("text cut inside a string") << QByteArray(R"({"conversations":[{"id":1,"name":"a)") << false;
    QTest::newRow("a scalar ends the text") << QByteArray(R"({"conversations":[]} 5)") << false;
}

void ReplyReaderTest::sameAsTheParsedReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, direct);
    const std::optional<QList<Conversation>> expected = treeRead(body, kNow);
    ReplyReader reader;
    QByteArray bytes = body;
    const std::optional<QList<Conversation>> read = reader.read(bytes, kNow);
    QCOMPARE(read.has_value(), direct);
    if (!read)
        return;
    QVERIFY(expected.has_value());
    QCOMPARE(*read, *expected);
    // Read again with all of it kept: the same list.
    bytes = body;
    QCOMPARE(*reader.read(bytes, kNow), *expected);
    QCOMPARE(reader.lastFreshEntries(), qsizetype(0));
}

// The entries whose bytes did not change give the very conversations of the
// last read (the screens compare rows by them); a changed or moved-up entry
// is read alone.
void ReplyReaderTest::keepsUnchangedEntries()
{
    ReplyReader reader;
    QByteArray first = reply({entry(1), entry(2), entry(3)});
    const QList<Conversation> before = *reader.read(first, kNow);
    QCOMPARE(reader.lastFreshEntries(), qsizetype(3));
    QCOMPARE(before.size(), 3);

    QByteArray second = reply({entry(3), entry(1), entry(2, R"("peer_online":true)"), entry(4)});
    const QList<Conversation> after = *reader.read(second, kNow.addSecs(1));
    QCOMPARE(reader.lastFreshEntries(), qsizetype(2));
    QCOMPARE(after, *treeRead(second, kNow.addSecs(1)));
    QCOMPARE(&after.at(0).data(), &before.at(2).data());
    QCOMPARE(&after.at(1).data(), &before.at(0).data());
    QVERIFY(&after.at(2).data() != &before.at(1).data());
    QCOMPARE(after.at(2).peerOnline(), std::optional<bool>(true));
    // A new entry's members share the kept entries' copy of the same user.
    QCOMPARE(&after.at(3).users().at(0).name(), &after.at(0).users().at(0).name());

    // What the last reply no longer has is not kept either.
    QByteArray third = reply({entry(4)});
    reader.read(third, kNow.addSecs(2));
    QByteArray fourth = reply({entry(1)});
    reader.read(fourth, kNow.addSecs(3));
    QCOMPARE(reader.lastFreshEntries(), qsizetype(1));
}

// A reload mostly meets the last reply's entries in their order, with a few
// changed, added, dropped or moved: each unchanged one, wherever it now
// stands, gives the very conversation of the last read; only the rest is
// read. Entries are named by their place in the last reply (0-5); "7" is
// new, "2'" is entry 2 changed, "a" is an unchanged skipped item.
void ReplyReaderTest::editsOfTheLastReply_data()
{
    QTest::addColumn<QStringList>("next");
    QTest::addColumn<int>("fresh");
    QTest::newRow("the same") << QStringList{"0", "1", "2", "3", "a", "4", "5"} << 0;
    QTest::newRow("one changed in the middle") << QStringList{"0", "1", "2'", "3", "a", "4", "5"} << 1;
    QTest::newRow("first and last changed") << QStringList{"0'", "1", "2", "3", "a", "4", "5'"} << 2;
    QTest::newRow("one moved to the top") << QStringList{"4", "0", "1", "2", "3", "a", "5"} << 0;
    QTest::newRow("one moved to the end") << QStringList{"1", "2", "3", "a", "4", "5", "0"} << 0;
    QTest::newRow("changed and moved to the top") << QStringList{"3'", "0", "1", "2", "a", "4", "5"} << 1;
    QTest::newRow("a new one on top") << QStringList{"7", "0", "1", "2", "3", "a", "4", "5"} << 1;
    QTest::newRow("one dropped") << QStringList{"0", "1", "3", "a", "4", "5"} << 0;
    QTest::newRow("the skipped item dropped") << QStringList{"0", "1", "2", "3", "4", "5"} << 0;
    QTest::newRow("two swapped") << QStringList{"0", "2", "1", "3", "a", "4", "5"} << 0;
    QTest::newRow("reversed") << QStringList{"5", "4", "a", "3", "2", "1", "0"} << 0;
    QTest::newRow("one twice") << QStringList{"0", "1", "1", "2", "3", "a", "4", "5"} << 0;
    QTest::newRow("the same length, other bytes") << QStringList{"0", "1", "2\"", "3", "a", "4", "5"} << 1;
    QTest::newRow("all new") << QStringList{"7", "8"} << 2;
    QTest::newRow("none left") << QStringList{} << 0;
}

void ReplyReaderTest::editsOfTheLastReply()
{
    QFETCH(QStringList, next);
    QFETCH(int, fresh);
    const auto text = [](const QString &name) -> QByteArray {
        if (name == QLatin1String("a"))
            return "null";
        const int id = name.left(1).toInt() + 1;
        if (name.endsWith(u'\''))
            return entry(id, R"("unread_count":4)");
        // The same length as the entry as it was, one byte other.
        if (name.endsWith(u'"'))
            return entry(id).replace("Chat ", "Chat_");
        return entry(id);
    };
    const QStringList last{"0", "1", "2", "3", "a", "4", "5"};
    QList<QByteArray> lastTexts;
    for (const QString &name : last)
        lastTexts.append(text(name));
    ReplyReader reader;
    QByteArray bytes = reply(lastTexts);
    const QList<Conversation> before = *reader.read(bytes, kNow);
    QVERIFY(!reader.lastUnchanged());

    QList<QByteArray> nextTexts;
    for (const QString &name : next)
        nextTexts.append(text(name));
    const QByteArray body = reply(nextTexts);
    bytes = body;
    const QList<Conversation> after = *reader.read(bytes, kNow);
    QCOMPARE(after, *treeRead(body, kNow));
    QCOMPARE(reader.lastFreshEntries(), qsizetype(fresh));
    QCOMPARE(reader.lastUnchanged(), next == last);
    qsizetype row = 0;
    for (const QString &name : next) {
        if (name == QLatin1String("a"))
            continue;
        const Conversation &now = after.at(row++);
        const bool unchanged = name.size() == 1 && name.toInt() <= 5;
        const auto was =
            std::find_if(before.cbegin(), before.cend(), [&](const Conversation &c) { return c.id() == now.id(); });
        QCOMPARE(was != before.cend() && &was->data() == &now.data(), unchanged);
    }
    // And read once more as it is now: all of it kept.
    bytes = body;
    QCOMPARE(*reader.read(bytes, kNow), after);
    QCOMPARE(reader.lastFreshEntries(), qsizetype(0));
    QCOMPARE(reader.lastUnchanged(), !next.isEmpty());
}

// An entry whose reading used the moment of reading is read again when that
// could change what it gives: an unreadable time stands for the moment, and
// a premium membership that runs out between two reads ends.
void ReplyReaderTest::readsAgainWhatDependsOnTheMoment_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<int>("secondsLater");
    QTest::addColumn<bool>("readAgain");
    QTest::newRow("readable time") << QByteArray(R"("updated_at":"2024-05-01T10:00:00Z")") << 5 << false;
    QTest::newRow("unreadable time") << QByteArray(R"("updated_at":"soon")") << 5 << true;
    QTest::newRow("latest message without a time")
        << QByteArray(R"("latest_message":{"id":3,"body":"x","user_id":101})") << 5 << true;
    const QByteArray expiring = R"("users":[{"id":101,"premium_expires_at":"2024-06-01T12:00:10Z"}])";
    QTest::newRow("premium runs out before the next read") << expiring << 20 << true;
    QTest::newRow("premium still on at the next read") << expiring << 5 << false;
    QTest::newRow("sender's premium runs out")
        << QByteArray(R"("latest_message":{"id":3,"body":"x","created_at":"2024-05-01T10:00:00Z",)"
                      R"("user":{"id":101,"premium_expires_at":"2024-06-01T12:00:10Z"}})")
        << 20 << true;
}

void ReplyReaderTest::readsAgainWhatDependsOnTheMoment()
{
    QFETCH(QByteArray, extra);
    QFETCH(int, secondsLater);
    QFETCH(bool, readAgain);
    const QByteArray body = reply({entry(1, extra)});
    ReplyReader reader;
    QByteArray bytes = body;
    const QList<Conversation> first = *reader.read(bytes, kNow);
    const QDateTime later = kNow.addSecs(secondsLater);
    bytes = body;
    const QList<Conversation> second = *reader.read(bytes, later);
    QCOMPARE(reader.lastFreshEntries(), qsizetype(readAgain ? 1 : 0));
    QCOMPARE(second, *treeRead(body, later));
    QCOMPARE(&second.at(0).data() == &first.at(0).data(), !readAgain);
}

// A reply it declines leaves the kept entries for the next one.
void ReplyReaderTest::failedReadKeepsWhatWasKept()
{
    ReplyReader reader;
    QByteArray good = reply({entry(1), entry(2)});
    const QList<Conversation> first = *reader.read(good, kNow);
    QByteArray bad = reply({entry(1), entry(2)}) + "x";
    QVERIFY(!reader.read(bad, kNow));
    good = reply({entry(1), entry(2)});
    const QList<Conversation> again = *reader.read(good, kNow);
    QCOMPARE(reader.lastFreshEntries(), qsizetype(0));
    QCOMPARE(&again.at(1).data(), &first.at(1).data());
}

// An entry is kept by its bytes apart from its users' objects, and each user
// by its own bytes: an entry whose users alone changed is the kept one with
// the new users put in, where that is what reading it again would give; any
// other change reads it again. Never a list other than the parsed reply's.
enum class Outcome { kept, renewed, fresh, declined };

void ReplyReaderTest::usersApartFromTheirEntries_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("outcome");
    const auto conv = [](const QByteArray &users, const QByteArray &extra = {}) -> QByteArray {
        return R"({"id":1,"name":"Chat","users":[)" + users + "]"
               + (extra.isEmpty() ? QByteArray() : QByteArray("," + extra)) + "}";
    };
    const QByteArray me = R"({"id":1,"name":"Me","last_seen_at":"2024-06-01T11:59:00Z"})";
    const QByteArray meLater = R"({"id":1,"name":"Me","last_seen_at":"2024-06-01T11:59:30Z"})";
    const QByteArray peer = R"({"id":101,"name":"Peer","is_online":false})";
    const QByteArray peerOn = R"({"id":101,"name":"Peer","is_online":true})";
    const auto latest = [](const QByteArray &sender, const QByteArray &more = {}) -> QByteArray {
        return R"("latest_message":{"id":9,"body":"hi",)" + more + R"("created_at":"2024-05-01T10:00:00Z","user":)"
               + sender + "}";
    };
    const int kept = int(Outcome::kept), renewed = int(Outcome::renewed), fresh = int(Outcome::fresh),
              declined = int(Outcome::declined);

    QTest::newRow("nothing changes") << conv(me + "," + peer) << conv(me + "," + peer) << kept;
    QTest::newRow("a member's presence") << conv(me + "," + peer) << conv(meLater + "," + peer) << renewed;
    QTest::newRow("both members") << conv(me + "," + peer) << conv(meLater + "," + peerOn) << renewed;
    QTest::newRow("the sender's presence")
        << conv(me + "," + peer, latest(peer)) << conv(me + "," + peer, latest(peerOn)) << renewed;
    QTest::newRow("member and sender alike")
        << conv(me + "," + peer, latest(me)) << conv(meLater + "," + peer, latest(meLater)) << renewed;
    QTest::newRow("camelCase latest message")
        << conv(peer, R"("latestMessage":{"id":9,"body":"x","created_at":"2024-05-01T10:00:00Z","user":)" + peer + "}")
        << conv(peer,
                R"("latestMessage":{"id":9,"body":"x","created_at":"2024-05-01T10:00:00Z","user":)" + peerOn + "}")
        << renewed;
    QTest::newRow("the same id written as text")
        << conv(R"({"id":"1","name":"Me"})") << conv(R"({"id":1,"name":"Me"})") << renewed;
    QTest::newRow("a premium expiry ahead")
        << conv(me) << conv(R"({"id":1,"name":"Me","premium_expires_at":"2024-06-01T13:00:00Z"})") << renewed;

    // The reverse: the entry's own bytes change, its users' don't.
    QTest::newRow("the entry's name") << conv(me + "," + peer) << conv(me + "," + peer, R"("name":"Other")") << fresh;
    QTest::newRow("the unread count") << conv(me + "," + peer, R"("unread_count":1)")
                                      << conv(me + "," + peer, R"("unread_count":2)") << fresh;
    QTest::newRow("the latest message's text")
        << conv(peer, latest(peer)) << conv(peer, latest(peer, R"("preview":"x",)")) << fresh;
    QTest::newRow("a member more") << conv(me) << conv(me + "," + peer) << fresh;
    QTest::newRow("blanks between the members") << conv(me + "," + peer) << conv(me + " , " + peer) << fresh;
    QTest::newRow("entry and user both") << conv(me, R"("unread_count":1)") << conv(meLater, R"("unread_count":2)")
                                         << fresh;

    // A user's change that changes more than the user: read again.
    QTest::newRow("members swap places") << conv(me + "," + peer) << conv(peer + "," + me) << fresh;
    QTest::newRow("another id") << conv(me + "," + peer) << conv(R"({"id":2,"name":"Me"})" + ("," + peer)) << fresh;
    QTest::newRow("a member without an id")
        << conv(me + "," + peer) << conv(R"({"name":"Me"})" + ("," + peer)) << fresh;
    QTest::newRow("the sender's id gives the message's user id")
        << conv(peer, latest(R"({"id":101})")) << conv(peer, latest(R"({"id":102})")) << fresh;
    QTest::newRow("a member skipped before") << conv(R"({"id":0},)" + me) << conv(R"({"id":0},)" + meLater) << fresh;
    QTest::newRow("a latest message that fails to read") << conv(peer, latest(peer, R"("reactions":"x",)"))
                                                         << conv(peer, latest(peerOn, R"("reactions":"x",)")) << fresh;
    QTest::newRow("users given twice") << conv(me, R"("users":[)" + peer + "]")
                                       << conv(me, R"("users":[)" + peerOn + "]") << fresh;
    QTest::newRow("two latest messages") << conv(peer, latest(peer) + "," + R"("latestMessage":{"id":8})")
                                         << conv(peer, latest(peerOn) + "," + R"("latestMessage":{"id":8})") << fresh;
    QTest::newRow("an escaped key in the entry")
        << conv(me, R"("users":[)" + peer + "]") << conv(meLater, R"("users":[)" + peer + "]") << fresh;
    QTest::newRow("an escaped key in the message") << conv(peer, latest(peer, R"("user":{"id":5},)"))
                                                   << conv(peer, latest(peerOn, R"("user":{"id":5},)")) << fresh;

    // The new user's bytes are not JSON the parser takes: nor is the reply.
    QTest::newRow("a bad number in the new user")
        << conv(me + "," + peer) << conv(R"({"id":1,"name":"Me","x":01})" + ("," + peer)) << declined;
}

void ReplyReaderTest::usersApartFromTheirEntries()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, outcome);
    ReplyReader reader;
    QByteArray bytes = reply({before, entry(2)});
    const QList<Conversation> first = *reader.read(bytes, kNow);
    const QByteArray second = reply({after, entry(2)});
    bytes = second;
    const QDateTime later = kNow.addSecs(1);
    const std::optional<QList<Conversation>> read = reader.read(bytes, later);
    QCOMPARE(read.has_value(), Outcome(outcome) != Outcome::declined);
    if (!read)
        return;
    QCOMPARE(*read, *treeRead(second, later));
    QCOMPARE(reader.lastRenewedEntries(), qsizetype(Outcome(outcome) == Outcome::renewed ? 1 : 0));
    QCOMPARE(reader.lastFreshEntries(), qsizetype(Outcome(outcome) == Outcome::fresh ? 1 : 0));
    QCOMPARE(&read->at(0).data() == &first.at(0).data(), Outcome(outcome) == Outcome::kept);
    // What it made is kept in turn.
    bytes = second;
    QCOMPARE(*reader.read(bytes, later), *read);
    QCOMPARE(reader.lastFreshEntries() + reader.lastRenewedEntries(), qsizetype(0));
}

// The signed-in user is a member of every chat: a change of her presence is
// read once, and every entry gets the one new copy.
// Every cut of a reply (a body cut short, its last entry cut across any of
// its bytes): a reader that holds the whole reply's entries, and a fresh
// one, give what the parsed cut gives or decline (the caller then parses
// it), and the reply itself is read here.
void ReplyReaderTest::everyCutOfAReply()
{
    const QByteArray body = reply({entry(1, R"("preview":"\"]},[{\\")"),
                                   R"({"id":2,"users":[{"id":1,"name":"Me"},{"id":3,"name":"}]"}],)"
                                   R"("latest_message":{"id":4,"body":"{[","created_at":"2024-05-01T10:00:00Z",)"
                                   R"("user":{"id":3,"name":"}]"}}})",
                                   "7", entry(5)})
                            + " \n";
    ReplyReader primed;
    QByteArray whole = body;
    QCOMPARE(primed.read(whole, kNow), treeRead(body, kNow));
    QVERIFY(treeRead(body, kNow).has_value());
    for (qsizetype cut = 0; cut < body.size(); ++cut) {
        const QByteArray part = body.left(cut);
        const std::optional<QList<Conversation>> expected = treeRead(part, kNow);
        for (ReplyReader *reader : {&primed, static_cast<ReplyReader *>(nullptr)}) {
            ReplyReader fresh;
            ReplyReader &r = reader ? *reader : fresh;
            const std::optional<QList<Conversation>> read = r.read(part, kNow);
            QVERIFY2(!read || read == expected, qPrintable(QStringLiteral("cut at %1").arg(cut)));
            // Only the trailing blanks may go and leave a reply read here.
            if (cut >= body.size() - 2)
                QVERIFY(read.has_value());
        }
        // The primed reader still gives the whole from what it kept.
        whole = body;
        QCOMPARE(primed.read(whole, kNow), treeRead(body, kNow));
        QCOMPARE(primed.lastFreshEntries(), qsizetype(0));
    }
}

void ReplyReaderTest::oneUserChangeIsReadOnce()
{
    const auto body = [](const QByteArray &seen) -> QByteArray {
        QList<QByteArray> entries;
        for (int id = 1; id <= 3; ++id)
            entries.append(R"({"id":)" + QByteArray::number(id) + R"(,"users":[{"id":1,"last_seen_at":")" + seen
                           + R"("},{"id":)" + QByteArray::number(100 + id) + "}]}");
        return reply(entries);
    };
    ReplyReader reader;
    QByteArray bytes = body("2024-06-01T11:59:00Z");
    const QList<Conversation> first = *reader.read(bytes, kNow);
    const QByteArray second = body("2024-06-01T11:59:25Z");
    bytes = second;
    const QList<Conversation> after = *reader.read(bytes, kNow);
    QCOMPARE(reader.lastFreshEntries(), qsizetype(0));
    QCOMPARE(reader.lastRenewedEntries(), qsizetype(3));
    QCOMPARE(after, *treeRead(second, kNow));
    QCOMPARE(&after.at(0).users().at(0).lastSeenAt(), &after.at(2).users().at(0).lastSeenAt());
    // The peers, unchanged, are the very ones of the first read.
    QCOMPARE(&after.at(1).users().at(1).name(), &first.at(1).users().at(1).name());
}

#endif // Q_MOC_RUN

QTEST_GUILESS_MAIN(ReplyReaderTest)
#include "test_reply_reader.moc"
