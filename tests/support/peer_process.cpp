/*
 * Runs a peer program as a child process and answers questions about what it printed. Standard
 * output is collected line by line into m_lines as the event loop delivers it, and the queries
 * search that list afresh on each call, so a test has to let events run before it asks again. Each
 * line is read as a time, an event and the rest as detail, split at single spaces.
 */
#include "support/peer_process.h"

#include <QDir>
#include <QFile>

#include <QProcessEnvironment>

PeerProcess::PeerProcess(QString name, QString executable)
    : m_name(std::move(name))
    , m_executable(std::move(executable))
{
    // Errors go straight to the test's own error stream; only standard output is parsed.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
        // Takes whole lines only; a half-received one stays buffered until its end arrives.
        while (m_process.canReadLine())
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
    });
}

PeerProcess::~PeerProcess()
{
    // Ends the child before the members go: the read handler appends to m_lines, and the child
    // uses the folder that m_home deletes.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void PeerProcess::start(const QString &apiBase, const QStringList &args, const QStringList &extraEnv)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = m_home.path();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    // Qt would make /tmp/runtime-<user> for a process without one, and keep it.
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
    // The runtime folder must belong to its user alone, with mode 0700.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("YURNTESK_API_BASE"), apiBase);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("yurntesk.*.debug=false"));
    // These come last, so they override the values above. The split is at the first equals sign:
    // "A=b=c" sets A to "b=c". Entries with no name or no sign are skipped.
    for (const QString &entry : extraEnv) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq > 0)
            env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    m_process.setProcessEnvironment(env);
    m_process.start(m_executable, args);
}

std::optional<qint64> PeerProcess::at(const QString &event, const QString &detail) const
{
    for (const QString &line : m_lines) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() < 2 || parts.at(1) != event)
            continue;
        // The whole detail must match, not a part: for "120 state up again", at("state", "up
        // again") gives 120 and at("state", "up") gives none.
        if (!detail.isEmpty() && parts.mid(2).join(QLatin1Char(' ')) != detail)
            continue;
        return parts.at(0).toLongLong();
    }
    return std::nullopt;
}

QList<std::pair<qint64, QString>> PeerProcess::all(const QString &event) const
{
    QList<std::pair<qint64, QString>> out;
    for (const QString &line : m_lines) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() >= 2 && parts.at(1) == event)
            out.append({parts.at(0).toLongLong(), parts.mid(2).join(QLatin1Char(' '))});
    }
    return out;
}

QStringList PeerProcess::details(const QString &event) const
{
    QStringList out;
    for (const auto &line : all(event))
        out << line.second;
    return out;
}

std::optional<qint64> PeerProcess::receivedRiseAt(qint64 from) const
{
    std::optional<quint64> first;
    for (const auto &[at, detail] : all(QStringLiteral("level"))) {
        if (at < from)
            continue;
        // The count is the third word of the detail. With counts 40, 40 and 43 at times 100, 300
        // and 500, a `from` of 50 gives 500; the first reading only sets the mark.
        const quint64 received = detail.section(QLatin1Char(' '), 2, 2).toULongLong();
        if (!first)
            first = received;
        else if (received > *first)
            return at;
    }
    return std::nullopt;
}

QString PeerProcess::log(bool withLevels) const
{
    QStringList lines;
    int levels = 0;
    for (const QString &line : m_lines) {
        // Word 1 is the event, as in at(); skipped readings are still counted for the closing
        // note.
        if (!withLevels && line.section(QLatin1Char(' '), 1, 1) == QLatin1String("level")) {
            ++levels;
            continue;
        }
        lines.append(line);
    }
    if (levels)
        lines.append(QStringLiteral("(%1 level readings left out)").arg(levels));
    return m_name + QStringLiteral(":\n  ") + lines.join(QStringLiteral("\n  "));
}
