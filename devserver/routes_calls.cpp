#include "dev_service.h"

#include <QJsonArray>

// Call signals: a list per server that offers and ends are appended to, one
// signal per receiving member, and the poll that reads it after a cursor.
namespace {

QHash<const DevService *, QList<QJsonObject>> &signalLists()
{
    static QHash<const DevService *, QList<QJsonObject>> lists;
    return lists;
}

qint64 numberOf(const QJsonValue &v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? n : 0;
}

} // namespace

void DevService::registerCallRoutes()
{
    const DevService *key = this;
    connect(this, &QObject::destroyed, [key] { signalLists().remove(key); });

    // Appends one signal of the given type from the caller to every other
    // member of the conversation; the first one is returned.
    auto post = [this](DevRequest &req, const QString &type, QString *callIdOut,
                       QJsonObject *first) -> std::optional<DevResponse> {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const qint64 conversationId = numberOf(body->value(QStringLiteral("conversation_id")));
        const auto it = chat.conversations.constFind(conversationId);
        if (it == chat.conversations.constEnd())
            return DevResponse::error(404, QStringLiteral("Conversation not found."));
        if (!it->members.contains(req.userId))
            return DevResponse::error(403, QStringLiteral("You are not a member of this conversation."));
        QString callId = body->value(QStringLiteral("call_id")).toVariant().toString();
        if (callId.isEmpty()) {
            if (type != QLatin1String("offer"))
                return validationError(QStringLiteral("call_id"), QStringLiteral("The call id field is required."));
            callId = QStringLiteral("call-%1").arg(nextId());
        }
        QJsonObject payload;
        if (type == QLatin1String("offer")) {
            payload.insert(QStringLiteral("sdp"), body->value(QStringLiteral("sdp")));
            if (body->value(QStringLiteral("restart")).toBool())
                payload.insert(QStringLiteral("restart"), true);
        } else {
            payload.insert(QStringLiteral("reason"), body->value(QStringLiteral("reason")).toString());
        }
        const QJsonValue video = body->value(QStringLiteral("video")).toBool();
        QList<QJsonObject> &list = signalLists()[this];
        for (const qint64 member : it->members) {
            if (member == req.userId)
                continue;
            QJsonObject s{
                {QStringLiteral("id"), nextId()},
                {QStringLiteral("call_id"), callId},
                {QStringLiteral("conversation_id"), conversationId},
                {QStringLiteral("from_user_id"), req.userId},
                {QStringLiteral("to_user_id"), member},
                {QStringLiteral("type"), type},
                {QStringLiteral("video"), video},
                {QStringLiteral("payload"), payload},
                {QStringLiteral("from_user_name"), users.value(req.userId).name},
                {QStringLiteral("created_at"), now().toString(Qt::ISODateWithMs)},
            };
            if (first->isEmpty())
                *first = s;
            list.append(s);
        }
        *callIdOut = callId;
        return std::nullopt;
    };

    apiAuthed("POST", QStringLiteral("/call/offer"), [post](DevRequest &req) {
        QString callId;
        QJsonObject first;
        if (auto refused = post(req, QStringLiteral("offer"), &callId, &first))
            return *refused;
        return DevResponse::json(QJsonObject{{QStringLiteral("call_id"), callId}, {QStringLiteral("signal"), first}});
    });

    apiAuthed("POST", QStringLiteral("/call/end"), [post](DevRequest &req) {
        QString callId;
        QJsonObject first;
        if (auto refused = post(req, QStringLiteral("end"), &callId, &first))
            return *refused;
        return DevResponse::json(QJsonObject{{QStringLiteral("ok"), true}});
    });

    apiAuthed("GET", QStringLiteral("/call/poll"), [this](DevRequest &req) {
        const qint64 after = req.queryValue(QStringLiteral("after_id")).toLongLong();
        const QString conversationText = req.queryValue(QStringLiteral("conversation_id"));
        const qint64 conversationId = conversationText.toLongLong();
        QJsonArray out;
        qint64 lastId = after;
        for (const QJsonObject &s : signalLists().value(this)) {
            const qint64 id = numberOf(s.value(QStringLiteral("id")));
            if (id <= after || numberOf(s.value(QStringLiteral("to_user_id"))) != req.userId)
                continue;
            if (!conversationText.isEmpty() && numberOf(s.value(QStringLiteral("conversation_id"))) != conversationId)
                continue;
            out.append(s);
            lastId = std::max(lastId, id);
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("signals"), out}, {QStringLiteral("last_id"), lastId}});
    });
}
