/*
 * Picks the service address, turns message media references into loadable URLs and decides which
 * URLs may be requested. baseUrl() takes the first non-blank source and origin() strips it down;
 * media resolution, the media origin check and the web page fallbacks all build on origin(). The
 * chosen address is not cached, so a changed override or preference counts from the next call. The
 * override is the one setting held here.
 */
#include "config/api_config.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <arpa/inet.h>

#include <optional>

namespace {
// Empty stands for "no override", which is how baseUrl() tests it.
QString g_override;

// The closing "/" is part of each prefix: "/storage/a.png" matches, "/storage2/a.png" does not.
const char *const kMediaPrefixes[] = {"/attachments/", "/storage/", "/avatars/", "/group-avatars/"};

bool hasMediaPrefix(const QString &path)
{
    for (const char *prefix : kMediaPrefixes) {
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

int effectivePort(const QUrl &url)
{
    if (url.port() != -1)
        return url.port();
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}
} // namespace

// Trimming makes a text of blanks drop the override, just as an empty one does.
void ApiConfig::setBaseUrlOverride(const QString &url)
{
    g_override = url.trimmed();
}

QString ApiConfig::baseUrl()
{
    if (!g_override.isEmpty())
        return g_override;
    // A variable that is set but blank counts as unset, so the preference still gets its turn.
    const QString env = qEnvironmentVariable("YURNTESK_API_BASE").trimmed();
    if (!env.isEmpty())
        return env;
    if (auto pref = Preferences::instance().getString(QString(PrefKeys::apiBase))) {
        if (!pref->trimmed().isEmpty())
            return pref->trimmed();
    }
    return QString::fromLatin1(kDefaultBaseUrl);
}

namespace {
// The preference's host, lower-cased; none unless it is a plain host name
// (a scheme in front or a "/" behind is tolerated and dropped).
std::optional<QString> storedWebHost()
{
    const std::optional<QString> pref = Preferences::instance().getString(QString(PrefKeys::webHost));
    if (!pref)
        return std::nullopt;
    QString host = pref->trimmed().toLower();
    for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
        if (host.startsWith(scheme))
            host.remove(0, scheme.size());
    }
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    // Dot-separated labels of letters, digits and inner hyphens. A port or a path fails the match,
    // so "example.org:8080" counts as no stored host and the callers fall back to origin().
    static const QRegularExpression plain(
        QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$"));
    if (host.isEmpty() || !plain.match(host).hasMatch())
        return std::nullopt;
    return host;
}
} // namespace

QString ApiConfig::webHost()
{
    if (const std::optional<QString> stored = storedWebHost())
        return *stored;
    return QUrl(origin()).host().toLower();
}

QString ApiConfig::webOrigin()
{
    // A stored host gets https, while the fallback keeps the scheme and port of origin(), so a
    // devserver on plain http stays reachable.
    if (const std::optional<QString> stored = storedWebHost())
        return QStringLiteral("https://") + *stored;
    return origin();
}

QString ApiConfig::origin()
{
    QString base = baseUrl();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.endsWith(QLatin1String("/api")))
        base.chop(4);
    return base;
}

bool ApiConfig::isLoopbackHost(const QString &host)
{
    const QString h = host.toLower();
    if (h == QLatin1String("localhost") || h == QLatin1String("0.0.0.0") || h == QLatin1String("::1"))
        return true;
    QHostAddress addr;
    return addr.setAddress(h) && addr.isLoopback();
}

bool ApiConfig::isSafeBaseUrl(const QString &baseUrl)
{
    const QUrl url(baseUrl);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme == QLatin1String("http"))
        return isLoopbackHost(url.host()) && url.host().toLower() != QLatin1String("0.0.0.0");
    return false;
}

