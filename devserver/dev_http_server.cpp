/*
 * Runs an HTTP server with scripted routes and failures on one event loop. Bytes from a socket
 * gather in its connection's buffer; processBuffer cuts out one request, dispatch logs it and
 * looks for a fault, handle runs the matching route, send writes the reply, and replyDone frees or
 * ends the connection. The busy flag holds back the next request until then, which keeps replies
 * in order. A fault can step in while the request is read, before or after its route runs, or in
 * how the reply is written.
 */
#include "dev_http_server.h"

#include <algorithm>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Bounds the whole buffer, head and queued requests included: 83,886,080 bytes pass, one more is
// answered with a 413.
constexpr qsizetype kMaxRequestBytes = 80 * 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}
} // namespace

// Appends pieces up to the first empty one. Clearing the stream afterwards makes send treat the
// reply as a plain body with a Content-Length.
void DevResponse::materialize()
{
    if (!stream)
        return;
    for (QByteArray piece = stream(); !piece.isEmpty(); piece = stream())
        body += piece;
    stream = nullptr;
}

DevResponse DevResponse::json(const QJsonValue &value, int status)
{
    DevResponse r;
    r.status = status;
    if (value.isObject())
        r.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        r.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else {
        // QJsonDocument holds only an object or an array, so a bare value is put in an array and
        // the brackets are cut off: the string hi becomes ["hi"], six characters, and mid(1, 4)
        // leaves "hi" with its quotes.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        r.body = wrapped.mid(1, wrapped.size() - 2);
    }
    return r;
}

DevResponse DevResponse::error(int status, const QString &message, const QString &code)
{
    QJsonObject obj{{QStringLiteral("message"), message}};
    if (!code.isEmpty())
        obj.insert(QStringLiteral("code"), code);
    return json(obj, status);
}

DevResponse DevResponse::bytes(const QByteArray &body, const QByteArray &contentType, int status)
{
    DevResponse r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

DevFault DevFault::withStatus(int status, QByteArray body, QByteArray contentType)
{
    DevFault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

DevFault DevFault::delay(int ms)
{
    DevFault f;
    f.kind = Kind::Delay;
    f.delayMs = ms;
    return f;
}

DevFault DevFault::hang()
{
    DevFault f;
    f.kind = Kind::Hang;
    return f;
}

DevFault DevFault::drop()
{
    DevFault f;
    f.kind = Kind::Drop;
    return f;
}

DevFault DevFault::dropAfterHandling()
{
    DevFault f;
    f.kind = Kind::DropAfterHandling;
    return f;
}

// Both values are raised to at least 1, because send writes the reply in one go when either is 0
// or less. dribble(0, 0) therefore sends one byte every millisecond.
DevFault DevFault::dribble(int bytes, int everyMs)
{
    DevFault f;
    f.kind = Kind::Dribble;
    f.chunkSize = std::max(1, bytes);
    f.delayMs = std::max(1, everyMs);
    return f;
}

DevFault DevFault::dribbleBody(int bytes, int everyMs)
{
    DevFault f = dribble(bytes, everyMs);
    f.headToo = false;
    return f;
}

// Counts below -1 become -1, which dropWhileReading takes as no wait for the head; 0 waits for the
// head but for none of the body.
DevFault DevFault::dropReading(qint64 bodyBytes)
{
    DevFault f;
    f.kind = Kind::DropReading;
    f.bodyBytes = std::max<qint64>(-1, bodyBytes);
    return f;
}

DevFault DevFault::malformed()
{
    DevFault f;
    f.kind = Kind::Malformed;
    return f;
}

DevHttpServer::DevHttpServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            Connection connection;
            connection.number = ++m_connectionsOpened;
            m_connections.insert(socket, connection);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                const auto it = m_connections.constFind(socket);
                // Still busy here means the client left before its reply was finished, for example
                // during a Hang or a dribble. Closing is set wherever the server itself ends the
                // connection, so those ends are not counted.
                if (it != m_connections.cend() && it->busy && !it->closing) {
                    ++m_abandoned;
                    Q_EMIT requestAbandoned(it->path);
                }
                m_connections.remove(socket);
                // The socket is still emitting its own signal, so it is deleted later, from the
                // event loop. Delayed replies hold it in a QPointer, which is null from then on.
                socket->deleteLater();
            });
        }
    });
}

DevHttpServer::~DevHttpServer() = default;

// Port 0 lets the system choose a free port, which port() then reports. False means the address
// could not be listened on.
bool DevHttpServer::listen(quint16 port, const QHostAddress &address)
{
    return m_server->listen(address, port);
}

quint16 DevHttpServer::port() const
{
    return m_server->serverPort();
}

