/*
 * Lists candidate paths for a plugin file, built from the executable's folder and not the working
 * directory, without checking that they exist.
 */
#include "platform/plugin_paths.h"

#include <QCoreApplication>
#include <QDir>

QStringList pluginPaths(const QString &fileName)
{
    const QString dir = QCoreApplication::applicationDirPath();
    return {QDir::cleanPath(dir + QStringLiteral("/../plugins/") + fileName),
            QDir::cleanPath(dir + QStringLiteral("/plugins/") + fileName),
            QDir::cleanPath(dir + QLatin1Char('/') + fileName),
            QDir::cleanPath(dir + QStringLiteral("/" YURNTESK_PLUGIN_DIR_FROM_BIN "/") + fileName)};
}
