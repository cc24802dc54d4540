#include "services/media/media_save_service.h"

#include "models/message.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "net/http_transport.h"
#include "services/media/media_cache_service.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>

#include <QCoroFuture>

#include <unistd.h>

namespace {

// Free names after the first: the time-stamped one, then a counter on it.
constexpr int kMaxNameAttempts = 1000;

struct WriteOutcome {
    QString path;
    QString error;
};

// One plain GET, used when the media cache could not deliver. Same rules as
// the cache's own download: no token, a stall limit, and never an HTML page.
QCoro::Task<QByteArray> fetchPlain(RequestOwner owner, QString url, int stallMs)
{
    const QUrl requestUrl(url);
    if (!MediaSource::mayFetch(url, MediaSource::Reach::service))
        throw AppError(QString(MediaCacheService::kUnsupportedUrl));

    // Read whole into memory, as the saved file is written in one go; no
    // cap beyond what the cache's own download has.
    auto bytes = std::make_shared<QByteArray>();
    HttpTransport::Request request;
    request.url = requestUrl;
    request.replyStallMs = 0;
    request.stallMs = stallMs;
    request.owner = owner.anchor();
    request.onData = [bytes](const HttpTransport::Head &head, const char *data, qsizetype n) {
        // A refusal or a page is judged from the head below; its body is not kept.
        if (head.status < 200 || head.status > 299 || head.contentType.toLower().contains("text/html"))
            return false;
        bytes->append(data, n);
        return true;
    };
    HttpTransport::Pending pending = HttpTransport::instance().start(request);
    co_await pending;
    const HttpTransport::Result result = pending.take();
    if (result.timedOut)
        throw TimeoutError(QStringLiteral("Download timed out"), true);
    if (result.status == 0)
        throw NetworkError(ApiClient::networkFailureText(result.error), result.error, false);
    if (result.status < 200 || result.status > 299)
        throw AppError(QStringLiteral("Download failed (") + QString::number(result.status) + QLatin1Char(')'));
    if (result.contentType.toLower().contains("text/html"))
        throw AppError(QStringLiteral("Download failed (HTML response)"));
    if (result.error != QNetworkReply::NoError)
        throw NetworkError(ApiClient::networkFailureText(result.error), result.error, true);
    QByteArray out = std::move(*bytes);
    co_return out;
}

// The candidates in order: the name itself, name_<ms>.ext, name_<ms>_2.ext, ...
QString candidateName(const QString &name, qint64 nowMs, int attempt)
{
    if (attempt == 0)
        return name;
    const std::optional<QString> ext = MediaCacheService::extensionOf(name);
    const QString stem = ext ? name.left(name.size() - ext->size()) : name;
    QString out = stem + QLatin1Char('_') + QString::number(nowMs);
    if (attempt > 1)
        out += QLatin1Char('_') + QString::number(attempt);
    return out + ext.value_or(QString());
}

// Creates the file exclusively, so an existing file (also one that appears
// meanwhile) is never replaced.
WriteOutcome writeNewFile(const QString &folder, const QString &name, const QByteArray &bytes, qint64 nowMs)
{
    WriteOutcome out;
    for (int attempt = 0; attempt <= kMaxNameAttempts; ++attempt) {
        const QString path = folder + QLatin1Char('/') + candidateName(name, nowMs, attempt);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            const QFileInfo info(path);
            if (info.exists() || info.isSymLink())
                continue;
            out.error = QStringLiteral("Cannot write file: ") + path + QStringLiteral(" (") + file.errorString()
                        + QLatin1Char(')');
            return out;
        }
        if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
            out.error = QStringLiteral("Cannot write file: ") + path + QStringLiteral(" (") + file.errorString()
                        + QLatin1Char(')');
            file.close();
            file.remove();
            return out;
        }
        out.path = path;
        return out;
    }
    out.error = QStringLiteral("No free file name for ") + name;
    return out;
}
} // namespace

