/*
 * Asks the desktop portal for one file and returns the outcome from a coroutine. open() listens on
 * the request object it expects, sends OpenFile, waits until the portal takes the call and then
 * waits for the Response signal, which a Request object turns into a Qt signal. A portal that
 * leaves the bus ends that second wait through the same signal. The filter types and their stream
 * operators carry the image filter in the call's options, so they are registered before the
 * options are built.
 */
#include "platform/portal_file_chooser.h"

#include "platform/dbus_pending_call.h"
#include "platform/logging.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>

#include <QCoroSignal>

#include <memory>
#include <tuple>

namespace portal_chooser {
// One rule of a filter: 0 a glob pattern, 1 a MIME type.
struct FilterRule {
    uint kind = 0;
    QString pattern;
};
// A named group of rules, which travels as the D-Bus structure (sa(us)): the name, then an array
// of kind and pattern pairs.
struct Filter {
    QString name;
    QList<FilterRule> rules;
};

// Writes the rule as the structure (us). The field order is the wire format, so it must match the
// reading operator below.
QDBusArgument &operator<<(QDBusArgument &arg, const FilterRule &rule)
{
    arg.beginStructure();
    arg << rule.kind << rule.pattern;
    arg.endStructure();
    return arg;
}
// Registering a type with QtDBus takes a reader as well as a writer, so both operators are needed.
const QDBusArgument &operator>>(const QDBusArgument &arg, FilterRule &rule)
{
    arg.beginStructure();
    arg >> rule.kind >> rule.pattern;
    arg.endStructure();
    return arg;
}
QDBusArgument &operator<<(QDBusArgument &arg, const Filter &filter)
{
    arg.beginStructure();
    arg << filter.name << filter.rules;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, Filter &filter)
{
    arg.beginStructure();
    arg >> filter.name >> filter.rules;
    arg.endStructure();
    return arg;
}

// Carries the portal's answer for one request, or its going away, as a
// Qt signal the picking coroutine awaits.
class Request : public QObject {
    Q_OBJECT
public:
    // Lies outside the portal's own response codes, so a vanished service is not taken for a
    // cancelled dialog.
    static constexpr uint kGone = 1000;

public Q_SLOTS:
    void onResponse(uint code, const QVariantMap &results) { Q_EMIT answered(code, results); }
    void onGone() { Q_EMIT answered(kGone, {}); }

Q_SIGNALS:
    void answered(uint code, QVariantMap results);
};
} // namespace portal_chooser

Q_DECLARE_METATYPE(portal_chooser::FilterRule)
Q_DECLARE_METATYPE(portal_chooser::Filter)

namespace {
using namespace portal_chooser;

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kResponse = QStringLiteral("Response");
// Matched as text at run time: a change to the name or arguments of Request::onResponse must be
// repeated here, or the connection fails without a compile error.
const char *const kResponseSlot = SLOT(onResponse(uint, QVariantMap));
// The portal's answers: chosen, cancelled; anything else ended it otherwise.
constexpr uint kChosen = 0;

void registerTypes()
{
    // The static makes this run once. Inner types come before the lists and structures that hold
    // them, as QtDBus builds a signature from the types already registered.
    static const bool done = [] {
        qDBusRegisterMetaType<FilterRule>();
        qDBusRegisterMetaType<QList<FilterRule>>();
        qDBusRegisterMetaType<Filter>();
        qDBusRegisterMetaType<QList<Filter>>();
        return true;
    }();
    Q_UNUSED(done)
}

Filter imagesFilter()
{
    // Globs, which every chooser behind the portal reads; both cases, as a
    // desktop's own dialog matches them as written.
    Filter images{QStringLiteral("Images"), {}};
    for (const QString &suffix : FilePicker::imageSuffixes()) {
        // A suffix png gives the two rules *.png and *.PNG, both of kind 0.
        images.rules.append({0, QStringLiteral("*.") + suffix});
        images.rules.append({0, QStringLiteral("*.") + suffix.toUpper()});
    }
    return images;
}
} // namespace

PortalFileChooser::PortalFileChooser(QString connectionName, int callTimeoutMs)
    : m_connectionName(std::move(connectionName))
    , m_timeoutMs(callTimeoutMs)
{
}

