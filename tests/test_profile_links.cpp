// How profile links reach the client on the desktop: the URL-scheme
// registration (Windows registry runs, the freedesktop desktop entry and
// default handler) and the hand-off of a later start's link to the running
// client over the local socket.
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "support/fake_window_host.h"
#include "platform/link_hand_off.h"
#include "platform/process_runner.h"
#include "links/deep_link_service.h"
#include "platform/linux_protocol.h"
#include "platform/windows_protocol.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

namespace {

// Reads an Exec value back the way a desktop-entry launcher does: string
// escapes, then quoting, then field codes (%u becomes the link).
QStringList launcherArgv(const QString &execValue, const QString &link)
{
    QString unescaped;
    for (qsizetype i = 0; i < execValue.size(); ++i) {
        const QChar c = execValue.at(i);
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c == QLatin1Char('\\') && i + 1 < execValue.size()) {
            const QChar n = execValue.at(++i);
            unescaped += n == QLatin1Char('s')   ? QChar(u' ')
                         : n == QLatin1Char('n') ? QChar(u'\n')
                         : n == QLatin1Char('t') ? QChar(u'\t')
                         : n == QLatin1Char('r') ? QChar(u'\r')
                                                 : n;
            continue;
        }
        unescaped += c;
    }
    // Second pass: splits at blanks outside quotes and takes the quotes away.
    QStringList argv;
    QString current;
    bool inQuotes = false;
    // Set once an argument has begun. It lets "" count as an empty argument, while several blanks
    // in a row add nothing.
    bool has = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped.at(i);
        if (inQuotes) {
            // Inside quotes a backslash escapes only these four characters; before any other it
            // stays in the argument.
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size()
                && QStringLiteral("\"`$\\").contains(unescaped.at(i + 1))) {
                current += unescaped.at(++i);
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            has = true;
        } else if (c == QLatin1Char(' ')) {
            if (has)
                argv << current;
            current.clear();
            has = false;
        } else {
            current += c;
            has = true;
        }
    }
    // The last argument has no blank after it to close it, so it is added here.
    if (has)
        argv << current;
    // Third pass. It runs after the splitting, so a link put in for %u is one argument whatever it
    // contains, and the percent signs of the link itself are not read as codes.
    for (QString &arg : argv) {
        if (arg == QLatin1String("%u")) {
            arg = link;
            continue;
        }
        QString out;
        for (qsizetype i = 0; i < arg.size(); ++i) {
            // Steps over the first sign of a pair, so the second is the one copied: 100%%u gives
            // 100%u.
            if (arg.at(i) == QLatin1Char('%') && i + 1 < arg.size() && arg.at(i + 1) == QLatin1Char('%'))
                ++i;
            out += arg.at(i);
        }
        arg = out;
    }
    return argv;
}

