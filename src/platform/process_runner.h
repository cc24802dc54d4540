#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

// Runs outside programs by path with an argument list: never through a
// shell, so no argument can change what is run.
class ProcessRunner {
public:
    struct Result {
        // False when the program could not be started at all.
        bool started = false;
        // -1 unless the program ended by itself.
        int exitCode = -1;
        QByteArray output; // standard output only
    };

    static constexpr int kDefaultLimitMs = 10000;

    virtual ~ProcessRunner() = default;

    // Completes when the program ends; past the limit it is killed and the
    // result has no exit code. Never throws.
    virtual QCoro::Task<Result> run(QString program, QStringList arguments, int limitMs = kDefaultLimitMs) = 0;
    // The full path of a program found on PATH, empty when there is none.
    virtual QString findProgram(const QString &name) const = 0;

    // The process-wide runner unless a test installed another (nullptr
    // restores the default); the caller keeps ownership.
    static ProcessRunner &instance();
    static void setInstance(ProcessRunner *runner);
};

// Real processes through QProcess, standard input and error closed.
class DesktopProcessRunner : public ProcessRunner {
public:
    QCoro::Task<Result> run(QString program, QStringList arguments, int limitMs = kDefaultLimitMs) override;
    QString findProgram(const QString &name) const override;
};
