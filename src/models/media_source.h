#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// Where widgets take message media and pictures from: local files of
// downloaded media, fetched once per URL. The media cache is the one the
// client uses; widgets see only this, so they never reach a service.
class MediaSource {
public:
    // Bytes received so far and the declared length (none when not given).
    using Progress = std::function<void(qint64 received, std::optional<qint64> total)>;

    virtual ~MediaSource() = default;

    // An existing non-empty local file; never touches the network.
    virtual std::optional<QString> peekCachedSync(const QString &url, const QString &fallbackExtension,
                                                  const std::optional<QString> &fileName = std::nullopt) = 0;
    virtual QCoro::Task<std::optional<QString>> peekCached(QString url, QString fallbackExtension,
                                                           std::optional<QString> fileName = std::nullopt) = 0;
    // The local file of the media, downloading it when needed.
    virtual QCoro::Task<QString> ensureCached(QString url, QString fallbackExtension,
                                              std::optional<QString> fileName = std::nullopt,
                                              Progress onProgress = {}) = 0;
    virtual QCoro::Task<QByteArray> readBytes(QString url, QString fallbackExtension,
                                              std::optional<QString> fileName = std::nullopt) = 0;

    // The source of this process: the one last registered that is still
    // there, else one that has nothing (every fetch fails), so a widget shown
    // without media still works.
    static MediaSource &current();
    static void registerCurrent(MediaSource *source);
    static void unregister(MediaSource *source);

    // Begins with "/" or "file://".
    static bool isLocalPath(const QString &url);
    // An http or https URL with a host: the only kind a picture from the
    // service may come from.
    static bool isWebUrl(const QString &url);
    static QString localFileOf(const QString &url);
};
