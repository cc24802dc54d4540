/*
 * Holds one process-wide pointer to the media source and classifies the references widgets pass
 * around. current() returns the registered object, or a built-in one that finds nothing cached and
 * fails each fetch. The pointer is borrowed, so a source must call unregister before it is
 * destroyed.
 */
#include "models/media_source.h"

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
    QCoro::Task<QString> ensureCached(QString, QString, std::optional<QString>, Progress) override
    {
        // The unreachable co_return makes this a coroutine, so the exception is stored in the task
        // and surfaces at co_await, not at the call.
        throw std::runtime_error("no media source");
        co_return QString();
    }
    QCoro::Task<QByteArray> readBytes(QString, QString, std::optional<QString>) override
    {
        throw std::runtime_error("no media source");
        co_return QByteArray();
    }
};

MediaSource *&registered()
{
    static MediaSource *source = nullptr;
    return source;
}
} // namespace

MediaSource &MediaSource::current()
{
    static NoMedia none;
    MediaSource *source = registered();
    return source ? *source : none;
}

void MediaSource::registerCurrent(MediaSource *source)
{
    registered() = source;
}

void MediaSource::unregister(MediaSource *source)
{
    // A source already replaced by a later registration can unregister without removing its
    // successor.
    if (registered() == source)
        registered() = nullptr;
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
