// The rules of a conversation's message list: which copies are one message,
// deduplication, and how a page and changes land on what is shown.
#include "support/fixtures.h"

#include "chat/chat_local_store.h"
#include "chat/timeline_rules.h"
#include "chat/conversation_timeline.h"

#include <QtTest>

// Runs the message list rules on small hand-built lists and compares the resulting ids, and
// sometimes the bodies, with a table. QtTest pairs a slot with the one of the same name ending in
// _data and runs it once per row, so the two must agree on column names and types. Local copies
// have negative ids and service copies positive ones throughout. The first tests cover how two
// copies match and how a list is deduplicated, the later ones how a page, changes or a
// confirmation are merged into what is shown. The class has no fields, so the tests share no
// state.
class ChatTimelineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Whether a service copy confirms a local message.
    void matching_data()
    {
        // The local body is not a column: matching() derives it from localType, "hello" for text
        // and "Voice message" for voice. A row's serverBody has to be read against that.
        QTest::addColumn<QString>("localKey");
        QTest::addColumn<QString>("serverKey"); // "" for none
        QTest::addColumn<QString>("localType");
        QTest::addColumn<QString>("serverType");
        QTest::addColumn<QString>("serverBody");
        QTest::addColumn<int>("secondsApart");
        QTest::addColumn<bool>("sameUser");
        QTest::addColumn<bool>("match");

        // The key alone decides here. The bodies differ ("hello" against "other") and 3600 s is
        // far outside the window that keyless copies get.
        QTest::newRow("same key, an hour apart") << "tmp--1"
                                                 << "tmp--1"
                                                 << "text"
                                                 << "text"
                                                 << "other" << 3600 << true << true;
        // Two differing keys rule a match out, although user, body and a 1 s gap would have been
        // enough for a keyless copy. Without this, sending the same text twice would merge two
        // messages.
        QTest::newRow("different keys, equal bodies") << "tmp--1"
                                                      << "tmp--2"
                                                      << "text"
                                                      << "text"
                                                      << "hello" << 1 << true << false;
        // With a key on one side only there is nothing to compare, so user, type, body and time
        // decide.
        QTest::newRow("local key, server keyless, equal body") << "tmp--1"
                                                               << ""
                                                               << "text"
                                                               << "text"
                                                               << "hello" << 5 << true << true;
        // This row and the next two pin the time window for keyless copies: 119 s is inside, 120 s
        // is already outside.
        QTest::newRow("no key at 119 s") << ""
                                         << ""
                                         << "text"
                                         << "text"
                                         << "hello" << 119 << true << true;
        QTest::newRow("no key at 120 s") << ""
                                         << ""
                                         << "text"
                                         << "text"
                                         << "hello" << 120 << true << false;
        // The service copy is dated before the local one here. A plain "difference below 120"
        // would accept -120, so the distance has to count in both directions.
        QTest::newRow("no key at -120 s") << ""
                                          << ""
                                          << "text"
                                          << "text"
                                          << "hello" << -120 << true << false;
        // The reverse of the keyed local with a keyless copy: a key that the local message does
        // not have excludes the guess, even with equal bodies 1 s apart.
        QTest::newRow("keyless local, keyed server copy") << ""
                                                          << "tmp--9"
                                                          << "text"
                                                          << "text"
                                                          << "hello" << 1 << true << false;
        QTest::newRow("voice and voice, keyless") << "tmp-v--1"
                                                  << ""
                                                  << "voice"
                                                  << "voice"
                                                  << "Voice message" << 30 << true << true;
        QTest::newRow("voice and voice, other key") << "tmp-v--1"
                                                    << "tmp-v--2"
                                                    << "voice"
                                                    << "voice"
                                                    << "Voice message" << 1 << true << false;
        // Bodies are compared exactly: "hello" and "hello!" are two messages.
        QTest::newRow("different bodies") << "tmp--1"
                                          << ""
                                          << "text"
                                          << "text"
                                          << "hello!" << 1 << true << false;
        // A different user outweighs an equal key, so the key counts only within one user's
        // messages.
        QTest::newRow("other user, same key") << "tmp--1"
                                              << "tmp--1"
                                              << "text"
                                              << "text"
                                              << "hello" << 0 << false << false;
        QTest::newRow("other user, same body") << ""
                                               << ""
                                               << "text"
                                               << "text"
                                               << "hello" << 0 << false << false;
    }
    // Checks a row twice, through confirms() and through dedupe(), so that the pairwise rule and
    // the list cannot drift apart.
    void matching()
    {
        QFETCH(QString, localKey);
        QFETCH(QString, serverKey);
        QFETCH(QString, localType);
        QFETCH(QString, serverType);
        QFETCH(QString, serverBody);
        QFETCH(int, secondsApart);
        QFETCH(bool, sameUser);
        QFETCH(bool, match);
        // An empty column becomes a missing key, not a key that is the empty string; two empty
        // keys would otherwise count as equal.
        const auto key = [](const QString &k) { return k.isEmpty() ? std::nullopt : std::optional<QString>(k); };
        const QString localBody =
            localType == QLatin1String("voice") ? QStringLiteral("Voice message") : QStringLiteral("hello");
        const ChatMessage local = listMessage(-5, 7, localBody, key(localKey), localType);
        // The time offset goes to the service copy alone, so a negative secondsApart dates it
        // before the local one.
        const ChatMessage server =
            listMessage(50, sameUser ? 7 : 8, serverBody, key(serverKey), serverType, secondsApart);
        QCOMPARE(TimelineRules::confirms(local, server), match);
        // The list keeps exactly one of the two when they match.
        const QList<ChatMessage> deduped = TimelineRules::dedupe({local, server});
        // A match leaves only 50; otherwise the list stays -5, 50. The last id is 50 either way,
        // so the next check proves that the service copy is the one that survives.
        QCOMPARE(deduped.size(), match ? 1 : 2);
        QCOMPARE(deduped.constLast().id(), 50);
    }

    void matchingMediaByFileName()
    {
        // The body is empty and the service copies below have no key, so the file name is all that
        // tells the two pictures apart.
        const ChatMessage local = listMessage(-5, 7, QString(), QStringLiteral("tmp-a--5"), QStringLiteral("image"), 0,
                                              QStringLiteral("cat.jpg"));
        QVERIFY(TimelineRules::confirms(local, listMessage(50, 7, QString(), std::nullopt, QStringLiteral("image"), 10,
                                                           QStringLiteral("cat.jpg"))));
        QVERIFY(!TimelineRules::confirms(local, listMessage(50, 7, QString(), std::nullopt, QStringLiteral("image"), 10,
                                                            QStringLiteral("dog.jpg"))));
    }

    void dedupe_data()
    {
        QTest::addColumn<QList<ChatMessage>>("input");
        QTest::addColumn<QList<qint64>>("ids");
        // Ids alone cannot show which of two copies with the same id was kept, so the bodies are
        // compared as well.
        QTest::addColumn<QStringList>("bodies");

        QTest::newRow("duplicate server ids: the first copy wins")
            << QList<ChatMessage>{listMessage(10, 8, "first"), listMessage(11, 8, "b"), listMessage(10, 8, "second")}
            << QList<qint64>{10, 11} << QStringList{"first", "b"};
        // The ids and bodies differ, yet the shared key makes these one message, and the earlier
        // entry stays.
        QTest::newRow("two locals with one key: the second goes")
            << QList<ChatMessage>{listMessage(-1, 7, "x", "tmp--1"), listMessage(-2, 7, "y", "tmp--1")}
            << QList<qint64>{-1} << QStringList{"x"};
        // The local copy at the front goes and 12 stays behind 10. Putting the service copy in the
        // local one's place would give 12, 10 instead.
        QTest::newRow("a server copy takes its own place")
            << QList<ChatMessage>{listMessage(-1, 7, "hi", "tmp--1"), listMessage(10, 8, "peer"),
                                  listMessage(12, 7, "hi", "tmp--1")}
            << QList<qint64>{10, 12} << QStringList{"peer", "hi"};
        // The service copy wins by being the service's, not by coming later in the list.
        QTest::newRow("a local after its server copy is dropped")
            << QList<ChatMessage>{listMessage(12, 7, "hi", "tmp--1"), listMessage(-1, 7, "hi", "tmp--1")}
            << QList<qint64>{12} << QStringList{"hi"};
        QTest::newRow("a keyed copy leaves another send's local alone")
            << QList<ChatMessage>{listMessage(-1, 7, "ok", "tmp--1"), listMessage(12, 7, "ok", "tmp--2")}
            << QList<qint64>{-1, 12} << QStringList{"ok", "ok"};
    }
    void dedupe()
    {
        QFETCH(QList<ChatMessage>, input);
        QFETCH(QList<qint64>, ids);
        QFETCH(QStringList, bodies);
        const QList<ChatMessage> out = TimelineRules::dedupe(input);
        QCOMPARE(messageIds(out), ids);
        QStringList got;
        for (const ChatMessage &m : out)
            got.append(m.body());
        QCOMPARE(got, bodies);
    }

    // Only a key or an id is certain; the guesses are "likely", and the
    // cache's edits never act on a guess.
    void matchStrength_data()
    {
        QTest::addColumn<ChatMessage>("local");
        QTest::addColumn<ChatMessage>("server");
        // The enum travels as an int, so the rows and matchStrength() both have to cast it.
        QTest::addColumn<int>("match");
        QTest::newRow("same key") << listMessage(-1, 7, "hi", "tmp--1") << listMessage(10, 7, "hi", "tmp--1")
                                  << int(TimelineRules::Match::Same);
        QTest::newRow("same id") << listMessage(10, 7, "hi") << listMessage(10, 7, "hi")
                                 << int(TimelineRules::Match::Same);
        // The local key has no counterpart, so equal user and body give only a guess.
        QTest::newRow("keyless copy, same body")
            << listMessage(-1, 7, "hi", "tmp--1") << listMessage(10, 7, "hi") << int(TimelineRules::Match::Likely);
        // Neither side is a local copy, so there is nothing to confirm, and equal text does not
        // make two service ids one message.
        QTest::newRow("two service messages")
            << listMessage(9, 7, "hi") << listMessage(10, 7, "hi") << int(TimelineRules::Match::None);
    }
    void matchStrength()
    {
        QFETCH(ChatMessage, local);
        QFETCH(ChatMessage, server);
        QFETCH(int, match);
        QCOMPARE(int(TimelineRules::match(local, server)), match);
        // sameMessage() must be true for Same only; a Likely pair gives false here.
        QCOMPARE(TimelineRules::sameMessage(local, server), match == int(TimelineRules::Match::Same));
    }

    // A full page over what is shown: a send confirmed after the page was
    // asked for stays, unless the page deletes it or clears the chat; local
    // copies stay in every case.
    void fullPage_data()
    {
        QTest::addColumn<QList<qint64>>("deleted");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<QList<qint64>>("ids");
        // 9 is not on the page but stays, and the local -3 comes last despite its lower number.
        QTest::newRow("plain page") << QList<qint64>{} << false << QList<qint64>{5, 6, 9, -3};
        QTest::newRow("page deletes the sent one") << QList<qint64>{9} << false << QList<qint64>{5, 6, -3};
        // 6 is listed as deleted and is also on the page; being on the page wins, so it stays.
        QTest::newRow("page deletes an older one") << QList<qint64>{6} << false << QList<qint64>{5, 6, 9, -3};
        // Clearing removes 9, which only the shown list had. The page's own 5 and 6 remain, and so
        // does the unsent -3.
        QTest::newRow("page clears the chat") << QList<qint64>{} << true << QList<qint64>{5, 6, -3};
    }
    void fullPage()
    {
        QFETCH(QList<qint64>, deleted);
        QFETCH(bool, cleared);
        QFETCH(QList<qint64>, ids);
        // Shown: two fetched, one own send confirmed as 9, one still under way.
        const QList<ChatMessage> shown{listMessage(5, 8, "a"), listMessage(6, 8, "b"),
                                       listMessage(9, 7, "mine", "tmp--2"), listMessage(-3, 7, "going", "tmp--3")};
        // The page was asked for before 9 was sent; an older id it lists as
        // deleted is the page's own business (it is on the page).
        const QList<ChatMessage> page{listMessage(5, 8, "a"), listMessage(6, 8, "b")};
        // The result is not sorted here, so mergeFullPage() itself has to return the messages in
        // display order.
        QCOMPARE(messageIds(TimelineRules::mergeFullPage(shown, page, deleted, cleared)), ids);
    }

    // Changes: new messages join, deletions leave, "cleared" empties.
    void changes_data()
    {
        QTest::addColumn<QList<qint64>>("deleted");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::newRow("a new message") << QList<qint64>{} << false << QList<qint64>{5, 7, -3};
        QTest::newRow("a new message, an old one deleted") << QList<qint64>{5} << false << QList<qint64>{7, -3};
        // Unlike a full page that clears the chat, cleared changes also drop the local -3 and the
        // newly arrived 7.
        QTest::newRow("cleared") << QList<qint64>{} << true << QList<qint64>{};
    }
    void changes()
    {
        QFETCH(QList<qint64>, deleted);
        QFETCH(bool, cleared);
        QFETCH(QList<qint64>, ids);
        const QList<ChatMessage> shown{listMessage(5, 8, "a"), listMessage(-3, 7, "going", "tmp--3")};
        // 5 is shown already, so only 7 is left to merge; this step does not depend on the row.
        const QList<ChatMessage> fresh = TimelineRules::unseen(shown, {listMessage(5, 8, "a"), listMessage(7, 8, "c")});
        QCOMPARE(messageIds(fresh), (QList<qint64>{7}));
        // The merge comes first and the ordering after it: the expected lists have 7 before -3, so
        // local copies go behind service ones rather than by number.
        const QList<ChatMessage> out =
            TimelineRules::inServiceOrder(TimelineRules::mergeChanges(shown, fresh, deleted, cleared));
        QCOMPARE(messageIds(out), ids);
    }

    // The service's copy takes its local copy's place once, also when the
    // upload's keyless reply is listed already.
    void reconcile_data()
    {
        QTest::addColumn<QList<ChatMessage>>("cache");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::newRow("local copy cached")
            << QList<ChatMessage>{listMessage(4, 8, "x"), listMessage(-1, 7, "f", "tmp-a--1")} << QList<qint64>{4, 20};
        // Both -1 and the keyless 20 stand for the confirmed message, so three entries must shrink
        // to 4, 20.
        QTest::newRow("keyless reply cached too")
            << QList<ChatMessage>{listMessage(4, 8, "x"), listMessage(-1, 7, "f", "tmp-a--1"), listMessage(20, 7, "f")}
            << QList<qint64>{4, 20};
        // With no -1 to replace, the confirmed message is added to the list rather than lost.
        QTest::newRow("no local copy (another screen)")
            << QList<ChatMessage>{listMessage(4, 8, "x")} << QList<qint64>{4, 20};
        // 20 is listed already, so confirming it must not add a second entry.
        QTest::newRow("nothing but the reply") << QList<ChatMessage>{listMessage(20, 7, "f")} << QList<qint64>{20};
    }
    void reconcile()
    {
        QFETCH(QList<ChatMessage>, cache);
        QFETCH(QList<qint64>, ids);
        // Declared before the timeline, which holds its address, so it is also destroyed after it.
        ChatLocalStore unbound;
        ConversationTimeline timeline(&unbound, 1, {});
        timeline.setMessages(cache);
        // The cache has to be set first, as this call works on the list it finds. The arguments
        // stay the same for all rows, including those without a message -1.
        timeline.confirm(-1, listMessage(20, 7, "f", "tmp-a--1"), QStringLiteral("tmp-a--1"));
        QCOMPARE(messageIds(timeline.messages()), ids);
    }
};

// Supplies main(). The include after it is needed because a Q_OBJECT class declared in a .cpp file
// has its moc code compiled as part of that file.
QTEST_MAIN(ChatTimelineTest)
#include "test_chat_timeline.moc"
