#include "net/http_transport.h"

#include "utils/logging.h"

#include <QIODevice>
#include <QSocketNotifier>

// The calls go through pointers, so libcurl's own option type checks (a
// macro over the function name) stay out.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// libcurl and the libraries it pulls in (TLS, LDAP, SSH, IDN: about twenty)
// are mapped with the first request, not at start before the first window.
struct CurlLib {
    bool ok = false;
    CURLcode (*global_init)(long) = nullptr;
    CURLM *(*multi_init)() = nullptr;
    CURLMcode (*multi_setopt)(CURLM *, CURLMoption, ...) = nullptr;
    CURLMcode (*multi_socket_action)(CURLM *, curl_socket_t, int, int *) = nullptr;
    CURLMsg *(*multi_info_read)(CURLM *, int *) = nullptr;
    CURLMcode (*multi_add_handle)(CURLM *, CURL *) = nullptr;
    CURLMcode (*multi_remove_handle)(CURLM *, CURL *) = nullptr;
    CURL *(*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...) = nullptr;
    void (*easy_reset)(CURL *) = nullptr;
    void (*easy_cleanup)(CURL *) = nullptr;
    const char *(*easy_strerror)(CURLcode) = nullptr;
    curl_slist *(*slist_append)(curl_slist *, const char *) = nullptr;
    void (*slist_free_all)(curl_slist *) = nullptr;
};

template <typename F>
bool resolve(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    return *out != nullptr;
}

CurlLib loadCurl()
{
    CurlLib c;
    void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        qCWarning(lcNet) << "libcurl could not be loaded:" << dlerror();
        return c;
    }
    c.ok = resolve(h, "curl_global_init", &c.global_init) && resolve(h, "curl_multi_init", &c.multi_init)
           && resolve(h, "curl_multi_setopt", &c.multi_setopt)
           && resolve(h, "curl_multi_socket_action", &c.multi_socket_action)
           && resolve(h, "curl_multi_info_read", &c.multi_info_read)
           && resolve(h, "curl_multi_add_handle", &c.multi_add_handle)
           && resolve(h, "curl_multi_remove_handle", &c.multi_remove_handle)
           && resolve(h, "curl_easy_init", &c.easy_init) && resolve(h, "curl_easy_setopt", &c.easy_setopt)
           && resolve(h, "curl_easy_getinfo", &c.easy_getinfo) && resolve(h, "curl_easy_reset", &c.easy_reset)
           && resolve(h, "curl_easy_cleanup", &c.easy_cleanup) && resolve(h, "curl_easy_strerror", &c.easy_strerror)
           && resolve(h, "curl_slist_append", &c.slist_append) && resolve(h, "curl_slist_free_all", &c.slist_free_all);
    if (!c.ok)
        qCWarning(lcNet) << "libcurl lacks a function this client uses";
    return c;
}

const CurlLib &lib()
{
    static const CurlLib c = loadCurl();
    return c;
}

// The far end closed or reset the connection during the TLS handshake: a
// dropped connection like any other, not a refused secure connection.
bool droppedInHandshake(const char *curlError)
{
    const QByteArray text = QByteArray(curlError).toLower();
    return text.contains("reset by peer") || text.contains("ssl_error_syscall") || text.contains("unexpected eof")
           || text.contains("broken pipe");
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Moves a single-shot timer earlier, never later: one that fires early
// finds nothing due and is set again.
void fireNoLaterThan(QTimer &timer, qint64 &armedDue, qint64 due)
{
    if (timer.isActive() && armedDue <= due)
        return;
    armedDue = due;
    timer.start(int(std::max<qint64>(0, due - nowMs())));
}

} // namespace

