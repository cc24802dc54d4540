#pragma once

#include <QString>
#include <QStringList>

// Where a plugin or module of ours is looked for, first to last: the build's
// plugins folder beside the executable's folder, one inside it, and the
// executable's own folder.
QStringList pluginPaths(const QString &fileName);
