#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

class QLocalServer;
class QLocalSocket;

// One running client per profile: a later start hands its link to the
// running one over a local socket in the user's runtime folder and ends. The socket
// takes one short text line per connection; anything else is dropped.
class LinkHandOff : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLineBytes = 2048;
    // How long a later start tries to reach a running client.
    static constexpr int kConnectLimitMs = 1000;
    // How long the running client waits for a connection's line.
    static constexpr int kReadLimitMs = 2000;

    static LinkHandOff &instance();

    // One socket per config folder, so clients of different profiles (the
    // demo's two) each get their own links: in the runtime folder (private
    // to the user) unless a test set another.
    static QString socketPath();
    static QString socketPathFor(const QString &configFolder);
    static void setSocketPath(const QString &path);

    enum class Result {
        // The running client read the line and closed the connection.
        Delivered,
        // Nothing listens: no socket, or a stale one left by a client that
        // is gone. This start may take the socket over.
        NoClient,
        // Something took the connection but did not answer in time, or the
        // line is too long to send.
        NoAnswer,
    };

    // A later start: hands the line to a running client. An empty line only
    // asks whether one runs.
    static QCoro::Task<Result> passToRunning(QString line, int limitMs = kConnectLimitMs);

    // The first start, after NoClient: takes the socket, replacing a stale
    // one. False when it cannot (the start then receives no links).
    bool listen();
    void close();
    bool isListening() const;
    void setReadLimitMs(int ms) { m_readLimitMs = ms; }

Q_SIGNALS:
    // One well-formed line: single, not empty, no control characters.
    void lineReceived(const QString &line);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);

    QPointer<QLocalServer> m_server;
    int m_readLimitMs = kReadLimitMs;
};
