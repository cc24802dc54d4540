/*
 * A small HTTP/1.x client over plain or TLS sockets. start wraps a ready-made request in a shared
 * LightPending and dispatches it to an idle connection, a new one or the waiting list. The
 * connection writes it, parses the reply in stages as bytes arrive, and then offers itself for the
 * next request or closes. A reply, an error, a timeout, a destroyed owner or a cancel ends in
 * finish, which marks the request done once and puts it on the ready list. Its coroutine is
 * resumed from there by resumeReady on a later turn, or directly by cancelAll.
 */
#include "services/light_http_client.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>

// State of one request, shared by the caller's handle, the client's lists and the connection
// serving it, so it lives until the last of them lets go.
struct LightPending {
    LightHttpClient::Target target;
    QByteArray request;
    LightHttpClient::Result result;
    // Taken out with exchange before it is resumed, so it is resumed at most once.
    std::coroutine_handle<> waiter;
    // Not owned; null while the request waits for a connection and after it ends.
    LightConnection *conn = nullptr;
    QMetaObject::Connection ownerWatch;
    int timerId = 0;
    bool done = false;
    bool queued = false; // finished, its resume not yet run
    bool resent = false;
};

namespace {

QNetworkReply::NetworkError kindOf(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::NetworkError: return QNetworkReply::UnknownNetworkError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// Header names match without regard to ASCII case. Only the first argument is folded, so the
// second must already be lower case.
bool sameName(QByteArrayView a, QByteArrayView lowerName)
{
    if (a.size() != lowerName.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != lowerName[i])
            return false;
    }
    return true;
}

// Searches for a substring in a lower-cased copy: "Keep-Alive, Upgrade" contains "keep-alive".
bool containsToken(QByteArrayView value, QByteArrayView lowerToken)
{
    return QByteArray(value.data(), value.size()).toLower().contains(QByteArray(lowerToken.data(), lowerToken.size()));
}

QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t'))
        v.chop(1);
    return v;
}

// Digits only; -1 for anything else or a value too large to hold.
qint64 decimal(QByteArrayView v)
{
    // 18 digits stay below 10^18, under the qint64 limit of about 9.2 * 10^18, so the loop cannot
    // overflow.
    if (v.isEmpty() || v.size() > 18)
        return -1;
    qint64 n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

qint64 hex(QByteArrayView v)
{
    // 15 hex digits stay below 2^60, so the result fits; "1A" gives 1 * 16 + 10 = 26.
    if (v.isEmpty() || v.size() > 15)
        return -1;
    qint64 n = 0;
    for (char c : v) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        n = n * 16 + d;
    }
    return n;
}

} // namespace

// One socket to one host, one request at a time.
class LightConnection : public QObject {
public:
    // Connecting begins at once; a request handed to start before the socket is up is sent from
    // onConnected. TLS waits for encrypted rather than connected, so no request byte is written
    // before the handshake is done.
    LightConnection(LightHttpClient *client, const LightHttpClient::Target &target)
        : QObject(client), m_client(client), m_target(target)
    {
        if (target.https) {
            auto *ssl = new QSslSocket(this);
            m_socket = ssl;
            connect(ssl, &QSslSocket::encrypted, this, [this] { onConnected(); });
        } else {
            m_socket = new QTcpSocket(this);
            connect(m_socket, &QTcpSocket::connected, this, [this] { onConnected(); });
        }
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(m_socket, &QTcpSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError e) { onClosed(kindOf(e)); });
        connect(m_socket, &QTcpSocket::disconnected, this,
                [this] { onClosed(QNetworkReply::RemoteHostClosedError); });
        if (target.https)
            static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(target.host, target.port);
        else
            m_socket->connectToHost(target.host, target.port);
    }

    const LightHttpClient::Target &target() const { return m_target; }
    bool idle() const { return !m_current && !m_dead; }
    bool dead() const { return m_dead; }

    void start(const std::shared_ptr<LightPending> &p)
    {
        m_current = p;
        p->conn = this;
        resetReader();
        if (m_connected)
            send();
    }

    // Ends the connection now; the request on it, if any, is the caller's.
    void abortNow()
    {
        if (m_dead)
            return;
        // Marked dead and parted from its request before the abort, because the socket's signals
        // can come back into onClosed, which then returns at once.
        m_dead = true;
        if (m_current)
            m_current->conn = nullptr;
        m_current.reset();
        m_socket->abort();
        m_client->connectionGone(this);
    }

