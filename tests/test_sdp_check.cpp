// What a description or candidate from the other side must be before the
// call takes it.
#include "utils/sdp_check.h"
#include "utils/sdp_normalize.h"

#include <QtTest>

// Checks incoming call data at three levels: the address field of a single candidate, the removal
// of named candidates from a whole description, and the structure of a complete offer. Two of the
// tests are table-driven: Qt Test runs the slot ending in "_data" first and then calls the slot of
// the same name once per row. Offer rows are glued together from shared fragments, so a row can
// leave out or add one piece and name the fault that must result. An empty fault text stands for
// an accepted offer.
class SdpCheckTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A candidate naming its address would be resolved (mDNS for ".local",
    // the name service otherwise): only IP literals reach the ICE agent.
    void candidateAddresses_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("literal");
        QTest::newRow("IPv4 host") << "candidate:1 1 UDP 2122252543 192.0.2.1 50000 typ host" << true;
        QTest::newRow("with a=") << "a=candidate:1 1 UDP 2122252543 127.0.0.1 50000 typ host" << true;
        QTest::newRow("IPv6 host") << "candidate:2 1 UDP 2122187007 fe80::1 50001 typ host" << true;
        QTest::newRow("mDNS name") << "candidate:3 1 udp 2113937151 0b7a9a55-1c4b-4c44-8e5b.local 54400 typ host"
                                   << false;
        // An ordinary DNS name is refused just like the ".local" one, so the rule cannot be a test
        // for that suffix.
        QTest::newRow("another name") << "candidate:4 1 udp 1 turn.example.net 3478 typ relay" << false;
        // The address here is a valid literal, but the line ends right after it, without port or
        // type, so the answer is still false.
        QTest::newRow("too short") << "candidate:5 1 udp 1 192.0.2.1" << false;
    }
    void candidateAddresses()
    {
        QFETCH(QString, candidate);
        QFETCH(bool, literal);
        QCOMPARE(SdpCheck::candidateHasAddressLiteral(candidate), literal);
    }

    void namedCandidatesLeaveTheDescription()
    {
        // One literal and one named candidate stand side by side. The comparison covers the whole
        // text, so the remaining lines must keep their order and their CRLF endings.
        const QString sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                            "a=candidate:1 1 UDP 2122252543 192.0.2.1 50000 typ host\r\n"
                            "a=candidate:3 1 udp 2113937151 peer.local 54400 typ host\r\n"
                            "a=mid:0\r\n";
        QCOMPARE(SdpCheck::withoutNamedCandidates(sdp),
                 QString("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                         "a=candidate:1 1 UDP 2122252543 192.0.2.1 50000 typ host\r\n"
                         "a=mid:0\r\n"));
        // With no candidate to drop, the text must come back unchanged, including the final line
        // break.
        const QString clean = "v=0\r\na=mid:0\r\n";
        QCOMPARE(SdpCheck::withoutNamedCandidates(clean), clean);
    }

    void offers_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QString>("fault");
        const QString head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
        // Where this block is placed decides its scope: before the first m-line it holds for the
        // session, after an m-line for that media section alone.
        const QString ice = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
                            "a=fingerprint:sha-256 AB:CD\r\n";
        const QString audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
        QTest::newRow("session-level credentials") << head + ice + audio << QString();
        QTest::newRow("media-level credentials")
            << head + audio + ice + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + ice << QString();
        // A session without a name says "s= "; normalising leaves "s=".
        for (const char *name : {"s= ", "s=", "s= a call  with blanks", "s=-"}) {
            // Works on a copy, because head is used again by the next pass and the later rows. The
            // pattern includes the line end, so just the session name line is replaced.
            QString named = head;
            named.replace("s=-\r\n", QString::fromLatin1(name) + "\r\n");
            QTest::addRow("session name \"%s\"", name) << named + ice + audio << QString();
        }
        QTest::newRow("information with a leading blank") << head + "i= about\r\n" + ice + audio << QString();
        // The NUL is added as a QChar because a NUL inside a C string literal would end the
        // conversion to QString at that point.
        QTest::newRow("NUL in a value") << head + ice + audio + QString("a=x") + QChar(0) + "y\r\n"
                                        << "unreadable line";
        QTest::newRow("no letter before =") << head + ice + audio + "=x\r\n"
                                            << "unreadable line";
        QTest::newRow("garbage") << "garbage sdp"
                                 << "no version line";
        QTest::newRow("empty") << ""
                               << "no version line";
        QTest::newRow("line without a type") << head + ice + audio + "not a line\r\n"
                                             << "unreadable line";
        QTest::newRow("no origin") << "v=0\r\ns=-\r\nt=0 0\r\n" + ice + audio << "no origin, session name or timing";
        QTest::newRow("no media") << head + ice << "no media";
        QTest::newRow("media without a format") << head + ice + "m=audio 9 UDP/TLS/RTP/SAVPF\r\n"
                                                << "unreadable media line";
        QTest::newRow("unknown media") << head + ice + "m=text 9 RTP/AVP 0\r\n"
                                       << "unreadable media line";
        // The credentials follow the audio line and therefore do not carry over to video; one
        // uncovered section is enough to refuse the offer.
        QTest::newRow("one m-line without credentials") << head + audio + ice + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                                        << "no ICE credentials";
        QTest::newRow("no fingerprint") << head + "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n" + audio
                                        << "no DTLS fingerprint";
    }
    void offers()
    {
        QFETCH(QString, sdp);
        QFETCH(QString, fault);
        // No fault becomes an empty string here, which is how the table writes an accepted offer.
        QCOMPARE(SdpCheck::offerFault(sdp).value_or(QString()), fault);
        // Offers are checked as the call takes them: normalised first.
        if (fault.isEmpty())
            QVERIFY(!SdpCheck::offerFault(SdpNormalize::sanitize(sdp)));
    }
};

QTEST_GUILESS_MAIN(SdpCheckTest)
#include "test_sdp_check.moc"
