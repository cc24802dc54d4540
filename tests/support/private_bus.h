#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private session bus for a test's own lifetime, with two connections on
// it: "yt-server" for the fake service and "yt-client" for the code under
// test, its socket in a folder of its own (a killed daemon leaves it
// behind). Nothing when the daemon is not installed (address() is empty).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    const QString &address() const { return m_address; }
    QDBusConnection server() const;
    QDBusConnection client() const;

    static constexpr const char *kServer = "yt-server";
    static constexpr const char *kClient = "yt-client";

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_address;
};
