// The desktop's file picker: the portal's chooser where one answers, else
// Qt's dialog as a window of its own, which the client's theme leaves alone.
#include "support/private_bus.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include "platform/file_picker.h"
#include "theme/app_theme.h"
#include "widgets/dialog_file_picker.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {
// Runs DialogFilePicker on a private D-Bus bus, where FakePortal may own this service name. In one
// test the fake answers and the request's options are checked; in the other no answer comes, and
// the test works Qt's dialog by hand while the pick is pending. The fake is published on the
// server connection before a pick starts, and the picker gets the name of the client connection.
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");

// Stands in for the desktop's portal: remembers each request and answers
// it on its request object as told.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    struct Asked {
        QString parent;
        QVariantMap options;
    };
    QList<Asked> asked;
    // First argument of the Response signal: 0 for a choice, 1 for a cancel, 2 for any other end.
    uint code = 0;
    QStringList uris;
    bool ownHandle = false; // names the request itself, as older portals do
    // OpenFile still returns a handle, but no Response follows it.
    bool leaveUnanswered = false;

public Q_SLOTS:
    // Returns the request's handle at once; the outcome follows as a signal on that path. Qt D-Bus
    // fills in the trailing message itself, which is how the caller's bus name gets here.
    QDBusObjectPath OpenFile(const QString &parent, const QString &title, const QVariantMap &options,
                             const QDBusMessage &message)
    {
        Q_UNUSED(title)
        asked.append({parent, options});
        // The caller's unique name becomes a path element: the colon goes and dots, not allowed in
        // object paths, turn into underscores, so :1.42 gives 1_42.
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        // The fixed path ignores the caller's handle_token, so a client that listens only on the
        // path it worked out beforehand would miss the answer.
        const QString handle = ownHandle ? QStringLiteral("/org/freedesktop/portal/desktop/request/legacy/7")
                                         : QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                               .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        if (!leaveUnanswered) {
            // The delay lets the method's reply, with the handle, leave before the signal. With
            // this as context the timer dies with the fake.
            QTimer::singleShot(30, this, [this, handle] {
                QDBusMessage response = QDBusMessage::createSignal(
                    handle, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
                QVariantMap results;
                results.insert(QStringLiteral("uris"), uris);
                response << code << results;
                QDBusConnection(QString::fromLatin1(PrivateBus::kServer)).send(response);
            });
        }
        return QDBusObjectPath(handle);
    }
};

// Puts the fake on the bus where the client looks for the portal.
bool publish(QDBusConnection &server, FakePortal &fake)
{
    // The object is registered before the name, so whoever sees the service appear also finds the
    // object.
    return server.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &fake,
                                 QDBusConnection::ExportAllSlots)
           && server.registerService(kPortal);
}

// The globs of the filters option, a(sa(us)), rule by rule.
QStringList filterGlobs(const QVariant &filters)
{
    QStringList out;
    // Qt D-Bus hands over a nested type it has no C++ type for as a QDBusArgument, to be read in
    // exactly the order of its signature, each begin matched by its end.
    const QDBusArgument arg = filters.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString name;
        arg.beginStructure();
        arg >> name;
        arg.beginArray();
        while (!arg.atEnd()) {
            uint kind = 0;
            QString pattern;
            arg.beginStructure();
            arg >> kind >> pattern;
            arg.endStructure();
            // Kind 0 is a glob; the other kind, a MIME type, is read but left out.
            if (kind == 0)
                out << pattern;
        }
        arg.endArray();
        arg.endStructure();
    }
    arg.endArray();
    return out;
}

// The outer optional stays empty while the pick runs; the inner one is empty when it ended with no
// file. Both pointers must stay valid until then.
QCoro::Task<void> pickInto(FilePicker *picker, bool imagesOnly, std::optional<std::optional<PickedFile>> *out)
{
    *out = co_await picker->pick(imagesOnly);
}

