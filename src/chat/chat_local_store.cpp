#include "chat/chat_local_store.h"

#include "net/api_exception.h"
#include "utils/json_extent.h"
#include "utils/logging.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoroFuture>

namespace {
const QString kConversationsFile = QStringLiteral("conversations.json");
// Under the root: one "u<id>" folder per user. Older versions kept it in the
// documents folder under the same name.
const QString kStoreFolder = QStringLiteral("/yurntesk_cache");
constexpr QFileDevice::Permissions kPrivateFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

QString messagesFile(qint64 conversationId)
{
    return QStringLiteral("messages_") + QString::number(conversationId) + QStringLiteral(".json");
}

// Creates the folder and any missing parents, each readable by the user only,
// and tightens the store's own two levels when they already exist.
bool makePrivateFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    QStringList missing;
    QString cursor = clean;
    while (!cursor.isEmpty() && !QFileInfo(cursor).isDir()) {
        missing.prepend(cursor);
        const QString parent = QFileInfo(cursor).path();
        if (parent == cursor)
            break;
        cursor = parent;
    }
    for (const QString &dir : std::as_const(missing)) {
        if (!QDir().mkdir(dir, kPrivateFolder) && !QFileInfo(dir).isDir())
            return false;
    }
    QFile::setPermissions(clean, kPrivateFolder);
    QFile::setPermissions(QFileInfo(clean).path(), kPrivateFolder);
    return QFileInfo(clean).isDir();
}

// Writes an entry is gathered into before it goes out.
constexpr qsizetype kWriteChunkBytes = 64 * 1024;

