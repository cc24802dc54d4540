#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One item dropped from the desktop.
struct DroppedItem {
    QString path;
    QString name;
    bool isDirectory = false;
    bool fromPromise = false;
    std::optional<QByteArray> bytes;
};
