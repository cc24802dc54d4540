/*
 * Sorts the addresses a checkout page reaches into success, cancel or other, and applies the
 * service address rule to what may load. The one-argument classify() adds the configured origin;
 * the other compares the origin first and the path only after that.
 */
#include "config/checkout_address.h"

#include "config/api_config.h"

#include <QUrlQuery>

namespace CheckoutAddress {

namespace {
int portOf(const QUrl &u)
{
    return u.port(u.scheme().toLower() == QLatin1String("https") ? 443 : 80);
}

// Whether `path` is `prefix` or goes on below it.
bool under(const QString &path, const QString &prefix)
{
    return path == prefix || path.startsWith(prefix + QLatin1Char('/'));
}
} // namespace

Kind classify(const QUrl &raw, const QUrl &origin)
{
    if (!raw.isValid() || !origin.isValid() || raw.host().isEmpty())
        return Kind::other;
    // Dot segments are folded before the path is compared, so "/billing/x/../success" is judged as
    // "/billing/success".
    const QUrl url = raw.adjusted(QUrl::NormalizePathSegments);
    if (url.scheme().toLower() != origin.scheme().toLower() || url.host().toLower() != origin.host().toLower()
        || portOf(url) != portOf(origin))
        return Kind::other;
    QString base = origin.path();
    // An origin path of "/" becomes empty, so the joined paths below do not start with "//".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString path = url.path(QUrl::FullyDecoded);
    if (under(path, base + QStringLiteral("/billing/success")))
        return Kind::success;
    if (path.startsWith(base + QStringLiteral("/billing/crypto/"))) {
        // Without a matching "paid" value a crypto page ends as other.
        const QString paid = QUrlQuery(url).queryItemValue(QStringLiteral("paid"), QUrl::FullyDecoded);
        if (paid == QLatin1String("1") || paid == QLatin1String("true"))
            return Kind::success;
    }
    if (under(path, base + QStringLiteral("/billing/cancel")))
        return Kind::cancel;
    return Kind::other;
}

Kind classify(const QUrl &url)
{
    return classify(url, QUrl(ApiConfig::origin()));
}

bool mayLoad(const QUrl &url)
{
    return ApiConfig::isSafeBaseUrl(url.toString());
}

} // namespace CheckoutAddress
