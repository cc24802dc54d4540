/*
 * Brings a session description to one form: CRLF line ends, no empty lines or trailing blanks, and
 * the Opus parameters from kOpusVoiceParams. sanitizeMap() takes type and sdp from a JSON object
 * and gives the text to sanitize(), which cleans the lines and passes them on to
 * preferOpusVoice(). The result of sanitize() ends in CRLF even for an absent text, which becomes
 * a lone CRLF.
 */
#include "utils/sdp_normalize.h"

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QStringList>

namespace SdpNormalize {

namespace {
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, undefined, objects and lists all end up as an empty text.
    return {};
}

// Items filed by lower-cased name; a repeated name keeps its first place.
void fileItem(QList<QPair<QString, QString>> &items, const QString &item)
{
    const int eq = item.indexOf(QLatin1Char('='));
    // With "a=1" and "b=2" filed, "A=3" leaves "A=3" and "b=2": the whole item is replaced, its
    // spelling included. An item without "=" is filed under its full text.
    const QString name = (eq > 0 ? item.left(eq).trimmed() : item).toLower();
    for (auto &entry : items) {
        if (entry.first == name) {
            entry.second = item;
            return;
        }
    }
    items.append({name, item});
}
} // namespace

QString sanitize(const std::optional<QString> &sdp)
{
    QString text = sdp.value_or(QString());
    // Breaks that arrive written out as backslash and letter are turned into real ones first. In
    // both forms the pair goes before its halves, so one break gives one LF.
    text.replace(QLatin1String("\\r\\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\\r"), QLatin1String("\n"));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QStringList kept;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        // Only the end is trimmed, as leading blanks belong to the line; a line of blanks alone
        // shrinks to nothing and is dropped.
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        line.truncate(end);
        if (!line.isEmpty())
            kept.append(line);
    }
    return preferOpusVoice(kept.join(QLatin1String("\r\n")) + QLatin1String("\r\n"));
}

QString preferOpusVoice(const QString &sdp)
{
    // Attributes are whole lines: matched at a line's start, so rewriting one
    // can never take part of another (a later pass must find what this one
    // found). Blanks within a line only: "\s" would also take a line break.
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+)[ \\t]+opus/"),
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::MultilineOption);
    // The first Opus mapping alone is used; without one the text is returned unchanged.
    const QRegularExpressionMatch opus = rtpmap.match(sdp);
    if (!opus.hasMatch())
        return sdp;
    const QString pt = opus.captured(1);

    // The parameter list runs to the end of its line (CR or LF excluded);
    // a line with the payload type alone has an empty one.
    const QRegularExpression fmtp(QStringLiteral("^a=fmtp:") + pt
                                      + QStringLiteral("(?:[ \\t]+([^\\r\\n]*))?(?=[\\r\\n]|$)"),
                                  QRegularExpression::MultilineOption);
    // The look-ahead makes the payload type match whole: 11 does not find the line of 111. pt
    // holds only digits, so it needs no escaping in the pattern.
    const QRegularExpressionMatch existing = fmtp.match(sdp);
    if (existing.hasMatch()) {
        QList<QPair<QString, QString>> items;
        for (const QString &raw : existing.captured(1).split(QLatin1Char(';'))) {
            const QString item = raw.trimmed();
            if (!item.isEmpty())
                fileItem(items, item);
        }
        // Filed after the existing items, so the fixed values win over the same names while other
        // parameters keep their value and place.
        for (const QString &fixed : QString::fromLatin1(kOpusVoiceParams).split(QLatin1Char(';')))
            fileItem(items, fixed);
        QStringList joined;
        for (const auto &entry : items)
            joined.append(entry.second);
        QString out = sdp;
        // The offsets were measured in sdp and fit out because it is still an equal copy. The line
        // break lies outside the match and is kept.
        out.replace(existing.capturedStart(0), existing.capturedLength(0),
                    QStringLiteral("a=fmtp:") + pt + QLatin1Char(' ') + joined.join(QLatin1Char(';')));
        return out;
    }

    // No parameter line exists yet. The mapping is matched again up to its line end, so that the
    // new line goes in right behind it and the old line break closes the new line.
    const QRegularExpression line(QStringLiteral("^a=rtpmap:") + pt + QStringLiteral("[ \\t]+opus/[^\\r\\n]*"),
                                  QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    const QRegularExpressionMatch rtp = line.match(sdp);
    if (!rtp.hasMatch())
        return sdp;
    QString out = sdp;
    out.insert(rtp.capturedEnd(0),
               QStringLiteral("\r\na=fmtp:") + pt + QLatin1Char(' ') + QString::fromLatin1(kOpusVoiceParams));
    return out;
}

QJsonObject sanitizeMap(const QJsonObject &description)
{
    QString type = textOf(description.value(QStringLiteral("type")));
    // Only a missing or null type becomes "offer"; an object or list keeps the empty text from
    // textOf().
    if (!description.contains(QStringLiteral("type")) || description.value(QStringLiteral("type")).isNull())
        type = QStringLiteral("offer");
    const QJsonValue sdp = description.value(QStringLiteral("sdp"));
    // Missing and null are passed on as none, which sanitize() treats like an empty text.
    const std::optional<QString> text =
        (sdp.isUndefined() || sdp.isNull()) ? std::nullopt : std::optional<QString>(textOf(sdp));
    return QJsonObject{{QStringLiteral("type"), type.toLower()}, {QStringLiteral("sdp"), sanitize(text)}};
}

} // namespace SdpNormalize
