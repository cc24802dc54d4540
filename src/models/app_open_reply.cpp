/*
 * Reads the reply leniently: nothing is thrown here, and a missing mode becomes an empty text
 * while url and action stay unset.
 */
#include "models/app_open_reply.h"

#include "utils/json_read.h"

AppOpenReply AppOpenReply::fromJson(const QJsonObject &json)
{
    using namespace JsonRead;
    AppOpenReply reply;
    reply.mode = textOf(json.value(QStringLiteral("mode"))).value_or(QString());
    reply.url = textOf(json.value(QStringLiteral("url")));
    reply.pinned = isTrue(json.value(QStringLiteral("pinned")));
    reply.action = textOf(json.value(QStringLiteral("action")));
    return reply;
}