// The anchors make a pattern cover the whole path: "/users/{id}" matches "/users/7" and captures
// "7", but does not match "/users/7/posts". Placeholder names consist of letters and underscores,
// so "{id2}" is matched as literal text.
QRegularExpression DevHttpServer::compile(const QString &pattern)
{
    QString re = QRegularExpression::escape(pattern);
    // escape() turned "{name}" into "\{name\}"; each becomes one path segment.
    static const QRegularExpression placeholder(QStringLiteral("\\\\\\{[A-Za-z_]+\\\\\\}"));
    re.replace(placeholder, QStringLiteral("([^/]+)"));
    return QRegularExpression(QLatin1Char('^') + re + QLatin1Char('$'));
}

// Routes are tried in the order they were added, so "/users/me" has to be added before
// "/users/{id}" to be reached.
void DevHttpServer::route(const QByteArray &method, const QString &pattern, Handler handler)
{
    m_routes.append({method, compile(pattern), std::move(handler)});
}

// Adds to the faults already set and replaces none. Where two could act on the same request, the
// earlier one does until its times are used up.
void DevHttpServer::setFault(const QByteArray &method, const QString &pattern, const DevFault &fault)
{
    m_faults.append({method, compile(pattern), fault});
}

void DevHttpServer::clearFaults()
{
    m_faults.clear();
}

// Compares the exact decoded path, without the query; placeholders have no meaning here.
QList<DevRequest> DevHttpServer::requestsTo(const QByteArray &method, const QString &path) const
{
    QList<DevRequest> out;
    for (const DevRequest &r : m_requests)
        if (r.method == method && r.path == path)
            out << r;
    return out;
}

void DevHttpServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    // Late bytes on an ending connection are read and thrown away, so they cannot start another
    // request.
    if (it == m_connections.end() || it->closing) {
        socket->readAll();
        return;
    }
    it->buffer += socket->readAll();
    processBuffer(socket);
}

// The buffer is dropped because the start of a following request can no longer be told. The flags
// have to be set before send, which reads closeAfterReply to announce and carry out the close.
// Refused requests do not reach the log.
void DevHttpServer::refuse(QTcpSocket *socket, int status, const QString &message)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->buffer.clear();
    it->busy = true;
    it->closeAfterReply = true;
    send(socket, DevResponse::error(status, message));
}

// Takes at most one request per call. While one is incomplete the buffer stays untouched, and its
// head is parsed again when more bytes arrive.
void DevHttpServer::processBuffer(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->busy || it->closing)
        return;
    if (it->buffer.size() > kMaxRequestBytes) {
        refuse(socket, 413, QStringLiteral("Request too large"));
        return;
    }
    const qsizetype headerEnd = it->buffer.indexOf("\r\n\r\n");
    // Comes before the check for a complete head, since a bodyBytes of -1 acts on the request line
    // alone. After true the connection's entry may be gone, so the iterator must not be used
    // again.
    if (dropWhileReading(socket, headerEnd))
        return;
    if (headerEnd < 0)
        return;

    DevRequest req;
    const QList<QByteArray> lines = it->buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2) {
        refuse(socket, 400, QStringLiteral("Bad request line"));
        return;
    }
    req.method = requestLine[0];
    const QByteArray target = requestLine[1];
    const QByteArray version = requestLine.value(2);
    // The query is split off before decoding, so an encoded question mark stays in the path.
    // "/a%20b?x=1" gives the path "/a b" and the raw query "x=1".
    const qsizetype q = target.indexOf('?');
    req.path = QUrl::fromPercentEncoding(q >= 0 ? target.left(q) : target);
    req.rawQuery = q >= 0 ? QString::fromLatin1(target.mid(q + 1)) : QString();
    req.query = QUrlQuery(req.rawQuery);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a name before the colon are skipped. Names are lower-cased to suit
        // DevRequest::header, and a repeated header keeps its last value.
        if (colon > 0)
            req.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    bool lengthOk = true;
    // A missing header counts as 0, so such a request is whole once its head is. Text that is no
    // number, or one too large, clears lengthOk.
    const qsizetype length = req.headers.value("content-length", "0").toLongLong(&lengthOk);
    if (!lengthOk || length < 0) {
        refuse(socket, 400, QStringLiteral("Bad Content-Length"));
        return;
    }
    // Skips the four bytes of the blank line. With headerEnd at 60 and a length of 10, the body
    // starts at 64 and the request is whole at 74 bytes.
    const qsizetype bodyStart = headerEnd + 4;
    if (it->buffer.size() - bodyStart < length)
        return;
    req.body = it->buffer.mid(bodyStart, length);
    // Removes just this request; bytes of the next one stay for the call that replyDone schedules.
    it->buffer.remove(0, bodyStart + length);
    const QByteArray connection = req.header("connection").toLower();
    // HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it
    // asks for close.
    it->closeAfterReply = connection.contains("close") || (version == "HTTP/1.0" && !connection.contains("keep-alive"));
    it->busy = true;
    it->path = req.path;
    req.connection = it->number;
    dispatch(socket, std::move(req));
}

