#include "config/map_hosts.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"

#include <QUrl>

namespace {
QString preference(QLatin1String key)
{
    return Preferences::instance().getString(QString(key)).value_or(QString()).trimmed();
}

// The host (and port) alone: a path, query, user or scheme would change
// where the request goes.
bool isPlainHost(const QString &host)
{
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char('@'))
        || host.contains(QLatin1Char('?')) || host.contains(QLatin1Char('#')) || host.contains(QLatin1Char('\\')))
        return false;
    const QUrl url(QStringLiteral("https://") + host, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.path().isEmpty() && url.userInfo().isEmpty();
}
} // namespace

namespace MapHosts {

QString staticMapHost()
{
    QString host = qEnvironmentVariable("YURNTESK_STATIC_MAP_HOST").trimmed();
    if (host.isEmpty())
        host = preference(PrefKeys::staticMapHost);
    return isPlainHost(host) ? host : QString();
}

QString webMapsHost()
{
    return preference(PrefKeys::webMapsHost);
}

QString webMapsAltHost()
{
    return preference(PrefKeys::webMapsAltHost);
}

QString originOf(const QString &host)
{
    if (!isPlainHost(host))
        return {};
    const QUrl url(QStringLiteral("https://") + host);
    // Plain http only to this computer, as for the service address.
    const bool loopback = ApiConfig::isLoopbackHost(url.host()) && url.host() != QLatin1String("0.0.0.0");
    return (loopback ? QStringLiteral("http://") : QStringLiteral("https://")) + host;
}

} // namespace MapHosts
