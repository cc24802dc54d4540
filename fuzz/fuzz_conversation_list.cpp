// Feeds arbitrary bytes to the conversation list reply reader that reads
// from the bytes, beside the reading of the whole parsed reply: where the
// first gives a list it must be the second's, read fresh, read again with
// its entries kept, and after another reply's entries were kept. An input
// with a zero byte is two replies read one after the other, so that the
// second finds the first's entries and users kept: entries whose users alone
// changed, or whose text changed around the same users.

#include "fuzz_entry.h"

#include "net/api_client.h"
#include "chat/conversation_list_reader.h"

#include <optional>

namespace {

const QDateTime kNow(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);

std::optional<QList<Conversation>> treeRead(const QByteArray &body)
{
    try {
        const std::optional<QJsonArray> items =
            ConversationListReader::listOf(ApiClient::decodeReply(200, "application/json", body));
        if (!items)
            return std::nullopt;
        return ConversationListReader::read(*items, kNow);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void requireSame(const std::optional<QList<Conversation>> &read, const std::optional<QList<Conversation>> &tree)
{
    if (read)
        Fuzz::require(tree && *read == *tree);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::useFixedService();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytesOf(data, size);
    const std::optional<QList<Conversation>> tree = treeRead(input);

    ConversationListReader::ReplyReader reader;
    QByteArray bytes = input;
    const std::optional<QList<Conversation>> fresh = reader.read(bytes, kNow);
    requireSame(fresh, tree);
    bytes = input;
    const std::optional<QList<Conversation>> again = reader.read(bytes, kNow);
    Fuzz::require(again.has_value() == fresh.has_value());
    requireSame(again, tree);

    ConversationListReader::ReplyReader other;
    QByteArray before = R"({"conversations":[{"id":1,"name":"a"},{"id":2,"users":[{"id":3}]},5]})";
    Fuzz::require(other.read(before, kNow).has_value());
    bytes = input;
    requireSame(other.read(bytes, kNow), tree);

    const qsizetype cut = input.indexOf('\0');
    if (cut >= 0) {
        const QByteArray second = input.mid(cut + 1);
        ConversationListReader::ReplyReader twice;
        QByteArray first = input.left(cut);
        (void)twice.read(first, kNow);
        bytes = second;
        requireSame(twice.read(bytes, kNow), treeRead(second));
    }
    return 0;
}
