#pragma once

#include "ports/media_source.h"
#include "net/request_scope.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class MediaDownload;

// Downloaded message media kept as files in one folder, named from the media
// URL, so each URL is fetched once and shown at once afterwards (also after a
// restart). There is no eviction. The app owns one and hands it out; widgets
// reach it as their MediaSource. UI thread only.
class MediaCacheService : public QObject, public MediaSource {
    Q_OBJECT
public:
    using Progress = MediaSource::Progress;

    static constexpr int kDefaultStallTimeoutMs = 30000;

    explicit MediaCacheService(QObject *parent = nullptr);
    ~MediaCacheService() override;

    // Tests point the cache at their own folder; an empty path goes back to
    // "media_cache" in the application data folder. Forgets what it knew.
    void setFolder(const QString &path);
    // A download that receives nothing for this long fails.
    void setStallTimeoutMs(int ms) { m_stallTimeoutMs = ms; }
    int stallTimeoutMs() const { return m_stallTimeoutMs; }

    // Resolves and creates the folder; every failure is ignored.
    QCoro::Task<void> warm();
    // Deletes every cached file and the "play_" copies and forgets them, at
    // sign-out; downloads under way stop and store nothing. Never fails.
    QCoro::Task<void> clearAll();

    static QString cacheFileName(const QString &url, const QString &fallbackExtension,
                                 const std::optional<QString> &fileName = std::nullopt);
    // An existing non-empty cached file; never touches the network and only
    // looks in the folder once it is resolved.
    std::optional<QString> peekCachedSync(const QString &url, const QString &fallbackExtension,
                                          const std::optional<QString> &fileName = std::nullopt) override;
    // Like peekCachedSync, also resolving the folder and moving files of the
    // older naming scheme to the current name.
    QCoro::Task<std::optional<QString>> peekCached(QString url, QString fallbackExtension,
                                                   std::optional<QString> fileName = std::nullopt) override;
    // The local file of the media, downloading it when needed. Callers that
    // end in the same cache file share one download; only the caller that
    // started it gets progress. A URL outside `reach` (see MediaSource)
    // fails with "Unsupported media URL" and nothing is requested.
    QCoro::Task<QString> ensureCached(QString url, QString fallbackExtension,
                                      std::optional<QString> fileName = std::nullopt, Progress onProgress = {},
                                      Reach reach = Reach::service) override;
    QCoro::Task<QByteArray> readBytes(QString url, QString fallbackExtension,
                                      std::optional<QString> fileName = std::nullopt,
                                      Reach reach = Reach::service) override;
    // A file whose extension a video player accepts: the file itself, or a
    // "play_" copy in the process's private temporary folder (deleted by
    // clearAll and when the process ends).
    QCoro::Task<QString> playableVideoFile(QString file, std::optional<QString> fileName = std::nullopt);
    static bool isPlayCopy(const QString &path);
    static inline const QString kPlayCopyPrefix = QStringLiteral("play_");

    // FNV-1a (64 bit) over the UTF-16 code units, signed, base 16, padded to 16.
    static QString keyFor(const QString &text);
    static QString extensionFor(const QString &url, const QString &fallbackExtension,
                                const std::optional<QString> &fileName);
    // From the last "." of the last path segment, dot included; none for a
    // name whose only dot leads.
    static std::optional<QString> extensionOf(const QString &name);

    // Downloads running now (for tests).
    int inFlightCount() const { return int(m_inFlight.size()); }
    // The cache's downloads, and the saves that fetch past it. One download
    // serves every view that waits for its file and a save the user asked
    // for finishes when its chat closes, so no screen owns them: they end
    // with the cache, or with clearAll (sign-out).
    const RequestScope &requests() const { return m_requests; }

Q_SIGNALS:
    // clearAll began: running downloads abort.
    void cleared();

private:
    QString cacheDir();
    QString folderPath() const;
    QCoro::Task<QString> download(QString url, QString target, Progress onProgress);
    std::optional<QString> existingInFolder(const QString &name);

    std::optional<QString> m_folder;
    QString m_folderOverride;
    // Keyed by the target file name, so two inputs that end in the same file
    // never write it at once.
    QHash<QString, std::shared_ptr<MediaDownload>> m_inFlight;
    QHash<QString, QString> m_pathMemo;
    int m_stallTimeoutMs = kDefaultStallTimeoutMs;
    // Bumped by clearAll: a download begun before it stores nothing.
    quint64 m_generation = 0;
    RequestScope m_requests;
};
