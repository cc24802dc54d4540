/*
 * Points the process's folders, preferences and API base at throwaway ones, then starts the local
 * service. It has to be made before the code under test reads any of them; the destructor clears
 * the base URL and the preferences pointer.
 */
#include "support/test_env.h"

#include "config/api_config.h"

#include <QStandardPaths>
#include <QTcpServer>

TestEnv::TestEnv()
{
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (m_home.path() + QStringLiteral("/cache")).toUtf8());
    qunsetenv("YURNTESK_API_BASE");
    QStandardPaths::setTestModeEnabled(true);
    Preferences::setInstance(&m_prefs);

    m_server = std::make_unique<DevService>();
    if (!m_server->start(0))
        qFatal("devserver did not start");
    ApiConfig::setBaseUrlOverride(m_server->apiBase());
}

TestEnv::~TestEnv()
{
    ApiConfig::setBaseUrlOverride({});
    Preferences::setInstance(nullptr);
}

// Lets the system pick a free port, then gives it back.
quint16 TestEnv::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
