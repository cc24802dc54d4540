// Call signals and poll replies as read from the service and from the cached
// offer, and the shared offer tests.
#include "models/call_signal.h"
#include "utils/json_read.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// JSON written with ' for " (keeps the literals plain for moc).
QJsonObject obj(const char *text)
{
    // Every apostrophe becomes a double quote, so {'a':1} is parsed as {"a":1}. A fixture
    // therefore cannot hold an apostrophe of its own.
    const QByteArray json = QByteArray(text).replace('\'', '"');
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // qFatal ends the whole run. Without it a typo in a literal would pass as an empty object and
    // could satisfy the rows that expect one.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", text);
    // A document that is a list also gives an empty object here, so a fixture has to be an object
    // at its top level.
    return doc.object();
}

// A signal of the service with one key replaced (or removed for undefined).
QJsonObject signalWith(const QString &key, const QJsonValue &value)
{
    // The base signal is valid and complete, so whatever a test observes comes from the one key it
    // changed. Changing a value here also changes what readsFields expects for the untouched keys:
    // conversation 3 and type "offer".
    QJsonObject o = obj("{'id':7,'call_id':'c-1','conversation_id':3,'from_user_id':11,'to_user_id':12,"
                        "'type':'offer','video':true,'payload':{'sdp':{'type':'offer','sdp':'v=0'}},"
                        "'from_user_name':'Bob','created_at':'2024-05-01T10:20:30Z'}");
    // Undefined stands for a missing key. QJsonValue::Null is a different case: it is inserted and
    // reaches the reader as an explicit null.
    if (value.isUndefined())
        o.remove(key);
    else
        o.insert(key, value);
    return o;
}

// The date is fixed to the day used in the fixtures, so utc(10, 20, 30) is the same instant as
// "2024-05-01T10:20:30Z".
QDateTime utc(int h, int m, int s, int ms = 0)
{
    return QDateTime(QDate(2024, 5, 1), QTime(h, m, s, ms), Qt::UTC);
}
} // namespace