// Gives the value of the first line that starts with the key and an equals sign, in whatever
// section it stands. A missing key and an empty value both give an empty string.
QString entryValue(const QString &entry, const QString &key)
{
    for (const QString &line : entry.split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return {};
}

// A file that cannot be opened reads as empty, so a comparison with the expected text fails
// instead of crashing.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Replaces what the file held. The folder must exist already, as opening a file does not create
// it; a short write counts as failure.
bool writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A socket file whose owner is gone: bound, never listened on, not removed.
bool makeStaleSocket(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs a terminating NUL inside sun_path, hence >= and not >. The NUL itself comes
    // from the zeroed struct.
    if (native.size() >= qsizetype(sizeof(addr.sun_path)))
        return false;
    std::memcpy(addr.sun_path, native.constData(), native.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // bind creates the file, and closing the descriptor does not remove it. A connection to it is
    // then refused, just as after a client that was killed.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

} // namespace

// LinkHandOff is one instance for the whole process, so init and cleanup give each test row its
// own source and service and leave the shared socket closed. A test that needs the socket calls
// listen itself or goes through handOffOrReceive.
class TestProfileLinks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_runtime.isValid());
        // A path inside the temporary folder keeps the tests off the socket of a client that
        // really runs on this machine.
        LinkHandOff::setSocketPath(m_runtime.path() + QStringLiteral("/links"));
        // A fresh source for each row: a link left waiting as the start-up link cannot turn up in
        // the next one.
        m_source = std::make_shared<AppLinkSource>();
        m_links = std::make_unique<DeepLinkService>();
        m_links->setSource(m_source);
        // The fake window outlives the rows, so what it recorded has to be cleared by hand.
        m_window.requests.clear();
        m_links->setWindowHost(&m_window);
    }

    // Undoes what a row changed in the process-wide hand-off. The socket is closed first, so no
    // link can arrive while the service and the source are being taken down.
    void cleanup()
    {
        LinkHandOff::instance().close();
        LinkHandOff::instance().setReadLimitMs(LinkHandOff::kReadLimitMs);
        LinkHandOff::setSocketPath({});
        m_links.reset();
        m_source.reset();
    }

    // --- Windows: the reg runs ---

    void windowsRegistryRuns_data()
    {
        QTest::addColumn<int>("failingRun"); // the run that cannot start; -1: none
        QTest::addColumn<int>("runs");
        QTest::newRow("all three") << -1 << 3;
        QTest::newRow("no reg tool: the rest is skipped") << 0 << 1;
        QTest::newRow("second cannot start") << 1 << 2;
    }
    void windowsRegistryRuns()
    {
        QFETCH(int, failingRun);
        QFETCH(int, runs);
        FakeProcessRunner runner;
        // The index of the current run is calls.size() - 1, which counts on the call being
        // recorded before the answer is asked for. With failingRun 1 the second call sees size 2,
        // so 2 - 1 equals 1 and it does not start; -1 matches no run.
        runner.answer = [&runner, failingRun](const FakeProcessRunner::Call &) {
            ProcessRunner::Result r;
            r.started = runner.calls.size() - 1 != failingRun;
            r.exitCode = r.started ? 1 : -1; // exit codes are not looked at
            return r;
        };
        // The folder ends in a backslash here, and the result must still have a single one before
        // System32.
        const QString regTool = WindowsProtocol::regToolPath(QStringLiteral("C:\\Windows\\"));
        QCOMPARE(regTool, QStringLiteral("C:\\Windows\\System32\\reg.exe"));
        // The quote inside the folder name has to vanish from the command. Left in, it would end
        // the quoted path early and the rest would be read as further arguments.
        const QString exe = QStringLiteral("C:\\Program Files\\Yurn\"Tesk\\yurntesk.exe");
        await(WindowsProtocol::registerWith(runner, regTool, exe));

        QCOMPARE(runner.calls.size(), runs);
        // In the order they must run. A row that stops early is compared with the first entries
        // only.
        const QList<QStringList> expected = {
            {"add", "HKCU\\Software\\Classes\\yurntesk", "/ve", "/d", "URL:YurnTesk Protocol", "/f"},
            {"add", "HKCU\\Software\\Classes\\yurntesk", "/v", "URL Protocol", "/d", "", "/f"},
            {"add", "HKCU\\Software\\Classes\\yurntesk\\shell\\open\\command", "/ve", "/d",
             "\"C:\\Program Files\\YurnTesk\\yurntesk.exe\" \"%1\"", "/f"},
        };
        for (int i = 0; i < runs; ++i) {
            QCOMPARE(runner.calls.at(i).program, regTool);
            QCOMPARE(runner.calls.at(i).arguments, expected.at(i));
        }
        // Without a Windows folder to go by, the usual one is taken.
        QCOMPARE(WindowsProtocol::regToolPath(QString()), QStringLiteral("C:\\Windows\\System32\\reg.exe"));
    }

    // --- freedesktop: the desktop entry and the default handler ---

    void execLineGivesThePathBack_data()
    {
        // Each path must survive the way into the Exec line and back through launcherArgv
        // unchanged.
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "/opt/yurntesk/bin/yurntesk";
        QTest::newRow("blanks") << "/home/a b/Yurn Tesk/yurntesk";
        // Holds the quote, the dollar sign and the backtick, which need a backslash even inside
        // quotes, and characters that are harmless once quoted.
        QTest::newRow("shell characters") << "/tmp/we\"ird/$HOME/`id`/;&|*?'x";
        QTest::newRow("backslashes") << "/tmp/back\\slash\\\\two/yurntesk";
        // The %% part is the telling one: written as it stands, it would be read back as a single
        // percent sign.
        QTest::newRow("percent signs") << "/tmp/100%u/%%/%f/yurntesk";
        QTest::newRow("non-ASCII") << QStringLiteral("/tmp/ünï cødé/yurntesk");
    }
    void execLineGivesThePathBack()
    {
        QFETCH(QString, path);
        const QString entry = LinuxProtocol::desktopEntryText(path);
        QVERIFY(entry.startsWith(QLatin1String("[Desktop Entry]\n")));
        QCOMPARE(entryValue(entry, QStringLiteral("MimeType")), QStringLiteral("x-scheme-handler/yurntesk;"));
        QCOMPARE(entryValue(entry, QStringLiteral("Type")), QStringLiteral("Application"));
        const QString link = QStringLiteral("yurntesk://u/bob");
        // Exactly two arguments, the path and the link. A blank in the path that was not quoted
        // would show up as a third.
        QCOMPARE(launcherArgv(entryValue(entry, QStringLiteral("Exec")), link), QStringList({path, link}));
        // Launchers that do not read quotes still find a plain path.
        if (path == QLatin1String("/opt/yurntesk/bin/yurntesk"))
            QCOMPARE(entryValue(entry, QStringLiteral("Exec")), path + QStringLiteral(" %u"));
    }

    // An empty text is the answer for a path that no entry can carry. A raw line break, for one,
    // would end the Exec line and start a new one with the rest of the path.
    void pathsThatCannotBeWritten()
    {
        QVERIFY(LinuxProtocol::desktopEntryText(QStringLiteral("/tmp/new\nline/yurntesk")).isEmpty());
        QVERIFY(LinuxProtocol::desktopEntryText(QStringLiteral("/tmp/tab\there")).isEmpty());
        QVERIFY(LinuxProtocol::desktopEntryText(QString()).isEmpty());
    }

    // Both forms carry the icon. An installed client's entry shadows the
    // installed menu launcher of the same name, so it is a launcher too; a
    // build tree's stays out of the menu.
    void entryOfAnInstalledClientIsAMenuLauncher()
    {
        // Only the folder layout matters here; the executable itself is never created.
        QTemporaryDir prefix;
        const QString exe = prefix.path() + QStringLiteral("/bin/yurntesk");
        // Taken before the launcher file exists, because the text depends on what is on disk at
        // the time of the call.
        const QString build = LinuxProtocol::desktopEntryText(exe);
        QVERIFY(!LinuxProtocol::isInstalled(exe));
        QCOMPARE(entryValue(build, QStringLiteral("Icon")), QStringLiteral("yurntesk"));
        QCOMPARE(entryValue(build, QStringLiteral("NoDisplay")), QStringLiteral("true"));

        QVERIFY(QDir().mkpath(prefix.path() + QStringLiteral("/share/applications")));
        QVERIFY(writeAll(prefix.path() + QStringLiteral("/share/applications/yurntesk.desktop"), "[Desktop Entry]\n"));
        // The same executable now counts as installed: for prefix/bin/yurntesk the sign is
        // prefix/share/applications/yurntesk.desktop.
        QVERIFY(LinuxProtocol::isInstalled(exe));
        const QString installed = LinuxProtocol::desktopEntryText(exe);
        QCOMPARE(entryValue(installed, QStringLiteral("Icon")), QStringLiteral("yurntesk"));
        // The key has to be absent altogether, since an entry in the user's folder hides the
        // installed one and would take the client out of the menu.
        QVERIFY(!installed.contains(QLatin1String("NoDisplay")));
        QVERIFY(!entryValue(installed, QStringLiteral("Categories")).isEmpty());
        QCOMPARE(entryValue(installed, QStringLiteral("Exec")), exe + QStringLiteral(" %u"));
        QCOMPARE(entryValue(installed, QStringLiteral("MimeType")), QStringLiteral("x-scheme-handler/yurntesk;"));
    }

    void mimeAppsList_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after"); // "(same)": unchanged
        const QString ours = QStringLiteral("x-scheme-handler/yurntesk=yurntesk.desktop;");
        QTest::newRow("no file") << QString() << QString("[Default Applications]\n" + ours + "\n");
        // The same key in another section is not a default. It stays as it is, and the missing
        // section is added at the end after a blank line.
        QTest::newRow("other sections kept")
            << QStringLiteral("[Added Associations]\nx-scheme-handler/yurntesk=other.desktop;\n")
            << QString("[Added Associations]\nx-scheme-handler/yurntesk=other.desktop;\n\n[Default Applications]\n"
                       + ours + "\n");
        // The new line goes right after the last entry, before the blank line, so the gap between
        // the sections is kept.
        QTest::newRow("added to the section, before the next")
            << QStringLiteral(
                   "[Default Applications]\ntext/plain=edit.desktop\n\n[Removed Associations]\na/b=c.desktop\n")
            << QString("[Default Applications]\ntext/plain=edit.desktop\n" + ours
                       + "\n\n[Removed Associations]\na/b=c.desktop\n");
        // Replaced where it stood: the old handler is gone and the order of the lines is the same.
        QTest::newRow("another default replaced")
            << QStringLiteral(
                   "[Default Applications]\nx-scheme-handler/yurntesk=old.desktop;\ntext/plain=edit.desktop\n")
            << QString("[Default Applications]\n" + ours + "\ntext/plain=edit.desktop\n");
        // Blanks around the equals sign and a second handler in the list are accepted. The text
        // comes back as it was, with nothing tidied up.
        QTest::newRow("already first default")
            << QStringLiteral("[Default Applications]\nx-scheme-handler/yurntesk = yurntesk.desktop;old.desktop\n")
            << QStringLiteral("(same)");
        // The key must match up to the equals sign. A test for the beginning alone would take
        // yurntesk2 for ours and overwrite it.
        QTest::newRow("a look-alike key is not ours")
            << QStringLiteral("[Default Applications]\nx-scheme-handler/yurntesk2=a.desktop\n")
            << QString("[Default Applications]\nx-scheme-handler/yurntesk2=a.desktop\n" + ours + "\n");
    }
    void mimeAppsList()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        const QString result = LinuxProtocol::withDefaultHandler(before, QStringLiteral("yurntesk.desktop"));
        QCOMPARE(result, after == QLatin1String("(same)") ? before : after);
    }

    void desktopEntryWrittenOnceAndMadeDefault_data()
    {
        QTest::addColumn<bool>("xdgMime");
        QTest::newRow("with xdg-mime") << true;
        QTest::newRow("without xdg-mime: the mimeapps list") << false;
    }
    void desktopEntryWrittenOnceAndMadeDefault()
    {
        QFETCH(bool, xdgMime);
        QTemporaryDir home;
        // Both places lie in the temporary folder, so the desktop settings of the user running the
        // test are not touched. The applications folder is not made here: registering has to
        // create it.
        LinuxProtocol::Paths paths{home.path() + QStringLiteral("/share/applications"),
                                   home.path() + QStringLiteral("/config/mimeapps.list")};
        QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/config")));
        QVERIFY(writeAll(paths.mimeAppsList, "[Default Applications]\ntext/plain=edit.desktop\n"));
        FakeProcessRunner runner;
        // The answer function holds a reference to this, so a default set by one call is what the
        // next query reports, and the test can also change it from outside.
        QString registered; // what the fake xdg-mime holds as the default
        // Without this entry the runner knows no such program, which sends the registration to the
        // mimeapps list.
        if (xdgMime)
            runner.programs.insert(QStringLiteral("xdg-mime"), QStringLiteral("/usr/bin/xdg-mime"));
        runner.answer = [&registered](const FakeProcessRunner::Call &call) {
            ProcessRunner::Result r;
            r.started = true;
            r.exitCode = 0;
            // The answer ends in a line break, as the output of a command does, so the caller has
            // to trim it before comparing names.
            if (call.arguments.value(0) == QLatin1String("query"))
                r.output = registered.toUtf8() + '\n';
            else if (call.arguments.value(0) == QLatin1String("default"))
                registered = call.arguments.value(1);
            return r;
        };
        // The blank makes the quoted form of the Exec line part of this test too.
        const QString exe = QStringLiteral("/opt/yurn tesk/yurntesk");
        const QString entryPath = paths.applicationsDir + QStringLiteral("/yurntesk.desktop");

        LinuxProtocol::Outcome first = await(LinuxProtocol::registerWith(runner, exe, paths));
        QVERIFY(first.entryWritten);
        QVERIFY(first.defaultSet);
        QCOMPARE(readAll(entryPath), LinuxProtocol::desktopEntryText(exe));
        // Kept as the state after the first run; the second run is compared with it.
        const QString list = readAll(paths.mimeAppsList);
        if (xdgMime) {
            // A new entry is made the default whatever xdg-mime would answer.
            QCOMPARE(runner.calls.size(), 1);
            // The full path the runner found is started, not the bare name.
            QCOMPARE(runner.calls.at(0).program, QStringLiteral("/usr/bin/xdg-mime"));
            QCOMPARE(runner.calls.at(0).arguments,
                     QStringList({"default", "yurntesk.desktop", "x-scheme-handler/yurntesk"}));
            // With xdg-mime at hand the list is left to that tool.
            QVERIFY(!list.contains(QLatin1String("yurntesk")));
        } else {
            QVERIFY(runner.calls.isEmpty());
            // The existing section is extended and the default for plain text is still there.
            QCOMPARE(list, QStringLiteral("[Default Applications]\ntext/plain=edit.desktop\n"
                                          "x-scheme-handler/yurntesk=yurntesk.desktop;\n"));
        }

        // Unchanged: nothing is written, the default is only asked for.
        const QDateTime written = QFileInfo(entryPath).lastModified();
        QVERIFY(QFile::setPermissions(entryPath, QFile::ReadOwner)); // a write would fail
        runner.calls.clear();
        LinuxProtocol::Outcome again = await(LinuxProtocol::registerWith(runner, exe, paths));
        QVERIFY(!again.entryWritten);
        // False means that nothing had to be changed, not that another handler is the default.
        QVERIFY(!again.defaultSet);
        QCOMPARE(QFileInfo(entryPath).lastModified(), written);
        QCOMPARE(readAll(paths.mimeAppsList), list);
        // The tool is asked once. Without it the list is read directly and no program runs.
        QCOMPARE(runner.calls.size(), xdgMime ? 1 : 0);
        if (xdgMime) {
            QCOMPARE(runner.calls.at(0).arguments, QStringList({"query", "default", "x-scheme-handler/yurntesk"}));
            // Another handler took the scheme meanwhile: ours is made the default again.
            registered = QStringLiteral("other.desktop");
            runner.calls.clear();
            QVERIFY(await(LinuxProtocol::registerWith(runner, exe, paths)).defaultSet);
            QCOMPARE(registered, QStringLiteral("yurntesk.desktop"));
            // One query, which answers other.desktop, and then one call that sets the default.
            QCOMPARE(runner.calls.size(), 2);
        }

        // The executable moved: the entry follows it.
        QVERIFY(QFile::setPermissions(entryPath, QFile::ReadOwner | QFile::WriteOwner));
        const QString moved = QStringLiteral("/opt/other/yurntesk");
        // The file name is the same as before; the entry is written again because the text for the
        // new path differs from what is on disk.
        LinuxProtocol::Outcome after = await(LinuxProtocol::registerWith(runner, moved, paths));
        QVERIFY(after.entryWritten);
        QCOMPARE(readAll(entryPath), LinuxProtocol::desktopEntryText(moved));
    }

    // --- the hand-off socket ---

    void socketTakesOneProfileLinkLine_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("arrived"); // empty: dropped
        // The host comes from the service, so the row holds whatever host is configured. The
        // capital B shows that the link is passed on as it was sent.
        const QByteArray web = "https://" + DeepLinkService::webHost().toUtf8() + "/u/Bob";
        QTest::newRow("scheme link") << QByteArray("yurntesk://u/bob\n") << "yurntesk://u/bob";
        // A carriage return before the line feed belongs to the line end and is not part of the
        // link.
        QTest::newRow("web profile link, CR LF") << QByteArray(web + "\r\n") << QString::fromUtf8(web);
        // A link counts only once its line is complete. This row ends when the read limit runs
        // out.
        QTest::newRow("no line end") << QByteArray("yurntesk://u/bob") << "";
        // A second line spoils the whole message: the first link is dropped with it.
        QTest::newRow("two lines") << QByteArray("yurntesk://u/bob\nyurntesk://u/carol\n") << "";
        // 17 + 3000 = 3017 bytes before the line end. The link is otherwise well formed, so only
        // its length can be the reason.
        QTest::newRow("too long") << QByteArray("yurntesk://u/bob?" + QByteArray(3000, 'x') + "\n") << "";
        // From here on the line is complete and short; what it says has to be refused.
        QTest::newRow("local file") << QByteArray("file:///etc/passwd\n") << "";
        QTest::newRow("other web host") << QByteArray("https://elsewhere.test/u/bob\n") << "";
        QTest::newRow("reserved word") << QByteArray("yurntesk://u/admin\n") << "";
        QTest::newRow("control character") << QByteArray("yurntesk://u/b\x01ob\n") << "";
        QTest::newRow("not UTF-8") << QByteArray("yurntesk://u/bob\xff\n") << "";
        QTest::newRow("empty line") << QByteArray("\n") << "";
    }
    void socketTakesOneProfileLinkLine()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, arrived);
        // Shortens the wait of the row without a line end, well below the 5 s allowed further
        // down. cleanup puts the normal limit back.
        LinkHandOff::instance().setReadLimitMs(200);
        QVERIFY(LinkHandOff::instance().listen());
        // In place before anything is sent, so no arrival is missed.
        QSignalSpy links(m_source.get(), &AppLinkSource::linkArrived);

        QLocalSocket client;
        client.connectToServer(LinkHandOff::socketPath());
        QVERIFY(client.waitForConnected(5000));
        client.write(sent);
        QVERIFY(client.waitForBytesWritten(5000));
        // The client's side ends once the line was read or dropped.
        QSignalSpy closed(&client, &QLocalSocket::disconnected);
        QVERIFY(closed.wait(5000));

        QCOMPARE(links.size(), arrived.isEmpty() ? 0 : 1);
        // The window comes forward only for an accepted link; a dropped line must not raise it.
        QCOMPARE(m_window.requests, arrived.isEmpty() ? QStringList() : QStringList({"activate"}));
        if (!arrived.isEmpty())
            QCOMPARE(links.first().first().toUrl(), QUrl(arrived));
    }

    void staleSocketOrNoClient()
    {
        const QString path = LinkHandOff::socketPath();
        // Nothing there: no client.
        QCOMPARE(await(LinkHandOff::passToRunning(QStringLiteral("yurntesk://u/bob"))), LinkHandOff::Result::NoClient);

        // A socket left by a client that is gone.
        QVERIFY(makeStaleSocket(path));
        // The file exists but nobody answers, which must give the same result as no file, or a
        // start after a crash would wait for a client that is gone.
        QCOMPARE(await(LinkHandOff::passToRunning(QStringLiteral("yurntesk://u/bob"))), LinkHandOff::Result::NoClient);
        // Binding to a path that already exists fails, so listen has to clear the leftover file
        // away first.
        QVERIFY(LinkHandOff::instance().listen());
        // Created after listen, so that it describes the new socket and not the stale one.
        QFileInfo socketFile(path);
        // No bit for the group or for others may be left: only the owner can connect.
        QCOMPARE(socketFile.permissions()
                     & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFileDevice::Permissions());

        // Now a later start reaches this one; before anyone listens the
        // link waits as the start-up link.
        QCOMPARE(await(LinkHandOff::passToRunning(QStringLiteral("yurntesk://u/carol"))),
                 LinkHandOff::Result::Delivered);
        // Reading takes the link out, so the second call finds none and a link is not opened
        // twice.
        QCOMPARE(m_source->initialLink(), std::optional<QUrl>(QUrl(QStringLiteral("yurntesk://u/carol"))));
        QCOMPARE(m_source->initialLink(), std::optional<QUrl>());
        // Asking whether a client runs delivers nothing.
        QCOMPARE(await(LinkHandOff::passToRunning(QString())), LinkHandOff::Result::Delivered);
        QCOMPARE(m_source->initialLink(), std::optional<QUrl>());
    }

    // Clients of different profile folders (the demo's two) listen on
    // sockets of their own; the same folder always finds the same one.
    void oneSocketPerConfigFolder()
    {
        const QString a = LinkHandOff::socketPathFor(m_runtime.path() + QStringLiteral("/one/config"));
        const QString b = LinkHandOff::socketPathFor(m_runtime.path() + QStringLiteral("/two/config"));
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        QVERIFY(a != b);
        // The folder is brought to its plain form before the name is derived, so a dot part and a
        // closing slash make no difference.
        QCOMPARE(LinkHandOff::socketPathFor(m_runtime.path() + QStringLiteral("/one/./config/")), a);
        // Short whatever the folder's length.
        const QString deep = LinkHandOff::socketPathFor(m_runtime.path() + QLatin1Char('/') + QString(300, u'x'));
        // All sockets share one folder and differ in the file name alone.
        QCOMPARE(QFileInfo(deep).path(), QFileInfo(a).path());
        QVERIFY(QFileInfo(deep).fileName().size() < 40);
    }

    // The real client started a second time on this profile: a profile link
    // goes to this process, which plays the running client, and the start
    // ends; an invalid link is refused and the start ends too.
    void secondStart_data()
    {
        QTest::addColumn<QString>("link");
        // The runtime folder decides where the socket lies, so both processes must see the same
        // setting.
        QTest::addColumn<bool>("runtimeFolder"); // XDG_RUNTIME_DIR set for both
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("profile link") << "yurntesk://u/bob" << true << 0 << true;
        QTest::newRow("no XDG_RUNTIME_DIR") << "yurntesk://u/bob" << false << 0 << true;
        // The escape %00 stands for a NUL, so the link looks plain as typed and is bad only once
        // decoded.
        QTest::newRow("NUL in the name") << "yurntesk://u/bob%00x" << true << 2 << false;
        // 100 * 1024 = 102400 characters after the question mark; the start must end with the same
        // message instead of passing this on.
        QTest::newRow("100 KB link") << QStringLiteral("yurntesk://u/bob?") + QString(100 * 1024, u'x') << true << 2
                                     << false;
        // An argument that looks like an option is treated as a bad link, too.
        QTest::newRow("not a link") << "--bogus" << true << 2 << false;
    }
    void secondStart()
    {
        QFETCH(QString, link);
        QFETCH(bool, runtimeFolder);
        QFETCH(int, exitCode);
        QFETCH(bool, delivered);
        // Saved before they are changed; an empty value here stands for a variable that was not
        // set.
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray oldTemp = qgetenv("TMPDIR");
        // Without XDG_RUNTIME_DIR Qt makes a runtime folder in the temp
        // folder, one of this test's here, gone when the test ends.
        QTemporaryDir temp;
        if (runtimeFolder) {
            qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        } else {
            qunsetenv("XDG_RUNTIME_DIR");
            qputenv("TMPDIR", temp.path().toUtf8());
        }
        // Runs however the test ends, as a failed check returns at once. It is declared after temp
        // and so runs before that folder is removed: the socket closes while its folder still
        // exists.
        const auto restore = qScopeGuard([&oldRuntime, &oldTemp]() {
            LinkHandOff::instance().close();
            for (const auto &[name, value] : {std::pair{"XDG_RUNTIME_DIR", oldRuntime}, std::pair{"TMPDIR", oldTemp}}) {
                if (value.isEmpty())
                    qunsetenv(name);
                else
                    qputenv(name, value);
            }
        });
        // The socket the client finds for its own profile folder.
        const QString childConfig = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/YurnTesk/YurnTesk");
        // The socket name follows from the config folder. The second process inherits
        // XDG_CONFIG_HOME and works out the same path, which is how the two meet.
        LinkHandOff::setSocketPath(LinkHandOff::socketPathFor(childConfig));
        if (runtimeFolder)
            QVERIFY(LinkHandOff::socketPath().startsWith(m_runtime.path()));
        // This process has no link: it finds no client and takes the socket.
        QCOMPARE(await(DeepLinkService::handOffOrReceive()), DeepLinkService::StartRole::run);
        QVERIFY(LinkHandOff::instance().isListening());
        QSignalSpy links(m_source.get(), &AppLinkSource::linkArrived);

        QProcess second;
        // Read only now, after the runtime variables were changed, so the second process gets them
        // as well.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the client start on a machine without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(YURNTESK_CLIENT_PATH), {link});
        // Set up before the wait for the start, so that a very quick exit is still recorded.
        QSignalSpy finished(&second, &QProcess::finished);
        QVERIFY(second.waitForStarted(10000));
        // The event loop runs meanwhile: this process answers on the socket.
        QVERIFY(finished.wait(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), exitCode);
        if (delivered) {
            // The process may be gone before its link has been read here, so the count is given
            // time to reach 1.
            QTRY_COMPARE_WITH_TIMEOUT(links.size(), 1, 5000);
            QCOMPARE(links.first().first().toUrl(), QUrl(link));
            QCOMPARE(m_window.requests, QStringList({"activate"}));
        } else {
            // The message tells a refused link from an exit with the same code for another reason.
            QVERIFY(QString::fromLocal8Bit(second.readAllStandardError())
                        .contains(QStringLiteral("not a valid profile link")));
            // Gives a link that was passed on by mistake the time to arrive before the count is
            // checked.
            QTest::qWait(50);
            QCOMPARE(links.size(), 0);
            QVERIFY(m_window.requests.isEmpty());
        }
        // The running client keeps its socket.
        QVERIFY(LinkHandOff::instance().isListening());
        // Listening alone is not enough; the socket must still answer after the second start has
        // come and gone.
        QCOMPARE(await(LinkHandOff::passToRunning(QString())), LinkHandOff::Result::Delivered);
    }

private:
    // First member, so it is set up before the others and taken down after them.
    TestEnv m_env;
    QTemporaryDir m_runtime;
    // Shared with the service, and kept here so that the tests can watch its signal and read the
    // start-up link.
    std::shared_ptr<AppLinkSource> m_source;
    // The service is given a plain pointer to it. Declared before m_links, it is destroyed later
    // and the pointer stays valid.
    FakeWindowHost m_window;
    std::unique_ptr<DeepLinkService> m_links;
};

QTEST_MAIN(TestProfileLinks)
#include "test_profile_links.moc"