private:
    enum class Stage { Status, Headers, Body, ToClose, ChunkSize, ChunkData, ChunkEnd, Trailers };

    void resetReader()
    {
        m_in.truncate(0);
        m_pos = 0;
        m_stage = Stage::Status;
        m_length = -1;
        m_remaining = 0;
        m_chunked = false;
        m_closeAfter = false;
        m_gotBytes = false;
        m_headBytes = 0;
    }

    void send()
    {
        m_socket->write(m_current->request);
        // Out now rather than on the next turn: one wake-up less per request.
        m_socket->flush();
        m_current->result.sent = true;
    }

    void onConnected()
    {
        m_connected = true;
        if (m_current && !m_current->result.sent)
            send();
    }

    void onReadyRead()
    {
        if (m_dead)
            return;
        const qint64 avail = m_socket->bytesAvailable();
        if (avail <= 0)
            return;
        if (!m_current) {
            // Bytes nobody asked for: the connection cannot be trusted.
            abortNow();
            return;
        }
        m_gotBytes = true;
        const qsizetype old = m_in.size();
        m_in.resize(old + avail);
        const qint64 got = m_socket->read(m_in.data() + old, avail);
        m_in.resize(old + std::max<qint64>(got, 0));
        parse();
    }

    void onClosed(QNetworkReply::NetworkError kind)
    {
        if (m_dead)
            return;
        // What came before the close may still complete the reply.
        if (m_current && m_socket->bytesAvailable() > 0) {
            // This may complete the request and put a waiting one on this closing connection. That
            // one has had no reply byte, so it takes the resend path below unless it was resent
            // before.
            onReadyRead();
            if (m_dead)
                return;
        }
        m_dead = true;
        auto p = std::exchange(m_current, {});
        // Leaves the client's list first, so the resend below cannot pick this connection again.
        m_client->connectionGone(this);
        if (!p || p->done)
            return;
        p->conn = nullptr;
        if (m_stage == Stage::ToClose) {
            // The body's end is the connection's end.
            p->result.body.append(QByteArrayView(m_in).sliced(m_pos));
            m_client->finish(p);
            return;
        }
        // The connection was up but ended without one reply byte, as happens when a server drops a
        // kept-alive connection. The request goes out once more with a fresh result; a second such
        // end is reported as an error.
        if (m_connected && !m_gotBytes && !p->resent) {
            p->resent = true;
            p->result = {};
            m_client->dispatch(p);
            return;
        }
        // Status 0 marks a failed request, even when a status line had been read.
        p->result.status = 0;
        p->result.error = kind;
        m_client->finish(p);
    }

    void fail()
    {
        // Keeps its own reference, since abortNow clears m_current before the result is filled in.
        auto p = m_current;
        abortNow();
        if (p && !p->done) {
            p->result.status = 0;
            p->result.error = QNetworkReply::ProtocolFailure;
            m_client->finish(p);
        }
    }

    // Takes a line from the buffer; false when it has not all come yet.
    bool line(QByteArrayView *out)
    {
        // The view points into m_in and holds only until the buffer changes. An unfinished line
        // longer than kMaxHeadBytes sets m_tooLong, which parse turns into a failure.
        const qsizetype end = m_in.indexOf("\r\n", m_pos);
        if (end < 0) {
            if (m_in.size() - m_pos > LightHttpClient::kMaxHeadBytes)
                m_tooLong = true;
            return false;
        }
        *out = QByteArrayView(m_in).sliced(m_pos, end - m_pos);
        m_pos = end + 2;
        return true;
    }

    // Runs through as many stages as the buffered bytes allow, then returns; m_stage and m_pos let
    // the next read go on from there. complete and fail let go of m_current, so "r" must not be
    // used after either.
    void parse()
    {
        LightHttpClient::Result &r = m_current->result;
        for (;;) {
            QByteArrayView l;
            switch (m_stage) {
            case Stage::Status: {
                if (!line(&l))
                    return m_tooLong ? fail() : void();
                // In "HTTP/1.1 200 OK", byte 7 is the minor version, byte 8 a space and bytes 9 to
                // 11 the status, so the shortest line accepted has 12 bytes.
                if (l.size() < 12 || !l.startsWith("HTTP/1.") || l[8] != ' ')
                    return fail();
                const qint64 status = decimal(l.sliced(9, 3));
                if (status < 100 || (l.size() > 12 && l[12] != ' '))
                    return fail();
                r.status = int(status);
                // HTTP/1.0 closes after the reply unless a Connection header says keep-alive; 1.1
                // stays open unless one says close.
                m_closeAfter = l[7] == '0';
                m_length = -1;
                m_chunked = false;
                r.contentType.clear();
                r.location.clear();
                m_stage = Stage::Headers;
                break;
            }
            case Stage::Headers: {
                if (!line(&l))
                    return m_tooLong ? fail() : void();
                // Adds up the header lines with their 2-byte ends, since line limits only a single
                // unfinished line.
                m_headBytes += l.size() + 2;
                if (m_headBytes > LightHttpClient::kMaxHeadBytes)
                    return fail();
                if (!l.isEmpty()) {
                    const qsizetype colon = l.indexOf(':');
                    if (colon <= 0)
                        return fail();
                    const QByteArrayView name = l.first(colon);
                    const QByteArrayView value = trimmed(l.sliced(colon + 1));
                    if (sameName(name, "content-length")) {
                        // A repeated length passes only when it is the same number; two different
                        // ones would leave the reply's end unclear.
                        const qint64 n = decimal(value);
                        if (n < 0 || (m_length >= 0 && m_length != n))
                            return fail();
                        m_length = n;
                    } else if (sameName(name, "transfer-encoding")) {
                        if (!containsToken(value, "chunked"))
                            return fail();
                        m_chunked = true;
                    } else if (sameName(name, "connection")) {
                        if (containsToken(value, "close"))
                            m_closeAfter = true;
                        else if (containsToken(value, "keep-alive"))
                            m_closeAfter = false;
                    } else if (sameName(name, "content-type")) {
                        r.contentType = value.toByteArray();
                    } else if (sameName(name, "location")) {
                        r.location = value.toByteArray();
                    }
                    break;
                }
                // The head is complete.
                if (r.status < 200 && r.status != 101) {
                    // An interim reply: the real one follows.
                    m_stage = Stage::Status;
                    m_headBytes = 0;
                    break;
                }
                if (r.status == 101)
                    return fail();
                r.body.clear();
                // These two carry no body, whatever their headers say.
                if (r.status == 204 || r.status == 304)
                    return complete();
                // Chunked framing wins over a Content-Length; with neither, the body runs until
                // the connection closes.
                if (m_chunked) {
                    m_stage = Stage::ChunkSize;
                } else if (m_length >= 0) {
                    if (m_length > LightHttpClient::kMaxBodyBytes)
                        return fail();
                    m_remaining = m_length;
                    m_stage = Stage::Body;
                } else {
                    m_closeAfter = true;
                    m_stage = Stage::ToClose;
                }
                break;
            }
            case Stage::Body: {
                const qsizetype avail = m_in.size() - m_pos;
                if (avail < m_remaining)
                    return;
                if (r.body.isEmpty())
                    r.body = m_in.sliced(m_pos, m_remaining);
                else
                    r.body.append(QByteArrayView(m_in).sliced(m_pos, m_remaining));
                m_pos += m_remaining;
                m_remaining = 0;
                return complete();
            }
            // The bytes stay in m_in; onClosed takes them as the body when the connection ends.
            case Stage::ToClose:
                if (m_in.size() - m_pos > LightHttpClient::kMaxBodyBytes)
                    return fail();
                return;
            case Stage::ChunkSize: {
                if (!line(&l))
                    return m_tooLong ? fail() : void();
                // Text after ";" is ignored: "1a;x=y" means 26 bytes. The size is checked before
                // the data is awaited, so the joined body stays within kMaxBodyBytes.
                const qsizetype semi = l.indexOf(';');
                const qint64 size = hex(trimmed(semi >= 0 ? l.first(semi) : l));
                if (size < 0 || r.body.size() + size > LightHttpClient::kMaxBodyBytes)
                    return fail();
                m_remaining = size;
                // Trailers use the same counter as the headers, so it starts again from zero; a
                // chunk of size 0 leads to them.
                m_headBytes = 0;
                m_stage = size == 0 ? Stage::Trailers : Stage::ChunkData;
                break;
            }
            case Stage::ChunkData: {
                const qsizetype avail = m_in.size() - m_pos;
                if (avail < m_remaining)
                    return;
                r.body.append(QByteArrayView(m_in).sliced(m_pos, m_remaining));
                m_pos += m_remaining;
                m_stage = Stage::ChunkEnd;
                break;
            }
            case Stage::ChunkEnd:
                if (!line(&l))
                    return m_tooLong ? fail() : void();
                if (!l.isEmpty())
                    return fail();
                m_stage = Stage::ChunkSize;
                break;
            case Stage::Trailers:
                if (!line(&l))
                    return m_tooLong ? fail() : void();
                m_headBytes += l.size() + 2;
                if (m_headBytes > LightHttpClient::kMaxHeadBytes)
                    return fail();
                if (l.isEmpty())
                    return complete();
                break;
            }
        }
    }

    void complete()
    {
        auto p = m_current;
        // Bytes past the reply were never asked for.
        const bool extra = m_pos < m_in.size();
        // The connection is freed before the request is finished: connectionIdle may start the
        // next request on it at once, which needs m_current empty and the reader reset. "p" keeps
        // the finished request meanwhile.
        m_current.reset();
        p->conn = nullptr;
        resetReader();
        if (m_closeAfter || extra) {
            // Marked dead before closing, so the disconnected signal finds nothing to do.
            m_dead = true;
            m_socket->disconnectFromHost();
            m_client->connectionGone(this);
        } else {
            m_client->connectionIdle(this);
        }
        m_client->finish(p);
    }

    LightHttpClient *m_client;
    LightHttpClient::Target m_target;
    QTcpSocket *m_socket = nullptr;
    std::shared_ptr<LightPending> m_current;
    QByteArray m_in;
    qsizetype m_pos = 0;
    Stage m_stage = Stage::Status;
    // -1 while no Content-Length has come, which differs from a length of 0.
    qint64 m_length = -1;
    qint64 m_remaining = 0;
    qsizetype m_headBytes = 0;
    bool m_chunked = false;
    bool m_closeAfter = false;
    bool m_gotBytes = false;
    bool m_tooLong = false;
    bool m_connected = false;
    bool m_dead = false;
};

