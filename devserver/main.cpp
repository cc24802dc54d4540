/*
 * Runs the service as a command-line program: it reads the options, fills in demo data if asked,
 * then listens and enters the event loop. Seeding comes before listening, so the first client
 * already finds the data. The size, presence and oversized options have an effect only together
 * with the demo seed. An unknown poll rule or a port that cannot be opened ends the process with
 * code 1.
 */
#include "dev_service.h"
#include "seed_scale.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    // A GUI application so that image work of later areas has its plugins;
    // it never opens a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while this object is built, so the variable above must already
    // be set.
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("In-memory YurnTesk service for tests and the demo"));
    parser.addHelpOption();
    QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0 picks one)."),
                               QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption seedOpt(QStringLiteral("seed"), QStringLiteral("Seed data set (demo)."), QStringLiteral("name"));
    QCommandLineOption scaleChatsOpt(QStringLiteral("seed-conversations"),
                                     QStringLiteral("With --seed demo: this many more chats of alice (bench)."),
                                     QStringLiteral("n"), QStringLiteral("0"));
    QCommandLineOption scaleMessagesOpt(
        QStringLiteral("seed-messages"),
        QStringLiteral("With --seed demo: a chat of alice and dave with this many messages (bench)."),
        QStringLiteral("n"), QStringLiteral("0"));
    QCommandLineOption flipsOpt(
        QStringLiteral("flip-presence-ms"),
        QStringLiteral("With --seed demo: every this many ms one of alice's peers turns online or offline (bench)."),
        QStringLiteral("ms"), QStringLiteral("0"));
    QCommandLineOption unscopedPollOpt(
        QStringLiteral("unscoped-poll"),
        QStringLiteral("What a call poll without a conversation returns: \"all\" signals (default) or only "
                       "\"offers-and-ends\"."),
        QStringLiteral("rule"), QStringLiteral("all"));
    parser.addOption(portOpt);
    parser.addOption(unscopedPollOpt);
    parser.addOption(seedOpt);
    parser.addOption(scaleChatsOpt);
    parser.addOption(scaleMessagesOpt);
    parser.addOption(flipsOpt);
    QCommandLineOption oversizedOpt(QStringLiteral("seed-oversized"),
                                    QStringLiteral("With --seed demo: a 10 MB group name, a 5 MB message and a "
                                                   "100 KB group name (bench)."));
    parser.addOption(oversizedOpt);
    // Ends the process itself on --help or an unknown option, so every option has to be added
    // before this call.
    parser.process(app);

    DevService service;
    // Every change comes through the interface here: a list reply is kept
    // until a request may have changed it.
    service.cacheListReplies = true;
    const QString unscopedPoll = parser.value(unscopedPollOpt);
    // The default "all" leaves the service's own setting untouched; a misspelt rule stops the
    // start instead of passing as the default.
    if (unscopedPoll == QLatin1String("offers-and-ends")) {
        service.calls.unscopedPoll = DevCallState::UnscopedPoll::OffersAndEnds;
    } else if (unscopedPoll != QLatin1String("all")) {
        QTextStream(stderr) << "yurntesk-devserver: --unscoped-poll is \"all\" or \"offers-and-ends\"\n";
        return 1;
    }
    // With another name or none, the service starts without demo data.
    if (parser.value(seedOpt) == QLatin1String("demo")) {
        service.seedDemo();
        service.chat.seedDemoPeopleAndChannels();
        // Capped: a typo must not fill the machine's memory.
        constexpr int kMaxScale = 200000;
        // Text that is not a number reads as 0 and seeds nothing extra, a negative count becomes
        // 0, and 300000 is cut to 200000.
        seedScale(service, qBound(0, parser.value(scaleChatsOpt).toInt(), kMaxScale),
                  qBound(0, parser.value(scaleMessagesOpt).toInt(), kMaxScale));
        startPresenceFlips(service, std::max(0, parser.value(flipsOpt).toInt()));
        if (parser.isSet(oversizedOpt))
            seedOversized(service);
    }
    if (!service.start(quint16(parser.value(portOpt).toUInt()))) {
        QTextStream(stderr) << "yurntesk-devserver: cannot listen on port " << parser.value(portOpt) << "\n";
        return 1;
    }
    // Printed only once the port is open, so a script that passed --port 0 can read the chosen
    // port here. Qt::endl flushes the line at once.
    QTextStream(stdout) << "yurntesk-devserver listening on " << service.apiBase() << Qt::endl;
    // The service is declared after app, so it is destroyed first, while the application object
    // still exists.
    return app.exec();
}