QString PortalFileChooser::parentWindowName(const QWindow *window)
{
    if (window == nullptr || QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    // A window id of 60817415 becomes x11:3a00007.
    return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

QCoro::Task<PortalFileChooser::Answer> PortalFileChooser::open(Options options)
{
    registerTypes();
    QDBusConnection connection =
        m_connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(m_connectionName);
    // The members are read before the first co_await; what follows works on locals and the
    // coroutine's own copy of the options.
    const int timeoutMs = m_timeoutMs;
    if (!connection.isConnected())
        co_return Answer{};

    // The portal answers on a request object whose path it derives from our
    // name on the bus and a token of ours: listen there before asking, so
    // a quick answer is not missed.
    const QString token = QStringLiteral("yurntesk%1").arg(QRandomGenerator::global()->generate());
    // A bus name :1.42 loses its colon and has its dot replaced, giving 1_42, so the path ends in
    // /request/1_42/ and the token.
    QString sender = connection.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    auto request = std::make_unique<Request>();
    connection.connect(kService, handle, kRequest, kResponse, request.get(), kResponseSlot);
    // Once the portal has taken the request there is no time limit, since the user may take long
    // to choose. The watcher ends the wait if the service disappears meanwhile.
    QDBusServiceWatcher watcher(kService, connection, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, request.get(), &Request::onGone);

    QVariantMap chooserOptions;
    chooserOptions.insert(QStringLiteral("handle_token"), token);
    chooserOptions.insert(QStringLiteral("modal"), true);
    // One file at most is asked for, which is why the first URI of the answer is enough.
    chooserOptions.insert(QStringLiteral("multiple"), false);
    if (options.imagesOnly) {
        const Filter images = imagesFilter();
        chooserOptions.insert(QStringLiteral("filters"), QVariant::fromValue(QList<Filter>{images}));
        chooserOptions.insert(QStringLiteral("current_filter"), QVariant::fromValue(images));
    }
    if (!options.folder.isEmpty()) // a path as bytes, ending in a zero byte
        chooserOptions.insert(QStringLiteral("current_folder"), QFile::encodeName(options.folder).append('\0'));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kChooser, QStringLiteral("OpenFile"));
    call << parentWindowName(options.parent) << QStringLiteral("Open") << chooserOptions;
    // The timeout covers the portal's taking of the request, not the user's choice, which arrives
    // later as a signal.
    PendingCallAwaiter asked{connection.asyncCall(call, timeoutMs)};
    const QDBusMessage reply = co_await asked;
    // A timeout or a missing service comes back as an error message, so both end here as
    // unanswered and the caller can open its own dialog.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCDebug(lcPlatform) << "file chooser portal did not take the request:" << reply.errorName();
        connection.disconnect(kService, handle, kRequest, kResponse, request.get(), kResponseSlot);
        co_return Answer{};
    }
    // Portals older than the token rule name the request themselves.
    const QString given = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    // The listener moves to the path the portal gave, and handle is updated with it so that the
    // later disconnect names the connection actually in use.
    if (!given.isEmpty() && given != handle) {
        connection.disconnect(kService, handle, kRequest, kResponse, request.get(), kResponseSlot);
        handle = given;
        connection.connect(kService, handle, kRequest, kResponse, request.get(), kResponseSlot);
    }

    auto answer = qCoro(request.get(), &Request::answered);
    const std::tuple<uint, QVariantMap> response = co_await answer;
    connection.disconnect(kService, handle, kRequest, kResponse, request.get(), kResponseSlot);
    const uint code = std::get<0>(response);
    if (code == Request::kGone) {
        qCDebug(lcPlatform) << "file chooser portal went away";
        co_return Answer{};
    }
    // From here on the portal did show its chooser, so answered stays true even without a file;
    // otherwise a user who cancelled would get a second dialog.
    Answer out;
    out.answered = true;
    if (code != kChosen)
        co_return out;
    // A missing or empty uris entry becomes an empty URL, which is not a local file and so ends as
    // no choice.
    const QStringList uris = std::get<1>(response).value(QStringLiteral("uris")).toStringList();
    const QUrl chosen = uris.isEmpty() ? QUrl() : QUrl(uris.constFirst());
    if (!chosen.isLocalFile()) {
        // Sending reads the file from disk; a chooser never offers others.
        qCDebug(lcPlatform) << "file chooser portal gave no local file";
        co_return out;
    }
    PickedFile file;
    file.path = chosen.toLocalFile();
    file.name = QFileInfo(file.path).fileName();
    out.file = file;
    co_return out;
}

#include "portal_file_chooser.moc"
