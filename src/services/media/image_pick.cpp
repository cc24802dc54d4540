/*
 * Awaits the platform's picker, takes the bytes it delivered or else reads the file behind its
 * path, and turns an exception from either await into text in the result.
 */
#include "services/media/image_pick.h"

#include "platform/errors.h"
#include "platform/file_picker.h"
#include "platform/local_files.h"

QCoro::Task<PickedImageBytes> pickImageBytes()
{
    PickedImageBytes out;
    FilePicker *picker = FilePicker::instance();
    if (!picker)
        co_return out;
    std::optional<PickedFile> picked;
    try {
        std::optional<PickedFile> chosen = co_await picker->pick(true);
        picked = std::move(chosen);
    } catch (...) {
        out.failure = errorText(std::current_exception());
        co_return out;
    }
    if (!picked)
        co_return out;
    out.chosen = true;
    // The picker names the file; its contents are read here.
    out.bytes = picked->bytes.value_or(QByteArray());
    // Bytes from the picker win, even empty ones; the path is read only when there are none.
    if (!picked->bytes && !picked->path.isEmpty()) {
        try {
            QByteArray read = co_await ioFileReadBytes(picked->path);
            out.bytes = std::move(read);
        } catch (...) {
            out.bytes.clear();
        }
    }
    if (out.bytes.isEmpty())
        out.failure = QStringLiteral("Could not read that image");
    co_return out;
}
