#include "dev_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

namespace {
QString bearerOf(const DevRequest &req)
{
    const QByteArray auth = req.header("authorization");
    return auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();
}

// Entries serialised in the first piece, so that a first screen's worth
// leaves before the rest is built; then pieces of this many.
constexpr qsizetype kFirstPieceEntries = 50;
constexpr qsizetype kPieceEntries = 500;
// Replies kept at once (one per sign-in that polls).
constexpr qsizetype kMaxKeptReplies = 8;
} // namespace

bool DevService::isPureRead(const DevRequest &req)
{
    if (req.method != "GET")
        return false;
    static const QRegularExpression pure(QStringLiteral(
        "^(/api/(conversations(/\\d+/messages)?|me|call/(poll|pending|ice-servers)|channels|apps|users(/\\d+)?"
        "|username-check"
        "|billing/(catalog|intents/\\d+))"
        "|/(attachments|storage|avatars|group-avatars)/.*|/staticmap\\.php|/apps/\\d+/index\\.html)$"));
    return pure.match(req.path).hasMatch();
}

QDateTime DevService::nextPresenceTurn() const
{
    const QDateTime t = now();
    QDateTime next;
    for (const DevUser &u : users) {
        if (!u.lastSeen.isValid())
            continue;
        const QDateTime turn = u.lastSeen.addSecs(kOnlineSeconds);
        if (turn > t && (!next.isValid() || turn < next))
            next = turn;
    }
    return next;
}

DevResponse DevService::conversationListReply(const DevRequest &req)
{
    const QString token = bearerOf(req);
    const QPair<qint64, QString> key{req.userId, token};
    if (cacheListReplies) {
        const auto kept = m_listReplies.constFind(key);
        if (kept != m_listReplies.constEnd() && kept->generation == m_listGeneration
            && (!kept->validUntil.isValid() || now() < kept->validUntil)) {
            // The client holds this very reply: it is told so, not sent it again.
            const bool held = req.header("if-none-match") == kept->etag;
            DevResponse r = held ? DevResponse::bytes({}, "application/json", 304)
                                 : DevResponse::bytes(kept->body, "application/json");
            r.extraHeaders.append({"ETag", kept->etag});
            return r;
        }
    }

    ++m_listRepliesBuilt;
    QList<const DevConversation *> mine;
    for (const DevConversation &c : std::as_const(chat.conversations)) {
        if (!c.members.contains(req.userId))
            continue;
        // A one-to-one chat with a blocked user is gone for the blocker.
        if (c.type == QLatin1String("private") && isBlocked(req.userId, otherMember(c, req.userId)))
            continue;
        if (c.startedByRequest && c.createdBy != req.userId && chat.messages.value(c.id).isEmpty())
            continue;
        mine.append(&c);
    }
    // Newest activity first; of two at one instant, the newer chat.
    std::sort(mine.begin(), mine.end(), [](const DevConversation *a, const DevConversation *b) {
        if (a->updatedAt != b->updatedAt)
            return a->updatedAt > b->updatedAt;
        return a->id > b->id;
    });
    QList<qint64> ids;
    ids.reserve(mine.size());
    for (const DevConversation *c : std::as_const(mine))
        ids.append(c->id);

    // Made while it is sent: the first screen's entries go out before the
    // rest is built. Each entry is written on its own, in the list's order.
    struct Build {
        QList<qint64> ids;
        qsizetype next = 0;
        bool opened = false;
        bool any = false; // an entry is written
        bool closed = false;
        QByteArray whole;
        QHash<QPair<qint64, bool>, QJsonObject> users;
    };
    auto build = std::make_shared<Build>();
    build->ids = std::move(ids);
    const qint64 viewer = req.userId;
    const quint64 generation = m_listGeneration;
    const QDateTime validUntil = nextPresenceTurn();
    const bool keep = cacheListReplies;
    DevResponse r;
    r.contentType = "application/json";
    r.stream = [this, build, viewer, token, key, generation, validUntil, keep]() -> QByteArray {
        if (build->closed)
            return {};
        QByteArray piece;
        if (!build->opened) {
            piece = R"({"conversations":[)";
            build->opened = true;
        }
        const qsizetype count = build->next == 0 ? kFirstPieceEntries : kPieceEntries;
        const qsizetype end = std::min(build->ids.size(), build->next + count);
        userJsonMemo = &build->users;
        for (; build->next < end; ++build->next) {
            const auto c = chat.conversations.constFind(build->ids.at(build->next));
            if (c == chat.conversations.constEnd())
                continue;
            if (build->any)
                piece += ',';
            build->any = true;
            piece += QJsonDocument(chat.conversationJson(*c, viewer, token)).toJson(QJsonDocument::Compact);
        }
        userJsonMemo = nullptr;
        if (build->next >= build->ids.size()) {
            piece += "]}";
            build->closed = true;
        }
        if (keep) {
            build->whole += piece;
            if (build->closed) {
                if (m_listReplies.size() >= kMaxKeptReplies)
                    m_listReplies.clear();
                const QByteArray etag = '"' + QByteArray::number(quint64(qHash(build->whole)), 16) + '-'
                                        + QByteArray::number(build->whole.size()) + '"';
                m_listReplies.insert(key, ListReply{build->whole, etag, generation, validUntil});
                build->whole.clear();
            }
        }
        return piece;
    };
    // A short list goes whole, with its length.
    if (build->ids.size() <= kFirstPieceEntries)
        r.materialize();
    return r;
}
