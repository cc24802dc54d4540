/*
 * Drives ChatService, its ChatLocalStore and the timelines it hands out against a dev server held
 * by TestEnv, and checks what ends up in memory, on disk and in the value given to the caller.
 * Data tends to take one path: a test changes the server's state or scripts a one-time reply,
 * awaits a call on the service, then compares the result with the cached list or messages. Disk
 * writes go on behind those calls, so tests await a flush of the store or poll for the file before
 * they judge it. The store is reached through a shared instance, so a second ChatService in the
 * same test sees what the first one wrote. Signing in (hydrateFromDisk) comes before fetching
 * wherever the disk is checked, since it picks the user whose folder is used.
 */
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/test_env.h"

#include "seed_scale.h"

#include "net/api_client.h"
#include "net/api_exception.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/chat_timeline.h"
#include "chat/conversation_timeline.h"
#include "services/media/media_cache_service.h"
#include "services/translation/translate_prefs.h"
#include "config/pref_keys.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace {
// An empty body becomes "m" plus the id, so msg(6) reads "m6". Tests rely on this to tell a
// message put in the cache from one that came in a reply with another body.
ChatMessage msg(qint64 id, qint64 userId = 2, const QString &body = {},
                MessageSendStatus status = MessageSendStatus::sent)
{
    ChatMessageData d;
    d.id = id;
    d.userId = userId;
    d.body = body.isEmpty() ? QStringLiteral("m%1").arg(id) : body;
    d.sendStatus = status;
    return ChatMessage(d);
}

// Keeps the order of the list, so comparing the result checks the sequence of the messages as well
// as which ones are there.
QList<qint64> ids(const QList<ChatMessage> &list)
{
    QList<qint64> out;
    for (const ChatMessage &m : list)
        out.append(m.id());
    return out;
}

// The reply's counterpart of msg, with the same default body and user id 2. To see whether a
// cached message was overwritten, a row must give its own body, as msgJson(6, "fresh") does.
QJsonObject msgJson(qint64 id, const QString &body = {})
{
    return QJsonObject{
        {"id", id}, {"body", body.isEmpty() ? QStringLiteral("m%1").arg(id) : body}, {"type", "text"}, {"user_id", 2}};
}
} // namespace

// A signed-in alice with a chat with bob, and the store in a temp folder.
struct ChatFixture {
    // The order of these members matters: chat is built from a pointer to api, so api comes first.
    // Destruction runs the other way, so chat goes before the api and the server it talks to.
    TestEnv env;
    TempChatStore store;
    ApiClient api;
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    qint64 alice = 0, bob = 0, conv = 0;

    // Users and conversation have to exist before a token can be issued for alice, and the token
    // has to be set before the first request. Hydrating last makes alice the current user, so
    // later fetches are stored in her folder.
    ChatFixture()
    {
        DevService &s = env.server();
        alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        bob = s.addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        conv = s.chat.addConversation({alice, bob});
        api.setTokenInMemory(s.issueToken(alice));
        await(chat.hydrateFromDisk(alice));
    }
    // The body of a destructor runs before the members are destroyed, so the store is closed while
    // the service, the client and the server still exist.
    ~ChatFixture() { store.close(); }
    // Replaces the answer to the next messages request, and only that one. The reply goes out as
    // given, so a test can send shapes the dev server would not build by itself. Call it right
    // before the fetch it is meant for.
    void scriptReply(const QJsonObject &reply)
    {
        env.server().http().setFault("GET", "/api/conversations/{id}/messages",
                                     DevFault::withStatus(200, QJsonDocument(reply).toJson()).once());
    }
    // Named after alice's id, so it is her folder even after the service has been hydrated for
    // bob.
    QString userFolder() const { return store.path() + "/yurntesk_cache/u" + QString::number(alice); }
    // A fetch merged into the conversation's timeline, as its screens do.
    MessagesResult fetch(MessageCursors cursors = {})
    {
        // An exception from the request leaves here at once and the timeline is not touched. When
        // the call succeeds, the result is returned as received, which is why tests can compare it
        // with the cache that apply produced from it.
        const MessagesResult r = await(chat.conversationOps().messages(testRequests(), conv, cursors));
        chat.timeline(conv).apply(r, alice, false);
        return r;
    }
    // Probes the ids 0 to 16 one by one, so an entry under a higher id goes unnoticed. A test that
    // makes more conversations than that needs a wider range.
    bool holdsAny() const
    {
        for (qint64 id = 0; id <= 16; ++id) {
            if (chat.cachedMessages(id))
                return true;
        }
        return false;
    }
};

