/*
 * Exercises sending attachments in a chat, from text and naming rules up to real drops, pastes and
 * clicks, against a local demo service whose stored messages and request log are read directly.
 * Tests of the logic build a ChatScreenState through openState, with scripted preview, PIN, picker
 * and location answers; tests of the widgets open a whole ChatScreen through openScreen and use
 * its own state. The users, the session and the fakes are shared by the whole run, while init
 * gives each test or data row a new conversation, so counts of stored messages start at zero.
 * State objects must be gone before the session and the fakes they point to.
 */
#include "support/chat_harness.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "platform/file_picker.h"
#include "platform/errors.h"
#include "platform/location_source.h"
#include "providers/auth_provider.h"
#include "providers/chat_screen_state.h"
#include "screens/chat_screen.h"
#include "screens/media_preview_screen.h"
#include "chat/chat_local_store.h"
#include "chat/chat_outbox.h"
#include "chat/chat_service.h"
#include "utils/private_temp_file.h"
#include "widgets/chat/attach_sheet.h"
#include "widgets/chat/chat_composer.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGeoPositionInfoSource>
#include <QGuiApplication>
#include <QTimer>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPasswordDigestor>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QInputMethodEvent>

#include <memory>

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Names of the plain files in the private temporary folder; folders are not counted. The folder is
// shared by the tests, so a copy left by one test would also make a later check for an empty list
// fail.
QStringList tempEntries()
{
    return QDir(PrivateTemp::dir()).entryList(QDir::Files | QDir::NoDotAndDotDot);
}
} // namespace

// Fails its update from a timer slot of its own and notes a deletion that
// happens while that slot still runs.
class TimerFailingSource : public QGeoPositionInfoSource {
public:
    // Both flags belong to the caller and must outlive the source, because they are read after it
    // has been deleted.
    TimerFailingSource(bool *deletedInsideSlot, bool *deleted)
        : QGeoPositionInfoSource(nullptr)
        , m_deletedInsideSlot(deletedInsideSlot)
        , m_deleted(deleted)
    {
        m_timer.setSingleShot(true);
        // A handler on a direct connection runs inside the emit. A plain delete there would reach
        // the destructor while m_inSlot is still true, whereas deleteLater gets there after the
        // flag has been cleared.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_inSlot = true;
            Q_EMIT errorOccurred(QGeoPositionInfoSource::UpdateTimeoutError);
            m_inSlot = false;
        });
    }
    // Copies the slot flag out at the last moment it can be read. m_deleted tells "deleted at the
    // right time" from "not deleted yet", since both leave the other flag false.
    ~TimerFailingSource() override
    {
        *m_deletedInsideSlot = m_inSlot;
        *m_deleted = true;
    }
    // These overrides do nothing. error() gives NoError even after the failure, so the signal is
    // the one place where the failure can be noticed.
    void setUpdateInterval(int) override {}
    QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 0; }
    Error error() const override { return NoError; }
    void startUpdates() override {}
    void stopUpdates() override {}
    // The timeout serves as the delay of the failure: asked for 20 ms, the source reports a
    // timeout after about 20 ms and delivers no position.
    void requestUpdate(int timeout) override { m_timer.start(timeout); }

private:
    QTimer m_timer;
    bool m_inSlot = false;
    bool *m_deletedInsideSlot;
    bool *m_deleted;
};

