// Hot paths of the message cache: page merges and the store's file round trip.
#include "support/run_task.h"
#include "dev_service.h"

#include "config/api_config.h"
#include "net/api_client.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_timeline.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>

namespace {
// Builds one message in the JSON shape that ChatMessage::fromJson and the canned replies share.
// The body and client_key vary with the id, while created_at is the same for each message, so only
// the id tells them apart in order. The conversation id is a fixed 7, whatever conversation the
// benchmarks file the messages under.
QJsonObject messageJson(qint64 id)
{
    return QJsonObject{{"id", id},
                       {"conversation_id", 7},
                       {"user_id", 2},
                       {"body", QStringLiteral("A message of ordinary length, number %1").arg(id)},
                       {"type", "text"},
                       {"created_at", "2024-05-01T10:00:00.000Z"},
                       {"client_key", QStringLiteral("tmp-%1").arg(id)},
                       {"user", QJsonObject{{"id", 2}, {"name", "Bob"}, {"username", "bob"}}},
                       {"reactions", QJsonArray{QJsonObject{{"emoji", "👍"}, {"count", 1}, {"mine", false}}}}};
}

// Ids run upward without gaps from firstId: cacheOf(401, 400) holds 401 to 800.
QList<ChatMessage> cacheOf(qint64 firstId, int count)
{
    QList<ChatMessage> out;
    for (int i = 0; i < count; ++i)
        out.append(ChatMessage::fromJson(messageJson(firstId + i)));
    return out;
}

// Serialises a page once, so the benchmarks can hand the same bytes to the parser or to the server
// as a ready reply.
QByteArray replyBytes(qint64 firstId, int count, const char *mode)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(messageJson(firstId + i));
    QJsonObject reply{{"messages", list}, {"has_more", true}, {"last_reaction_id", 0}, {"last_deletion_id", 0}};
    // The mode is itself the key of a flag set to true, "older" or "incremental" here, and marks
    // which kind of page the reply is.
    reply.insert(QLatin1String(mode), true);
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}
} // namespace

class ChatStoreBench : public QObject {
    Q_OBJECT
    QTemporaryDir m_docs;
    DevService m_server;
    ApiClient m_api;
    // Declared after m_api, whose address it is given, so it is destroyed before the client.
    std::unique_ptr<ChatService> m_chat;
    qint64 m_conv = 0;

private Q_SLOTS:
    void initTestCase()
    {
        // On failure QVERIFY leaves this function, and Qt Test then runs none of the benchmarks.
        QVERIFY(m_server.start(0));
        ApiConfig::setBaseUrlOverride(m_server.apiBase());
        const qint64 a = m_server.addUser("alice", "alice@demo.test", DevService::kDemoPassword);
        const qint64 b = m_server.addUser("bob", "bob@demo.test", DevService::kDemoPassword);
        m_conv = m_server.chat.addConversation({a, b});
        // The token is put straight into the client, so no login request is needed.
        m_api.setTokenInMemory(m_server.issueToken(a));
        // Set before the service hydrates, so the store works inside the temporary directory.
        ChatLocalStore::instance().setRootFolder(m_docs.path());
        m_chat = std::make_unique<ChatService>(&m_api, &ChatLocalStore::instance());
        run(m_chat->hydrateFromDisk(a));
    }

    // Waits for the store's pending writes while the temporary directory still exists; m_docs
    // removes it on destruction.
    void cleanupTestCase() { run(ChatLocalStore::instance().flush()); }

    // Parsing alone: the reply text of a 400-message page to a MessagesResult.
    void parse400()
    {
        // Built outside QBENCHMARK, which may repeat its block many times, so only the parsing is
        // timed.
        const QByteArray bytes = replyBytes(1, 400, "older");
        QBENCHMARK {
            const QJsonObject o = QJsonDocument::fromJson(bytes).object();
            const MessagesResult r = MessagesResult::fromJson(o, false);
            QCOMPARE(r.messages.size(), 400);
        }
    }

    // A whole fetch over loopback HTTP: an older 400-message page merged in
    // front of a 400-message cache.
    void olderPage400Into400()
    {
        // The cache holds ids 401 to 800 and the page 1 to 400. Nothing overlaps, so the merge
        // must give 800.
        const QList<ChatMessage> cache = cacheOf(401, 400);
        m_server.http().setFault("GET", "/api/conversations/{id}/messages",
                                 DevFault::withStatus(200, replyBytes(1, 400, "older")));
        // Filling the cache is inside the timed block, so its cost is part of the figure.
        QBENCHMARK {
            m_chat->cacheMessages(m_conv, cache);
            const MessagesResult r =
                run(m_chat->conversationOps().messages(benchRequests(), m_conv, {.beforeId = 401}));
            QCOMPARE(m_chat->cachedMessages(m_conv)->size(), 800);
        }
        // The server is shared by the benchmarks, so the canned reply must not outlive this one.
        m_server.http().clearFaults();
    }

    // A poll over loopback HTTP: 5 new messages upserted into a 400 cache.
    void incremental5Into400()
    {
        // Ids 1 to 400 are cached and the reply brings 401 to 405, hence 405 afterwards.
        const QList<ChatMessage> cache = cacheOf(1, 400);
        m_server.http().setFault("GET", "/api/conversations/{id}/messages",
                                 DevFault::withStatus(200, replyBytes(401, 5, "incremental")));
        QBENCHMARK {
            m_chat->cacheMessages(m_conv, cache);
            const MessagesResult r = run(m_chat->conversationOps().messages(benchRequests(), m_conv, {.afterId = 400}));
            QCOMPARE(m_chat->cachedMessages(m_conv)->size(), 405);
        }
        m_server.http().clearFaults();
    }

    // The parts of the round trip: encoding, decoding, the atomic write.
    void encodeDecode400()
    {
        const QList<ChatMessage> list = cacheOf(1, 400);
        QBENCHMARK {
            const QByteArray bytes = ChatLocalStore::encodeMessages(list);
            QCOMPARE(ChatLocalStore::decodeMessages(bytes)->size(), 400);
        }
    }

    void atomicWrite400()
    {
        // Encoded beforehand to leave only the write in the figure. Each pass writes the same
        // path, so later passes replace an existing file.
        const QByteArray bytes = ChatLocalStore::encodeMessages(cacheOf(1, 400));
        const QString path = m_docs.path() + "/raw.json";
        QBENCHMARK {
            QVERIFY(ChatLocalStore::writeFileAtomically(path, bytes));
        }
    }

    // The store's round trip of one full message file.
    void writeAndRead400()
    {
        // Saving and loading are timed together, under the same id 99, with the load started after
        // the save has been run.
        const QList<ChatMessage> list = cacheOf(1, 400);
        ChatLocalStore &store = ChatLocalStore::instance();
        QBENCHMARK {
            run(store.saveMessages(99, list));
            const auto back = run(store.loadMessages(99));
            QCOMPARE(back->size(), 400);
        }
    }
};

// Provides a QCoreApplication, enough for the event loop and network, without needing a display.
QTEST_GUILESS_MAIN(ChatStoreBench)
#include "bench_chat_store.moc"
