/*
 * Fills a service with many chats, very long texts and changing presence, all centred on the user
 * alice; without her, the functions that take a service do nothing. Users and conversations are
 * written straight into the service's state. The presence timer collects alice's peers once when
 * it starts, so bulk chats have to be seeded before it to take part.
 */
#include "seed_scale.h"

#include "dev_service.h"

#include <QTimer>

void seedScale(DevService &service, int conversations, int messages)
{
    const std::optional<qint64> alice = service.userIdByLogin(QStringLiteral("alice"));
    if (!alice)
        return;
    const QDateTime now = service.now();
    // Older than the demo's chats, one a minute, so the demo's stay on top.
    const QDateTime start = now.addSecs(-7200 - 60 * qint64(conversations));
    for (int i = 1; i <= conversations; ++i) {
        // No password: these peers never sign in, and hashing thousands
        // would hold up the start.
        DevUser u;
        u.id = service.nextId();
        u.username = QStringLiteral("peer%1").arg(i);
        u.name = QStringLiteral("Peer %1").arg(i);
        u.email = u.username + QStringLiteral("@bench.test");
        u.createdAt = u.updatedAt = now;
        // The remainders mix the list predictably: every fourth peer was last seen now, the rest a
        // day ago, and every seventh is premium with 30 days left.
        u.lastSeen = (i % 4 == 0) ? now : now.addDays(-1);
        u.isPremium = i % 7 == 0;
        if (u.isPremium)
            u.premiumExpiresAt = now.addDays(30);
        service.users.insert(u.id, u);
        const qint64 c = service.chat.addConversation({*alice, u.id});
        const qint64 from = (i % 3 == 0) ? u.id : *alice;
        service.chat.addMessage(c, from, QStringLiteral("Bench conversation %1: see you at the station at nine").arg(i),
                                QStringLiteral("text"), {}, start.addSecs(60 * qint64(i)));
    }
    // Comes after the loop, so the extra chats exist even when no long chat is asked for.
    if (messages <= 0)
        return;
    const std::optional<qint64> dave = service.userIdByLogin(QStringLiteral("dave"));
    if (!dave)
        return;
    const qint64 c = service.chat.addConversation({*alice, *dave});
    // Messages are one second apart and the last falls on `now`: three messages land at 2, 1 and 0
    // seconds back.
    const QDateTime first = now.addSecs(-messages);
    for (int i = 1; i <= messages; ++i)
        service.chat.addMessage(c, (i % 2) ? *alice : *dave,
                                QStringLiteral("Bench message %1 of %2").arg(i).arg(messages), QStringLiteral("text"),
                                {}, first.addSecs(i));
}

void startPresenceFlips(DevService &service, int everyMs)
{
    const std::optional<qint64> alice = service.userIdByLogin(QStringLiteral("alice"));
    if (everyMs <= 0 || !alice)
        return;
    QList<qint64> peers;
    for (const DevConversation &c : std::as_const(service.chat.conversations)) {
        if (c.type == QLatin1String("private") && c.members.contains(*alice) && c.members.size() == 2)
            peers.append(c.members.at(0) == *alice ? c.members.at(1) : c.members.at(0));
    }
    // An empty list would make the timer index past its end and take a remainder by zero.
    if (peers.isEmpty())
        return;
    // Sorting by id makes the turn independent of the container's order.
    std::sort(peers.begin(), peers.end());
    // The service owns the timer, so the captured reference can't outlive it.
    auto *timer = new QTimer(&service);
    // The lambda isn't mutable, so its position lives behind a shared pointer that survives
    // between ticks.
    auto next = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, &service, [&service, peers, next] {
        // The position moves on before the lookup is checked, so a peer that is gone costs one
        // tick and doesn't stall the round.
        const auto u = service.users.find(peers.at(*next));
        *next = (*next + 1) % peers.size();
        if (u == service.users.end())
            return;
        const QDateTime now = service.now();
        u->lastSeen = service.isOnline(*u) ? now.addDays(-1) : now;
        service.listsChanged();
    });
    timer->start(everyMs);
}

// `chars` counts UTF-16 units, in which the emoji takes two. The result can be one unit short: 10
// without lines cuts the emoji after nine letters, and the lone half is dropped, leaving 9.
QString hugeText(qsizetype chars, bool lines)
{
    const QString chunk = lines ? QString::fromUtf8("A line of words with an emoji \xF0\x9F\x98\x80 in it\n")
                                : QString::fromUtf8("wordsWith\xF0\x9F\x98\x80NoBlank");
    QString out;
    out.reserve(chars + chunk.size());
    while (out.size() < chars)
        out += chunk;
    out.truncate(chars);
    // Not half a surrogate pair at the end.
    if (!out.isEmpty() && out.back().isHighSurrogate())
        out.chop(1);
    return out;
}

void seedOversized(DevService &service)
{
    const std::optional<qint64> alice = service.userIdByLogin(QStringLiteral("alice"));
    const std::optional<qint64> bob = service.userIdByLogin(QStringLiteral("bob"));
    if (!alice || !bob)
        return;
    const qint64 named = service.chat.addConversation({*alice, *bob}, QStringLiteral("group"), hugeText(10 << 20));
    service.chat.addMessage(named, *bob, QStringLiteral("Hello from a group with a long name"));
    const qint64 talk =
        service.chat.addConversation({*alice, *bob}, QStringLiteral("group"), QStringLiteral("Long read"));
    service.chat.addMessage(talk, *alice, QStringLiteral("Send me the whole thing"));
    service.chat.addMessage(talk, *bob, hugeText(5 << 20));
    const qint64 hundredK = service.chat.addConversation({*alice, *bob}, QStringLiteral("group"), hugeText(100 * 1024));
    // The description is set on the stored conversation through the id just returned.
    service.chat.conversations[hundredK].description = hugeText(1 << 20);
}
