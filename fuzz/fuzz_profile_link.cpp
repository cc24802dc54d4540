// A profile link as a later start or another program hands it over: the
// text read as an address (both ways the client gets one), and the username
// it names.

#include "fuzz_entry.h"

#include "links/deep_link_service.h"

#include <QRegularExpression>
#include <QUrl>

namespace {
void check(const std::optional<QString> &name)
{
    if (!name)
        return;
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9_]{3,32}$"));
    Fuzz::require(plain.match(*name).hasMatch());
    Fuzz::require(DeepLinkService::clean(*name) == name);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::useFixedService();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = Fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);
    check(DeepLinkService::parseUsername(QUrl(text), QStringLiteral("yurntesk.example")));
    check(DeepLinkService::parseUsername(QUrl::fromEncoded(bytes), QStringLiteral("yurntesk.example")));
    check(DeepLinkService::parseUsername(QUrl::fromUserInput(text), QStringLiteral("yurntesk.example")));
    check(DeepLinkService::clean(text));
    return 0;
}
