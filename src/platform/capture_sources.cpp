/*
 * Turns the desktop's screens and, under X11, its titled windows into a list of sources with PNG
 * thumbnails, and converts between a source and the text id that names it. listDesktop grabs the
 * screens through Qt first, then asks the X server for the managed windows over a separate
 * connection that closes when that query ends. Ids are written by screenId and windowId and read
 * by parseId, so a change of form has to be made on both sides. An X query that yields nothing
 * gives an empty value, not an error, so a failed window query only makes the list shorter.
 */
#include "platform/capture_sources.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace CaptureSources {

namespace {

QByteArray thumbnailOf(const QPixmap &shot, QSize size)
{
    // A failed grab arrives as a null pixmap; the empty bytes then mean no picture, and the source
    // is still listed.
    if (shot.isNull() || size.isEmpty())
        return {};
    // The size is a box to fit into, not the exact result: a 1920x1080 shot with a 320x320 box
    // becomes 320x180.
    const QPixmap scaled = shot.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    scaled.save(&buffer, "PNG");
    return png;
}

struct XcbDeleter {
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    // The 1 means only if it exists: a name nobody has interned comes back as XCB_ATOM_NONE, for
    // which property() returns without asking the server.
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 1, uint16_t(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// maxWords counts units of four bytes, so 256 allows 1024 bytes of title and 4096 allows 4096
// window ids; longer values are cut there. A property stored with another type than the one asked
// for comes without value bytes and so ends up empty too.
QByteArray property(xcb_connection_t *c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t maxWords)
{
    if (prop == XCB_ATOM_NONE)
        return {};
    xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, w, prop, type, 0, maxWords);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                          &std::free);
    if (!reply || reply->type == XCB_ATOM_NONE)
        return {};
    const int len = xcb_get_property_value_length(reply.get());
    // Copies the bytes, because the reply they lie in is freed on return.
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())), len);
}

struct XWindow {
    quint32 id;
    QString name;
};

// The window manager's managed windows with a title, in its order.
QList<XWindow> managedWindows()
{
    QList<XWindow> out;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return out;
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display.constData(), nullptr));
    // xcb_connect reports a failure through the error state of a non-null connection, so the null
    // test alone would not catch it.
    if (!c || xcb_connection_has_error(c.get()))
        return out;
    const xcb_setup_t *setup = xcb_get_setup(c.get());
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    if (!it.rem)
        return out;
    const xcb_window_t root = it.data->root;
    const xcb_atom_t clientList = atom(c.get(), "_NET_CLIENT_LIST");
    const xcb_atom_t wmName = atom(c.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c.get(), "UTF8_STRING");
    const QByteArray ids = property(c.get(), root, clientList, XCB_ATOM_WINDOW, 4096);
    const auto *windows = reinterpret_cast<const xcb_window_t *>(ids.constData());
    // An empty property gives a count of 0, which skips the loop; bytes short of a whole id are
    // ignored.
    const int count = int(ids.size() / int(sizeof(xcb_window_t)));
    for (int i = 0; i < count; ++i) {
        QString name = QString::fromUtf8(property(c.get(), windows[i], wmName, utf8, 256));
        // Some clients set only the older WM_NAME. Its STRING type is Latin-1, so reading it as
        // UTF-8 would garble accented letters.
        if (name.isEmpty())
            name = QString::fromLatin1(property(c.get(), windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 256));
        name = name.trimmed();
        if (!name.isEmpty())
            out.append({windows[i], name});
    }
    return out;
}

} // namespace

// A 1920x1080 screen placed right of another of that size gives "screen:1920,0,1920,1080".
QString screenId(const QRect &area)
{
    return QStringLiteral("screen:%1,%2,%3,%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height());
}

QString windowId(quint32 xid)
{
    return QStringLiteral("window:%1").arg(xid);
}

std::optional<Target> parseId(const QString &id)
{
    Target t;
    if (id.startsWith(QLatin1String("screen:"))) {
        // Both prefixes are 7 characters long, here and for windows below.
        const QStringList parts = id.mid(7).split(QLatin1Char(','));
        if (parts.size() != 4)
            return std::nullopt;
        int v[4];
        for (int i = 0; i < 4; ++i) {
            bool ok = false;
            v[i] = parts[i].toInt(&ok);
            if (!ok)
                return std::nullopt;
        }
        // The order is x, y, width, height, as screenId writes it.
        if (v[2] <= 0 || v[3] <= 0 || v[0] < 0 || v[1] < 0)
            return std::nullopt;
        t.kind = CaptureSource::Kind::screen;
        t.area = QRect(v[0], v[1], v[2], v[3]);
        return t;
    }
    if (id.startsWith(QLatin1String("window:"))) {
        bool ok = false;
        const uint xid = id.mid(7).toUInt(&ok);
        // Zero is no window in X, and toUInt already fails on negative numbers and on values
        // beyond 32 bits.
        if (!ok || xid == 0)
            return std::nullopt;
        t.kind = CaptureSource::Kind::window;
        t.windowId = xid;
        return t;
    }
    return std::nullopt;
}

QList<CaptureSource> listDesktop(QSize thumbnailSize)
{
    QList<CaptureSource> out;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        QScreen *screen = screens[i];
        CaptureSource s;
        s.kind = CaptureSource::Kind::screen;
        s.id = screenId(screen->geometry());
        s.name = screens.size() == 1 ? QStringLiteral("Entire screen") : QStringLiteral("Screen %1").arg(i + 1);
        s.thumbnail = thumbnailOf(screen->grabWindow(0), thumbnailSize);
        out.append(s);
    }
    // Window listing and grabs speak X11; elsewhere only the screens show.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return out;
    QScreen *primary = QGuiApplication::primaryScreen();
    for (const XWindow &w : managedWindows()) {
        CaptureSource s;
        s.kind = CaptureSource::Kind::window;
        s.id = windowId(w.id);
        s.name = w.name;
        // Window grabs go through a screen object; with no primary screen the windows are still
        // listed, only without thumbnails.
        if (primary)
            s.thumbnail = thumbnailOf(primary->grabWindow(w.id), thumbnailSize);
        out.append(s);
    }
    return out;
}

} // namespace CaptureSources