// Null when no file dialog is visible; hidden ones do not count.
QFileDialog *shownFileDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QFileDialog *>(w); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}
} // namespace

class TestFilePicker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after each row, failed ones too, so that a dialog left open is not found by the next
    // row's shownFileDialog().
    void cleanup()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            w->close();
    }

    // The portal's answer is the pick: a chosen local file, or nothing when
    // the user cancelled or chose something that is no local file; Qt's
    // dialog is not offered after a portal answered.
    void portalAnswers_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<QStringList>("uris");
        QTest::addColumn<bool>("ownHandle");
        QTest::addColumn<QString>("path"); // empty: nothing picked
        // The file is never created: the portal's word is enough, and the space must survive the
        // way through the URL.
        const QString photo = QStringLiteral("/home/ann/Pictures/beach day.jpg");
        const QStringList chosen{QUrl::fromLocalFile(photo).toString()};
        QTest::newRow("chosen") << 0u << chosen << false << photo;
        QTest::newRow("chosen, request named by the portal") << 0u << chosen << true << photo;
        QTest::newRow("cancelled") << 1u << QStringList() << false << QString();
        QTest::newRow("ended otherwise") << 2u << QStringList() << false << QString();
        QTest::newRow("not a local file")
            << 0u << QStringList{QStringLiteral("https://example.com/a.jpg")} << false << QString();
    }
    void portalAnswers()
    {
        QFETCH(uint, code);
        QFETCH(QStringList, uris);
        QFETCH(bool, ownHandle);
        QFETCH(QString, path);
        PrivateBus bus;
        NEED_OR_SKIP(!bus.address().isEmpty(), QStringLiteral("dbus-daemon"));
        QDBusConnection server = bus.server();
        // Checked first, so that a broken bus is not taken for a silent portal.
        QVERIFY(server.isConnected() && bus.client().isConnected());
        FakePortal fake;
        fake.code = code;
        fake.uris = uris;
        fake.ownHandle = ownHandle;
        QVERIFY(publish(server, fake));

        DialogFilePicker picker(QString::fromLatin1(PrivateBus::kClient));
        const std::optional<PickedFile> picked = await(picker.pick(true));
        QVERIFY(shownFileDialog() == nullptr);
        QCOMPARE(picked.has_value(), !path.isEmpty());
        if (picked) {
            QCOMPARE(picked->path, path);
            QCOMPARE(picked->name, QStringLiteral("beach day.jpg"));
        }
        // One request whatever the answer: a cancel does not lead to a second try.
        QCOMPARE(fake.asked.size(), 1);
        const QVariantMap &options = fake.asked.at(0).options;
        QCOMPARE(options.value(QStringLiteral("multiple")).toBool(), false);
        QCOMPARE(options.value(QStringLiteral("modal")).toBool(), true);
        const QStringList globs = filterGlobs(options.value(QStringLiteral("filters")));
        for (const QString &glob : {QStringLiteral("*.jpg"), QStringLiteral("*.JPEG"), QStringLiteral("*.heic")})
            QVERIFY2(globs.contains(glob), qPrintable(globs.join(QLatin1Char(' '))));
        QVERIFY(!globs.contains(QStringLiteral("*")));
        // The portal takes the folder as bytes with a closing NUL, which has to go before the name
        // is decoded.
        QByteArray folder = options.value(QStringLiteral("current_folder")).toByteArray();
        QVERIFY(folder.endsWith('\0'));
        folder.chop(1);
        QVERIFY(QFileInfo(QFile::decodeName(folder)).isDir());

        // Any file when it is not a picture that is asked for.
        fake.code = 1;
        // The fake still sends the row's uris here, so a cancel must win over them.
        QVERIFY(!await(picker.pick(false)).has_value());
        QCOMPARE(fake.asked.size(), 2);
        QVERIFY(!fake.asked.at(1).options.contains(QStringLiteral("filters")));
    }

    // Where no portal takes the request (none on the bus, or one that goes
    // away unanswered) Qt's dialog opens as a window of its own over the
    // client's: modal to it, and drawn as the platform draws it although
    // the client's window carries the theme.
    void qtDialogWhereNoPortalAnswers_data()
    {
        QTest::addColumn<bool>("portalLeaves");
        QTest::addColumn<bool>("choose");
        QTest::newRow("no portal, cancelled") << false << false;
        QTest::newRow("no portal, chosen") << false << true;
        QTest::newRow("portal leaves unanswered") << true << true;
    }
    void qtDialogWhereNoPortalAnswers()
    {
        QFETCH(bool, portalLeaves);
        QFETCH(bool, choose);
        PrivateBus bus;
        NEED_OR_SKIP(!bus.address().isEmpty(), QStringLiteral("dbus-daemon"));
        QDBusConnection server = bus.server();
        QVERIFY(server.isConnected() && bus.client().isConnected());
        FakePortal fake;
        fake.leaveUnanswered = true;
        if (portalLeaves) {
            QVERIFY(publish(server, fake));
        }

        const QString sheet = qApp->styleSheet();
        // A failed QVERIFY returns from the method at once; the guard puts the application-wide
        // sheet back even then.
        const auto restore = qScopeGuard([&] { qApp->setStyleSheet(sheet); });
        qApp->setStyleSheet(AppTheme::styleSheet());
        QWidget window;
        AppTheme::confineStyleSheet(*qApp, window);
        auto *ours = new QLineEdit(&window);
        (new QVBoxLayout(&window))->addWidget(ours);
        window.resize(600, 500);
        window.show();
        window.activateWindow();
        // pick() is given no parent, yet the dialog is expected over this window, so it has to be
        // active first.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("notes.txt"));
        QFile f(file);
        // The dialog's own checks can refuse a name that does not exist, so the file is really
        // made.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        DialogFilePicker picker(QString::fromLatin1(PrivateBus::kClient));
        std::optional<std::optional<PickedFile>> result;
        // Not awaited here, since the pick cannot end before the test has dealt with the dialog.
        QCoro::Task<void> running = pickInto(&picker, false, &result);
        if (portalLeaves) {
            // Dropping the name before the request arrived would only repeat the case without a
            // portal.
            QTRY_COMPARE(fake.asked.size(), 1);
            QVERIFY(server.unregisterService(kPortal));
        }
        QTRY_VERIFY(shownFileDialog() != nullptr);
        QFileDialog *dialog = shownFileDialog();
        QVERIFY(dialog->isModal());
        QVERIFY(dialog->windowHandle() && dialog->windowHandle()->transientParent() == window.windowHandle());
        // This is the object name inside Qt's own widget dialog; a native dialog would have no
        // such child.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        // Our field is the theme's 50 px pill; the dialog's is the style's own.
        QVERIFY(ours->style() != QApplication::style());
        QCOMPARE(name->style(), QApplication::style());
        // With a hint of 50 px for our field, the dialog's must stay under 40.
        QVERIFY2(name->sizeHint().height() < ours->sizeHint().height() - 10,
                 qPrintable(QStringLiteral("%1 vs %2").arg(name->sizeHint().height()).arg(ours->sizeHint().height())));

        if (choose) {
            name->setText(file);
            // accept() is protected in QFileDialog but public in QDialog; being virtual, it still
            // runs the file dialog's version.
            static_cast<QDialog *>(dialog)->accept(); // the dialog's own checks run
        } else {
            dialog->reject();
        }
        // The coroutine may resume only from the event loop, so the result is waited for.
        QTRY_VERIFY(result.has_value());
        QCOMPARE(result->has_value(), choose);
        if (choose) {
            QCOMPARE((*result)->path, file);
            QCOMPARE((*result)->name, QStringLiteral("notes.txt"));
        }
    }
};

QTEST_MAIN(TestFilePicker)
#include "test_file_picker.moc"