struct HttpTransfer {
    HttpTransport::Request req;
    HttpTransport::Result result;
    HttpTransport::Head head;
    bool headKnown = false;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    qint64 bodyPos = 0;
    bool bodyTaken = false;
    qint64 bodyWritten = 0; // the most body bytes written to a connection
    bool crossOrigin = false;
    bool badHead = false;
    char curlError[CURL_ERROR_SIZE] = {};
    qint64 headBytes = 0;
    QByteArray length; // the Content-Length of the reply being read
    QByteArray etag;   // of the reply being read
    bool tooBig = false;
    bool done = false;
    bool queued = false;
    std::coroutine_handle<> waiter;
    // The limits, as due times (ms of the steady clock; 0: none). The
    // reply stall runs from the reply's head on.
    HttpTransport *transport = nullptr;
    qint64 phaseDue = 0;
    qint64 lastByte = 0;
    qint64 lastReplyByte = 0;
    bool replyWatched = false;
    const QObject *ownerKey = nullptr;

    qint64 due() const
    {
        qint64 out = phaseDue;
        const auto earlier = [&out](qint64 d) {
            if (out == 0 || d < out)
                out = d;
        };
        if (req.stallMs > 0)
            earlier(lastByte + req.stallMs);
        if (replyWatched)
            earlier(lastReplyByte + req.replyStallMs);
        return out;
    }
    void noteByte(qint64 now)
    {
        lastByte = now;
        if (req.stallMs > 0)
            transport->armGuard(now + req.stallMs);
    }
    void watchReply(qint64 now)
    {
        if (req.replyStallMs <= 0)
            return;
        replyWatched = true;
        lastReplyByte = now;
        transport->armGuard(now + req.replyStallMs);
    }
    void startTail(qint64 now)
    {
        phaseDue = now + req.tailMs;
        transport->armGuard(phaseDue);
    }
};

