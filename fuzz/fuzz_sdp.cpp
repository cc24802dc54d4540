// The call's session description normaliser, on text and on the {"type",
// "sdp"} form the signals carry. Normalising twice gives what once gave, and
// every line of what goes out ends in CRLF.

#include "fuzz_entry.h"

#include "utils/sdp_normalize.h"

namespace {
void checkNormal(const QString &once)
{
    Fuzz::require(once.endsWith(QLatin1String("\r\n")));
    for (qsizetype i = once.indexOf(QLatin1Char('\n')); i >= 0; i = once.indexOf(QLatin1Char('\n'), i + 1))
        Fuzz::require(i > 0 && once.at(i - 1) == QLatin1Char('\r'));
    for (qsizetype i = once.indexOf(QLatin1Char('\r')); i >= 0; i = once.indexOf(QLatin1Char('\r'), i + 1))
        Fuzz::require(i + 1 < once.size() && once.at(i + 1) == QLatin1Char('\n'));
    Fuzz::require(SdpNormalize::sanitize(once) == once);
    Fuzz::require(SdpNormalize::preferOpusVoice(once) == once);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = Fuzz::bytesOf(data, size);
    checkNormal(SdpNormalize::sanitize(QString::fromUtf8(bytes)));
    Fuzz::forEachObject(bytes, [](const QJsonObject &o) {
        const QJsonObject once = SdpNormalize::sanitizeMap(o);
        checkNormal(once.value(QStringLiteral("sdp")).toString());
        Fuzz::require(SdpNormalize::sanitizeMap(once) == once);
    });
    return 0;
}
