/*
 * Pins down how loosely typed JSON values and ISO date texts become C++ values, mostly as tables
 * of input and expected result. Most JSON fixtures go through a small parser helper, while values
 * that JSON text cannot express are built directly. The date tests change the time zone of the
 * whole process through TZ; the original setting is stored once before the tests and put back
 * after each of them, so the order of the tests does not matter. Every date row is checked against
 * two readers, which disagree on purpose about texts that name no zone.
 */
#include "utils/json_read.h"

#include <QJsonDocument>
#include <QtTest>

#include <ctime>
#include <limits>

using namespace JsonRead;

namespace {

// Parses a JSON text holding a single value (QJsonDocument needs a container).
QJsonValue jv(const char *json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + json + "]");
    // A mistyped fixture aborts the run; otherwise at(0) would yield an undefined value, and rows
    // that expect nothing would pass for the wrong reason.
    if (!doc.isArray())
        qFatal("bad fixture %s", json);
    return doc.array().at(0);
}

// What a lookup of a missing key yields, which is distinct from a JSON null.
const QJsonValue kAbsent(QJsonValue::Undefined);

// Changes the zone for the whole process. Setting the variable alone is not enough: tzset makes
// the C library read it again.
void setZone(const QByteArray &tz)
{
    qputenv("TZ", tz);
    tzset();
}

} // namespace

class JsonReadTest : public QObject {
    Q_OBJECT

private:
    QByteArray m_savedTz;
    // qgetenv gives an empty array both for an unset and for an empty TZ, and the two mean
    // different zones, so the difference is kept here.
    bool m_hadTz = false;

private Q_SLOTS:
    void initTestCase()
    {
        m_hadTz = qEnvironmentVariableIsSet("TZ");
        m_savedTz = qgetenv("TZ");
    }

    // Runs after every test function and data row, including failed ones. A failing QCOMPARE
    // returns from the test at once, so a restore at the end of the test itself would be skipped.
    void cleanup()
    {
        if (m_hadTz)
            setZone(m_savedTz);
        else {
            // With the variable gone, tzset falls back to the system's own zone.
            qunsetenv("TZ");
            tzset();
        }
    }