namespace {

using TransferPtr = std::shared_ptr<HttpTransfer>;

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
           && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
                  == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

void noteHead(HttpTransfer *t)
{
    if (t->headKnown)
        return;
    t->headKnown = true;
    long status = 0;
    lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->head.status = int(status);
    char *type = nullptr;
    if (lib().easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        t->head.contentType = QByteArray(type);
    curl_off_t length = -1;
    if (lib().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        t->head.length = qint64(length);
}

size_t onWrite(char *data, size_t, size_t n, void *p)
{
    auto *t = static_cast<HttpTransfer *>(p);
    t->result.replied = true;
    const qint64 now = nowMs();
    t->noteByte(now);
    t->watchReply(now);
    if (t->req.onData) {
        noteHead(t);
        if (!t->req.onData(t->head, data, qsizetype(n))) {
            t->result.stopped = true;
            return 0;
        }
        return n;
    }
    if (t->result.body.isEmpty()) {
        if (t->req.spare && t->result.body.capacity() == 0)
            t->result.body = HttpTransport::instance().takeSpare();
        // One allocation for a reply that says its length.
        curl_off_t length = -1;
        if (lib().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0
            && length <= HttpTransport::kMaxBodyBytes)
            t->result.body.reserve(qsizetype(length));
    }
    if (t->result.body.size() + qint64(n) > HttpTransport::kMaxBodyBytes) {
        t->tooBig = true;
        return 0;
    }
    t->result.body.append(data, qsizetype(n));
    return n;
}

size_t onHeader(char *data, size_t, size_t n, void *p)
{
    auto *t = static_cast<HttpTransfer *>(p);
    const qint64 now = nowMs();
    if (!t->result.replied) {
        t->result.replied = true;
        // The reply has started: from here its own limit runs.
        if (t->phaseDue != 0 && t->req.tailMs > 0)
            t->startTail(now);
    }
    t->noteByte(now);
    if (t->req.replyStallMs > 0) {
        // The end of an interim head, or of a redirect's that is followed:
        // the next request waits for its reply under the limit alone.
        long status = 0;
        const bool headEnd = n <= 2 && (data[0] == '\r' || data[0] == '\n');
        if (headEnd)
            lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (headEnd && (status < 200 || (t->req.follow && status >= 300 && status < 400)))
            t->replyWatched = false;
        else
            t->watchReply(now);
    }
    // libcurl takes the last of two Content-Lengths and heads up to 100 KB:
    // a reply that disagrees with itself about its length, or whose head is
    // huge, is not read at all.
    t->headBytes += qint64(n);
    if (t->headBytes > HttpTransport::kMaxHeadBytes) {
        t->badHead = true;
        return 0;
    }
    static constexpr char kStatus[] = "HTTP/";
    if (n >= 5 && std::memcmp(data, kStatus, 5) == 0) {
        t->length.clear(); // the next reply (after an interim one or a redirect)
        t->etag.clear();
    }
    static constexpr char kTag[] = "etag:";
    constexpr size_t kTagLen = sizeof(kTag) - 1;
    if (n > kTagLen && qstrnicmp(data, kTag, kTagLen) == 0)
        t->etag = QByteArray(data + kTagLen, qsizetype(n - kTagLen)).trimmed();
    static constexpr char kLength[] = "content-length:";
    constexpr size_t kLengthLen = sizeof(kLength) - 1;
    if (n > kLengthLen && qstrnicmp(data, kLength, kLengthLen) == 0) {
        const QByteArray value = QByteArray(data + kLengthLen, qsizetype(n - kLengthLen)).trimmed();
        if (!t->length.isEmpty() && t->length != value) {
            t->badHead = true;
            return 0;
        }
        t->length = value;
    }
    // A request that carries the token follows no redirect to another origin.
    static constexpr char kLocation[] = "location:";
    constexpr size_t kLen = sizeof(kLocation) - 1;
    if (t->req.keepOrigin && n > kLen && qstrnicmp(data, kLocation, kLen) == 0) {
        long status = 0;
        lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char *current = nullptr;
            lib().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
            const QUrl base(QString::fromUtf8(current ? current : ""));
            const QUrl target = base.resolved(QUrl(QString::fromUtf8(data + kLen, qsizetype(n - kLen)).trimmed()));
            if (!sameOrigin(target, t->req.url)) {
                t->crossOrigin = true;
                return 0;
            }
        }
    }
    return n;
}

size_t onRead(char *out, size_t size, size_t n, void *p)
{
    auto *t = static_cast<HttpTransfer *>(p);
    t->bodyTaken = true;
    t->result.sent = true;
    const qint64 max = qint64(size * n);
    if (t->req.device) {
        const qint64 got = t->req.device->read(out, max);
        return got < 0 ? CURL_READFUNC_ABORT : size_t(got);
    }
    const QByteArray &body = *t->req.body;
    const qint64 left = body.size() - t->bodyPos;
    const qint64 take = std::min(left, max);
    if (take > 0) {
        std::memcpy(out, body.constData() + t->bodyPos, size_t(take));
        t->bodyPos += take;
    }
    return size_t(take);
}

// Kept before libcurl starts a request over on a fresh connection (and
// counts from zero again): the body's bytes that left with the first try.
int onProgress(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
    auto *t = static_cast<HttpTransfer *>(p);
    t->bodyWritten = std::max<qint64>(t->bodyWritten, qint64(ulnow));
    return 0;
}

// A body is rewound only while none of it was taken: a request whose body
// went out is never sent a second time (a stored message, a purchase).
int onSeek(void *p, curl_off_t offset, int origin)
{
    auto *t = static_cast<HttpTransfer *>(p);
    if (offset == 0 && origin == SEEK_SET && !t->bodyTaken)
        return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

} // namespace

// --- the awaitable -----------------------------------------------------------

bool HttpTransport::Pending::await_ready() const noexcept
{
    return !m_t || (m_t->done && !m_t->queued);
}

void HttpTransport::Pending::await_suspend(std::coroutine_handle<> h) noexcept
{
    m_t->waiter = h;
}

HttpTransport::Result HttpTransport::Pending::take()
{
    Result out;
    if (m_t)
        out = std::move(m_t->result);
    return out;
}

// --- the transport -----------------------------------------------------------

namespace {
std::atomic<HttpTransport *> g_transport{nullptr};
}

HttpTransport &HttpTransport::instance()
{
    // Never destroyed: requests may still run while the application quits,
    // and their coroutines must be able to end.
    static HttpTransport *transport = [] {
        auto *made = new HttpTransport();
        g_transport.store(made);
        return made;
    }();
    return *transport;
}

HttpTransport *HttpTransport::made()
{
    return g_transport.load();
}

void HttpTransport::keepSpare(QByteArray bytes)
{
    if (bytes.capacity() < kSpareFromBytes || !bytes.isDetached() || bytes.capacity() <= m_spare.capacity())
        return;
    bytes.resize(0);
    m_spare = std::move(bytes);
}

HttpTransport::HttpTransport(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    if (!lib().ok)
        return;
    lib().global_init(CURL_GLOBAL_DEFAULT);
    CURLM *multi = lib().multi_init();
    m_multi = multi;
    lib().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpTransport::onSocketChange);
    lib().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    lib().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpTransport::onTimerChange);
    lib().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    lib().multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    lib().multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxTotalConnections);
    lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxTotalConnections);
    connect(&m_timer, &QTimer::timeout, this, &HttpTransport::onCurlTimer);
    m_guard.setSingleShot(true);
    connect(&m_guard, &QTimer::timeout, this, &HttpTransport::checkDeadlines);
}

