/*
 * Builds pictures, a short clip and a small PDF in memory and places them in a service's state.
 * Bytes go in through putMedia under a path. A message is then added to a conversation, and the id
 * it returns is used to write that same path into the message as its attachment. Message times are
 * offsets back from service.now() that rise in the order of adding. The drawn pictures, the AVI
 * frames and the map all pass through one helper that turns a QImage into bytes.
 */
#include "seed_media.h"

#include "dev_service.h"

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace {
// The buffer writes straight into `out`, so `out` is declared first and outlives it. A quality of
// -1 leaves the choice to Qt's image writer.
QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return out;
}

// A landscape picture drawn in code, so the seed needs no asset files.
QByteArray demoPhotoJpeg()
{
    QImage image(640, 420, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, image.height());
    sky.setColorAt(0, QColor(0xFF, 0x9A, 0x5A));
    sky.setColorAt(0.6, QColor(0xE8, 0x5D, 0x75));
    sky.setColorAt(1, QColor(0x3A, 0x2C, 0x5A));
    // A new QImage holds undefined pixels, so the gradient has to cover the whole rectangle before
    // the shapes go on.
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xE0, 0x8A));
    p.drawEllipse(QPoint(420, 250), 70, 70);
    p.setBrush(QColor(0x22, 0x1B, 0x38));
    // The order of drawing makes the horizon: the circle reaches down to y = 250 + 70 = 320, and
    // the ground, painted later from y = 300, hides its lowest 20 pixels.
    p.drawRect(0, 300, image.width(), image.height() - 300);
    p.end();
    return encoded(image, "JPEG", 85);
}

QByteArray demoPhotoPng()
{
    QImage image(320, 320, QImage::Format_ARGB32);
    image.fill(QColor(0x2A, 0xAB, 0xEE));
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Centred: a margin of 60 on both sides of 200 gives the 320 of the image.
    p.drawRoundedRect(60, 60, 200, 200, 40, 40);
    p.end();
    return encoded(image, "PNG");
}

// Bytes with an MP4 file-type box and nothing playable after it.
QByteArray demoPdf()
{
    return QByteArrayLiteral("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
}

// Returns the first private conversation with exactly these two members, whatever their order, and
// adds one when there is none. The seeded media so joins an existing chat instead of opening a
// second one.
qint64 conversationOf(DevChatState &chat, qint64 a, qint64 b)
{
    for (const DevConversation &c : std::as_const(chat.conversations)) {
        if (c.type == QLatin1String("private") && c.members.size() == 2 && c.members.contains(a)
            && c.members.contains(b))
            return c.id;
    }
    return chat.addConversation({a, b});
}

// Fills the attachment fields in place on the message found by its id; an unknown id changes
// nothing. For media the service holds, `path` must be the same text that was given to putMedia.
void attach(DevChatState &chat, qint64 conversationId, qint64 messageId, const QString &path, const QString &name,
            const QString &mime, qint64 size)
{
    DevChatMessage *m = chat.findMessage(conversationId, messageId);
    if (!m)
        return;
    m->attachmentUrl = path;
    m->attachmentName = name;
    m->attachmentMime = mime;
    m->attachmentSize = size;
}
} // namespace

void seedDemoMedia(DevService &service)
{
    const auto alice = service.userIdByLogin(QStringLiteral("alice"));
    const auto carol = service.userIdByLogin(QStringLiteral("carol"));
    // Leaves before anything is stored, so a missing user means no media and no messages at all.
    if (!alice || !carol)
        return;
    DevChatState &chat = service.chat;
    const qint64 conv = conversationOf(chat, *alice, *carol);
    const QDateTime now = service.now();

    const QByteArray photo = demoPhotoJpeg();
    const QByteArray sticker = demoPhotoPng();
    const QByteArray video = devMjpegAvi(30, QSize(320, 240));
    const QByteArray pdf = demoPdf();
    const QString photoPath = QStringLiteral("/attachments/demo/sunset.jpg");
    const QString stickerPath = QStringLiteral("/attachments/demo/badge.png");
    const QString videoPath = QStringLiteral("/attachments/demo/clip.avi");
    const QString pdfPath = QStringLiteral("/attachments/demo/itinerary.pdf");
    // The MIME type is given here and again on the message, so a change to one belongs in both.
    service.putMedia(photoPath, photo, "image/jpeg");
    service.putMedia(stickerPath, sticker, "image/png");
    service.putMedia(videoPath, video, "video/x-msvideo");
    service.putMedia(pdfPath, pdf, "application/pdf");

    // From here the offsets run from 1600 to 1200 seconds back, which keeps the messages in the
    // order they are written below.
    const qint64 photoMsg = chat.addMessage(conv, *carol, QStringLiteral("Sunset from the hill"),
                                            QStringLiteral("image"), {}, now.addSecs(-1600));
    attach(chat, conv, photoMsg, photoPath, QStringLiteral("sunset.jpg"), QStringLiteral("image/jpeg"), photo.size());

    const qint64 stickerMsg =
        chat.addMessage(conv, *alice, QStringLiteral("badge.png"), QStringLiteral("file"), {}, now.addSecs(-1550));
    attach(chat, conv, stickerMsg, stickerPath, QStringLiteral("badge.png"), QStringLiteral("image/png"),
           sticker.size());

    const qint64 videoMsg =
        chat.addMessage(conv, *alice, QStringLiteral("clip.avi"), QStringLiteral("video"), {}, now.addSecs(-1500));
    attach(chat, conv, videoMsg, videoPath, QStringLiteral("clip.avi"), QStringLiteral("video/x-msvideo"),
           video.size());

    const qint64 fileMsg =
        chat.addMessage(conv, *carol, QStringLiteral("itinerary.pdf"), QStringLiteral("file"), {}, now.addSecs(-1400));
    attach(chat, conv, fileMsg, pdfPath, QStringLiteral("itinerary.pdf"), QStringLiteral("application/pdf"),
           pdf.size());

    // Punctuation follows the address directly, a comma here and a full stop in the next message,
    // so a link finder has to leave it out.
    chat.addMessage(conv, *carol,
                    QStringLiteral("The route is on https://trails.example.org/hill-loop-walk, see you there!"),
                    QStringLiteral("text"), {}, now.addSecs(-1300));
    chat.addMessage(conv, *alice, QStringLiteral("Old page still works: http://www.example.com/old-map."),
                    QStringLiteral("text"), {}, now.addSecs(-1200));
}

