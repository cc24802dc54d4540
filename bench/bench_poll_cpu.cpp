// Client CPU per polled GET, per route: the polls the client runs while it
// sits signed in, each asked N times in a row with an unchanged reply, the
// client's own CPU (utime+stime of this process, all threads) divided by N.
// The devserver runs in its own process so its work is not counted.
//
//   bench_poll_cpu [--polls N] [--paced N] [--devserver PATH]
//
// Prints one line per route: "poll <route> <how> <us per poll> <wall us per poll>".
// Then the idle call poll as the client runs it: --paced N polls 80 ms
// apart (default 60), the CPU of each poll and of the wait before it; the
// caches are cold by then, as in the client, so this costs more than a
// poll in a row.
#include "support/devserver_process.h"
#include "support/run_task.h"

#include "config/api_config.h"
#include "platform/preferences.h"
#include "net/api_client.h"

#include <QCoroNetworkReply>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Route {
    const char *name;
    const char *how;
    std::function<QCoro::Task<void>(ApiClient &)> poll;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    int polls = 500;
    int paced = 60;
    QString devserver = QCoreApplication::applicationDirPath() + QStringLiteral("/../devserver/yurntesk-devserver");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--polls"))
            polls = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--paced"))
            paced = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--devserver"))
            devserver = args.at(++i);
    }

    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Preferences prefs;

    QProcess server;
    const QString base = startDevserver(server, devserver);
    if (base.isEmpty()) {
        std::fprintf(stderr, "bench_poll_cpu: the devserver did not start (%s)\n", qPrintable(devserver));
        return 2;
    }
    ApiConfig::setBaseUrlOverride(base);

    ApiClient api;
    const QJsonObject login = run(api.post(benchRequests(), QStringLiteral("/login"),
                                           QJsonObject{{"login", "alice"}, {"password", "demo-pass-1"}}, false));
    api.setTokenInMemory(login.value(QStringLiteral("token")).toString());
    const QJsonObject list = run(api.get(benchRequests(), QStringLiteral("/conversations")));
    const QJsonArray conversations = list.value(QStringLiteral("conversations")).toArray();
    const qint64 cid = conversations.isEmpty() ? 1 : qint64(conversations.at(0).toObject().value("id").toDouble());
    const QString messagesPath = QStringLiteral("/conversations/%1/messages").arg(cid);

    QList<Route> routes = {
        {"GET /call/poll", "getPolled (idle call poll, every 80 ms)",
         [](ApiClient &a) -> QCoro::Task<void> {
             const ApiClient::Query q{{QStringLiteral("after_id"), QStringLiteral("0")}};
             co_await a.getPolled(benchRequests(), QStringLiteral("/call/poll"), q);
         }},
        {"GET /call/poll", "get (full read)",
         [](ApiClient &a) -> QCoro::Task<void> {
             const ApiClient::Query q{{QStringLiteral("after_id"), QStringLiteral("0")}};
             co_await a.get(benchRequests(), QStringLiteral("/call/poll"), q);
         }},
        {"GET /conversations", "getIfChanged (list reload, every second)",
         [](ApiClient &a) -> QCoro::Task<void> {
             co_await a.getIfChanged(benchRequests(), QStringLiteral("/conversations"));
         }},
        {"GET /conversations/{id}/messages", "get with after_id (chat screen poll)",
         [messagesPath](ApiClient &a) -> QCoro::Task<void> {
             const ApiClient::Query q{{QStringLiteral("after_id"), QStringLiteral("999999999")}};
             co_await a.get(benchRequests(), messagesPath, q);
         }},
    };

    // The same poll through QtNetwork, as GETs went before: the reference.
    QNetworkAccessManager nam;
    const QByteArray bearer = "Bearer " + api.token().toUtf8();
    const QUrl callPoll(base + QStringLiteral("/call/poll?after_id=0"));
    routes.append({"GET /call/poll", "QNetworkAccessManager (reference)",
                   [&nam, bearer, callPoll](ApiClient &) -> QCoro::Task<void> {
                       QNetworkRequest req(callPoll);
                       req.setRawHeader("Accept", "application/json");
                       req.setRawHeader("Authorization", bearer);
                       req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
                       QNetworkReply *reply = nam.get(req);
                       co_await reply;
                       const QByteArray body = reply->readAll();
                       reply->deleteLater();
                   }});

    for (const Route &route : routes) {
        for (int i = 0; i < 20; ++i)
            run(route.poll(api));
        const double c0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < polls; ++i)
            run(route.poll(api));
        const double cpuUs = (cpuSeconds() - c0) * 1e6 / polls;
        const double wallUs = double(wall.nsecsElapsed()) / 1e3 / polls;
        std::printf("poll %-34s %-42s %8.1f %8.1f\n", route.name, route.how, cpuUs, wallUs);
        std::fflush(stdout);
    }
    {
        const ApiClient::Query q{{QStringLiteral("after_id"), QStringLiteral("0")}};
        const auto poll = [&api, &q]() -> QCoro::Task<void> {
            co_await api.getIfChanged(benchRequests(), QStringLiteral("/call/poll"), q);
        };
        run(poll());
        const double c0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < paced; ++i) {
            QEventLoop rest;
            QTimer::singleShot(80, &rest, &QEventLoop::quit);
            rest.exec();
            run(poll());
        }
        const double cpuUs = (cpuSeconds() - c0) * 1e6 / std::max(1, paced);
        const double wallUs = double(wall.nsecsElapsed()) / 1e3 / std::max(1, paced);
        std::printf("poll %-34s %-42s %8.1f %8.1f\n", "GET /call/poll", "getIfChanged every 80 ms (as the client)",
                    cpuUs, wallUs);
    }
    std::printf("poll connections opened: %d for %d polls\n", api.getConnectionsOpened(),
                int(routes.size()) * (polls + 20) + paced + 1);
    server.terminate();
    server.waitForFinished(3000);
    return 0;
}
