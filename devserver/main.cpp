#include "dev_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    // A GUI application so that image work of later areas has its plugins;
    // it never opens a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("In-memory YurnTesk service for tests and the demo"));
    parser.addHelpOption();
    QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0 picks one)."),
                               QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption seedOpt(QStringLiteral("seed"), QStringLiteral("Seed data set (demo)."), QStringLiteral("name"));
    parser.addOption(portOpt);
    parser.addOption(seedOpt);
    parser.process(app);

    DevService service;
    if (parser.value(seedOpt) == QLatin1String("demo")) {
        service.seedDemo();
        service.chat.seedDemoPeopleAndChannels();
    }
    if (!service.start(quint16(parser.value(portOpt).toUInt()))) {
        QTextStream(stderr) << "yurntesk-devserver: cannot listen on port " << parser.value(portOpt) << "\n";
        return 1;
    }
    QTextStream(stdout) << "yurntesk-devserver listening on " << service.apiBase() << Qt::endl;
    return app.exec();
}