HttpTransport::~HttpTransport() = default;

int HttpTransport::onTimerChange(void *, long ms, void *self)
{
    auto *t = static_cast<HttpTransport *>(self);
    // Asked for several times a request, mostly later than before: the
    // timer is left to fire early rather than set again each time.
    if (ms < 0) {
        t->m_curlDue.reset();
        return 0;
    }
    const qint64 due = nowMs() + std::min<long>(ms, 24L * 3600 * 1000);
    t->m_curlDue = due;
    if (ms == 0 && t->m_inCurl) {
        // Run again as soon as libcurl has returned, without a turn of
        // the event loop in between.
        t->m_runNow = true;
        return 0;
    }
    t->armCurlTimer(due);
    return 0;
}

void HttpTransport::armCurlTimer(qint64 due)
{
    fireNoLaterThan(m_timer, m_timerDue, due);
}

void HttpTransport::onCurlTimer()
{
    if (!m_curlDue)
        return;
    const qint64 now = nowMs();
    if (*m_curlDue > now) {
        armCurlTimer(*m_curlDue);
        return;
    }
    drive(CURL_SOCKET_TIMEOUT, 0);
}

int HttpTransport::onOpenSocket(void *self, int purpose, void *address)
{
    auto *t = static_cast<HttpTransport *>(self);
    const auto *a = static_cast<const curl_sockaddr *>(address);
    const int fd = ::socket(a->family, a->socktype, a->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN)
        t->m_connections.insert(fd);
    return fd;
}

int HttpTransport::onCloseSocket(void *self, int fd)
{
    auto *t = static_cast<HttpTransport *>(self);
    // Nothing may watch the number once it is closed: the next socket to
    // get it would be read by a notifier that was never meant for it.
    const auto w = t->m_watches.find(fd);
    if (w != t->m_watches.end()) {
        if (w->read)
            w->read->setEnabled(false);
        if (w->write)
            w->write->setEnabled(false);
        w->parked = false;
    }
    t->m_connections.remove(fd);
    return ::close(fd);
}

int HttpTransport::onSocketChange(void *, int fd, int what, void *self, void *)
{
    auto *t = static_cast<HttpTransport *>(self);
    Watch &w = t->m_watches[fd];
    if (what == CURL_POLL_REMOVE) {
        // Kept, disabled, for the next socket with this number; a
        // connection's read notifier stays on until it closes.
        w.parked = w.read && w.read->isEnabled() && t->m_connections.contains(fd);
        if (w.read && !w.parked)
            w.read->setEnabled(false);
        if (w.write)
            w.write->setEnabled(false);
        return 0;
    }
    w.parked = false;
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !w.read) {
        w.read = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, t);
        connect(w.read, &QSocketNotifier::activated, t, [t, fd] { t->onReadable(fd); });
    }
    if (wantWrite && !w.write) {
        w.write = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, t);
        connect(w.write, &QSocketNotifier::activated, t, [t, fd] { t->drive(fd, CURL_CSELECT_OUT); });
    }
    if (w.read && w.read->isEnabled() != wantRead)
        w.read->setEnabled(wantRead);
    if (w.write && w.write->isEnabled() != wantWrite)
        w.write->setEnabled(wantWrite);
    return 0;
}