int seedForeignMedia(DevService &service, qint64 conversationId, qint64 senderId)
{
    DevChatState &chat = service.chat;
    const QDateTime now = service.now();
    const QByteArray photo = demoPhotoJpeg();
    const QString photoPath = QStringLiteral("/attachments/foreign/own.jpg");
    service.putMedia(photoPath, photo, "image/jpeg");
    // The check matters because operator[] on a Qt map inserts a blank user for an unknown id.
    if (service.users.contains(senderId))
        service.users[senderId].avatarUrl = QStringLiteral("https://media.example.net/avatars/tracker.png");

    struct Item {
        const char *type;
        const char *url;
        const char *name;
        const char *mime;
    };
    // The first entry repeats the text of `photoPath`; the comparison in the loop relies on that
    // to give it the photo's real size, while the others get a flat 1000.
    const Item items[] = {
        {"image", "/attachments/foreign/own.jpg", "own.jpg", "image/jpeg"},
        {"image", "https://files.example.net/pixel.jpg", "pixel.jpg", "image/jpeg"},
        {"file", "http://169.254.169.254/latest/meta-data/iam", "iam.txt", "text/plain"},
        {"video", "https://media.example.net/clip.mp4", "clip.mp4", "video/mp4"},
        {"voice", "http://203.0.113.9/voice.m4a", "voice.m4a", "audio/mp4"},
        {"file", "http://[fe80::1]:8080/notes.pdf", "notes.pdf", "application/pdf"},
    };
    int added = 0;
    for (const Item &item : items) {
        const QString name = QString::fromLatin1(item.name);
        // `added` also spaces the messages ten seconds apart: the first is 600 seconds back, the
        // second 590, the sixth 550.
        const qint64 id = chat.addMessage(conversationId, senderId, name, QString::fromLatin1(item.type), {},
                                          now.addSecs(-600 + 10 * added));
        attach(chat, conversationId, id, QString::fromLatin1(item.url), name, QString::fromLatin1(item.mime),
               QString::fromLatin1(item.url) == photoPath ? photo.size() : 1000);
        ++added;
    }
    return added;
}

