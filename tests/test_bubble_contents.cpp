/*
 * Drives a real message list widget with hand-built messages and checks what the bubbles show,
 * what a click on them triggers and which requests reach the test server. A typical case fills a
 * ChatMessageData, hands it to the view with a context, computes the row's layout and then clicks
 * or samples pixels at places taken from that layout. Painting is what starts media loads, so
 * cases that need a picture call frame() before they wait on the loader's state. The view, the
 * server, the cache folder, the process runner and the list of launched URLs are shared fixture
 * state, which init() builds anew and cleanup() takes down in dependency order.
 */
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "config/pref_keys.h"
#include "services/media/media_cache_service.h"
#include "models/message_links.h"
#include "platform/process_runner.h"
#include "widgets/chat/bubble_media.h"
#include "widgets/chat/bubble_style.h"
#include "widgets/chat/chat_wallpaper.h"
#include "widgets/chat/message_bubble.h"
#include "widgets/chat/message_list_view.h"

#include <cmath>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Goes into the context as myUserId, so a message with this userId counts as the reader's own;
// kAnn stands for the other side. The two must differ, because own and received messages react
// differently to taps.
constexpr qint64 kMe = 1;
constexpr qint64 kAnn = 2;

// Builds the smallest message the list accepts, and the callers then fill in what their case is
// about. The id carries meaning: a negative one marks a local message the service has not
// confirmed yet, a positive one a message from the service.
ChatMessageData base(qint64 id, qint64 userId, const QString &type = QStringLiteral("text"),
                     const QString &body = QString())
{
    ChatMessageData d;
    d.id = id;
    d.conversationId = 7;
    d.userId = userId;
    d.type = type;
    d.body = body;
    // The time follows the id, so messages with ascending ids are also in ascending time order. Id
    // 5 gives a time 595 seconds ago and id 100 one 500 seconds ago, both in the past.
    d.createdAt = QDateTime::currentDateTime().addSecs(-600 + id);
    d.sendStatus = MessageSendStatus::sent;
    // Local messages need a client key. The number keeps its own minus sign, so id -42 gives
    // "tmp-a--42".
    if (id < 0)
        d.clientKey = QStringLiteral("tmp-a-") + QString::number(id);
    return d;
}

// The room flag turns the chat into a group. The reader tooltips and the gallery ask for it
// because they supply read receipts.
MessageListContext context(bool room = false)
{
    MessageListContext ctx;
    ctx.myUserId = kMe;
    ctx.isGroup = room;
    ctx.title = QStringLiteral("Ann");
    return ctx;
}

