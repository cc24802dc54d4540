/*
 * Starts a dbus-daemon on a socket in its own folder and reads the address it prints, which
 * server() and client() then connect to by name. Any failure on the way leaves the address empty.
 */
#include "support/private_bus.h"

#include <QStandardPaths>

PrivateBus::PrivateBus()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return;
    m_process.start(daemon,
                    {QStringLiteral("--session"), QStringLiteral("--nofork"),
                     QStringLiteral("--address=unix:dir=") + m_dir.path(), QStringLiteral("--print-address=1")});
    if (!m_process.waitForStarted(3000) || !m_process.waitForReadyRead(3000))
        return;
    m_address = QString::fromUtf8(m_process.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    // Qt keeps connections by name; one left behind would be handed to the next bus.
    QDBusConnection::disconnectFromBus(QString::fromLatin1(kClient));
    QDBusConnection::disconnectFromBus(QString::fromLatin1(kServer));
    m_process.kill();
    m_process.waitForFinished(3000);
}

QDBusConnection PrivateBus::server() const
{
    return QDBusConnection::connectToBus(m_address, QString::fromLatin1(kServer));
}

QDBusConnection PrivateBus::client() const
{
    return QDBusConnection::connectToBus(m_address, QString::fromLatin1(kClient));
}
