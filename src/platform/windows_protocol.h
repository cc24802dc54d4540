#pragma once

#include "platform/process_runner.h"

#include <QString>

#include <QCoroTask>

// Registers the "yurntesk" URL scheme for the current Windows user, so the
// system starts the client with a profile link as its only argument. Off
// Windows it does nothing. Never fails.
QCoro::Task<void> registerYurnTeskWindowsProtocol();

namespace WindowsProtocol {
// The registry's command for the scheme: the executable (its double quotes
// removed) and the link, each in double quotes.
QString commandText(const QString &executablePath);
// The reg tool in the system folder, by full path: never one found on PATH.
QString regToolPath(const QString &systemRoot);
// The three reg runs, one after the other; the first that cannot start
// ends the registration. Exit codes are not looked at.
QCoro::Task<void> registerWith(ProcessRunner &runner, QString regTool, QString executablePath);
}