// The first point of a row's content that hits a link, in row coordinates.
std::optional<QPoint> linkPoint(const MessageRowFields &row, const MessageRowLayout &l)
{
    // Media bubbles keep their text in the caption rectangle and text bubbles in the content, so
    // the search covers both. A null caption leaves the union equal to the content.
    const QRect area = l.content.united(l.caption);
    // A step of 2 pixels keeps the scan short and still meets any link at least two pixels wide
    // and high. The bounds are inclusive because QRect::bottom() and right() name the last pixel
    // inside the rectangle.
    for (int y = area.top(); y <= area.bottom(); y += 2)
        for (int x = area.left(); x <= area.right(); x += 2)
            if (MessageBubble::hitTest(row, l, QPoint(x, y)).part == BubblePart::link)
                return QPoint(x, y);
    // An empty result is a valid answer: the callers compare it with whether a link was expected,
    // so this also proves that no sampled point of the row is a link.
    return std::nullopt;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each data row where a
// function has a _data partner. A launch or request recorded in one row therefore cannot be
// counted in the next one.
class TestBubbleContents : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    // The folder the shared media cache writes to during one test. A new one each time means a
    // file downloaded by an earlier test cannot satisfy a load that this test expects to see as a
    // request.
    std::unique_ptr<QTemporaryDir> m_cacheDir;
    std::unique_ptr<MessageListView> m_view;
    // URLs the view passed to its launcher, in order. The launcher set in init() appends here and
    // reports success, so nothing opens on the desktop.
    QList<QUrl> m_launched;
    // Stands in for starting programs. With no entry in its programs table xdg-mime counts as
    // absent, so a location tap goes straight to the web addresses.
    FakeProcessRunner m_runner;

    DevService &server() { return m_env->server(); }
    // The map hosts are settings: the test's own preferences hold them.
    void setMapHosts(const QString &web, const QString &alt)
    {
        m_env->prefs().setString(PrefKeys::webMapsHost, web);
        m_env->prefs().setString(PrefKeys::webMapsAltHost, alt);
    }
    // Takes a bare host with an optional port, not a URL. Tests that leave it unset get the card
    // drawn without a map picture.
    void setStaticMapHost(const QString &host) { m_env->prefs().setString(PrefKeys::staticMapHost, host); }
    QString url(const QString &path) const { return m_env->server().origin() + path; }
    // Counts the GET requests the server has received for a path. A failed request counts as well,
    // which the retry and the card state tests rely on.
    int getsTo(const QString &path) { return int(server().http().requestsTo("GET", path).size()); }
    MessageListView &view() { return *m_view; }

    // Repeats the layout with the row's present fields and width, so the rectangles match what the
    // view uses when it paints and handles clicks. They are relative to the row, not to the
    // viewport. Call it again after setMessages(), since a result describes the row as it was.
    MessageRowLayout layoutOf(int row)
    {
        return MessageBubble::layout(view().rowFields(row), view().rowRect(row).width());
    }

    void click(int row, const QPoint &inRow)
    {
        // Layout points are relative to the row, while mouse events need viewport coordinates, so
        // the row's top left corner is added. The click is delivered before this returns, so
        // signals emitted directly by the handler can be counted on the next line.
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, view().rowRect(row).topLeft() + inRow);
    }

    // Paints the list now, as a frame on screen would.
    QImage frame()
    {
        // The image is as large as the viewport, so a row rectangle from the view can be used in
        // it without conversion. The white fill gives areas the list does not paint a defined
        // colour.
        QImage image(view().viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        view().viewport()->render(&image);
        return image;
    }

private Q_SLOTS:
    void init()
    {
        // The environment comes first because it provides the server and the preferences the rest
        // of the test uses.
        m_env = std::make_unique<TestEnv>();
        m_cacheDir = std::make_unique<QTemporaryDir>();
        testMediaCache()->setFolder(m_cacheDir->path());
        m_launched.clear();
        // Assigning a new runner drops the programs, the answer and the recorded calls of the
        // previous test. The object's address stays the same, so the pointer registered on the
        // next line remains valid for the whole test.
        m_runner = FakeProcessRunner();
        ProcessRunner::setInstance(&m_runner);
        m_view = std::make_unique<MessageListView>();
        // The source, the launcher and the runner are in place before the window is shown, so
        // nothing the view does on its first paint can reach the real ones.
        m_view->setMediaSource(testMediaCache());
        m_view->setUrlLauncher([this](const QUrl &u) {
            m_launched.append(u);
            return true;
        });
        // The fixed size makes row widths, wrapping and click positions repeatable. The height of
        // 900 leaves room for the single row that most cases here click or sample, since a click
        // outside the viewport would miss it.
        m_view->resize(480, 900);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    }

    void cleanup()
    {
        // The view goes first so that it cannot start further downloads. The wait then lets
        // running ones end while the folder and the server still exist; removing those earlier
        // would leave downloads writing into a deleted folder or talking to a stopped server.
        m_view.reset();
        QTRY_COMPARE(testMediaCache()->inFlightCount(), 0);
        // The cache and the runner registration outlive a single test, so both are detached before
        // the things they point to go away.
        testMediaCache()->setFolder({});
        ProcessRunner::setInstance(nullptr);
        m_cacheDir.reset();
        m_env.reset();
    }

    // A tap on a link opens it; text that only looks like a link does not,
    // and the tap is an ordinary tap on the message then.
    void linkTaps_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("opened"); // empty: nothing is launched
        // The full stop that ends the sentence stays out of the address, while the dots inside the
        // host are kept.
        QTest::newRow("https, sentence end") << "read https://example.com/a/b. now"
                                             << "https://example.com/a/b";
        QTest::newRow("www with comma") << "at www.example.org, ok"
                                        << "https://www.example.org";
        // Neither parenthesis belongs to the link. An explicit http address stays http and is not
        // raised to https.
        QTest::newRow("http in parentheses") << "(http://host.test/x) yes"
                                             << "http://host.test/x";
        QTest::newRow("no host after scheme") << "see http://  there"
                                              << "";
        QTest::newRow("no host after www") << "see www. there"
                                           << "";
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "";
        QTest::newRow("file scheme") << "file:///etc/passwd"
                                     << "";
    }
    void linkTaps()
    {
        QFETCH(QString, body);
        QFETCH(QString, opened);
        view().setMessages({ChatMessage(base(5, kAnn, QStringLiteral("text"), body))}, context());
        const MessageRowLayout l = layoutOf(0);
        QSignalSpy activated(&view(), &MessageListView::messageActivated);
        const auto at = linkPoint(view().rowFields(0), l);
        // Whether a link exists is settled before the click. In the rows with nothing to open,
        // value_or() then falls back to the middle of the text.
        QCOMPARE(at.has_value(), !opened.isEmpty());
        click(0, at.value_or(l.content.center()));
        if (opened.isEmpty()) {
            QVERIFY(m_launched.isEmpty());
            // Exactly one of the two outcomes may happen: a plain tap activates the row once and
            // launches nothing, and a link tap launches once and leaves the row inactive.
            QCOMPARE(activated.count(), 1);
        } else {
            QCOMPARE(m_launched.size(), 1);
            // The comparison uses the QUrl that reached the launcher, so it covers the trimming at
            // the end and the added scheme, not just that something was opened.
            QCOMPARE(m_launched.first(), QUrl(opened));
            QCOMPARE(activated.count(), 0);
        }
    }

    // The preview card opens the preview's own URL, but only a web address.
    void previewTaps_data()
    {
        QTest::addColumn<QString>("previewUrl");
        QTest::addColumn<QString>("opened");
        QTest::newRow("https") << "https://news.test/story"
                               << "https://news.test/story";
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "";
        QTest::newRow("custom scheme") << "yurntesk://pay?x=1"
                                       << "";
        QTest::newRow("relative") << "/local/thing"
                                  << "";
    }
    void previewTaps()
    {
        QFETCH(QString, previewUrl);
        QFETCH(QString, opened);
        // The body holds no link of its own, so a launch in this test can only come from the
        // preview card.
        ChatMessageData d = base(6, kAnn, QStringLiteral("text"), QStringLiteral("look at this"));
        // The title contains markup characters on purpose, since page titles come from outside and
        // may hold any text.
        d.linkPreview =
            LinkPreviewData(LinkPreviewFields{previewUrl, QStringLiteral("A <b>title</b>"), QStringLiteral("Desc"),
                                              std::nullopt, QStringLiteral("News")});
        view().setMessages({ChatMessage(d)}, context());
        const MessageRowLayout l = layoutOf(0);
        QVERIFY(!l.preview.isNull());
        // The card must end above the bubble's lower edge, otherwise the click at its centre would
        // test a place outside the drawn bubble.
        QVERIFY(l.preview.bottom() < l.bubble.bottom());
        click(0, l.preview.center());
        // In the rejected rows the card is still laid out, as checked above. Only the launch is
        // withheld, so a bad address does not hide the preview.
        if (opened.isEmpty())
            QVERIFY(m_launched.isEmpty());
        else
            QCOMPARE(m_launched, QList<QUrl>{QUrl(opened)});
    }

    void fileRows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        // Zero and a negative progress act as "not set" here, because the columns have plain types
        // while the message fields can be absent.
        QTest::addColumn<qint64>("size");     // 0: none
        QTest::addColumn<double>("progress"); // below 0: not uploading
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("tappable");
        // 1536 bytes are 1.5 times 1024, hence "1.5 KB", and the extension of the name is shown in
        // upper case.
        QTest::newRow("pdf with size") << "Report.PDF"
                                       << "application/pdf" << qint64(1536) << -1.0 << "1.5 KB PDF" << true;
        // The name has no extension, so the label comes from the MIME type. With no size known the
        // detail line is the label alone.
        QTest::newRow("no size, by mime") << "contract"
                                          << "application/msword" << qint64(0) << -1.0 << "DOC" << true;
        // 7z is shown by the group word "Archive" rather than by its extension. The size is 2
        // times 1024 times 1024 bytes, hence "2.0 MB".
        QTest::newRow("archive") << "photos.7z"
                                 << "" << qint64(2 * 1048576) << -1.0 << "2.0 MB Archive" << true;
        // With neither an extension nor a MIME type the label falls back to "File", so the detail
        // line is never blank.
        QTest::newRow("no dot, no mime") << "README"
                                         << "" << qint64(0) << -1.0 << "File" << true;
        // Half of 2048 bytes is 1024, so the line reads "1.0 KB / 2.0 KB". Just the last suffix of
        // "a.tar.gz" is used for the label.
        QTest::newRow("uploading") << "a.tar.gz"
                                   << "" << qint64(2048) << 0.5 << "1.0 KB / 2.0 KB GZ" << false;
    }
    void fileRows()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QFETCH(qint64, size);
        QFETCH(double, progress);
        QFETCH(QString, detail);
        QFETCH(bool, tappable);
        const bool uploading = progress >= 0;
        // An upload needs the complete set of local marks: a negative id, the reader as sender, a
        // path on this machine and the pending status. The finished rows use a positive id and a
        // service path instead.
        ChatMessageData d = base(uploading ? -42 : 42, kAnn, QStringLiteral("file"));
        if (uploading) {
            d.userId = kMe;
            d.attachmentUrl = QStringLiteral("/tmp/") + name;
            d.uploadProgress = progress;
            d.sendStatus = MessageSendStatus::pending;
        } else {
            d.attachmentUrl = QStringLiteral("/storage/files/") + name;
        }
        d.attachmentName = name;
        // The optional fields are left unset rather than filled with an empty string or zero, so
        // the fallbacks for missing values are the ones under test.
        if (!mime.isEmpty())
            d.attachmentMime = mime;
        if (size > 0)
            d.attachmentSize = size;
        const ChatMessage m(d);
        // The text is checked on the message alone first, so a wrong label shows up separately
        // from a layout problem.
        QCOMPARE(MessageBubble::fileDetailText(m), detail);

        view().setMessages({m}, context());
        const MessageRowLayout l = layoutOf(0);
        QCOMPARE(l.kind, BubbleKind::file);
        QVERIFY(l.fileName.width() > 0 && !l.fileDetail.isNull());
        // The "more" button and the tap go together: a file still being uploaded offers neither,
        // since there is no finished file to act on yet.
        QCOMPARE(!l.fileMore.isNull(), tappable);
        // The card stays between 180 and 260 pixels wide, whether the name is as short as "README"
        // or the detail line as long as the upload text.
        QVERIFY(l.content.width() >= 180 && l.content.width() <= 260);
        QSignalSpy taps(&view(), &MessageListView::fileTapRequested);
        click(0, l.fileName.center());
        QCOMPARE(taps.count(), tappable ? 1 : 0);
    }

    // A file or a video keeps the caption typed for it under its card or
    // tile, with its links; a body that only repeats the name is no caption.
    void mediaCaptions_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("caption"); // empty: none shown
        QTest::addColumn<QString>("opened");  // the caption's link, if any
        // Spaces around the typed text are removed before it is shown.
        QTest::newRow("file") << "file"
                              << "  Numbers for March "
                              << "Numbers for March"
                              << "";
        // The comparison with the attachment's name ignores case: this body differs from
        // "Quarterly report.pdf" just in its capitals and still counts as the name.
        QTest::newRow("file, body is its name") << "file"
                                                << "quarterly REPORT.pdf"
                                                << ""
                                                << "";
        QTest::newRow("file, no body") << "file"
                                       << ""
                                       << ""
                                       << "";
        QTest::newRow("file, link") << "file"
                                    << "see https://example.com/q1 first"
                                    << "see https://example.com/q1 first"
                                    << "https://example.com/q1";
        // The line break is part of the caption and must survive, which the height check below
        // turns into at least two lines of text.
        QTest::newRow("video") << "video"
                               << "From the top\nsecond take"
                               << "From the top\nsecond take"
                               << "";
        QTest::newRow("video, body is its name") << "video"
                                                 << "Quarterly report.pdf"
                                                 << ""
                                                 << "";
    }
    void mediaCaptions()
    {
        QFETCH(QString, type);
        QFETCH(QString, body);
        QFETCH(QString, caption);
        QFETCH(QString, opened);
        ChatMessageData d = base(42, kAnn, type, body);
        d.attachmentUrl = QStringLiteral("/storage/files/Quarterly report.pdf");
        d.attachmentName = QStringLiteral("Quarterly report.pdf");
        const ChatMessage m(d);
        // captionOf() is the rule that decides what counts as a caption. The layout check after it
        // confirms that the caption rectangle is null exactly when this text is empty.
        QCOMPARE(MessageBubble::captionOf(m), caption);

        view().setMessages({m}, context());
        const MessageRowLayout l = layoutOf(0);
        QCOMPARE(l.kind, type == "file" ? BubbleKind::file : BubbleKind::video);
        QCOMPARE(l.caption.isNull(), caption.isEmpty());
        if (caption.isEmpty())
            return;
        // Inside the bubble, under the card and above the time.
        QVERIFY(l.bubble.contains(l.caption));
        // A null QRect has its bottom at -1, so a part the row does not have drops out of the
        // maximum and the one present sets the limit. One check thus serves both the video tile
        // and the file card.
        QVERIFY(l.caption.top() > std::max(l.media.bottom(), l.fileDetail.bottom()));
        QVERIFY(l.meta.top() > l.caption.bottom());
        // The expected minimum is counted in lines of the caption font. Wrapping may add lines, so
        // this is a lower bound and not an exact height.
        QVERIFY(l.caption.height()
                >= (caption.contains('\n') ? 2 : 1) * QFontMetrics(bubble::fonts().caption).height());
        // And drawn there.
        const QImage shot = frame().copy(l.caption.translated(view().rowRect(0).topLeft()));
        // Counts dark pixels within the caption's rectangle. A layout can reserve room for text
        // that is never painted, and this catches that; the threshold of 20 is low enough not to
        // depend on the font.
        int ink = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                ink += qGray(shot.pixel(x, y)) < 128 ? 1 : 0;
        QVERIFY(ink > 20);

        const auto at = linkPoint(view().rowFields(0), l);
        QCOMPARE(at.has_value(), !opened.isEmpty());
        if (at) {
            // The link lies inside a card that reacts to taps itself, so the test also makes sure
            // that the same click does not ask for the file.
            QSignalSpy taps(&view(), &MessageListView::fileTapRequested);
            click(0, *at);
            QCOMPARE(m_launched, QList<QUrl>{QUrl(opened)});
            QCOMPARE(taps.count(), 0);
        }
    }

    // The row repaints with the picture when the cache delivers it; a row
    // that moved on to a newer source never shows the older one.
    void imageRowLoadsAndDropsStaleResult()
    {
        server().putMedia("/attachments/1/old.png", pngOf(Qt::red, QSize(60, 40)), "image/png");
        server().putMedia("/attachments/2/new.png", pngOf(Qt::blue, QSize(60, 40)), "image/png");
        // The delay of 600 ms keeps the old download running while the row changes its source, so
        // the older answer arrives after the newer one.
        server().http().setFault("GET", "/attachments/1/old.png", DevFault::delay(600));

        // The id stays 9 for both sources, so the row key is the same before and after. That is
        // what makes a late result for the old address a danger: it would be filed under the same
        // key.
        ChatMessageData d = base(9, kAnn, QStringLiteral("image"));
        d.attachmentUrl = url("/attachments/1/old.png");
        view().setMessages({ChatMessage(d)}, context());
        const QString key = view().rowKey(0);
        // Painting the row is what asks the loader for the picture. Without this frame there would
        // be no load to become stale.
        frame();
        QVERIFY(view().mediaLoader()->stateOf(key).loading);
        // Waits until the server has seen the first request, so that the switch happens during a
        // real download and not before it began.
        QTRY_COMPARE(getsTo("/attachments/1/old.png"), 1);

        QSignalSpy changed(view().mediaLoader(), &BubbleMediaLoader::changed);
        d.attachmentUrl = url("/attachments/2/new.png");
        view().setMessages({ChatMessage(d)}, context());
        frame();
        QTRY_VERIFY(!view().mediaLoader()->stateOf(key).image.isNull());
        // The signal carries the row's key, which lets a listener repaint that row alone.
        QVERIFY(changed.contains(QVariantList{key}));
        const MessageRowLayout l = layoutOf(0);
        const QPoint mid = view().rowRect(0).topLeft() + l.media.center();
        QCOMPARE(frame().pixelColor(mid), QColor(Qt::blue));

        // The old download ends later and changes nothing on screen.
        QTRY_COMPARE_WITH_TIMEOUT(testMediaCache()->inFlightCount(), 0, 5000);
        // The cache may count a download as finished before its result has been delivered through
        // the event loop. The short wait gives a late delivery the chance to do damage before the
        // picture is checked again.
        QTest::qWait(50);
        QCOMPARE(view().mediaLoader()->stateOf(key).image.pixelColor(5, 5), QColor(Qt::blue));
        QCOMPARE(frame().pixelColor(mid), QColor(Qt::blue));
    }

    // A decoded picture is kept: a second view of the same URL draws it in
    // its first frame without asking the network.
    void decodedPictureIsReused()
    {
        server().putMedia("/attachments/3/p.png", pngOf(Qt::green, QSize(60, 40)), "image/png");
        // A loader on its own, without a view, shows that the picture is shared by address: the
        // two calls differ in their row key and agree in everything else.
        BubbleMediaLoader loader;
        loader.setMediaSource(testMediaCache());
        const QString u = url("/attachments/3/p.png");
        loader.picture(QStringLiteral("a"), u, false, 440);
        QTRY_VERIFY(!loader.stateOf(QStringLiteral("a")).image.isNull());
        // Clearing the list after the first load means any request recorded from here on belongs
        // to the second call.
        server().http().clearRequests();
        const BubbleMediaState second = loader.picture(QStringLiteral("b"), u, false, 440);
        // Checked on the value picture() returned, with no event loop run in between. The image
        // must therefore have been at hand at once.
        QVERIFY(!second.image.isNull());
        QVERIFY(!second.loading);
        QVERIFY(server().http().requests().isEmpty());
    }

    // Only our own unsent message is drawn from a file on this machine; a
    // service message naming a local path gets the fallback box.
    void localFilesOnlyForOwnUnsent_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("own unsent") << qint64(-77) << true;
        QTest::newRow("from the service") << qint64(77) << false;
    }
    void localFilesOnlyForOwnUnsent()
    {
        QFETCH(qint64, id);
        QFETCH(bool, drawn);
        QTemporaryDir dir;
        // A real, readable picture in both rows, so the refusal of the service's message cannot be
        // explained by a missing file.
        const QString path = dir.filePath(QStringLiteral("pic.png"));
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::magenta);
        QVERIFY(image.save(path));
        ChatMessageData d = base(id, kMe, QStringLiteral("image"));
        d.attachmentUrl = path;
        d.sendStatus = id < 0 ? MessageSendStatus::failed : MessageSendStatus::sent;
        view().setMessages({ChatMessage(d)}, context());
        frame();
        // A snapshot taken right after the first paint. For the refused row it shows that no load
        // was even started, while the check after it waits because the own picture may arrive
        // later.
        const BubbleMediaState st = view().mediaLoader()->stateOf(view().rowKey(0));
        QTRY_COMPARE(view().mediaLoader()->stateOf(view().rowKey(0)).image.isNull(), !drawn);
        if (!drawn)
            QVERIFY(!st.loading);
        // Neither row may turn the path into a request to the server: the own file is read from
        // disk and the foreign path is not used at all.
        QVERIFY(server().http().requests().isEmpty());
    }

    // What a tap on our own picture does as it goes from sending to sent.
    // The service's copy keeps the "tmp-a-" client key and must open.
    void ownImageTaps_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("signal"); // "open", "retry" or "row"
        // The two unsent rows share id -5 and the third has id 5. The client key is identical in
        // all three, so the key alone must not decide that a message is still unsent.
        QTest::newRow("uploading") << qint64(-5) << int(MessageSendStatus::pending) << "row";
        QTest::newRow("failed") << qint64(-5) << int(MessageSendStatus::failed) << "retry";
        QTest::newRow("confirmed, tmp key kept") << qint64(5) << int(MessageSendStatus::sent) << "open";
    }
    void ownImageTaps()
    {
        QFETCH(qint64, id);
        QFETCH(int, status);
        QFETCH(QString, signal);
        ChatMessageData d = base(id, kMe, QStringLiteral("image"));
        // Replaces the key base() would build, which is empty for a positive id and "tmp-a--5" for
        // -5.
        d.clientKey = QStringLiteral("tmp-a-5");
        d.attachmentUrl = id < 0 ? QStringLiteral("/tmp/none.png") : url("/attachments/9/p.png");
        d.sendStatus = MessageSendStatus(status);
        view().setMessages({ChatMessage(d)}, context());
        QSignalSpy open(&view(), &MessageListView::openImageRequested);
        QSignalSpy retry(&view(), &MessageListView::retryRequested);
        QSignalSpy row(&view(), &MessageListView::messageActivated);
        click(0, layoutOf(0).media.center());
        // The three counts are checked together, so a tap that triggers its expected signal and a
        // second one as well also fails.
        QCOMPARE(open.count(), signal == QLatin1String("open") ? 1 : 0);
        QCOMPARE(retry.count(), signal == QLatin1String("retry") ? 1 : 0);
        QCOMPARE(row.count(), signal == QLatin1String("row") ? 1 : 0);
    }

    // Readers: the first four of them, each labelled by username, else name,
    // isolated so a name's direction cannot run into " saw this".
    void readerTooltips()
    {
        MessageListContext ctx = context(true);
        const QStringList names = {"<i>Bob</i>", "Cy", "Di", "Ed", "Flo"};
        // User ids run from 10 to 14, apart from the reader's own id. Each marker has read up to
        // message 20, the one shown, so all five belong under it.
        for (int i = 0; i < names.size(); ++i)
            ctx.receipts.append(ReadReceiptMarker::fromJson(
                QJsonObject{{"user_id", 10 + i}, {"last_read_message_id", 20}, {"name", names[i]}}));
        view().setMessages({ChatMessage(base(20, kMe, QStringLiteral("text"), QStringLiteral("seen?")))}, ctx);
        const MessageRowFields &row = view().rowFields(0);
        const MessageRowLayout l = layoutOf(0);
        // The row keeps all five readers although just four are drawn; the limit belongs to the
        // layout and not to the data.
        QCOMPARE(row.bubble.seenBy.size(), 5);
        // Four avatars of 16 pixels with three gaps of 3 make 73 pixels. One avatar plus its gap
        // is 19, the step the fourth avatar's position below is computed with.
        QCOMPARE(l.seen.width(), 4 * 16 + 3 * 3);
        // The name looks like markup and must come out as typed. The characters around it are the
        // Unicode isolate marks U+2068 and U+2069.
        QCOMPARE(MessageBubble::seenTooltipAt(row, l, l.seen.topLeft() + QPoint(8, 8)),
                 QStringLiteral("\u2068<i>Bob</i>\u2069 saw this"));
        // Three steps of 19 plus 8 give x = 65, the middle of the fourth avatar, which spans 57 to
        // 72. That is Ed, the fourth name.
        QCOMPARE(MessageBubble::seenTooltipAt(row, l, l.seen.topLeft() + QPoint(3 * 19 + 8, 8)),
                 QStringLiteral("\u2068Ed\u2069 saw this"));
        // Four pixels above the row of avatars there is no reader, so the text is empty rather
        // than that of the nearest one.
        QVERIFY(MessageBubble::seenTooltipAt(row, l, l.seen.topLeft() + QPoint(0, -4)).isEmpty());
    }

    // A failed video tile downloads again on a tap instead of opening the
    // viewer; once the file is there a tap opens it.
    void videoTileRetriesThenOpens()
    {
        ChatMessageData d = base(11, kAnn, QStringLiteral("video"));
        d.attachmentUrl = url("/attachments/5/clip.mp4");
        d.attachmentName = QStringLiteral("clip.mp4");
        view().setMessages({ChatMessage(d)}, context());
        const QString key = view().rowKey(0);
        frame();
        // The server has no such file yet, so the first load fails. The tile must be in this state
        // before the tap, because a tap on a failed tile means retry.
        QTRY_VERIFY(view().mediaLoader()->stateOf(key).failed);
        const int firstGets = getsTo("/attachments/5/clip.mp4");

        // The bytes are no playable video and need not be: the tile becomes ready once the file
        // has been downloaded.
        server().putMedia("/attachments/5/clip.mp4", QByteArray(4096, 'v'), "video/mp4");
        QSignalSpy open(&view(), &MessageListView::openVideoRequested);
        const MessageRowLayout l = layoutOf(0);
        click(0, l.media.center());
        QCOMPARE(open.count(), 0);
        QTRY_VERIFY(view().mediaLoader()->stateOf(key).ready);
        // Compares with the count from before instead of a fixed number, so the test does not
        // depend on how many attempts the first load made.
        QVERIFY(getsTo("/attachments/5/clip.mp4") > firstGets);
        click(0, l.media.center());
        QCOMPARE(open.count(), 1);
        // The signal's argument is the row key, which tells the receiver which message to open.
        QCOMPARE(open.first().first().toString(), key);
    }

    void voicePlayTap()
    {
        ChatMessageData d = base(12, kAnn, QStringLiteral("voice"));
        d.attachmentUrl = QStringLiteral("/storage/voice/v.m4a");
        view().setMessages({ChatMessage(d)}, context());
        const MessageRowLayout l = layoutOf(0);
        QCOMPARE(l.kind, BubbleKind::voice);
        QSignalSpy play(&view(), &MessageListView::voicePlayRequested);
        QSignalSpy activated(&view(), &MessageListView::messageActivated);
        // The play button and the waveform are separate targets in one bubble. The play count
        // stays at 1 through both clicks, so seeking does not also start playback.
        click(0, l.playButton.center());
        QCOMPARE(play.count(), 1);
        QCOMPARE(play.first().first().toString(), view().rowKey(0));
        // The waveform seeks to where it was tapped; the row is not activated.
        QSignalSpy seek(&view(), &MessageListView::voiceSeekRequested);
        click(0, QPoint(l.waveform.left() + l.waveform.width() / 4, l.waveform.center().y()));
        QCOMPARE(play.count(), 1);
        QCOMPARE(seek.count(), 1);
        QCOMPARE(seek.first().at(0).toString(), view().rowKey(0));
        // The second argument is the tapped position as a fraction of the waveform's width. A
        // quarter of the width is rounded down to a whole pixel, so the comparison allows 0.02.
        QVERIFY(std::abs(seek.first().at(1).toDouble() - 0.25) < 0.02);
        QCOMPARE(activated.count(), 0);
    }

    // A tap on the card opens the location; without coordinates there is no
    // card and nothing opens.
    void locationTapOpensMaps()
    {
        ChatMessageData d =
            base(13, kAnn, QStringLiteral("location"), QStringLiteral(R"({"lat":52.52,"lng":13.405,"name":"Office"})"));
        view().setMessages({ChatMessage(d)}, context());
        const MessageRowLayout l = layoutOf(0);
        QVERIFY(!l.media.isNull());
        // The size is fixed, so the card keeps its place whether or not a picture ever arrives.
        QCOMPARE(l.media.size(), QSize(MessageBubble::kMapWidth, MessageBubble::kMapHeight));
        // No geo: handler and no maps hosts (settings): nothing can open.
        click(0, l.media.center());
        QCOMPARE(m_launched.size(), 0);
        setMapHosts(QStringLiteral("maps.example.test"), QStringLiteral("alt.example.test"));
        click(0, l.media.center());
        QTRY_COMPARE(m_launched.size(), 1);
        // The comma between the coordinates is percent-encoded in this form of the address, so
        // 52.52 and 13.405 are joined by %2C.
        QCOMPARE(m_launched.first(),
                 QUrl(QStringLiteral("https://maps.example.test/maps/search/?api=1&query=52.52%2C13.405")));

        // The body is not JSON and so yields no coordinates. The message remains a normal row with
        // content to click but gets no map card.
        view().setMessages({ChatMessage(base(14, kAnn, QStringLiteral("location"), QStringLiteral("somewhere")))},
                           context());
        const MessageRowLayout none = layoutOf(0);
        QVERIFY(none.media.isNull());
        click(0, none.content.center());
        QTest::qWait(20);
        // The count is still 1 from the earlier tap; the wait before it gives an asynchronous
        // launch time to show up.
        QCOMPARE(m_launched.size(), 1);
    }

    // The candidates go to the launcher in order until one is reported
    // opened; "geo:" only when the desktop names a handler for it.
    void locationCandidates_data()
    {
        QTest::addColumn<QString>("handler");     // what xdg-mime answers; "-" for no xdg-mime
        QTest::addColumn<QStringList>("refused"); // launches the launcher reports failed
        QTest::addColumn<QStringList>("throws");
        QTest::addColumn<QStringList>("tried");
        QTest::addColumn<bool>("opened");
        // The four addresses stand in the order they are tried. The coordinates are negative on
        // purpose, to show that the sign survives in each form, and the geo label is "Location"
        // because the message has no name.
        const QString geo = QStringLiteral("geo:-33.8688,151.2093?q=-33.8688,151.2093(Location)");
        const QString search = QStringLiteral("https://maps.example.test/maps/search/?api=1&query=-33.8688%2C151.2093");
        const QString alt = QStringLiteral("https://alt.example.test/?q=-33.8688,151.2093");
        const QString plain = QStringLiteral("https://maps.example.test/maps?q=-33.8688,151.2093");
        QTest::newRow("geo handler") << "org.example.Maps.desktop\n"
                                     << QStringList{} << QStringList{} << QStringList{geo} << true;
        // xdg-mime is found but answers with nothing, which means no handler is registered, so geo
        // is skipped and the first web address is used.
        QTest::newRow("no geo handler") << "" << QStringList{} << QStringList{} << QStringList{search} << true;
        QTest::newRow("no xdg-mime") << "-" << QStringList{} << QStringList{} << QStringList{search} << true;
        QTest::newRow("geo launch fails")
            << "maps.desktop" << QStringList{geo} << QStringList{} << QStringList{geo, search} << true;
        // A launcher that throws is treated like one that reports failure: the search address is
        // refused, the alternative throws and the plain one opens.
        QTest::newRow("web launches fail")
            << "" << QStringList{search} << QStringList{alt} << QStringList{search, alt, plain} << true;
        QTest::newRow("all fail") << "maps.desktop" << QStringList{geo, search, alt, plain} << QStringList{}
                                  << QStringList{geo, search, alt, plain} << false;
    }
    void locationCandidates()
    {
        QFETCH(QString, handler);
        QFETCH(QStringList, refused);
        QFETCH(QStringList, throws);
        QFETCH(QStringList, tried);
        QFETCH(bool, opened);
        // Leaving the program out of the table is how "not installed" is expressed, so the runner
        // must not be called at all in that row.
        if (handler != QLatin1String("-"))
            m_runner.programs.insert(QStringLiteral("xdg-mime"), QStringLiteral("/usr/bin/xdg-mime"));
        m_runner.answer = [handler](const FakeProcessRunner::Call &) {
            ProcessRunner::Result r;
            r.started = true;
            r.exitCode = 0;
            r.output = handler.toUtf8();
            return r;
        };
        QStringList got;
        // Records the address before it throws or refuses, so the list contains the failed
        // attempts too and shows the order and the point where the search stopped.
        const ExternalUrlLauncher launcher = [&](const QUrl &u) {
            got << u.toString();
            if (throws.contains(u.toString()))
                throw std::runtime_error("launcher failed");
            return !refused.contains(u.toString());
        };
        setMapHosts(QStringLiteral("maps.example.test"), QStringLiteral("alt.example.test"));
        const ChatMessage m(
            base(15, kAnn, QStringLiteral("location"), QStringLiteral(R"({"lat":-33.8688,"lng":151.2093})")));
        // The launcher refers to local variables of this test, so the result is awaited here
        // before any of them can go out of scope.
        QCOMPARE(await(MessageBubble::openLocation(m, launcher)), opened);
        QCOMPARE(got, tried);
        if (handler == QLatin1String("-")) {
            QVERIFY(m_runner.calls.isEmpty());
        } else {
            // Asked once, by path and argument list.
            QCOMPARE(m_runner.calls.size(), 1);
            QCOMPARE(m_runner.calls.first().program, QStringLiteral("/usr/bin/xdg-mime"));
            QCOMPARE(m_runner.calls.first().arguments, (QStringList{"query", "default", "x-scheme-handler/geo"}));
        }
    }

    // The static map picture's address: coordinates in plain decimal text,
    // plain http only to this computer, nothing without a host or for a
    // place off the map.
    void staticMapUrls_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lng");
        QTest::addColumn<QString>("url"); // empty: none
        const auto url = [](const QString &origin, const QString &pair) -> QString {
            return origin + "/staticmap.php?center=" + pair + "&zoom=15&size=280x160&markers=" + pair + ",red-pushpin";
        };
        QTest::newRow("plain") << "maps.test" << 52.52 << 13.405 << url("https://maps.test", "52.52,13.405");
        QTest::newRow("negative") << "maps.test" << -33.8688 << -70.6693
                                  << url("https://maps.test", "-33.8688,-70.6693");
        // The literal has more digits than a double can hold. The address has the shortest decimal
        // text that still stands for the same double, here ending in 679.
        QTest::newRow("many decimals") << "maps.test" << 48.858370123456789 << 2.2944813
                                       << url("https://maps.test", "48.85837012345679,2.2944813");
        // General number formatting would write these values as 1e-05 and -2.5e-06. The address
        // needs plain decimals, however small the value is.
        QTest::newRow("tiny, no exponent")
            << "maps.test" << 0.00001 << -0.0000025 << url("https://maps.test", "0.00001,-0.0000025");
        QTest::newRow("whole numbers") << "maps.test" << 10.0 << -20.0 << url("https://maps.test", "10,-20");
        // The limits themselves are valid places. Just beyond them, as with 90.5 or -180.01 below,
        // there is no address.
        QTest::newRow("edges") << "maps.test" << -90.0 << 180.0 << url("https://maps.test", "-90,180");
        QTest::newRow("host with port") << "maps.test:8443" << 1.5 << 2.5 << url("https://maps.test:8443", "1.5,2.5");
        // The scheme depends on the host alone: loopback names get http and other hosts https. The
        // local test server can be used as map service for this reason.
        QTest::newRow("loopback over http")
            << "127.0.0.1:8765" << 1.5 << 2.5 << url("http://127.0.0.1:8765", "1.5,2.5");
        QTest::newRow("localhost over http") << "localhost" << 1.5 << 2.5 << url("http://localhost", "1.5,2.5");
        QTest::newRow("no host") << "" << 52.52 << 13.405 << "";
        // The setting has to be a host with an optional port. A path, a query or a user name in it
        // leads to no address instead of being copied into one.
        QTest::newRow("host with a path") << "maps.test/x?y=" << 52.52 << 13.405 << "";
        QTest::newRow("host with a user") << "me@maps.test" << 52.52 << 13.405 << "";
        QTest::newRow("latitude over 90") << "maps.test" << 90.5 << 13.405 << "";
        QTest::newRow("longitude under -180") << "maps.test" << 10.0 << -180.01 << "";
        // A comparison with NaN is false whichever way round it is made, so a range check written
        // as "outside the limits" would let it through. These two rows pin down that such values
        // give no address.
        QTest::newRow("not a number") << "maps.test" << std::nan("") << 13.405 << "";
        QTest::newRow("infinite") << "maps.test" << 10.0 << HUGE_VAL << "";
    }
    void staticMapUrls()
    {
        QFETCH(QString, host);
        QFETCH(double, lat);
        QFETCH(double, lng);
        QFETCH(QString, url);
        setStaticMapHost(host);
        QCOMPARE(MessageBubble::staticMapUrl(lat, lng), url);
    }

    // The card while the picture loads, once it is there, when it fails,
    // without the host setting and for a place off the map.
    void locationCardStates_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("hostSet");
        QTest::addColumn<int>("status");    // of /staticmap.php
        QTest::addColumn<QString>("shown"); // map, error, drawn
        QTest::addColumn<int>("fetches");
        const QString here = QStringLiteral(R"({"lat":52.52,"lng":13.405})");
        QTest::newRow("loaded") << here << true << 200 << "map" << 1;
        QTest::newRow("not found") << here << true << 404 << "error" << 1;
        // Without a host the card is drawn by the program itself and no request is made, even
        // though the server would answer.
        QTest::newRow("no host") << here << false << 200 << "drawn" << 0;
        // Latitude 91 is outside the map, so the card shows the error state at once, without a
        // request, although the host is set.
        QTest::newRow("off the map") << QStringLiteral(R"({"lat":91,"lng":13.405})") << true << 200 << "error" << 0;
    }
    void locationCardStates()
    {
        QFETCH(QString, body);
        QFETCH(bool, hostSet);
        QFETCH(int, status);
        QFETCH(QString, shown);
        QFETCH(int, fetches);
        const QColor served(0x33, 0x66, 0xCC);
        if (status == 200)
            server().http().setFault("GET", "/staticmap.php",
                                     DevFault::withStatus(200, pngOf(served, QSize(280, 160)), "image/png"));
        else
            server().http().setFault("GET", "/staticmap.php", DevFault::withStatus(status));
        // The setting wants host and port without a scheme, which is what QUrl::authority() gives
        // for the server's origin. Being a local address, it is then fetched over http.
        if (hostSet)
            setStaticMapHost(QUrl(server().origin()).authority());
        view().setMessages({ChatMessage(base(16, kAnn, QStringLiteral("location"), body))}, context());
        const QString key = view().rowKey(0);
        const MessageRowLayout l = layoutOf(0);
        const QRect map = l.media.translated(view().rowRect(0).topLeft());
        // Clear of the pin and of the middle's spinner or icon.
        const QPoint corner = map.topLeft() + QPoint(24, 24);
        // Dark grey strokes of the map icon beside the pin.
        const auto iconPixels = [&map](const QImage &image) {
            int n = 0;
            const QPoint c = map.center() + QPoint(0, 14);
            for (int y = c.y() - 16; y <= c.y() + 16; ++y)
                for (int x = c.x() - 18; x <= c.x() + 18; ++x) {
                    const QColor px = image.pixelColor(x, y);
                    if (std::abs(px.red() - 0x8A) < 24 && std::abs(px.blue() - 0xA6) < 24 && px.green() < 0xC0)
                        ++n;
                }
            return n;
        };

        // Taken before the event loop has run again, so it shows the card as it looks while the
        // request is under way. The paint also starts that request.
        const QImage first = frame();
        if (fetches > 0) {
            // The grey box until the picture is there.
            QCOMPARE(first.pixelColor(corner), QColor(0xF0, 0xF2, 0xF5));
            QVERIFY(view().mediaLoader()->stateOf(key).loading);
            QTRY_VERIFY(!view().mediaLoader()->stateOf(key).loading);
        }
        const QImage last = frame();
        if (shown == QLatin1String("map")) {
            QCOMPARE(last.pixelColor(corner), served);
            // The served picture has one colour, so finding it near two opposite corners shows
            // that it fills the card rather than part of it.
            QCOMPARE(last.pixelColor(map.bottomRight() - QPoint(3, 3)), served);
        } else if (shown == QLatin1String("error")) {
            QVERIFY(view().mediaLoader()->stateOf(key).image.isNull());
            QCOMPARE(last.pixelColor(corner), QColor(0xF0, 0xF2, 0xF5));
            QVERIFY2(iconPixels(last) > 20, "the map icon is drawn");
        } else {
            QCOMPARE(last.pixelColor(corner).name(), QColor(0xE8, 0xEE, 0xE4).name());
        }
        // The pin stands over the centre point in every state.
        QCOMPARE(last.pixelColor(map.center() - QPoint(0, 10)), QColor(0xE5, 0x39, 0x35));

        const QList<DevRequest> gets = server().http().requestsTo("GET", "/staticmap.php");
        // Checked after the last frame, so repainting a loaded or failed card must not have sent
        // another request.
        QCOMPARE(int(gets.size()), fetches);
        if (fetches > 0)
            QCOMPARE(gets.first().rawQuery,
                     QStringLiteral("center=52.52,13.405&zoom=15&size=280x160&markers=52.52,13.405,red-pushpin"));

        // A place off the map opens nothing either.
        if (shown == QLatin1String("error") && fetches == 0) {
            // Everything needed to open a place is provided here, so an empty launch list can only
            // be due to the coordinates. The runner's list shows that the desktop is not even
            // asked for a handler.
            setMapHosts(QStringLiteral("maps.example.test"), QStringLiteral("alt.example.test"));
            m_runner.programs.insert(QStringLiteral("xdg-mime"), QStringLiteral("/usr/bin/xdg-mime"));
            click(0, l.media.center());
            QTest::qWait(20);
            QVERIFY(m_launched.isEmpty());
            QVERIFY(m_runner.calls.isEmpty());
        }
    }

    // The picture comes through the media cache: a second list draws it
    // from the cached file without asking the service again.
    void staticMapIsCached()
    {
        setStaticMapHost(QUrl(server().origin()).authority());
        const ChatMessage m(base(17, kAnn, QStringLiteral("location"), QStringLiteral(R"({"lat":1.25,"lng":-2.5})")));
        view().setMessages({m}, context());
        frame();
        QTRY_VERIFY(!view().mediaLoader()->stateOf(view().rowKey(0)).image.isNull());
        const QString url = MessageBubble::staticMapUrl(1.25, -2.5);
        // The file is looked up with the same address and the suffix .jpg. Both have to match what
        // the loader used when it stored the picture.
        QVERIFY(testMediaCache()->peekCachedSync(url, QStringLiteral(".jpg")).has_value());
        QCOMPARE(getsTo("/staticmap.php"), 1);

        // A list that is never shown, with its own row state. Rendering its viewport runs the same
        // paint code as a visible window, which is enough to make it ask for the picture.
        MessageListView other;
        other.setMediaSource(testMediaCache());
        other.resize(480, 600);
        other.setMessages({m}, context());
        QImage image(other.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        other.viewport()->render(&image);
        QTRY_VERIFY(!other.mediaLoader()->stateOf(other.rowKey(0)).image.isNull());
        // Still 1 after the second list has its picture, so no further request was needed.
        QCOMPARE(getsTo("/staticmap.php"), 1);
    }

    // One bubble of every kind, painted to PNG files for a person to look at
    // in the folder YURNTESK_GALLERY_DIR names; without it they are written
    // to a temporary folder and removed.
    void gallery()
    {
        server().putMedia("/attachments/7/photo.png", pngOf(QColor(0x3A, 0x7B, 0xD5), QSize(400, 300)), "image/png");
        server().putMedia("/attachments/7/clip.mp4", QByteArray(2048, 'v'), "video/mp4");
        QString dir = qEnvironmentVariable("YURNTESK_GALLERY_DIR");
        QTemporaryDir tmp;
        // The temporary folder is removed when tmp goes out of scope, so a run without the
        // variable leaves no pictures behind.
        if (dir.isEmpty())
            dir = tmp.path();
        QVERIFY(QDir().mkpath(dir));

        QList<ChatMessage> all;
        // Messages are appended in the order of these calls, and the waits further down address
        // rows by that position. Inserting one in the middle shifts those numbers: the photo is
        // row 3, the video 4, the location 6 and the failed picture 11.
        auto add = [&all](ChatMessageData d) { all.append(ChatMessage(d)); };
        qint64 id = 100;
        add(base(id++, kAnn, "text", "Plain text from Ann <b>not bold</b> & friends"));
        add(base(id++, kMe, "text", "Mine, with a link https://example.com/page. and www.test.org, done"));
        {
            ChatMessageData d = base(id++, kAnn, "text", "Preview: https://news.test/story");
            d.linkPreview = LinkPreviewData(LinkPreviewFields{
                "https://news.test/story", "A headline that runs long enough to wrap onto a second line and then some",
                "Description text of the page", std::nullopt, "News Site"});
            add(d);
        }
        {
            ChatMessageData d = base(id++, kAnn, "image");
            d.attachmentUrl = url("/attachments/7/photo.png");
            d.body = "A caption with https://example.com";
            add(d);
        }
        {
            ChatMessageData d = base(id++, kMe, "video");
            d.attachmentUrl = url("/attachments/7/clip.mp4");
            d.attachmentName = "clip.mp4";
            add(d);
        }
        {
            ChatMessageData d = base(id++, kAnn, "file");
            d.attachmentUrl = "/storage/files/Quarterly report.pdf";
            d.attachmentName = "Quarterly report.pdf";
            d.attachmentSize = 248123;
            add(d);
        }
        {
            add(base(id++, kMe, "location", R"({"lat":52.52,"lng":13.405,"name":"Office"})"));
        }
        add(base(id++, kAnn, "call", "Missed call"));
        {
            ChatMessageData d = base(id++, kAnn, "voice");
            d.attachmentUrl = "/storage/voice/v.m4a";
            d.durationSeconds = 14;
            add(d);
        }
        {
            ChatMessageData d = base(id++, kAnn, "text", "Reacted to");
            d.reactions = {MessageReactionGroup(QStringLiteral("\U0001F44D"), 3, true),
                           MessageReactionGroup(QStringLiteral("\u2764"), 1, false)};
            add(d);
        }
        {
            // Local messages need a negative id. The counter still moves on by one, so this
            // message is -110, the next is -111 and the following id is 112.
            ChatMessageData d = base(-id++, kMe, "text", "This one failed to send");
            d.sendStatus = MessageSendStatus::failed;
            add(d);
        }
        {
            ChatMessageData d = base(-id++, kMe, "image");
            d.attachmentUrl = "/no/such/file.png";
            d.sendStatus = MessageSendStatus::failed;
            add(d);
        }
        // The static map service is the devserver's; a place off the map
        // gets the error box.
        setStaticMapHost(QUrl(server().origin()).authority());
        add(base(id++, kAnn, "location", R"({"lat":91,"lng":13.405,"name":"Nowhere"})"));

        MessageListContext ctx = context(true);
        // Ann has read up to 101, which is the reader's own text in row 1, so that bubble shows
        // her as a reader.
        ctx.receipts = {
            ReadReceiptMarker::fromJson(QJsonObject{{"user_id", 2}, {"last_read_message_id", 101}, {"name", "Ann"}})};
        view().setMessages(all, ctx);
        auto render = [this](int i) {
            // Paints one bubble on its own at a fixed width of 460, with the height the layout
            // asks for. It uses the view's loader, so pictures loaded by one call are there for
            // the next and the row keys match.
            const MessageRowFields &fields = view().rowFields(i);
            const MessageRowLayout l = MessageBubble::layout(fields, 460);
            QImage image(460, l.height, QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(0xDD, 0xE8, 0xD0));
            QPainter p(&image);
            MessageBubble::paint(p, QRect(0, 0, 460, l.height), fields, l, view().mediaLoader());
            return image;
        };
        // The first paint starts the loads; the second shows what they brought.
        for (int i = 0; i < view().rowCount(); ++i)
            render(i);
        // Each wait covers another outcome: a downloaded photo, a finished video file, a local
        // picture that cannot be read and a map from the server. Saving before these would put
        // loading states into the files.
        QTRY_VERIFY_WITH_TIMEOUT(!view().mediaLoader()->stateOf(view().rowKey(3)).image.isNull(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(view().mediaLoader()->stateOf(view().rowKey(4)).ready, 5000);
        QTRY_VERIFY(view().mediaLoader()->stateOf(view().rowKey(11)).failed);
        QTRY_VERIFY(!view().mediaLoader()->stateOf(view().rowKey(6)).image.isNull());

        int written = 0;
        for (int i = 0; i < view().rowCount(); ++i) {
            // The index is padded to two digits, from bubble_00.png on, so the files sort in the
            // order of the chat.
            const QString file = QDir(dir).filePath(QStringLiteral("bubble_%1.png").arg(i, 2, 10, QLatin1Char('0')));
            QVERIFY(render(i).save(file));
            ++written;
        }
        const QImage whole = frame();
        QVERIFY(whole.save(QDir(dir).filePath(QStringLiteral("list.png"))));
        qInfo("gallery written to %s (%d bubbles)", qPrintable(dir), written);
        // A final check that the view made one row out of each message, since the loop runs over
        // the view's rows and not over the list of messages.
        QCOMPARE(written, all.size());
    }
};

// Provides main() with a QApplication, which the widgets need. The moc output is included after it
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestBubbleContents)
#include "test_bubble_contents.moc"
