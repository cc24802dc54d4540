#include "dev_service.h"
#include "seed_media.h"

#include <QRegularExpression>

// Media lives on the origin, outside /api, and needs no token: the client
// fetches it with plain GETs.

namespace {
const char *const kMediaRoots[] = {"/attachments", "/storage", "/avatars", "/group-avatars"};
constexpr int kMaxDepth = 5;

// A small valid PNG (1 x 1, opaque red) for avatars and seeded photos.
QByteArray tinyPng()
{
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
}

QByteArray patternBytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 31 + 7) & 0xff);
    return out;
}
// A static map picture: "size" is "WxH" (each 1 to 640, else 280 x 160);
// its streets follow from "center", so each place gets its own picture.
QByteArray staticMapPng(const DevRequest &req)
{
    QSize size(280, 160);
    static const QRegularExpression wxh(QStringLiteral("^(\\d{1,3})x(\\d{1,3})$"));
    const QRegularExpressionMatch m = wxh.match(req.queryValue(QStringLiteral("size")));
    if (m.hasMatch()) {
        const int w = m.captured(1).toInt();
        const int h = m.captured(2).toInt();
        if (w >= 1 && w <= 640 && h >= 1 && h <= 640)
            size = QSize(w, h);
    }
    return devStaticMapPng(size, qHash(req.queryValue(QStringLiteral("center"))));
}
} // namespace

void DevService::putMedia(const QString &path, const QByteArray &bytes, const QByteArray &contentType)
{
    media.insert(path, DevResponse::bytes(bytes, contentType));
}

void DevService::registerMediaRoutes()
{
    for (const char *root : kMediaRoots) {
        QString pattern = QString::fromLatin1(root);
        for (int depth = 1; depth <= kMaxDepth; ++depth) {
            pattern += QStringLiteral("/{") + QChar(u'a' + depth) + QLatin1Char('}');
            m_http.route("GET", pattern, [this](DevRequest &req) -> DevResponse {
                const auto it = media.constFind(req.path);
                if (it == media.constEnd())
                    return DevResponse::error(404, QStringLiteral("Not found"));
                return *it;
            });
        }
    }

    // The static map service of location bubbles.
    m_http.route("GET", QStringLiteral("/staticmap.php"),
                 [](DevRequest &req) { return DevResponse::bytes(staticMapPng(req), "image/png"); });

    // Seeded media the demo and tests can count on.
    putMedia(QStringLiteral("/storage/demo/photo.png"), tinyPng(), "image/png");
    putMedia(QStringLiteral("/avatars/demo.png"), tinyPng(), "image/png");
    putMedia(QStringLiteral("/group-avatars/demo.png"), tinyPng(), "image/png");
    putMedia(QStringLiteral("/attachments/demo/report.pdf"), "%PDF-1.4\n% demo\n%%EOF\n", "application/pdf");

    DevResponse slow = DevResponse::bytes(patternBytes(64 * 1024), "video/mp4");
    slow.chunkSize = 4096;
    slow.chunkDelayMs = 15;
    media.insert(QStringLiteral("/attachments/demo/slow.mp4"), slow);

    DevResponse noLength = DevResponse::bytes(patternBytes(20000), "application/octet-stream");
    noLength.omitLength = true;
    media.insert(QStringLiteral("/attachments/demo/no-length.bin"), noLength);

    media.insert(QStringLiteral("/attachments/demo/gone.jpg"), DevResponse::error(404, QStringLiteral("Not found")));

    media.insert(
        QStringLiteral("/attachments/demo/page.jpg"),
        DevResponse::bytes("<!doctype html><html><body>Sign in to continue</body></html>", "text/html; charset=utf-8"));
}
