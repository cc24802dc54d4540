/*
 * Makes the running executable the user's handler for the link scheme. The executable's path goes
 * through registerWith, which builds the desktop entry text, compares it with the file on disk and
 * writes it only when they differ. The default handler is then set through xdg-mime or, where that
 * program is not found, by editing the text of the mimeapps list. Expected failures leave the
 * Outcome flags false and are not thrown; the outermost function catches what is thrown and logs
 * it.
 */
#include "platform/linux_protocol.h"

#include "platform/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <exception>

namespace {
const QString kDefaultSection = QStringLiteral("[Default Applications]");

// A missing file counts as empty text, while nullopt means a file that exists but cannot be
// opened. registerWith needs the difference: it may create a missing mimeapps list but must not
// replace one it could not read.
std::optional<QString> readText(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return QString();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

bool writeText(const QString &path, const QString &text)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and commit() renames it over the target, so a failure
    // leaves the old file whole. commit() also returns false after a failed write, which is why
    // the result of write() is not looked at.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    return file.commit();
}

bool hasControlCharacters(const QString &text)
{
    // A newline in the path would end the Exec line early and start a new line of the entry.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// The first desktop file a "mime=a;b;" line names.
QString firstHandler(const QString &value)
{
    // value(0) gives an empty string when the list names nothing, as for ";", so an empty entry
    // matches no handler.
    return value.split(QLatin1Char(';'), Qt::SkipEmptyParts).value(0).trimmed();
}
} // namespace

namespace LinuxProtocol {
QString execArgument(const QString &argument)
{
    // Quoted only where the rules ask for it: simpler launchers (the
    // generic xdg-open) do not read quotes at all.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument must become a pair of quotes, or it would vanish from the command line.
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument)
        needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes) {
        QString plain = argument;
        // A lone "%" would be read as a field code.
        return plain.replace(QLatin1Char('%'), QStringLiteral("%%"));
    }
    // Quoting rule first, then the general string escape: a literal
    // backslash ends up as four.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // Runs after the loop so that the backslashes added there are doubled too: a$b becomes a\$b,
    // then "a\\$b" with its quotes.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // A lone "%" would be read as a field code.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

bool isInstalled(const QString &executablePath)
{
    // For /usr/bin/app this looks in /usr/share/applications. cleanPath resolves the ".." in the
    // text alone, without following symbolic links.
    const QString dir = QFileInfo(executablePath).absolutePath();
    return QFileInfo::exists(
        QDir::cleanPath(dir + QStringLiteral("/../share/applications/") + QLatin1String(kDesktopFileName)));
}

QString desktopEntryText(const QString &executablePath)
{
    if (executablePath.isEmpty() || hasControlCharacters(executablePath))
        return {};
    // The %u is added outside execArgument, which would double its percent sign and so stop the
    // launcher from putting the link there.
    QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=YurnTesk"),
        QStringLiteral("Exec=") + execArgument(executablePath) + QStringLiteral(" %u"),
        QStringLiteral("Icon=") + QLatin1String(kIconName),
        QStringLiteral("Terminal=false"),
    };
    if (isInstalled(executablePath)) {
        // Of the same name as the installed menu launcher, this entry takes
        // its place for the user: it must be one too, or the menu loses it.
        lines << QStringLiteral("Categories=Network;InstantMessaging;");
    } else {
        // A build tree's client: only the link handler, not a menu entry.
        lines << QStringLiteral("NoDisplay=true");
    }
    lines << QStringLiteral("MimeType=") + QLatin1String(kSchemeMimeType) + QLatin1Char(';');
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString withDefaultHandler(const QString &mimeAppsText, const QString &desktopFileName)
{
    const QString key = QLatin1String(kSchemeMimeType);
    const QString line = key + QLatin1Char('=') + desktopFileName + QLatin1Char(';');
    QStringList lines = mimeAppsText.split(QLatin1Char('\n'));
    // Text that ends in a newline splits into one extra empty part. Dropping it keeps the final
    // join from adding a blank line on each edit, and turns empty text into no lines at all.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    qsizetype section = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines.at(i).trimmed() == kDefaultSection) {
            section = i;
            break;
        }
    }
    if (section < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines << QString();
        lines << kDefaultSection << line;
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    // The section runs up to the next header or the end of the text; the same key under another
    // header is not touched.
    qsizetype end = section + 1;
    while (end < lines.size() && !lines.at(end).trimmed().startsWith(QLatin1Char('[')))
        ++end;
    for (qsizetype i = section + 1; i < end; ++i) {
        const QString current = lines.at(i);
        const qsizetype eq = current.indexOf(QLatin1Char('='));
        if (eq < 0 || current.left(eq).trimmed() != key)
            continue;
        // Handing back the input itself lets registerWith see by comparison that nothing needs
        // writing.
        if (firstHandler(current.mid(eq + 1)) == desktopFileName)
            return mimeAppsText;
        // The whole line is replaced, so other handlers it named are dropped.
        lines[i] = line;
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    // After the section's last entry, before the blank lines that end it.
    qsizetype at = end;
    // With the header at 0, an entry at 1, a blank at 2 and the next header at 3, end is 3 and the
    // line goes in at 2. The lower bound keeps it below the header when the section is empty.
    while (at > section + 1 && lines.at(at - 1).trimmed().isEmpty())
        --at;
    lines.insert(at, line);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

Paths userPaths()
{
    Paths paths;
    paths.applicationsDir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty())
        paths.mimeAppsList = config + QStringLiteral("/mimeapps.list");
    return paths;
}

// The path and folders are taken by value because the coroutine may outlive the caller's
// variables; the runner is a reference and must live until the task ends.
QCoro::Task<Outcome> registerWith(ProcessRunner &runner, QString executablePath, Paths paths)
{
    Outcome outcome;
    const QString entry = desktopEntryText(executablePath);
    if (entry.isEmpty() || paths.applicationsDir.isEmpty())
        co_return outcome;
    const QString fileName = QLatin1String(kDesktopFileName);
    const QString entryPath = paths.applicationsDir + QLatin1Char('/') + fileName;
    const std::optional<QString> current = readText(entryPath);
    // An entry that exists but cannot be read is written anew as well.
    if (!current || *current != entry) {
        if (!writeText(entryPath, entry)) {
            qCDebug(lcPlatform) << "URL scheme not registered: the desktop entry could not be written";
            co_return outcome;
        }
        outcome.entryWritten = true;
    }

    const QString mime = QLatin1String(kSchemeMimeType);
    const QString xdgMime = runner.findProgram(QStringLiteral("xdg-mime"));
    if (!xdgMime.isEmpty()) {
        // xdg-mime may answer with any entry that claims the scheme, so a new
        // entry is always made the default explicitly.
        if (!outcome.entryWritten) {
            const QStringList queryArgs = {QStringLiteral("query"), QStringLiteral("default"), mime};
            const ProcessRunner::Result query = co_await runner.run(xdgMime, queryArgs);
            // Already the default: both flags stay false, so defaultSet tells that this run set
            // it, not that it is set.
            if (query.started && QString::fromUtf8(query.output).trimmed() == fileName)
                co_return outcome;
        }
        const QStringList setArgs = {QStringLiteral("default"), fileName, mime};
        const ProcessRunner::Result set = co_await runner.run(xdgMime, setArgs);
        outcome.defaultSet = set.started && set.exitCode == 0;
        co_return outcome;
    }
    if (paths.mimeAppsList.isEmpty())
        co_return outcome;
    const std::optional<QString> list = readText(paths.mimeAppsList);
    if (!list)
        co_return outcome;
    const QString updated = withDefaultHandler(*list, fileName);
    if (updated != *list)
        outcome.defaultSet = writeText(paths.mimeAppsList, updated);
    co_return outcome;
}
} // namespace LinuxProtocol

QCoro::Task<void> registerYurnTeskLinuxProtocol()
{
#ifdef Q_OS_LINUX
    try {
        const QString exe = QCoreApplication::applicationFilePath();
        const LinuxProtocol::Paths paths = LinuxProtocol::userPaths();
        const LinuxProtocol::Outcome outcome =
            co_await LinuxProtocol::registerWith(ProcessRunner::instance(), exe, paths);
        Q_UNUSED(outcome)
    } catch (const std::exception &e) {
        qCDebug(lcPlatform) << "URL scheme not registered:" << e.what();
    }
#else
    // Keeps the function a coroutine where the branch above is compiled out, so it still returns a
    // finished task.
    co_return;
#endif
}
