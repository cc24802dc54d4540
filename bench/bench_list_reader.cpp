// One conversation list reply of the devserver's bench seeding (50, 2,000
// and 20,000 more chats of alice), read three ways: parsed whole into a
// tree and read from it (the general road), read from its bytes with no
// entry kept (a first reply), and read from its bytes again after one
// peer's presence turned (a reload: one entry differs), and again after
// alice's own presence ping (her user object differs in every entry). CPU of the reading
// thread and the page faults it took, medians over the rounds.
//   bench_list_reader [--rounds N] [--sizes 50,2000,20000]
#include "platform/allocator.h"
#include "dev_service.h"
#include "seed_scale.h"

#include "net/api_client.h"
#include "chat/conversation_list_reader.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long minorFaults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

struct Cost {
    double ms = 0;
    long faults = 0;
};

template <typename Read>
Cost measure(Read read)
{
    const double c0 = threadCpuMs();
    const long f0 = minorFaults();
    read();
    return {threadCpuMs() - c0, minorFaults() - f0};
}

Cost median(std::vector<Cost> v)
{
    std::sort(v.begin(), v.end(), [](const Cost &a, const Cost &b) { return a.ms < b.ms; });
    return v[v.size() / 2];
}

QByteArray listReply(DevService &service, qint64 alice, const QString &token)
{
    DevRequest req;
    req.method = "GET";
    req.path = QStringLiteral("/api/conversations");
    req.userId = alice;
    req.headers.insert("authorization", "Bearer " + token.toUtf8());
    DevResponse r = service.conversationListReply(req);
    r.materialize();
    return r.body;
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocator();
    QCoreApplication app(argc, argv);
    int rounds = 7;
    QList<int> sizes{50, 2000, 20000};
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--sizes")) {
            sizes.clear();
            for (const QString &s : args[i + 1].split(QLatin1Char(',')))
                sizes.append(s.toInt());
        }
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::printf("%8s %10s | %-22s | %-22s | %-22s | %-22s\n", "chats", "reply KiB", "tree: CPU ms, faults",
                "bytes, fresh", "bytes, one entry new", "bytes, own presence");
    for (const int size : sizes) {
        DevService service;
        service.seedDemo();
        seedScale(service, size, 0);
        const qint64 alice = *service.userIdByLogin(QStringLiteral("alice"));
        const QString token = service.issueToken(alice);
        const QByteArray before = listReply(service, alice, token);
        // One peer turns online: one entry of the next reply differs.
        for (DevUser &u : service.users) {
            if (u.username == QLatin1String("peer1")) {
                u.lastSeen = service.now();
                break;
            }
        }
        service.listsChanged();
        const QByteArray after = listReply(service, alice, token);
        // Her presence ping: she is a member of every chat.
        service.users[alice].lastSeen = service.now().addSecs(25);
        service.listsChanged();
        const QByteArray pinged = listReply(service, alice, token);

        std::vector<Cost> tree, fresh, again, ping;
        qsizetype freshEntries = 0;
        qsizetype pingFresh = 0;
        qsizetype pingRenewed = 0;
        for (int r = 0; r < rounds; ++r) {
            tree.push_back(measure([&] {
                const QJsonObject json = ApiClient::decodeReply(200, "application/json", before);
                (void)ConversationListReader::read(json.value(QLatin1String("conversations")).toArray(), now);
            }));
            ConversationListReader::ReplyReader reader;
            QByteArray bytes = before;
            fresh.push_back(measure([&] { (void)reader.read(bytes, now); }));
            bytes = after;
            again.push_back(measure([&] { (void)reader.read(bytes, now); }));
            freshEntries = reader.lastFreshEntries();
            bytes = pinged;
            ping.push_back(measure([&] { (void)reader.read(bytes, now); }));
            pingFresh = reader.lastFreshEntries();
            pingRenewed = reader.lastRenewedEntries();
        }
        const auto show = [](const Cost &c) { return QString::asprintf("%8.1f %8ld", c.ms, c.faults); };
        std::printf("%8d %10lld | %-22s | %-22s | %-22s | %-22s (%lld, %lld read, %lld renewed)\n", size,
                    qlonglong(before.size() / 1024), qPrintable(show(median(tree))), qPrintable(show(median(fresh))),
                    qPrintable(show(median(again))), qPrintable(show(median(ping))), qlonglong(freshEntries),
                    qlonglong(pingFresh), qlonglong(pingRenewed));
    }
    return 0;
}
