/*
 * Turns profile links into open chats. A link comes from the command line or from another start of
 * the client through LinkHandOff, is reduced to a username by parseUsername(), and then either
 * opens at once or waits in a preference until sign-in. open() does the work: it searches the
 * user, starts the conversation and passes a ChatTarget to the opener, one link at a time. start()
 * has to run before arriving links are acted on, and again after setSource() changes the source.
 */
#include "links/deep_link_service.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/window_host.h"
#include "platform/link_hand_off.h"
#include "platform/preferences.h"
#include "net/api_exception.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QStringList>

#include <exception>

namespace {

// All in lower case, since clean() lowers a name before looking it up here.
const QStringList &reservedWords()
{
    static const QStringList words = {QStringLiteral("about"),    QStringLiteral("download"), QStringLiteral("contact"),
                                      QStringLiteral("terms"),    QStringLiteral("privacy"),  QStringLiteral("login"),
                                      QStringLiteral("register"), QStringLiteral("chat"),     QStringLiteral("admin"),
                                      QStringLiteral("apps"),     QStringLiteral("profile"),  QStringLiteral("api")};
    return words;
}

// Every segment of the path, empty ones included, each percent-decoded on
// its own so an encoded "/" stays inside its segment.
QStringList rawSegments(const QUrl &url)
{
    // The path stays encoded until it is split. In "user/a%2Fb" the name is then the single
    // segment "a/b", which clean() refuses, rather than "a".
    QString path = url.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return {};
    QStringList out;
    for (const QString &part : path.split(QLatin1Char('/')))
        out << QUrl::fromPercentEncoding(part.toUtf8());
    return out;
}

// Lets doubled and trailing slashes pass: "/u//bob/" reads as "u", "bob".
QStringList nonEmpty(const QStringList &segments)
{
    QStringList out;
    for (const QString &s : segments) {
        if (!s.isEmpty())
            out << s;
    }
    return out;
}

// Clears the busy flag however the open ends, unless it was handed back
// early (a later open may own the flag by then).
struct BusyGuard {
    bool &flag;
    bool held = true;
    void release()
    {
        // Only the first release clears the flag. Without this test the destructor would clear it
        // again after an early release and let a third open run beside the second.
        if (held)
            flag = false;
        held = false;
    }
    ~BusyGuard() { release(); }
};

// Whether a username of the service is the link's name. Only ASCII letters
// fold: QString::toLower() would turn a KELVIN SIGN into "k" and let
// lookalike names open someone else's chat.
bool sameUsername(const QString &candidate, const QString &wanted)
{
    if (candidate.size() != wanted.size())
        return false;
    for (qsizetype i = 0; i < candidate.size(); ++i) {
        const char16_t a = candidate.at(i).unicode();
        const char16_t b = wanted.at(i).unicode();
        // Two equal non-ASCII characters fail as well; a wanted name that went through clean() has
        // none.
        if (a > 0x7f || b > 0x7f)
            return false;
        const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c; };
        if (fold(a) != fold(b))
            return false;
    }
    return true;
}
} // namespace

AppLinkSource::AppLinkSource(QObject *parent) : QObject(parent)
{
    connect(&LinkHandOff::instance(), &LinkHandOff::lineReceived, this, &AppLinkSource::onHandedOver);
}

std::optional<QUrl> AppLinkSource::initialLink()
{
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2 || args.at(1).isEmpty()) {
        // A link that arrived before anyone listened is given out once and then forgotten.
        std::optional<QUrl> early = m_early;
        m_early.reset();
        return early;
    }
    return QUrl(args.at(1));
}

void AppLinkSource::onHandedOver(const QString &line)
{
    // Only profile links: the socket is no way to make the client do
    // anything else.
    const QUrl url(line, QUrl::StrictMode);
    // A line that is no profile link ends here, before the window is brought to the front.
    if (!DeepLinkService::parseUsername(url))
        return;
    Q_EMIT frontWanted();
    // Until start() connects to linkArrived, the link waits for initialLink(); a second early link
    // replaces the first.
    if (isSignalConnected(QMetaMethod::fromSignal(&AppLinkSource::linkArrived)))
        Q_EMIT linkArrived(url);
    else
        m_early = url;
}

DeepLinkService::DeepLinkService()
{
    // An empty source installs the default one, so m_source is set from the start.
    setSource({});
}

DeepLinkService::~DeepLinkService()
{
    // Both connections use the source as their context object, and someone else may share the
    // source. Its signals would otherwise still call lambdas that hold this service's pointer.
    QObject::disconnect(m_subscription);
    QObject::disconnect(m_front);
}

