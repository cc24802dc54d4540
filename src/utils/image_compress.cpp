/*
 * Decodes a picture, shrinks it to a longest side and encodes it as JPEG, lowering the quality
 * first and the dimensions second while the result is over the limit. compressNow does all of this
 * on the calling thread; compressImage runs it through QtConcurrent and turns an undecodable
 * picture into an AppError. The chat and avatar calls only supply their presets.
 */
#include "utils/image_compress.h"

#include "platform/errors.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>

namespace {
// Scales by the longer side and keeps the proportions: 1000x2000 with side 1600 becomes 800x1600.
// It would enlarge a smaller image too, so callers check the size first.
QImage fitLongestSide(const QImage &image, int side)
{
    if (image.width() < image.height())
        return image.scaledToHeight(side, Qt::SmoothTransformation);
    return image.scaledToWidth(side, Qt::SmoothTransformation);
}

QByteArray encodeJpeg(const QImage &image, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    // JPEG has no alpha: flatten onto white rather than black.
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter p(&flat);
        p.drawImage(0, 0, image);
        p.end();
        writer.write(flat);
    } else {
        writer.write(image);
    }
    return out;
}
} // namespace

QString ImageCompress::unreadableMessage()
{
    return QStringLiteral("Could not read that image. Try JPG or PNG (screenshots work too).");
}

std::optional<ImageCompress::Result> ImageCompress::compressNow(const QByteArray &bytes, qsizetype limit,
                                                                int longestSide, int startQuality)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true); // EXIF orientation goes into the pixels
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;

    if (std::max(image.width(), image.height()) > longestSide)
        image = fitLongestSide(image, longestSide);

    // The first attempt uses the caller's quality as given, outside the clamp below, and is
    // returned at once when it fits.
    Result result;
    result.quality = startQuality;
    result.jpeg = encodeJpeg(image, startQuality);
    result.size = image.size();
    if (result.jpeg.size() <= limit)
        return result;

    // Steps down by 8 until the bytes fit or q is 32 or less: a start of 88 can end at 32, a start
    // of 78 at 30.
    int q = std::clamp(startQuality, 35, 92);
    result.jpeg = encodeJpeg(image, q);
    while (result.jpeg.size() > limit && q > 32) {
        q -= 8;
        result.jpeg = encodeJpeg(image, q);
    }
    // Quality stays where the loop above left it; now the sides shrink to 78% a pass. From 1600
    // that is 1248, 973, 759, 592, 462, 360, so the last pass may land below 420.
    while (result.jpeg.size() > limit && std::max(image.width(), image.height()) > 420) {
        const int side = int(std::lround(std::max(image.width(), image.height()) * 0.78));
        image = fitLongestSide(image, side);
        result.jpeg = encodeJpeg(image, q);
    }
    result.quality = q;
    result.size = image.size();
    return result;
}

QCoro::Task<QByteArray> ImageCompress::compressImage(QByteArray bytes, qsizetype limit, int longestSide,
                                                     int startQuality)
{
    // The lambda holds its own copies, so the worker depends on nothing in the caller. The missing
    // result becomes an exception only after the await, in the coroutine.
    auto future = QtConcurrent::run(
        [bytes, limit, longestSide, startQuality] { return compressNow(bytes, limit, longestSide, startQuality); });
    const auto result = co_await future;
    if (!result)
        throw AppError(unreadableMessage());
    co_return result->jpeg;
}

QCoro::Task<QByteArray> ImageCompress::compressForChat(QByteArray bytes)
{
    QByteArray out = co_await compressImage(std::move(bytes), kChatLimit, kChatSide, kChatQuality);
    co_return out;
}

QCoro::Task<QByteArray> ImageCompress::compressForAvatar(QByteArray bytes)
{
    QByteArray out = co_await compressImage(std::move(bytes), kAvatarLimit, kAvatarSide, kAvatarQuality);
    co_return out;
}