// Qt Test runs each slot once for every row that its _data partner adds, and QFETCH finds a value
// by its column name. A column renamed in one of the two must be renamed in the other.
class CallSignalTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsFields_data()
    {
        // "key" is the JSON name that signalWith replaces, "field" the member compared afterwards.
        // The expected value is a QVariant so that one table can hold objects, flags, texts and
        // dates; an invalid QVariant means the optional member must be empty.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");

        const QJsonValue absent(QJsonValue::Undefined);
        // The payload's kinds.
        QTest::newRow("payload object") << "payload" << QJsonValue(obj("{'a':1}")) << "payload"
                                        << QVariant(obj("{'a':1}"));
        // A payload may arrive as JSON inside a string. It is parsed once more and must end up the
        // same as a payload sent as an object.
        QTest::newRow("payload as JSON text") << "payload" << QJsonValue("{\"sdp\":{\"type\":\"answer\"}}") << "payload"
                                              << QVariant(obj("{'sdp':{'type':'answer'}}"));
        // Text that parses but holds a list counts as no payload. This and the rows below give an
        // empty object instead of an exception, since a signal stays useful without its payload.
        QTest::newRow("payload text of a list")
            << "payload" << QJsonValue("[]") << "payload" << QVariant(QJsonObject());
        QTest::newRow("payload empty text") << "payload" << QJsonValue("") << "payload" << QVariant(QJsonObject());
        QTest::newRow("payload garbage text")
            << "payload" << QJsonValue("{not json") << "payload" << QVariant(QJsonObject());
        QTest::newRow("payload number") << "payload" << QJsonValue(5) << "payload" << QVariant(QJsonObject());
        QTest::newRow("payload list") << "payload" << QJsonValue(QJsonArray{1}) << "payload" << QVariant(QJsonObject());
        QTest::newRow("payload absent") << "payload" << absent << "payload" << QVariant(QJsonObject());
        // Video: true or the number 1 only.
        QTest::newRow("video true") << "video" << QJsonValue(true) << "video" << QVariant(true);
        QTest::newRow("video 1") << "video" << QJsonValue(1) << "video" << QVariant(true);
        // The text "1" does not count as true, whereas call_id and from_user_name below do accept
        // a value of another type.
        QTest::newRow("video text 1") << "video" << QJsonValue("1") << "video" << QVariant(false);
        QTest::newRow("video 0") << "video" << QJsonValue(0) << "video" << QVariant(false);
        QTest::newRow("video absent") << "video" << absent << "video" << QVariant(false);
        // Call id forms.
        QTest::newRow("call id absent") << "call_id" << absent << "callId" << QVariant("null");
        // A null and a missing call id both become the four-letter text "null", not an empty
        // string. Code that needs a real id must compare with that text.
        QTest::newRow("call id null") << "call_id" << QJsonValue(QJsonValue::Null) << "callId" << QVariant("null");
        QTest::newRow("call id number") << "call_id" << QJsonValue(42) << "callId" << QVariant("42");
        // Numbers: fractions cut off.
        QTest::newRow("id with fraction") << "id" << QJsonValue(9.7) << "id" << QVariant(qint64(9));
        // Dates: a zone keeps its instant, none is local time.
        QTest::newRow("date Z") << "created_at" << QJsonValue("2024-05-01T10:20:30Z") << "createdAt"
                                << QVariant(utc(10, 20, 30));
        // 12:20:30 at +02:00 is 10:20:30 UTC, so this row expects the same value as the one before
        // it.
        QTest::newRow("date offset") << "created_at" << QJsonValue("2024-05-01T12:20:30+02:00") << "createdAt"
                                     << QVariant(utc(10, 20, 30));
        QTest::newRow("date no zone") << "created_at" << QJsonValue("2024-05-01T10:20:30") << "createdAt"
                                      << QVariant(QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::LocalTime));
        // A blank may stand in place of the T, and digits past the milliseconds are dropped:
        // .123456 becomes 123 ms.
        QTest::newRow("date blank and microseconds")
            << "created_at" << QJsonValue("2024-05-01 10:20:30.123456") << "createdAt"
            << QVariant(QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 123), Qt::LocalTime));
        // A date that cannot be read leaves createdAt empty and does not refuse the signal.
        // CallOffer::isFresh then treats such an offer as not fresh, as the freshness rows show.
        QTest::newRow("date unreadable") << "created_at" << QJsonValue("yesterday") << "createdAt" << QVariant();
        QTest::newRow("date absent") << "created_at" << absent << "createdAt" << QVariant();
        QTest::newRow("name absent") << "from_user_name" << absent << "fromUserName" << QVariant();
        QTest::newRow("name number") << "from_user_name" << QJsonValue(5) << "fromUserName" << QVariant("5");
    }
    void readsFields()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const CallSignal s = CallSignal::fromJson(signalWith(key, value));
        // A new field name in the table needs its own branch below. Without one, actual stays
        // invalid and would match a row that expects an empty optional.
        QVariant actual;
        if (field == QLatin1String("payload"))
            actual = s.payload;
        else if (field == QLatin1String("video"))
            actual = s.video;
        else if (field == QLatin1String("callId"))
            actual = s.callId;
        else if (field == QLatin1String("id"))
            actual = s.id;
        else if (field == QLatin1String("createdAt"))
            actual = s.createdAt ? QVariant(*s.createdAt) : QVariant();
        else if (field == QLatin1String("fromUserName"))
            actual = s.fromUserName ? QVariant(*s.fromUserName) : QVariant();
        QCOMPARE(actual, expected);
        // QDateTime compares instants, so a UTC and a local time can be equal. The time spec is
        // compared on its own to prove that the zone was kept, or that local time was assumed.
        if (field == QLatin1String("createdAt") && s.createdAt)
            QCOMPARE(s.createdAt->timeSpec(), expected.toDateTime().timeSpec());
        // The rest of the signal is read all the same.
        QCOMPARE(s.conversationId, qint64(3));
        QCOMPARE(s.type, QStringLiteral("offer"));
    }

    // The ids of the signal, the conversation and both users, and the type, are required: without
    // them a signal cannot be placed or ordered. The other keys have a default, as readsFields
    // shows.
    void refusesBrokenSignals_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        const QJsonValue absent(QJsonValue::Undefined);
        QTest::newRow("no id") << "id" << absent;
        QTest::newRow("text id") << "id" << QJsonValue("seven");
        QTest::newRow("no conversation") << "conversation_id" << absent;
        QTest::newRow("null sender") << "from_user_id" << QJsonValue(QJsonValue::Null);
        QTest::newRow("object receiver") << "to_user_id" << QJsonValue(QJsonObject());
        QTest::newRow("no type") << "type" << absent;
        // A number is not turned into text for the type, although the same number would be
        // accepted as a call id.
        QTest::newRow("numeric type") << "type" << QJsonValue(1);
    }
    void refusesBrokenSignals()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // The macro passes on a FormatError and fails on no exception or on one of another type.
        // Callers such as the poll reader rely on this to tell a bad signal from other trouble.
        QVERIFY_THROWS_EXCEPTION(JsonRead::FormatError, CallSignal::fromJson(signalWith(key, value)));
    }

    void derivedEntries()
    {
        // The payload has both keys, but its candidate is a text. candidate() gives a value just
        // for an object, so it must be empty while sdp() is found.
        CallSignal s = CallSignal::fromJson(signalWith("payload", obj("{'sdp':{'type':'offer'},'candidate':'x'}")));
        QCOMPARE(s.sdp(), std::optional<QJsonObject>(obj("{'type':'offer'}")));
        QVERIFY(!s.candidate());
        // The outer "candidate" is the object that candidate() returns; the inner one is the text
        // line within it. Here the missing sdp must give no value.
        s = CallSignal::fromJson(signalWith("payload", obj("{'candidate':{'candidate':'c','sdpMLineIndex':0}}")));
        QCOMPARE(s.candidate()->value("candidate").toString(), QStringLiteral("c"));
        QVERIFY(!s.sdp());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QJsonObject>("service");
        QTest::newRow("full, UTC time") << signalWith("video", true);
        // Neither the 250 ms nor the lack of a zone may be lost in writing: a local time written
        // with a zone would come back with another time spec.
        QJsonObject local = signalWith("created_at", "2024-05-01T10:20:30.250");
        local.remove("from_user_name");
        QTest::newRow("local time, no name") << local;
        QJsonObject bare = signalWith("created_at", QJsonValue(QJsonValue::Undefined));
        bare.remove("from_user_name");
        bare.remove("call_id");
        QTest::newRow("no time, no name, no call id") << bare;
        // This payload is read from text, and the test then compares what was read with what is
        // read back, so the written form need not be text again.
        QTest::newRow("payload as text") << signalWith("payload", "{\"reason\":\"busy\"}");
    }
    // The comparison is between two readings, not between two JSON objects, because reading
    // already normalises. The row without call_id, for one, reads as "null" and must read so again
    // after toJson.
    void roundTrip()
    {
        QFETCH(QJsonObject, service);
        const CallSignal first = CallSignal::fromJson(service);
        const QJsonObject written = first.toJson();
        const CallSignal again = CallSignal::fromJson(written);
        QCOMPARE(again.id, first.id);
        QCOMPARE(again.callId, first.callId);
        QCOMPARE(again.conversationId, first.conversationId);
        QCOMPARE(again.fromUserId, first.fromUserId);
        QCOMPARE(again.toUserId, first.toUserId);
        QCOMPARE(again.fromUserName, first.fromUserName);
        QCOMPARE(again.type, first.type);
        QCOMPARE(again.video, first.video);
        QCOMPARE(again.payload, first.payload);
        QCOMPARE(again.createdAt, first.createdAt);
        if (first.createdAt)
            QCOMPARE(again.createdAt->timeSpec(), first.createdAt->timeSpec());
        // Optional keys are written only when there is something to write.
        QCOMPARE(written.contains("from_user_name"), first.fromUserName.has_value());
        QCOMPARE(written.contains("created_at"), first.createdAt.has_value());
        // The Z is what keeps the instant: the same text without a zone would be read as local
        // time.
        if (first.createdAt && first.createdAt->timeSpec() == Qt::UTC)
            QVERIFY(written.value("created_at").toString().endsWith(QLatin1Char('Z')));
    }

    void pollReplies_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<qint64>("lastId");
        QTest::addColumn<qint64>("pendingId"); // 0: none
        QTest::addColumn<int>("skipped");

        // The template has just the required keys and a call id. Sender name, video, payload and
        // date are left out, so these rows also show that a poll accepts signals without them.
        const QString good = QStringLiteral("{'id':%1,'call_id':'c','conversation_id':3,'from_user_id':1,"
                                            "'to_user_id':2,'type':'ice'}");
        // The second text brings its own leading comma, because it is put straight behind the
        // list. Passing both to one arg call fills the places in a single pass, so a percent sign
        // in the inserted JSON is left alone.
        auto reply = [&](const QString &signalsJson, const QString &rest) {
            return obj(QStringLiteral("{'signals':%1%2}").arg(signalsJson, rest).toLatin1().constData());
        };
        QTest::newRow("empty object") << QJsonObject() << QList<qint64>{} << qint64(0) << qint64(0) << 0;
        QTest::newRow("null signals") << obj("{'signals':null,'last_id':4}") << QList<qint64>{} << qint64(4)
                                      << qint64(0) << 0;
        // The 5 and the 'x' are not objects, so they are dropped without being counted. Only an
        // object that fails to read adds to skipped, as the next row shows.
        QTest::newRow("scalars among the items skipped")
            << reply(QStringLiteral("[%1, 5, 'x', %2]").arg(good.arg(5), good.arg(6)), QStringLiteral(",'last_id':6"))
            << QList<qint64>{5, 6} << qint64(6) << qint64(0) << 0;
        // One malformed signal must not stall the poll for good: it is skipped,
        // the others arrive, and the cursor passes it.
        QTest::newRow("bad item without id in the middle") << reply(
            QStringLiteral("[%1, {'type':'ice'}, %2]").arg(good.arg(5), good.arg(7)), QStringLiteral(",'last_id':7"))
                                                           << QList<qint64>{5, 7} << qint64(7) << qint64(0) << 1;
        // The reply says last_id 5, but the refused item has the readable id 9, and 9 wins. With 5
        // the next poll would receive the same bad item again.
        QTest::newRow("bad last item with id moves the cursor")
            << reply(QStringLiteral("[%1, {'id':9,'type':5}]").arg(good.arg(5)), QStringLiteral(",'last_id':5"))
            << QList<qint64>{5} << qint64(9) << qint64(0) << 1;
        // A pending offer does not move the cursor: lastId stays 0 although the offer has id 3.
        QTest::newRow("pending offer") << reply(QStringLiteral("[]"),
                                                QStringLiteral(",'pending_offer':%1").arg(good.arg(3)))
                                       << QList<qint64>{} << qint64(0) << qint64(3) << 0;
        QTest::newRow("pending offer not an object")
            << reply(QStringLiteral("[]"), QStringLiteral(",'pending_offer':'x'")) << QList<qint64>{} << qint64(0)
            << qint64(0) << 0;
        // An unreadable pending offer is treated as none, without an exception and without
        // counting as skipped. The row also shows that a good signal alone does not raise lastId:
        // signal 5 is read, yet with no last_id the cursor is 0.
        QTest::newRow("malformed pending offer")
            << reply(QStringLiteral("[%1]").arg(good.arg(5)), QStringLiteral(",'pending_offer':{'id':1}"))
            << QList<qint64>{5} << qint64(0) << qint64(0) << 0;
        QTest::newRow("last id with fraction")
            << obj("{'last_id':8.9}") << QList<qint64>{} << qint64(8) << qint64(0) << 0;
    }
    void pollReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QList<qint64>, ids);
        QFETCH(qint64, lastId);
        QFETCH(qint64, pendingId);
        QFETCH(int, skipped);
        const CallPollResult r = CallPollResult::fromJson(reply);
        QList<qint64> got;
        for (const CallSignal &s : r.signals)
            got << s.id;
        QCOMPARE(got, ids);
        QCOMPARE(r.lastId, lastId);
        // Zero stands for "no pending offer" in the table, so a row with a real one must use
        // another id.
        QCOMPARE(r.pendingOffer ? r.pendingOffer->id : qint64(0), pendingId);
        QCOMPARE(r.skipped, skipped);
    }

    // Single items may be bad, but the frame of the reply may not: a list of the wrong kind or an
    // unreadable cursor refuses the whole poll.
    void refusesBrokenPolls_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::newRow("signals an object") << obj("{'signals':{}}");
        // Unlike a payload, a list sent as text is not parsed a second time.
        QTest::newRow("signals a text") << obj("{'signals':'[]'}");
        QTest::newRow("last id a word") << obj("{'signals':[],'last_id':'many'}");
        QTest::newRow("last id a list") << obj("{'last_id':[1]}");
    }
    void refusesBrokenPolls()
    {
        QFETCH(QJsonObject, reply);
        QVERIFY_THROWS_EXCEPTION(JsonRead::FormatError, CallPollResult::fromJson(reply));
    }

    void offerTests_data()
    {
        QTest::addColumn<QJsonValue>("restart");
        QTest::addColumn<bool>("isRestart");
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("1") << QJsonValue(1) << true;
        // The text "true" counts as a restart, while the text "1" does not. The video flag differs
        // in form too: it takes true or the number 1.
        QTest::newRow("text true") << QJsonValue("true") << true;
        QTest::newRow("false") << QJsonValue(false) << false;
        QTest::newRow("text 1") << QJsonValue("1") << false;
        QTest::newRow("2") << QJsonValue(2) << false;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false;
    }
    void offerTests()
    {
        QFETCH(QJsonValue, restart);
        QFETCH(bool, isRestart);
        // The offer is built by hand instead of through fromJson, so isRestart sees the payload
        // value exactly as the row gives it.
        CallSignal offer;
        offer.type = QStringLiteral("offer");
        if (!restart.isUndefined())
            offer.payload.insert("restart", restart);
        QCOMPARE(CallOffer::isRestart(offer), isRestart);
    }

    void freshness_data()
    {
        // A negative age is a valid case (an offer from the future), so -1 could not serve as the
        // mark for a missing date.
        QTest::addColumn<int>("ageMs"); // INT_MIN: no date
        QTest::addColumn<bool>("fresh");
        QTest::newRow("just now") << 0 << true;
        // The limit itself still counts: 45000 ms is fresh and 45001 ms is not.
        QTest::newRow("exactly 45 s") << 45000 << true;
        QTest::newRow("45 s and 1 ms") << 45001 << false;
        // An age of -600000 ms dates the offer ten minutes after now. It stays fresh, so a service
        // clock that runs ahead does not make a new call look old.
        QTest::newRow("in the future") << -600000 << true;
        QTest::newRow("no date") << INT_MIN << false;
    }
    void freshness()
    {
        QFETCH(int, ageMs);
        QFETCH(bool, fresh);
        // The current time is handed in, so the 1 ms between two rows does not depend on how fast
        // the test runs. An age of 45000 gives a creation time of 11:59:15.
        const QDateTime now = utc(12, 0, 0);
        CallSignal offer;
        if (ageMs != INT_MIN)
            offer.createdAt = now.addMSecs(-ageMs);
        QCOMPARE(CallOffer::isFresh(offer, now), fresh);
    }
};

// This main creates a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(CallSignalTest)
#include "test_call_signal.moc"
