/*
 * Sorts media URLs into local paths and web addresses, decides which of them may be fetched, and
 * supplies a source that holds nothing. mayFetch() first demands a launchable web URL, then
 * applies the rule of the given reach.
 */
#include "ports/media_source.h"

#include "config/api_config.h"
#include "config/map_hosts.h"
#include "models/message_links.h"
#include "platform/local_files.h"

#include <QUrl>

#include <stdexcept>

namespace {
class NoMedia final : public MediaSource {
public:
    std::optional<QString> peekCachedSync(const QString &, const QString &, const std::optional<QString> &) override
    {
        return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> peekCached(QString, QString, std::optional<QString>) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<QString> ensureCached(QString, QString, std::optional<QString>, Progress, Reach) override
    {
        throw std::runtime_error("no media source");
        // Never reached, but a co_return makes this function a coroutine, so the exception is kept
        // in the task and rethrown where it is awaited.
        co_return QString();
    }
    QCoro::Task<QByteArray> readBytes(QString, QString, std::optional<QString>, Reach) override
    {
        throw std::runtime_error("no media source");
        co_return QByteArray();
    }
};
} // namespace

MediaSource &MediaSource::none()
{
    // Built on the first call and shared by every caller, so no caller may delete it.
    static NoMedia nothing;
    return nothing;
}

bool MediaSource::isLocalPath(const QString &url)
{
    return url.startsWith(QLatin1Char('/')) || url.startsWith(QLatin1String("file://"));
}

bool MediaSource::isWebUrl(const QString &url)
{
    return isLaunchableWebUrl(QUrl(url));
}

QString MediaSource::localFileOf(const QString &url)
{
    return localPathFromReference(url);
}

bool MediaSource::mayFetch(const QString &url, Reach reach)
{
    const QUrl parsed(url);
    if (!isLaunchableWebUrl(parsed))
        return false;
    // This reach is settled here alone; the two service origins below are not tried.
    if (reach == Reach::publicWeb)
        return ApiConfig::isPublicPictureUrl(parsed);
    return ApiConfig::isMediaOriginUrl(parsed)
           || ApiConfig::isSameOrigin(parsed, MapHosts::originOf(MapHosts::staticMapHost()));
}