// Qt Test runs each private slot as a test, and a slot named with _data fills the table for the
// slot of the same name. The class has no fields: each test sets up what it needs in local
// variables, so the tests don't lean on one another's order.
class ChatServiceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A cursor of 0 or less counts as not given. The expected text lists the parameters in
    // alphabetical order of their keys, the order in which query() walks them, so a new row must
    // be written that way too.
    void query_data()
    {
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::addColumn<qint64>("afterReaction");
        QTest::addColumn<qint64>("afterDeletion");
        QTest::addColumn<QString>("expected");
        QTest::newRow("before wins") << 10LL << 20LL << 3LL << 4LL << "before_id=10";
        QTest::newRow("after alone") << 0LL << 20LL << 0LL << 0LL << "after_id=20";
        QTest::newRow("after with cursors")
            << 0LL << 20LL << 3LL << 4LL << "after_deletion_id=4&after_id=20&after_reaction_id=3";
        // Reaction cursor -3 and deletion cursor 0 are both dropped one by one, while the valid
        // after id of 20 still goes out.
        QTest::newRow("negative cursors left out") << 0LL << 20LL << -3LL << 0LL << "after_id=20";
        // The reaction and deletion cursors only accompany an after id. With after at 0 they are
        // not sent, and the whole query is absent.
        QTest::newRow("cursors without after") << 0LL << 0LL << 3LL << 4LL << "";
        // Before wins only when it is positive: -1 counts as absent, so the after id 5 is used.
        QTest::newRow("negative before") << -1LL << 5LL << 0LL << 0LL << "after_id=5";
        QTest::newRow("nothing") << 0LL << 0LL << 0LL << 0LL << "";
    }

    void query()
    {
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        QFETCH(qint64, afterReaction);
        QFETCH(qint64, afterDeletion);
        QFETCH(QString, expected);
        const MessageCursors c{before, after, afterReaction, afterDeletion};
        // The query is an optional: with no parameter to send it must be empty, not an empty set
        // of parameters. The checks below cover the text, the optional itself and the built
        // address, which must not end in a bare question mark.
        const auto q = ChatConversations::messagesQuery(c);
        QStringList parts;
        if (q) {
            for (auto it = q->cbegin(); it != q->cend(); ++it)
                parts << it.key() + "=" + it.value();
        }
        QCOMPARE(parts.join("&"), expected);
        QCOMPARE(q.has_value(), !expected.isEmpty());
        QCOMPARE(ApiClient::buildUrl("/conversations/7/messages", q).toString().contains('?'), !expected.isEmpty());
    }

    // Each row gives the cache before, the cursors, the reply, and then two separate expectations:
    // what the cache holds afterwards and what the caller gets. They differ in many rows, as
    // merging follows rules that the returned page does not show.
    void merge_data()
    {
        QTest::addColumn<bool>("hasCache");
        QTest::addColumn<QList<qint64>>("cached");
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QList<qint64>>("expectedCache"); // -1 alone: no entry
        QTest::addColumn<QList<qint64>>("expectedResult");
        QTest::addColumn<bool>("incremental");

        const QList<qint64> c567{5, 6, 7};
        // Message 6 is in the reply and already cached. The caller gets 3, 4 and 6, but only 3 and
        // 4 are new to the cache and go in front of 5; merge() also checks that 6 keeps its cached
        // body.
        QTest::newRow("older page adds new ids in front")
            << true << c567 << 5LL << 0LL
            << QJsonObject{{"messages", QJsonArray{msgJson(3), msgJson(4), msgJson(6, "fresh")}}}
            << QList<qint64>{3, 4, 5, 6, 7} << QList<qint64>{3, 4, 6} << false;
        // Without cursors this would be a full page that replaces the cache. The flag in the reply
        // makes it an older page, so 4 is put in front of 5, 6 and 7.
        QTest::newRow("reply says older")
            << true << c567 << 0LL << 0LL << QJsonObject{{"older", true}, {"messages", QJsonArray{msgJson(4)}}}
            << QList<qint64>{4, 5, 6, 7} << QList<qint64>{4} << false;
        // With both cursors set the fetch counts as an older page: 2 goes in front, nothing is
        // replaced and the result is not marked incremental.
        QTest::newRow("before and after: older")
            << true << c567 << 5LL << 20LL << QJsonObject{{"messages", QJsonArray{msgJson(2)}}}
            << QList<qint64>{2, 5, 6, 7} << QList<qint64>{2} << false;
        // Message 7 is known and 8 is new. The cache grows by one entry, from three to four,
        // because 7 is matched by its id and not appended a second time.
        QTest::newRow("incremental upserts")
            << true << c567 << 0LL << 7LL << QJsonObject{{"messages", QJsonArray{msgJson(7, "edited"), msgJson(8)}}}
            << QList<qint64>{5, 6, 7, 8} << QList<qint64>{7, 8} << true;
        // The flag in the reply is enough even when no after id was sent: 9 is added behind 7
        // instead of replacing the three cached messages.
        QTest::newRow("reply says incremental")
            << true << c567 << 0LL << 0LL << QJsonObject{{"incremental", true}, {"messages", QJsonArray{msgJson(9)}}}
            << QList<qint64>{5, 6, 7, 9} << QList<qint64>{9} << true;
        // Only the JSON value true switches to an incremental merge. The number 1 leaves this a
        // full page, so the cache becomes just 9.
        QTest::newRow("incremental: 1 is not true")
            << true << c567 << 0LL << 0LL << QJsonObject{{"incremental", 1}, {"messages", QJsonArray{msgJson(9)}}}
            << QList<qint64>{9} << QList<qint64>{9} << false;
        QTest::newRow("full replaces") << true << c567 << 0LL << 0LL
                                       << QJsonObject{{"messages", QJsonArray{msgJson(10), msgJson(11)}}}
                                       << QList<qint64>{10, 11} << QList<qint64>{10, 11} << false;
        // Of the two entries with id 0 one is dropped and one stays, and the bare number 5 is
        // skipped as it is no object. The result keeps the order of the reply, 0 then 12, while
        // the cache puts the message without an id behind 12.
        QTest::newRow("placeholders dropped")
            << true << c567 << 0LL << 0LL
            << QJsonObject{{"messages",
                            QJsonArray{QJsonObject{{"id", 0}, {"body", ""}, {"type", "text"}},
                                       QJsonObject{{"id", 0}, {"body", ""}, {"type", "image"}}, 5, msgJson(12)}}}
            << QList<qint64>{12, 0} << QList<qint64>{0, 12} << false;
        // A cleared conversation empties the cache even though the same reply carries messages;
        // those reach only the caller. The cache entry itself stays, as an empty list.
        QTest::newRow("cleared with messages")
            << true << c567 << 0LL << 7LL
            << QJsonObject{{"cleared", true}, {"messages", QJsonArray{msgJson(8), msgJson(9), msgJson(10)}}}
            << QList<qint64>{} << QList<qint64>{8, 9, 10} << true;
        // Clearing has the same effect on an older page: 3 and 4 are returned but not put in the
        // cache.
        QTest::newRow("cleared on an older page")
            << true << c567 << 5LL << 0LL
            << QJsonObject{{"cleared", true}, {"messages", QJsonArray{msgJson(3), msgJson(4)}}} << QList<qint64>{}
            << QList<qint64>{3, 4} << false;
        // The text "7" is read as 7 and 5.9 is cut to 5, while 0, -3 and "x" are left out. So 7
        // and 5 are deleted and 6 remains. The reply has no messages key at all, which counts as
        // an empty page.
        QTest::newRow("deleted ids: texts, 0, negatives")
            << true << c567 << 0LL << 7LL << QJsonObject{{"deleted_ids", QJsonArray{"7", 0, -3, "x", 5.9}}}
            << QList<qint64>{6} << QList<qint64>{} << true;
        // Deleting from a conversation that is not cached must not create an entry for it. An
        // empty entry would look like a conversation known to have no messages.
        QTest::newRow("deleted ids without a cache entry")
            << false << QList<qint64>{} << 0LL << 7LL << QJsonObject{{"deleted_ids", QJsonArray{7}}}
            << QList<qint64>{-1} << QList<qint64>{} << true;
    }

    void merge()
    {
        QFETCH(bool, hasCache);
        QFETCH(QList<qint64>, cached);
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        QFETCH(QJsonObject, reply);
        QFETCH(QList<qint64>, expectedCache);
        QFETCH(QList<qint64>, expectedResult);
        QFETCH(bool, incremental);

        ChatFixture f;
        // Rows without a cache skip setMessages altogether, because setting an empty list would
        // already make an entry.
        if (hasCache) {
            QList<ChatMessage> list;
            for (qint64 id : cached)
                list.append(msg(id));
            f.chat.timeline(f.conv).setMessages(list);
        }
        f.scriptReply(reply);
        const MessagesResult r = f.fetch(MessageCursors{.beforeId = before, .afterId = after});
        QCOMPARE(ids(r.messages), expectedResult);
        QCOMPARE(r.incremental, incremental);
        const auto cache = f.chat.cachedMessages(f.conv);
        // The list holding just -1 stands for "no entry", as an empty list already means "an entry
        // with no messages".
        if (expectedCache == QList<qint64>{-1}) {
            QVERIFY(!cache);
        } else {
            QVERIFY(cache);
            QCOMPARE(ids(*cache), expectedCache);
            // Repeated ids of an older page keep the cached copy.
            for (const ChatMessage &m : *cache) {
                // Among the rows with a before id only the first one has 6 in its reply, with the
                // body "fresh". Finding "m6" here proves that the cached copy was kept.
                if (m.id() == 6 && before > 0)
                    QCOMPARE(m.body(), QStringLiteral("m6"));
            }
        }
        // The list of deleted ids keeps the order of the reply, with the unusable entries gone.
        if (QTest::currentDataTag() == QByteArrayLiteral("deleted ids: texts, 0, negatives"))
            QCOMPARE(r.deletedIds, (QList<qint64>{7, 5}));
        // Looks at the request the server really received. In the row with both 5 and 20 it must
        // hold before_id=5 and no after id.
        if (before > 0) {
            const auto sent = f.env.server().http().requests().last();
            QCOMPARE(sent.rawQuery, "before_id=" + QString::number(before));
        }
    }

    // A list entry whose id is no number (or no positive one, for records
    // that must be opened by id) is skipped; its neighbours stay.
    void brokenEntriesAreSkipped_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QList<qint64>>("expected");

        // Two entries survive: 3, and "4", since a text holding a number is accepted. The others
        // have text that is no number, no id, or an id of 0. This array is used again for the
        // channels row.
        const QJsonArray convs{QJsonObject{{"id", 3}, {"name", "A"}},
                               QJsonObject{{"id", "abc"}, {"name", "Bad"}},
                               QJsonObject{{"name", "No id"}},
                               QJsonObject{{"id", 0}},
                               QJsonObject{{"id", "x1"}},
                               QJsonObject{{"id", "4"}, {"name", "B"}}};
        QTest::newRow("conversations") << "conversations"
                                       << "/api/conversations" << QJsonObject{{"conversations", convs}}
                                       << QList<qint64>{3, 4};
        // An id that is text, missing or an object removes just that message. Messages 5 and 6
        // stand at the two ends, so stopping at the first broken entry would lose 6.
        QTest::newRow("messages")
            << "messages"
            << "/api/conversations/{id}/messages"
            << QJsonObject{{"messages",
                            QJsonArray{msgJson(5), QJsonObject{{"id", "five"}, {"body", "x"}, {"type", "text"}},
                                       QJsonObject{{"body", "no id"}, {"type", "text"}},
                                       QJsonObject{{"id", QJsonObject{}}, {"body", "y"}}, msgJson(6)}}}
            << QList<qint64>{5, 6};
        // User 8 has no name and still counts: only the id decides whether an entry is kept. The
        // id "seven" and the negative one are dropped.
        const QJsonArray users{QJsonObject{{"id", 7}, {"name", "U"}}, QJsonObject{{"id", "seven"}, {"name", "Bad"}},
                               QJsonObject{{"id", -2}}, QJsonObject{{"id", 8}}};
        QTest::newRow("users") << "users"
                               << "/api/users" << QJsonObject{{"users", users}} << QList<qint64>{7, 8};
        // The entry in discover has no usable id, so that list must come out empty while mine
        // keeps 3 and 4.
        QTest::newRow("channels") << "channels"
                                  << "/api/channels"
                                  << QJsonObject{{"mine", convs}, {"discover", QJsonArray{QJsonObject{{"id", "?"}}}}}
                                  << QList<qint64>{3, 4};
        // The same users, this time nested in a conversation: broken members are dropped without
        // taking the conversation with them.
        QTest::newRow("members") << "members"
                                 << "/api/conversations"
                                 << QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", 3}, {"users", users}}}}}
                                 << QList<qint64>{7, 8};
    }
    void brokenEntriesAreSkipped()
    {
        QFETCH(QString, call);
        QFETCH(QString, route);
        QFETCH(QJsonObject, reply);
        QFETCH(QList<qint64>, expected);
        ChatFixture f;
        f.env.server().http().setFault("GET", route, DevFault::withStatus(200, QJsonDocument(reply).toJson()).once());
        QList<qint64> got;
        // The call column picks which method reads the reply. The last branch serves the members
        // row, so a new kind of call needs its own branch before it.
        if (call == QLatin1String("conversations")) {
            for (const Conversation &c : await(f.chat.conversations(testRequests())))
                got.append(c.id());
        } else if (call == QLatin1String("messages")) {
            got = ids(await(f.chat.conversationOps().messages(testRequests(), f.conv, MessageCursors{})).messages);
        } else if (call == QLatin1String("users")) {
            for (const User &u : await(f.chat.users().search(testRequests(), QStringLiteral("u"))))
                got.append(u.id());
        } else if (call == QLatin1String("channels")) {
            const ChannelLists lists = await(f.chat.channels().listChannels(testRequests()));
            QVERIFY(lists.discover.isEmpty());
            for (const Conversation &c : lists.mine)
                got.append(c.id());
        } else {
            const QList<Conversation> list = await(f.chat.conversations(testRequests()));
            QCOMPARE(list.size(), 1);
            for (const User &u : list.first().users())
                got.append(u.id());
        }
        QCOMPARE(got, expected);
    }

    // Each row gives one key a value of the wrong JSON type. Unlike a broken entry inside a list,
    // which is skipped, this makes the whole reply fail.
    void badReplyLeavesCacheUntouched_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("messages object") << "messages" << QJsonValue(QJsonObject{});
        QTest::newRow("read_receipts text") << "read_receipts" << QJsonValue("x");
        QTest::newRow("reaction_updates object") << "reaction_updates" << QJsonValue(QJsonObject{});
        QTest::newRow("deleted_ids text") << "deleted_ids" << QJsonValue("7");
        QTest::newRow("last_reaction_id text") << "last_reaction_id" << QJsonValue("5");
        QTest::newRow("last_deletion_id bool") << "last_deletion_id" << QJsonValue(true);
    }

    void badReplyLeavesCacheUntouched()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        ChatFixture f;
        // Loads the conversation list first, so that a preview or an order changed by the failed
        // reply would show in the comparison below.
        await(f.chat.conversations(testRequests()));
        const auto conversationsBefore = f.chat.cachedConversations();
        f.chat.timeline(f.conv).setMessages({msg(5), msg(6), msg(7)});
        // Apart from the key under test this reply is valid and would change the cache: 8 would be
        // added and 6 deleted. Were any of it applied before the types are checked, the cache
        // would no longer be 5, 6, 7.
        QJsonObject reply{{"messages", QJsonArray{msgJson(8)}}, {"deleted_ids", QJsonArray{6}}, {"cleared", false}};
        reply.insert(key, value);
        f.scriptReply(reply);
        QVERIFY_THROWS_EXCEPTION(TypeError, f.fetch(MessageCursors{.afterId = 7}));
        QCOMPARE(ids(*f.chat.cachedMessages(f.conv)), (QList<qint64>{5, 6, 7}));
        QCOMPARE(f.chat.cachedConversations(), conversationsBefore);
        // Waits for writes already queued, so that reading the file back would also show a change
        // that was stored by mistake.
        await(ChatLocalStore::instance().flush());
        QCOMPARE(ids(*await(ChatLocalStore::instance().loadMessages(f.conv))), (QList<qint64>{5, 6, 7}));
    }

    void repliesAfterSignOutAreDropped()
    {
        ChatFixture f;
        f.env.server().chat.addMessage(f.conv, f.bob, "hello");
        // Both replies are held back for 200 ms, so the cache is cleared while the two calls are
        // still waiting for their answers.
        f.env.server().http().setFault("GET", "/api/conversations", DevFault::delay(200).once());
        f.env.server().http().setFault("GET", "/api/conversations/{id}/messages", DevFault::delay(200).once());
        auto list = f.chat.conversations(testRequests());
        auto page = f.chat.conversationOps().messages(testRequests(), f.conv);
        await(f.chat.clearLocalCache());
        QVERIFY(!QFileInfo::exists(f.userFolder()));
        QCOMPARE(await(std::move(list)).size(), 1); // the caller still gets its answer
        QCOMPARE(await(std::move(page)).messages.size(), 1);
        // The answers have arrived by now, after the clearing. They must fill neither the list nor
        // a timeline again.
        QVERIFY(!f.chat.cachedConversations());
        QVERIFY(!f.holdsAny());
        // A late write would bring the folder back, so the queue is emptied before looking a
        // second time.
        await(ChatLocalStore::instance().flush());
        QVERIFY(!QFileInfo::exists(f.userFolder()));
        QCOMPARE(ChatLocalStore::instance().userId(), std::nullopt);
    }

    // Sign-out leaves nothing of the user on disk: the media it saw (also a
    // download still under way), the video copies made to play, and its
    // translation choices.
    void signOutLeavesNoMedia()
    {
        ChatFixture f;
        MediaCacheService &cache = *testMediaCache();
        cache.setFolder({}); // the real place, under the test's own data folder
        const QString photo = f.env.server().origin() + "/attachments/1/photo.jpg";
        const QString clip = f.env.server().origin() + "/attachments/1/clip.bin";
        const QString slow = f.env.server().origin() + "/attachments/1/slow.jpg";
        f.env.server().putMedia("/attachments/1/photo.jpg", pngOf(Qt::red, QSize(8, 8)), "image/jpeg");
        f.env.server().putMedia("/attachments/1/clip.bin", QByteArray(4096, 'v'), "application/octet-stream");
        // The 8192 bytes go out in 16 pieces of 512 with a pause of 40 ms, which keeps this
        // download running while the cache is cleared.
        DevResponse dribble = DevResponse::bytes(QByteArray(8192, 's'), "image/jpeg");
        dribble.chunkSize = 512;
        dribble.chunkDelayMs = 40;
        f.env.server().media.insert("/attachments/1/slow.jpg", dribble);

        const QString photoFile = await(cache.ensureCached(photo, ".jpg"));
        const QString clipFile = await(cache.ensureCached(clip, ".bin"));
        const QString playCopy = await(cache.playableVideoFile(clipFile));
        // The copy for playing is a file apart from the cached clip. Its removal is therefore
        // checked separately from that of the cache folder.
        QVERIFY(playCopy != clipFile && QFileInfo::exists(playCopy));
        const QString folder = QFileInfo(photoFile).path();
        // Makes sure the files checked below lie in the folder used for real data; a cache still
        // pointed elsewhere would prove nothing about sign-out.
        QVERIFY(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
        TranslatePrefs::selectLanguage("de");
        QVERIFY(f.env.prefs().contains(PrefKeys::translateTarget));
        auto running = cache.ensureCached(slow, ".jpg");
        // Waits until the server has seen the request. Otherwise the clearing could come before
        // the download had begun, and the case of a running download would not be tested.
        QTRY_COMPARE(f.env.server().http().requestsTo("GET", "/attachments/1/slow.jpg").size(), 1);

        await(f.chat.clearLocalCache());
        // The interrupted download has to end with an exception, so that a caller waiting for it
        // neither hangs nor gets the path of a removed file.
        QVERIFY_THROWS_EXCEPTION(std::exception, await(std::move(running)));
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!QFileInfo::exists(playCopy));
        QVERIFY(!f.env.prefs().contains(PrefKeys::translateTarget));
        QVERIFY(!f.env.prefs().contains(PrefKeys::translateAuto));
        QVERIFY(!cache.peekCachedSync(photo, ".jpg"));
        QTest::qWait(400); // the slow body would have ended by now
        // Looks for the very file the slow download would have written, since the folder could
        // have been made again after the check above.
        QVERIFY(!QFileInfo::exists(folder + "/" + MediaCacheService::cacheFileName(slow, ".jpg")));
    }

    void hydratingAnotherUserStartsEmpty()
    {
        ChatFixture f;
        await(f.chat.conversations(testRequests()));
        // Setting the messages also stores them for alice, which is what lets message 5 come back
        // from disk at the end.
        f.chat.timeline(f.conv).setMessages({msg(5)});
        // Switching users must drop alice's list and timelines from memory, or bob would see her
        // conversations. Her files stay, unlike after clearLocalCache.
        await(f.chat.hydrateFromDisk(f.bob));
        QVERIFY(!f.chat.cachedConversations());
        QVERIFY(!f.holdsAny());
        // Back to alice: her stored list and messages come back from disk.
        await(f.chat.hydrateFromDisk(f.alice));
        QCOMPARE(f.chat.cachedConversations()->size(), 1);
        QCOMPARE(ids(*f.chat.cachedMessages(f.conv)), (QList<qint64>{5}));
    }

    // The list is fetched every second: an unchanged reply writes nothing,
    // a changed one is written again.
    void unchangedListIsNotWrittenAgain()
    {
        ChatFixture f;
        const QString file = f.userFolder() + "/conversations.json";
        await(f.chat.conversations(testRequests()));
        QTRY_VERIFY(QFile::exists(file));
        // Removing the file turns any further write into something visible: the file exists again
        // only if the list was saved again.
        QVERIFY(QFile::remove(file));
        await(f.chat.conversations(testRequests()));
        // Gives a mistaken write 100 ms to reach the disk before the absence of the file is taken
        // as proof.
        QTest::qWait(100);
        QVERIFY(!QFile::exists(file));
        f.env.server().chat.addMessage(f.conv, f.bob, "news", "text");
        await(f.chat.conversations(testRequests()));
        QTRY_VERIFY(QFile::exists(file));
    }

    // A poll whose reply has the same bytes as the last gives the list held
    // (the very same, so screens compare it at once); a change, or a local
    // edit of the held list, reads the next reply again.
    void unchangedReplyGivesTheHeldList()
    {
        ChatFixture f;
        const QList<Conversation> first = await(f.chat.conversations(testRequests()));
        QCOMPARE(first.size(), 1);
        const QList<Conversation> second = await(f.chat.conversations(testRequests()));
        // Qt lists share their buffer when copied, so equal begin pointers mean the same list was
        // handed out. Comparing the contents would also pass for a list that was read again.
        QVERIFY(second.constBegin() == first.constBegin());

        f.env.server().chat.addMessage(f.conv, f.bob, "news", "text");
        const QList<Conversation> third = await(f.chat.conversations(testRequests()));
        QVERIFY(third.constBegin() != first.constBegin());
        QCOMPARE(third.constFirst().latestMessage()->body(), QStringLiteral("news"));

        // A preview bumped here differs from the service's list: the same
        // reply is read again and the service's word comes back.
        ChatMessageData d;
        // The negative id marks a message that the service has not numbered. Adding it changes the
        // preview in the held list without any request.
        d.id = -7;
        d.conversationId = f.conv;
        d.userId = f.alice;
        d.body = QStringLiteral("local");
        f.chat.timeline(f.conv).addLocal(ChatMessage(d));
        QCOMPARE(f.chat.cachedConversations()->constFirst().latestMessage()->body(), QStringLiteral("local"));
        // The server answers with the same bytes as for the third call. The held list has been
        // edited since, so handing it out again would keep the preview at "local".
        const QList<Conversation> fourth = await(f.chat.conversations(testRequests()));
        QCOMPARE(fourth.constFirst().latestMessage()->body(), QStringLiteral("news"));
    }

    void hydratePreloadsSixAndKeepsMemoryOnEmptyList()
    {
        ChatFixture f;
        QList<Conversation> stored;
        // Stores eight conversations with one message each, numbered ten times the conversation's
        // id, so a timeline loaded under the wrong id would show: conversation 7 must give 70.
        for (qint64 id = 1; id <= 8; ++id) {
            stored.append(Conversation(ConversationData{.id = id}));
            await(ChatLocalStore::instance().saveMessages(id, {msg(id * 10)}));
        }
        await(ChatLocalStore::instance().saveConversations(stored));
        await(f.chat.hydrateFromDisk(f.alice));
        QCOMPARE(f.chat.cachedConversations()->size(), 8);
        int held = 0;
        for (qint64 id = 1; id <= 8; ++id)
            held += f.chat.cachedMessages(id) ? 1 : 0;
        // Only six of the eight timelines are loaded up front. Conversation 7 is one of those left
        // on disk, and its messages come when asked for.
        QCOMPARE(held, 6);
        QVERIFY(!f.chat.cachedMessages(7));
        QCOMPARE(ids(*await(f.chat.loadCachedMessagesFromDisk(7))), (QList<qint64>{70}));

        // An empty stored list does not replace the one in memory: for the same user the eight
        // conversations remain.
        await(ChatLocalStore::instance().saveConversations({}));
        await(f.chat.hydrateFromDisk(f.alice));
        QCOMPARE(f.chat.cachedConversations()->size(), 8);
    }

    void devserverCursorsAndPreviewBump()
    {
        ChatFixture f;
        DevChatState &s = f.env.server().chat;
        // With five messages and a page size of 3, the first fetch returns the newest three and
        // reports more; the older page returns the other two.
        s.pageSize = 3;
        const qint64 other = s.addConversation({f.alice, f.bob}, "group", "Later");
        for (int i = 1; i <= 5; ++i)
            s.addMessage(f.conv, i % 2 ? f.bob : f.alice, QString::number(i));
        // Lets the clock move on, so that the message in the other chat is later than the five
        // before it and that chat leads the list.
        QTest::qWait(5);
        s.addMessage(other, f.bob, "newer");
        await(f.chat.conversations(testRequests()));
        QCOMPARE(f.chat.cachedConversations()->first().id(), other);

        const MessagesResult full = f.fetch();
        QCOMPARE(full.messages.size(), 3);
        QVERIFY(full.hasMore);
        QCOMPARE(full.peerOnline, std::optional<bool>(false));
        const MessagesResult older = f.fetch({.beforeId = full.messages.first().id()});
        QCOMPARE(older.messages.size(), 2);
        // The older page of two was put in front of the three already held, which makes five.
        QCOMPARE(f.chat.cachedMessages(f.conv)->size(), 5);

        // Changes since the cursors: one new message, a reaction, a deletion.
        const qint64 last = full.messages.last().id();
        QTest::qWait(5); // a later time than the other chat's message
        const qint64 fresh = s.addMessage(f.conv, f.bob, "fresh");
        // The reaction goes to a message already fetched. It can thus arrive only through the
        // reaction cursor and not as a new message.
        s.react(f.conv, last, f.bob, "👍");
        s.deleteMessage(f.conv, full.messages.first().id());
        // Sends all three cursors from the full page, so the reply holds just what has happened
        // since: the fresh message, the reaction and the deletion.
        const MessagesResult inc =
            f.fetch({.afterId = last, .afterReactionId = full.lastReactionId, .afterDeletionId = full.lastDeletionId});
        QVERIFY(inc.incremental);
        QCOMPARE(ids(inc.messages), (QList<qint64>{fresh}));
        QCOMPARE(inc.reactionUpdates.size(), 1);
        QCOMPARE(inc.deletedIds, (QList<qint64>{full.messages.first().id()}));
        QVERIFY(inc.lastReactionId > 0 && inc.lastDeletionId > 0);
        // Five messages, plus the fresh one, minus the deleted one, gives five again.
        QCOMPARE(f.chat.cachedMessages(f.conv)->size(), 5);
        QCOMPARE(inc.readReceipts.size(), 1);
        QCOMPARE(inc.readReceipts.first().userId(), f.bob);

        // The new message bumps the conversation to the top, read.
        const Conversation top = f.chat.cachedConversations()->first();
        QCOMPARE(top.id(), f.conv);
        // Bob wrote the message, yet it does not count as unread, because it was merged into the
        // conversation's timeline by the fetch.
        QCOMPARE(top.unreadCount(), 0);
        QCOMPARE(top.latestMessage()->id(), fresh);

        // Not a member: refused.
        const qint64 foreign = s.addConversation({f.bob});
        // QFAIL ends the test if no exception comes. An exception of another type is not caught
        // here and fails the test as well.
        try {
            await(f.chat.conversationOps().messages(testRequests(), foreign));
            QFAIL("expected a refusal");
        } catch (const ApiException &e) {
            QCOMPARE(e.statusCode(), 403);
        }
    }

    void demoSeed()
    {
        TestEnv env;
        env.server().seedDemo();
        ApiClient api;
        api.setTokenInMemory(env.server().issueToken(*env.server().userIdByLogin("alice")));
        ChatService chat(&api, &ChatLocalStore::instance(), testChatMedia());
        const QList<Conversation> list = await(chat.conversations(testRequests()));
        QCOMPARE(list.size(), 3);
        // The list runs from newest to oldest, so the last entry is the conversation with the
        // oldest activity, here the one with 1000 messages.
        const Conversation long_ = list.last();
        QCOMPARE(env.server().chat.messages.value(long_.id()).size(), 1000);
        const MessagesResult page = await(chat.conversationOps().messages(testRequests(), long_.id()));
        QVERIFY(page.hasMore);
        // Without cursors the service returns the end of the conversation, and the newest message
        // stands last in the page.
        QCOMPARE(page.messages.last().body(), QStringLiteral("Message 1000 of our long chat"));
    }

    // A long list reply is read on a worker thread (the UI thread keeps
    // drawing), a short one where it arrives; both give every conversation,
    // newest first, and an unchanged long reply comes back unread. While no
    // list is held, a long one sends its first entries ahead, as read.
    void longListReadOffThread_data()
    {
        // The first column is the number of conversations added to the three of the demo, the
        // second says whether the reply counts as long. Long means read on another thread, with a
        // head sent ahead.
        QTest::addColumn<int>("extra");
        QTest::addColumn<bool>("away");
        QTest::newRow("demo list") << 0 << false;
        QTest::newRow("3000 more") << 3000 << true;
    }
    void longListReadOffThread()
    {
        QFETCH(int, extra);
        QFETCH(bool, away);
        TestEnv env;
        env.server().seedDemo();
        seedScale(env.server(), extra, 0);
        ApiClient api;
        api.setTokenInMemory(env.server().issueToken(*env.server().userIdByLogin("alice")));
        ChatService chat(&api, &ChatLocalStore::instance(), testChatMedia());
        QList<QThread *> threads;
        QMutex lock;
        // The probe runs on the thread that reads the reply, which may be a worker, so the list of
        // threads is guarded by a mutex. Its size counts how often a reply was read, its first
        // entry tells where.
        chat.setListReadProbe([&] {
            QMutexLocker locked(&lock);
            threads.append(QThread::currentThread());
        });
        QSignalSpy heads(&chat, &ChatService::conversationsHeadRead);
        const QList<Conversation> list = await(chat.conversations(testRequests()));
        QCOMPARE(list.size(), 3 + extra);
        QCOMPARE(threads.size(), 1);
        QCOMPARE(threads.first() != QThread::currentThread(), away);
        QCOMPARE(heads.size(), away ? 1 : 0);
        if (away) {
            const auto head = heads.first().first().value<QList<Conversation>>();
            // The head must be a true beginning of the final list, in the same order; otherwise
            // rows already shown would jump when the whole list arrives.
            QCOMPARE(head, list.mid(0, head.size()));
            QVERIFY(head.size() >= 10 && head.size() < 300);
        }
        for (int i = 1; i < list.size(); ++i)
            QVERIFY(*list[i - 1].updatedAt() >= *list[i].updatedAt());
        // The same reply again gives the very list held: a short one told by
        // its digest, unread; a long one by the one pass of its reading.
        const QList<Conversation> again = await(chat.conversations(testRequests()));
        QCOMPARE(again, list);
        // Compares the addresses of the data, not the values: the same conversation objects must
        // come back, which an equal but newly read list would not satisfy.
        for (qsizetype i = 0; i < list.size(); ++i)
            QVERIFY(&again[i].data() == &list[i].data());
        // The short reply is recognised before it is read, so the count stays at 1. The long one
        // is recognised while being read, so its second reading makes it 2.
        const qsizetype reads = away ? 2 : 1;
        QCOMPARE(threads.size(), reads);
        // A changed reply while a list is held: read whole, no head.
        const qint64 changedId = list.last().id();
        env.server().chat.addMessage(changedId, *env.server().userIdByLogin("alice"), QStringLiteral("new"),
                                     QStringLiteral("text"), {}, env.server().now());
        const QList<Conversation> changed = await(chat.conversations(testRequests()));
        QCOMPARE(threads.size(), reads + 1);
        // No further head is sent, as a list is already held: the long case stays at the one from
        // the first fetch.
        QCOMPARE(heads.size(), away ? 1 : 0);
        // The entries the change left alone are the very conversations read
        // before (rows compare at once); the changed one leads, read anew.
        QCOMPARE(changed.size(), list.size());
        QCOMPARE(changed.first().id(), changedId);
        QCOMPARE(changed.first().latestMessage()->body(), QStringLiteral("new"));
        // Maps each id to the address of its data. The addresses stay valid because the first list
        // is still alive in this test.
        QHash<qint64, const ConversationData *> before;
        for (const Conversation &c : list)
            before.insert(c.id(), &c.data());
        qsizetype same = 0;
        for (const Conversation &c : changed)
            same += before.value(c.id()) == &c.data() ? 1 : 0;
        // All but one conversation must be the same objects as before: 2 of 3 in the short case,
        // 3002 of 3003 in the long one.
        QCOMPARE(same, list.size() - 1);
    }

    // A long reply read the general way in between (not of the plain form)
    // leaves the list it gave held: the same bytes as the reply before it
    // are read again, not taken for that list.
    void longListSameAsBeforeAnotherReading()
    {
        TestEnv env;
        env.server().seedDemo();
        seedScale(env.server(), 400, 0);
        ApiClient api;
        api.setTokenInMemory(env.server().issueToken(*env.server().userIdByLogin("alice")));
        ChatService chat(&api, &ChatLocalStore::instance(), testChatMedia());
        const QList<Conversation> first = await(chat.conversations(testRequests()));
        QVERIFY(first.size() > 400);
        // Fetches the raw bytes through the client alone, past the chat service, so the list it
        // holds and what it remembers of the last reply stay as they were.
        const std::optional<ApiClient::Body> raw =
            await(api.getBodyIfChanged(testRequests(), "/conversations", std::nullopt, {}, {}, true));
        QVERIFY(raw);
        QByteArray other = raw->body;
        const QString name = first.first().name();
        const QByteArray quoted = QByteArray("\"") + name.toUtf8() + '"';
        QVERIFY(other.contains(quoted));
        other.replace("\"conversations\"", "\"conversation\\u0073\"");
        other.replace(quoted, "\"Renamed\"");
        env.server().http().setFault("GET", QStringLiteral("/api/conversations"),
                                     DevFault::withStatus(200, other).once());
        const QList<Conversation> renamed = await(chat.conversations(testRequests()));
        QCOMPARE(renamed.first().name(), QStringLiteral("Renamed"));
        // The scripted reply is used up, so the server sends the bytes of the first reply again.
        // They match the reply before the renamed one, but the held list is now the renamed one,
        // so they must be read again.
        const QList<Conversation> back = await(chat.conversations(testRequests()));
        QCOMPARE(back, first);
        QCOMPARE(chat.cachedConversations()->first().name(), name);

        // A preview bumped here: the same reply brings the service's back.
        const QString serviceBody = back.first().latestMessage()->body();
        ChatMessageData d;
        d.id = -7;
        d.conversationId = back.first().id();
        d.userId = *env.server().userIdByLogin("alice");
        d.body = QStringLiteral("local");
        chat.timeline(d.conversationId).addLocal(ChatMessage(d));
        // Polls instead of comparing once, which lets the event loop run in case the preview is
        // updated a little later.
        QTRY_COMPARE(chat.cachedConversations()->first().latestMessage()->body(), QStringLiteral("local"));
        const QList<Conversation> again = await(chat.conversations(testRequests()));
        QCOMPARE(again.first().latestMessage()->body(), serviceBody);
    }

    // A long list that changes goes to the store at most once an interval,
    // and the newest list then; a short one at each change.
    void longListWritesAreSpaced()
    {
        ChatFixture f;
        seedScale(f.env.server(), 400, 0);
        // The interval is long enough that the wait of 150 ms below ends inside it, and short
        // enough for the delayed write to come within the test.
        f.chat.setLongListSaveInterval(std::chrono::milliseconds(600));
        const QString file = f.userFolder() + "/conversations.json";
        const QList<Conversation> list = await(f.chat.conversations(testRequests()));
        QVERIFY(list.size() > 400);
        QTRY_VERIFY(QFile::exists(file));
        QVERIFY(QFile::remove(file));
        // Both changes fall within one interval after the first write, so neither may be written
        // at once, and the write that follows has to hold "two", not "one".
        for (const char *text : {"one", "two"}) {
            f.env.server().chat.addMessage(f.conv, f.bob, QString::fromLatin1(text), "text");
            await(f.chat.conversations(testRequests()));
        }
        QTest::qWait(150);
        QVERIFY(!QFile::exists(file));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), 3000);
        await(ChatLocalStore::instance().flush());
        const std::optional<QList<Conversation>> stored = await(ChatLocalStore::instance().loadConversations());
        QVERIFY(stored);
        QCOMPARE(stored->first().latestMessage()->body(), QStringLiteral("two"));

        // The next start counts the stored list as the last write.
        ChatService next{&f.api, &ChatLocalStore::instance(), testChatMedia()};
        next.setLongListSaveInterval(std::chrono::milliseconds(600));
        await(next.hydrateFromDisk(f.alice));
        QVERIFY(QFile::remove(file));
        f.env.server().chat.addMessage(f.conv, f.bob, QStringLiteral("three"), "text");
        await(next.conversations(testRequests()));
        QTest::qWait(150);
        // Had the new service begun without a last write, the changed list would have been stored
        // at once and the file would be back already.
        QVERIFY(!QFile::exists(file));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), 3000);
        await(ChatLocalStore::instance().flush());
        QCOMPARE(await(ChatLocalStore::instance().loadConversations())->first().latestMessage()->body(),
                 QStringLiteral("three"));
    }

    // A long list whose save is put off is written when the client ends
    // normally and when the same user signs in again (the home screen opened
    // once more), so the next start shows the newest list, not one up to an
    // interval old.
    void heldLongListIsWritten_data()
    {
        QTest::addColumn<bool>("signInAgain");
        QTest::newRow("the client ends") << false;
        QTest::newRow("the same user signs in again") << true;
    }
    void heldLongListIsWritten()
    {
        QFETCH(bool, signInAgain);
        ChatFixture f;
        seedScale(f.env.server(), 400, 0);
        ChatLocalStore &store = ChatLocalStore::instance();
        // Gives an empty text when there is no list, no conversation or no latest message, so the
        // comparisons below fail cleanly instead of reading through an empty optional.
        const auto firstBody = [](const std::optional<QList<Conversation>> &list) {
            return list && !list->isEmpty() && list->first().latestMessage() ? list->first().latestMessage()->body()
                                                                             : QString();
        };
        // The first long list is stored without delay, which starts the interval that holds back
        // the change made next.
        await(f.chat.conversations(testRequests()));
        await(store.flush());
        QVERIFY(!firstBody(await(store.loadConversations())).isEmpty());
        f.env.server().chat.addMessage(f.conv, f.bob, QStringLiteral("newest"), "text");
        QCOMPARE(firstBody(await(f.chat.conversations(testRequests()))), QStringLiteral("newest"));
        await(store.flush());
        // Flushing the store does not write a list that the service is still holding back. This
        // confirms the starting point: memory has "newest", the disk does not yet.
        QVERIFY(firstBody(await(store.loadConversations())) != QStringLiteral("newest"));

        if (signInAgain) {
            // Hydrating for the same user must save the held list and must not replace it with the
            // older one from disk, so memory is checked before the store.
            await(f.chat.hydrateFromDisk(f.alice));
            QCOMPARE(firstBody(f.chat.cachedConversations()), QStringLiteral("newest"));
            await(store.flush());
        } else {
            // The call made when the client ends. The load below follows without a flush, so the
            // write has to be in the store's hands when this returns.
            f.chat.storeHeldList();
        }
        QCOMPARE(firstBody(await(store.loadConversations())), QStringLiteral("newest"));
        // A fresh service has nothing in memory, so what it shows comes from disk alone.
        ChatService next{&f.api, &store, testChatMedia()};
        await(next.hydrateFromDisk(f.alice));
        QCOMPARE(firstBody(next.cachedConversations()), QStringLiteral("newest"));
    }

    void deliveryTicks_data()
    {
        QTest::addColumn<QList<qint64>>("markers");
        QTest::addColumn<QList<int>>("expected"); // statuses of 3, 9, 10, -5, 4
        using S = MessageSendStatus;
        const int sent = int(S::sent), delivered = int(S::delivered), pending = int(S::pending);
        // The highest marker counts, here 9. Messages 3 and 9 are at or below it and become
        // delivered, 10 is above and stays sent. The pending -5 is below 9 too but keeps its
        // status, and 4 was written by bob.
        QTest::newRow("markers 5 and 9") << QList<qint64>{5, 9}
                                         << QList<int>{delivered, delivered, sent, pending, sent};
        QTest::newRow("no markers") << QList<qint64>{} << QList<int>{sent, sent, sent, pending, sent};
        // A marker of 0 means that nothing has been read, so it gives the same result as having no
        // marker.
        QTest::newRow("marker 0") << QList<qint64>{0} << QList<int>{sent, sent, sent, pending, sent};
    }

    void deliveryTicks()
    {
        QFETCH(QList<qint64>, markers);
        QFETCH(QList<int>, expected);
        ChatFixture f;
        const qint64 me = f.alice;
        const QList<ChatMessage> list{msg(3, me), msg(9, me), msg(10, me), msg(-5, me, {}, MessageSendStatus::pending),
                                      msg(4, f.bob)};
        QList<ReadReceiptMarker> readers;
        for (qint64 m : markers)
            readers.append(ReadReceiptMarker::fromJson(QJsonObject{{"user_id", f.bob}, {"last_read_message_id", m}}));
        const QList<ChatMessage> out = ChatTimeline::withDeliveryTicks(list, me, readers);
        QList<int> statuses;
        for (const ChatMessage &m : out)
            statuses.append(int(m.sendStatus()));
        QCOMPARE(statuses, expected);
    }

    void presence_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("online");
        QTest::addColumn<int>("timeShift"); // seconds from the stored last seen; -1: none given
        QTest::addColumn<int>("notified");
        // The count is 1 when something visible changes: the online flag, or a later time with the
        // same flag. A missing time is no change, and a group has no single peer, so even a new
        // flag does nothing there.
        QTest::newRow("comes online") << false << true << 0 << 1;
        QTest::newRow("same flag and time") << false << false << 0 << 0;
        QTest::newRow("same flag, newer time") << false << false << 30 << 1;
        QTest::newRow("same flag, no time") << false << false << -1 << 0;
        QTest::newRow("group") << true << true << 0 << 0;
    }

    void presence()
    {
        QFETCH(bool, group);
        QFETCH(bool, online);
        QFETCH(int, timeShift);
        QFETCH(int, notified);
        ChatFixture f;
        const QDateTime seen = QDateTime::currentDateTimeUtc().addSecs(-600);
        // The time has to be on the server before the list is fetched, because the shifts in the
        // table are counted from the value stored in the conversation.
        f.env.server().users[f.bob].lastSeen = seen;
        const qint64 room = f.env.server().chat.addConversation({f.alice, f.bob}, "group", "Room");
        await(f.chat.conversations(testRequests()));
        const qint64 target = group ? room : f.conv;
        // Created after the list was fetched, so the signals from that fetch are not counted.
        QSignalSpy spy(&f.chat, &ChatService::changed);
        std::optional<QDateTime> given;
        // Local time names the same moment in another form. In the row with shift 0 a comparison
        // by form instead of by moment would wrongly report a change.
        if (timeShift >= 0)
            given = seen.addSecs(timeShift).toLocalTime();
        f.chat.patchPeerPresence(target, given, online, f.bob);
        f.chat.patchPeerPresence(999, given, online, f.bob); // unknown: nothing
        QCOMPARE(spy.count(), notified);
        const auto &list = *f.chat.cachedConversations();
        // The search result is used without a check for the end, which holds because alice belongs
        // to both conversations and so each possible target is in the list.
        const Conversation c =
            *std::find_if(list.begin(), list.end(), [&](const Conversation &x) { return x.id() == target; });
        if (notified) {
            QCOMPARE(c.peerOnline(), std::optional<bool>(online));
            QCOMPARE(c.otherUser(f.alice)->isOnline(), online);
            // The rows that notify have a shift of 0 or 30, so a time was given and can be read
            // here. Milliseconds are compared to leave the time zone out of it.
            QCOMPARE(c.peerLastSeenAt()->toMSecsSinceEpoch(), given->toMSecsSinceEpoch());
        }
    }
};

// Starts the tests with an event loop but without a GUI application, so no display is needed. The
// moc file is included after it because the class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(ChatServiceTest)
#include "test_chat_service.moc"