void HttpTransport::onReadable(int fd)
{
    Watch &w = m_watches[fd];
    if (w.parked) {
        // An idle connection that says something is being closed by the
        // service; libcurl finds that out when it next picks it.
        w.parked = false;
        if (w.read)
            w.read->setEnabled(false);
        return;
    }
    drive(fd, CURL_CSELECT_IN);
}

void HttpTransport::drive(int fd, int events)
{
    int running = 0;
    m_inCurl = true;
    // A few rounds at most: what libcurl wants done at once is done before
    // the event loop turns, but never as a loop of its own.
    for (int round = 0; round < 4; ++round) {
        m_runNow = false;
        lib().multi_socket_action(static_cast<CURLM *>(m_multi), curl_socket_t(fd), events, &running);
        if (!m_runNow)
            break;
        fd = CURL_SOCKET_TIMEOUT;
        events = 0;
    }
    m_inCurl = false;
    if (std::exchange(m_runNow, false))
        armCurlTimer(nowMs());
    collectDone();
}

void *HttpTransport::takeEasy()
{
    if (!m_multi)
        return nullptr;
    if (!m_spareEasy.isEmpty())
        return m_spareEasy.takeLast();
    return lib().easy_init();
}

HttpTransport::Pending HttpTransport::start(const Request &request)
{
    auto t = std::make_shared<HttpTransfer>();
    t->req = request;
    Pending pending;
    pending.m_t = t;
    CURL *e = static_cast<CURL *>(takeEasy());
    t->easy = e;
    if (!e) {
        t->result.error = QNetworkReply::UnknownNetworkError;
        t->done = true;
        return pending;
    }
    const QByteArray url = request.url.toEncoded();
    const bool https = request.url.scheme() == QLatin1String("https");
    lib().easy_setopt(e, CURLOPT_URL, url.constData());
    lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Nothing follows a redirect from https to http.
    lib().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow ? 1L : 0L);
    lib().easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    lib().easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (request.limitMs > 0 && request.tailMs <= 0)
        lib().easy_setopt(e, CURLOPT_TIMEOUT_MS, long(request.limitMs));
    if (request.fresh)
        lib().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (!m_caFile.isEmpty())
        lib().easy_setopt(e, CURLOPT_CAINFO, m_caFile.constData());
    lib().easy_setopt(e, CURLOPT_PRIVATE, t.get());
    t->curlError[0] = 0;
    lib().easy_setopt(e, CURLOPT_ERRORBUFFER, t->curlError);
    lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    lib().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    lib().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    lib().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpTransport::onOpenSocket);
    lib().easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    lib().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpTransport::onCloseSocket);
    lib().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (!request.onData)
        lib().easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kMaxBodyBytes));
    else
        lib().easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);

    const bool hasBody = request.body.has_value() || request.device;
    if (hasBody) {
        const qint64 size = request.device ? request.deviceSize : request.body->size();
        lib().easy_setopt(e, CURLOPT_POST, 1L);
        lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
        lib().easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
        lib().easy_setopt(e, CURLOPT_READDATA, t.get());
        lib().easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
        lib().easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        lib().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
        lib().easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        lib().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        if (request.device)
            lib().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    } else if (request.verb == "POST") {
        // A POST without a body: an empty one, read once like any other.
        t->req.body = QByteArray();
        lib().easy_setopt(e, CURLOPT_POST, 1L);
        lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        lib().easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
        lib().easy_setopt(e, CURLOPT_READDATA, t.get());
        lib().easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
        lib().easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    }
    if (request.verb != "GET" && request.verb != "POST")
        lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.verb.constData());

    for (const QByteArray &h : request.headers)
        t->headers = lib().slist_append(t->headers, h.constData());
    // No "Expect: 100-continue" pause before a large body.
    if (hasBody)
        t->headers = lib().slist_append(t->headers, "Expect:");
    lib().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    const qint64 now = nowMs();
    t->transport = this;
    t->lastByte = now;
    if (request.tailMs > 0 && request.limitMs > 0) {
        t->phaseDue = now + request.limitMs;
        armGuard(t->phaseDue);
    }
    // The reply stall starts with the reply's first header line, not here:
    // a service that takes its time to answer is waited for up to the
    // request's limit.
    if (request.stallMs > 0)
        armGuard(now + request.stallMs);
    if (const QObject *owner = request.owner.data()) {
        t->ownerKey = owner;
        watchOwner(owner);
    }

    // Sent on the next turn of the event loop (libcurl asks for its timer
    // at once), so a request cancelled in the turn that started it never
    // leaves.
    m_running.insert(e, t);
    if (lib().multi_add_handle(static_cast<CURLM *>(m_multi), e) != CURLM_OK) {
        m_running.remove(e);
        finish(t, CURLE_FAILED_INIT, false);
    }
    return pending;
}

