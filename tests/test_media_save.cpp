/*
 * Checks how a message's attachment becomes a file in a downloads folder: which name it gets,
 * where its bytes come from and what remains after a failure. A save goes through the media cache
 * first and then through one direct request, so the tests read the dev server's request log to
 * tell the two apart. Each test works in temporary folders, and the shared cache has to be pointed
 * at a new one before a saver uses it. The message id decides whether a local path is accepted as
 * the source.
 */
#include "support/fixtures.h"
#include "support/test_env.h"

#include "models/message.h"
#include "net/api_exception.h"
#include "services/media/media_cache_service.h"
#include "services/media/media_save_service.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {
// A file that is missing or cannot be opened reads as empty, so a comparison with expected content
// fails without a separate check for existence.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A null string leaves its field unset, while an empty one would set it to empty text. Tests use
// this to build messages that lack a URL, a name or a MIME type.
ChatMessage attachmentMessage(const QString &url, const QString &type, const QString &name = {},
                              const QString &mime = {}, qint64 id = 42)
{
    ChatMessageData d;
    d.id = id;
    d.type = type;
    if (!url.isNull())
        d.attachmentUrl = url;
    if (!name.isNull())
        d.attachmentName = name;
    if (!mime.isNull())
        d.attachmentMime = mime;
    return ChatMessage(d);
}

// Returns the error text, or a null string when the task succeeds, so a save that wrongly succeeds
// differs from any expected message.
QString failureOf(QCoro::Task<void> &&task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return {};
}
} // namespace

class MediaSaveTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    std::unique_ptr<QTemporaryDir> m_cacheDir;
    std::unique_ptr<QTemporaryDir> m_downloads;
    DevService &server() { return m_env->server(); }
    // Hidden files are included, so a temporary file left under a dotted name would also be
    // counted. Sorting by name gives the comparisons a fixed order.
    QStringList saved() const { return QDir(m_downloads->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    QString savedPath(const QString &name) const { return m_downloads->path() + "/" + name; }

private Q_SLOTS:
    // The cache is shared between tests, so it gets an empty folder each time; otherwise a file
    // from an earlier test would change the number of requests.
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        m_cacheDir = std::make_unique<QTemporaryDir>();
        m_downloads = std::make_unique<QTemporaryDir>();
        testMediaCache()->setFolder(m_cacheDir->path());
    }
    void cleanup()
    {
        // The cache lets go of the folder before the temporary directory is deleted with its
        // contents.
        testMediaCache()->setFolder({});
        m_downloads.reset();
        m_cacheDir.reset();
        m_env.reset();
    }

    void safeNames_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("expected");
        // Each reserved character becomes its own underscore and runs are not merged: ">" and ":"
        // side by side give two.
        QTest::newRow("reserved characters") << "a<b>:c?.pdf"
                                             << "a_b__c_.pdf";
        QTest::newRow("more reserved") << "x|y*z\"q.txt"
                                       << "x_y_z_q.txt";
        QTest::newRow("trimmed") << "  notes.txt \n"
                                 << "notes.txt";
        QTest::newRow("folder path") << "dir/sub/file.txt"
                                     << "file.txt";
        // Only the part after the last separator counts, so a name cannot lead out of the
        // downloads folder. A backslash separates too, as the next row shows.
        QTest::newRow("climbing path") << "../../etc/passwd"
                                       << "passwd";
        QTest::newRow("backslash path") << "C:\\Users\\me\\f.doc"
                                        << "f.doc";
        // The escape ends before "n", which is not a hex digit, so the text holds character 1
        // followed by "na". That character and the tab each become an underscore.
        QTest::newRow("control characters") << "bad\x01na\tme.txt"
                                            << "bad_na_me.txt";
        QTest::newRow("leading dots") << "..hidden.cfg"
                                      << "hidden.cfg";
        // With nothing usable left, the name is built from the time passed in. Names made only of
        // dots and paths ending in a slash come down to the same case.
        QTest::newRow("blank") << "   "
                               << "yurntesk_1700000000123";
        QTest::newRow("only dots") << ".."
                                   << "yurntesk_1700000000123";
        QTest::newRow("trailing slash") << "folder/"
                                        << "yurntesk_1700000000123";
        QTest::newRow("unicode kept") << "Отчёт 📎.pdf"
                                      << "Отчёт 📎.pdf";
    }
    void safeNames()
    {
        QFETCH(QString, wanted);
        QFETCH(QString, expected);
        // The time is an argument, so the fallback name can be compared exactly, without reading
        // the clock.
        QCOMPARE(MediaSaveService::safeFileName(wanted, 1700000000123), expected);
    }

    void neverOverwrites()
    {
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        const QString first = await(saver.saveToDownloads("one", "report.pdf"));
        const QString second = await(saver.saveToDownloads("two", "report.pdf"));
        const QString third = await(saver.saveToDownloads("three", "report.pdf"));
        QCOMPARE(first, savedPath("report.pdf"));
        // A taken name gets the current time in milliseconds, 13 digits, before its extension.
        QVERIFY2(QRegularExpression("/report_\\d{13}\\.pdf$").match(second).hasMatch(), qPrintable(second));
        // The third save may fall into the same millisecond as the second. Then the stamped name
        // is taken as well and a counter follows, so the pattern allows both forms.
        QVERIFY2(QRegularExpression("/report_\\d{13}(_\\d+)?\\.pdf$").match(third).hasMatch(), qPrintable(third));
        QCOMPARE(saved().size(), 3);
        QCOMPARE(fileBytes(first), QByteArray("one"));
        QCOMPARE(fileBytes(second), QByteArray("two"));
        QCOMPARE(fileBytes(third), QByteArray("three"));
    }

    void timeStampedNameTakenGetsACounter()
    {
        // Same millisecond twice: the time-stamped name is taken as well.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QStringList pre{"clip.mp4"};
        // Takes the stamped name of every millisecond in the next five seconds. Whichever one the
        // save below picks, its name exists already, as long as it starts within that time.
        for (qint64 t = now; t < now + 5000; ++t)
            pre << "clip_" + QString::number(t) + ".mp4";
        for (const QString &name : pre) {
            QFile f(savedPath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        const QString path = await(saver.saveToDownloads("new", "clip.mp4"));
        // Counting starts at 2: the name without a counter is regarded as the first.
        QVERIFY2(QRegularExpression("/clip_\\d{13}_2\\.mp4$").match(path).hasMatch(), qPrintable(path));
        QCOMPARE(fileBytes(path), QByteArray("new"));
        for (const QString &name : pre)
            QCOMPARE(fileBytes(savedPath(name)), QByteArray("old"));
    }

    void blankNameHasNoExtension()
    {
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        const QString path = await(saver.saveToDownloads("x", "  "));
        // The pattern ends right after the digits, so no dot or made-up extension may follow.
        QVERIFY2(QRegularExpression("/yurntesk_\\d{13}$").match(path).hasMatch(), qPrintable(path));
    }

    void savesThroughTheCache()
    {
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        // The reference is relative to the service and the message has no name, so the file name
        // comes from the last part of the path.
        const ChatMessage m = attachmentMessage("/storage/demo/photo.png", "image");
        await(saver.saveMessage(m));
        QCOMPARE(saved(), QStringList{"photo.png"});
        QCOMPARE(fileBytes(savedPath("photo.png")), server().media.value("/storage/demo/photo.png").body);
        // Saving again reuses the cached file.
        await(saver.saveMessage(m));
        // The second save adds a second file because "photo.png" is taken, yet the server saw a
        // single request: the bytes came from the cache.
        QCOMPARE(saved().size(), 2);
        QCOMPARE(server().http().requestsTo("GET", "/storage/demo/photo.png").size(), 1);
    }

    void cacheFailureFallsBackToPlainRequest()
    {
        // Only the first request fails. The cache uses up that fault, and the direct request after
        // it gets the real body, which makes two requests in all.
        server().http().setFault("GET", "/attachments/demo/report.pdf", DevFault::withStatus(500).once());
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        await(saver.saveMessage(attachmentMessage("/attachments/demo/report.pdf", "file", "report.pdf")));
        QCOMPARE(fileBytes(savedPath("report.pdf")), server().media.value("/attachments/demo/report.pdf").body);
        QCOMPARE(server().http().requestsTo("GET", "/attachments/demo/report.pdf").size(), 2);
    }

    void failuresSaveNothing_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("requests");
        // A null reference leaves the attachment URL unset, so the save ends before any request.
        QTest::newRow("no attachment") << QString() << qint64(7) << "Nothing to save" << 0;
        // Two requests, one from the cache and one from the direct fetch. Both have to reject an
        // HTML page, or it would be saved as a picture.
        QTest::newRow("html page twice") << "/attachments/demo/page.jpg" << qint64(7)
                                         << "Download failed (HTML response)" << 2;
        QTest::newRow("404 twice") << "/attachments/demo/gone.jpg" << qint64(7) << "Download failed (404)" << 2;
        // The id is positive, so the reference counts as coming from the service and must not be
        // read from this machine's disk. The rooted path in the next row is refused for the same
        // reason.
        QTest::newRow("service names a local file") << "file:///etc/hostname" << qint64(7) << "Nothing to save" << 0;
        QTest::newRow("service names a rooted path") << "/etc/hostname" << qint64(7) << "Nothing to save" << 0;
    }
    void failuresSaveNothing()
    {
        QFETCH(QString, reference);
        QFETCH(qint64, id);
        QFETCH(QString, message);
        QFETCH(int, requests);
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        QCOMPARE(failureOf(saver.saveMessage(attachmentMessage(reference, "image", "pic.jpg", {}, id))), message);
        QCOMPARE(saved(), QStringList());
        QCOMPARE(server().http().requests().size(), requests);
    }

    void ownUnsentMessageSavesLocalFile()
    {
        QTemporaryDir source;
        const QString path = source.path() + "/voice.m4a";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("voice bytes");
        // Closing writes out the buffered bytes; before that the saver could read an empty file.
        f.close();
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        // The negative id marks a message not yet sent, whose attachment is a path on this
        // machine. The file keeps its own name because the message carries none.
        await(saver.saveMessage(attachmentMessage(path, "voice", {}, "audio/mp4", -1700000000000000)));
        QCOMPARE(fileBytes(savedPath("voice.m4a")), QByteArray("voice bytes"));
        QVERIFY(server().http().requests().isEmpty());
    }

    void confirmationTexts_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("text");
        QTest::newRow("image") << "image"
                               << "a.png"
                               << "image/png"
                               << "Image saved to Downloads";
        // Neither type nor MIME says image here; the extension decides, and its capitals do not
        // matter.
        QTest::newRow("image without mime") << "file"
                                            << "shot.JPG" << QString() << "Image saved to Downloads";
        QTest::newRow("video") << "video"
                               << "v.mp4"
                               << "video/mp4"
                               << "Video saved to Downloads";
        QTest::newRow("voice") << "voice"
                               << "v.m4a" << QString() << "Audio saved to Downloads";
        QTest::newRow("file") << "file"
                              << "a.zip"
                              << "application/zip"
                              << "File saved to Downloads";
    }
    void confirmationTexts()
    {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QFETCH(QString, text);
        // The text depends on the message alone. The URL is there to complete the message and is
        // not fetched.
        QCOMPARE(MediaSaveService::savedMessageFor(attachmentMessage("/attachments/1", type, name, mime)), text);
    }
};

// No widgets are needed, so this runs with a core application, which still provides the event loop
// that await() and the network use.
QTEST_GUILESS_MAIN(MediaSaveTest)
#include "test_media_save.moc"