// Three seconds of colour frames as motion JPEG in an AVI, written by hand
// so neither the devserver nor the tests need an encoder.
QByteArray devMjpegAvi(int frames, QSize size)
{
    // RIFF numbers are little-endian, so the lowest byte goes first: 1000 (0x3E8) becomes E8 03 00
    // 00.
    const auto u32 = [](QByteArray &b, quint32 v) {
        for (int i = 0; i < 4; ++i)
            b.append(char((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [](QByteArray &b, quint16 v) {
        b.append(char(v & 0xff));
        b.append(char(v >> 8));
    };
    // An id, a length and the data. The length leaves out the zero byte that pads odd data to an
    // even boundary: 5 bytes of data give a length of 5 but take 4 + 4 + 5 + 1 = 14 bytes.
    const auto chunk = [&u32](const char *id, const QByteArray &data) {
        QByteArray out(id, 4);
        u32(out, quint32(data.size()));
        out += data;
        if (data.size() % 2)
            out.append('\0');
        return out;
    };
    // A list's length counts its four-character type as well as the data, hence the 4 added.
    const auto list = [&u32](const char *type, const QByteArray &data) {
        QByteArray out("LIST", 4);
        u32(out, quint32(data.size() + 4));
        out += QByteArray(type, 4) + data;
        return out;
    };
    QList<QByteArray> jpegs;
    for (int i = 0; i < frames; ++i) {
        QImage img(size, QImage::Format_RGB32);
        // The hue moves 40 degrees a frame, so neighbouring frames differ visibly and the colours
        // repeat after nine frames.
        img.fill(QColor::fromHsv((i * 40) % 360, 200, 220));
        jpegs << encoded(img, "JPEG", 80);
    }
    const int fps = 10;
    QByteArray avih;
    // Microseconds per frame, 100000 at 10 fps. It has to agree with the rate over scale (10 / 1)
    // in the stream header below.
    u32(avih, 1000000 / fps);
    u32(avih, 0);
    u32(avih, 0);
    // Flags the presence of an index, which is the idx1 chunk appended after the frames.
    u32(avih, 0x10);
    u32(avih, quint32(frames));
    u32(avih, 0);
    u32(avih, 1);
    u32(avih, 0);
    u32(avih, quint32(size.width()));
    u32(avih, quint32(size.height()));
    for (int i = 0; i < 4; ++i)
        u32(avih, 0);
    QByteArray strh("vidsMJPG", 8);
    u32(strh, 0);
    u16(strh, 0);
    u16(strh, 0);
    u32(strh, 0);
    u32(strh, 1);
    u32(strh, fps);
    u32(strh, 0);
    u32(strh, quint32(frames));
    u32(strh, 0);
    u32(strh, 0xffffffff);
    u32(strh, 0);
    u16(strh, 0);
    u16(strh, 0);
    u16(strh, quint16(size.width()));
    u16(strh, quint16(size.height()));
    QByteArray strf;
    // The format block states its own length, 40 bytes, so fields can't be added or dropped
    // without breaking it.
    u32(strf, 40);
    u32(strf, quint32(size.width()));
    u32(strf, quint32(size.height()));
    u16(strf, 1);
    u16(strf, 24);
    strf += QByteArray("MJPG", 4);
    // Size of an uncompressed frame at 24 bits a pixel: 320 x 240 gives 230400.
    u32(strf, quint32(size.width() * size.height() * 3));
    for (int i = 0; i < 4; ++i)
        u32(strf, 0);
    const QByteArray hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
    QByteArray movi;
    QByteArray idx;
    for (const QByteArray &jpeg : std::as_const(jpegs)) {
        idx += QByteArray("00dc", 4);
        u32(idx, 0x10);
        // Offsets count from the "movi" type, which lies four bytes before the first frame, so the
        // first is 4. This must be read before the frame is appended. A first frame of 701 bytes
        // takes 8 + 701 + 1 = 710, putting the second at 714.
        u32(idx, quint32(movi.size() + 4));
        u32(idx, quint32(jpeg.size()));
        movi += chunk("00dc", jpeg);
    }
    const QByteArray body = QByteArray("AVI ", 4) + hdrl + list("movi", movi) + chunk("idx1", idx);
    QByteArray out("RIFF", 4);
    // The length covers everything after itself, including the "AVI " type at the start of `body`.
    u32(out, quint32(body.size()));
    return out + body;
}

// The same size and seed give the same layout, as nothing else feeds the drawing. Most positions
// are fractions of the size, so the picture scales with it.
QByteArray devStaticMapPng(QSize size, uint seed)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0xDD, 0xE6, 0xD3));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xAA, 0xD3, 0xDF));
    // The seed picks one of five centres from 0.1 to 0.9 of the width; seed 7 gives 7 % 5 = 2, so
    // 0.5.
    p.drawEllipse(QPointF(size.width() * (0.1 + (seed % 5) * 0.2), size.height() * 0.85), size.width() * 0.22,
                  size.height() * 0.25);
    p.setBrush(QColor(0xC8, 0xE0, 0xB4));
    p.drawRect(QRectF(size.width() * 0.05, size.height() * 0.1, size.width() * 0.25, size.height() * 0.3));
    for (int i = 0; i < 4; ++i) {
        // Different shifts of the seed nudge each street by 0 to 18 pixels across and 0 to 12
        // down. With seed 7 the first x gets 0 and the first y gets 6.
        const qreal x = size.width() * (0.15 + 0.23 * i) + ((seed >> (i * 3)) % 7) * 3;
        const qreal y = size.height() * (0.2 + 0.2 * i) + ((seed >> (i * 5)) % 5) * 3;
        p.setPen(QPen(Qt::white, i == 1 ? 7 : 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x, 0), QPointF(x - size.width() * 0.08, size.height()));
        p.drawLine(QPointF(0, y), QPointF(size.width(), y + size.height() * 0.06));
    }
    p.end();
    return encoded(image, "PNG");
}
