/*
 * Registers a URL scheme for the current user by running the system's reg tool, without touching
 * the registry directly. The entry point works out the tool's path and the executable's path, then
 * awaits the runs one by one. Errors end the registration quietly, so start-up does not depend on
 * it.
 */
#include "platform/windows_protocol.h"

#include "platform/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>

namespace {
const QString kClassKey = QStringLiteral("HKCU\\Software\\Classes\\yurntesk");
const QString kCommandKey = QStringLiteral("HKCU\\Software\\Classes\\yurntesk\\shell\\open\\command");
} // namespace

namespace WindowsProtocol {
QString commandText(const QString &executablePath)
{
    // A stray quote would end the quoted path early. For C:\My Apps\client.exe the result is
    // "C:\My Apps\client.exe" "%1"; the quotes keep a path with spaces one argument, and Windows
    // puts the link in place of %1.
    QString exe = executablePath;
    exe.remove(QLatin1Char('"'));
    return QLatin1Char('"') + exe + QStringLiteral("\" \"%1\"");
}

QString regToolPath(const QString &systemRoot)
{
    QString root = systemRoot.trimmed();
    if (root.isEmpty())
        root = QStringLiteral("C:\\Windows");
    // Avoids a doubled separator: "D:\Windows\" gives D:\Windows\System32\reg.exe.
    while (root.endsWith(QLatin1Char('\\')) || root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root + QStringLiteral("\\System32\\reg.exe");
}

QCoro::Task<void> registerWith(ProcessRunner &runner, QString regTool, QString executablePath)
{
    // /ve writes a key's default value and /v a named one. /f overwrites without asking; otherwise
    // a second start would meet reg's prompt about the existing value.
    const QList<QStringList> runs = {
        {QStringLiteral("add"), kClassKey, QStringLiteral("/ve"), QStringLiteral("/d"),
         QStringLiteral("URL:YurnTesk Protocol"), QStringLiteral("/f")},
        {QStringLiteral("add"), kClassKey, QStringLiteral("/v"), QStringLiteral("URL Protocol"), QStringLiteral("/d"),
         QString(), QStringLiteral("/f")},
        {QStringLiteral("add"), kCommandKey, QStringLiteral("/ve"), QStringLiteral("/d"), commandText(executablePath),
         QStringLiteral("/f")},
    };
    for (const QStringList &arguments : runs) {
        const ProcessRunner::Result result = co_await runner.run(regTool, arguments);
        if (!result.started) {
            qCDebug(lcPlatform) << "URL scheme not registered: the reg tool did not start";
            co_return;
        }
    }
}
} // namespace WindowsProtocol

QCoro::Task<void> registerYurnTeskWindowsProtocol()
{
#ifdef Q_OS_WIN
    try {
        const QString regTool = WindowsProtocol::regToolPath(qEnvironmentVariable("SystemRoot"));
        const QString exe = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        // Awaited inside the try, so exceptions from the runs are caught here too.
        co_await WindowsProtocol::registerWith(ProcessRunner::instance(), regTool, exe);
    } catch (...) {
        // Start-up goes on without the scheme.
    }
#else
    // Makes the body a coroutine on other systems, where it has no co_await.
    co_return;
#endif
}
