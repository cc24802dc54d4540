#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The modules of a QR code: error correction level L, the smallest version
// that holds the text, byte mode. Row-major, true for a dark module.
struct QrMatrix {
    int size = 0;
    QByteArray modules;

    bool dark(int x, int y) const { return modules.at(y * size + x) != 0; }
};

// None for an empty text or one no QR version can hold.
std::optional<QrMatrix> encodeQr(const QString &text);
