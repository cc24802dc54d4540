/*
 * Exercises the chat store from both ends: through its asynchronous save and load calls, and
 * through the raw JSON files those calls leave on disk. A store needs a root folder and a bound
 * user before it writes, so the disk tests set the root, await bindUser, save, and then look at
 * the user's folder. The static encode and decode functions are tested without a folder, against
 * Qt's own JSON parser as the reference. Later tests cover clearing, switching users, a failed
 * bind and overlapping writes, where flush is awaited before the files themselves are examined.
 */
#include "support/test_env.h"

#include "net/api_exception.h"
#include "chat/chat_local_store.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {
// Ids run from 1 to count in list order, so a test can tell from the size or from the first and
// last id which messages survived or which save won.
QList<ChatMessage> makeMessages(int count, qint64 conversationId = 7)
{
    QList<ChatMessage> out;
    for (int i = 1; i <= count; ++i) {
        ChatMessageData d;
        d.id = i;
        d.conversationId = conversationId;
        d.userId = 3;
        d.body = QStringLiteral("message %1").arg(i);
        out.append(ChatMessage(d));
    }
    return out;
}

// A file that can't be opened reads as an empty array, the same as a file with no bytes.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The conversations file as the whole array parsed into a tree reads it.
std::optional<QList<Conversation>> treeDecode(const QByteArray &bytes, const QDateTime &now)
{
    // The reference result for the conversations decoder. A syntax error or a top level that isn't
    // an array gives none, while an empty array gives an empty list; the two must stay distinct.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<Conversation> out;
    try {
        // Elements that aren't objects are skipped, but one object that fails to convert refuses
        // the whole file, including the entries already read.
        for (const QJsonValue &item : doc.array()) {
            if (item.isObject())
                out.append(Conversation::fromJson(item.toObject(), now));
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return out;
}

QList<Conversation> makeConversations(int count, int nameBytes)
{
    QList<Conversation> out;
    for (int i = 1; i <= count; ++i) {
        ConversationData d;
        d.id = i;
        // The name carries a quote, brackets, braces, a comma and a two-byte UTF-8 letter, so code
        // that looks for entry borders by bytes must tell text inside a string from structure. The
        // run of n characters sets how large each entry gets.
        d.name = QString(nameBytes, QLatin1Char('n')) + QStringLiteral(" \"[{}], é %1").arg(i);
        d.latestMessage = makeMessages(1, i).first();
        out.append(Conversation(d));
    }
    return out;
}

// moc reads no further: it misreads some of the JSON texts below.
#ifndef Q_MOC_RUN
// Conversations files, the first one whole and good.
QList<QPair<const char *, QByteArray>> damagedConversationFiles()
{
    // No expected result is stored with the texts, since the test takes it from treeDecode. The
    // first entry must stay a whole, valid array, because the row builder also cuts it at each
    // length.
    QList<QPair<const char *, QByteArray>> out;
    // The string value holds an escaped quote, closing brackets and an escaped backslash just
    // before its end quote. A scanner that mishandles escapes would end the string too early or
    // run past it.
    const QByteArray one = R"({"id":1,"name":"a \" ] } , [ \\","users":[{"id":2}]})";
    const QByteArray two = R"({"id":2,"latest_message":{"id":3,"body":"[{"}})";
    out.append({"plain", "[" + one + "," + two + "]"});
    out.append({"blanks", " \n[ " + one + " ,\r\n\t" + two + " ] \n"});
    out.append({"empty", QByteArray("[]")});
    out.append({"empty with blanks", QByteArray(" [ ] ")});
    // Values that aren't objects are dropped, yet they still have to be stepped over correctly,
    // nested lists included, to reach the object at the end.
    out.append({"scalars and lists skipped", "[5,\"x\",null,[1,[2]],true," + one + "]"});
    out.append({"entry failing to read", QByteArray(R"([{"id":1,"latest_message":{"reactions":{}}}])")});
    out.append({"object instead of array", one});
    out.append({"trailing comma", "[" + one + ",]"});
    out.append({"leading comma", "[," + one + "]"});
    out.append({"missing comma", "[" + one + " " + two + "]"});
    out.append({"garbage after", "[" + one + "] x"});
    out.append({"second array after", "[" + one + "][]"});
    // A skipped element must still be valid JSON: the broken literal comes before a good entry and
    // refuses the file, unlike the valid scalars above.
    out.append({"bad literal", "[tru," + one + "]"});
    out.append({"bad number", QByteArray(R"([{"id":01}])")});
    out.append({"mismatched brackets", QByteArray(R"([{"id":1,"users":[}]])")});
    // The byte C3 opens a two-byte UTF-8 sequence, and 28 can't continue one, so the text is
    // malformed inside a string whose quotes and brackets are all in order.
    out.append({"invalid UTF-8", QByteArray("[{\"id\":1,\"name\":\"\xC3\x28\"}]")});
    out.append({"control character", QByteArray("[{\"id\":1,\"name\":\"a\x01\"}]")});
    out.append({"empty file", QByteArray()});
    // The length is given because the first byte is zero, which would otherwise end the C string
    // at once and leave an empty array.
    out.append({"not json", QByteArray("\x00\xff garbage", 10)});
    return out;
}
#endif

// Puts bytes on disk without going through the store. The folder must already exist, since opening
// a file doesn't create it. QVERIFY needs a function returning void, which is why nothing is
// returned here.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
} // namespace

// Tests that touch the disk build their own store and temporary folders, so they don't depend on
// each other's files. A slot ending in _data fills the table for the slot of the same name, which
// then runs once per row.
class ChatStoreTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // Declared before the store so that it is destroyed after it: the folder is removed once
        // the store is gone.
        QTemporaryDir docs;
        ChatLocalStore store;
        Fixture() { store.setRootFolder(docs.path()); }
        // Spells out the expected layout independently of the store: user 42 lives in
        // yurntesk_cache/u42 below the root.
        QString userFolder(qint64 id) const
        {
            return docs.path() + QStringLiteral("/yurntesk_cache/u") + QString::number(id);
        }
    };

