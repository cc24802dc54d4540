/*
 * Checks what an avatar shows: initials on a colour when it has no picture, and otherwise a
 * picture fetched through the media cache, cropped and scaled to its radius. The tests share one
 * server and one cache folder, made in initTestCase, so those that count downloads use paths of
 * their own and clear the request log first. Loading is asynchronous, which is why results are
 * awaited with QTRY_VERIFY, while a fixed wait gives an unwanted load time to show itself. Only
 * the in-memory pixmap cache is emptied between tests; downloaded files stay.
 */
#include "support/fixtures.h"
#include "support/test_env.h"

#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "widgets/user_avatar.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPixmapCache>

#include <limits>

namespace {
// Not square: the avatar crops it.
const QSize kPictureSize(80, 40);
} // namespace

class TestUserAvatar : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestEnv> m_env;
    std::unique_ptr<QTemporaryDir> m_dir;

    // Give the path without a query. The "t" parameter is dropped before the download, so requests
    // for "?t=1" and "?t=2" count under the same path.
    int hits(const QString &path) const { return int(m_env->server().http().requestsTo("GET", path).size()); }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<TestEnv>();
        m_dir = std::make_unique<QTemporaryDir>();
        testMediaCache()->setFolder(m_dir->path());
    }

    void cleanupTestCase()
    {
        // The media cache is shared and outlives this class, so it has to let go of the temporary
        // folder before that is deleted.
        testMediaCache()->setFolder({});
        m_env.reset();
    }

    // Runs before each test and each data row. QPixmapCache is global to the program, and a
    // picture decoded earlier could otherwise be shown without reading a file or asking the
    // server.
    void init() { QPixmapCache::clear(); }

    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two words") << "Ann Lee"
                                   << "AL";
        QTest::newRow("one word with blanks around") << "  ann  "
                                                     << "A";
        QTest::newRow("three words use first and last") << "Ann Marie Lee"
                                                        << "AL";
        QTest::newRow("empty") << ""
                               << "?";
        QTest::newRow("blank") << " \t \n"
                               << "?";
        QTest::newRow("runs of mixed white space") << "bob \t\n  smith"
                                                   << "BS";
        QTest::newRow("non-latin") << QString::fromUtf8("émile zola") << QString::fromUtf8("ÉZ");
        // The emoji takes two UTF-16 units. Taking only the first QChar of the word would leave
        // half a character.
        QTest::newRow("surrogate pair kept whole") << QString::fromUtf8("😀 x") << QString::fromUtf8("😀X");
    }
    void initials()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(avatar::initials(name), expected);
    }

    void colour_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("3") << qint64(3) << "#54b3eb";
        QTest::newRow("-3 uses the magnitude") << qint64(-3) << "#54b3eb";
        // The colour repeats every eight ids, by magnitude: 8 gives the colour of 0, and -9 that
        // of 1, since 9 mod 8 = 1.
        QTest::newRow("8 wraps") << qint64(8) << "#2aabee";
        QTest::newRow("0") << qint64(0) << "#2aabee";
        QTest::newRow("7") << qint64(7) << "#29b6f6";
        QTest::newRow("-9") << qint64(-9) << "#3390ec";
        // The magnitude, 2^63, does not fit in a qint64, so a plain absolute value would overflow.
        // It is a multiple of 8 and so shares the colour of 0.
        QTest::newRow("most negative id") << std::numeric_limits<qint64>::min() << "#2aabee";
    }
    void colour()
    {
        QFETCH(qint64, id);
        QFETCH(QString, expected);
        QCOMPARE(AppTheme::avatarColor(id).name(), expected);
    }

    void urlAndKey()
    {
        const QString origin = m_env->server().origin();
        const QString a = avatar::resolvedUrl(QStringLiteral("/avatars/u.png?t=1"));
        const QString b = avatar::resolvedUrl(QStringLiteral("/avatars/u.png?t=2"));
        QCOMPARE(a, origin + QStringLiteral("/avatars/u.png"));
        QCOMPARE(a, b);
        // Other parameters stay in the URL but never in the key.
        const QString sized = avatar::resolvedUrl(QStringLiteral("/avatars/u.png?size=2&t=3"));
        QCOMPARE(sized, origin + QStringLiteral("/avatars/u.png?size=2"));
        // The key has no query at all, so eviction and lookup agree whatever parameters the URL
        // carries.
        QCOMPARE(avatar::cacheKey(sized, 5), origin + QStringLiteral("/avatars/u.png"));
        // Without a URL the user id makes the key, so users without a picture do not share one.
        QCOMPARE(avatar::cacheKey(avatar::resolvedUrl(QString()), 42), QStringLiteral("avatar-42"));
        QVERIFY(avatar::resolvedUrl(QStringLiteral("   ")).isEmpty());
    }

    void decodeWidth_data()
    {
        QTest::addColumn<qreal>("radius");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<int>("expected");
        // The width is the diameter in device pixels, 2 * 22 * 1.5 = 66, held between 48 and 512.
        // So 13 at 1 gives 26 and is raised to 48, and 200 at 2 gives 800 and is cut to 512.
        QTest::newRow("22 at 1.5") << 22.0 << 1.5 << 66;
        QTest::newRow("13 at 1 hits the floor") << 13.0 << 1.0 << 48;
        QTest::newRow("200 at 2 hits the ceiling") << 200.0 << 2.0 << 512;
        QTest::newRow("24 at 2") << 24.0 << 2.0 << 96;
        // 2 * 24.3 * 1.25 = 60.75, which cutting off the fraction would turn into 60.
        QTest::newRow("rounds to nearest") << 24.3 << 1.25 << 61;
    }
    void decodeWidth()
    {
        QFETCH(qreal, radius);
        QFETCH(qreal, ratio);
        QFETCH(int, expected);
        QCOMPARE(avatar::decodeWidth(radius, ratio), expected);
    }

    void fallbackWithoutPicture()
    {
        m_env->server().http().clearRequests();
        UserAvatar av(QStringLiteral("Ann Lee"), 3, QString(), 24);
        av.setMediaSource(testMediaCache());
        av.show();
        // Gives an unwanted request time to reach the server before the log is checked.
        QTest::qWait(20);
        QVERIFY(!av.showsImage());
        QVERIFY(!av.loadFailed());
        QCOMPARE(av.size(), QSize(48, 48));
        QVERIFY(m_env->server().http().requests().isEmpty());
        // The fallback is the avatar colour with the initials on it.
        const QImage shot = av.grab().toImage();
        // The point is centred across and near the top, clear of the initials, so it has the plain
        // background colour, the one colour_data lists for id 3.
        QCOMPARE(QColor(shot.pixel(24, 8)).name(), QStringLiteral("#54b3eb"));
    }

    void pictureShownOnceCachedAndShared()
    {
        const QString path = QStringLiteral("/avatars/red.png");
        m_env->server().putMedia(path, pngOf(Qt::red, kPictureSize), "image/png");
        m_env->server().http().clearRequests();

        UserAvatar first(QStringLiteral("Ann"), 1, path + QStringLiteral("?t=1"), 24);
        first.setMediaSource(testMediaCache());
        first.show();
        // Holds because no event has been processed since the source was set, so the load cannot
        // have finished yet.
        QVERIFY(!first.showsImage()); // fallback while loading
        QTRY_VERIFY(first.showsImage());
        // The 80 by 40 picture became a square of twice the radius, 2 * 24 = 48, cropped and not
        // squeezed.
        QCOMPARE(first.image().size(), QSize(48, 48));
        QCOMPARE(QColor(first.image().toImage().pixel(24, 24)).name(), QStringLiteral("#ff0000"));

        // Another "t" is the same picture: no second download.
        UserAvatar second(QStringLiteral("Ann"), 1, path + QStringLiteral("?t=2"), 24);
        second.setMediaSource(testMediaCache());
        QTRY_VERIFY(second.showsImage());
        QCOMPARE(hits(path), 1);

        // A larger avatar decodes the cached file again, still without the network.
        UserAvatar big(QStringLiteral("Ann"), 1, path, 52);
        big.setMediaSource(testMediaCache());
        QTRY_VERIFY(big.showsImage());
        // 2 * 52 = 104: the 48 pixel version made for the small avatars is not stretched, and the
        // file on disk serves as the source again.
        QCOMPARE(big.image().size(), QSize(104, 104));
        QCOMPARE(hits(path), 1);
    }

    void failedLoadIsNotRetried_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("servePicture");
        // The two rows fail at different stages: this one at the download, the next one at
        // decoding, after a successful reply labelled as a PNG.
        QTest::newRow("not found") << "/avatars/missing.png" << false;
        QTest::newRow("not an image") << "/avatars/garbage.png" << true;
    }
    void failedLoadIsNotRetried()
    {
        QFETCH(QString, path);
        QFETCH(bool, servePicture);
        if (servePicture)
            m_env->server().putMedia(path, QByteArray("definitely not a picture"), "image/png");
        m_env->server().http().clearRequests();

        UserAvatar av(QStringLiteral("Bo"), 2, path, 24);
        av.setMediaSource(testMediaCache());
        // Attached after the load was started, yet it misses nothing, as the outcome arrives only
        // once events are processed. Exactly one signal is expected for the failure.
        QSignalSpy changed(&av, &UserAvatar::imageStateChanged);
        QTRY_VERIFY(av.loadFailed());
        QVERIFY(!av.showsImage());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(hits(path), 1);

        // Neither the same URL nor a new radius may start another try, though the radius changes
        // the size to decode. Otherwise each repeated update of a user would ask for the broken
        // picture again.
        av.setAvatarUrl(path);
        av.setRadius(30);
        QTest::qWait(50);
        QVERIFY(av.loadFailed());
        QCOMPARE(hits(path), 1);

        // A new URL clears the failure and is tried.
        const QString good = QStringLiteral("/avatars/good-after-fail.png");
        m_env->server().putMedia(good, pngOf(Qt::blue, kPictureSize), "image/png");
        av.setAvatarUrl(good);
        // The failure is cleared as soon as the URL changes, before the new picture has arrived.
        QVERIFY(!av.loadFailed());
        QTRY_VERIFY(av.showsImage());
    }

    void staleLoadDoesNotOverwriteNewUrl()
    {
        DevResponse slow = DevResponse::bytes(pngOf(Qt::green, kPictureSize), "image/png");
        // Sent in pieces of 64 bytes, 30 ms apart, so that the second picture can overtake this
        // one.
        slow.chunkSize = 64;
        slow.chunkDelayMs = 30;
        m_env->server().media.insert(QStringLiteral("/avatars/slow.png"), slow);
        m_env->server().putMedia(QStringLiteral("/avatars/fast.png"), pngOf(Qt::blue, kPictureSize), "image/png");

        UserAvatar av(QStringLiteral("Cy"), 3, QStringLiteral("/avatars/slow.png"), 24);
        av.setMediaSource(testMediaCache());
        av.setAvatarUrl(QStringLiteral("/avatars/fast.png"));
        QTRY_VERIFY(av.showsImage());
        // Without this wait the test could end before the late green picture had its chance to
        // replace the blue one. 600 ms cover 20 pauses, or about 1280 bytes.
        QTest::qWait(600); // the slow download ends meanwhile
        QCOMPARE(QColor(av.image().toImage().pixel(24, 24)).name(), QStringLiteral("#0000ff"));
    }

    void evictForcesNewDownload()
    {
        const QString path = QStringLiteral("/avatars/evict.png");
        m_env->server().putMedia(path, pngOf(Qt::red, kPictureSize), "image/png");
        m_env->server().http().clearRequests();
        {
            UserAvatar av(QStringLiteral("Di"), 4, path + QStringLiteral("?t=1"), 24);
            av.setMediaSource(testMediaCache());
            QTRY_VERIFY(av.showsImage());
        }
        m_env->server().putMedia(path, pngOf(Qt::blue, kPictureSize), "image/png");
        // The first avatar was loaded with "?t=1", but both forms lead to the same key. The stored
        // file and the decoded pixmap both have to go, or the next avatar would still be red.
        evictAvatarCache(*testMediaCache(), path + QStringLiteral("?t=2"));

        UserAvatar again(QStringLiteral("Di"), 4, path + QStringLiteral("?t=2"), 24);
        again.setMediaSource(testMediaCache());
        QTRY_VERIFY(again.showsImage());
        // One download before the eviction and one after it.
        QCOMPARE(hits(path), 2);
        QCOMPARE(QColor(again.image().toImage().pixel(24, 24)).name(), QStringLiteral("#0000ff"));
    }

    // A peer controls its avatar URL: one naming a file on this machine must
    // neither show that file nor let eviction delete it.
    void localReferencesAreNeverRead_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::newRow("file URL") << "file://";
        QTest::newRow("absolute path") << "";
        QTest::newRow("localfile scheme") << "localfile:";
        QTest::newRow("absolute path with a t parameter") << "?t=5";
    }
    void localReferencesAreNeverRead()
    {
        QFETCH(QString, prefix);
        // A real picture that would decode, so showing it would turn the avatar red; a broken file
        // would prove nothing.
        const QString file = m_dir->filePath(QStringLiteral("private-picture.png"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pngOf(Qt::red, kPictureSize));
        out.close();
        // The row that starts with '?' is put after the path, the others before it.
        const QString reference = prefix.startsWith(QLatin1Char('?')) ? file + prefix : prefix + file;
        m_env->server().http().clearRequests();

        QVERIFY(avatar::resolvedUrl(reference).isEmpty());
        UserAvatar av(QStringLiteral("Ed"), 5, reference, 24);
        av.setMediaSource(testMediaCache());
        av.show();
        QTest::qWait(50);
        QVERIFY(!av.showsImage());
        QVERIFY(m_env->server().http().requests().isEmpty());
        const QImage shot = av.grab().toImage();
        // The background of id 5 is still there, so the avatar fell back to initials instead of
        // drawing the file.
        QCOMPARE(QColor(shot.pixel(24, 8)).name(), AppTheme::avatarColor(5).name());

        evictAvatarCache(*testMediaCache(), reference);
        evictAvatarCache(*testMediaCache(), QString()); // nothing to do, no failure
        // Checked after both evictions, so neither the local reference nor the empty one removed
        // the file.
        QVERIFY(QFile::exists(file));
    }
};

// Widgets and pixmaps need a full QApplication, which this macro creates.
QTEST_MAIN(TestUserAvatar)
#include "test_user_avatar.moc"
