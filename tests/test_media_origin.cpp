// Where media may come from. Every fetch of the service's media (bubbles,
// avatars, saves, voice notes) goes only to the media origin or the static
// map host; a link preview's picture only to a public https host. A second
// server on another loopback port stands in for "another host": it must
// never see a request.
#include "support/fixtures.h"
#include "support/test_env.h"

#include "config/api_config.h"
#include "models/message.h"
#include "net/api_exception.h"
#include "services/media/media_cache_service.h"
#include "services/media/media_save_service.h"
#include "services/audio/voice_playback_controller.h"
#include "widgets/chat/bubble_media.h"

#include <QDir>

namespace {
// Builds a message with an attachment. The id is positive, unlike that of a message not yet sent,
// so its reference is treated as one the service named.
ChatMessage attachmentMessage(const QString &url, const QString &type, const QString &name)
{
    ChatMessageData d;
    d.id = 42;
    d.type = type;
    d.attachmentUrl = url;
    d.attachmentName = name;
    return ChatMessage(d);
}

// Runs one cached fetch to its end and returns the error text, or "no failure" when it succeeds. A
// fetch that should be refused but goes through therefore shows up as a mismatch in the caller's
// comparison. The reach defaults to the service's own media.
QString cacheFailure(const QString &url, MediaSource::Reach reach = MediaSource::Reach::service)
{
    try {
        await(testMediaCache()->ensureCached(url, QStringLiteral(".jpg"), std::nullopt, {}, reach));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QStringLiteral("no failure");
}

// The counterpart of cacheFailure() for reading bytes. It has its own helper because this second
// way into the cache has to refuse the same references.
QString readFailure(const QString &url)
{
    try {
        await(testMediaCache()->readBytes(url, QStringLiteral(".jpg")));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QStringLiteral("no failure");
}

// Takes the task by rvalue because a QCoro task can be moved but not copied. The caller gives it
// up, and it is awaited here.
QString failureOf(QCoro::Task<void> &&task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QStringLiteral("no failure");
}

// A player that only records what it is asked to play.
class RecordingPlayer : public VoicePlayerBackend {
public:
    // Files and URLs share this list in call order, so an empty list proves that neither play
    // method was reached.
    QStringList plays;
    // The listener is dropped, so the controller hears no playback events from this player.
    void setListener(Listener) override {}
    QCoro::Task<void> configureAudioContext() override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    QCoro::Task<void> pause() override { co_return; }
    QCoro::Task<void> resume() override { co_return; }
    void setStopAtEnd() override {}
    void setVolume(double) override {}
    // Finishes at once after noting the path. Recording here as well as in playUrl() means a
    // refused note cannot slip through as a local file unnoticed.
    QCoro::Task<void> playFile(VoicePlayTag, QString path) override
    {
        plays << path;
        co_return;
    }
    QCoro::Task<void> playUrl(VoicePlayTag, QString url, std::optional<QString>) override
    {
        plays << url;
        co_return;
    }
    QCoro::Task<void> seek(std::chrono::milliseconds) override { co_return; }
};
} // namespace

// Each test has two running servers: the one in m_env is the media origin, and m_other holds the
// same media at the same paths. Only the address differs, so a refusal cannot be put down to a
// missing file.
class MediaOriginTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    // Its request log is the evidence in these tests: it has to stay empty whenever something
    // elsewhere is refused.
    std::unique_ptr<DevService> m_other;
    std::unique_ptr<QTemporaryDir> m_cacheDir;
    std::unique_ptr<QTemporaryDir> m_downloads;

    // Read from the running server, so URLs built from it carry the port actually in use.
    QString origin() const { return m_env->server().origin(); }
    // The same path on the other server.
    QString elsewhere(const QString &path) const { return m_other->origin() + path; }
    // Counts requests of any method and path, so that even a probe before a refusal would be
    // noticed.
    int requestsElsewhere() { return int(m_other->http().requests().size()); }

private Q_SLOTS:
    // Runs before every test and every data row, so request logs and folders start out empty.
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        m_other = std::make_unique<DevService>();
        QVERIFY(m_other->start(0));
        m_cacheDir = std::make_unique<QTemporaryDir>();
        m_downloads = std::make_unique<QTemporaryDir>();
        // The cache object is shared between tests. Pointing it at a new folder keeps a file
        // cached by an earlier test from answering a fetch without a request.
        testMediaCache()->setFolder(m_cacheDir->path());
        // These bytes are not a decodable picture. They serve tests that look at sizes, errors and
        // requests, not at pixels.
        const QByteArray photo(2000, 'p');
        for (DevService *s : {&m_env->server(), m_other.get()}) {
            s->putMedia("/attachments/1/photo.jpg", photo, "image/jpeg");
            s->putMedia("/files/photo.jpg", photo, "image/jpeg");
            s->putMedia("/voice/v.m4a", photo, "audio/mp4");
            s->putMedia("/storage/v.m4a", photo, "audio/mp4");
        }
    }
    // Runs after each test or row, also after a failed one. The map host is unset here and not in
    // mediaOrigin(), because a failed comparison leaves that function early and the variable would
    // leak into later tests.
    void cleanup()
    {
        qunsetenv("YURNTESK_STATIC_MAP_HOST");
        testMediaCache()->setFolder({});
        m_other.reset();
        m_env.reset();
    }

