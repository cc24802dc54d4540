#include "platform/file_picker.h"

#include "platform/errors.h"

namespace {
FilePicker *g_installed = nullptr;
FilePicker *g_default = nullptr;
} // namespace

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