// Qt Test runs the private slots as tests, once per row where a matching _data slot exists. init
// and cleanup surround each such run, initTestCase and cleanupTestCase the whole set.
class AttachmentsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Both users must exist before the sign-in and before init creates a conversation from
        // their ids.
        DevService &s = m_env.server();
        m_alice = s.addUser("alice", "alice@demo.test", kPassword, "Alice");
        m_bob = s.addUser("bob", "bob@demo.test", kPassword, "Bob");
        m_h.signIn(QStringLiteral("alice"), m_alice);
        // openState hands the fakes over itself, but openScreen does not, so the screens it opens
        // reach the fake location source through this global instance.
        LocationSource::setInstance(&m_location);
        FilePicker::setInstance(&m_picker);
    }

    void cleanupTestCase()
    {
        // The state uses the session's chat service, so it goes before the harness is torn down.
        // The global instances are emptied last, as they point to members that die with this
        // object.
        m_state.reset();
        m_h.tearDown();
        LocationSource::setInstance(nullptr);
        FilePicker::setInstance(nullptr);
    }

    void init()
    {
        // Faults and logged requests would otherwise carry over and upset the exact request
        // counts. The fakes' own settings are not reset here, so a test that changes them has to
        // restore what later tests rely on.
        m_env.server().http().clearFaults();
        m_env.server().http().clearRequests();
        m_previews.clear();
        // A default result counts as "Send pressed" with nothing changed; an empty optional means
        // the preview was cancelled. For the PIN the empty optional is the starting value, so a
        // prompt gets no PIN unless a test sets one.
        m_previewAnswer = AttachmentPreviewResult{};
        m_pinPrompts = 0;
        m_pinAnswer.reset();
        // A new conversation for each run, so nothing stored or cached under an earlier id can be
        // seen.
        m_conv = m_env.server().chat.addConversation({m_alice, m_bob});
    }

    void cleanup()
    {
        // The state is destroyed while the session is still alive. Tests that opened a screen
        // leave m_state empty, and resetting it then does nothing.
        m_state.reset();
        m_h.closeWindow();
    }

    // ---- Rules ----

    void kindAndMime_data()
    {
        // The rows mix upper and lower case, as in "a.JPG" and "v.MOV", because the suffix has to
        // match without regard to case.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("mime");
        QTest::newRow("jpg") << "a.JPG" << true << false << "image/jpeg";
        QTest::newRow("jpeg") << "a.jpeg" << true << false << "image/jpeg";
        QTest::newRow("png") << "a.png" << true << false << "image/png";
        QTest::newRow("webp") << "a.webp" << true << false << "image/webp";
        QTest::newRow("gif") << "a.gif" << true << false << "image/gif";
        QTest::newRow("heic") << "a.heic" << true << false << "image/heic";
        QTest::newRow("heif") << "a.HEIF" << true << false << "image/heif";
        // An image format outside the accepted list counts as a plain file and gets the same
        // general type as a name without a suffix.
        QTest::newRow("bmp is no image") << "a.bmp" << false << false << "application/octet-stream";
        QTest::newRow("pdf") << "r.pdf" << false << false << "application/pdf";
        QTest::newRow("zip") << "r.zip" << false << false << "application/zip";
        QTest::newRow("txt") << "r.txt" << false << false << "text/plain";
        QTest::newRow("mp4") << "v.mp4" << false << true << "video/mp4";
        QTest::newRow("m4v") << "v.m4v" << false << true << "video/mp4";
        QTest::newRow("mov") << "v.MOV" << false << true << "video/quicktime";
        QTest::newRow("mkv") << "v.mkv" << false << true << "video/x-matroska";
        QTest::newRow("avi") << "v.avi" << false << true << "video/x-msvideo";
        QTest::newRow("webm") << "v.webm" << false << true << "video/webm";
        QTest::newRow("3gp") << "v.3gp" << false << true << "video/3gpp";
        QTest::newRow("no suffix") << "Makefile" << false << false << "application/octet-stream";
    }
    void kindAndMime()
    {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QFETCH(bool, video);
        QFETCH(QString, mime);
        QCOMPARE(ChatUploads::looksLikeImage(name), image);
        // The second argument is the caller's word that the file is a picture, and it overrules
        // the name: with it even "r.pdf" counts as an image.
        QVERIFY(ChatUploads::looksLikeImage(name, true));
        QCOMPARE(ChatUploads::looksLikeVideo(name), video);
        QCOMPARE(ChatUploads::mimeForFilename(name), mime);
    }

    void texts_data()
    {
        // Six text rules share one table, and the first column picks the function in texts().
        // Names not listed there end in the last branch, so a misspelt rule would be tested as
        // "type".
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // Blank input counts as empty and gets the general text.
        QTest::newRow("upload empty") << "upload"
                                      << "  "
                                      << "Upload failed";
        // The phrase is found in any case, and the service's own words are kept after the hint.
        QTest::newRow("upload rejected") << "upload"
                                         << "File FAILED TO UPLOAD"
                                         << "Upload rejected by server (check size/type). File FAILED TO UPLOAD";
        // A message that already speaks of a limit, or of MB as in the next row, names its reason,
        // so no hint is put in front.
        QTest::newRow("upload limit") << "upload"
                                      << "failed to upload: limit"
                                      << "failed to upload: limit";
        QTest::newRow("upload mb") << "upload"
                                   << "failed to upload over 50 MB"
                                   << "failed to upload over 50 MB";
        QTest::newRow("upload other") << "upload"
                                      << " Server busy "
                                      << "Server busy";
        QTest::newRow("picker entitlement") << "picker"
                                            << "missing ENTITLEMENT"
                                            << "File access is blocked — rebuild the app with file entitlements.";
        QTest::newRow("picker other") << "picker"
                                      << "boom"
                                      << "Could not open the file picker";
        QTest::newRow("location exception") << "location"
                                            << "Exception: GPS lost"
                                            << "GPS lost";
        // Of the four parts in the brackets only the second, the readable message, is shown.
        QTest::newRow("location platform") << "location"
                                           << "PlatformException(E1, No fix, null, null)"
                                           << "No fix";
        QTest::newRow("location unavailable")
            << "location"
            << "LOCATION_SERVICES: no position source"
            << "Location is unavailable — allow Location for YurnTesk in System Settings.";
        // A run of unsuitable characters becomes one underscore: the space and the opening bracket
        // before "1" give a single "_", and the closing bracket gives the one before ".jpg".
        QTest::newRow("safe name") << "safe"
                                   << "my photo (1).jpg"
                                   << "my_photo_1_.jpg";
        // The slashes are replaced and the dots stay. Without a slash the result is a single name
        // and cannot lead out of the folder it is put in.
        QTest::newRow("safe path parts") << "safe"
                                         << "../../etc/passwd"
                                         << ".._.._etc_passwd";
        // texts() passes "Holiday.jpg" as the file name. A caption that merely repeats it, in any
        // case, is dropped.
        QTest::newRow("caption equal to name") << "caption"
                                               << "HOLIDAY.JPG"
                                               << "";
        // This differs from "Holiday.jpg" but is itself a bare image name, so it is dropped too.
        // The space in the next row makes it a sentence, which is kept.
        QTest::newRow("caption image name") << "caption"
                                            << "IMG_1.png"
                                            << "";
        QTest::newRow("caption with space") << "caption"
                                            << "see IMG_1.png"
                                            << "see IMG_1.png";
        QTest::newRow("caption trimmed") << "caption"
                                         << "  nice  "
                                         << "nice";
        QTest::newRow("type pdf") << "type"
                                  << "report.final.PDF"
                                  << "PDF Document";
        QTest::newRow("type tar.gz") << "type"
                                     << "archive.tar.gz"
                                     << "Archive";
        QTest::newRow("type no dot") << "type"
                                     << "Makefile"
                                     << "File";
        // A suffix without a known description is shown in capitals, so "xyz" becomes "XYZ File".
        QTest::newRow("type unknown") << "type"
                                      << "notes.xyz"
                                      << "XYZ File";
        // Nothing follows the dot, so the name is treated as having no suffix.
        QTest::newRow("type trailing dot") << "type"
                                           << "name."
                                           << "File";
        QTest::newRow("type source") << "type"
                                     << "main.cpp"
                                     << "Source File";
    }
    void texts()
    {
        QFETCH(QString, rule);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QString got;
        if (rule == "upload")
            got = ChatUploads::friendlyUploadError(input);
        else if (rule == "picker")
            got = ChatUploads::friendlyPickerError(input);
        else if (rule == "location")
            got = ChatUploads::friendlyLocationError(input);
        else if (rule == "safe")
            got = PrivateTemp::safeFileName(input);
        else if (rule == "caption")
            got = ChatUploads::captionBody(input, QStringLiteral("Holiday.jpg"));
        else
            got = MediaPreviewScreen::typeSubtitle(input);
        QCOMPARE(got, expected);
    }

    void progressThinning_data()
    {
        // A report is drawn once it is at least 0.02 above the last drawn one. After 0.02, a
        // report of 0.039 is only 0.019 further and is skipped, while 0.04 is exactly one step and
        // is drawn. Close to the end smaller steps count as well, and a fall from 0.5 to 0.01 is
        // drawn because a retry starts over.
        QTest::addColumn<QList<double>>("reports");
        QTest::addColumn<QList<double>>("drawn");
        QTest::newRow("small steps skipped") << QList<double>{0.01, 0.015, 0.03} << QList<double>{0.03};
        QTest::newRow("exact step drawn") << QList<double>{0.02, 0.039, 0.04} << QList<double>{0.02, 0.04};
        QTest::newRow("end always drawn")
            << QList<double>{0.985, 0.99, 0.995, 1.0} << QList<double>{0.985, 0.99, 0.995, 1.0};
        QTest::newRow("retry report") << QList<double>{0.5, 0.01} << QList<double>{0.5, 0.01};
    }
    void progressThinning()
    {
        QFETCH(QList<double>, reports);
        QFETCH(QList<double>, drawn);
        double last = 0.0;
        QList<double> out;
        for (double p : reports) {
            // last moves only when a report is drawn, so small steps add up. Were it moved each
            // time, 0.01, 0.015 and 0.03 would be steps of at most 0.015 and nothing would be
            // drawn.
            if (ChatOutbox::progressStepShows(last, p)) {
                last = p;
                out.append(p);
            }
        }
        QCOMPARE(out, drawn);
    }

    // ---- Upload ----

    void uploadPrepares_data()
    {
        // The first five columns are what the caller passes: hint is its claim that the file is a
        // picture, asPath chooses a file on disk over bytes in memory. The "sent" columns are what
        // the service must have stored.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("picture");
        QTest::addColumn<bool>("hint");
        QTest::addColumn<bool>("asPath");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("sentName");
        QTest::addColumn<QString>("sentMime");
        QTest::addColumn<QString>("sentType");
        QTest::addColumn<QString>("sentBody");
        // Pictures are sent as JPEG, so the suffix has to change with the content. The caption
        // repeats the original name and is therefore left out of the body.
        QTest::newRow("photo renamed") << "Holiday.PNG" << true << true << false << "Holiday.PNG"
                                       << "Holiday.jpg"
                                       << "image/jpeg"
                                       << "image"
                                       << "";
        // The name gives nothing away here; the hint alone makes this a picture.
        QTest::newRow("no dot gets .jpg") << "picture" << true << true << false << ""
                                          << "picture.jpg"
                                          << "image/jpeg"
                                          << "image"
                                          << "";
        // The opposite case: no hint, and the .png suffix is enough to have the file treated as a
        // picture.
        QTest::newRow("png through File") << "notes.png" << true << false << true << "look at this"
                                          << "notes.jpg"
                                          << "image/jpeg"
                                          << "image"
                                          << "look at this";
        QTest::newRow("pdf file") << "report.pdf" << false << false << true << "REPORT.PDF"
                                  << "report.pdf"
                                  << "application/pdf"
                                  << "file"
                                  << "";
        // The content is the same plain text as in the pdf row, so the type "video" can only come
        // from the name.
        QTest::newRow("video") << "clip.mp4" << false << false << false << "our trip"
                               << "clip.mp4"
                               << "video/mp4"
                               << "video"
                               << "our trip";
    }
    void uploadPrepares()
    {
        QFETCH(QString, name);
        QFETCH(bool, picture);
        QFETCH(bool, hint);
        QFETCH(bool, asPath);
        QFETCH(QString, caption);
        QFETCH(QString, sentName);
        QFETCH(QString, sentMime);
        QFETCH(QString, sentType);
        QFETCH(QString, sentBody);
        ChatScreenState &s = openState();
        const QByteArray data =
            picture ? pngOf(Qt::darkCyan, QSize(2400, 1200)) : QByteArray("not a picture, just bytes");
        // Exactly one of bytes and path is set, matching the two ways in which an attachment
        // reaches the upload.
        std::optional<QByteArray> bytes;
        std::optional<QString> path;
        QTemporaryDir src;
        if (asPath) {
            path = src.filePath(name);
            // The file object ends with this block, which closes it and writes out its buffer
            // before the upload reads the path.
            QFile f(*path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(data);
        } else {
            bytes = data;
        }
        await(s.uploadAttachment(bytes, caption, path, name, hint));
        const QList<DevChatMessage> stored = m_env.server().chat.messages.value(m_conv);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.constFirst().attachmentName, sentName);
        QCOMPARE(stored.constFirst().attachmentMime, sentMime);
        QCOMPARE(stored.constFirst().type, sentType);
        QCOMPARE(stored.constFirst().body, sentBody);
        // 358400 bytes are 350 KiB, the most a picture may have once it has been prepared,
        // whatever its size before.
        if (picture)
            QVERIFY(stored.constFirst().attachmentSize <= 358400);
        // Confirmed: the service's copy in the list, no progress, no record,
        // no temporary copy left behind; the user's own file untouched.
        QCOMPARE(s.messages().size(), 1);
        QVERIFY(s.messages().constFirst().id() > 0);
        QVERIFY(!s.messages().constFirst().uploadProgress());
        QVERIFY(s.pendingAttachmentUploads().isEmpty());
        QCOMPARE(tempEntries(), QStringList());
        if (path)
            QVERIFY(QFile::exists(*path));
    }

    void sizeLimit_data()
    {
        // 50 * 1024 * 1024 = 52428800. The limit itself is still allowed; one byte more is
        // refused.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("sent");
        QTest::newRow("exactly 50 MiB") << qint64(52428800) << true;
        QTest::newRow("one byte more") << qint64(52428801) << false;
    }
    void sizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, sent);
        ChatScreenState &s = openState();
        QSignalSpy snacks(&s, &ChatScreenState::snack);
        QTemporaryDir src;
        const QString path = src.filePath(QStringLiteral("big.bin"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Sets the length without writing the content, which keeps a file of this size cheap to
        // make.
        QVERIFY(f.resize(size));
        f.close();
        await(s.uploadAttachment(std::nullopt, QString(), path, QStringLiteral("big.bin"), false));
        // A file that is too large has to be refused before any request goes out, so the log is
        // checked as well as the stored messages.
        const QList<DevRequest> posts = m_env.server().http().requestsTo("POST", attachmentsPath());
        QCOMPARE(posts.size(), sent ? 1 : 0);
        if (sent) {
            QCOMPARE(m_env.server().chat.messages.value(m_conv).constFirst().attachmentSize, size);
            QCOMPARE(snacks.size(), 0);
        } else {
            // The refusal shows one text and adds no message to the list, so there is nothing to
            // retry.
            QCOMPARE(snacks.size(), 1);
            QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("File too large (max 50 MB)"));
            QVERIFY(s.messages().isEmpty());
        }
    }

    // A refusal marks the message failed and keeps what "Retry" needs; the
    // retry sends under the same key and then cleans up.
    void failedUploadRetries()
    {
        ChatScreenState &s = openState();
        QSignalSpy failed(&s, &ChatScreenState::failedUploadSnack);
        // once() limits the refusal to the first post, so the retry below gets through without
        // clearing the fault.
        m_env.server().http().setFault("POST", "/api" + attachmentsPathTail(),
                                       DevFault::withStatus(422, R"({"message":"Failed to upload"})").once());
        const std::optional<QByteArray> bytes = QByteArray("hello");
        await(s.uploadAttachment(bytes, QString(), std::nullopt, QStringLiteral("note.txt"), false));
        // The signal carries the local id, the client key and the text to show, in that order. The
        // retry needs the first two.
        QCOMPARE(failed.size(), 1);
        // "Failed to upload" names neither a limit nor MB, so the hint about size and type is put
        // in front of it.
        QCOMPARE(failed.at(0).at(2).toString(),
                 QStringLiteral("Upload rejected by server (check size/type). Failed to upload"));
        const QString key = failed.at(0).at(1).toString();
        const qint64 localId = failed.at(0).at(0).toLongLong();
        // The key ends in the local id, which is negative until the service confirms the message.
        // An id of -5 gives "tmp-a--5", hence the two dashes.
        QVERIFY(key.startsWith(QStringLiteral("tmp-a--")));
        QCOMPARE(s.messages().size(), 1);
        QCOMPARE(s.messages().constFirst().sendStatus(), MessageSendStatus::failed);
        QVERIFY(s.pendingAttachmentUploads().contains(key));
        QCOMPARE(tempEntries().size(), 1); // the byte copy the bubble shows and the retry reads

        await(s.retryFailedAttachment(localId, key));
        // The retry reuses the failed message: the list still holds one entry, now with the
        // service's positive id.
        QCOMPARE(s.messages().size(), 1);
        QVERIFY(s.messages().constFirst().id() > 0);
        QVERIFY(s.pendingAttachmentUploads().isEmpty());
        QCOMPARE(tempEntries(), QStringList());
        QCOMPARE(m_env.server().chat.messages.value(m_conv).size(), 1);

        // Without its record (another screen) a retry does nothing.
        await(s.retryFailedAttachment(-5, QStringLiteral("tmp-a--5")));
        // One refused post and one retry. The call with the unknown key must not have added a
        // third.
        QCOMPARE(m_env.server().http().requestsTo("POST", attachmentsPath()).size(), 2);
    }

    // An upload that ends after its screen closed leaves the cache with the
    // service's copy only, as a voice note does.
    void uploadFinishingAfterCloseIsConfirmedInCache()
    {
        ChatScreenState &s = openState();
        // The delay leaves time to close the screen while the request is under way.
        m_env.server().http().setFault("POST", "/api" + attachmentsPathTail(), DevFault::delay(300).once());
        const std::optional<QByteArray> bytes = QByteArray("late file");
        // A QCoro task starts running when it is called. Holding it instead of awaiting it leaves
        // the test free to destroy the state in the middle of the upload.
        QCoro::Task<void> upload =
            s.uploadAttachment(bytes, QString(), std::nullopt, QStringLiteral("late.txt"), false);
        // Closing has to wait until the post has reached the service; otherwise the test would
        // cover an upload that had not been sent yet.
        QTRY_VERIFY_WITH_TIMEOUT(!m_env.server().http().requestsTo("POST", attachmentsPath()).isEmpty(), 5000);
        m_state.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_env.server().chat.messages.value(m_conv).size(), 1, 5000);
        const qint64 serverId = m_env.server().chat.messages.value(m_conv).constFirst().id;
        // Reads the cache again on each call. The local copy has a negative id, so finding the
        // service's id proves that the confirmed message has arrived.
        const auto confirmedInCache = [&] {
            const auto cached = m_chat->cachedMessages(m_conv);
            return cached && std::any_of(cached->cbegin(), cached->cend(), [&](const ChatMessage &m) {
                       return m.id() == serverId;
                   });
        };
        QTRY_VERIFY_WITH_TIMEOUT(confirmedInCache(), 5000);
        const QList<ChatMessage> cached = *m_chat->cachedMessages(m_conv);
        // One entry means the confirmed message replaced the local copy instead of joining it.
        QCOMPARE(cached.size(), 1);
        QCOMPARE(cached.constFirst().sendStatus(), MessageSendStatus::sent);
        QVERIFY(!cached.constFirst().uploadProgress());
    }

    void lockedUploadUnlocksAndResends()
    {
        // The PIN, the lock and the prepared answer are all in place before the state opens,
        // because loading the first page already talks to the locked conversation.
        setPin(QStringLiteral("2468"));
        // A lock belongs to one user in one conversation: it holds for Alice here and not for Bob.
        m_env.server().chat.locks.insert({m_conv, m_alice});
        m_pinAnswer = QStringLiteral("2468");
        ChatScreenState &s = openState();
        QSignalSpy failed(&s, &ChatScreenState::failedUploadSnack);
        // Collected at each change, since the local message is gone by the end. A single key shows
        // that the resend used the same message and not a second one.
        QSet<QString> keys;
        // Remembers a failed status even if it was shown only briefly; the final status could not
        // reveal it.
        bool everFailed = false;
        connect(&s, &ChatScreenState::changed, this, [&] {
            for (const ChatMessage &m : s.messages()) {
                if (m.id() < 0 && m.clientKey())
                    keys.insert(*m.clientKey());
                everFailed = everFailed || m.sendStatus() == MessageSendStatus::failed;
            }
        });
        const std::optional<QByteArray> bytes = QByteArray("secret plan");
        await(s.uploadAttachment(bytes, QStringLiteral("the plan"), std::nullopt, QStringLiteral("plan.txt"), false));
        // Counted from init on, so this covers the opening of the locked chat as well as the
        // upload.
        QCOMPARE(m_pinPrompts, 1);
        QCOMPARE(failed.size(), 0);
        QVERIFY(!everFailed);
        QCOMPARE(keys.size(), 1);
        // One post refused because of the lock and one sent after the PIN was accepted. The
        // caption has to survive the second post, as the body below shows.
        QCOMPARE(m_env.server().http().requestsTo("POST", attachmentsPath()).size(), 2);
        QCOMPARE(s.messages().size(), 1);
        QVERIFY(s.messages().constFirst().id() > 0);
        QCOMPARE(m_env.server().chat.messages.value(m_conv).constFirst().body, QStringLiteral("the plan"));
    }

    // ---- Picking ----

    void pickedFileGoesThroughPreview_data()
    {
        // The picked file has no name, so the preview gets a default that depends on which picker
        // was used.
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("previewName");
        QTest::newRow("photo without name") << true << "photo.jpg";
        QTest::newRow("file without name") << false << "file";
    }
    void pickedFileGoesThroughPreview()
    {
        QFETCH(bool, image);
        QFETCH(QString, previewName);
        ChatScreenState &s = openState();
        PickedFile picked;
        picked.bytes = image ? pngOf(Qt::darkCyan, QSize(64, 48)) : QByteArray("data");
        m_picker.answer = picked;
        m_picker.failure.reset();
        // An empty answer is a cancelled preview, so the file must be shown once and then go
        // nowhere.
        m_previewAnswer.reset(); // cancelled
        await(s.attach()->attachPicked(image));
        QCOMPARE(m_picker.lastImagesOnly, image);
        QCOMPARE(m_previews.size(), 1);
        QCOMPARE(m_previews.constFirst().filename, previewName);
        QCOMPARE(m_previews.constFirst().isImage, image);
        QCOMPARE(m_env.server().http().requestsTo("POST", attachmentsPath()).size(), 0);

        // A failure set on the fake takes the place of its answer. The word in capitals checks
        // that the text is matched in any case on this path too.
        m_picker.failure = QStringLiteral("no ENTITLEMENT here");
        QSignalSpy snacks(&s, &ChatScreenState::snack);
        await(s.attach()->attachPicked(image));
        QCOMPARE(snacks.size(), 1);
        QCOMPARE(snacks.at(0).at(0).toString(),
                 QStringLiteral("File access is blocked — rebuild the app with file entitlements."));
        // The fake is shared with later tests, so the failure is taken back.
        m_picker.failure.reset();
    }

    // ---- Location ----

    void location_data()
    {
        // An empty snack column marks the row in which the position is expected to be sent.
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hasFix");
        QTest::addColumn<QString>("snack");
        QTest::newRow("current position sent") << true << true << "";
        QTest::newRow("no position source")
            << true << false << "Location is unavailable — allow Location for YurnTesk in System Settings.";
        // A position would be available here, so the switched-off service alone has to stop the
        // request.
        QTest::newRow("services off") << false << true << "Turn on Location Services in Settings";
    }
    void location()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, hasFix);
        QFETCH(QString, snack);
        ChatScreenState &s = openState();
        QSignalSpy snacks(&s, &ChatScreenState::snack);
        m_location.enabled = enabled;
        m_location.fix = hasFix ? std::optional<GeoFix>(GeoFix{51.5, -0.12, 12}) : std::nullopt;
        await(s.attach()->shareCurrentLocation());
        const QList<DevChatMessage> stored = m_env.server().chat.messages.value(m_conv);
        if (snack.isEmpty()) {
            QCOMPARE(snacks.size(), 0);
            // The fake notes the timeout it was asked for, so the 25 seconds can be checked
            // without waiting for them.
            QCOMPARE(m_location.lastTimeoutMs, 25000);
            QCOMPARE(stored.size(), 1);
            QCOMPARE(stored.constFirst().type, QStringLiteral("location"));
            QCOMPARE(s.messages().size(), 1);
            QVERIFY(s.messages().constFirst().isLocation());
            QCOMPARE(*s.messages().constFirst().latitude(), 51.5);
        } else {
            QCOMPARE(snacks.size(), 1);
            QCOMPARE(snacks.at(0).at(0).toString(), snack);
            QVERIFY(stored.isEmpty());
            QVERIFY(s.messages().isEmpty());
        }
        // init does not restore this, and locatingShows depends on it being on.
        m_location.enabled = true;
    }

    // ---- Drops ----

    void droppedCopyIsPrivateAndSafe()
    {
        ChatScreenState &s = openState();
        QTemporaryDir src;
        const QString path = src.filePath(QStringLiteral("my photo (1).jpg"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pngOf(Qt::darkCyan, QSize(64, 48)));
        // Closed so that the picture is complete on disk before it is copied.
        f.close();
        DroppedItem item;
        item.path = path;
        const std::optional<DroppedChatFile> file = await(s.attach()->materializeDroppedFile(item));
        QVERIFY(file && file->path);
        // The user goes on seeing the original name; only the name of the copy on disk is changed.
        QCOMPARE(file->name, QStringLiteral("my photo (1).jpg"));
        QVERIFY(file->isImage);
        QVERIFY(file->bytes && !file->bytes->isEmpty());
        const QString copy = *file->path;
        // The copy is named "yt_drop_", then a part left open here, then "_" and the cleaned file
        // name.
        QVERIFY(copy.startsWith(PrivateTemp::dir() + QStringLiteral("/yt_drop_")));
        QVERIFY(copy.endsWith(QStringLiteral("_my_photo_1_.jpg")));
        // Keeps only the read and write rights of group and others. An empty result means that
        // none of the four is set on the folder.
        QCOMPARE(QFileInfo(PrivateTemp::dir()).permissions()
                     & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFileDevice::Permissions());
        // The copy of a drop that is never sent goes with the screen.
        m_state.reset();
        QVERIFY(!QFile::exists(copy));
    }

    // Files and a folder dropped on the chat: the folder is left out, the
    // preview shows the first, and the uploads run one after another with the
    // caption on the first only.
    void dropSendsFilesInTurn()
    {
        // The state belongs to the screen in this test, so it is reached through screen->state()
        // and m_state stays empty.
        ChatScreen *screen = openScreen();
        QTemporaryDir src;
        QList<QUrl> urls;
        for (const QString &n : {QStringLiteral("a.txt"), QStringLiteral("b.pdf")}) {
            QFile f(src.filePath(n));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(n.toUtf8());
            urls.append(QUrl::fromLocalFile(f.fileName()));
        }
        QVERIFY(QDir(src.path()).mkdir(QStringLiteral("folder")));
        // Placed between the two files, so leaving it out must not end the list early: a.txt,
        // folder, b.pdf becomes a.txt, b.pdf.
        urls.insert(1, QUrl::fromLocalFile(src.filePath(QStringLiteral("folder"))));
        // Without once() the delay holds for both posts, so two uploads in turn take at least 2 *
        // 300 = 600 ms.
        m_env.server().http().setFault("POST", "/api" + attachmentsPathTail(), DevFault::delay(300));

        QElapsedTimer clock;
        clock.start();
        drop(screen, urls);
        MediaPreviewScreen *preview = waitForPreview();
        QVERIFY(preview);
        // The title counts the files that were kept, not the three dropped items. The label below
        // counts those beyond the one shown: 2 - 1 = 1.
        QCOMPARE(preview->title(), QStringLiteral("2 Files"));
        QVERIFY(preview->findChild<QLabel *>(QStringLiteral("previewMore")));
        QCOMPARE(preview->findChild<QLabel *>(QStringLiteral("previewMore"))->text(), QStringLiteral("+1 more"));
        // Busy from the drop until the last upload has ended, so it already holds while the
        // preview waits for an answer.
        QVERIFY(screen->state()->attach()->dropBusy());

        // A drop while this one runs is ignored.
        drop(screen, {urls.constFirst()});
        // Nothing signals an ignored drop, so this leaves time for a wrong second preview to
        // appear.
        QTest::qWait(50);
        QCOMPARE(m_h.navigator()->depth(), 3); // the home, the chat and one preview

        preview->captionField()->setPlainText(QStringLiteral("two docs"));
        QTest::mouseClick(preview->sendButton(), Qt::LeftButton);
        // Both uploads have ended once this turns false, so the stored messages can be read
        // without further waiting.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->state()->attach()->dropBusy(), 8000);
        QVERIFY(clock.elapsed() >= 600); // one after another, never both at once
        const QList<DevChatMessage> stored = m_env.server().chat.messages.value(m_conv);
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).attachmentName, QStringLiteral("a.txt"));
        QCOMPARE(stored.at(0).body, QStringLiteral("two docs"));
        QCOMPARE(stored.at(1).attachmentName, QStringLiteral("b.pdf"));
        QCOMPARE(stored.at(1).body, QString());
        QCOMPARE(tempEntries(), QStringList());
    }

    void dropIgnored_data()
    {
        // In both rows nothing is left to send, for different reasons: the mode of the screen, or
        // the kind of item dropped.
        QTest::addColumn<bool>("selection");
        QTest::addColumn<bool>("folderOnly");
        QTest::newRow("selection mode") << true << false;
        QTest::newRow("folder alone") << false << true;
    }
    void dropIgnored()
    {
        QFETCH(bool, selection);
        QFETCH(bool, folderOnly);
        ChatScreen *screen = openScreen();
        QTemporaryDir src;
        QFile f(src.filePath(QStringLiteral("a.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        if (selection)
            screen->state()->setSelectionMode(true);
        // The temporary folder itself is dropped in the folder row, although it holds a file. Its
        // content must not be sent in its place.
        const QUrl url = folderOnly ? QUrl::fromLocalFile(src.path()) : QUrl::fromLocalFile(f.fileName());
        drop(screen, {url});
        QTest::qWait(100);
        QCOMPARE(m_h.navigator()->depth(), 2); // no preview over the chat
        QVERIFY(!screen->state()->attach()->dropBusy());
        QVERIFY(m_env.server().chat.messages.value(m_conv).isEmpty());
    }

    // ---- Paste and the preview ----

    void pastedImageCancelledSendsNothing()
    {
        ChatScreen *screen = openScreen();
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(image);
        // Emits the composer's signal directly, so the test does not depend on the platform's key
        // for pasting.
        Q_EMIT screen->composer()->pasteRequested();
        MediaPreviewScreen *preview = waitForPreview();
        QVERIFY(preview);
        QCOMPARE(preview->title(), QStringLiteral("1 Media"));
        QTest::mouseClick(preview->closeButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_h.navigator()->depth(), 2, 3000);
        // An upload started by mistake would need a moment to reach the service, so the empty log
        // is checked only after a pause.
        QTest::qWait(100);
        QVERIFY(m_env.server().http().requestsTo("POST", attachmentsPath()).isEmpty());
        QVERIFY(screen->state()->messages().isEmpty());
        QVERIFY(screen->composer()->text().isEmpty()); // no text pasted either

        // Setting text replaces the image on the clipboard, so the same signal now has to put
        // words into the field.
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted words"));
        Q_EMIT screen->composer()->pasteRequested();
        QTRY_COMPARE_WITH_TIMEOUT(screen->composer()->text(), QStringLiteral("pasted words"), 2000);
    }

    void previewSendsOnce()
    {
        // The last argument is the number of files in the batch. 0 still gives "1 File", while the
        // 3 further down gives "3 Media".
        MediaPreviewScreen page(QStringLiteral("doc.pdf"), false, QStringLiteral("/tmp/doc.pdf"), std::nullopt, 0);
        QCOMPARE(page.title(), QStringLiteral("1 File"));
        QSignalSpy records(&page, &MediaPreviewScreen::recordReady);
        page.captionField()->setPlainText(QStringLiteral("   "));
        // The first answer counts. The second send and the cancel must not emit another record,
        // because the caller takes exactly one.
        page.send();
        page.send();
        page.cancel();
        QCOMPARE(records.size(), 1);
        const std::optional<AttachmentPreviewResult> r = MediaPreviewScreen::resultFromRecord(records.at(0).at(0));
        QVERIFY(r);
        // A caption of blanks alone is trimmed to nothing.
        QCOMPARE(r->caption, QString());
        QCOMPARE(r->filePath, std::optional<QString>(QStringLiteral("/tmp/doc.pdf")));
        QCOMPARE(r->filename, std::optional<QString>(QStringLiteral("doc.pdf")));
        QVERIFY(!r->isImage);
        QVERIFY(!page.closeButton()->isEnabled());

        // The bytes are no picture, so the page has to show its fallback label instead of an
        // image.
        MediaPreviewScreen cancelled(QStringLiteral("x.png"), true, std::nullopt, QByteArray("not an image"), 3);
        QCOMPARE(cancelled.title(), QStringLiteral("3 Media"));
        QVERIFY(cancelled.findChild<QLabel *>(QStringLiteral("previewFallback")));
        QSignalSpy none(&cancelled, &MediaPreviewScreen::recordReady);
        cancelled.cancel();
        cancelled.send();
        QCOMPARE(none.size(), 1);
        // A cancelled page also emits a record, but it converts to an empty optional. That is how
        // the caller tells it from a send without a caption.
        QVERIFY(!MediaPreviewScreen::resultFromRecord(none.at(0).at(0)));
    }

    // What a real file dialog leaves behind: the preview is pushed, the
    // keys typed next go to the window's focus widget, and an input method
    // may still hold the last word uncommitted when Send is clicked.
    void previewCaptionTakesTypingAndUncommittedText()
    {
        QWidget window;
        // The window is its parent, so the navigator is deleted with the window at the end of the
        // test.
        auto *nav = new Navigator(&window);
        auto *column = new QVBoxLayout(&window);
        column->addWidget(nav);
        nav->setRoot(new QWidget);
        window.resize(400, 600);
        window.show();
        window.activateWindow();
        // Focus and key input behave as for a user only in an active window, so the test waits for
        // that.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        auto *page = new MediaPreviewScreen(QStringLiteral("sun.png"), true, std::nullopt, std::nullopt, 1);
        QSignalSpy records(page, &MediaPreviewScreen::recordReady);
        Navigator *navigator = nav;
        // The task is kept and not awaited: it ends only when the page is answered, which happens
        // further down.
        QCoro::Task<QVariant> pushed = navigator->push(page);
        // Pushing the page must move the focus to the caption by itself; the test does not click
        // into the field.
        QCOMPARE(window.focusWidget(), static_cast<QWidget *>(page->captionField()));

        QTest::keyClicks(window.focusWidget(), QStringLiteral("first sunny"));
        // Text still being composed is not part of the field's document. Reading the plain text
        // alone would give "first sunny" and lose " day".
        QInputMethodEvent preedit(QStringLiteral(" day"), {});
        QCoreApplication::sendEvent(page->captionField(), &preedit);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        QCOMPARE(records.size(), 1);
        const std::optional<AttachmentPreviewResult> r = MediaPreviewScreen::resultFromRecord(records.at(0).at(0));
        QVERIFY(r);
        QCOMPARE(r->caption, QStringLiteral("first sunny day"));
        // Sending also closes the page, which leaves the root alone on the stack.
        QTRY_COMPARE_WITH_TIMEOUT(nav->depth(), 1, 2000);
    }

    // A position source that reports its failure from one of its own timers
    // (as GeoClue's does when D-Bus gives up): the request ends with the
    // error and the source is deleted only after the source's slot returned.
    void positionSourceFailingFromItsOwnTimer()
    {
        // Declared before the location source, so they are still valid when the failing source is
        // deleted.
        bool deletedInsideSlot = false;
        bool deleted = false;
        // The object under test gets a function and not a finished source, so creating and
        // deleting the source are both its own affair.
        QtLocationSource desktop(
            [&]() -> QGeoPositionInfoSource * { return new TimerFailingSource(&deletedInsideSlot, &deleted); });
        QString error;
        try {
            await(desktop.currentPosition(20));
        } catch (const AppError &e) {
            error = QString::fromUtf8(e.what());
        }
        // If no error were thrown the text would be empty, so this also fails when the request
        // ends normally.
        QCOMPARE(error, QStringLiteral("Location request timed out"));
        // The deletion may come later through the event loop. Before it happens deletedInsideSlot
        // is false in any case, so that flag is read only afterwards.
        QTRY_VERIFY(deleted);
        QVERIFY(!deletedInsideSlot);
    }

    // Finding a position takes seconds: the paper clip turns into a ring
    // until the send or the failure, and a second request meanwhile is
    // dropped rather than sending the place twice.
    void locatingShows_data()
    {
        QTest::addColumn<bool>("hasFix");
        QTest::newRow("fix arrives") << true;
        QTest::newRow("no fix") << false;
    }
    void locatingShows()
    {
        QFETCH(bool, hasFix);
        ChatScreen *screen = openScreen();
        ChatComposer *composer = screen->composer();
        QTRY_VERIFY(composer->isVisible());
        m_location.fix = hasFix ? std::optional<GeoFix>(GeoFix{51.5, -0.12, 12}) : std::nullopt;
        // 400 ms of searching leave room to find the ring within the 200 ms allowed below and to
        // make the second request before the first ends.
        m_location.delay = std::chrono::milliseconds(400);
        // The counter is not reset between rows, so the test compares with its value at the start.
        const int before = m_location.requests;
        QSignalSpy snacks(screen->state(), &ChatScreenState::snack);
        // Not awaited, because the test looks at the composer while the request is still running.
        screen->state()->attach()->shareCurrentLocation();
        QTRY_VERIFY_WITH_TIMEOUT(composer->locating(), 200);
        QCOMPARE(composer->attachButton()->toolTip(), QStringLiteral("Finding your location…"));
        auto *ring = composer->attachButton()->findChild<ProgressRing *>();
        QVERIFY(ring && ring->isVisible());
        // The ring is a child of the button, so its geometry is in the button's coordinates and
        // must fit inside, or it would be cut off.
        QVERIFY(composer->attachButton()->rect().contains(ring->geometry()));
        screen->state()->attach()->shareCurrentLocation();

        QTRY_VERIFY_WITH_TIMEOUT(!composer->locating(), 3000);
        QVERIFY(!ring->isVisible());
        QCOMPARE(composer->attachButton()->toolTip(), QStringLiteral("Attach"));
        // The second call must not have reached the location source at all, which is stricter than
        // finding one stored message.
        QCOMPARE(m_location.requests, before + 1);
        QTRY_COMPARE(m_env.server().chat.messages.value(m_conv).size(), hasFix ? 1 : 0);
        QCOMPARE(snacks.size(), hasFix ? 0 : 1);
    }

private:
    // Built on each call because m_conv changes with each run.
    QString attachmentsPathTail() const { return QStringLiteral("/conversations/%1/attachments").arg(m_conv); }
    QString attachmentsPath() const { return QStringLiteral("/api") + attachmentsPathTail(); }

    // Writes the PIN straight into the demo user as a salted PBKDF2 hash. Digest, 2000 rounds and
    // 32 bytes must match what the service uses to check a PIN, or the right one would be refused.
    void setPin(const QString &pin)
    {
        DevUser &u = m_env.server().users[m_alice];
        u.pinSalt = "0123456789abcdef";
        u.pinHash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), u.pinSalt, 2000, 32);
    }

    // Builds a chat state without a window and waits for its first page. The reference is valid
    // until m_state is reset or openState is called again.
    ChatScreenState &openState()
    {
        ChatScreenArgs args;
        args.conversationId = m_conv;
        args.facts.title = QStringLiteral("Bob");
        args.peerId = m_bob;
        // Copied once and captured by value, so the state sees the same user for as long as it
        // lives.
        const std::optional<User> me = m_auth->user();
        m_state = std::make_unique<ChatScreenState>(
            m_chat, testNotifications(), [me] { return me; }, args);
        m_state->setPinPrompt([this]() -> QCoro::Task<std::optional<QString>> {
            ++m_pinPrompts;
            const std::optional<QString> answer = m_pinAnswer; // a member in co_return is moved out
            co_return answer;
        });
        // Stands in for the preview page: it notes what would have been shown and gives the
        // prepared answer at once.
        m_state->attach()->setPreviewPrompt(
            [this](AttachmentPreview p) -> QCoro::Task<std::optional<AttachmentPreviewResult>> {
                m_previews.append(p);
                const std::optional<AttachmentPreviewResult> answer = m_previewAnswer;
                co_return answer;
            });
        // The prompts and fakes are in place before start(), so nothing begun there can reach a
        // real dialog or device.
        m_state->attach()->setFilePicker(&m_picker);
        m_state->attach()->setLocationSource(&m_location);
        m_state->start(false);
        // The first page first: one still on its way could land after a send.
        const QString messages = QStringLiteral("/api/conversations/%1/messages").arg(m_conv);
        // Both conditions are needed: loading() alone could not tell a finished page from one not
        // yet asked for. A timeout only warns, since QVERIFY returns without a value and cannot be
        // used in a function that returns a reference.
        if (!QTest::qWaitFor(
                [&] { return !m_env.server().http().requestsTo("GET", messages).isEmpty() && !m_state->loading(); },
                5000))
            qWarning("the chat's first page did not arrive");
        return *m_state;
    }

    // Opens the chat as a real screen over the home page, which makes the navigator two deep; a
    // preview would be the third. m_state is not used.
    ChatScreen *openScreen()
    {
        m_h.showWindow();
        ConversationData d;
        d.id = m_conv;
        d.name = QStringLiteral("Bob");
        ChatScreen *screen = m_h.open(ChatScreenArgs::fromConversation(Conversation(d), m_alice, false));
        QTest::qWait(50);
        return screen;
    }

    // Gives a null pointer if no preview is on top within five seconds. Callers check this first,
    // so a missing preview is a failed test and not a crash.
    MediaPreviewScreen *waitForPreview()
    {
        if (!QTest::qWaitFor([&] { return qobject_cast<MediaPreviewScreen *>(m_h.navigator()->top()) != nullptr; },
                             5000))
            return nullptr;
        return qobject_cast<MediaPreviewScreen *>(m_h.navigator()->top());
    }

    // A drag over the middle of the chat and the drop, as the desktop sends them.
    void drop(QWidget *area, const QList<QUrl> &urls)
    {
        // The events only point to this data, so it has to live through both. sendEvent returns
        // after the handler has, and deleting the data then means the URLs must be taken during
        // the drop itself.
        auto *data = new QMimeData;
        data->setUrls(urls);
        // The position is relative to the widget that receives the event.
        const QPoint at(area->width() / 2, area->height() / 2);
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &enter);
        QDropEvent dropEvent(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &dropEvent);
        delete data;
    }

    // The order matters. m_chat and m_auth are read out of m_h and so come after it. The fakes
    // come after m_state and are destroyed before it, so m_state must already be empty by then,
    // which cleanup sees to.
    TestEnv m_env;
    ChatScreenHarness m_h;
    ChatService *const m_chat = &m_h.session->chat;
    AuthProvider *const m_auth = &m_h.session->auth;
    std::unique_ptr<ChatScreenState> m_state;
    FakeFilePicker m_picker;
    FakeLocationSource m_location;
    qint64 m_alice = 0, m_bob = 0, m_conv = 0;
    QList<AttachmentPreview> m_previews;
    // Empty means cancelled, a value means sent.
    std::optional<AttachmentPreviewResult> m_previewAnswer;
    int m_pinPrompts = 0;
    std::optional<QString> m_pinAnswer;
};

// The test class is declared in a .cpp file, so its generated meta-object code has to be included
// below; without it the program would not link.
QTEST_MAIN(AttachmentsTest)
#include "test_attachments.moc"