void DeepLinkService::setSource(std::shared_ptr<AppLinkSource> source)
{
    // The link connection is dropped and not made again here, while the window connection below is
    // renewed at once.
    QObject::disconnect(m_subscription);
    m_subscription = {};
    QObject::disconnect(m_front);
    m_source = source ? std::move(source) : std::make_shared<AppLinkSource>();
    m_front = QObject::connect(m_source.get(), &AppLinkSource::frontWanted, m_source.get(), [this] {
        // Tested when the signal comes, so the window may be set after the source.
        if (m_window)
            m_window->activate();
    });
}

QString DeepLinkService::webHost()
{
    return ApiConfig::webHost();
}

std::optional<QString> DeepLinkService::clean(const QString &text)
{
    // The steps build on each other: " @Bob_1 " is trimmed, loses one "@" and is lowered to
    // "bob_1", which fits the pattern. "@@bob" keeps an "@" and is refused.
    QString name = text.trimmed();
    if (name.startsWith(QLatin1Char('@')))
        name.remove(0, 1);
    name = name.toLower();
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{3,32}$"));
    if (!pattern.match(name).hasMatch())
        return std::nullopt;
    if (reservedWords().contains(name))
        return std::nullopt;
    return name;
}

std::optional<QString> DeepLinkService::parseUsername(const QUrl &url)
{
    return parseUsername(url, webHost());
}

std::optional<QString> DeepLinkService::parseUsername(const QUrl &url, const QString &webHost)
{
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    const QStringList raw = rawSegments(url);
    const QStringList segments = nonEmpty(raw);

    if (scheme == QLatin1String("yurntesk")) {
        if ((host == QLatin1String("user") || host == QLatin1String("u")) && !raw.isEmpty())
            return clean(raw.first());
        if (segments.size() >= 2
            && (segments.first() == QLatin1String("user") || segments.first() == QLatin1String("u")))
            return clean(segments.at(1));
        if (segments.size() == 1)
            return clean(segments.first());
        return std::nullopt;
    }
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
        const QString web = webHost.trimmed().toLower();
        if (web.isEmpty() || (host != web && host != QLatin1String("www.") + web))
            return std::nullopt;
        // "/bob" and "/u/bob" name a profile; a longer path such as "/bob/photos" does not.
        if (segments.size() == 1)
            return clean(segments.first());
        if (segments.size() == 2 && segments.first() == QLatin1String("u"))
            return clean(segments.at(1));
        return std::nullopt;
    }
    return std::nullopt;
}

QCoro::Task<void> DeepLinkService::start(QObject *navigatorKey, LinkSession session)
{
    m_navigatorKey = navigatorKey;
    m_session = session;
    // A second start() would otherwise leave two connections and handle each link twice.
    QObject::disconnect(m_subscription);
    // This copy keeps the source alive while the task is suspended, even if setSource() replaces
    // it.
    std::shared_ptr<AppLinkSource> source = m_source;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
    // being awaited.
    m_subscription = QObject::connect(source.get(), &AppLinkSource::linkArrived, source.get(),
                                      [this](const QUrl &url) { onUri(url); });
    try {
        const std::optional<QUrl> first = source->initialLink();
        if (first) {
            const QUrl url = *first;
            co_await onUri(url);
        }
    } catch (const std::exception &e) {
        qCDebug(lcPlatform) << "start-up link skipped:" << e.what();
    }
}

// The URL is taken by value because the signal's reference may be gone once the task suspends.
QCoro::Task<void> DeepLinkService::onUri(QUrl url)
{
    const std::optional<QString> username = parseUsername(url);
    if (!username)
        co_return;
    if (m_navigatorKey && m_session.isSignedIn()) {
        const LinkSession session = m_session;
        QObject *context = m_navigatorKey;
        const QString name = *username;
        co_await openUsername(context, session, name);
        co_return;
    }
    // There is room for one name, so a later link replaces an earlier one.
    // consumePendingIfAuthenticated() picks it up.
    Preferences::instance().setString(PrefKeys::pendingDeepUsername, *username);
}

QCoro::Task<void> DeepLinkService::consumePendingIfAuthenticated(QObject *context, LinkSession session)
{
    if (!session.isSignedIn())
        co_return;
    Preferences &prefs = Preferences::instance();
    const std::optional<QString> pending = prefs.getString(PrefKeys::pendingDeepUsername);
    if (!pending || pending->isEmpty())
        co_return;
    const QString name = *pending;
    // Kept until the chat opens, so a failed open is tried again at the next
    // sign-in; a newer link stored meanwhile is left alone.
    const auto settled = [name]() {
        Preferences &p = Preferences::instance();
        if (p.getString(PrefKeys::pendingDeepUsername) == std::optional<QString>(name))
            p.remove(PrefKeys::pendingDeepUsername);
    };
    // An open that is dropped as busy, or fails in the search or in starting the conversation,
    // does not call settled, so the name stays stored.
    co_await open(context, session, name, settled);
}

