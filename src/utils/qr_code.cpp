#include "utils/qr_code.h"

#include <qrencode.h>

#include <memory>

std::optional<QrMatrix> encodeQr(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QByteArray utf8 = text.toUtf8();
    // Version 0: the smallest that fits; 8-bit data, so any text goes in as is.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char *>(utf8.constData()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code || code->width <= 0)
        return std::nullopt;
    QrMatrix m;
    m.size = code->width;
    m.modules.resize(qsizetype(m.size) * m.size);
    for (int i = 0; i < m.size * m.size; ++i)
        m.modules[i] = char(code->data[i] & 1);
    return m;
}