    // Three readings, from loose to narrow: lenient takes true, the number 1 and the text "1";
    // strict drops the text; onlyTrue takes nothing but the boolean. Other values, such as 2 or an
    // object, are false and not an error.
    void flags_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("lenient");
        QTest::addColumn<bool>("strict");
        QTest::addColumn<bool>("onlyTrue");
        QTest::newRow("true") << jv("true") << true << true << true;
        QTest::newRow("false") << jv("false") << false << false << false;
        QTest::newRow("1") << jv("1") << true << true << false;
        QTest::newRow("1.0") << jv("1.0") << true << true << false;
        QTest::newRow("0") << jv("0") << false << false << false;
        QTest::newRow("2") << jv("2") << false << false << false;
        QTest::newRow("text 1") << jv("\"1\"") << true << false << false;
        QTest::newRow("text true") << jv("\"true\"") << false << false << false;
        // Flag texts are matched exactly, without trimming, unlike the integer texts further down,
        // where " 12 " is read as 12.
        QTest::newRow("text 1 padded") << jv("\" 1\"") << false << false << false;
        QTest::newRow("null") << jv("null") << false << false << false;
        QTest::newRow("absent") << kAbsent << false << false << false;
        QTest::newRow("object") << jv("{\"a\":1}") << false << false << false;
    }
    void flags()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, lenient);
        QFETCH(bool, strict);
        QFETCH(bool, onlyTrue);
        QCOMPARE(flagOf(value), lenient);
        QCOMPARE(strictFlagOf(value), strict);
        QCOMPARE(isTrue(value), onlyTrue);
    }

    void flagDefaults()
    {
        const QJsonObject o{{"a", QJsonValue::Null}, {"b", 0}};
        QCOMPARE(flagOr(o, {"missing"}, true), true);
        QCOMPARE(flagOr(o, {"a"}, true), true); // null is absent
        // Zero is a present value, so it beats the default of true; only a missing or null member
        // lets the default through.
        QCOMPARE(flagOr(o, {"b"}, true), false);
        QCOMPARE(optFlag(o, {"a"}), std::optional<bool>());
        QCOMPARE(optFlag(o, {"b"}), std::optional<bool>(false));
    }

    void integers_data()
    {
        using Opt = std::optional<qint64>;
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<Opt>("expected");
        QTest::newRow("int") << jv("42") << Opt(42);
        QTest::newRow("negative") << jv("-7") << Opt(-7);
        // Fractions are cut toward zero, not rounded down: -12.9 gives -12, where rounding down
        // would give -13.
        QTest::newRow("fraction truncates") << jv("12.9") << Opt(12);
        QTest::newRow("negative fraction toward zero") << jv("-12.9") << Opt(-12);
        // This is 2^53 + 1, which a double cannot hold. Reading it through a double would give
        // 9007199254740992, so the integer must be taken directly.
        QTest::newRow("big exact int") << jv("9007199254740993") << Opt(9007199254740993LL);
        QTest::newRow("text") << jv("\"12\"") << Opt(12);
        QTest::newRow("text padded") << jv("\" 12 \"") << Opt(12);
        QTest::newRow("text plus") << jv("\"+7\"") << Opt(7);
        // Read in base 10. With automatic base detection "012" would be octal and give 10, and the
        // hex text in the next row would be accepted as 16.
        QTest::newRow("leading zero is decimal") << jv("\"012\"") << Opt(12);
        QTest::newRow("hex refused") << jv("\"0x10\"") << Opt();
        // A fraction is refused in text, although the number 12.9 above is truncated.
        QTest::newRow("text fraction") << jv("\"12.5\"") << Opt();
        QTest::newRow("letters") << jv("\"abc\"") << Opt();
        QTest::newRow("empty text") << jv("\"\"") << Opt();
        QTest::newRow("sign only") << jv("\"-\"") << Opt();
        // This is 2^63, one more than qint64 can hold, while -2^63 in the next row just fits.
        // Reading the digits as a positive number first and negating afterwards would lose that
        // minimum.
        QTest::newRow("text overflow") << jv("\"9223372036854775808\"") << Opt();
        QTest::newRow("text min") << jv("\"-9223372036854775808\"") << Opt(std::numeric_limits<qint64>::min());
        QTest::newRow("huge double") << jv("1e30") << Opt();
        QTest::newRow("huge negative double") << jv("-1e30") << Opt();
        // The largest qint64 rounds up to exactly this value when turned into a double, so a check
        // for "not above the maximum" made in doubles would let it pass.
        QTest::newRow("2^63 double") << QJsonValue(9223372036854775808.0) << Opt();
        // JSON has no spelling for NaN or infinity, so these two are built directly.
        QTest::newRow("nan") << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << Opt();
        QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << Opt();
        QTest::newRow("bool") << jv("true") << Opt();
        QTest::newRow("null") << jv("null") << Opt();
        QTest::newRow("absent") << kAbsent << Opt();
        QTest::newRow("list") << jv("[1]") << Opt();
    }
    void integers()
    {
        QFETCH(QJsonValue, value);
        QFETCH(std::optional<qint64>, expected);
        QCOMPARE(integerOf(value), expected);
        // The same value read as an object member, with -1 standing for "no integer". An undefined
        // value is not stored in a QJsonObject, so the absent row really tests a missing key.
        QCOMPARE(integer(QJsonObject{{"n", value}}, {"n"}, -1), expected.value_or(-1));
    }

    void reals_data()
    {
        using Opt = std::optional<double>;
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<Opt>("expected");
        QTest::newRow("number") << jv("2.5") << Opt(2.5);
        QTest::newRow("int") << jv("3") << Opt(3.0);
        // Blanks around the number are trimmed before it is read.
        QTest::newRow("text") << jv("\" 48.85 \"") << Opt(48.85);
        QTest::newRow("text letters") << jv("\"north\"") << Opt();
        // Qt's own text conversion accepts "inf" and "nan" as doubles, so the reader has to refuse
        // them itself.
        QTest::newRow("text inf") << jv("\"inf\"") << Opt();
        QTest::newRow("text nan") << jv("\"nan\"") << Opt();
        QTest::newRow("bool") << jv("true") << Opt();
        QTest::newRow("absent") << kAbsent << Opt();
    }
    void reals()
    {
        QFETCH(QJsonValue, value);
        QFETCH(std::optional<double>, expected);
        QCOMPARE(realOf(value), expected);
    }

    void texts_data()
    {
        using Opt = std::optional<QString>;
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<Opt>("expected");
        // Text passes through untouched, blanks included. Trimming is up to the caller.
        QTest::newRow("text kept as sent") << jv("\" a \"") << Opt(" a ");
        QTest::newRow("int") << jv("5") << Opt("5");
        // A whole number loses its decimal part, so 5 and 5.0 give the same text. An identifier
        // sent in either form therefore compares equal.
        QTest::newRow("integral double") << jv("5.0") << Opt("5");
        QTest::newRow("fraction") << jv("5.25") << Opt("5.25");
        QTest::newRow("bool") << jv("false") << Opt("false");
        // An object comes back as compact JSON text instead of being refused.
        QTest::newRow("object") << jv("{\"a\":1}") << Opt("{\"a\":1}");
        QTest::newRow("null") << jv("null") << Opt();
        QTest::newRow("absent") << kAbsent << Opt();
    }
    void texts()
    {
        QFETCH(QJsonValue, value);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(textOf(value), expected);
    }

    void keyFallbacks()
    {
        const QJsonObject o{
            {"snake_key", QJsonValue::Null}, {"camelKey", "camel"}, {"first", "1st"}, {"second", "2nd"}};
        // A null snake_case key falls through to the camelCase one.
        QCOMPARE(text(o, {"snake_key", "camelKey"}), QStringLiteral("camel"));
        // The first present key wins.
        QCOMPARE(text(o, {"first", "second"}), QStringLiteral("1st"));
        // The default applies only when none of the listed keys is present.
        QCOMPARE(text(o, {"none", "nope"}, QStringLiteral("dflt")), QStringLiteral("dflt"));
        // Null counts as absent here as well, in line with the fallback above.
        QVERIFY(!hasAny(o, {"snake_key"}));
    }

    void objectLists()
    {
        // Mixes three kinds of entry: objects that can be read, one object whose `n` is no
        // integer, and entries that are not objects at all.
        const QJsonValue list = jv(R"([1, {"n": 1}, "x", {"n": "bad"}, null, {"n": 3}])");
        const std::function<qint64(const QJsonObject &)> read = [](const QJsonObject &o) {
            const auto n = integerOf(o.value("n"));
            if (!n)
                throw FormatError("no n");
            return *n;
        };
        // With true, entries that cannot be read are left out and the order is kept: the objects
        // holding 1 and 3 remain. With false, the FormatError reaches the caller and no list is
        // returned.
        QCOMPARE(objectList<qint64>(list, read, true), (QList<qint64>{1, 3}));
        QVERIFY_THROWS_EXCEPTION(FormatError, objectList<qint64>(list, read, false));
        // A value that is not a list gives an empty result and no exception.
        QVERIFY(objectList<qint64>(jv("{\"n\":1}"), read, true).isEmpty());
    }

    // All readable rows use the same day, which the test compares as a constant, so there is no
    // date column.
    void isoForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("hasZone");
        QTest::addColumn<QTime>("time");
        QTest::newRow("date only") << "2024-03-01" << true << false << QTime(0, 0);
        QTest::newRow("T separator") << "2024-03-01T10:20:30" << true << false << QTime(10, 20, 30);
        QTest::newRow("blank separator") << "2024-03-01 10:20" << true << false << QTime(10, 20);
        // The digits are a fraction of a second, not a count of milliseconds: .5 is 500 ms. Of the
        // six digits in the next row, the 123 that QTime can hold remain.
        QTest::newRow("fraction 1 digit") << "2024-03-01T10:20:30.5" << true << false << QTime(10, 20, 30, 500);
        QTest::newRow("fraction micros") << "2024-03-01T10:20:30.123456Z" << true << true << QTime(10, 20, 30, 123);
        QTest::newRow("lower z") << "2024-03-01T10:20:30z" << true << true << QTime(10, 20, 30);
        // The clock time is returned as written and the offset is not applied to it; at this stage
        // only the presence of a zone is reported along with it.
        QTest::newRow("offset colon") << "2024-03-01T10:20:30+02:00" << true << true << QTime(10, 20, 30);
        QTest::newRow("offset compact") << "2024-03-01T10:20:30-0530" << true << true << QTime(10, 20, 30);
        QTest::newRow("basic format") << "20240301T102030Z" << true << true << QTime(10, 20, 30);
        QTest::newRow("surrounding blanks") << "  2024-03-01T10:20:30Z " << true << true << QTime(10, 20, 30);
        QTest::newRow("month 13") << "2024-13-01" << false << false << QTime();
        // An impossible day is refused, not carried over. Rolled forward, February 30 of 2024
        // would become March 1, the very date the readable rows expect.
        QTest::newRow("feb 30") << "2024-02-30T10:00:00" << false << false << QTime();
        QTest::newRow("hour 25") << "2024-03-01T25:00:00" << false << false << QTime();
        QTest::newRow("offset hour 24") << "2024-03-01T10:00:00+24:00" << false << false << QTime();
        QTest::newRow("time only") << "10:20:30" << false << false << QTime();
        QTest::newRow("words") << "yesterday" << false << false << QTime();
        QTest::newRow("empty") << "" << false << false << QTime();
        QTest::newRow("trailing junk") << "2024-03-01T10:20:30Zjunk" << false << false << QTime();
    }
    void isoForms()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        QFETCH(bool, hasZone);
        QFETCH(QTime, time);
        const auto parts = parseIso(text);
        QCOMPARE(parts.has_value(), readable);
        if (!parts)
            return;
        QCOMPARE(parts->hasZone, hasZone);
        QCOMPARE(parts->time, time);
        QCOMPARE(parts->date, QDate(2024, 3, 1));
    }

    // Each row runs under its own zone; the expected instants are given in
    // UTC so a wrong zone handling shows up as a different instant.
    void dates_data()
    {
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("standardUtc"); // invalid: none
        QTest::addColumn<QDateTime>("messageUtc");  // invalid: now
        const QDateTime tenUtc(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
        const QDateTime none;
        // POSIX zone strings: "XST-5:30" is five and a half hours east of UTC.
        const QList<QByteArray> zones{"UTC0", "XST-5:30", "YST+7"};
        for (const QByteArray &tz : zones) {
            // Seconds east of UTC, the opposite sign to the POSIX string: 5.5 * 3600 = 19800 and
            // -7 * 3600 = -25200.
            const int eastSeconds = tz == "UTC0" ? 0 : tz == "XST-5:30" ? 19800 : -25200;
            const char *z = tz.constData();
            QTest::addRow("[%s] Z", z) << tz << "2024-03-01T10:00:00Z" << tenUtc << tenUtc;
            QTest::addRow("[%s] offset", z) << tz << "2024-03-01T12:00:00+02:00" << tenUtc << tenUtc;
            // 05:00 at five hours behind UTC is 10:00 UTC, the same instant in every zone the row
            // runs under.
            QTest::addRow("[%s] negative offset", z) << tz << "2024-03-01 05:00:00-0500" << tenUtc << tenUtc;
            // The two readers part here. The standard one takes a text without a zone as local
            // time, so 10:00 under XST-5:30 is 04:30 UTC and under YST+7 is 17:00 UTC. The message
            // reader takes it as UTC and gives 10:00 everywhere.
            QTest::addRow("[%s] no zone", z) << tz << "2024-03-01T10:00:00" << tenUtc.addSecs(-eastSeconds) << tenUtc;
            // A bare date means midnight, again local or UTC depending on the reader. Under
            // XST-5:30 the standard reading is 18:30 UTC on February 29.
            QTest::addRow("[%s] date only", z)
                << tz << "2024-03-01" << QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC).addSecs(-eastSeconds)
                << QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
            QTest::addRow("[%s] unreadable", z) << tz << "not a date" << none << none;
            QTest::addRow("[%s] empty", z) << tz << "   " << none << none;
        }
    }
    void dates()
    {
        QFETCH(QByteArray, tz);
        QFETCH(QString, text);
        QFETCH(QDateTime, standardUtc);
        QFETCH(QDateTime, messageUtc);
        // Must come before the readers are called, as they interpret texts without a zone in the
        // zone that is current at that moment.
        setZone(tz);
        // A fixed moment far from every date in the table, so falling back to it cannot be
        // mistaken for a date that was read.
        const QDateTime now(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);

        const auto standard = standardDate(text);
        QCOMPARE(standard.has_value(), standardUtc.isValid());
        if (standard) {
            QCOMPARE(standard->toMSecsSinceEpoch(), standardUtc.toMSecsSinceEpoch());
            // Written back and read again, the instant stays; a zone-less
            // text stays zone-less.
            const QString written = writeStandardDate(*standard);
            QCOMPARE(parseIso(written)->hasZone, parseIso(text)->hasZone);
            QCOMPARE(standardDate(written)->toMSecsSinceEpoch(), standardUtc.toMSecsSinceEpoch());
        }

        // The message reader has no way to report failure: an unreadable or blank text yields
        // `now`. The result is in UTC in both cases.
        const QDateTime message = messageDate(text, now);
        QCOMPARE(message.timeSpec(), Qt::UTC);
        QCOMPARE(message, messageUtc.isValid() ? messageUtc : now);
    }

    void utcWriter()
    {
        // Set before the local time below is used, since that value gets its instant from the
        // current zone: 15:30 less five and a half hours is 10:00 UTC.
        setZone("XST-5:30");
        const QDateTime local(QDate(2024, 3, 1), QTime(15, 30, 0, 250), Qt::LocalTime);
        QCOMPARE(writeUtcDate(local), QStringLiteral("2024-03-01T10:00:00.250Z"));
        // The fallback is an invalid date, so the comparison would fail if the written text could
        // not be read back with its milliseconds.
        QCOMPARE(messageDate(writeUtcDate(local), QDateTime()), local);
    }

    void objects()
    {
        QVERIFY(parseObject(QStringLiteral("{\"a\":1}")).has_value());
        // Valid JSON is not enough: the top level must be an object, so a list is refused just
        // like broken text or a bare number.
        QVERIFY(!parseObject(QStringLiteral("[1]")).has_value());
        QVERIFY(!parseObject(QStringLiteral("{broken")).has_value());
        QVERIFY(!parseObject(QStringLiteral("12")).has_value());
    }
};

QTEST_GUILESS_MAIN(JsonReadTest)
#include "test_json_read.moc"