void DevHttpServer::replyDone(QTcpSocket *socket, bool close)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    if (close || it->closeAfterReply) {
        it->closing = true;
        it->buffer.clear();
        // Bytes already written still go out before the connection closes, unlike with the abort()
        // that the drop faults use.
        socket->disconnectFromHost();
        return;
    }
    it->busy = false;
    // A request that arrived while this one was answered is taken next.
    QPointer<QTcpSocket> guard(socket);
    // Going through the event loop lets the current calls return first; a direct call would nest
    // one level deeper for each queued request.
    QTimer::singleShot(0, this, [this, guard] {
        if (guard)
            processBuffer(guard);
    });
}

void DevHttpServer::dispatch(QTcpSocket *socket, DevRequest request)
{
    // Only the recent requests: call polls every 50-80 ms would grow the log without end.
    while (m_requests.size() >= kRequestLogSize)
        m_requests.removeFirst();
    // Logged before any fault or route acts, so hung and dropped requests appear too. The logged
    // copy keeps the default args and userId, because handle works on a later copy.
    m_requests.append(request);

    const std::optional<DevFault> fault = takeFault(findFault(request.method, request.path, false));

    QPointer<QTcpSocket> guard(socket);
    // Holds the request by value and the socket by QPointer, because a delayed reply can outlive
    // both this call and the connection.
    auto respond = [this, guard, request]() mutable {
        if (guard)
            send(guard, handle(request));
    };

    if (!fault) {
        respond();
        return;
    }
    const DevFault f = *fault;
    if (f.kind == DevFault::Kind::Delay) {
        QTimer::singleShot(f.delayMs, this, respond);
        return;
    }
    if (f.kind == DevFault::Kind::Hang)
        return; // the socket stays open, and busy, until the client gives up
    auto act = [this, guard, f, request]() mutable {
        if (!guard)
            return;
        QTcpSocket *socket = guard;
        // Closing is set first, because abort() emits disconnected at once and the handler would
        // otherwise count the request as abandoned by the client.
        const auto drop = [&] {
            if (auto it = m_connections.find(socket); it != m_connections.end())
                it->closing = true;
            socket->abort();
        };
        switch (f.kind) {
        case DevFault::Kind::Status: {
            DevResponse r;
            r.status = f.status;
            r.body = f.body;
            r.contentType = f.contentType;
            send(socket, r);
            return;
        }
        case DevFault::Kind::Drop: drop(); return;
        case DevFault::Kind::DropAfterHandling:
            handle(request);
            drop();
            return;
        case DevFault::Kind::Dribble: {
            DevResponse r = handle(request);
            // send ignores chunkSize while a stream is set, so the body has to be complete before
            // it can be dribbled.
            r.materialize();
            r.chunkSize = f.chunkSize;
            r.chunkDelayMs = f.delayMs;
            r.dribbleHead = f.headToo;
            send(socket, r);
            return;
        }
        case DevFault::Kind::Malformed:
            // The Content-Length fits the cut-off text, so the client receives a complete 200
            // reply whose JSON does not parse.
            send(socket, DevResponse::bytes(R"({"broken": [1, 2,)", "application/json"));
            return;
        case DevFault::Kind::Delay:
        case DevFault::Kind::Hang:
        case DevFault::Kind::DropReading: return;
        }
    };
    if (f.actAfterMs > 0)
        QTimer::singleShot(f.actAfterMs, this, act);
    else
        act();
}

// The first match in the order of setFault wins. Entries with times at 0 stay in the list but are
// passed over, and reading keeps DropReading apart from the other kinds. The pointer is good only
// until m_faults changes.
DevHttpServer::FaultEntry *DevHttpServer::findFault(const QByteArray &method, const QString &path, bool reading)
{
    for (FaultEntry &entry : m_faults) {
        if ((entry.method == "*" || entry.method == method) && entry.re.match(path).hasMatch() && entry.fault.times != 0
            && (entry.fault.kind == DevFault::Kind::DropReading) == reading)
            return &entry;
    }
    return nullptr;
}

// Returns a copy, so a later clearFaults does not disturb a fault already under way. A count of 1
// drops to 0 here; -1 is left alone and never runs out.
std::optional<DevFault> DevHttpServer::takeFault(FaultEntry *entry)
{
    if (!entry)
        return std::nullopt;
    if (entry->fault.times > 0)
        --entry->fault.times;
    return entry->fault;
}

