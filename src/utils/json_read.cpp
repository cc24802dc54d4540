/*
 * Turns loosely typed JSON fields into text, flags, numbers and dates. Readers that take a key
 * list go through pick to find one value, then hand it to a converter such as textOf, flagOf or
 * integerOf; where the converter finds no reading, the caller gets none or its fallback. Dates are
 * split by parseIso first, and standardDate and messageDate then differ in what a missing zone
 * means. Nothing here keeps state between calls beyond one compiled pattern.
 */
#include "utils/json_read.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QVariant>

#include <cmath>

namespace JsonRead {

namespace {

// 2^63 as a double: every double below it (and at or above -2^63) fits.
constexpr double kInt64Bound = 9223372036854775808.0;

// isDouble holds for every JSON number; the variant's type tells those Qt stores as 64-bit
// integers. Reading these through a double would lose digits above 2^53: 9007199254740993 would
// become 9007199254740992.
bool isJsonInteger(const QJsonValue &v)
{
    return v.isDouble() && v.toVariant().typeId() == QMetaType::LongLong;
}

} // namespace

bool isPresent(const QJsonValue &v)
{
    return !v.isUndefined() && !v.isNull();
}

// The order of the keys is their priority. Null counts as absent, so {"a":null,"b":5} with keys a,
// b gives 5, while an empty string, 0 or false is a value and ends the search.
QJsonValue pick(const QJsonObject &o, Keys keys)
{
    for (const char *key : keys) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (isPresent(v))
            return v;
    }
    return QJsonValue(QJsonValue::Undefined);
}

bool hasAny(const QJsonObject &o, Keys keys)
{
    return isPresent(pick(o, keys));
}

// Null and undefined give none; objects and arrays come back as compact JSON text rather than
// being refused.
std::optional<QString> textOf(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        if (isJsonInteger(v))
            return QString::number(v.toInteger());
        const double d = v.toDouble();
        // A whole double is written as an integer, so 5.0 gives "5". The bound keeps the cast
        // within qint64; larger values and fractions take the shortest form that reads back as the
        // same double.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < kInt64Bound)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    return std::nullopt;
}

std::optional<QString> optText(const QJsonObject &o, Keys keys)
{
    return textOf(pick(o, keys));
}

QString text(const QJsonObject &o, Keys keys, const QString &fallback)
{
    return optText(o, keys).value_or(fallback);
}

// Of the strings only "1" is true; "true" is false.
bool flagOf(const QJsonValue &v)
{
    if (v.isString())
        return v.toString() == QLatin1String("1");
    return strictFlagOf(v);
}

// Strings are false here, "1" included, and of the numbers only 1 is true, so 2 is false.
bool strictFlagOf(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() == 1.0;
    return false;
}

bool flag(const QJsonObject &o, Keys keys)
{
    return flagOf(pick(o, keys));
}

// The fallback stands in for an absent or null value only: a present value that flagOf does not
// recognise, such as "yes", gives false.
bool flagOr(const QJsonObject &o, Keys keys, bool fallback)
{
    const QJsonValue v = pick(o, keys);
    return isPresent(v) ? flagOf(v) : fallback;
}

std::optional<bool> optFlag(const QJsonObject &o, Keys keys)
{
    const QJsonValue v = pick(o, keys);
    if (!isPresent(v))
        return std::nullopt;
    return flagOf(v);
}

