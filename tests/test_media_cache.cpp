/*
 * These tests drive the media cache end to end against a local development HTTP server, checking
 * returned paths, bytes on disk, progress reports and the number of requests the server saw. Each
 * test or data row runs between init() and cleanup(), which give it a new server environment and
 * an empty cache folder. Most tests register a response, call the blocking ensure() helper and
 * then inspect the folder, while ensureBoth() starts two overlapping downloads. The request log
 * shows whether an answer came from disk or from the network, so counts are exact for one test
 * only.
 */
#include "support/fixtures.h"
#include "support/test_env.h"

#include "net/api_exception.h"
#include "services/media/media_cache_service.h"
#include "utils/private_temp_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

namespace {
using Progress = MediaCacheService::Progress;

// The two lists grow in step: entry i of each comes from the same progress callback. A total is
// nullopt when the response gave no length.
struct ProgressLog {
    QList<qint64> received;
    QList<std::optional<qint64>> totals;
};

// The callback keeps the raw pointer, so the log must outlive the download. The tests hold it on
// the stack until the awaiting call has returned.
Progress logInto(ProgressLog *log)
{
    return [log](qint64 received, std::optional<qint64> total) {
        log->received << received;
        log->totals << total;
    };
}

// Byte i is (i * 7 + seed) mod 256, so with seed 3 the data starts 3, 10, 17 and wraps from 255 at
// i = 36 to 6 at i = 37. The sequence repeats only every 256 bytes, so lost or shifted data shows
// up in a comparison unless the shift is a multiple of 256.
QByteArray patterned(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 7 + seed) & 0xff);
    return out;
}

// The duration is roughly size / chunk * delayMs: 40000 bytes in chunks of 4000 with 10 ms each
// take about 100 ms. Tests use this to keep a download running while something else happens.
DevResponse slowly(const QByteArray &bytes, int chunk, int delayMs)
{
    DevResponse r = DevResponse::bytes(bytes, "application/octet-stream");
    r.chunkSize = chunk;
    r.chunkDelayMs = delayMs;
    return r;
}

// A file that can't be opened reads as empty, so a comparison with non-empty expected bytes fails
// for a missing file too.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Only a null QString means "no name". A blank string such as "   " is passed on as a real name,
// which the "blank name ignored" row depends on.
std::optional<QString> optName(const QString &name)
{
    return name.isNull() ? std::nullopt : std::optional<QString>(name);
}

struct Pair {
    QString first;
    QString second;
};

// Starts both downloads before awaiting either (tasks run eagerly).
QCoro::Task<Pair> ensureBoth(QString url, std::optional<QString> nameA, std::optional<QString> nameB,
                             Progress progressA, Progress progressB)
{
    MediaCacheService &cache = *testMediaCache();
    const QString ext = QStringLiteral(".bin");
    auto a = cache.ensureCached(url, ext, nameA, progressA);
    auto b = cache.ensureCached(url, ext, nameB, progressB);
    Pair out;
    // The order of the awaits only decides which result is collected first; b is already running
    // while a is awaited.
    out.first = co_await a;
    out.second = co_await b;
    co_return out;
}

QStringList playCopies()
{
    return QDir(PrivateTemp::dir()).entryList({"play_*"}, QDir::Files);
}

// Blocks until the coroutine has finished, and a failed download surfaces here as an exception,
// which is why the failure tests wrap this call in try/catch.
QString ensure(const QString &url, const QString &ext = QStringLiteral(".bin"),
               std::optional<QString> name = std::nullopt, Progress progress = {})
{
    return await(testMediaCache()->ensureCached(url, ext, std::move(name), std::move(progress)));
}
} // namespace

class MediaCacheTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
    MediaCacheService &cache() { return *testMediaCache(); }
    DevService &server() { return m_env->server(); }
    QString url(const QString &path) const { return m_env->server().origin() + path; }
    int requestsTo(const QString &path) { return int(server().http().requestsTo("GET", path).size()); }
    // Hidden entries are listed as well, so a leftover partial file can't escape the checks by
    // having a dot name.
    QStringList folderFiles() const { return QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden); }