QString ApiConfig::resolveMediaUrl(const QString &reference)
{
    const QString ref = reference.trimmed();
    if (ref.isEmpty())
        return {};
    if (ref.startsWith(QLatin1String("file://")) || ref.startsWith(QLatin1String("blob:")))
        return ref;
    // 10 is the length of "localfile:"; what follows is returned as it stands.
    if (ref.startsWith(QLatin1String("localfile:")))
        return ref.mid(10);
    if (ref.startsWith(QLatin1Char('/'))) {
        // A leading "/" can mean a service path or a path on this computer. "/storage/a.png" gets
        // the origin in front, "/home/me/a.png" stays as it is.
        if (hasMediaPrefix(ref))
            return origin() + ref;
        return ref;
    }

    const QUrl url(ref, QUrl::StrictMode);
    // A reference without a scheme, such as "storage/a.png", skips this block and is joined to the
    // origin at the end.
    if (url.isValid() && !url.scheme().isEmpty()) {
        const QString host = url.host().toLower();
        const bool loopback = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
                              || host == QLatin1String("0.0.0.0") || host == QLatin1String("::1");
        const bool media = hasMediaPrefix(url.path());
        // A URL elsewhere is left alone unless its path is one of the media paths; a loopback URL
        // is moved whatever its path.
        if (!loopback && !media)
            return ref;
        const QUrl originUrl(origin());
        if (!loopback && host == originUrl.host().toLower() && effectivePort(url) == effectivePort(originUrl))
            return ref;
        QUrl moved = url;
        moved.setScheme(originUrl.scheme());
        moved.setHost(originUrl.host());
        moved.setPort(originUrl.port());
        return moved.toString(QUrl::FullyEncoded);
    }
    return origin() + QLatin1Char('/') + ref;
}

namespace {
// The address a host text names when it is a literal. The resolver also
// takes the old IPv4 forms ("2130706433", "0x7f.1", "127.1") that QUrl keeps
// as names, so those count as literals too.
std::optional<QHostAddress> addressLiteral(const QString &host)
{
    QString h = host;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    QHostAddress addr;
    if (addr.setAddress(h))
        return addr;
    in_addr v4{};
    // inet_aton() fills the address in network byte order and QHostAddress takes host order, hence
    // ntohl(). "127.1" comes out as 127.0.0.1.
    if (::inet_aton(h.toLatin1().constData(), &v4) != 0)
        return QHostAddress(ntohl(v4.s_addr));
    return std::nullopt;
}

bool isForbiddenAddress(QHostAddress addr, bool loopbackAllowed)
{
    bool mapped = false;
    const quint32 v4 = addr.toIPv4Address(&mapped);
    if (mapped)
        addr = QHostAddress(v4);
    if (addr.isLoopback())
        return !loopbackAllowed;
    if (addr.isNull() || addr.isLinkLocal() || addr.isSiteLocal() || addr.isUniqueLocalUnicast() || addr.isMulticast()
        || addr.isBroadcast())
        return true;
    if (addr.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 a = addr.toIPv4Address();
        const bool unspecified = (a >> 24) == 0;
        const bool private10 = (a >> 24) == 10;
        const bool private172 = (a >> 20) == ((172u << 4) | 1u);
        const bool private192 = (a >> 16) == ((192u << 8) | 168u);
        const bool sharedCgn = (a >> 22) == ((100u << 2) | 1u); // 100.64.0.0/10
        const bool reserved = (a >> 28) == 0xF;                 // 240.0.0.0/4 and the broadcast address
        return unspecified || private10 || private172 || private192 || sharedCgn || reserved;
    }
    return addr == QHostAddress(QHostAddress::AnyIPv6);
}
} // namespace

bool ApiConfig::isSameOrigin(const QUrl &url, const QString &origin)
{
    const QUrl o(origin);
    // Empty hosts are refused up front, otherwise two URLs without a host could compare as equal.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || o.host().isEmpty())
        return false;
    return url.scheme().toLower() == o.scheme().toLower() && url.host().toLower() == o.host().toLower()
           && effectivePort(url) == effectivePort(o);
}

bool ApiConfig::isMediaOriginUrl(const QUrl &url)
{
    return isSameOrigin(url, origin());
}

bool ApiConfig::isPublicPictureUrl(const QUrl &url)
{
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty()
        || !url.userInfo().isEmpty())
        return false;
    const bool serviceOnLoopback = isLoopbackHost(QUrl(origin()).host());
    const QString host = url.host().toLower();
    // These names are no address literals, so the literal test below would let them through.
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return serviceOnLoopback;
    const std::optional<QHostAddress> literal = addressLiteral(host);
    return !literal || !isForbiddenAddress(*literal, serviceOnLoopback);
}