bool LightHttpClient::Pending::await_ready() const noexcept
{
    // Ready at once without a request, or when the result is in and no resume is pending. A
    // finished request still queued does suspend, and resumeReady then finds its handle.
    return !m_p || (m_p->done && !m_p->waiter && !m_p->queued);
}

void LightHttpClient::Pending::await_suspend(std::coroutine_handle<> h) noexcept
{
    m_p->waiter = h;
}

LightHttpClient::Result LightHttpClient::Pending::take()
{
    // Moves the result out of the shared state, so take it once; with no request it is a default
    // Result.
    Result out;
    if (m_p)
        out = std::move(m_p->result);
    return out;
}

LightHttpClient::LightHttpClient(QObject *parent) : QObject(parent) {}

LightHttpClient::~LightHttpClient()
{
    // Waiters are resumed while the client is still whole; clearing the flag afterwards stops a
    // resumeReady loop further up the stack.
    cancelAll();
    *m_alive = false;
}

LightHttpClient::Pending LightHttpClient::start(const Target &target, const QByteArray &request, int limitMs,
                                                const QObject *owner, bool owned)
{
    auto p = std::make_shared<LightPending>();
    Pending handle;
    handle.m_p = p;
    p->target = target;
    p->request = request;
    // An owner was expected but is already gone: done at once with no resume queued, so awaiting
    // it does not suspend.
    if (owned && !owner) {
        p->result.cancelled = true;
        p->done = true;
        return handle;
    }
    m_live.append(p);
    // The limit runs from here, so it covers the wait for a connection, connecting and a resend; 0
    // or less means no limit.
    if (limitMs > 0) {
        p->timerId = startTimer(limitMs);
        m_timers.insert(p->timerId, p);
    }
    if (owner) {
        // Queued: the owner is half destroyed when it says so.
        std::weak_ptr<LightPending> weak = p;
        p->ownerWatch = connect(owner, &QObject::destroyed, this, [this, weak] {
            auto q = weak.lock();
            if (!q || q->done)
                return;
            q->result.cancelled = true;
            if (q->conn)
                q->conn->abortNow();
            m_waiting.removeAll(q);
            finish(q);
        }, Qt::QueuedConnection);
    }
    dispatch(p);
    return handle;
}

