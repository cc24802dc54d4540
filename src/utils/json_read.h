#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>

// The one set of lenient readers the records use on the service's JSON.
// A missing key and a null value are the same ("absent"). Where several keys
// are given they are tried in order and the first present one wins.
namespace JsonRead {

using Keys = std::initializer_list<const char *>;

// A record reader refusing its input (only a few shapes are refused).
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool isPresent(const QJsonValue &v);
// The value of the first present key, or an undefined value.
QJsonValue pick(const QJsonObject &o, Keys keys);
bool hasAny(const QJsonObject &o, Keys keys);

// Plain text form: a text as is, 5 as "5", true as "true", objects and lists
// as compact JSON. Absent gives none.
std::optional<QString> textOf(const QJsonValue &v);
std::optional<QString> optText(const QJsonObject &o, Keys keys);
QString text(const QJsonObject &o, Keys keys, const QString &fallback = {});

// true, the number 1 or the text "1".
bool flagOf(const QJsonValue &v);
// true or the number 1 (no texts).
bool strictFlagOf(const QJsonValue &v);
// Only the JSON value true.
inline bool isTrue(const QJsonValue &v)
{
    return v.isBool() && v.toBool();
}
bool flag(const QJsonObject &o, Keys keys);
// A flag that defaults to `fallback` when every key is absent.
bool flagOr(const QJsonObject &o, Keys keys, bool fallback);
std::optional<bool> optFlag(const QJsonObject &o, Keys keys);

// Integers: a number truncated toward zero when it fits in 64 bits; anything
// else through its text form, trimmed, as a plain decimal integer (optional
// sign, no octal, no hex, no fraction). Anything else gives none.
std::optional<qint64> integerOf(const QJsonValue &v);
std::optional<qint64> optInteger(const QJsonObject &o, Keys keys);
qint64 integer(const QJsonObject &o, Keys keys, qint64 fallback = 0);
std::optional<qint64> parseDecimalInteger(const QString &text);

// Reals: a number, or a text holding a finite real number.
std::optional<double> realOf(const QJsonValue &v);
double real(const QJsonObject &o, Keys keys, double fallback = 0.0);

// ISO 8601 date or date-time: "yyyy-MM-dd" alone, or with "T" or a blank and
// "HH:mm[:ss[.fff...]]", then optionally "Z" or an offset (+HH, +HHMM,
// +HH:MM). Basic forms without separators are accepted as well.
struct IsoParts {
    QDate date;
    QTime time; // midnight for a date alone
    bool hasZone = false;
    int offsetSeconds = 0; // east of UTC, when hasZone
};
std::optional<IsoParts> parseIso(const QString &text);

// Standard dates (last seen, premium expiry, ...): a zone keeps its instant
// (held in UTC), no zone is local wall-clock time; empty or unreadable gives
// none.
std::optional<QDateTime> standardDate(const QString &text);
std::optional<QDateTime> optStandardDate(const QJsonObject &o, Keys keys);

// Message creation and conversation update times: a zone keeps its instant,
// no zone is taken as UTC, empty or unreadable is `now`. Always held in UTC.
QDateTime messageDate(const QString &text, const QDateTime &now);

// ISO 8601 writers. `writeStandardDate` keeps a local time zone-less (so it
// reads back as local) and writes everything else in UTC with "Z";
// `writeUtcDate` always converts to UTC.
QString writeStandardDate(const QDateTime &dt);
QString writeUtcDate(const QDateTime &dt);

// Decodes text as a JSON object; none for other JSON values or non-JSON.
std::optional<QJsonObject> parseObject(const QString &text);

// Whether "id" reads as an integer above 0. A list entry of the service
// without one (an id of letters, say) is broken and is skipped.
inline bool hasPositiveId(const QJsonObject &o)
{
    return optInteger(o, {"id"}).value_or(0) > 0;
}

// Reads every object element of a list; other elements are skipped. With
// `skipFailures`, an element whose reader throws is skipped too.
template <typename T>
QList<T> objectList(const QJsonValue &v, const std::function<T(const QJsonObject &)> &read, bool skipFailures)
{
    QList<T> out;
    if (!v.isArray())
        return out;
    const QJsonArray arr = v.toArray();
    out.reserve(arr.size());
    for (const QJsonValue &item : arr) {
        if (!item.isObject())
            continue;
        if (!skipFailures) {
            out.append(read(item.toObject()));
            continue;
        }
        try {
            out.append(read(item.toObject()));
        } catch (const std::exception &) {
        }
    }
    return out;
}

} // namespace JsonRead
