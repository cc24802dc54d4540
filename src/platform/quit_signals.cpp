#include "platform/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Written by the handler, read on the event loop: a handler may do little
// more than write a byte.
int g_wakeFds[2] = {-1, -1};

void onSignal(int sig)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wakeFds[0], &byte, 1);
    // A second one ends the process at once, should the quit hang.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
}
} // namespace

void quitOnTerminationSignals()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || g_wakeFds[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wakeFds) != 0)
        return;
    auto *notifier = new QSocketNotifier(qintptr(g_wakeFds[1]), QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char bytes[16];
        while (::read(g_wakeFds[1], bytes, sizeof bytes) > 0) {}
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}
