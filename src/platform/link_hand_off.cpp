#include "platform/link_hand_off.h"

#include "platform/logging.h"
#include "platform/one_shot_waiter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>

#include <memory>
#include <optional>

namespace {
QString g_socketPath;

const QString kSocketName = QStringLiteral("yurntesk-links");

struct SendState : OneShotState {
    bool connected = false;
    bool closedByPeer = false;
    bool refused = false;
};

// The line without its end, when it is one line of readable text.
std::optional<QString> wellFormed(const QByteArray &raw)
{
    QByteArray bytes = raw;
    if (!bytes.endsWith('\n'))
        return std::nullopt;
    bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
    }
    return text.trimmed();
}
} // namespace

LinkHandOff &LinkHandOff::instance()
{
    static LinkHandOff handOff;
    return handOff;
}

QString LinkHandOff::socketPath()
{
    if (!g_socketPath.isEmpty())
        return g_socketPath;
    return socketPathFor(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}

QString LinkHandOff::socketPathFor(const QString &configFolder)
{
    // Qt makes sure this folder belongs to the user and only the user; with
    // no XDG_RUNTIME_DIR it falls back to one of its own in the temp folder.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    // A short name whatever the folder's length (socket paths are limited
    // to about a hundred bytes).
    const QByteArray folder = QFile::encodeName(QDir::cleanPath(QDir(configFolder).absolutePath()));
    const QByteArray key = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
    return runtime + QLatin1Char('/') + kSocketName + QLatin1Char('-') + QString::fromLatin1(key);
}

void LinkHandOff::setSocketPath(const QString &path)
{
    g_socketPath = path;
}

QCoro::Task<LinkHandOff::Result> LinkHandOff::passToRunning(QString line, int limitMs)
{
    const QString path = socketPath();
    if (path.isEmpty())
        co_return Result::NoClient;
    const QByteArray data = line.toUtf8() + '\n';
    if (data.size() > kMaxLineBytes)
        co_return Result::NoAnswer;

    QLocalSocket socket;
    auto state = std::make_shared<SendState>();
    QObject::connect(&socket, &QLocalSocket::connected, &socket, [state, &socket, data]() {
        state->connected = true;
        socket.write(data);
    });
    // The running client closes the connection once it has read the line.
    QObject::connect(&socket, &QLocalSocket::disconnected, &socket, [state]() {
        state->closedByPeer = state->connected;
        state->settle();
    });
    QObject::connect(&socket, &QLocalSocket::errorOccurred, &socket, [state](QLocalSocket::LocalSocketError e) {
        if (state->connected) {
            if (e == QLocalSocket::PeerClosedError) {
                state->closedByPeer = true;
                state->settle();
            }
            return;
        }
        state->refused = e == QLocalSocket::ServerNotFoundError || e == QLocalSocket::ConnectionRefusedError;
        state->settle();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [state]() { state->settle(); });
    limit.start(limitMs);
    socket.connectToServer(path);
    OneShotAwaiter awaiter{state};
    co_await awaiter;
    limit.stop();
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    socket.abort();

    if (state->closedByPeer)
        co_return Result::Delivered;
    if (!state->connected && state->refused)
        co_return Result::NoClient;
    co_return Result::NoAnswer;
}

bool LinkHandOff::listen()
{
    close();
    const QString path = socketPath();
    if (path.isEmpty())
        return false;
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    bool ok = server->listen(path);
    if (!ok && server->serverError() == QAbstractSocket::AddressInUseError) {
        // Nobody answered on it: what is left is a stale socket file.
        QLocalServer::removeServer(path);
        ok = server->listen(path);
    }
    if (!ok) {
        qCDebug(lcPlatform) << "links of later starts not received:" << server->errorString();
        delete server;
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, &LinkHandOff::onNewConnection);
    // The socket file goes with the event loop, not at static destruction.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, server, &QLocalServer::close);
    m_server = server;
    return true;
}

void LinkHandOff::close()
{
    if (m_server) {
        m_server->close();
        delete m_server;
    }
}

bool LinkHandOff::isListening() const
{
    return m_server && m_server->isListening();
}

void LinkHandOff::onNewConnection()
{
    if (!m_server)
        return;
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        // A connection that never sends its line is not kept.
        auto *limit = new QTimer(socket);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, socket, [socket]() { socket->abort(); });
        limit->start(m_readLimitMs);
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void LinkHandOff::onReadyRead(QLocalSocket *socket)
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    if (socket->bytesAvailable() > kMaxLineBytes) {
        socket->abort();
        return;
    }
    if (!socket->canReadLine())
        return;
    const QByteArray raw = socket->readLine(kMaxLineBytes + 1);
    // One line per connection: anything after it spoils the whole.
    const bool single = socket->bytesAvailable() == 0;
    const std::optional<QString> line = single ? wellFormed(raw) : std::nullopt;
    if (line && !line->isEmpty())
        Q_EMIT lineReceived(*line);
    // Closing tells the later start that its line was read.
    socket->disconnectFromServer();
}