// Takes one optional sign and ASCII digits, with white space around them: " +7 " gives 7, while
// "12.5", "1e3" and a lone sign give none.
std::optional<qint64> parseDecimalInteger(const QString &raw)
{
    const QString t = raw.trimmed();
    qsizetype i = 0;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-')))
        ++i;
    if (i == t.size())
        return std::nullopt;
    for (qsizetype k = i; k < t.size(); ++k) {
        const QChar c = t[k];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 n = t.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt; // out of range
    return n;
}

// Numbers lose their fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. Strings must be
// whole decimal integers, so the text "2.9" gives none, as do booleans, whose text is not digits.
std::optional<qint64> integerOf(const QJsonValue &v)
{
    if (!isPresent(v))
        return std::nullopt;
    if (v.isDouble()) {
        if (isJsonInteger(v))
            return v.toInteger();
        const double d = std::trunc(v.toDouble());
        // The two ends differ because -2^63 fits in qint64 and 2^63 does not; casting a double
        // outside that range is undefined behaviour.
        if (!std::isfinite(d) || d < -kInt64Bound || d >= kInt64Bound)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    const std::optional<QString> t = textOf(v);
    if (!t)
        return std::nullopt;
    return parseDecimalInteger(*t);
}

std::optional<qint64> optInteger(const QJsonObject &o, Keys keys)
{
    return integerOf(pick(o, keys));
}

qint64 integer(const QJsonObject &o, Keys keys, qint64 fallback)
{
    return optInteger(o, keys).value_or(fallback);
}

std::optional<double> realOf(const QJsonValue &v)
{
    if (!isPresent(v))
        return std::nullopt;
    if (v.isDouble())
        return v.toDouble();
    const std::optional<QString> t = textOf(v);
    if (!t)
        return std::nullopt;
    bool ok = false;
    const double d = t->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

double real(const QJsonObject &o, Keys keys, double fallback)
{
    return realOf(pick(o, keys)).value_or(fallback);
}

// The whole trimmed text must match. Separators are optional, the time may be left out, and a zone
// can only follow a time: "20240305T0930+0530" gives 09:30 with an offset of 19800 seconds. Dates
// not in the calendar, such as 30 February, give none.
std::optional<IsoParts> parseIso(const QString &raw)
{
    static const QRegularExpression re(QStringLiteral(R"(^(\d{4})-?(\d{2})-?(\d{2}))"
                                                      R"((?:[T ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d+))?)?)?)"
                                                      R"((?: ?([Zz])| ?([+-])(\d{2})(?::?(\d{2}))?)?)?$)"));
    const QRegularExpressionMatch m = re.match(raw.trimmed());
    if (!m.hasMatch())
        return std::nullopt;

    auto num = [&m](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
    IsoParts parts;
    parts.date = QDate(num(1), num(2), num(3));
    if (!parts.date.isValid())
        return std::nullopt;

    // The digits are a decimal fraction, so they are padded on the right to make milliseconds: "5"
    // is 500. Digits past the third are cut, not rounded.
    QString fraction = m.captured(7).left(3);
    while (!fraction.isEmpty() && fraction.size() < 3)
        fraction.append(QLatin1Char('0'));
    parts.time = QTime(num(4), num(5), num(6), fraction.isEmpty() ? 0 : fraction.toInt());
    if (!parts.time.isValid())
        return std::nullopt;

    if (!m.captured(8).isEmpty()) {
        parts.hasZone = true;
    } else if (!m.captured(9).isEmpty()) {
        const int hours = num(10);
        const int minutes = num(11);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        parts.hasZone = true;
        parts.offsetSeconds = (hours * 3600 + minutes * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    return parts;
}

namespace {
// Reads the wall time as if it were UTC, then takes the offset away: 09:30 at +05:30 becomes 04:00
// UTC.
QDateTime zonedInstant(const IsoParts &p)
{
    return QDateTime(p.date, p.time, Qt::UTC).addSecs(-p.offsetSeconds);
}
} // namespace

// A text without a zone is taken as local time, unlike in messageDate.
std::optional<QDateTime> standardDate(const QString &text)
{
    const std::optional<IsoParts> p = parseIso(text);
    if (!p)
        return std::nullopt;
    const QDateTime dt = p->hasZone ? zonedInstant(*p) : QDateTime(p->date, p->time, Qt::LocalTime);
    if (!dt.isValid())
        return std::nullopt;
    return dt;
}

std::optional<QDateTime> optStandardDate(const QJsonObject &o, Keys keys)
{
    const std::optional<QString> t = optText(o, keys);
    if (!t)
        return std::nullopt;
    return standardDate(*t);
}

// Always yields a date: a text without a zone is taken as UTC, and one that cannot be read becomes
// `now`.
QDateTime messageDate(const QString &text, const QDateTime &now)
{
    const std::optional<IsoParts> p = parseIso(text);
    if (!p)
        return now.toUTC();
    const QDateTime dt = p->hasZone ? zonedInstant(*p) : QDateTime(p->date, p->time, Qt::UTC);
    return dt.isValid() ? dt : now.toUTC();
}

// Local times are written without a zone, which standardDate reads back as local; the others are
// converted to UTC and end in Z.
QString writeStandardDate(const QDateTime &dt)
{
    if (dt.timeSpec() == Qt::LocalTime)
        return dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    return writeUtcDate(dt);
}

QString writeUtcDate(const QDateTime &dt)
{
    return dt.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// Valid JSON whose top level is an array gives none, just like broken JSON.
std::optional<QJsonObject> parseObject(const QString &text)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace JsonRead
