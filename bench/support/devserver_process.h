#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>

// Starts the devserver in its own process (so its work is not counted) on a
// free port with the demo data; returns its API base, or empty.
inline QString startDevserver(QProcess &server, const QString &program)
{
    server.setProgram(program);
    server.setArguments(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"), QStringLiteral("demo")});
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start();
    QString base;
    QByteArray out;
    QElapsedTimer wait;
    wait.start();
    while (base.isEmpty() && wait.elapsed() < 15000 && server.waitForReadyRead(15000)) {
        out += server.readAllStandardOutput();
        const qsizetype at = out.indexOf("listening on ");
        const qsizetype end = at >= 0 ? out.indexOf(' ', at + 13) : -1;
        const qsizetype nl = at >= 0 ? out.indexOf('\n', at + 13) : -1;
        if (at >= 0 && (end >= 0 || nl >= 0)) {
            const qsizetype stop = end >= 0 && (nl < 0 || end < nl) ? end : nl;
            base = QString::fromLatin1(out.mid(at + 13, stop - at - 13)).trimmed();
        }
    }
    return base;
}
