#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// One entry of the app directory (mini-apps and bots).
class YurnteskAppInfo {
public:
    // Throws JsonRead::FormatError when "id" is missing or not a number, or
    // when "name" or "type" is present and not a text.
    static YurnteskAppInfo fromJson(const QJsonObject &json);

    qint64 id = 0;
    QString name = QStringLiteral("App");
    QString type = QStringLiteral("webapp");
    std::optional<QString> description;
    QString avatarEmoji = QStringLiteral("🎮");
    std::optional<QString> avatarUrl;
    std::optional<QString> monthlyUsersLabel;
    bool isVerified = false;
    std::optional<QString> webAppUrl;
    std::optional<QString> actionKey;
    bool pinned = false;
};