// Takes an idle connection to the same target, else waits when kMaxConnections already serve that
// target, else opens a new one. Connections to other targets do not count toward the limit.
void LightHttpClient::dispatch(const PendingPtr &p)
{
    int count = 0;
    for (LightConnection *c : std::as_const(m_conns)) {
        if (c->target() != p->target)
            continue;
        if (c->idle()) {
            c->start(p);
            return;
        }
        ++count;
    }
    if (count >= kMaxConnections) {
        m_waiting.append(p);
        return;
    }
    // The service moved: connections to the old address are of no more use.
    for (LightConnection *c : QList<LightConnection *>(m_conns))
        if (c->target() != p->target && c->idle())
            c->abortNow();
    auto *c = new LightConnection(this, p->target);
    ++m_opened;
    m_conns.append(c);
    c->start(p);
}

void LightHttpClient::connectionIdle(LightConnection *c)
{
    for (qsizetype i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting.at(i)->target == c->target()) {
            PendingPtr p = m_waiting.takeAt(i);
            c->start(p);
            return;
        }
    }
}

void LightHttpClient::connectionGone(LightConnection *c)
{
    m_conns.removeAll(c);
    // Deleted later, because this is called from the connection's own methods, which are still
    // running.
    c->deleteLater();
    // One connection gone frees one place, so one waiting request is dispatched.
    startWaiting(c->target());
}

