/*
 * Checks how chat pictures, avatars and bubble media load through a MediaSource and what they show
 * while loading, on success and on failure. A test puts responses on the in-process dev server,
 * builds a widget or loader with a source, then polls its state until the download settles. init()
 * points the shared test cache at a new temporary folder and cleanup() detaches it again, so one
 * test's files don't reach the next. Request counts on the server show whether a picture came over
 * the network, from the cache or from a local file. Checks without a QTRY macro are deliberate:
 * they demand the state at once, before the event loop runs.
 */
#include "support/fixtures.h"
#include "support/test_env.h"

#include "seed_media.h"

#include "models/message.h"
#include "services/media/media_cache_service.h"
#include "widgets/chat/cached_chat_image.h"
#include "widgets/chat/bubble_media.h"
#include "widgets/chat/bubble_style.h"
#include "widgets/user_avatar.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPixmapCache>
#include <QUrl>

namespace {
// The colour in the middle of the picture the widget shows.
QColor shownColour(CachedChatImage &view)
{
    // No image view among the children means the widget shows something else, such as its ring or
    // error view. The invalid colour returned then equals the QColor() a test expects for a widget
    // without a picture.
    const auto *picture = view.findChild<FittedImageView *>();
    if (!picture)
        return {};
    const QImage &img = picture->image();
    return img.pixelColor(img.width() / 2, img.height() / 2);
}

// A media source whose every URL is one local picture: a widget given it
// shows that picture, whatever other source the process has.
class OnePictureSource final : public MediaSource {
public:
    explicit OnePictureSource(QString file) : m_file(std::move(file)) {}

    std::optional<QString> peekCachedSync(const QString &, const QString &, const std::optional<QString> &) override
    {
        return std::nullopt; // always through the download path
    }
    QCoro::Task<std::optional<QString>> peekCached(QString, QString, std::optional<QString>) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<QString> ensureCached(QString, QString, std::optional<QString>, Progress, Reach) override
    {
        const QString file = m_file; // co_return of a member would move it out
        co_return file;
    }
    QCoro::Task<QByteArray> readBytes(QString, QString, std::optional<QString>, Reach) override
    {
        QFile f(m_file);
        f.open(QIODevice::ReadOnly);
        co_return f.readAll();
    }

private:
    QString m_file;
};

// Returns the path so that the call can sit inside a source's constructor. The QFile closes when
// it goes out of scope, so the bytes are on disk before the caller uses the path.
QString writePicture(const QString &path, const QColor &colour)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(pngOf(colour, QSize(64, 64)));
    return path;
}

// A null image gives an invalid colour instead of a pixel read out of range. For a 64x64 picture
// the pixel read is (32, 32).
QColor middleOf(const QImage &img)
{
    return img.isNull() ? QColor() : img.pixelColor(img.width() / 2, img.height() / 2);
}

// Options shared by the tests: local files are off unless asked for, and the source is the shared
// test cache. A test that needs another source or an error view changes the returned copy before
// building the widget.
CachedChatImage::Options imageAt(const QString &url, bool allowLocal = false)
{
    CachedChatImage::Options o;
    o.url = url;
    o.width = 220;
    o.height = 180;
    o.cacheWidth = 440;
    o.allowLocalFile = allowLocal;
    o.media = testMediaCache();
    return o;
}
} // namespace

class CachedMediaTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    // Holds the cache's files and also the pictures and videos that tests write themselves.
    std::unique_ptr<QTemporaryDir> m_dir;
    DevService &server() { return m_env->server(); }
    QString url(const QString &path) const { return m_env->server().origin() + path; }
    // Counts the GETs recorded since the server started or since clearRequests(). The cast lets
    // QCOMPARE, which needs both sides of one type, take plain int literals.
    int getsTo(const QString &path) { return int(server().http().requestsTo("GET", path).size()); }

