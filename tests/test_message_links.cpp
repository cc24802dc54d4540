/*
 * Checks how links are found in message text, opened, previewed and copied, and how attachments
 * get their size and type labels. The tests are tables of input and expected output, run against
 * free functions without a server or a window. Links pass through splitting, a check on which
 * addresses may be launched, and the choice of a preview or clipboard link. Launching goes through
 * a callback that records addresses instead of opening them. In several tables a null string means
 * absent, which differs from an empty one.
 */
#include "models/message_links.h"

#include "dev_link_preview.h"

#include <QJsonObject>
#include <QtTest>

namespace {
// Plain pieces as they are, links as {text>target}.
QString render(const QList<TextPiece> &pieces)
{
    QString out;
    for (const TextPiece &p : pieces)
        out += p.isLink ? QStringLiteral("{") + p.text + QStringLiteral(">") + p.target.toString() + QStringLiteral("}")
                        : p.text;
    return out;
}

// Tests for null, not for empty: the default argument gives a message without a preview, while an
// empty but non-null address would still attach one.
ChatMessage messageWith(const QString &body, const QString &previewUrl = {})
{
    ChatMessageData d;
    d.id = 7;
    d.body = body;
    if (!previewUrl.isNull()) {
        LinkPreviewFields f;
        f.url = previewUrl;
        d.linkPreview = LinkPreviewData(f);
    }
    return ChatMessage(d);
}
} // namespace

class MessageLinksTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void splitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("no link") << "just words."
                                 << "just words.";
        // The full stop ends the sentence and not the address, so it stays outside the link as
        // plain text.
        QTest::newRow("sentence end") << "See https://a.example/x."
                                      << "See {https://a.example/x>https://a.example/x}.";
        // The question mark before q=1 belongs to the link because more text follows it. Just the
        // run "!?)" at the very end is cut off.
        QTest::newRow("run of marks") << "wow https://a.example/?q=1!?)"
                                      << "wow {https://a.example/?q=1>https://a.example/?q=1}!?)";
        QTest::newRow("in parentheses") << "(see https://a.example/p) ok"
                                        << "(see {https://a.example/p>https://a.example/p}) ok";
        QTest::newRow("www then comma") << "go to www.example.com, then"
                                        << "go to {www.example.com>https://www.example.com}, then";
        // QUrl lower-cases the host, so the target differs from the text in case as well as in the
        // added scheme.
        QTest::newRow("www at sentence end") << "Visit www.Example.org."
                                             << "Visit {www.Example.org>https://www.example.org}.";
        QTest::newRow("several links")
            << "a http://one.test b https://two.test/2; c"
            << "a {http://one.test>http://one.test} b {https://two.test/2>https://two.test/2}; c";
        // Scheme and host are lower-cased in the target, but the path keeps its capital P, since
        // paths are case-sensitive.
        QTest::newRow("upper-case scheme") << "HTTPS://A.TEST/P"
                                           << "{HTTPS://A.TEST/P>https://a.test/P}";
        QTest::newRow("quotes end a link") << "\"https://q.test/a\""
                                           << "\"{https://q.test/a>https://q.test/a}\"";
        // The closing bracket U+300B ends the link although it isn't ASCII, while the character
        // U+8DEF before it stays in the path.
        QTest::newRow("full-width bracket") << "\u300Ahttps://c.test/\u8DEF\u300B"
                                            << "\u300A{https://c.test/\u8DEF>https://c.test/\u8DEF}\u300B";
        // Letters outside ASCII are part of a link in host, path and query, and the target prints
        // them unencoded.
        QTest::newRow("non-ascii host and path")
            << "Buch: https://b\u00FCcher.de/\u00FC?x=\u00E9 hier"
            << "Buch: {https://b\u00FCcher.de/\u00FC?x=\u00E9>https://b\u00FCcher.de/\u00FC?x=\u00E9} hier";
        // U+3000 is a space outside ASCII. It ends the link and is kept in the plain text after
        // it.
        QTest::newRow("unicode space ends link") << "https://s.test/a\u3000next"
                                                 << "{https://s.test/a>https://s.test/a}\u3000next";
        // Once the trailing dots are cut, "www" has no host name after it, so the whole text stays
        // plain.
        QTest::newRow("only punctuation after www") << "www.."
                                                    << "www..";
        QTest::newRow("www and comma only") << "x www., y"
                                            << "x www., y";
        // Neither candidate has a host: one has just a dot after the scheme, the other a port and
        // a path.
        QTest::newRow("no host after scheme") << "http://. and https://:80/x"
                                              << "http://. and https://:80/x";
        // The part before the @ is user information, so this address has no host either.
        QTest::newRow("userinfo without host") << "https://me@/x"
                                               << "https://me@/x";
        QTest::newRow("trailing marks only after link text") << "end https://e.test/a.b.."
                                                             << "end {https://e.test/a.b>https://e.test/a.b}..";
    }
    void splitting()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QList<TextPiece> pieces = splitMessageLinks(text);
        QCOMPARE(render(pieces), expected);
        // Holds for the empty text too: the result has at least one piece, which callers can count
        // on.
        QVERIFY(!pieces.isEmpty());
        QString joined;
        for (const TextPiece &p : pieces)
            joined += p.text;
        QCOMPARE(joined, text); // nothing lost or doubled
    }

    void launchableUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("launchable");
        QTest::newRow("https") << "https://a.test/x?y=1" << true;
        QTest::newRow("http") << "http://a.test" << true;
        QTest::newRow("upper-case scheme") << "HTTP://A.TEST" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        // A host alone is not enough; the scheme has to be http or https as well.
        QTest::newRow("file with host") << "file://server/share/x" << false;
        QTest::newRow("smb") << "smb://server/share" << false;
        QTest::newRow("own scheme") << "yurntesk://profile/alice" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,hi" << false;
        QTest::newRow("relative") << "/attachments/1" << false;
        // The scheme is right, but three slashes leave the host empty, so this is refused.
        QTest::newRow("no host") << "http:///path" << false;
        QTest::newRow("empty") << "" << false;
    }
    void launchableUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, launchable);
        QCOMPARE(isLaunchableWebUrl(QUrl(url)), launchable);

        QList<QUrl> launched;
        const ExternalUrlLauncher launcher = [&launched](const QUrl &u) {
            launched << u;
            return true;
        };
        // The opener has to agree with isLaunchableWebUrl(), and a refused address must not reach
        // the launcher at all, as the count below checks.
        QCOMPARE(openExternalUrl(url, launcher), launchable);
        QCOMPARE(launched.size(), launchable ? 1 : 0);
    }

    void openingAddsHttpsToWww()
    {
        QList<QUrl> launched;
        const ExternalUrlLauncher launcher = [&launched](const QUrl &u) {
            launched << u;
            return false; // a failed launch is not the caller's business
        };
        QVERIFY(openExternalUrl(QStringLiteral("  www.example.com/a  "), launcher));
        QVERIFY(!openExternalUrl(QStringLiteral("   "), launcher));
        QVERIFY(!openExternalUrl(QStringLiteral("www."), launcher));
        QCOMPARE(launched, QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/a"))});
    }

    void previewsAndCopiedLinks_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("previewUrl");      // null: the message has no preview
        QTest::addColumn<QString>("expectedPreview"); // null: no card
        QTest::addColumn<QString>("expectedCopy");    // null: no "Copy Link"
        // Without a preview from the service, an https link in the body serves for both the card
        // and the copy.
        QTest::newRow("https body") << "read https://n.test/a." << QString() << "https://n.test/a"
                                    << "https://n.test/a";
        // A plain http link can be copied but gets no card.
        QTest::newRow("http only") << "old http://o.test/x, ok" << QString() << QString() << "http://o.test/x";
        QTest::newRow("no link") << "hello" << QString() << QString() << QString();
        // The service's preview goes before the link in the body. The card keeps its address with
        // the spaces, while the copied text is trimmed.
        QTest::newRow("service preview wins") << "see https://n.test/a"
                                              << " https://p.test/ "
                                              << " https://p.test/ "
                                              << "https://p.test/";
        // The card still shows the ftp address, but it isn't offered for copying, so the copy
        // falls back to the body's http link.
        QTest::newRow("preview of other scheme not copied") << "x http://h.test"
                                                            << "ftp://f.test"
                                                            << "ftp://f.test"
                                                            << "http://h.test";
    }
    void previewsAndCopiedLinks()
    {
        QFETCH(QString, body);
        QFETCH(QString, previewUrl);
        QFETCH(QString, expectedPreview);
        QFETCH(QString, expectedCopy);
        const ChatMessage m = messageWith(body, previewUrl);
        const auto preview = effectiveLinkPreview(m);
        // Presence is compared first, so a missing card and a card with an empty address are not
        // mistaken for each other.
        QCOMPARE(preview.has_value(), !expectedPreview.isNull());
        if (preview)
            QCOMPARE(preview->url(), expectedPreview);
        const auto copy = messageLinkForClipboard(m);
        QCOMPARE(copy.has_value(), !expectedCopy.isNull());
        if (copy)
            QCOMPARE(*copy, expectedCopy);
    }

    // The devserver's previews read back as the client's own records.
    void devserverPreviews_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("url"); // empty: no preview
        QTest::addColumn<QString>("site");
        QTest::addColumn<QString>("title");
        QTest::newRow("path gives title") << "Route: https://www.Trails.example.org/hill-loop_walk.html, ok"
                                          << "https://www.Trails.example.org/hill-loop_walk.html"
                                          << "trails.example.org"
                                          << "Hill Loop Walk";
        // There is no path to make a title from, so the host serves as both site and title.
        QTest::newRow("bare host") << "see http://example.com."
                                   << "http://example.com"
                                   << "example.com"
                                   << "example.com";
        // An address without a scheme gives no preview here, although splitMessageLinks() does
        // turn it into a link.
        QTest::newRow("no link") << "nothing here www.example.com"
                                 << ""
                                 << ""
                                 << "";
        QTest::newRow("no host") << "broken http://."
                                 << ""
                                 << ""
                                 << "";
    }
    void devserverPreviews()
    {
        QFETCH(QString, body);
        QFETCH(QString, url);
        QFETCH(QString, site);
        QFETCH(QString, title);
        const QJsonObject json = devLinkPreviewFor(body);
        QCOMPARE(devLinkPreviewFor(body), json); // the same every time
        if (url.isEmpty()) {
            QVERIFY(json.isEmpty());
            return;
        }
        const LinkPreviewData preview = LinkPreviewData::fromJson(json);
        QCOMPARE(preview.url(), url);
        // A missing site name or title becomes an empty string, so it fails as a plain mismatch
        // with the expected text.
        QCOMPARE(preview.siteName().value_or(QString()), site);
        QCOMPARE(preview.title().value_or(QString()), title);
        QVERIFY(!preview.image()); // no outside fetch, no picture
    }

    void byteSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("expected");
        // The known flag tells a missing size from a size of 0. Both give an empty label, and so
        // does a negative size.
        QTest::newRow("none") << qint64(0) << false << "";
        QTest::newRow("zero") << qint64(0) << true << "";
        QTest::newRow("negative") << qint64(-5) << true << "";
        QTest::newRow("1023 B") << qint64(1023) << true << "1023 B";
        QTest::newRow("1 KB") << qint64(1024) << true << "1.0 KB";
        QTest::newRow("1.5 KB") << qint64(1536) << true << "1.5 KB";
        // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it counts in KB,
        // and 1023.999 then rounds up to 1024.0.
        QTest::newRow("just below 1 MB") << qint64(1048575) << true << "1024.0 KB";
        QTest::newRow("1 MB") << qint64(1048576) << true << "1.0 MB";
        // MB is the largest unit, so 5 GB reads as 5120.0 MB. The LL suffix keeps the product in
        // 64 bits; as int it would overflow.
        QTest::newRow("big") << qint64(5LL * 1024 * 1024 * 1024) << true << "5120.0 MB";
    }
    void byteSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, known);
        QFETCH(QString, expected);
        QCOMPARE(formatAttachmentBytes(known ? std::optional<qint64>(bytes) : std::nullopt), expected);
    }

    void typeLabels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime"); // null: none
        QTest::addColumn<QString>("expected");
        // The name has no extension, so the label comes from the mime type.
        QTest::newRow("apk by mime") << "app"
                                     << "application/vnd.android.package-archive"
                                     << "APK";
        QTest::newRow("upper-case pdf") << "REPORT.PDF" << QString() << "PDF";
        QTest::newRow("pdf by mime") << "scan"
                                     << "application/pdf"
                                     << "PDF";
        // Name and mime type disagree here. APK is tested before PDF, so the name's extension
        // wins.
        QTest::newRow("apk before pdf") << "x.apk"
                                        << "application/pdf"
                                        << "APK";
        QTest::newRow("archive") << "a.7z" << QString() << "Archive";
        QTest::newRow("word by mime") << "letter"
                                      << "application/msword"
                                      << "DOC";
        QTest::newRow("docx") << "cv.docx" << QString() << "DOC";
        QTest::newRow("xlsx") << "t.xlsx" << QString() << "XLS";
        QTest::newRow("pptx") << "s.pptx" << QString() << "PPT";
        QTest::newRow("txt") << "n.txt" << QString() << "TXT";
        // Just the part after the last dot counts. It has no group of its own, so it is shown in
        // capitals, unlike 7z, which becomes "Archive".
        QTest::newRow("tar.gz") << "b.tar.gz" << QString() << "GZ";
        QTest::newRow("jpeg") << "p.jpeg" << QString() << "JPEG";
        // An unknown extension is shown as it is only while it is short: the four letters of jpeg
        // pass, six fall back to "File".
        QTest::newRow("six-letter extension") << "x.abcdef" << QString() << "File";
        QTest::newRow("no dot") << "README" << QString() << "File";
        // The dot is there but nothing follows it, which counts the same as having no extension.
        QTest::newRow("trailing dot") << "odd." << QString() << "File";
    }
    void typeLabels()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QFETCH(QString, expected);
        QCOMPARE(attachmentTypeLabel(name, mime.isNull() ? std::nullopt : std::optional<QString>(mime)), expected);
    }
};

QTEST_MAIN(MessageLinksTest)
#include "test_message_links.moc"
