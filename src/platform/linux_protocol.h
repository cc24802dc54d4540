#pragma once

#include "platform/process_runner.h"

#include <QString>

#include <QCoroTask>

// The freedesktop way of handing "yurntesk:" links to the client: a desktop
// entry in the user's applications folder that claims the scheme, made the
// scheme's default handler. Does nothing off Linux. Never fails; start-up
// does not wait for it.
QCoro::Task<void> registerYurnTeskLinuxProtocol();

namespace LinuxProtocol {
inline constexpr const char *kDesktopFileName = "yurntesk.desktop";
inline constexpr const char *kSchemeMimeType = "x-scheme-handler/yurntesk";
// The app icon's name in the icon theme (installed in hicolor sizes).
inline constexpr const char *kIconName = "yurntesk";

// One argument of an Exec line, quoted and escaped by the desktop-entry
// rules where they ask for it, so the launcher passes the path back
// unchanged whatever it holds.
QString execArgument(const QString &argument);
// Whether the executable runs from an installed prefix: the menu launcher
// the install puts in <prefix>/share/applications is beside its folder.
bool isInstalled(const QString &executablePath);
// The entry for this executable, with the app icon; empty when the path
// cannot be written into an entry at all (control characters). For an
// installed executable it is a menu launcher, else a hidden link handler.
QString desktopEntryText(const QString &executablePath);
// The user's mimeapps list with this entry as the scheme's first default,
// other lines as they were; the same text when it already is.
QString withDefaultHandler(const QString &mimeAppsText, const QString &desktopFileName);

struct Paths {
    QString applicationsDir; // where the desktop entry goes
    QString mimeAppsList;    // used when there is no xdg-mime
};
struct Outcome {
    bool entryWritten = false;
    bool defaultSet = false;
};
// Writes the entry when its content would change, then makes it the
// default handler: through xdg-mime when the system has it, else in the
// user's mimeapps list.
QCoro::Task<Outcome> registerWith(ProcessRunner &runner, QString executablePath, Paths paths);
Paths userPaths();
}
