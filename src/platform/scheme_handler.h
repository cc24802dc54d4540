#pragma once

#include <QString>

#include <QCoroTask>

class ProcessRunner;

// Whether the desktop names a program that opens links of `scheme` (such as
// "geo"): on Linux the default that xdg-mime gives for
// x-scheme-handler/<scheme>. The URL launcher reports any start as done, so
// a link of a scheme nobody handles would count as opened; callers ask this
// first. False without xdg-mime, elsewhere and for a scheme that is not a
// plain scheme name. Never throws.
QCoro::Task<bool> desktopHandlesScheme(ProcessRunner &runner, QString scheme);
