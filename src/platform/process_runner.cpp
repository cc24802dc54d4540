/*
 * Runs a program without blocking the event loop and collects its exit code and standard output.
 * run() starts a QProcess and suspends on a shared state that is settled by the program's end, a
 * failed start or the time limit; on resuming it works out from the process itself which of these
 * happened.
 */
#include "platform/process_runner.h"

#include "platform/logging.h"
#include "platform/one_shot_waiter.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace {
ProcessRunner *g_override = nullptr;

struct RunState : OneShotState {
    // Tells a failed start from a normal end, since the process is not running in either case.
    bool failedToStart = false;
};
} // namespace

ProcessRunner &ProcessRunner::instance()
{
    static DesktopProcessRunner desktop;
    return g_override ? *g_override : desktop;
}

void ProcessRunner::setInstance(ProcessRunner *runner)
{
    g_override = runner;
}

QCoro::Task<ProcessRunner::Result> DesktopProcessRunner::run(QString program, QStringList arguments, int limitMs)
{
    Result out;
    // Owned here until it has ended; a process killed at its limit deletes
    // itself once it is gone.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    // A program that reads its input sees the end of it at once instead of waiting for text.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto state = std::make_shared<RunState>();
    QObject::connect(process, &QProcess::finished, process, [state]() { state->settle(); });
    QObject::connect(process, &QProcess::errorOccurred, process, [state](QProcess::ProcessError e) {
        // QProcess sends no finished signal after a failed start, so this must settle the wait.
        // Other errors are left to finished or the limit.
        if (e == QProcess::FailedToStart) {
            state->failedToStart = true;
            state->settle();
        }
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [state]() { state->settle(); });
    limit.start(limitMs > 0 ? limitMs : kDefaultLimitMs);
    process->start();
    OneShotAwaiter awaiter{state};
    co_await awaiter;
    limit.stop();
    // Drops the handlers above, so a process killed below no longer reaches the settled state.
    QObject::disconnect(process, nullptr, nullptr, nullptr);

    if (state->failedToStart) {
        qCDebug(lcPlatform) << "program did not start:" << program;
        process->deleteLater();
        co_return out;
    }
    out.started = true;
    // Still running means that the limit woke us. The kill is not waited for: the result has
    // started true, exit code -1 and no output.
    if (process->state() != QProcess::NotRunning) {
        qCDebug(lcPlatform) << "program stopped at its time limit:" << program;
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->kill();
        co_return out;
    }
    // A crashed program keeps the exit code -1, though the output it wrote is still returned.
    if (process->exitStatus() == QProcess::NormalExit)
        out.exitCode = process->exitCode();
    out.output = process->readAllStandardOutput();
    process->deleteLater();
    co_return out;
}

QString DesktopProcessRunner::findProgram(const QString &name) const
{
    return QStandardPaths::findExecutable(name);
}