bool DevHttpServer::dropWhileReading(QTcpSocket *socket, qsizetype headerEnd)
{
    if (m_faults.isEmpty())
        return false;
    auto it = m_connections.find(socket);
    const qsizetype lineEnd = it->buffer.indexOf("\r\n");
    if (lineEnd < 0)
        return false;
    const QList<QByteArray> requestLine = it->buffer.left(lineEnd).split(' ');
    if (requestLine.size() < 2)
        return false;
    const QByteArray target = requestLine[1];
    const qsizetype q = target.indexOf('?');
    FaultEntry *entry = findFault(requestLine[0], QUrl::fromPercentEncoding(q >= 0 ? target.left(q) : target), true);
    if (!entry)
        return false;
    // Not taken before it acts: the body may still be on its way.
    const qint64 wanted = entry->fault.bodyBytes;
    // With bodyBytes at 100 this waits for 100 bytes behind the blank line. A lone request with a
    // 20-byte body is therefore answered normally, and the fault's times are not spent.
    if (wanted >= 0 && (headerEnd < 0 || it->buffer.size() - (headerEnd + 4) < wanted))
        return false;
    takeFault(entry);
    it->closing = true;
    it->buffer.clear();
    socket->abort();
    return true;
}

// The first added route that fits wins. mid(1) drops the whole match and leaves the placeholder
// values. The hook gets the same request object, so it sees what the handler stored in it; a 404
// does not call it.
DevResponse DevHttpServer::handle(DevRequest &request)
{
    for (Route &route : m_routes) {
        if (route.method != request.method)
            continue;
        const auto match = route.re.match(request.path);
        if (!match.hasMatch())
            continue;
        request.args = match.capturedTexts().mid(1);
        DevResponse response = route.handler(request);
        if (m_afterHandle)
            m_afterHandle(request);
        return response;
    }
    return DevResponse::error(404, QStringLiteral("Not found"));
}

void DevHttpServer::send(QTcpSocket *socket, const DevResponse &response)
{
    if (!socket)
        return;
    auto it = m_connections.find(socket);
    // Without a Content-Length the body's end is the connection's end.
    const bool close = response.omitLength || it == m_connections.end() || it->closeAfterReply;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.body.isEmpty() || response.status != 204)
        head += "Content-Type: " + response.contentType + "\r\n";
    if (response.stream && !response.omitLength)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!response.omitLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto &[name, value] : response.extraHeaders)
        head += name + ": " + value + "\r\n";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";

    if (response.stream) {
        socket->write(head);
        bool first = true;
        for (QByteArray piece = response.stream(); !piece.isEmpty(); piece = response.stream()) {
            if (response.omitLength) {
                socket->write(piece);
            } else {
                // Each chunk is its size in hexadecimal, the bytes, and a line break: a piece of
                // 500 bytes is announced as 1f4.
                socket->write(QByteArray::number(piece.size(), 16) + "\r\n");
                socket->write(piece);
                socket->write("\r\n");
            }
            if (first) {
                // Pushes the head and first piece towards the client before the next piece is
                // built, instead of waiting for the event loop.
                socket->flush();
                first = false;
            }
        }
        // A chunk of size zero marks the end of the body; with omitLength the close does that.
        if (!response.omitLength)
            socket->write("0\r\n\r\n");
        socket->flush();
        replyDone(socket, close);
        return;
    }
    if (response.chunkSize <= 0 || response.chunkDelayMs <= 0) {
        socket->write(head + response.body);
        replyDone(socket, close);
        return;
    }
    QByteArray body = response.body;
    if (response.dribbleHead)
        body.prepend(head);
    else
        socket->write(head);
    QPointer<QTcpSocket> guard(socket);
    auto offset = std::make_shared<qsizetype>(0);
    const int chunk = response.chunkSize;
    // The timer belongs to the socket and dies with it, so an aborted connection ends the dribble.
    // The connection stays busy until the last tick.
    auto *timer = new QTimer(socket);
    connect(timer, &QTimer::timeout, socket, [this, guard, offset, body, chunk, timer, close] {
        if (!guard)
            return;
        // mid() shortens the last piece: 5 bytes in chunks of 2 go out as 2, 2 and 1, and the
        // offset of 6 then ends the reply.
        guard->write(body.mid(*offset, chunk));
        *offset += chunk;
        if (*offset >= body.size()) {
            timer->stop();
            timer->deleteLater();
            replyDone(guard, close);
        }
    });
    timer->start(response.chunkDelayMs);
}
