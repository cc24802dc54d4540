/*
 * Asks xdg-mime, through the given process runner, which program is the default for a link scheme,
 * and takes a named program as yes. A failure at any step gives false.
 */
#include "platform/scheme_handler.h"

#include "platform/process_runner.h"

#include <QRegularExpression>

namespace {
constexpr int kQueryLimitMs = 3000;
}

QCoro::Task<bool> desktopHandlesScheme(ProcessRunner &runner, QString scheme)
{
#ifdef Q_OS_LINUX
    static const QRegularExpression plainScheme(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    if (!plainScheme.match(scheme).hasMatch())
        co_return false;
    const QString xdgMime = runner.findProgram(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        co_return false;
    const QStringList arguments = {QStringLiteral("query"), QStringLiteral("default"),
                                   QStringLiteral("x-scheme-handler/") + scheme};
    const ProcessRunner::Result result = co_await runner.run(xdgMime, arguments, kQueryLimitMs);
    // A clean exit is not enough: empty output means no default, so for geo a printed desktop file
    // name gives true and a bare newline false.
    co_return result.started &&result.exitCode == 0 && !QString::fromUtf8(result.output).trimmed().isEmpty();
#else
    Q_UNUSED(runner)
    Q_UNUSED(scheme)
    co_return false;
#endif
}
