#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// What the service answers when an entry of the app directory is opened.
struct AppOpenReply {
    // "webapp", "game", "bot", "action" or anything else; empty when absent.
    QString mode;
    std::optional<QString> url;
    // Only the JSON value true counts.
    bool pinned = false;
    std::optional<QString> action;

    static AppOpenReply fromJson(const QJsonObject &json);
};
