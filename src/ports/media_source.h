#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// Where widgets take message media and pictures from: local files of
// downloaded media, fetched once per URL. The media cache is the one the
// client uses; the screens hand it to the widgets they build, so a widget
// never reaches a service.
class MediaSource {
public:
    // Bytes received so far and the declared length (none when not given).
    using Progress = std::function<void(qint64 received, std::optional<qint64> total)>;
    // Where a fetch may go: the service's media (the media origin or the
    // static map host), or a picture a web page names (a link preview's
    // image, a coin icon) on a public https host.
    enum class Reach { service, publicWeb };
    // The failure of a fetch outside its reach.
    static constexpr const char *kUnsupportedUrl = "Unsupported media URL";

    virtual ~MediaSource() = default;

    // An existing non-empty local file; never touches the network.
    virtual std::optional<QString> peekCachedSync(const QString &url, const QString &fallbackExtension,
                                                  const std::optional<QString> &fileName = std::nullopt) = 0;
    virtual QCoro::Task<std::optional<QString>> peekCached(QString url, QString fallbackExtension,
                                                           std::optional<QString> fileName = std::nullopt) = 0;
    // The local file of the media, downloading it when needed; a URL
    // outside `reach` fails without a request.
    virtual QCoro::Task<QString> ensureCached(QString url, QString fallbackExtension,
                                              std::optional<QString> fileName = std::nullopt, Progress onProgress = {},
                                              Reach reach = Reach::service) = 0;
    virtual QCoro::Task<QByteArray> readBytes(QString url, QString fallbackExtension,
                                              std::optional<QString> fileName = std::nullopt,
                                              Reach reach = Reach::service) = 0;
    // Whether a URL may be fetched within `reach`.
    static bool mayFetch(const QString &url, Reach reach);

    // A source that has nothing (every peek misses, every fetch fails), for
    // a widget that was given none: it still draws, without pictures.
    static MediaSource &none();

    // Begins with "/" or "file://".
    static bool isLocalPath(const QString &url);
    // An http or https URL with a host: the only kind a picture from the
    // service may come from.
    static bool isWebUrl(const QString &url);
    static QString localFileOf(const QString &url);
};