private Q_SLOTS:
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        m_dir = std::make_unique<QTemporaryDir>();
        cache().setFolder(m_dir->path());
        // Undoes the 300 ms limit that the two stall tests set, so that it can't leak into another
        // test.
        cache().setStallTimeoutMs(MediaCacheService::kDefaultStallTimeoutMs);
    }
    void cleanup()
    {
        // Checked before the folder goes away, because a download still running would be writing
        // into a directory that is about to be deleted.
        QCOMPARE(cache().inFlightCount(), 0);
        // The cache lets go of the folder before the directory itself is removed.
        cache().setFolder({});
        m_dir.reset();
        m_env.reset();
    }

    // The expected names pin the on-disk format: a signed hexadecimal number, zero-padded to 16
    // characters, then the extension. The minus sign counts towards the width, so 16 digits with a
    // sign give 17 characters and get no padding. A change in this format would make files already
    // on disk impossible to find.
    void fileNames_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << "abc"
                               << ".jpg" << QString() << "-18e05de6fabea8b5.jpg";
        QTest::newRow("latin-1 unit") << "http://x/\u00fc.jpg"
                                      << ".bin" << QString() << "-1a3d30aedc09062d.jpg";
        // This character takes two UTF-16 units in a QString, so the row fixes how characters
        // outside the basic plane enter the key.
        QTest::newRow("surrogate pair units") << "https://h/\U0001F600.png"
                                              << ".bin" << QString() << "0c6e236bcda099fb.png";
        QTest::newRow("positive padded") << "u0"
                                         << ".jpg" << QString() << "08c47a07b5674640.jpg";
        // 14 digits and the minus make 15 characters, so one zero is added, and it goes in front
        // of the sign.
        QTest::newRow("padding before minus") << "u64960"
                                              << ".jpg" << QString() << "0-ff8ddffedb4c51.jpg";
    }
    void fileNames()
    {
        QFETCH(QString, url);
        QFETCH(QString, fallback);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(MediaCacheService::cacheFileName(url, fallback, optName(name)), expected);
    }

    // The rows fix the order of choice: the extension of the given name, then that of the last URL
    // path segment, then the fallback, which extensions() sets to ".jpg". Results are lower-cased.
    void extensions_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("name lower-cased") << "https://h/a/1"
                                          << "Photo.JPEG"
                                          << ".jpeg";
        QTest::newRow("segment without dot") << "https://h/media/12" << QString() << ".jpg";
        QTest::newRow("dot only in folder") << "https://h/a.b/c" << QString() << ".jpg";
        QTest::newRow("url path, not query") << "https://h/x.PNG?v=1.2" << QString() << ".png";
        // The limit counts the dot: ".abcdefg" is 8 characters and is kept.
        QTest::newRow("eight chars kept") << "https://h/a"
                                          << "a.abcdefg"
                                          << ".abcdefg";
        // An extension that is too long goes straight to the fallback; the ".png" of the URL isn't
        // tried. This differs from a name without any extension, as in the two rows with ".bashrc"
        // and "dir.x/file", where the URL decides.
        QTest::newRow("nine chars fall back") << "https://h/a.png"
                                              << "a.abcdefgh"
                                              << ".jpg";
        QTest::newRow("blank name ignored") << "https://h/a/v.MP4"
                                            << "   "
                                            << ".mp4";
        QTest::newRow("leading dot only") << "https://h/a/v.gif"
                                          << ".bashrc"
                                          << ".gif";
        QTest::newRow("name with folder") << "https://h/v.webp"
                                          << "dir.x/file"
                                          << ".webp";
        // The bracket of the IPv6 host is never closed, so no path can be taken from the URL and
        // the fallback applies.
        QTest::newRow("unparsable url") << "http://[::1" << QString() << ".jpg";
    }
    void extensions()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(MediaCacheService::extensionFor(url, QStringLiteral(".jpg"), optName(name)), expected);
    }

    void localPathsAreNeverFetched()
    {
        QCOMPARE(ensure(QStringLiteral("/nowhere/x.jpg")), QStringLiteral("/nowhere/x.jpg"));
        // The file URL is turned into a plain path, with %20 decoded to a space. Neither path
        // exists, so the result also shows that existence isn't checked.
        QCOMPARE(ensure(QStringLiteral("file:///nowhere/a%20b.jpg")), QStringLiteral("/nowhere/a b.jpg"));
        QVERIFY(!cache().peekCachedSync(QStringLiteral("/nowhere/x.jpg"), QStringLiteral(".jpg")));
        QVERIFY(server().http().requests().isEmpty());
    }

    void downloadStreamsAndIsFoundAfterwards()
    {
        const QByteArray bytes = patterned(50000, 3);
        server().putMedia("/attachments/9/clip.mp4", bytes, "video/mp4");
        const QString u = url("/attachments/9/clip.mp4");
        QVERIFY(!cache().peekCachedSync(u, ".mp4"));

        ProgressLog log;
        const QString path = ensure(u, ".mp4", std::nullopt, logInto(&log));
        QCOMPARE(path, m_dir->path() + "/" + MediaCacheService::cacheFileName(u, ".mp4"));
        QCOMPARE(fileBytes(path), bytes);
        QCOMPARE(folderFiles(), QStringList{QFileInfo(path).fileName()}); // no ".part" left
        QVERIFY(!log.received.isEmpty());
        QCOMPARE(log.received.last(), qint64(bytes.size()));
        QCOMPARE(log.totals.last(), std::optional<qint64>(bytes.size()));
        QVERIFY(std::is_sorted(log.received.cbegin(), log.received.cend()));
        // Media requests must go out without the authorization header.
        QVERIFY(!server().http().requests().last().headers.contains("authorization"));

        // Found without the network, also by a fresh memo.
        QCOMPARE(cache().peekCachedSync(u, ".mp4"), std::optional<QString>(path));
        // Setting the folder again, even to the same path, drops the remembered results, so the
        // next call has to find the file on disk.
        cache().setFolder(m_dir->path());
        ProgressLog again;
        QCOMPARE(ensure(u, ".mp4", std::nullopt, logInto(&again)), path);
        // A cache hit still reports progress, once, with the full file size.
        QCOMPARE(again.received, QList<qint64>{bytes.size()});
        QCOMPARE(requestsTo("/attachments/9/clip.mp4"), 1);
    }

    void responseWithoutLength()
    {
        ProgressLog log;
        const QString path = ensure(url("/attachments/demo/no-length.bin"), ".bin", std::nullopt, logInto(&log));
        QCOMPARE(fileBytes(path), server().media.value("/attachments/demo/no-length.bin").body);
        QVERIFY(!log.totals.isEmpty());
        // Without a length the total stays nullopt up to the last report, so progress display must
        // cope with an unknown size.
        QVERIFY(!log.totals.last().has_value());
    }

    void simultaneousCallsShareOneRequest()
    {
        const QByteArray bytes = patterned(40000, 5);
        // Ten chunks 10 ms apart keep the first download in flight when the second call arrives.
        server().media.insert("/attachments/5/v.bin", slowly(bytes, 4000, 10));
        const QString u = url("/attachments/5/v.bin");
        ProgressLog first;
        ProgressLog second;
        const std::optional<QString> name = std::nullopt;
        const Pair paths = await(ensureBoth(u, name, name, logInto(&first), logInto(&second)));
        QCOMPARE(paths.first, paths.second);
        QCOMPARE(fileBytes(paths.first), bytes);
        QCOMPARE(requestsTo("/attachments/5/v.bin"), 1);
        // Only the call that started the download gets progress. The one that joins it receives
        // the path but no reports.
        QVERIFY(first.received.size() > 1);
        QVERIFY(second.received.isEmpty());
    }

    void differentKeysSameTargetStayIntact()
    {
        // Two file names with one extension: other download keys, one cache file.
        const QByteArray bytes = patterned(60000, 11);
        server().media.insert("/attachments/6/v", slowly(bytes, 3000, 5));
        const QString u = url("/attachments/6/v");
        // Both names reduce to ".mp4", and the file name depends on the URL and the extension
        // only, so both downloads end at one path.
        QCOMPARE(MediaCacheService::cacheFileName(u, ".bin", QString("Clip.MP4")),
                 MediaCacheService::cacheFileName(u, ".bin", QString("other.mp4")));
        const Pair paths = await(ensureBoth(u, QString("Clip.MP4"), QString("other.mp4"), {}, {}));
        QCOMPARE(paths.first, paths.second);
        QCOMPARE(fileBytes(paths.first), bytes);
        // One file in all also means that neither download left a partial file behind.
        QCOMPARE(folderFiles().size(), 1);
    }

    void failureThenRetry()
    {
        const QByteArray bytes = patterned(1000, 1);
        server().putMedia("/storage/r.jpg", bytes, "image/jpeg");
        // The fault applies to the first request only, so the retry below reaches the normal
        // response.
        server().http().setFault("GET", "/storage/r.jpg", DevFault::withStatus(503).once());
        const QString u = url("/storage/r.jpg");
        try {
            ensure(u, ".jpg");
            QFAIL("expected a failure");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Download failed (503)"));
        }
        // The failed download must have released its key, or the retry would find it still in
        // flight.
        QCOMPARE(cache().inFlightCount(), 0);
        QCOMPARE(fileBytes(ensure(u, ".jpg")), bytes);
        QCOMPARE(requestsTo("/storage/r.jpg"), 2);
    }

    void failuresLeaveNoFile_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << "/attachments/demo/gone.jpg"
                             << "Download failed (404)";
        QTest::newRow("html page") << "/attachments/demo/page.jpg"
                                   << "Download failed (HTML response)";
        QTest::newRow("unknown path") << "/avatars/none.png"
                                      << "Download failed (404)";
        QTest::newRow("not a web url") << "FILE:///etc/hostname"
                                       << "Unsupported media URL";
    }
    void failuresLeaveNoFile()
    {
        QFETCH(QString, reference);
        QFETCH(QString, message);
        // References starting with a slash get the server's origin; others are passed unchanged.
        const QString u = reference.startsWith('/') ? url(reference) : reference;
        bool failed = false;
        try {
            ensure(u, ".jpg");
        } catch (const AppError &e) {
            // Set before the message is compared, so that the check after the block tells "no
            // exception" apart from "wrong message".
            failed = true;
            QCOMPARE(e.text(), message);
        }
        QVERIFY(failed);
        QVERIFY2(folderFiles().isEmpty(), qPrintable(folderFiles().join(',')));
        QVERIFY(!cache().peekCachedSync(u, ".jpg"));
    }

    // A zero-length file counts as not cached: the peek finds nothing, and ensure() downloads to
    // the same path and replaces it.
    void emptyFileIsFetchedAgain()
    {
        const QString u = url("/avatars/demo.png");
        const QString path = m_dir->path() + "/" + MediaCacheService::cacheFileName(u, ".png");
        QFile empty(path);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QVERIFY(!cache().peekCachedSync(u, ".png"));
        QCOMPARE(ensure(u, ".png"), path);
        QCOMPARE(fileBytes(path), server().media.value("/avatars/demo.png").body);
        QCOMPARE(requestsTo("/avatars/demo.png"), 1);
    }

    void staleMemoIsDropped()
    {
        const QString u = url("/avatars/demo.png");
        const QString path = ensure(u, ".png");
        QVERIFY(QFile::remove(path));
        // A remembered path is checked against the disk before it is returned. Otherwise the
        // caller would get the path of a deleted file.
        QVERIFY(!cache().peekCachedSync(u, ".png"));
        QCOMPARE(ensure(u, ".png"), path);
        QCOMPARE(requestsTo("/avatars/demo.png"), 2);
    }

    void olderKeyOnlyFileIsMigrated()
    {
        const QString u = url("/storage/old.jpg");
        // The old layout is the bare key without an extension. The lookup moves such a file to its
        // current name, keeping the bytes and sending no request.
        const QString old = m_dir->path() + "/" + MediaCacheService::keyFor(u);
        QFile f(old);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old bytes");
        f.close();
        const auto found = await(cache().peekCached(u, ".jpg", std::nullopt));
        QCOMPARE(found, std::optional<QString>(m_dir->path() + "/" + MediaCacheService::cacheFileName(u, ".jpg")));
        QCOMPARE(fileBytes(*found), QByteArray("old bytes"));
        QVERIFY(!QFile::exists(old));
        QVERIFY(server().http().requests().isEmpty());
    }

    void stalledDownloadTimesOut()
    {
        // Short enough to keep the test quick, while the 5 second bound below leaves room for a
        // slow machine.
        cache().setStallTimeoutMs(300);
        server().putMedia("/attachments/7/hang.jpg", "x", "image/jpeg");
        server().http().setFault("GET", "/attachments/7/hang.jpg", DevFault::hang().once());
        const QString u = url("/attachments/7/hang.jpg");
        QElapsedTimer clock;
        clock.start();
        try {
            ensure(u, ".jpg");
            QFAIL("expected a time-out");
        } catch (const TimeoutError &e) {
            QCOMPARE(e.text(), QStringLiteral("Download timed out"));
        }
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(cache().inFlightCount(), 0);
        // The key is free again.
        QCOMPARE(fileBytes(ensure(u, ".jpg")), QByteArray("x"));
    }

    void slowButSteadyDownloadIsNotAStall()
    {
        cache().setStallTimeoutMs(300);
        // 40 chunks of 512 bytes at 25 ms each take about a second, over three times the 300 ms
        // limit, yet each gap is far below it. The test passes only if the limit applies to the
        // silence between chunks and not to the whole download.
        const QByteArray bytes = patterned(40 * 512, 9);
        server().media.insert("/attachments/8/slow.bin", slowly(bytes, 512, 25)); // ~1 s in all
        QCOMPARE(fileBytes(ensure(url("/attachments/8/slow.bin"))), bytes);
    }

    void playableVideo_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("copyExtension"); // empty: the file itself
        QTest::newRow("capital MOV") << "clip.MOV" << QString() << QString();
        // The file's own extension is enough here, so the unhelpful name "x.bin" doesn't cause a
        // copy.
        QTest::newRow("webm") << "clip.webm"
                              << "x.bin" << QString();
        // Neither the file nor the name has a usable video extension, so the copy gets ".mp4".
        QTest::newRow("bin name") << "clip.bin"
                                  << "video.bin"
                                  << ".mp4";
        QTest::newRow("no name, odd type") << "clip.3gp" << QString() << ".mp4";
        // The file's extension is of no use, so the name supplies it, lower-cased.
        QTest::newRow("name decides") << "clip.dat"
                                      << "Movie.AVI"
                                      << ".avi";
    }
    void playableVideo()
    {
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QString, copyExtension);
        const QString path = m_dir->path() + "/" + file;
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("video");
        f.close();
        const QString playable = await(cache().playableVideoFile(path, optName(name)));
        // Rows without a copy end here, as nothing was written outside the test folder.
        if (copyExtension.isEmpty()) {
            QCOMPARE(playable, path);
            return;
        }
        // In the process's owner-only folder, for the owner's eyes only;
        // nothing in the shared temporary folder.
        const QString expected = PrivateTemp::dir() + "/play_" + MediaCacheService::keyFor(path) + copyExtension;
        QCOMPARE(playable, expected);
        QVERIFY(!QFile::exists(QDir::tempPath() + "/play_" + MediaCacheService::keyFor(path) + copyExtension));
        QCOMPARE(fileBytes(playable), QByteArray("video"));
        // Owner bits are left out of the mask, so the checks below demand only that group and
        // others have no access at all.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(playable) & others, QFileDevice::Permissions());
        QCOMPARE(QFile::permissions(PrivateTemp::dir()) & others, QFileDevice::Permissions());
        // Played again: the copy itself, never a copy of the copy.
        QCOMPARE(await(cache().playableVideoFile(playable, optName(name))), playable);
        // The count is exact because each row that makes a copy also clears it before it ends.
        QCOMPARE(playCopies().size(), 1);
        // Sign-out deletes it.
        await(cache().clearAll());
        QVERIFY(playCopies().isEmpty());
        cache().setFolder(m_dir->path());
    }

    // Copies an earlier version left in the shared temporary folder go at
    // sign-out too; others' files of that form stay.
    void signOutDeletesLegacyCopies()
    {
        server().putMedia("/attachments/5/legacy.avi", "video", "video/x-msvideo");
        // The download has to come first: a copy is recognised by the key of a cached file's path,
        // so the cache must hold that file when clearAll() runs.
        const QString cached = ensure(url("/attachments/5/legacy.avi"), ".mp4");
        const QString legacy = QDir::tempPath() + "/play_" + MediaCacheService::keyFor(cached) + ".avi";
        // Same form of name, but its key belongs to a path outside this cache, so it must survive.
        const QString foreign = QDir::tempPath() + "/play_" + MediaCacheService::keyFor("/elsewhere/x") + ".avi";
        for (const QString &p : {legacy, foreign}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        await(cache().clearAll());
        QVERIFY(!QFile::exists(legacy));
        QVERIFY(QFile::exists(foreign));
        // The shared temporary folder outlives the test, so the surviving file is removed by hand.
        QFile::remove(foreign);
        cache().setFolder(m_dir->path());
    }
};

// Runs with a core application only, so the tests need no display. The .moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(MediaCacheTest)
#include "test_media_cache.moc"