template <typename T>
std::optional<QList<T>> decodeList(const QByteArray &bytes, T (*read)(const QJsonObject &))
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    const QJsonArray array = doc.array();
    QList<T> out;
    out.reserve(array.size());
    try {
        for (const QJsonValue &item : array) {
            if (item.isObject())
                out.append(read(item.toObject()));
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return out;
}

// A long list is read an entry at a time: a tree of the whole file would
// stand beside the list read from it. Refuses what the whole file parsed
// would refuse.
std::optional<QList<Conversation>> decodeEntries(const QByteArray &bytes)
{
    const char *text = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype at = JsonExtent::skipSpace(text, 0, size);
    if (at >= size || text[at] != '[')
        return std::nullopt;
    at = JsonExtent::skipSpace(text, at + 1, size);
    QList<Conversation> out;
    try {
        while (at >= size || text[at] != ']') {
            const qsizetype end = JsonExtent::valueEnd(text, at, size);
            if (end < 0)
                return std::nullopt;
            QJsonParseError err{};
            // Inside brackets, so a bare scalar is taken as the whole
            // parser would take it.
            QByteArray one;
            const bool isObject = text[at] == '{';
            if (!isObject) {
                one.reserve(end - at + 2);
                one.append('[').append(text + at, end - at).append(']');
            }
            const QJsonDocument doc =
                QJsonDocument::fromJson(isObject ? QByteArray::fromRawData(text + at, end - at) : one, &err);
            if (err.error != QJsonParseError::NoError || (isObject ? !doc.isObject() : doc.array().size() != 1))
                return std::nullopt;
            if (isObject)
                out.append(Conversation::fromJson(doc.object()));
            at = JsonExtent::skipSpace(text, end, size);
            if (at < size && text[at] == ',') {
                at = JsonExtent::skipSpace(text, at + 1, size);
                if (at < size && text[at] == ']')
                    return std::nullopt; // a comma before the end
                continue;
            }
            if (at >= size || text[at] != ']')
                return std::nullopt;
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (JsonExtent::skipSpace(text, at + 1, size) != size)
        return std::nullopt;
    return out;
}

ChatMessage readMessage(const QJsonObject &o)
{
    return ChatMessage::fromJson(o);
}
} // namespace

ChatLocalStore &ChatLocalStore::instance()
{
    static ChatLocalStore store;
    return store;
}

ChatLocalStore::ChatLocalStore(QObject *parent) : QObject(parent), m_pool(new QThreadPool(this))
{
    // One worker: file work runs in the order it was started.
    m_pool->setMaxThreadCount(1);
    m_pool->setExpiryTimeout(-1);
}

ChatLocalStore::~ChatLocalStore()
{
    m_pool->waitForDone();
}

void ChatLocalStore::setRootFolder(const QString &path)
{
    if (path == m_rootOverride)
        return;
    m_rootOverride = path;
    m_folder.reset();
    ++m_generation;
}

void ChatLocalStore::setLegacyRootFolder(const QString &path)
{
    m_legacyOverride = path;
}

QString ChatLocalStore::rootFolder() const
{
    if (!m_rootOverride.isEmpty())
        return m_rootOverride;
    // The application's own data folder: a private cache has no place among
    // the user's documents.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::optional<QString> ChatLocalStore::storeFolder() const
{
    const QString root = rootFolder();
    if (root.isEmpty())
        return std::nullopt;
    return root + kStoreFolder;
}

std::optional<QString> ChatLocalStore::legacyStoreFolder() const
{
    QString root = m_legacyOverride;
    // With a stand-in root (tests, benchmarks) the real documents folder is
    // never touched.
    if (root.isEmpty() && m_rootOverride.isEmpty())
        root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (root.isEmpty())
        return std::nullopt;
    return root + kStoreFolder;
}

std::optional<QString> ChatLocalStore::folderPathFor(qint64 userId) const
{
    const std::optional<QString> store = storeFolder();
    if (!store)
        return std::nullopt;
    return *store + QStringLiteral("/u") + QString::number(userId);
}

QCoro::Task<void> ChatLocalStore::bindUser(std::optional<qint64> userId)
{
    QPointer<ChatLocalStore> self(this);
    if (userId != m_userId)
        ++m_generation;
    const quint64 generation = m_generation;
    m_userId = userId;
    m_folder.reset();
    if (!userId)
        co_return;
    const std::optional<QString> path = folderPathFor(*userId);
    if (!path)
        throw AppError(QStringLiteral("No application data folder"));
    const QString target = *path;
    auto future = QtConcurrent::run(m_pool, [target] { return makePrivateFolder(target); });
    const bool ok = co_await future;
    if (!self || generation != m_generation)
        co_return; // a later bind or clear decides
    if (!ok)
        throw AppError(QStringLiteral("Cannot create the chat store folder"));
    m_folder = target;
}

QCoro::Task<std::optional<QString>> ChatLocalStore::resolveFolder()
{
    if (!m_userId)
        co_return std::nullopt;
    // A copy: QCoro moves out of a non-const lvalue handed to co_return.
    const std::optional<QString> known = m_folder;
    if (known)
        co_return known;
    QPointer<ChatLocalStore> self(this);
    const quint64 generation = m_generation;
    const std::optional<QString> path = folderPathFor(*m_userId);
    if (!path)
        co_return std::nullopt;
    const QString target = *path;
    auto future = QtConcurrent::run(m_pool, [target] { return makePrivateFolder(target); });
    const bool ok = co_await future;
    if (!self || generation != m_generation || !ok)
        co_return std::nullopt;
    m_folder = target;
    co_return target;
}

QCoro::Task<void> ChatLocalStore::saveConversations(QList<Conversation> conversations)
{
    Writer writer = [conversations](QIODevice &out) { return writeConversations(conversations, out); };
    const QString name = kConversationsFile;
    co_await enqueueWrite(name, std::move(writer));
}

bool ChatLocalStore::saveConversationsNow(const QList<Conversation> &conversations)
{
    if (!m_userId)
        return false;
    const std::optional<QString> folder = m_folder ? m_folder : folderPathFor(*m_userId);
    if (!folder)
        return false;
    m_pool->waitForDone();
    const QString path = *folder + QLatin1Char('/') + kConversationsFile;
    if (const auto slot = m_slots.find(path); slot != m_slots.end())
        slot->pending = nullptr;
    const Writer writer = [&conversations](QIODevice &out) { return writeConversations(conversations, out); };
    const bool ok = makePrivateFolder(*folder) && writeFileAtomically(path, writer);
    if (!ok)
        qCDebug(lcStore).noquote() << "Chat store write failed:" << kConversationsFile;
    return ok;
}

QCoro::Task<void> ChatLocalStore::saveMessages(qint64 conversationId, QList<ChatMessage> messages)
{
    if (messages.size() > kMaxMessages)
        messages = messages.sliced(messages.size() - kMaxMessages);
    Q_EMIT messagesSaveRequested(conversationId);
    Writer writer = [messages](QIODevice &out) {
        const QByteArray bytes = encodeMessages(messages);
        return out.write(bytes) == bytes.size();
    };
    const QString name = messagesFile(conversationId);
    co_await enqueueWrite(name, std::move(writer));
}

QCoro::Task<void> ChatLocalStore::enqueueWrite(QString fileName, Writer writer)
{
    if (!m_userId)
        co_return;
    // The path is known without touching the disk, so the slot is taken in
    // call order even when the folder still has to be created.
    const std::optional<QString> folder = m_folder ? m_folder : folderPathFor(*m_userId);
    if (!folder)
        co_return;
    const QString path = *folder + QLatin1Char('/') + fileName;
    FileSlot &slot = m_slots[path];
    slot.pending = std::move(writer);
    slot.generation = m_generation;
    if (slot.running)
        co_return; // the running write picks the newest up when it ends
    slot.running = true;
    co_await drain(path);
}

QCoro::Task<void> ChatLocalStore::drain(QString path)
{
    QPointer<ChatLocalStore> self(this);
    for (;;) {
        auto it = m_slots.find(path);
        if (it == m_slots.end())
            co_return;
        if (!it->pending || it->generation != m_generation) {
            m_slots.erase(it);
            co_return;
        }
        if (!m_folder || !path.startsWith(*m_folder + QLatin1Char('/'))) {
            const std::optional<QString> folder = co_await resolveFolder();
            if (!self)
                co_return;
            if (!folder) {
                m_slots.remove(path);
                co_return;
            }
            continue; // look at the slot again: things may have changed meanwhile
        }
        Writer writer = std::move(it->pending);
        it->pending = nullptr;
        auto future = QtConcurrent::run(m_pool, [path, writer] { return writeFileAtomically(path, writer); });
        const bool ok = co_await future;
        if (!self)
            co_return;
        if (!ok)
            qCDebug(lcStore).noquote() << "Chat store write failed:" << QFileInfo(path).fileName();
    }
}

bool ChatLocalStore::anyWriteBusy() const
{
    for (const FileSlot &slot : m_slots) {
        if (slot.running)
            return true;
    }
    return false;
}

QCoro::Task<void> ChatLocalStore::flush()
{
    QPointer<ChatLocalStore> self(this);
    // The worker runs jobs in order: once an empty job has run, everything
    // submitted before it has too (a folder being made included). A write
    // that was waiting its turn may have been submitted meanwhile, hence the
    // loop.
    do {
        auto future = QtConcurrent::run(m_pool, [] {});
        co_await future;
    } while (self && anyWriteBusy());
}

template <typename T>
QCoro::Task<std::optional<QList<T>>> ChatLocalStore::load(QString fileName,
                                                          std::optional<QList<T>> (*decode)(const QByteArray &))
{
    QPointer<ChatLocalStore> self(this);
    const quint64 generation = m_generation;
    const std::optional<QString> folder = co_await resolveFolder();
    if (!self || !folder || generation != m_generation)
        co_return std::nullopt;
    const QString path = *folder + QLatin1Char('/') + fileName;
    // A write that waits its turn is newer than the file.
    const auto slot = m_slots.constFind(path);
    if (slot != m_slots.constEnd() && slot->pending) {
        QBuffer written;
        written.open(QIODevice::WriteOnly);
        if (!slot->pending(written))
            co_return std::nullopt;
        co_return decode(written.data());
    }
    auto future = QtConcurrent::run(m_pool, [path, decode]() -> std::optional<QList<T>> {
        QFile file(path);
        if (!file.exists() || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return decode(bytes);
    });
    std::optional<QList<T>> result = co_await future;
    if (!self || generation != m_generation)
        co_return std::nullopt;
    co_return result;
}

QCoro::Task<std::optional<QList<Conversation>>> ChatLocalStore::loadConversations()
{
    const QString name = kConversationsFile;
    auto result = co_await load<Conversation>(name, &ChatLocalStore::decodeConversations);
    co_return result;
}

QCoro::Task<std::optional<QList<ChatMessage>>> ChatLocalStore::loadMessages(qint64 conversationId)
{
    const QString name = messagesFile(conversationId);
    auto result = co_await load<ChatMessage>(name, &ChatLocalStore::decodeMessages);
    co_return result;
}

QCoro::Task<void> ChatLocalStore::clearAll()
{
    QPointer<ChatLocalStore> self(this);
    ++m_generation;
    m_userId.reset();
    m_folder.reset();
    // Writes waiting their turn are dropped; the one under way finishes
    // before the deletion below, which runs after it on the same worker.
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it)
        it->pending = nullptr;
    // Every user's folder goes, bound or not: after sign-out nobody's chats
    // stay on disk, also those left by a run that ended without signing out.
    QStringList targets;
    if (const std::optional<QString> store = storeFolder())
        targets << *store;
    if (const std::optional<QString> legacy = legacyStoreFolder())
        targets << *legacy;
    auto future = QtConcurrent::run(m_pool, [targets] {
        bool ok = true;
        for (const QString &target : targets) {
            QDir dir(target);
            if (dir.exists() && !dir.removeRecursively())
                ok = false;
        }
        return ok;
    });
    const bool ok = co_await future;
    if (!self)
        co_return;
    if (!ok)
        qCDebug(lcStore) << "Chat store clear failed";
}

QByteArray ChatLocalStore::encodeConversations(const QList<Conversation> &conversations)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    writeConversations(conversations, out);
    return out.data();
}

bool ChatLocalStore::writeConversations(const QList<Conversation> &conversations, QIODevice &out)
{
    // One entry at a time, the same text as the array written whole: a tree
    // of thousands of conversations would stand beside the list it copies.
    QByteArray chunk;
    chunk.reserve(kWriteChunkBytes);
    chunk.append('[');
    bool first = true;
    for (const Conversation &c : conversations) {
        if (!first)
            chunk.append(',');
        first = false;
        chunk.append(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
        if (chunk.size() >= kWriteChunkBytes) {
            if (out.write(chunk) != chunk.size())
                return false;
            chunk.resize(0);
        }
    }
    chunk.append(']');
    return out.write(chunk) == chunk.size();
}

QByteArray ChatLocalStore::encodeMessages(const QList<ChatMessage> &messages)
{
    QJsonArray array;
    for (const ChatMessage &m : messages)
        array.append(m.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<Conversation>> ChatLocalStore::decodeConversations(const QByteArray &bytes)
{
    return decodeEntries(bytes);
}

std::optional<QList<ChatMessage>> ChatLocalStore::decodeMessages(const QByteArray &bytes)
{
    return decodeList<ChatMessage>(bytes, &readMessage);
}

bool ChatLocalStore::writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    return writeFileAtomically(path, [&bytes](QIODevice &out) { return out.write(bytes) == bytes.size(); });
}

bool ChatLocalStore::writeFileAtomically(const QString &path, const Writer &write)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!write(file)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
