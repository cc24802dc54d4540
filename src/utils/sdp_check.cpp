/*
 * Judges a session description by its text alone and can drop the candidates that name their
 * address. offerFault() walks the lines once: those before the first m-line belong to the session,
 * later ones to the m-section opened last. Only then is each section judged, on what it and the
 * session declare together. Lines are split at CRLF and nothing else, so the text must be
 * normalised first.
 */
#include "utils/sdp_check.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace {
// What one m-section (or the session part) declares.
struct Section {
    bool ufrag = false;
    bool pwd = false;
    bool fingerprint = false;
};

void readAttribute(const QString &line, Section &section)
{
    // The sizes are the lengths of the prefixes, so an attribute with an empty value does not
    // count as declared.
    if (line.startsWith(QLatin1String("a=ice-ufrag:")) && line.size() > 12)
        section.ufrag = true;
    else if (line.startsWith(QLatin1String("a=ice-pwd:")) && line.size() > 10)
        section.pwd = true;
    else if (line.startsWith(QLatin1String("a=fingerprint:")) && line.size() > 14)
        section.fingerprint = true;
}
} // namespace

std::optional<QString> SdpCheck::offerFault(const QString &sdp)
{
    // "<type>=<value>"; the value is any text without NUL, blanks included
    // ("s= " is the session name for none, and normalising leaves "s=").
    static const QRegularExpression lineForm(QStringLiteral("^[a-z]=[^\\x{0}]*$"));
    // The port may carry a count, as in "9/2", and at least one format must follow the protocol:
    // "m=audio 9 UDP/TLS/RTP/SAVPF 111" passes, but not without the 111.
    static const QRegularExpression mediaForm(
        QStringLiteral("^m=(audio|video|application) \\d{1,5}(/\\d+)? [A-Za-z0-9/_.-]+( [A-Za-z0-9_.-]+)+$"));

    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    // A text that ends in CRLF splits into a last empty item, which lineForm would refuse. Empty
    // lines further up stay and are refused.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty() || lines.first() != QLatin1String("v=0"))
        return QStringLiteral("no version line");

    Section session;
    QList<Section> media;
    bool origin = false;
    bool name = false;
    bool timing = false;
    for (const QString &line : lines) {
        if (!lineForm.match(line).hasMatch())
            return QStringLiteral("unreadable line");
        if (line.startsWith(QLatin1String("m="))) {
            if (!mediaForm.match(line).hasMatch())
                return QStringLiteral("unreadable media line");
            media.append(Section{});
            continue;
        }
        if (media.isEmpty()) {
            origin = origin || line.startsWith(QLatin1String("o="));
            name = name || line.startsWith(QLatin1String("s="));
            timing = timing || line.startsWith(QLatin1String("t="));
        }
        readAttribute(line, media.isEmpty() ? session : media.last());
    }
    if (!origin || !name || !timing)
        return QStringLiteral("no origin, session name or timing");
    if (media.isEmpty())
        return QStringLiteral("no media");
    for (const Section &m : media) {
        // A session value serves every section, and the two credentials may come from different
        // levels: a session ufrag with a pwd in the m-section is enough.
        if (!(session.ufrag || m.ufrag) || !(session.pwd || m.pwd))
            return QStringLiteral("no ICE credentials");
        if (!(session.fingerprint || m.fingerprint))
            return QStringLiteral("no DTLS fingerprint");
    }
    return std::nullopt;
}

bool SdpCheck::candidateHasAddressLiteral(const QString &candidate)
{
    QString text = candidate.trimmed();
    if (text.startsWith(QLatin1String("a=")))
        text = text.mid(2);
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
    const QStringList fields = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 6)
        return false;
    QHostAddress address;
    // The address is the fifth field. setAddress() only parses the text, so a host name gives
    // false without a look-up.
    return address.setAddress(fields.at(4));
}

QString SdpCheck::withoutNamedCandidates(const QString &sdp)
{
    if (!sdp.contains(QLatin1String("a=candidate:")))
        return sdp;
    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    // A candidate line with fewer than six fields has no readable address and is dropped as well.
    lines.removeIf([](const QString &line) {
        return line.startsWith(QLatin1String("a=candidate:")) && !candidateHasAddressLiteral(line);
    });
    return lines.join(QStringLiteral("\r\n"));
}