void HttpTransport::collectDone()
{
    CURLM *multi = static_cast<CURLM *>(m_multi);
    int left = 0;
    while (CURLMsg *msg = lib().multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        const TransferPtr t = m_running.value(msg->easy_handle);
        if (t)
            finish(t, int(msg->data.result), true);
    }
    // Resumed once curl is out of the way: the awaiting code may start the
    // next request or end others.
    const QList<TransferPtr> ready = std::exchange(m_resumeNow, {});
    for (const TransferPtr &t : ready) {
        if (auto h = std::exchange(t->waiter, {}))
            h.resume();
    }
}

void HttpTransport::finish(const TransferPtr &t, int code, bool resumeNow)
{
    if (t->done)
        return;
    CURL *e = t->easy;
    Result &r = t->result;
    bool dropped = false;
    if (e) {
        noteHead(t.get());
        long requestSize = 0;
        lib().easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestSize);
        long headerSize = 0;
        lib().easy_getinfo(e, CURLINFO_HEADER_SIZE, &headerSize);
        long connects = 0;
        lib().easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
        r.sent = r.sent || requestSize > 0 || headerSize > 0;
        // Body bytes counted as written to the connection, not as read from us.
        curl_off_t uploaded = 0;
        lib().easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        const qint64 bodySize = t->req.device ? t->req.deviceSize : (t->req.body ? t->req.body->size() : 0);
        const qint64 written = std::max<qint64>(t->bodyWritten, qint64(uploaded));
        r.wholeSent = (r.sent && written >= bodySize) || headerSize > 0;
        dropped = code == CURLE_SSL_CONNECT_ERROR && droppedInHandshake(t->curlError);
        r.closedEarly =
            headerSize == 0 && !r.replied
            && (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || dropped);
        r.replied = r.replied || headerSize > 0;
        r.connects = int(connects);
        r.status = t->head.status;
        r.contentType = t->head.contentType;
        r.etag = t->etag;
        m_running.remove(e);
        lib().multi_remove_handle(static_cast<CURLM *>(m_multi), e);
        lib().easy_reset(e);
        if (m_spareEasy.size() < 16)
            m_spareEasy.append(e);
        else
            lib().easy_cleanup(e);
        t->easy = nullptr;
    }
    if (t->headers) {
        lib().slist_free_all(t->headers);
        t->headers = nullptr;
    }
    r.curlCode = code;
    if (!r.cancelled && !r.timedOut) {
        if (code == CURLE_OPERATION_TIMEDOUT)
            r.timedOut = true;
        else if (t->crossOrigin)
            r.error = QNetworkReply::InsecureRedirectError;
        else if (t->tooBig || t->badHead)
            r.error = QNetworkReply::UnknownContentError;
        else if (dropped)
            r.error = QNetworkReply::RemoteHostClosedError;
        else if (code != CURLE_OK && !r.stopped)
            r.error = kindOf(code);
    }
    t->done = true;
    if (resumeNow) {
        m_resumeNow.append(t);
        return;
    }
    t->queued = true;
    m_ready.append(t);
    if (!m_resumeQueued) {
        m_resumeQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { resumeQueued(); }, Qt::QueuedConnection);
    }
}

