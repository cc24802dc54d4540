// A 20 MB upload (multipart, from a file) and its download into the media
// cache, against the devserver in its own process: wall time, this process's
// CPU and its peak resident memory above what it held before each.
//
//   bench_transfer [--mb N] [--devserver PATH]
#include "support/devserver_process.h"
#include "support/run_task.h"

#include "config/api_config.h"
#include "platform/preferences.h"
#include "services/api_client.h"
#include "services/media_cache_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

namespace {

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Takes the field name with its colon and reads the number after it: "VmRSS:    1234 kB" gives
// 1234. Returns -1 when the file can't be opened or has no such line.
qint64 statusKib(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Resets the peak to what is resident now.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // The kernel resets VmHWM when "5" is written here. If the open fails nothing is reset, and
    // the next peak still includes everything since the process began.
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// One measurement at a time: start() takes the baselines and print() reports the difference from
// them, so start() has to come first. Calling start() again begins a new measurement.
struct Mark {
    QElapsedTimer wall;
    double cpu = 0;
    qint64 rssKib = 0;
    void start()
    {
        // The peak is reset before the resident size is read, so both begin from about the same
        // level. The clocks come last, which keeps the /proc work out of the measured time.
        resetPeak();
        rssKib = statusKib("VmRSS:");
        cpu = cpuSeconds();
        wall.start();
    }
    void print(const char *what, qint64 bytes)
    {
        // Wall time is taken before the formatting and the /proc read. With 50000 KiB at the start
        // and a peak of 70480, the last column shows 20480 / 1024 = +20.0.
        const double ms = double(wall.nsecsElapsed()) / 1e6;
        std::printf("%-9s %6.1f MB  wall %7.1f ms  cpu %7.1f ms  peak RSS +%6.1f MB\n", what, double(bytes) / 1e6, ms,
                    (cpuSeconds() - cpu) * 1e3, double(statusKib("VmHWM:") - rssKib) / 1024.0);
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    int mb = 20;
    QString devserver = QCoreApplication::applicationDirPath() + QStringLiteral("/../devserver/yurntesk-devserver");
    const QStringList args = app.arguments();
    // An option given last, without a value, is ignored because the loop stops one short of the
    // end.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--mb"))
            mb = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--devserver"))
            devserver = args.at(++i);
    }
    QTemporaryDir home;
    // Set before Preferences is built and before the devserver starts, since the child process
    // inherits this environment.
    qputenv("HOME", home.path().toUtf8());
    Preferences prefs;
    QProcess server;
    const QString base = startDevserver(server, devserver);
    if (base.isEmpty()) {
        std::fprintf(stderr, "bench_transfer: the devserver did not start (%s)\n", qPrintable(devserver));
        return 2;
    }
    ApiConfig::setBaseUrlOverride(base);
    // The folder lies in this run's temporary directory, so no media from an earlier run can be in
    // it.
    MediaCacheService::instance().setFolder(home.filePath(QStringLiteral("media")));

    // Widened to 64 bits before multiplying: --mb 3000 would overflow an int. The default gives
    // 20000000 bytes.
    const qint64 size = qint64(mb) * 1000 * 1000;
    const QString file = home.filePath(QStringLiteral("big.bin"));
    {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // Each pass writes one block of 1048576 bytes and the last is cut to fit: for 20000000
        // bytes, 19 full blocks and then 77056. The enclosing scope closes the file, so all of it
        // is written out before the upload reads it.
        for (qint64 done = 0; done < size; done += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            out.write(block.constData(), std::min<qint64>(block.size(), size - done));
        }
    }

    ApiClient api;
    const QJsonObject login = run(api.post(benchRequests(), QStringLiteral("/login"),
                                           QJsonObject{{"login", "alice"}, {"password", "demo-pass-1"}}, false));
    // Set before the requests below, which are made as the signed-in user.
    api.setTokenInMemory(login.value(QStringLiteral("token")).toString());
    const QJsonArray conversations =
        run(api.get(benchRequests(), QStringLiteral("/conversations"))).value("conversations").toArray();
    const qint64 cid = qint64(conversations.at(0).toObject().value("id").toDouble());

    Mark mark;
    // Started only now, so that sign-in and writing the file are not counted.
    mark.start();
    const QJsonObject sent =
        run(api.postMultipart(benchRequests(), QStringLiteral("/conversations/%1/attachments").arg(cid), std::nullopt,
                              QStringLiteral("application/octet-stream"), QStringLiteral("attachment"), file,
                              QStringLiteral("big.bin"), {{QStringLiteral("type"), QStringLiteral("file")}}));
    mark.print("upload", size);
    const QString url = ApiConfig::resolveMediaUrl(sent.value("message").toObject().value("attachment_url").toString());

    // Takes new baselines, so memory still held after the upload counts as the starting level and
    // not as download cost.
    mark.start();
    const QString path = run(MediaCacheService::instance().ensureCached(url, QStringLiteral(".bin")));
    // The size comes from the file on disk, so a path with no file behind it prints 0.0 MB.
    mark.print("download", QFileInfo(path).size());
    server.terminate();
    server.waitForFinished(3000);
    return 0;
}
