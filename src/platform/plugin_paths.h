#pragma once

#include <QString>
#include <QStringList>

// Where a plugin or module of ours is looked for, first to last: the build's
// plugins folder beside the executable's folder, one inside it, the
// executable's own folder, and an installed prefix's lib/yurntesk beside
// its bin folder.
QStringList pluginPaths(const QString &fileName);
