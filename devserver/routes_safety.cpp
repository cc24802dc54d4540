#include "dev_service.h"

#include <QJsonArray>

#include <algorithm>

// Translation (a deterministic fake), reports and blocks.
namespace {
// Gives 0 for an argument that is not a decimal number or does not fit. Callers treat 0 like any
// other unknown id, which relies on no user having it.
qint64 argId(const DevRequest &req, int index)
{
    bool ok = false;
    const qint64 id = req.args.value(index).toLongLong(&ok, 10);
    return ok ? id : 0;
}

// A whole JSON number; none for anything else.
std::optional<qint64> wholeNumber(const QJsonValue &v)
{
    // Strings are refused even when they hold digits, so "12" gives none.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Casting drops the fraction, so 12.5 becomes 12 and no longer equals the original, while 12.0
    // passes as 12.
    if (d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

// Reversed by code point, so characters outside the BMP stay whole.
QString reversed(const QString &text)
{
    // A combining mark is a code point of its own, so it ends up in front of the letter it
    // followed.
    QList<uint> points = text.toUcs4();
    std::reverse(points.begin(), points.end());
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), points.size());
}

// Being at namespace scope, it can be used by the translate handler, which captures nothing.
const QString kInvalid = QStringLiteral("The given data was invalid.");
} // namespace

// One-way: that 3 blocked 5 says nothing about whether 5 blocked 3.
bool DevService::isBlocked(qint64 blocker, qint64 other) const
{
    return blocks.contains({blocker, other});
}

void DevService::registerSafetyRoutes()
{
    // "[de] olleh" for "hello" into German: easy to check, never a real translation.
    apiAuthed("POST", QStringLiteral("/translate"), [](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(422, kInvalid);
        const QJsonValue text = body->value(QStringLiteral("text"));
        const QJsonValue target = body->value(QStringLiteral("target"));
        // Trimming serves only this test. The text is reversed with its spaces, so " ab" into "de"
        // gives "[de] ba ", while the target code is used trimmed.
        if (!text.isString() || text.toString().trimmed().isEmpty())
            return validationError(QStringLiteral("text"), QStringLiteral("The text field is required."));
        if (!target.isString() || target.toString().trimmed().isEmpty())
            return validationError(QStringLiteral("target"), QStringLiteral("The target field is required."));
        const QString code = target.toString().trimmed();
        const QString translated = QLatin1Char('[') + code + QStringLiteral("] ") + reversed(text.toString());
        return DevResponse::json(QJsonObject{
            {QStringLiteral("translated"), translated},
            {QStringLiteral("target"), code},
        });
    });

    apiAuthed("POST", QStringLiteral("/reports"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(422, kInvalid);
        const auto reported = wholeNumber(body->value(QStringLiteral("reported_user_id")));
        if (!reported || !users.contains(*reported))
            return validationError(QStringLiteral("reported_user_id"), QStringLiteral("The selected user is invalid."));
        if (*reported == req.userId)
            return validationError(QStringLiteral("reported_user_id"), QStringLiteral("You cannot report yourself."));
        const QJsonValue reason = body->value(QStringLiteral("reason"));
        if (!reason.isString() || reason.toString().trimmed().isEmpty())
            return validationError(QStringLiteral("reason"), QStringLiteral("The reason field is required."));

        // The conversation is optional, and null counts as not sent.
        const QJsonValue convValue = body->value(QStringLiteral("conversation_id"));
        std::optional<qint64> conversationId;
        if (!convValue.isUndefined() && !convValue.isNull()) {
            conversationId = wholeNumber(convValue);
            // Existence is tested before membership: an unknown id is a validation error, a known
            // conversation the reporter is not in gives 403.
            if (!conversationId || !chat.conversations.contains(*conversationId))
                return validationError(QStringLiteral("conversation_id"),
                                       QStringLiteral("The selected conversation is invalid."));
            if (!chat.isMember(*conversationId, req.userId))
                return DevResponse::error(403, QStringLiteral("You are not a member of this conversation."));
        }
        const QJsonValue messageValue = body->value(QStringLiteral("message_id"));
        if (!messageValue.isUndefined() && !messageValue.isNull()) {
            const auto messageId = wholeNumber(messageValue);
            // A message is looked up within its conversation, so message_id without
            // conversation_id is refused.
            if (!messageId || !conversationId || !chat.findMessage(*conversationId, *messageId))
                return validationError(QStringLiteral("message_id"),
                                       QStringLiteral("The selected message is invalid."));
        }

        // Keeps the body as sent, extra fields included. reporter_id is inserted last and replaces
        // any value the client put there, so the reporter is the signed-in user.
        QJsonObject stored = *body;
        stored.insert(QStringLiteral("reporter_id"), req.userId);
        reports.append(stored);
        return DevResponse::json(
            QJsonObject{{QStringLiteral("message"), QStringLiteral("Thanks, our team will review this report.")},
                        {QStringLiteral("id"), nextId()}},
            201);
    });

    apiAuthed("POST", QStringLiteral("/users/{id}/block"), [this](DevRequest &req) {
        const qint64 other = argId(req, 0);
        // Also catches a malformed id, which argId has turned into 0.
        if (!users.contains(other))
            return DevResponse::error(404, QStringLiteral("User not found."));
        if (other == req.userId)
            return DevResponse::error(422, QStringLiteral("You cannot block yourself."));
        // Blocker first, then the blocked user, as isBlocked expects. Blocking the same user again
        // gives the same answer.
        blocks.insert({req.userId, other});
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("User blocked.")},
                                             {QStringLiteral("blocked"), true}});
    });
}