void LightHttpClient::startWaiting(const Target &target)
{
    for (qsizetype i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting.at(i)->target == target) {
            PendingPtr p = m_waiting.takeAt(i);
            dispatch(p);
            return;
        }
    }
}

void LightHttpClient::finish(const PendingPtr &p)
{
    if (p->done)
        return;
    p->done = true;
    m_live.removeOne(p);
    if (p->timerId) {
        killTimer(p->timerId);
        m_timers.remove(p->timerId);
        p->timerId = 0;
    }
    if (p->ownerWatch)
        disconnect(p->ownerWatch);
    p->conn = nullptr;
    p->queued = true;
    m_ready.append(p);
    // Resumed on a later turn: the awaiting code may end this client or
    // start the next request, which must not happen inside a socket's signal.
    if (!m_resumeQueued) {
        // One queued call serves the requests that finish before it runs.
        m_resumeQueued = true;
        QMetaObject::invokeMethod(this, [this] { resumeReady(); }, Qt::QueuedConnection);
    }
}

void LightHttpClient::resumeReady()
{
    m_resumeQueued = false;
    // The copy outlives the client: a resumed coroutine may delete it, and the flag is tested
    // before m_ready is touched again.
    auto alive = m_alive;
    while (*alive && !m_ready.isEmpty()) {
        PendingPtr p = m_ready.takeFirst();
        p->queued = false;
        if (auto h = std::exchange(p->waiter, {}))
            h.resume();
    }
}

void LightHttpClient::timerEvent(QTimerEvent *event)
{
    const PendingPtr p = m_timers.take(event->timerId());
    // Qt timers repeat, so it is killed to fire once.
    killTimer(event->timerId());
    if (!p)
        return;
    p->timerId = 0;
    p->result.timedOut = true;
    if (p->conn)
        p->conn->abortNow();
    m_waiting.removeAll(p);
    finish(p);
}

void LightHttpClient::dropIdle()
{
    // Loops over a copy, because abortNow takes the connection out of m_conns.
    for (LightConnection *c : QList<LightConnection *>(m_conns))
        if (c->idle())
            c->abortNow();
}

void LightHttpClient::cancelAll()
{
    // Emptied first, since an aborted connection would otherwise start a waiting request.
    m_waiting.clear();
    for (LightConnection *c : QList<LightConnection *>(m_conns))
        c->abortNow();
    // Only unfinished requests are marked cancelled; those already in m_ready keep their result.
    for (const PendingPtr &p : QList<PendingPtr>(m_live)) {
        p->result.cancelled = true;
        finish(p);
    }
    // Resumed here rather than on a later turn. The list is taken over first, so a coroutine that
    // calls back into the client does not disturb the loop.
    QList<PendingPtr> ready = std::exchange(m_ready, {});
    for (const PendingPtr &p : ready)
        if (p->queued = false; auto h = std::exchange(p->waiter, {}))
            h.resume();
}