    // The origin is the scheme, host and port of the service's address.
    void mediaOrigin_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        const QString base = QStringLiteral("https://yurntesk.com/api");
        QTest::newRow("the origin") << base << "https://yurntesk.com/attachments/1.jpg" << true;
        // Host names compare without regard to case.
        QTest::newRow("host in capitals") << base << "https://YURNTESK.com/storage/x" << true;
        // 443 is the default port of https, so writing it out names the same origin as leaving it
        // off.
        QTest::newRow("explicit default port") << base << "https://yurntesk.com:443/x" << true;
        QTest::newRow("another port") << base << "https://yurntesk.com:8443/x" << false;
        QTest::newRow("plain http") << base << "http://yurntesk.com/x" << false;
        QTest::newRow("a subdomain") << base << "https://media.yurntesk.com/x" << false;
        // Begins with the complete text of the real origin, so a comparison by string prefix would
        // let it pass. The host has to match as a whole.
        QTest::newRow("a lookalike suffix") << base << "https://yurntesk.com.evil.example/x" << false;
        // Scheme, host and port all match here; the user info alone is enough for a refusal.
        QTest::newRow("user info") << base << "https://u:p@yurntesk.com/x" << false;
        QTest::newRow("another host") << base << "https://files.example.net/x.jpg" << false;
        QTest::newRow("link-local literal") << base << "http://169.254.169.254/latest/meta-data" << false;
        QTest::newRow("not the web") << base << "ftp://yurntesk.com/x" << false;
        // Plain http is accepted when the service's own address uses it, so the scheme is compared
        // with the base and not fixed to https.
        QTest::newRow("devserver origin") << "http://127.0.0.1:8080/api"
                                          << "http://127.0.0.1:8080/avatars/a" << true;
        QTest::newRow("loopback, other port") << "http://127.0.0.1:8080/api"
                                              << "http://127.0.0.1:8081/avatars/a" << false;
        QTest::newRow("loopback by name") << "http://127.0.0.1:8080/api"
                                          << "http://localhost:8080/avatars/a" << false;
        // Allowed although it is not the origin, because the environment variable set in
        // mediaOrigin() names this host.
        QTest::newRow("static map host") << base << "https://maps.example.org/staticmap.php?center=1,2" << true;
        QTest::newRow("static map host, other port") << base << "https://maps.example.org:444/staticmap.php" << false;
    }
    void mediaOrigin()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        // Has to be set before the checks below, or the static map row would be refused.
        qputenv("YURNTESK_STATIC_MAP_HOST", "maps.example.org");
        ApiConfig::setBaseUrlOverride(base);
        // The "allowed" column holds the answer of mayFetch(). The map host is allowed in addition
        // to the origin, not as part of it, so its rows skip the narrower origin check.
        if (!QUrl(url).host().startsWith(QLatin1String("maps.")))
            QCOMPARE(ApiConfig::isMediaOriginUrl(QUrl(url)), allowed);
        QCOMPARE(MediaSource::mayFetch(url, MediaSource::Reach::service), allowed);
    }

    // A picture a page names: https on a public host, never an address of
    // this machine's networks.
    void publicPictures_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        const QString base = QStringLiteral("https://yurntesk.com/api");
        const QString devserver = QStringLiteral("http://127.0.0.1:8080/api");
        QTest::newRow("a public name") << base << "https://cdn.example.org/og.png" << true;
        QTest::newRow("a public literal") << base << "https://93.184.216.34/og.png" << true;
        QTest::newRow("plain http") << base << "http://cdn.example.org/og.png" << false;
        QTest::newRow("loopback") << base << "https://127.0.0.1/og.png" << false;
        QTest::newRow("loopback by name") << base << "https://localhost/og.png" << false;
        // The exception for development: when the service itself is on loopback, a loopback
        // picture is accepted, on another port too. It still has to be https.
        QTest::newRow("loopback, service on loopback") << devserver << "https://127.0.0.1:9/og.png" << true;
        QTest::newRow("IPv6 loopback") << base << "https://[::1]/og.png" << false;
        QTest::newRow("10/8") << base << "https://10.1.2.3/og.png" << false;
        QTest::newRow("172.16/12") << base << "https://172.20.0.1/og.png" << false;
        QTest::newRow("172.32 is public") << base << "https://172.32.0.1/og.png" << true;
        QTest::newRow("192.168/16") << base << "https://192.168.1.1/og.png" << false;
        QTest::newRow("link-local") << base << "https://169.254.169.254/og.png" << false;
        QTest::newRow("IPv6 link-local") << base << "https://[fe80::1]/og.png" << false;
        // Unique-local addresses are fc00::/7, which covers everything beginning with fc or fd.
        QTest::newRow("unique-local") << base << "https://[fd12:3456::1]/og.png" << false;
        QTest::newRow("multicast") << base << "https://239.255.255.250/og.png" << false;
        QTest::newRow("IPv6 multicast") << base << "https://[ff02::fb]/og.png" << false;
        QTest::newRow("unspecified") << base << "https://0.0.0.0/og.png" << false;
        QTest::newRow("broadcast") << base << "https://255.255.255.255/og.png" << false;
        QTest::newRow("mapped private") << base << "https://[::ffff:10.0.0.1]/og.png" << false;
        // 127 * 16777216 + 1 = 2130706433, so this single number is 127.0.0.1.
        QTest::newRow("decimal loopback") << base << "https://2130706433/og.png" << false;
        // In the short form the last part fills the remaining bytes, so 10.1 means 10.0.0.1.
        QTest::newRow("short-form private") << base << "https://10.1/og.png" << false;
        // 0x0a000001 has the bytes 10, 0, 0 and 1, again a private address.
        QTest::newRow("hex private") << base << "https://0xa000001/og.png" << false;
    }
    // Both functions must agree on every row: the rule itself, and the publicWeb reach that
    // fetches go through.
    void publicPictures()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        ApiConfig::setBaseUrlOverride(base);
        QCOMPARE(ApiConfig::isPublicPictureUrl(QUrl(url)), allowed);
        QCOMPARE(MediaSource::mayFetch(url, MediaSource::Reach::publicWeb), allowed);
    }

    // The cache fetches the service's media and nothing it names elsewhere,
    // whatever path or scheme: the refusal comes before any request.
    void cacheFetchesOnlyFromTheOrigin()
    {
        MediaCacheService &cache = *testMediaCache();
        // Done first as a control: it shows that server and cache work, and it leaves the one file
        // counted at the end.
        const QString own = await(cache.ensureCached(origin() + "/attachments/1/photo.jpg", ".jpg"));
        QVERIFY(QFileInfo(own).size() > 0);
        // The first path was just cached from the origin. A cache that looked files up by path
        // alone would answer it from disk instead of refusing the other host.
        for (const QString &path : {QStringLiteral("/attachments/1/photo.jpg"), QStringLiteral("/files/photo.jpg")}) {
            QCOMPARE(cacheFailure(elsewhere(path)), QStringLiteral("Unsupported media URL"));
            QCOMPARE(readFailure(elsewhere(path)), QStringLiteral("Unsupported media URL"));
        }
        // A page's picture may be elsewhere, but only over https.
        QCOMPARE(cacheFailure(elsewhere("/files/photo.jpg"), MediaSource::Reach::publicWeb),
                 QStringLiteral("Unsupported media URL"));
        QCOMPARE(requestsElsewhere(), 0);
        // Only the file from the origin is there; the refused fetches left nothing behind, not
        // even a partial file.
        QCOMPARE(QDir(m_cacheDir->path()).entryList(QDir::Files).size(), 1);
    }

    // A bubble, an avatar or a link preview's picture outside its reach
    // shows its failed state without a request.
    void bubbleShowsFailureForAnotherHost()
    {
        BubbleMediaLoader loader;
        loader.setMediaSource(testMediaCache());
        loader.picture("photo", elsewhere("/files/photo.jpg"), false, 200);
        loader.picture("preview#preview", elsewhere("/files/photo.jpg"), false, 200, MediaSource::Reach::publicWeb);
        loader.video("clip", elsewhere("/attachments/1/photo.jpg"), "clip.mp4", 2000, false);
        // The control: a picture from the origin in the same loader, which has to lead to a
        // request.
        loader.picture("own", origin() + "/attachments/1/photo.jpg", false, 200);
        // The slot name is passed on as the failure message, so a timeout tells which of the three
        // did not fail.
        for (const char *slot : {"photo", "preview#preview", "clip"})
            QTRY_VERIFY2(loader.stateOf(slot).failed, slot);
        // Waits only for loading to end, not for success, since the served bytes are no real
        // picture. After this wait the request counts below are final for this slot.
        QTRY_VERIFY(!loader.stateOf("own").loading);
        QCOMPARE(requestsElsewhere(), 0);
        QCOMPARE(m_env->server().http().requestsTo("GET", "/attachments/1/photo.jpg").size(), 1);
    }

    // A save to Downloads of a reference elsewhere fails at once: neither
    // through the cache nor by the direct fetch a failed cache falls back to.
    void saveFetchesOnlyFromTheOrigin_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("file") << "/files/photo.jpg"
                              << "file";
        QTest::newRow("voice") << "/voice/v.m4a"
                               << "voice";
    }
    void saveFetchesOnlyFromTheOrigin()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        MediaSaveService saver(*testMediaCache(), m_downloads->path());
        // 127.0.0.2 is this machine but not a host the service's references
        // are moved from: it stays another host.
        const QString other = QStringLiteral("http://127.0.0.2:%1%2").arg(m_other->port()).arg(path);
        // The exact text matters: a connection error or an HTTP status would mean that a request
        // had been tried.
        QCOMPARE(failureOf(saver.saveMessage(attachmentMessage(other, type, "photo.jpg"))),
                 QStringLiteral("Unsupported media URL"));
        QCOMPARE(requestsElsewhere(), 0);
        // A refused save must not leave an empty or partial file in the folder either.
        QVERIFY(QDir(m_downloads->path()).entryList(QDir::Files).isEmpty());
        // The same kind of message on the origin is saved.
        QCOMPARE(failureOf(saver.saveMessage(attachmentMessage(origin() + "/storage/v.m4a", type, "photo.jpg"))),
                 QStringLiteral("no failure"));
        QCOMPARE(QDir(m_downloads->path()).entryList(QDir::Files).size(), 1);
    }

    // A voice note is streamed by the player itself: only from the origin.
    void voiceNotePlaysOnlyFromTheOrigin()
    {
        auto player = std::make_unique<RecordingPlayer>();
        // The controller takes ownership of the player, so a plain pointer is kept to look at it.
        // It stays valid as long as "voice" lives, which is to the end of this test.
        RecordingPlayer *seen = player.get();
        VoicePlaybackController voice(std::move(player));
        // A refusal does not throw out of toggle(); it is reported through lastError().
        await(voice.toggle(7, elsewhere("/voice/v.m4a"), QStringLiteral("audio/mp4")));
        QCOMPARE(voice.lastError(), std::optional<QString>(QStringLiteral("Unsupported media URL")));
        QVERIFY(seen->plays.isEmpty());
        const QString own = origin() + "/voice/v.m4a";
        // A different message id, so this starts a new note and does not toggle the refused one.
        await(voice.toggle(8, own, QStringLiteral("audio/mp4")));
        // The player receives the URL unchanged and not the path of a cached file, which is why
        // the check has to come before the player is called.
        QCOMPARE(seen->plays, QStringList{own});
        // A successful start clears the error left by the refused note.
        QVERIFY(!voice.lastError());
    }
};

QTEST_MAIN(MediaOriginTest)
#include "test_media_origin.moc"
