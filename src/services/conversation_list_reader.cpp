#include "services/conversation_list_reader.h"

#include "models/user_interner.h"
#include "utils/json_read.h"

#include <QDateTime>

#include <algorithm>

namespace ConversationListReader {

namespace {
std::function<void()> &probe()
{
    static std::function<void()> p;
    return p;
}
} // namespace

void setProbe(std::function<void()> p)
{
    probe() = std::move(p);
}

namespace {
QList<Conversation> readRange(const QJsonArray &items, qsizetype end)
{
    QList<Conversation> list;
    list.reserve(end);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UserInterner users;
    for (qsizetype i = 0; i < end; ++i) {
        const QJsonValue item = items.at(i);
        if (!item.isObject() || !JsonRead::hasPositiveId(item.toObject()))
            continue;
        try {
            list.append(users.intern(Conversation::fromJson(item.toObject(), now)));
        } catch (const std::exception &) {
        }
    }
    return list;
}
} // namespace

QList<Conversation> read(const QJsonArray &items)
{
    if (probe())
        probe()();
    return readRange(items, items.size());
}

QList<Conversation> head(const QJsonArray &items, qsizetype count)
{
    return readRange(items, std::clamp<qsizetype>(count, 0, items.size()));
}

} // namespace ConversationListReader
