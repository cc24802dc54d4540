#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

// One request as the devserver saw it. Header names are lower-cased.
struct DevRequest {
    QByteArray method;
    QString path;
    QString rawQuery;
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
    QStringList args;       // the {placeholders} of the matched route, in order
    qint64 userId = 0;      // set by authenticated routes
    quint64 connection = 0; // which connection it came on, numbered from 1 as they open

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QString queryValue(const QString &key) const { return query.queryItemValue(key, QUrl::FullyDecoded); }
};

struct DevResponse {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    // Sends the body without a Content-Length; its end is the connection's end.
    bool omitLength = false;
    // Dribbles the body out in chunks with a pause between them (slow media).
    int chunkSize = 0;
    int chunkDelayMs = 0;
    // The head is dribbled too (a slow or hostile service).
    bool dribbleHead = false;
    // The body made while it is sent (chunked): each call gives the next
    // piece, an empty one ends it. The first piece leaves at once; the rest
    // are made in the same turn of the event loop, so they show one state.
    std::function<QByteArray()> stream;
    // The stream run to its end into `body` (for the faults that send a
    // whole body).
    void materialize();

    static DevResponse json(const QJsonValue &value, int status = 200);
    static DevResponse error(int status, const QString &message, const QString &code = {});
    static DevResponse bytes(const QByteArray &body, const QByteArray &contentType, int status = 200);
};

// A scripted failure for the routes whose method and path match.
struct DevFault {
    // DropAfterHandling: the route runs (the service keeps what it stored),
    // then the connection closes without a reply. Dribble: the route runs and
    // its whole reply, head included unless headToo is false, goes out
    // chunkSize bytes every delayMs. Delay: the route runs after delayMs.
    // DropReading: the connection closes while the request is still arriving
    // (see dropReading), so its route never runs.
    enum class Kind { Status, Delay, Hang, Drop, Malformed, DropAfterHandling, Dribble, DropReading };
    Kind kind = Kind::Status;
    int status = 500;
    QByteArray body = R"({"message":"Scripted failure"})";
    QByteArray contentType = "application/json";
    int delayMs = 0;
    int times = -1;       // how many requests it hits; -1 for all
    int actAfterMs = 0;   // a pause before the fault acts (not for Delay and Hang)
    int chunkSize = 1;    // Dribble
    bool headToo = true;  // Dribble: the head goes out that way too
    qint64 bodyBytes = 0; // DropReading: how much of the body is read first (-1: none of the head either)

    static DevFault withStatus(int status, QByteArray body = R"({"message":"Scripted failure"})",
                               QByteArray contentType = "application/json");
    static DevFault delay(int ms);
    static DevFault hang();
    static DevFault drop();
    static DevFault malformed();
    static DevFault dropAfterHandling();
    static DevFault dribble(int bytes, int everyMs);
    // The head at once, then the body a few bytes at a time.
    static DevFault dribbleBody(int bytes, int everyMs);
    // Closes the connection once `bodyBytes` of the request's body are in,
    // or, with -1, as soon as its request line is, before the head is read.
    static DevFault dropReading(qint64 bodyBytes);
    DevFault &after(int ms)
    {
        actAfterMs = ms;
        return *this;
    }
    DevFault &once()
    {
        times = 1;
        return *this;
    }
    DevFault &count(int n)
    {
        times = n;
        return *this;
    }
};

// A small HTTP/1.1 server on loopback. Connections stay open for the next
// request, as a real service's do, unless the client asks to close, the reply
// has no Content-Length, or a scripted fault ends them. Requests on one
// connection are answered in order. Routes are "/path/{id}/more" patterns.
class DevHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<DevResponse(DevRequest &)>;

    explicit DevHttpServer(QObject *parent = nullptr);
    ~DevHttpServer() override;

    // On loopback; a test in a network namespace of its own may listen on
    // its other addresses too.
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const;

    void route(const QByteArray &method, const QString &pattern, Handler handler);
    // Called after every request a route handled, before its reply is sent.
    void setAfterHandle(std::function<void(const DevRequest &)> hook) { m_afterHandle = std::move(hook); }
    // Faults match a method ("*" for any) and a path pattern like routes do.
    void setFault(const QByteArray &method, const QString &pattern, const DevFault &fault);
    void clearFaults();

    // The most recent requests, oldest first, at most kRequestLogSize.
    static constexpr qsizetype kRequestLogSize = 2000;
    const QList<DevRequest> &requests() const { return m_requests; }
    QList<DevRequest> requestsTo(const QByteArray &method, const QString &path) const;
    void clearRequests() { m_requests.clear(); }
    // Connections the client closed while their request still waited for its reply.
    quint64 abandonedRequests() const { return m_abandoned; }

Q_SIGNALS:
    void requestAbandoned(QString path);

private:
    struct Route {
        QByteArray method;
        QRegularExpression re;
        Handler handler;
    };
    struct FaultEntry {
        QByteArray method;
        QRegularExpression re;
        DevFault fault;
    };
    struct Connection {
        QByteArray buffer;
        // A request is being answered; later bytes wait in the buffer.
        bool busy = false;
        // The connection ends after the current reply.
        bool closeAfterReply = false;
        // Nothing more is read: the connection is ending.
        bool closing = false;
        quint64 number = 0;
        QString path; // of the request being answered
    };

    static QRegularExpression compile(const QString &pattern);
    void onReadyRead(QTcpSocket *socket);
    // Takes the next whole request out of the buffer, if the connection is free.
    void processBuffer(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, DevRequest request);
    // A DropReading fault for the request whose start is in the buffer; the
    // connection is closed when it acts.
    bool dropWhileReading(QTcpSocket *socket, qsizetype headerEnd);
    // The first fault for a request that has `times` left: one that acts
    // while it is read, or one that acts once it is in.
    FaultEntry *findFault(const QByteArray &method, const QString &path, bool reading);
    std::optional<DevFault> takeFault(FaultEntry *entry);
    // Runs the request's route (404 when none matches).
    DevResponse handle(DevRequest &request);
    void send(QTcpSocket *socket, const DevResponse &response);
    // After a reply has been written in full: close, or read the next request.
    void replyDone(QTcpSocket *socket, bool close);
    // Answers a request that cannot be read and ends the connection.
    void refuse(QTcpSocket *socket, int status, const QString &message);

    QTcpServer *m_server = nullptr;
    QList<Route> m_routes;
    std::function<void(const DevRequest &)> m_afterHandle;
    QList<FaultEntry> m_faults;
    QList<DevRequest> m_requests;
    QHash<QTcpSocket *, Connection> m_connections;
    quint64 m_connectionsOpened = 0;
    quint64 m_abandoned = 0;
};
