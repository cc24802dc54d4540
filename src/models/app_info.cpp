/*
 * Builds an app directory entry from a JSON object in one pass. Only the id is mandatory; name and
 * type may be absent but not of another kind, and a breach throws before any entry is returned.
 * Other keys leave the field's default or an empty optional when they give no value.
 */
#include "models/app_info.h"

#include "utils/json_read.h"

namespace {
// A text key that may be absent but, when present, must be a text.
std::optional<QString> strictText(const QJsonObject &json, const char *key)
{
    const QJsonValue v = json.value(QLatin1String(key));
    if (!JsonRead::isPresent(v))
        return std::nullopt;
    if (!v.isString())
        throw JsonRead::FormatError(std::string("App entry: \"") + key + "\" is not a text");
    return v.toString();
}
} // namespace

YurnteskAppInfo YurnteskAppInfo::fromJson(const QJsonObject &json)
{
    using namespace JsonRead;
    const QJsonValue id = json.value(QStringLiteral("id"));
    // The isDouble test comes first, so an id sent as text, such as "12", is refused rather than
    // converted.
    const std::optional<qint64> number = id.isDouble() ? integerOf(id) : std::nullopt;
    if (!number)
        throw FormatError("App entry: \"id\" is missing or not a number");

    YurnteskAppInfo app;
    app.id = *number;
    if (const auto name = strictText(json, "name"))
        app.name = *name;
    if (const auto type = strictText(json, "type"))
        app.type = *type;
    app.description = optText(json, {"description"});
    // The member's own default is the fallback, so the emoji is declared in one place.
    app.avatarEmoji = text(json, {"avatar_emoji"}, app.avatarEmoji);
    app.avatarUrl = optText(json, {"avatar_url"});
    app.monthlyUsersLabel = optText(json, {"monthly_users_label"});
    app.isVerified = strictFlagOf(json.value(QStringLiteral("is_verified")));
    app.webAppUrl = optText(json, {"web_app_url"});
    app.actionKey = optText(json, {"action_key"});
    app.pinned = strictFlagOf(json.value(QStringLiteral("pinned")));
    return app;
}