private Q_SLOTS:
    // Qt Test runs this before every data row as well, so rows that use the same URL start with a
    // new server and an empty folder.
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        m_dir = std::make_unique<QTemporaryDir>();
        testMediaCache()->setFolder(m_dir->path());
    }
    void cleanup()
    {
        // Downloads must have ended before the folder goes away, or one could still be writing
        // into it. The cache is then detached first, the directory deleted next and the server
        // stopped last.
        QTRY_COMPARE(testMediaCache()->inFlightCount(), 0);
        testMediaCache()->setFolder({});
        m_dir.reset();
        m_env.reset();
    }

    // Avatars, chat pictures and bubble pictures draw from the source they
    // were given: two widgets with two sources show two pictures, and a
    // widget given none draws its fallback without a request.
    void widgetsDrawFromTheirOwnSource_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::newRow("avatar") << "avatar";
        QTest::newRow("chat image") << "chat image";
        QTest::newRow("bubble picture") << "bubble picture";
    }
    void widgetsDrawFromTheirOwnSource()
    {
        QFETCH(QString, widget);
        // Declared ahead of the widgets and loaders below, which get plain pointers to them:
        // locals die in reverse order, so the sources outlive their users.
        OnePictureSource red(writePicture(m_dir->filePath("red.png"), Qt::red));
        OnePictureSource blue(writePicture(m_dir->filePath("blue.png"), Qt::blue));
        // The same service URL for all: only the source tells them apart.
        const QString picture = url("/avatars/same.png");
        // Nothing is put on the server under this path, so a picture shown for it can only come
        // from the widget's source.
        const QString later = url("/avatars/later.png");
        // Green is the telltale: a widget that went to the service instead of its source would
        // show green, or at least leave a GET that the last check counts.
        server().putMedia("/avatars/same.png", pngOf(Qt::green, QSize(64, 64)), "image/png");
        // This pixmap cache belongs to the whole process, so entries from earlier rows, which use
        // the same paths, could otherwise stand in for a real load.
        QPixmapCache::clear();

        // Three widgets side by side, given red, blue and none: each shows
        // what its own source has, whichever was given last.
        QList<MediaSource *> sources{&red, &blue, nullptr};
        QList<QColor> shown;
        if (widget == "avatar") {
            std::vector<std::unique_ptr<UserAvatar>> avatars;
            qreal radius = 24; // another decode width each, so none shares a memory entry
            for (MediaSource *source : sources) {
                // The radius grows before it is passed on, so the three avatars get 28, 32 and 36.
                avatars.push_back(std::make_unique<UserAvatar>(QStringLiteral("Ann"), 1, picture, radius += 4));
                avatars.back()->setMediaSource(source);
            }
            QTRY_VERIFY(avatars[0]->showsImage() && avatars[1]->showsImage());
            // A later picture of the first comes from its source too.
            avatars[0]->setAvatarUrl(later);
            QTRY_VERIFY(avatars[0]->showsImage());
            // The third avatar has no source, and there is no event to wait for when the right
            // outcome is that nothing appears. The pause gives a wrong picture time to show up.
            QTest::qWait(50);
            for (const auto &av : avatars)
                shown << (av->showsImage() ? middleOf(av->image().toImage()) : QColor());
        } else if (widget == "chat image") {
            std::vector<std::unique_ptr<CachedChatImage>> views;
            for (MediaSource *source : sources) {
                CachedChatImage::Options o = imageAt(picture);
                o.media = source;
                views.push_back(std::make_unique<CachedChatImage>(o));
            }
            for (const auto &view : views)
                QTRY_VERIFY(!view->isLoading());
            views[0]->setSource(later, std::nullopt);
            QTRY_VERIFY(!views[0]->isLoading() && views[0]->file() && views[0]->file()->endsWith("red.png"));
            for (const auto &view : views)
                shown << shownColour(*view);
        } else {
            std::vector<std::unique_ptr<BubbleMediaLoader>> loaders;
            for (MediaSource *source : sources) {
                loaders.push_back(std::make_unique<BubbleMediaLoader>());
                loaders.back()->setMediaSource(source);
                // The key "row" belongs to one loader, so the three loaders can use the same key
                // and still hold separate states. The call starts the load and stateOf() reports
                // its outcome.
                loaders.back()->picture("row", picture, false, 64);
            }
            for (const auto &loader : loaders)
                QTRY_VERIFY(!loader->stateOf("row").loading);
            loaders[0]->picture("row", later, false, 64);
            QTRY_VERIFY(!loaders[0]->stateOf("row").loading);
            for (const auto &loader : loaders)
                shown << middleOf(loader->stateOf("row").image);
        }
        // The third entry is the invalid colour the helpers give when there is no picture. No GET
        // for the shared URL also rules out that the widget without a source quietly asked the
        // service.
        QCOMPARE(shown, (QList<QColor>{QColor(Qt::red), QColor(Qt::blue), QColor()}));
        QCOMPARE(getsTo("/avatars/same.png"), 0);
    }

    // A slow download of the first source must not replace the picture of
    // the source given after it.
    void olderSourceFinishingLateIsDropped()
    {
        server().putMedia("/attachments/1/old.png", pngOf(Qt::red, QSize(30, 20)), "image/png");
        server().putMedia("/attachments/2/new.png", pngOf(Qt::blue, QSize(30, 20)), "image/png");
        // Keeps the first download open long enough for the second, undelayed one to finish before
        // it.
        server().http().setFault("GET", "/attachments/1/old.png", DevFault::delay(700));

        CachedChatImage view(imageAt(url("/attachments/1/old.png")));
        QCOMPARE(view.shown(), CachedChatImage::Shown::Progress);
        // The first request must have reached the server before the source changes. Otherwise it
        // might never be sent, and the test would pass without a late download.
        QTRY_COMPARE(getsTo("/attachments/1/old.png"), 1);

        view.setSource(url("/attachments/2/new.png"), std::nullopt);
        QTRY_COMPARE(view.shown(), CachedChatImage::Shown::Picture);
        QCOMPARE(shownColour(view), QColor(Qt::blue));
        const auto newFile = view.file();

        // The old download ends afterwards and lands in the cache only.
        QTRY_COMPARE_WITH_TIMEOUT(testMediaCache()->inFlightCount(), 0, 5000);
        // Proves that the late download succeeded. Had it failed, the unchanged view would say
        // nothing about dropping a late result.
        QVERIFY(testMediaCache()->peekCachedSync(url("/attachments/1/old.png"), ".jpg"));
        QTest::qWait(50);
        QCOMPARE(view.file(), newFile);
        QCOMPARE(shownColour(view), QColor(Qt::blue));
        QVERIFY(!view.hasError());
    }

    // hasError() and shown() are separate: the failed load sets the error flag, yet the green
    // picture stays. The same missing path gives the error view in failuresShowErrorView(), where
    // no picture came before it.
    void failedNewSourceKeepsShownPicture()
    {
        server().putMedia("/attachments/3/a.png", pngOf(Qt::green, QSize(30, 20)), "image/png");
        CachedChatImage view(imageAt(url("/attachments/3/a.png")));
        QTRY_COMPARE(view.shown(), CachedChatImage::Shown::Picture);
        view.setSource(url("/attachments/demo/gone.jpg"), std::nullopt);
        QTRY_VERIFY(view.hasError());
        QCOMPARE(view.shown(), CachedChatImage::Shown::Picture);
        QCOMPARE(shownColour(view), QColor(Qt::green));
    }

    // The inner block destroys the first widget, so the second can't borrow from a live one. The
    // request log is cleared in between, because the first widget's own GET would otherwise count
    // against the second.
    void secondShowNeedsNoRequest()
    {
        server().putMedia("/attachments/4/p.png", pngOf(Qt::yellow, QSize(30, 20)), "image/png");
        {
            CachedChatImage first(imageAt(url("/attachments/4/p.png")));
            QCOMPARE(first.shown(), CachedChatImage::Shown::Progress);
            QTRY_COMPARE(first.shown(), CachedChatImage::Shown::Picture);
        }
        server().http().clearRequests();
        CachedChatImage second(imageAt(url("/attachments/4/p.png")));
        // Drawn from the first frame, without a ring.
        QCOMPARE(second.shown(), CachedChatImage::Shown::Picture);
        QCOMPARE(shownColour(second), QColor(Qt::yellow));
        QTest::qWait(100);
        QVERIFY(server().http().requests().isEmpty());
    }

    void failuresShowErrorView_data()
    {
        QTest::addColumn<QString>("path"); // empty: an empty URL
        QTest::newRow("empty url") << QString();
        QTest::newRow("not found") << "/attachments/demo/gone.jpg";
        QTest::newRow("html page") << "/attachments/demo/page.jpg";
        QTest::newRow("not a picture") << "/attachments/demo/report.pdf";
    }
    void failuresShowErrorView()
    {
        QFETCH(QString, path);
        // url() would turn an empty path into the bare server origin, which is not an empty URL,
        // so that row bypasses it.
        auto opts = imageAt(path.isEmpty() ? QString() : url(path));
        bool built = false;
        // The flag is captured by reference and is declared before the view, so it outlives the
        // callback stored in the options.
        opts.errorView = [&built](QWidget *parent) {
            built = true;
            return new QWidget(parent);
        };
        CachedChatImage view(opts);
        // An empty URL must show the error already on construction, with no loading phase. The
        // other rows need a server answer first, so only the polling check below fits them.
        if (path.isEmpty())
            QCOMPARE(view.shown(), CachedChatImage::Shown::Error);
        QTRY_COMPARE(view.shown(), CachedChatImage::Shown::Error);
        QVERIFY(built);
        QVERIFY(!view.isLoading());
    }

    void progressRingFollowsDownload()
    {
        QByteArray big = pngOf(Qt::cyan, QSize(400, 400));
        DevResponse slow = DevResponse::bytes(big, "image/png");
        // Sends the picture in about eight pieces with a pause after each, so polling can catch it
        // half done. A 4000-byte file goes in pieces of 500; for a 1000-byte file an eighth would
        // be 125, so the minimum of 256 applies.
        slow.chunkSize = qMax<int>(256, big.size() / 8);
        slow.chunkDelayMs = 40;
        server().media.insert("/attachments/6/big.png", slow);
        CachedChatImage view(imageAt(url("/attachments/6/big.png")));
        QVERIFY(view.progressRing());
        QVERIFY(!view.progressRing()->value()); // no length known yet
        // Both bounds matter: the ring has a value only once bytes have arrived, and it is gone
        // when the picture replaces it.
        QTRY_VERIFY(view.received() > 0 && view.received() < big.size());
        QVERIFY(view.progressRing());
        QVERIFY(view.progressRing()->value().has_value());
        QCOMPARE(view.total(), std::optional<qint64>(big.size()));
        QTRY_COMPARE(view.shown(), CachedChatImage::Shown::Picture);
    }

    // Only the user's own unsent message is shown from a local file; a path
    // in a message from the service is never read.
    void localFilesOnlyForOwnUnsentMessages_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("asFileUrl");
        QTest::addColumn<bool>("shownLocally");
        QTest::newRow("own unsent, path") << qint64(-1700000000000000) << false << true;
        QTest::newRow("own unsent, file url") << qint64(-1700000000000001) << true << true;
        QTest::newRow("from service, path") << qint64(55) << false << false;
        QTest::newRow("from service, file url") << qint64(56) << true << false;
    }
    // The sign of the id decides: the negative ids are accepted as own unsent messages, 55 and 56
    // are refused. The file exists in every row, so a refusal can't be put down to a missing file.
    void localFilesOnlyForOwnUnsentMessages()
    {
        QFETCH(qint64, id);
        QFETCH(bool, asFileUrl);
        QFETCH(bool, shownLocally);
        const QString path = m_dir->path() + "/local-photo.png";
        QImage img(16, 16, QImage::Format_RGB32);
        img.fill(Qt::magenta);
        QVERIFY(img.save(path));
        const QString ref = asFileUrl ? QUrl::fromLocalFile(path).toString() : path;

        ChatMessageData d;
        d.id = id;
        d.type = "image";
        d.attachmentUrl = ref;
        d.attachmentName = "local-photo.png";
        if (id > 0)
            d.clientKey = QString(); // the service's copy
        const ChatMessage message(d);
        QCOMPARE(CachedChatImage::mayShowLocalFile(message), shownLocally);

        // The bubble passes the reference as it is; the flag decides.
        CachedChatImage view(imageAt(ref, CachedChatImage::mayShowLocalFile(message)));
        // An accepted file is drawn on construction and reported as a plain path, even when the
        // reference was a file URL. A refused one ends in the error view with no file, and neither
        // case may send a request.
        if (shownLocally) {
            QCOMPARE(view.shown(), CachedChatImage::Shown::Picture);
            QCOMPARE(view.file(), std::optional<QString>(path));
        } else {
            QTRY_COMPARE(view.shown(), CachedChatImage::Shown::Error);
            QVERIFY(!view.file());
        }
        QTest::qWait(50);
        QVERIFY(server().http().requests().isEmpty());
    }

    // The demo chat's media read back as image, video and file messages
    // whose files come through the cache.
    void seededDemoMedia()
    {
        server().seedDemo(); // the demo data includes its media
        // The ids exist only after seeding, and the optionals are dereferenced unchecked, so
        // seedDemo() has to come first.
        const qint64 alice = *server().userIdByLogin("alice");
        const qint64 carol = *server().userIdByLogin("carol");
        QList<ChatMessage> media;
        for (const DevConversation &c : std::as_const(server().chat.conversations)) {
            if (c.members.size() != 2 || !c.members.contains(alice) || !c.members.contains(carol))
                continue;
            for (const DevChatMessage &m : server().chat.messages.value(c.id)) {
                // Goes through the JSON as the service would send it to alice, so the test also
                // covers the parsing into the client's message type.
                const ChatMessage msg = ChatMessage::fromJson(server().chat.messageJson(m, alice));
                if (!msg.mediaUrl().isEmpty())
                    media << msg;
            }
        }
        int images = 0, videos = 0, files = 0;
        for (const ChatMessage &m : std::as_const(media)) {
            // The flags are added as 0 or 1, so a message counted under two kinds would push one
            // of the totals below off.
            images += m.isImage();
            videos += m.isVideo();
            files += m.isFile();
            QVERIFY(m.mediaUrl().startsWith(server().origin() + "/attachments/"));
        }
        QCOMPARE(images, 2);
        QCOMPARE(videos, 1);
        QCOMPARE(files, 1);
        for (const ChatMessage &m : std::as_const(media)) {
            if (!m.isImage())
                continue;
            auto opts = imageAt(m.mediaUrl());
            opts.fileName = m.displayFileName();
            CachedChatImage view(opts);
            QTRY_COMPARE(view.shown(), CachedChatImage::Shown::Picture);
        }
    }

    // Only our own unsent video may name a file on this machine: the same
    // path in a message from the service is neither played nor fetched.
    void videoNeverPlaysLocalPathFromService()
    {
        const QString path = m_dir->path() + "/secret.mp4";
        // A real file is written so that the refusal below comes from the rule and not from a path
        // that doesn't exist.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("local bytes");
        f.close();

        ChatMessageData d;
        d.type = "video";
        d.attachmentUrl = path;
        d.attachmentName = "secret.mp4";
        d.id = 90;
        QVERIFY(!CachedChatImage::mayShowLocalFile(ChatMessage(d)));
        d.id = -90;
        QVERIFY(CachedChatImage::mayShowLocalFile(ChatMessage(d)));

        // Even handed the path directly, a slot that isn't local won't use it.
        BubbleMediaLoader loader;
        loader.setMediaSource(testMediaCache());
        // The last argument says whether the slot may use a local file. With false the path fails;
        // with true, under another key, the same path is ready in the very state the call returns.
        loader.video("row", path, "secret.mp4", std::nullopt, false);
        QTRY_VERIFY(loader.stateOf("row").failed);
        QVERIFY(!loader.stateOf("row").ready);
        QVERIFY(loader.video("own", path, "secret.mp4", std::nullopt, true).ready);
        QVERIFY(server().http().requests().isEmpty());
    }

    // A failed download starts again on retry, and only then.
    void videoFailsThenRetries()
    {
        // The server has no clip at this path yet, so the first download fails. It is added only
        // before retry(), which must clear the failed flag at once. The two GETs are the failed
        // one and the retried one; a retry of a ready slot adds none.
        BubbleMediaLoader loader;
        loader.setMediaSource(testMediaCache());
        loader.video("row", url("/attachments/7/clip.mp4"), "clip.mp4", 9000, false);
        QTRY_VERIFY(loader.stateOf("row").failed);
        QVERIFY(!loader.stateOf("row").ready);

        server().putMedia("/attachments/7/clip.mp4", QByteArray(9000, 'v'), "video/mp4");
        loader.retry("row");
        QVERIFY(!loader.stateOf("row").failed);
        QTRY_VERIFY(loader.stateOf("row").ready);
        QCOMPARE(getsTo("/attachments/7/clip.mp4"), 2);
        loader.retry("row"); // nothing to retry
        QTest::qWait(50);
        QCOMPARE(getsTo("/attachments/7/clip.mp4"), 2);
    }

    // The upload share a video tile shows stays within 0..1.
    void videoUploadProgressIsClamped_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<double>("shown");
        QTest::newRow("half") << 0.5 << 0.5;
        QTest::newRow("past 1") << 1.7 << 1.0;
        QTest::newRow("below 0") << -0.3 << 0.0;
    }
    void videoUploadProgressIsClamped()
    {
        QFETCH(double, progress);
        QFETCH(double, shown);
        // An own video still being sent, with a negative id and pending status. The value is
        // limited at both ends: 1.7 is shown as 1.0 and -0.3 as 0.0, while 0.5 passes unchanged.
        ChatMessageData d;
        d.id = -5;
        d.type = "video";
        d.attachmentUrl = "/tmp/own-upload.mp4";
        d.attachmentSize = 2048;
        d.sendStatus = MessageSendStatus::pending;
        d.uploadProgress = progress;
        QCOMPARE(bubble::uploadProgressOf(ChatMessage(d)), std::optional<double>(shown));
    }

    // A download without a length counts against the message's own size.
    void videoDownloadCountsAgainstOwnSize()
    {
        // 30000 bytes in pieces of 3000 make ten pieces, 40 ms apart, so the download lasts long
        // enough to be seen unfinished. Without a length from the server, the total of 30000 can
        // only come from the size given to video().
        DevResponse r = DevResponse::bytes(QByteArray(30000, 'x'), "video/mp4");
        r.omitLength = true;
        r.chunkSize = 3000;
        r.chunkDelayMs = 40;
        server().media.insert("/attachments/8/v.mp4", r);
        BubbleMediaLoader loader;
        loader.setMediaSource(testMediaCache());
        loader.video("row", url("/attachments/8/v.mp4"), "v.mp4", 30000, false);
        QTRY_VERIFY(loader.stateOf("row").received > 0 && !loader.stateOf("row").ready);
        QCOMPARE(loader.stateOf("row").total, std::optional<qint64>(30000));
        QTRY_VERIFY(loader.stateOf("row").ready);
        QVERIFY(!loader.stateOf("row").failed);
    }
};

// Supplies a main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is declared in a source file, not a header.
QTEST_MAIN(CachedMediaTest)
#include "test_cached_media.moc"
