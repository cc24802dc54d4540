/*
 * Keeps two picker pointers without owning them; an installed picker wins over the default, and
 * installing null brings the default back.
 */
#include "platform/file_picker.h"

namespace {
FilePicker *g_installed = nullptr;
FilePicker *g_default = nullptr;
} // namespace

const QStringList &FilePicker::imageSuffixes()
{
    // Built once on first use, so the returned reference stays valid for later callers.
    static const QStringList suffixes{QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
                                      QStringLiteral("webp"), QStringLiteral("gif"),  QStringLiteral("heic"),
                                      QStringLiteral("heif"), QStringLiteral("bmp")};
    return suffixes;
}

FilePicker *FilePicker::instance()
{
    return g_installed ? g_installed : g_default;
}

void FilePicker::setInstance(FilePicker *picker)
{
    g_installed = picker;
}

void FilePicker::setDefault(FilePicker *picker)
{
    g_default = picker;
}
