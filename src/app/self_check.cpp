/*
 * Runs four steps in turn (sign-in, call engine, browser, link handler) and folds their results
 * into one exit code. run() awaits a step before it starts the next, and a step that returns false
 * does not stop the later ones. Outcomes are printed through report(). The steps share no state;
 * only the bool carried through run() joins them.
 */
#include "app/self_check.h"

#include "config/api_config.h"
#include "platform/call_engine_module.h"
#include "platform/process_runner.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "platform/linux_protocol.h"
#include "widgets/in_app_browser.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include <QCoroSignal>

#include <chrono>
#include <cstdio>
#include <exception>

namespace SelfCheck {
namespace {
constexpr std::chrono::milliseconds kBrowserLimit{60000};

void report(bool held, const QString &step, const QString &detail)
{
    std::printf("self-check: %s %s%s%s\n", held ? "ok  " : "FAIL", qPrintable(step), detail.isEmpty() ? "" : ": ",
                qPrintable(detail));
    // Output to a pipe or file is buffered, so without the flush a later crash would lose the
    // lines already printed.
    std::fflush(stdout);
}

QCoro::Task<bool> signIn()
{
    const QString login = qEnvironmentVariable("YURNTESK_SELF_CHECK_LOGIN");
    const QString password = qEnvironmentVariable("YURNTESK_SELF_CHECK_PASSWORD");
    try {
        ApiClient api;
        AuthService auth(&api);
        const RequestScope requests;
        const AuthResult result = co_await auth.login(requests, login, password);
        const bool held = !result.token.isEmpty();
        report(held, QStringLiteral("sign-in"), result.user.username().value_or(QString()));
        co_return held;
    } catch (const std::exception &e) {
        report(false, QStringLiteral("sign-in"), QString::fromUtf8(e.what()));
        co_return false;
    }
}

QCoro::Task<bool> openBrowser()
{
    // Plain http to this computer is an address the browser may load.
    const QUrl page = QUrl(ApiConfig::baseUrl()).resolved(QUrl(QStringLiteral("/")));
    InAppBrowser browser(page, nullptr, nullptr);
    // Awaiting a signal that has already fired would last the full 60000 ms, so ready() is asked
    // first. The await also ends at the limit without the signal, which is why the state is read
    // again below.
    if (!browser.ready())
        co_await qCoro(&browser, &InAppBrowser::readyChanged, kBrowserLimit);
    const bool held = browser.ready() && !browser.error() && InAppBrowser::engineLoaded();
    report(held, QStringLiteral("browser plugin"), browser.error().value_or(QString()));
    co_return held;
}

QCoro::Task<bool> writeLinkHandler()
{
    const QString exe = QCoreApplication::applicationFilePath();
    const LinuxProtocol::Paths paths = LinuxProtocol::userPaths();
    co_await LinuxProtocol::registerWith(ProcessRunner::instance(), exe, paths);
    QFile entry(paths.applicationsDir + QLatin1Char('/') + QLatin1String(LinuxProtocol::kDesktopFileName));
    // An entry that cannot be opened fails the step, and so does one that differs from the
    // expected text in a single character.
    const bool held =
        entry.open(QIODevice::ReadOnly) && QString::fromUtf8(entry.readAll()) == LinuxProtocol::desktopEntryText(exe);
    report(held, QStringLiteral("link handler entry"), entry.fileName());
    co_return held;
}
} // namespace

bool requested(const QStringList &arguments)
{
    return arguments.contains(QLatin1String(kFlag));
}

QCoro::Task<int> run()
{
    bool held = co_await signIn();
    const bool engine = loadCallEngine() != nullptr;
    report(engine, QStringLiteral("call engine module"), QString());
    held = held && engine;
    // The co_await stands left of && so that the step runs even when held is already false.
    held = (co_await openBrowser()) && held;
    held = (co_await writeLinkHandler()) && held;
    co_return held ? 0 : 1;
}
} // namespace SelfCheck
