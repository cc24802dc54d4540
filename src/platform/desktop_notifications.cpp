/*
 * Talks to the notification server over D-Bus in coroutines that wait for each reply and report
 * failure as false. show finds out whether the server reads markup, escapes the body to match,
 * sends Notify and keeps the server's id, with which a later show replaces the notification and
 * cancel closes it. The object may be destroyed while a reply is awaited, so these coroutines hold
 * their own share of the alive flag and test it before they touch members again. A second
 * implementation only records its calls.
 */
#include "platform/desktop_notifications.h"

#include "platform/dbus_pending_call.h"
#include "platform/logging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppName = QStringLiteral("YurnTesk");

// Control characters can make a server drop the whole notification.
QString withoutControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Line breaks and tabs are control characters too and are let through by name; a carriage
        // return or a NUL is dropped.
        if (c == u'\n' || c == u'\t' || c.category() != QChar::Other_Control)
            out.append(c);
    }
    return out;
}

} // namespace

FreedesktopNotifications::FreedesktopNotifications(int callTimeoutMs, QString connectionName)
    : m_timeoutMs(callTimeoutMs)
    , m_connectionName(std::move(connectionName))
{
}

QDBusConnection FreedesktopNotifications::bus() const
{
    // A name only looks up a connection registered elsewhere; an unknown one gives a disconnected
    // object, which the callers catch with isConnected.
    return m_connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(m_connectionName);
}

FreedesktopNotifications::~FreedesktopNotifications()
{
    *m_alive = false;
}

QString FreedesktopNotifications::bodyText(const QString &text, bool serverReadsMarkup)
{
    const QString clean = withoutControls(text);
    if (!serverReadsMarkup)
        return clean;
    QString out;
    out.reserve(clean.size() + 16);
    // A single pass over the input, so an ampersand just written is not escaped again: R&D becomes
    // R&amp;D.
    for (const QChar c : clean) {
        if (c == u'&')
            out += QLatin1String("&amp;");
        else if (c == u'<')
            out += QLatin1String("&lt;");
        else if (c == u'>')
            out += QLatin1String("&gt;");
        else
            out.append(c);
    }
    return out;
}

QString FreedesktopNotifications::summaryText(const QString &title)
{
    return withoutControls(title);
}

// Only a real reply is remembered in m_readsMarkup. When the answer is unknown the result is true
// but nothing is stored, so the next show asks again.
QCoro::Task<bool> FreedesktopNotifications::serverReadsMarkup()
{
    if (m_readsMarkup)
        co_return *m_readsMarkup;
    QDBusConnection connection = bus();
    if (!connection.isConnected())
        co_return true;
    // Copied before the wait, since m_alive itself is gone if the object is destroyed meanwhile.
    auto alive = m_alive;
    const QDBusMessage msg =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    PendingCallAwaiter waiter{connection.asyncCall(msg, m_timeoutMs)};
    const QDBusMessage reply = co_await waiter;
    if (!*alive)
        co_return true;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return true; // not known: escaping is the safe side
    const bool markup = reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    m_readsMarkup = markup;
    co_return markup;
}

QCoro::Task<bool> FreedesktopNotifications::show(int id, QString title, QString text)
{
    QDBusConnection connection = bus();
    if (!connection.isConnected())
        co_return false;
    auto alive = m_alive;
    const bool markup = co_await serverReadsMarkup();
    if (!*alive)
        co_return false;

    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Zero asks for a new notification. The lookup comes after the first wait, so it sees an id
    // that another show stored in the meantime.
    const uint replaces = m_serverIds.value(id, 0);
    // Notify fixes this order: application, replaced id, icon, summary, body, actions, hints,
    // timeout, where -1 leaves the duration to the server. The C++ types form the call's
    // signature, so the id must stay unsigned and the timeout signed.
    msg << kAppName << replaces << QString() << summaryText(title) << bodyText(text, markup) << QStringList()
        << QVariantMap() << int(-1);
    PendingCallAwaiter waiter{connection.asyncCall(msg, m_timeoutMs)};
    const QDBusMessage reply = co_await waiter;
    if (!*alive)
        co_return false;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCDebug(lcPlatform) << "notification not shown:" << reply.errorName();
        co_return false;
    }
    m_serverIds.insert(id, reply.arguments().constFirst().toUInt());
    co_return true;
}

QCoro::Task<bool> FreedesktopNotifications::cancel(int id)
{
    const auto it = m_serverIds.constFind(id);
    if (it == m_serverIds.constEnd())
        co_return false; // nothing of ours is shown under this id
    // The id is copied out before remove makes the iterator invalid. The entry goes even if
    // closing then fails, so a second cancel returns false without asking the server.
    const uint serverId = *it;
    m_serverIds.remove(id);
    QDBusConnection connection = bus();
    if (!connection.isConnected())
        co_return false;
    auto alive = m_alive;
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    msg << serverId;
    PendingCallAwaiter waiter{connection.asyncCall(msg, m_timeoutMs)};
    const QDBusMessage reply = co_await waiter;
    if (!*alive)
        co_return false;
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<bool> RecordingNotifications::show(int id, QString title, QString text)
{
    if (m_failing)
        co_return false;
    m_shown.append(Shown{id, title, text});
    co_return true;
}

QCoro::Task<bool> RecordingNotifications::cancel(int id)
{
    if (m_failing)
        co_return false;
    m_cancelled.append(id);
    co_return true;
}