QCoro::Task<DeepLinkService::StartRole> DeepLinkService::handOffOrReceive()
{
    const QStringList args = QCoreApplication::arguments();
    const QString given = args.size() >= 2 ? args.at(1).trimmed() : QString();
    QString link;
    // A link too long for the socket is no profile link either.
    if (!given.isEmpty() && given.toUtf8().size() < LinkHandOff::kMaxLineBytes
        && parseUsername(QUrl(given, QUrl::StrictMode)))
        link = given;
    // Without a link this only asks whether another client runs.
    const LinkHandOff::Result result = co_await LinkHandOff::passToRunning(link);
    // Delivered with an empty link only shows that another client runs. A start without an
    // argument then still runs, while one with an unusable argument ends as invalidLink.
    if (result == LinkHandOff::Result::Delivered) {
        if (!link.isEmpty())
            co_return StartRole::handedOver;
        if (!given.isEmpty())
            co_return StartRole::invalidLink;
    }
    // Only the first client listens; one started beside a running client leaves the socket to it.
    if (result == LinkHandOff::Result::NoClient)
        LinkHandOff::instance().listen();
    co_return StartRole::run;
}

void DeepLinkService::notify(QObject *context, const QString &text) const
{
    if (context && m_notifier)
        m_notifier(context, text);
}

QCoro::Task<void> DeepLinkService::openUsername(QObject *context, LinkSession session, QString username)
{
    // The empty callback leaves a stored pending name untouched.
    co_await open(context, session, username, {});
}

QCoro::Task<void> DeepLinkService::open(QObject *contextObject, LinkSession session, QString username,
                                        std::function<void()> settled)
{
    if (m_busy)
        co_return; // one link at a time; this one is dropped
    m_busy = true;
    BusyGuard guard{m_busy};
    // The context and the chat service can be destroyed during the awaits below. QPointer then
    // turns null, which the later tests rely on.
    QPointer<QObject> context(contextObject);
    QPointer<ChatService> chat(session.chat);
    try {
        if (!chat)
            throw AppError(QStringLiteral("No chat service"));
        const QList<User> users = co_await chat->users().search(m_requests, username);
        std::optional<User> match;
        for (const User &u : users) {
            // The first exact name wins: for "bob", a result "Bob" matches and "bobby" does not.
            if (sameUsername(u.username().value_or(QString()), username)) {
                match = u;
                break;
            }
        }
        // A near match of the search is someone else: only the exact name counts.
        if (!match) {
            // An unknown user is a final answer, so a pending name is dropped and not tried at
            // each sign-in.
            if (settled)
                settled();
            notify(context, QStringLiteral("User @") + username + QStringLiteral(" not found"));
            co_return;
        }
        // Tested again because the search suspended in between.
        if (!chat)
            co_return;
        const qint64 matchedId = match->id();
        const Conversation conversation = co_await chat->conversationOps().startConversation(m_requests, matchedId);

        const std::optional<qint64> myId = session.userId();
        // Finding the other side needs the own id; without it the id from the search serves as
        // peerId.
        const std::optional<User> other = myId ? conversation.otherUser(*myId) : std::nullopt;
        // Leaves before settled, so a pending name waits for a later try.
        if (!m_opener)
            co_return; // no chat page to open yet
        ChatTarget target;
        target.conversationId = conversation.id();
        target.title = conversation.name();
        target.peerId = other ? other->id() : matchedId;
        target.isGroup = conversation.isGroup();
        target.isChannel = conversation.isChannel();
        // A room shows its own picture, a two-person chat that of the other user, if known.
        if (conversation.isRoom())
            target.avatarUrl = conversation.avatarUrl();
        else if (other)
            target.avatarUrl = other->avatarUrl();
        if (!conversation.isRoom() && myId) {
            target.peerOnline = conversation.peerIsOnline(*myId);
            target.peerLastSeen = conversation.peerLastSeen(*myId);
        }
        target.peerPremium = !conversation.isRoom() && other && other->premiumActive();
        // A copy, because m_opener may be replaced while the chat page is awaited, and a coroutine
        // lambda needs its closure alive until it ends.
        const ChatOpener opener = m_opener;
        if (settled)
            settled();
        // Handled: a later link opens its own chat over this one.
        guard.release();
        co_await opener(target);
    } catch (const std::exception &e) {
        qCDebug(lcPlatform) << "profile link not opened:" << errorText(e);
        // Errors from any step above end here, the opener's included. With the context gone,
        // notify() does nothing.
        notify(context, QStringLiteral("Could not open @") + username);
    }
}
