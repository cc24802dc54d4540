/*
 * Checks that pictures are squeezed into a byte limit and a longest side, that an EXIF quarter
 * turn is applied to the pixels, and that junk input fails with a readable message; a last case
 * walks the asynchronous file helpers. The pictures are drawn in code and encoded in memory, so
 * the image cases need no fixture files. Most cases pass explicit limits to compressNow and look
 * at both the JPEG bytes and the reported quality or size. The chat and avatar wrappers are
 * awaited instead, and their failures arrive as AppError from the await.
 */
#include "support/test_env.h"

#include "net/api_exception.h"
#include "platform/local_files.h"
#include "utils/image_compress.h"

#include <QBuffer>
#include <QImageReader>
#include <QRandomGenerator>

namespace {
// QBuffer writes straight into `out`. The 90 sets the quality of a JPEG; PNG stays lossless
// whatever the number.
QByteArray encode(const QImage &image, const char *format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return out;
}

// A smooth picture that packs into few bytes, for cases where the byte limit should not matter.
// Each channel stays below 255: with w = 400 the last column gives 399 * 255 / 400 = 254.
QImage gradient(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
    return img;
}

// Random pixels hardly compress, which forces the compressor to lower quality and size. The fixed
// seed gives the same picture on every run, and the OR sets the alpha byte to opaque.
QImage noise(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, rng.generate() | 0xff000000u);
    return img;
}

// A JPEG with an EXIF block whose orientation tag says "turned a quarter".
QByteArray jpegWithOrientation(const QImage &image, quint16 orientation)
{
    QByteArray jpeg = encode(image, "JPEG");
    // Big-endian TIFF header, with the first directory at offset 8, right behind it. The lengths
    // are passed explicitly because the literals hold zero bytes, where a plain C string would
    // end.
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2);         // one entry
    tiff += QByteArray("\x01\x12\x00\x03", 4); // orientation, SHORT
    tiff += QByteArray("\x00\x00\x00\x01", 4); // count 1
    // A SHORT fills the first two bytes of the four-byte value field and the rest is padding, so
    // orientation 6 becomes 00 06 00 00.
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray("\x00\x00", 2);
    tiff += QByteArray("\x00\x00\x00\x00", 4); // no next IFD
    QByteArray app1 = QByteArray("Exif\x00\x00", 6) + tiff;
    // The length field counts its own two bytes but not the marker: 6 + 26 bytes of content give
    // 34, written as 00 22.
    const int len = app1.size() + 2;
    QByteArray segment("\xff\xe1", 2);
    segment += char(len >> 8);
    segment += char(len & 0xff);
    segment += app1;
    // The block goes right behind the two-byte start marker, and the rest of the encoded picture
    // follows unchanged.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Reads the stored width and height from the header. An orientation tag does not alter this size,
// so a picture that is merely tagged as turned still reports its unturned size.
QSize sizeOf(const QByteArray &jpeg)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.size();
}
} // namespace

class ImageCompressTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sideLimit_data()
    {
        QTest::addColumn<QSize>("input");
        QTest::addColumn<QSize>("expected");
        // The longer side comes down to 1600 and the other follows in proportion: 3000 * 1600 /
        // 4000 = 1200. A picture already within the limit is not enlarged.
        QTest::newRow("landscape") << QSize(4000, 3000) << QSize(1600, 1200);
        QTest::newRow("portrait") << QSize(3000, 4000) << QSize(1200, 1600);
        QTest::newRow("fits") << QSize(1000, 800) << QSize(1000, 800);
        QTest::newRow("square") << QSize(2000, 2000) << QSize(1600, 1600);
    }
    void sideLimit()
    {
        QFETCH(QSize, input);
        QFETCH(QSize, expected);
        const QByteArray png = encode(gradient(input.width(), input.height()), "PNG");
        const auto result = ImageCompress::compressNow(png, ImageCompress::kChatLimit, ImageCompress::kChatSide,
                                                       ImageCompress::kChatQuality);
        QVERIFY(result);
        QCOMPARE(sizeOf(result->jpeg), expected);
    }

    void smallImageFitsAtStartQuality()
    {
        const auto result = ImageCompress::compressNow(encode(gradient(300, 200), "PNG"), ImageCompress::kChatLimit,
                                                       ImageCompress::kChatSide, ImageCompress::kChatQuality);
        QVERIFY(result);
        QCOMPARE(result->quality, ImageCompress::kChatQuality);
        // The input was a PNG, so the JPEG start marker shows that even a small picture is
        // re-encoded.
        QVERIFY(result->jpeg.startsWith("\xff\xd8"));
    }

    void noiseShrinksToLimitOrFloor_data()
    {
        QTest::addColumn<qsizetype>("limit");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("startQuality");
        QTest::addColumn<int>("floorQuality");
        QTest::newRow("chat") << ImageCompress::kChatLimit << ImageCompress::kChatSide << ImageCompress::kChatQuality
                              << 30;
        QTest::newRow("avatar") << ImageCompress::kAvatarLimit << ImageCompress::kAvatarSide
                                << ImageCompress::kAvatarQuality << 32;
        // Noise cannot fit in 2000 bytes at these sizes, so this row is sure to reach the branch
        // where the compressor gives up.
        QTest::newRow("impossible limit")
            << qsizetype(2000) << ImageCompress::kChatSide << ImageCompress::kChatQuality << 30;
    }
    void noiseShrinksToLimitOrFloor()
    {
        QFETCH(qsizetype, limit);
        QFETCH(int, side);
        QFETCH(int, startQuality);
        QFETCH(int, floorQuality);
        const auto result = ImageCompress::compressNow(encode(noise(1800, 1200), "PNG"), limit, side, startQuality);
        QVERIFY(result);
        const int longer = std::max(result->size.width(), result->size.height());
        if (result->jpeg.size() > limit) {
            // Gave up: lowest quality and the longer side at or just below 420.
            QCOMPARE(result->quality, floorQuality);
            QVERIFY(longer <= 420);
            // 420 * 0.78 is 327.6, and one more is taken off for rounding. A picture that shrinks
            // in steps of 0.78 and stops at the first size not above 420 cannot land lower.
            QVERIFY(longer > 420 * 0.78 - 1);
        }
        QVERIFY(result->jpeg.size() <= limit || longer <= 420);
    }

    void exifOrientationApplied()
    {
        // Orientation 6 asks for a quarter turn, so 400x200 must come out as 200x400 in the stored
        // pixels, not just in a copied tag.
        const QByteArray jpeg = jpegWithOrientation(gradient(400, 200), 6);
        const QByteArray out = await(ImageCompress::compressForChat(jpeg));
        QCOMPARE(sizeOf(out), QSize(200, 400));
    }

    void unreadableBytes()
    {
        // Caught by hand because the text of the error is checked as well as its type.
        try {
            await(ImageCompress::compressForAvatar(QByteArray("definitely not an image")));
            QFAIL("expected a failure");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Could not read that image. Try JPG or PNG (screenshots work too)."));
        }
    }

    void localFiles()
    {
        TestEnv env;
        const QString dir = await(getTempDirPath());
        QVERIFY(!dir.isEmpty());
        const QString path = env.home() + "/a.bin";
        await(ioFileWriteBytes(path, QByteArray("abc")));
        QCOMPARE(await(ioFileLength(path)), qint64(3));
        // The path goes through a file URL and back, so this also covers turning a reference into
        // a local path.
        QCOMPARE(await(ioFileReadBytes(localPathFromReference(QUrl::fromLocalFile(path).toString()))),
                 QByteArray("abc"));
        await(ioFileCopy(path, env.home() + "/b.bin"));
        QVERIFY(await(ioFileExists(env.home() + "/b.bin")));
        await(ioFileDelete(env.home() + "/b.bin"));
        QVERIFY(!await(ioFileExists(env.home() + "/b.bin")));
        // Deleting a file that does not exist is no error; an exception here would fail the test.
        // Reading, measuring or writing to a missing place does throw, as the lines below expect.
        await(ioFileDelete(env.home() + "/never-there"));
        QVERIFY_THROWS_EXCEPTION(AppError, await(ioFileReadBytes(env.home() + "/missing")));
        QVERIFY_THROWS_EXCEPTION(AppError, await(ioFileLength(env.home() + "/missing")));
        QVERIFY_THROWS_EXCEPTION(AppError, await(ioFileWriteBytes(env.home() + "/no/such/dir/x", "x")));
    }
};

QTEST_MAIN(ImageCompressTest)
#include "test_image_compress.moc"
