#pragma once

#include <QString>
#include <Qt>

#include <optional>

class QWidget;

struct LocalImageSize {
    std::optional<int> width;
    std::optional<int> height;
    // Decode no wider than this, to keep big photos cheap in lists.
    std::optional<int> cacheWidth;
};

// A view of a picture on this machine; a plain path or a "file://" URL. When
// the file is missing or no picture, the fallback is returned instead (and
// owned by the caller's layout like any other widget). Never fails.
QWidget *buildLocalFileImage(const QString &pathOrFileUrl, QWidget *fallback, Qt::AspectRatioMode fit,
                             const LocalImageSize &size = {}, QWidget *parent = nullptr);
