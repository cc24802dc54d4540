#pragma once

#include <QByteArray>
#include <QHash>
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
    QStringList args; // the {placeholders} of the matched route, in order
    qint64 userId = 0; // set by authenticated routes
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

    static DevResponse json(const QJsonValue &value, int status = 200);
    static DevResponse error(int status, const QString &message, const QString &code = {});
    static DevResponse bytes(const QByteArray &body, const QByteArray &contentType, int status = 200);
};

// A scripted failure for the routes whose method and path match.
struct DevFault {
    enum class Kind { Status, Delay, Hang, Drop, DropReply, Malformed };
    Kind kind = Kind::Status;
    int status = 500;
    QByteArray body = R"({"message":"Scripted failure"})";
    QByteArray contentType = "application/json";
    int delayMs = 0;
    int times = -1; // how many requests it hits; -1 for all

    static DevFault withStatus(int status, QByteArray body = R"({"message":"Scripted failure"})",
                               QByteArray contentType = "application/json");
    static DevFault delay(int ms);
    static DevFault hang();
    static DevFault drop();
    // The route runs, then the connection ends before any reply byte.
    static DevFault dropReply();
    static DevFault malformed();
    DevFault &once() { times = 1; return *this; }
    DevFault &count(int n) { times = n; return *this; }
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

    bool listen(quint16 port = 0);
    quint16 port() const;

    void route(const QByteArray &method, const QString &pattern, Handler handler);
    // Faults match a method ("*" for any) and a path pattern like routes do.
    void setFault(const QByteArray &method, const QString &pattern, const DevFault &fault);
    void clearFaults();

    // The most recent requests, oldest first, at most kRequestLogSize.
    static constexpr qsizetype kRequestLogSize = 2000;
    const QList<DevRequest> &requests() const { return m_requests; }
    QList<DevRequest> requestsTo(const QByteArray &method, const QString &path) const;
    void clearRequests() { m_requests.clear(); }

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
    };

    static QRegularExpression compile(const QString &pattern);
    void onReadyRead(QTcpSocket *socket);
    // Takes the next whole request out of the buffer, if the connection is free.
    void processBuffer(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, DevRequest request);
    void send(QTcpSocket *socket, const DevResponse &response);
    // After a reply has been written in full: close, or read the next request.
    void replyDone(QTcpSocket *socket, bool close);
    // Answers a request that cannot be read and ends the connection.
    void refuse(QTcpSocket *socket, int status, const QString &message);

    QTcpServer *m_server = nullptr;
    QList<Route> m_routes;
    QList<FaultEntry> m_faults;
    QList<DevRequest> m_requests;
    QHash<QTcpSocket *, Connection> m_connections;
    quint64 m_connectionsOpened = 0;
};
