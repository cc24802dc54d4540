/*
 * Keeps media from web URLs as files in one folder, named by a hash of the URL plus an extension,
 * and hands out their paths. A request looks in the path memo, then in the folder, then joins a
 * running download of the same name or starts one. The body goes to a part file that is renamed
 * once the reply was accepted and complete. Clearing raises a generation counter and signals
 * running downloads, which compare the counter after their await and discard what arrived.
 * Coroutines may outlive the service, so they check a QPointer after an await before touching
 * members.
 */
#include "services/media/media_cache_service.h"

#include "models/message_links.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "net/http_transport.h"
#include "platform/local_files.h"
#include "utils/logging.h"
#include "utils/private_temp_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <QCoroFuture>
#include <QCoroSignal>
#include <QtConcurrent>

#include <algorithm>
#include <cstdio>

// One running download, awaited by every caller that wants its file.
class MediaDownload : public QObject {
    Q_OBJECT
public:
    // Set before finished() is emitted. A caller checks it first, because awaiting the signal
    // after it has fired would never resume.
    bool done = false;
    QString path;
    std::exception_ptr error;

Q_SIGNALS:
    void finished();
};

namespace {
const QString kPartSuffix = QStringLiteral(".part");

// A zero-length file counts as missing, so an empty reply that was stored is fetched again on the
// next request.
bool nonEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// rename(2) replaces an existing target in one step, so a reader sees the old
// file or the new one, never a half-written one.
bool replaceFile(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

MediaCacheService::MediaCacheService(QObject *parent) : QObject(parent) {}

MediaCacheService::~MediaCacheService() = default;

void MediaCacheService::setFolder(const QString &path)
{
    // An empty path brings back the default folder. The memo holds full paths, so it must go
    // together with the remembered folder, or lookups would keep answering from the old one.
    m_folderOverride = path;
    m_folder.reset();
    m_pathMemo.clear();
}

// ---- names ----

QString MediaCacheService::keyFor(const QString &text)
{
    // FNV-1a over the UTF-16 units, with the 64-bit result printed as a signed number: a set top
    // bit gives a minus and the two's complement magnitude. So 0xffffffffffffffff becomes 1, then
    // -1, then 00000000000000-1, with the padding in front of the minus. File names on disk depend
    // on this exact form; after a change, files already cached would no longer be found.
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const QChar unit : text) {
        hash ^= unit.unicode();
        hash *= 0x100000001b3ULL;
    }
    const bool negative = (hash >> 63) != 0;
    const quint64 magnitude = negative ? (~hash + 1) : hash;
    QString out = QString::number(magnitude, 16);
    if (negative)
        out.prepend(QLatin1Char('-'));
    return out.rightJustified(16, QLatin1Char('0'));
}

std::optional<QString> MediaCacheService::extensionOf(const QString &name)
{
    const QString segment = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    // A dot at index 0 starts a hidden file's name, not an extension: .nomedia gives nothing,
    // while clip.tar.gz gives .gz, dot included.
    if (dot <= 0)
        return std::nullopt;
    return segment.mid(dot);
}

QString MediaCacheService::extensionFor(const QString &url, const QString &fallbackExtension,
                                        const std::optional<QString> &fileName)
{
    std::optional<QString> ext;
    if (fileName) {
        const QString trimmed = fileName->trimmed();
        if (!trimmed.isEmpty())
            ext = extensionOf(trimmed);
    }
    // The URL is tried only when the file name gave no extension at all. Its path leaves out the
    // query, so /a/b.PNG?w=2 ends up as .png.
    if (!ext) {
        const QUrl parsed(url);
        if (parsed.isValid())
            ext = extensionOf(parsed.path());
    }
    // The length counts the dot: .torrent has 8 characters and passes, .download has 9 and gives
    // way to the fallback. An overlong extension in the file name goes straight to the fallback
    // too, without a look at the URL.
    if (ext && ext->size() >= 1 && ext->size() <= 8)
        return ext->toLower();
    return fallbackExtension;
}

QString MediaCacheService::cacheFileName(const QString &url, const QString &fallbackExtension,
                                         const std::optional<QString> &fileName)
{
    // The key covers the URL alone, so one URL asked for with two different extensions makes two
    // cache files and two separate downloads.
    return keyFor(url) + extensionFor(url, fallbackExtension, fileName);
}

// ---- folder and lookups ----

QString MediaCacheService::folderPath() const
{
    if (!m_folderOverride.isEmpty())
        return m_folderOverride;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        return {};
    return base + QDir::separator() + QStringLiteral("media_cache");
}

QString MediaCacheService::cacheDir()
{
    if (m_folder && QFileInfo(*m_folder).isDir())
        return *m_folder;
    const QString dir = folderPath();
    if (dir.isEmpty())
        throw AppError(QStringLiteral("No application data folder"));
    if (!QDir().mkpath(dir))
        throw AppError(QStringLiteral("Cannot create media cache folder"));
    // Other people's photos and files: for this user's eyes only.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_folder = dir;
    return dir;
}

QCoro::Task<void> MediaCacheService::clearAll()
{
    QPointer<MediaCacheService> self(this);
    // The counter goes up before anything is cancelled, so a download that resumes during the
    // cancel already sees a changed generation and drops its part file.
    ++m_generation;
    Q_EMIT cleared();
    m_requests.cancelAll();
    m_pathMemo.clear();
    // Taken before the reset, so that the folder in use is the one deleted; the configured or
    // default path stands in if none was opened yet.
    const QString folder = m_folder.value_or(folderPath());
    m_folder.reset();
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString playFolder = PrivateTemp::dir();
    // The worker gets copies of the paths and no pointer to the service, so it can finish even if
    // the service is destroyed meanwhile.
    auto future = QtConcurrent::run([folder, temp, playFolder] {
        bool ok = true;
        if (!playFolder.isEmpty()) {
            const QStringList names = QDir(playFolder).entryList({kPlayCopyPrefix + QLatin1Char('*')}, QDir::Files);
            for (const QString &name : names)
                ok = QFile::remove(playFolder + QLatin1Char('/') + name) && ok;
        }
        QDir dir(folder);
        // Copies that earlier versions left in the shared temporary folder:
        // "play_", the key of the cache file's path, an extension.
        QStringList copyPrefixes;
        // The prefixes must be gathered before the folder goes, because they are built from the
        // names in it. The hash is taken over the full path, so the path has to be spelled just as
        // it was when the copy was made.
        if (!folder.isEmpty() && dir.exists()) {
            for (const QString &name : dir.entryList(QDir::Files))
                copyPrefixes << kPlayCopyPrefix + keyFor(folder + QLatin1Char('/') + name) + QLatin1Char('.');
            if (!dir.removeRecursively())
                ok = false;
        }
        if (!temp.isEmpty() && !copyPrefixes.isEmpty()) {
            const QStringList names = QDir(temp).entryList({kPlayCopyPrefix + QLatin1Char('*')}, QDir::Files);
            for (const QString &name : names) {
                const bool ours = std::any_of(copyPrefixes.cbegin(), copyPrefixes.cend(),
                                              [&name](const QString &prefix) { return name.startsWith(prefix); });
                if (ours && !QFile::remove(temp + QLatin1Char('/') + name))
                    ok = false;
            }
        }
        return ok;
    });
    const bool ok = co_await future;
    if (!self)
        co_return;
    if (!ok)
        qCDebug(lcMedia) << "media cache not fully cleared";
}

std::optional<QString> MediaCacheService::existingInFolder(const QString &name)
{
    if (!m_folder)
        return std::nullopt;
    const QString path = *m_folder + QLatin1Char('/') + name;
    if (!nonEmptyFile(path))
        return std::nullopt;
    m_pathMemo.insert(name, path);
    return path;
}

QCoro::Task<void> MediaCacheService::warm()
{
    // Opening the folder early lets peekCachedSync find files from earlier runs, since it never
    // opens the folder itself. A failure is only logged, and later calls try again.
    try {
        cacheDir();
    } catch (const std::exception &e) {
        qCDebug(lcMedia) << "media cache warm-up failed:" << errorText(e);
    }
    co_return;
}

std::optional<QString> MediaCacheService::peekCachedSync(const QString &url, const QString &fallbackExtension,
                                                         const std::optional<QString> &fileName)
{
    if (url.isEmpty())
        return std::nullopt;
    if (isLocalPath(url)) {
        const QString file = localFileOf(url);
        if (QFileInfo(file).isFile())
            return file;
        return std::nullopt;
    }
    const QString name = cacheFileName(url, fallbackExtension, fileName);
    const auto memo = m_pathMemo.constFind(name);
    if (memo != m_pathMemo.constEnd()) {
        if (nonEmptyFile(*memo))
            return *memo;
        m_pathMemo.remove(name);
    }
    return existingInFolder(name);
}

QCoro::Task<std::optional<QString>> MediaCacheService::peekCached(QString url, QString fallbackExtension,
                                                                  std::optional<QString> fileName)
{
    if (url.isEmpty())
        co_return std::nullopt;
    if (auto hit = peekCachedSync(url, fallbackExtension, fileName))
        co_return hit;
    if (isLocalPath(url))
        co_return std::nullopt;

    QString dir;
    try {
        // Unlike the synchronous lookup, this may open or create the folder, so the folder is
        // searched once more afterwards; the first try may have run with none known.
        dir = cacheDir();
    } catch (const std::exception &e) {
        qCDebug(lcMedia) << "media cache lookup failed:" << errorText(e);
        co_return std::nullopt;
    }
    const QString name = cacheFileName(url, fallbackExtension, fileName);
    if (auto hit = existingInFolder(name))
        co_return hit;

    // Older versions named files by the key alone. (Names from the old
    // runtime's own string hash can't be reproduced; those are fetched again.)
    const QString current = dir + QLatin1Char('/') + name;
    // For a name ending in .jpg this is the same name without .jpg. The two are equal when the
    // extension is empty, and then there is nothing to move.
    const QString old = dir + QLatin1Char('/') + keyFor(url);
    if (old == current || !nonEmptyFile(old))
        co_return std::nullopt;
    if (replaceFile(old, current)) {
        m_pathMemo.insert(name, current);
        co_return current;
    }
    // QFile::copy refuses an existing target, so that is cleared first. Nothing is lost, as
    // existingInFolder has just found it missing or empty. If the copy fails too, the old name is
    // remembered and served.
    QFile::remove(current);
    if (QFile::copy(old, current)) {
        m_pathMemo.insert(name, current);
        co_return current;
    }
    m_pathMemo.insert(name, old);
    co_return old;
}

// ---- downloads ----

QCoro::Task<QString> MediaCacheService::ensureCached(QString url, QString fallbackExtension,
                                                     std::optional<QString> fileName, Progress onProgress, Reach reach)
{
    if (url.isEmpty())
        throw AppError(QStringLiteral("Empty media URL"));
    if (isLocalPath(url))
        co_return localFileOf(url);

    QPointer<MediaCacheService> self(this);
    // Stored files are served before the reach check, which therefore limits only new fetches.
    const std::optional<QString> found = co_await peekCached(url, fallbackExtension, fileName);
    if (!self)
        throw AppError(QStringLiteral("Media cache closed"));
    if (found) {
        const qint64 length = QFileInfo(*found).size();
        if (onProgress)
            onProgress(length, length);
        co_return *found;
    }

    // A message can name any host; only the service's own are contacted.
    if (!mayFetch(url, reach)) {
        qCDebug(lcMedia) << "media not fetched from outside its origin:" << QUrl(url).host();
        throw AppError(QString(kUnsupportedUrl));
    }
    const QString name = cacheFileName(url, fallbackExtension, fileName);
    // No await lies between this lookup and the insert below, so two callers on the same thread
    // can't both start the same download. A caller that joins gets the path or the error, but its
    // onProgress is not called.
    const std::shared_ptr<MediaDownload> running = m_inFlight.value(name);
    if (running) {
        if (!running->done) {
            MediaDownload *download = running.get();
            co_await qCoro(download, &MediaDownload::finished);
        }
        if (running->error)
            std::rethrow_exception(running->error);
        // A copy: QCoro 0.8 moves from an lvalue given to co_return, and the
        // result is shared with the other callers.
        const QString path = running->path;
        co_return path;
    }

    const auto pending = std::make_shared<MediaDownload>();
    m_inFlight.insert(name, pending);
    try {
        const QString path = co_await download(url, name, onProgress);
        pending->path = path;
    } catch (...) {
        // Kept rather than thrown at once, because the entry must be removed and the waiters woken
        // after a failure too.
        pending->error = std::current_exception();
    }
    pending->done = true;
    // The entry goes before the signal, since a waiter may resume inside the emit and ask for the
    // same file again; it must not find this finished download. This coroutine holds pending
    // itself, so waiters are woken even if the service is gone.
    if (self && self->m_inFlight.value(name) == pending)
        self->m_inFlight.remove(name);
    Q_EMIT pending->finished();
    if (pending->error)
        std::rethrow_exception(pending->error);
    const QString path = pending->path;
    co_return path;
}

QCoro::Task<QString> MediaCacheService::download(QString url, QString targetName, Progress onProgress)
{
    QPointer<MediaCacheService> self(this);
    const QUrl requestUrl(url);
    if (!isLaunchableWebUrl(requestUrl))
        throw AppError(QString(kUnsupportedUrl));
    const QString dir = cacheDir();
    const QString target = dir + QLatin1Char('/') + targetName;
    const QString partial = target + kPartSuffix;

    struct State {
        QFile file;
        bool checked = false;
        QString failure;
        qint64 received = 0;
        std::optional<qint64> total;
    };
    auto state = std::make_shared<State>();
    state->file.setFileName(partial);

    // Status and type are judged before anything is written, so a refusal or
    // an HTML page never becomes a (partial) cache file.
    auto accept = [state](const HttpTransport::Head &head) -> bool {
        // Called for each chunk, but the head is judged once; later calls repeat that verdict.
        if (state->checked)
            return state->failure.isEmpty();
        state->checked = true;
        if (head.status < 200 || head.status > 299) {
            state->failure = QStringLiteral("Download failed (") + QString::number(head.status) + QLatin1Char(')');
            return false;
        }
        if (head.contentType.toLower().contains("text/html")) {
            state->failure = QStringLiteral("Download failed (HTML response)");
            return false;
        }
        state->total = head.length;
        if (!state->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            state->failure = QStringLiteral("Cannot write media file (") + state->file.errorString() + QLatin1Char(')');
            return false;
        }
        return true;
    };

    // A plain GET: media URLs never get the sign-in token or the API headers.
    // The body goes straight to the file, never whole into memory.
    HttpTransport::Request request;
    request.url = requestUrl;
    request.replyStallMs = 0;
    request.stallMs = m_stallTimeoutMs;
    request.owner = m_requests.anchor();
    request.onData = [state, accept, onProgress](const HttpTransport::Head &head, const char *data, qsizetype n) {
        if (!accept(head))
            return false;
        if (state->file.write(data, n) != n) {
            state->failure = QStringLiteral("Cannot write media file (") + state->file.errorString() + QLatin1Char(')');
            return false;
        }
        state->received += n;
        if (onProgress)
            onProgress(state->received, state->total);
        return true;
    };
    HttpTransport::Pending pending = HttpTransport::instance().start(request);
    // A value that differs after the await means a clear happened in between, even if the reply
    // had already completed by then.
    const quint64 generation = m_generation;
    const QMetaObject::Connection onCleared =
        connect(this, &MediaCacheService::cleared, this, [pending] { HttpTransport::instance().cancel(pending); });
    co_await pending;
    HttpTransport::Result result = pending.take();
    // Closed before the exits below and before the rename, so buffered bytes are flushed and the
    // handle is released even when the service has gone.
    state->file.close();
    if (!self)
        throw AppError(QStringLiteral("Media cache closed"));
    disconnect(onCleared);
    if (generation != m_generation) {
        // Cleared meanwhile (sign-out): what arrived is not kept.
        QFile::remove(partial);
        throw AppError(QStringLiteral("Media cache cleared"));
    }

    if (result.timedOut) {
        QFile::remove(partial);
        qCDebug(lcMedia) << "media download stalled:" << requestUrl.path();
        throw TimeoutError(QStringLiteral("Download timed out"), true);
    }
    // The reason recorded by the callback comes before the transport's error: a 404 is reported as
    // "Download failed (404)", not as a network failure.
    if (!state->failure.isEmpty()) {
        QFile::remove(partial);
        throw AppError(state->failure);
    }
    if (result.error == QNetworkReply::NoError && !state->checked) {
        // An empty body: judged on its head alone.
        HttpTransport::Head head;
        head.status = result.status;
        head.contentType = result.contentType;
        if (!accept(head))
            throw AppError(state->failure);
        state->file.close();
    }
    if (result.error != QNetworkReply::NoError || result.status == 0) {
        QFile::remove(partial);
        const bool reached = result.status != 0;
        qCDebug(lcMedia) << "media download failed:" << requestUrl.path() << result.curlCode;
        throw NetworkError(ApiClient::networkFailureText(result.error), result.error, reached);
    }
    if (!state->file.exists() || !replaceFile(partial, target))
        throw AppError(QStringLiteral("Cannot store media file"));
    m_pathMemo.insert(targetName, target);
    co_return target;
}

QCoro::Task<QByteArray> MediaCacheService::readBytes(QString url, QString fallbackExtension,
                                                     std::optional<QString> fileName, Reach reach)
{
    const Progress noProgress;
    const QString path = co_await ensureCached(url, fallbackExtension, fileName, noProgress, reach);
    QByteArray bytes = co_await ioFileReadBytes(path);
    co_return bytes;
}

QCoro::Task<QString> MediaCacheService::playableVideoFile(QString file, std::optional<QString> fileName)
{
    static const QStringList kPlayable = {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".m4v"),
                                          QStringLiteral(".webm"), QStringLiteral(".mkv")};
    const std::optional<QString> own = extensionOf(file);
    if (own && kPlayable.contains(own->toLower()))
        co_return file;
    // A copy made here is played as it is: never a copy of a copy.
    if (isPlayCopy(file))
        co_return file;

    // With no URL to look at, the choice is the file name's extension or .mp4: clip.avi makes an
    // .avi copy, while a .bin name is turned into .mp4.
    QString ext = extensionFor(QString(), QStringLiteral(".mp4"), fileName);
    if (ext == QLatin1String(".bin"))
        ext = QStringLiteral(".mp4");
    // Other people's videos: in this process's owner-only folder, which goes
    // with the process; sign-out deletes them sooner.
    const QString folder = PrivateTemp::dir();
    if (folder.isEmpty())
        throw AppError(QStringLiteral("No temporary folder"));
    // Named by the hash of the source path, so playing the same file again with the same extension
    // reuses this name; the earlier copy is deleted first to make room.
    const QString copy = folder + QLatin1Char('/') + kPlayCopyPrefix + keyFor(file) + ext;
    co_await ioFileDelete(copy);
    co_await ioFileCopy(file, copy);
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    co_return copy;
}

bool MediaCacheService::isPlayCopy(const QString &path)
{
    // Both the folder and the name must match. clearAll finds the copies by the same prefix, so
    // the two have to stay in step.
    return PrivateTemp::owns(path) && QFileInfo(path).fileName().startsWith(kPlayCopyPrefix);
}

#include "media_cache_service.moc"