private Q_SLOTS:
    // Test mode moves the standard locations to separate test folders. Without it, the test of the
    // default folder would write to and clear the real application data of whoever runs it.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void savesOnlyTheLast400InAPrivateFolder()
    {
        Fixture f;
        await(f.store.bindUser(42));
        const QString folder = f.userFolder(42);
        QCOMPARE(f.store.folder(), std::optional<QString>(folder));
        // Both the user's folder and the cache folder above it must deny group and others
        // everything while the owner keeps full access.
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        for (const QString &dir : {folder, QFileInfo(folder).path()}) {
            const auto perms = QFileInfo(dir).permissions();
            QVERIFY2(!(perms & others), qPrintable(dir));
            QVERIFY(perms.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }

        // With 450 messages saved and a limit of 400, the first 50 are dropped, so the loaded list
        // starts at id 51 and ends at id 450.
        const QList<ChatMessage> all = makeMessages(450);
        await(f.store.saveMessages(7, all));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/messages_7.json")));
        const auto loaded = await(f.store.loadMessages(7));
        QVERIFY(loaded);
        QCOMPARE(loaded->size(), 400);
        QCOMPARE(loaded->first().id(), 51);
        QCOMPARE(loaded->last().id(), 450);
        QCOMPARE(loaded->last(), all.last());
        // Only the two files of the format are left: no temporary files.
        await(f.store.saveConversations({}));
        // Hidden is included so that a leftover temporary file with a leading dot would show up
        // too. The listing is sorted by name, which fixes the order of the two expected entries.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("conversations.json"), QStringLiteral("messages_7.json")}));
    }

    void damagedFilesLoadAsNone_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("expected"); // -1: none
        // Built with the store's own encoder, so the truncated rows are cuts of exactly what a
        // save would produce.
        const QByteArray good = ChatLocalStore::encodeMessages(makeMessages(3));
        QTest::newRow("valid") << good << 3;
        QTest::newRow("object instead of array") << QByteArray(R"({"id":1})") << -1;
        QTest::newRow("number element skipped") << QByteArray(R"([5,{"id":1,"body":"a"}])") << 1;
        QTest::newRow("element failing to read") << QByteArray(R"([{"id":1,"reactions":{}}])") << -1;
        QTest::newRow("truncated") << good.left(good.size() / 2) << -1;
        // Losing just the closing bracket is enough to refuse the file, even though all three
        // messages are still there in full.
        QTest::newRow("truncated by one byte") << good.chopped(1) << -1;
        QTest::newRow("empty file") << QByteArray() << -1;
        QTest::newRow("not json") << QByteArray("\x00\xff garbage", 10) << -1;
    }

    void damagedFilesLoadAsNone()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, expected);
        Fixture f;
        await(f.store.bindUser(42));
        // Binding comes first because it creates the folder this file goes into; the store then
        // meets the damaged file as if it had been left there earlier.
        writeRaw(f.userFolder(42) + QStringLiteral("/messages_7.json"), bytes);
        const auto loaded = await(f.store.loadMessages(7));
        if (expected < 0)
            QVERIFY(!loaded);
        else
            QCOMPARE(loaded ? loaded->size() : -1, expected);
    }

    // The conversations file is written a piece at a time and read an entry
    // at a time: the same text as the array written whole, and what the
    // whole file parsed gives (or none where that is refused).
    void conversationsFileAsTheWholeArray_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("nameBytes");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("one") << 1 << 0;
        // Past the write's chunk several times, an entry across each border.
        QTest::newRow("many pieces") << 700 << 500;
    }

    void conversationsFileAsTheWholeArray()
    {
        QFETCH(int, count);
        QFETCH(int, nameBytes);
        // With 700 entries and 500 filler characters each, the names alone come to 350,000 bytes,
        // enough to force the writer through many pieces.
        const QList<Conversation> list = makeConversations(count, nameBytes);
        QJsonArray whole;
        for (const Conversation &c : list)
            whole.append(c.toJson());
        const QByteArray expected = QJsonDocument(whole).toJson(QJsonDocument::Compact);
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The piecewise writer and the in-memory encoder are both compared byte for byte with Qt's
        // compact output, so a missing comma, an added blank or a different key order fails the
        // test.
        QVERIFY(ChatLocalStore::writeConversations(list, out));
        QCOMPARE(out.data(), expected);
        QCOMPARE(ChatLocalStore::encodeConversations(list), expected);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::optional<QList<Conversation>> read = ChatLocalStore::decodeConversations(expected, now);
        QCOMPARE(read, treeDecode(expected, now));
        // A refused file counts as -1, which keeps it apart from the row with no conversations,
        // where an empty list of size 0 is expected.
        QCOMPARE(read ? read->size() : -1, count);
    }

    void conversationsFileReadAsParsedWhole_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        for (const auto &[name, bytes] : damagedConversationFiles())
            QTest::newRow(name) << bytes;
        const QByteArray whole = damagedConversationFiles().constFirst().second;
        // Cuts run from one byte to one short of the full length, so each prefix lacks the final
        // bracket. They also land inside strings, escapes and nested objects, where a reader
        // working entry by entry could wrongly return the entries it had finished.
        for (qsizetype cut = 1; cut < whole.size(); ++cut)
            QTest::addRow("cut at %lld", qlonglong(cut)) << whole.left(cut);
    }

    void conversationsFileReadAsParsedWhole()
    {
        QFETCH(QByteArray, bytes);
        // One clock for both: an entry without dates takes the reading time.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Comparing the optionals checks acceptance as well as content: both must refuse, or both
        // must give equal lists.
        QCOMPARE(ChatLocalStore::decodeConversations(bytes, now), treeDecode(bytes, now));
    }

    void missingFileAndUnboundStore()
    {
        Fixture f;
        QVERIFY(!await(f.store.loadMessages(7)));
        await(f.store.saveMessages(7, makeMessages(2))); // no error, no file
        // Not even the cache folder may appear, because without a bound user there is no folder to
        // write to.
        QVERIFY(!QFileInfo::exists(f.docs.path() + QStringLiteral("/yurntesk_cache")));
        await(f.store.bindUser(42));
        // Once bound, a file that was never saved still loads as none rather than as an empty
        // list.
        QVERIFY(!await(f.store.loadMessages(7)));
        QVERIFY(!await(f.store.loadConversations()));
    }

    void conversationsRoundTrip()
    {
        Fixture f;
        await(f.store.bindUser(42));
        ConversationData d;
        d.id = 9;
        d.name = QStringLiteral("Trip");
        d.type = QStringLiteral("group");
        d.unreadCount = 4;
        d.latestMessage = makeMessages(1).first();
        // The second conversation sets nothing but its id, so default values have to survive the
        // round trip as well as filled ones. Comparing whole lists also checks their order.
        const QList<Conversation> list{Conversation(d), Conversation(ConversationData{.id = 10})};
        await(f.store.saveConversations(list));
        QCOMPARE(await(f.store.loadConversations()), std::optional<QList<Conversation>>(list));
    }

    void clearAllDeletesAndUnbinds()
    {
        Fixture f;
        await(f.store.bindUser(42));
        await(f.store.saveMessages(7, makeMessages(2)));
        // A write started just before the clear must not bring the folder back.
        auto late = f.store.saveMessages(8, makeMessages(3));
        await(f.store.clearAll());
        await(f.store.flush());
        QVERIFY(!QFileInfo::exists(f.userFolder(42)));
        QCOMPARE(f.store.userId(), std::nullopt);
        // Clearing also unbinds the user, so this save has no folder to go to and must not create
        // one.
        await(f.store.saveMessages(7, makeMessages(2)));
        await(f.store.flush());
        QVERIFY(!QFileInfo::exists(f.userFolder(42)));
        QVERIFY(!await(f.store.loadMessages(7)));
        // Binding again starts an empty folder.
        await(f.store.bindUser(42));
        QVERIFY(QFileInfo(f.userFolder(42)).isDir());
        // Conversation 8 was written only by the late save, so finding none here shows that its
        // data didn't resurface after binding again.
        QVERIFY(!await(f.store.loadMessages(8)));
    }

    // Sign-out leaves no chats on disk: every user's folder, bound or left by
    // an earlier run, and the store older versions kept among the documents.
    void clearAllLeavesNoUsersChats()
    {
        Fixture f;
        QTemporaryDir documents;
        // A second temporary folder stands in for the documents folder, keeping the old location
        // apart from the current root.
        f.store.setLegacyRootFolder(documents.path());
        const QString legacy = documents.path() + QStringLiteral("/yurntesk_cache/u42");
        QVERIFY(QDir().mkpath(legacy));
        writeRaw(legacy + QStringLiteral("/messages_7.json"), ChatLocalStore::encodeMessages(makeMessages(2)));
        // Binding 43 and then 42 leaves the files of 43 behind as those of a user no longer bound,
        // which clearAll must find on disk rather than through the current binding.
        await(f.store.bindUser(43));
        await(f.store.saveMessages(7, makeMessages(2)));
        await(f.store.bindUser(42));
        await(f.store.saveMessages(7, makeMessages(2)));
        await(f.store.flush());

        await(f.store.clearAll());
        QVERIFY(!QFileInfo::exists(f.userFolder(42)));
        QVERIFY(!QFileInfo::exists(f.userFolder(43)));
        QVERIFY(!QFileInfo::exists(documents.path() + QStringLiteral("/yurntesk_cache")));
        // The cache folder goes, but the documents folder that held it must remain.
        QVERIFY(QFileInfo(documents.path()).isDir());

        // Not bound at all (a start without a session): the leftovers go too.
        ChatLocalStore fresh;
        // Shares the root of the other store but is never bound. The flush below puts the files of
        // user 44 on disk before this store clears them, so the check doesn't race with a pending
        // write.
        fresh.setRootFolder(f.docs.path());
        await(f.store.bindUser(44));
        await(f.store.saveMessages(7, makeMessages(1)));
        await(f.store.flush());
        await(fresh.clearAll());
        QVERIFY(!QFileInfo::exists(f.userFolder(44)));
    }

    void defaultFolderIsTheApplicationsOwn()
    {
        // No root is set here, unlike in the fixture, so the store has to choose its own. The old
        // location is still redirected, which keeps clearAll away from the documents folder.
        ChatLocalStore store;
        QTemporaryDir documents;
        store.setLegacyRootFolder(documents.path());
        await(store.bindUser(42));
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(!appData.isEmpty());
        QVERIFY(store.folder());
        // The added slash makes this a test for being inside the folder; a sibling whose name
        // merely begins with the same text wouldn't pass.
        QVERIFY2(store.folder()->startsWith(appData + QLatin1Char('/')), qPrintable(*store.folder()));
        const QString documentsLocation = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QVERIFY(!store.folder()->startsWith(documentsLocation + QLatin1Char('/')));
        await(store.clearAll());
        QVERIFY(!QFileInfo::exists(appData + QStringLiteral("/yurntesk_cache")));
    }

    void bindingAnotherUserSwitchesFolders()
    {
        Fixture f;
        await(f.store.bindUser(42));
        await(f.store.saveMessages(7, makeMessages(2)));
        await(f.store.bindUser(43));
        await(f.store.saveMessages(7, makeMessages(5)));
        // Reads the files directly because the store is now bound to 43. Two messages for 42 and
        // five for 43 under the same conversation id show that the second save didn't land in the
        // first folder.
        QCOMPARE(ChatLocalStore::decodeMessages(readAll(f.userFolder(42) + QStringLiteral("/messages_7.json")))->size(),
                 2);
        QCOMPARE(ChatLocalStore::decodeMessages(readAll(f.userFolder(43) + QStringLiteral("/messages_7.json")))->size(),
                 5);
    }

    void bindFailureReachesTheCaller()
    {
        Fixture f;
        // A plain file occupies the name of the cache folder, so the folder for the user can't be
        // created below it and binding has to fail.
        writeRaw(f.docs.path() + QStringLiteral("/yurntesk_cache"), "a file where the folder should be");
        QVERIFY_THROWS_EXCEPTION(AppError, await(f.store.bindUser(42)));
        // Writes for that user fail quietly.
        await(f.store.saveMessages(7, makeMessages(1)));
        QVERIFY(!await(f.store.loadMessages(7)));
    }

    void writesLandInOrderAndCoalesce()
    {
        Fixture f;
        await(f.store.bindUser(42));
        const QString path = f.userFolder(42) + QStringLiteral("/messages_7.json");
        // Many writes started at once, none awaited: the newest one wins and
        // a reader in between sees the newest list too.
        std::vector<QCoro::Task<void>> tasks;
        for (int n = 1; n <= 30; ++n)
            tasks.push_back(f.store.saveMessages(7, makeMessages(n)));
        // Loaded without a flush on purpose: the result must already be the 30 messages of the
        // last save, whatever has reached the disk. The file itself is checked after the flush.
        QCOMPARE(await(f.store.loadMessages(7))->size(), 30);
        await(f.store.flush());
        QCOMPARE(ChatLocalStore::decodeMessages(readAll(path))->size(), 30);

        // Interleaved writes of two files keep each file's last version.
        for (int n = 1; n <= 10; ++n) {
            // File 7 grows from 1 to 10 messages while file 8 shrinks from 10 to 1. The opposite
            // directions show that the last version wins, not the longest, and that merging writes
            // of one file doesn't drop those of the other.
            tasks.push_back(f.store.saveMessages(7, makeMessages(n)));
            tasks.push_back(f.store.saveMessages(8, makeMessages(11 - n, 8)));
        }
        await(f.store.flush());
        QCOMPARE(await(f.store.loadMessages(7))->size(), 10);
        QCOMPARE(await(f.store.loadMessages(8))->size(), 1);
    }
};

// Runs the tests with a core application, without a GUI. The moc include after it is needed
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(ChatStoreTest)
#include "test_chat_store.moc"