QString MediaSaveService::downloadsFolder(const QString &chosen)
{
    QString dir = chosen;
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) {
        const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (docs.isEmpty())
            throw AppError(QStringLiteral("No Downloads folder"));
        dir = docs + QStringLiteral("/Downloads");
    }
    if (!QDir().mkpath(dir))
        throw AppError(QStringLiteral("Cannot create folder: ") + dir);
    return dir;
}

QString MediaSaveService::safeFileName(const QString &wanted, qint64 nowMs)
{
    QString name = wanted.trimmed();
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(cut + 1);
    static const QString kReserved = QStringLiteral("<>:\"/\\|?*");
    for (QChar &c : name) {
        if (kReserved.contains(c) || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    // A leading dot would hide the file (and "." or ".." are no names).
    qsizetype dots = 0;
    while (dots < name.size() && name.at(dots) == QLatin1Char('.'))
        ++dots;
    name = name.mid(dots).trimmed();
    if (name.isEmpty())
        return QStringLiteral("yurntesk_") + QString::number(nowMs);
    return name;
}

namespace {
QCoro::Task<QString> writeToDownloads(QString chosenFolder, QByteArray bytes, QString wantedName)
{
    const QString folder = MediaSaveService::downloadsFolder(chosenFolder);
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const QString name = MediaSaveService::safeFileName(wantedName, nowMs);
    auto future = QtConcurrent::run([folder, name, bytes, nowMs] { return writeNewFile(folder, name, bytes, nowMs); });
    const WriteOutcome outcome = co_await future;
    if (!outcome.error.isEmpty())
        throw AppError(outcome.error);
    co_return outcome.path;
}
} // namespace

QCoro::Task<QString> MediaSaveService::saveToDownloads(QByteArray bytes, QString wantedName)
{
    return writeToDownloads(m_downloadsFolder, std::move(bytes), std::move(wantedName));
}

QCoro::Task<void> MediaSaveService::saveMessage(ChatMessage message)
{
    const QString folder = m_downloadsFolder;
    const QString url = message.mediaUrl();
    if (url.isEmpty())
        throw AppError(QStringLiteral("Nothing to save"));
    // Only the client's own unsent messages may point at local files; a
    // service reference never makes us copy a file of this machine.
    const bool local = MediaCacheService::isLocalPath(url) || ChatMessage::isLocalReference(url);
    if (local && !message.isClientMade())
        throw AppError(QStringLiteral("Nothing to save"));

    // A reference outside the media origin is neither fetched through the
    // cache nor directly.
    if (!local && !MediaSource::mayFetch(url, MediaSource::Reach::service))
        throw AppError(QString(MediaCacheService::kUnsupportedUrl));

    const QString wanted = message.displayFileName();
    QString fallbackExtension = QStringLiteral(".bin");
    if (message.isVideo())
        fallbackExtension = QStringLiteral(".mp4");
    else if (message.isImage())
        fallbackExtension = QStringLiteral(".jpg");
    else if (message.isVoice())
        fallbackExtension = QStringLiteral(".m4a");

    QByteArray bytes;
    bool haveBytes = false;
    try {
        const std::optional<QString> name = wanted;
        bytes = co_await m_cache.readBytes(url, fallbackExtension, name);
        haveBytes = true;
    } catch (const std::exception &e) {
        if (local)
            throw; // a missing local file: nothing to fetch instead
        qCDebug(lcMedia) << "media cache failed, fetching directly:" << errorText(e);
    }
    if (!haveBytes)
        bytes = co_await fetchPlain(m_cache.requests(), url, m_cache.stallTimeoutMs());

    const QString path = co_await writeToDownloads(folder, bytes, wanted);
    Q_UNUSED(path);
}

QString MediaSaveService::savedMessageFor(const ChatMessage &message)
{
    if (message.isImage())
        return QStringLiteral("Image saved to Downloads");
    if (message.isVideo())
        return QStringLiteral("Video saved to Downloads");
    if (message.isVoice())
        return QStringLiteral("Audio saved to Downloads");
    return QStringLiteral("File saved to Downloads");
}