void HttpTransport::abort(const TransferPtr &t, bool timedOut)
{
    if (t->done)
        return;
    if (m_inCurl) {
        // From inside one of libcurl's callbacks (a download's progress):
        // the handle may only go once libcurl has returned.
        std::weak_ptr<HttpTransfer> weak = t;
        QMetaObject::invokeMethod(
            this,
            [this, weak, timedOut] {
                if (TransferPtr p = weak.lock())
                    abort(p, timedOut);
            },
            Qt::QueuedConnection);
        return;
    }
    if (timedOut)
        t->result.timedOut = true;
    finish(t, timedOut ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK, false);
}

void HttpTransport::watchOwner(const QObject *owner)
{
    // One watch per owner, however many requests it sends: a poll every
    // 80 ms would otherwise connect and disconnect each time.
    if (m_owners.contains(owner))
        return;
    m_owners.insert(owner);
    connect(owner, &QObject::destroyed, this, [this, owner] { ownerGone(owner); });
}

void HttpTransport::ownerGone(const QObject *owner)
{
    m_owners.remove(owner);
    QList<std::weak_ptr<HttpTransfer>> hit;
    for (const TransferPtr &t : std::as_const(m_running)) {
        if (t->ownerKey == owner) {
            t->ownerKey = nullptr;
            hit.append(t);
        }
    }
    if (hit.isEmpty())
        return;
    // On the next turn: the owner is half destroyed when it says so.
    QMetaObject::invokeMethod(
        this,
        [this, hit] {
            for (const std::weak_ptr<HttpTransfer> &weak : hit) {
                if (TransferPtr p = weak.lock()) {
                    if (p->done)
                        continue;
                    p->result.cancelled = true;
                    abort(p, false);
                }
            }
        },
        Qt::QueuedConnection);
}

void HttpTransport::armGuard(qint64 due)
{
    fireNoLaterThan(m_guard, m_guardDue, due);
}

void HttpTransport::checkDeadlines()
{
    const qint64 now = nowMs();
    QList<TransferPtr> late;
    qint64 next = 0;
    for (const TransferPtr &t : std::as_const(m_running)) {
        const qint64 due = t->due();
        if (due == 0)
            continue;
        if (due <= now)
            late.append(t);
        else if (next == 0 || due < next)
            next = due;
    }
    if (next != 0)
        armGuard(next);
    for (const TransferPtr &t : std::as_const(late))
        abort(t, true);
}

void HttpTransport::resumeQueued()
{
    m_resumeQueued = false;
    const QList<TransferPtr> ready = std::exchange(m_ready, {});
    for (const TransferPtr &t : ready) {
        t->queued = false;
        if (auto h = std::exchange(t->waiter, {}))
            h.resume();
    }
}

void HttpTransport::cancel(const Pending &pending)
{
    if (!pending.m_t || pending.m_t->done)
        return;
    pending.m_t->result.cancelled = true;
    abort(pending.m_t, false);
}

void HttpTransport::cancelGroup(const void *group)
{
    QList<TransferPtr> hit;
    for (const TransferPtr &t : std::as_const(m_running))
        if (t->req.group == group)
            hit.append(t);
    for (const TransferPtr &t : hit) {
        t->result.cancelled = true;
        abort(t, false);
    }
}

QNetworkReply::NetworkError HttpTransport::kindOf(int curlCode)
{
    switch (CURLcode(curlCode)) {
    case CURLE_OK: return QNetworkReply::NoError;
    case CURLE_COULDNT_CONNECT: return QNetworkReply::ConnectionRefusedError;
    case CURLE_COULDNT_RESOLVE_HOST: return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY: return QNetworkReply::ProxyNotFoundError;
    case CURLE_OPERATION_TIMEDOUT: return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return QNetworkReply::SslHandshakeFailedError;
    case CURLE_TOO_MANY_REDIRECTS: return QNetworkReply::TooManyRedirectsError;
    case CURLE_ABORTED_BY_CALLBACK: return QNetworkReply::OperationCanceledError;
    default:
        // Closed, reset, cut short or not HTTP at all.
        return QNetworkReply::RemoteHostClosedError;
    }
}
