#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;
class QSocketNotifier;
struct HttpTransfer;

// Every HTTP request of the process goes through one libcurl multi handle,
// driven by Qt's event loop (a socket notifier per socket and one timer; no
// thread of ours), so there is one connection pool and one set of limits.
// A request body is read once and never rewound after its first byte was
// taken, so a request that may have reached the service is never sent again
// by the transport itself.
class HttpTransport : public QObject {
public:
    // Connections to one host at once: more than the pollers of a session
    // ever hold, so slow polls leave room for the rest.
    static constexpr long kMaxHostConnections = 8;
    static constexpr long kMaxTotalConnections = 24;
    static constexpr long kConnectTimeoutMs = 10000;
    // A reply whose head came and that then sends nothing for this long
    // ends as timed out. It never runs while the request waits for its reply
    // to start: that wait is the request's own limit.
    static constexpr int kReplyStallMs = 8000;
    // A reply head past this is not read.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    // Replies read into memory are capped; streamed ones are not.
    static constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;

    // What is known once the reply's head is in.
    struct Head {
        int status = 0;
        QByteArray contentType;
        std::optional<qint64> length;
    };

    struct Request {
        QByteArray verb = "GET";
        QUrl url;
        QList<QByteArray> headers; // "Name: value"
        std::optional<QByteArray> body;
        QIODevice *device = nullptr; // a body read from here instead, deviceSize bytes
        qint64 deviceSize = 0;
        int limitMs = 0; // until the reply starts; the whole request when tailMs is 0 (0: none)
        int tailMs = 0;  // from the reply's start to its end
        // A stall once the reply's head is in, and one from the request's
        // start on (0: none).
        int replyStallMs = kReplyStallMs;
        int stallMs = 0;
        bool fresh = false;      // on a new connection (a retry)
        bool spare = false;      // the body goes into the spare buffer (below) from its first byte
        bool follow = true;      // redirects are followed (at most five, never from https to http)
        bool keepOrigin = false; // a redirect to another origin fails (the request carries the token)
        // Streams the body here instead of into the result; false stops the
        // transfer (the result says stopped).
        std::function<bool(const Head &, const char *, qsizetype)> onData;
        QPointer<const QObject> owner; // the request is cancelled when it goes
        const void *group = nullptr;   // cancelGroup ends every request of a group
    };

    struct Result {
        int status = 0;
        QByteArray contentType;
        QByteArray etag; // the reply's entity tag, if it has one
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        bool sent = false;        // the request (or part of it) went out
        bool wholeSent = false;   // all of it went out, body included
        bool replied = false;     // a byte of the reply came back
        bool closedEarly = false; // the connection closed before any reply byte
        bool timedOut = false;
        bool cancelled = false;
        bool stopped = false; // onData said stop
        int connects = 0;     // new connections this request opened
        int curlCode = 0;
    };

    // A request under way; co_await it (a named local), then take() its result.
    class Pending {
    public:
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h) noexcept;
        void await_resume() const noexcept {}
        Result take();

    private:
        friend class HttpTransport;
        std::shared_ptr<HttpTransfer> m_t;
    };

    static HttpTransport &instance();
    // The transport when it was made, else none: what only tidies up after
    // requests (a buffer kept, requests cancelled) does not make it, and so
    // does not load libcurl.
    static HttpTransport *made();

    // Not a coroutine: GCC 12 destroys arguments of a co_awaited call twice.
    Pending start(const Request &request);
    void cancel(const Pending &pending);
    void cancelGroup(const void *group);

    // Trust anchors read from this file instead of the system's store
    // (tests); empty goes back to the system's.
    void setCaFile(const QString &path) { m_caFile = QFile::encodeName(path); }

    // The kind of failure, from libcurl's code.
    static QNetworkReply::NetworkError kindOf(int curlCode);

    // One emptied buffer of a big reply, kept for the next big one: the list
    // reloaded every second and the background poll's own read of the same
    // list take turns in the same megabytes instead of each holding theirs.
    static constexpr qint64 kSpareFromBytes = 1024 * 1024;
    // The buffer kept, emptied; none when none is kept.
    QByteArray takeSpare() { return std::exchange(m_spare, QByteArray()); }
    // Keeps `bytes`' storage, when big and not shared, in place of a smaller.
    void keepSpare(QByteArray bytes);
    void dropSpare() { m_spare = QByteArray(); }

private:
    explicit HttpTransport(QObject *parent = nullptr);
    ~HttpTransport() override;

    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        // A kept-alive connection between requests: its read notifier stays
        // on (each change of what the event loop watches wakes it once more),
        // and the first sign of life from it (the service closing it) turns
        // it off.
        bool parked = false;
    };

    static int onSocketChange(void *easy, int fd, int what, void *self, void *);
    static int onTimerChange(void *multi, long ms, void *self);
    static int onOpenSocket(void *self, int purpose, void *address);
    static int onCloseSocket(void *self, int fd);
    void onReadable(int fd);
    void drive(int fd, int events);
    void onCurlTimer();
    void armCurlTimer(qint64 due);
    void collectDone();
    void finish(const std::shared_ptr<HttpTransfer> &t, int code, bool resumeNow);
    void abort(const std::shared_ptr<HttpTransfer> &t, bool timedOut);
    void resumeQueued();
    void *takeEasy();
    void watchOwner(const QObject *owner);
    void ownerGone(const QObject *owner);
    void checkDeadlines();
    // A transfer's limit falls due then: the guard fires no later.
    void armGuard(qint64 due);
    friend struct HttpTransfer;

    void *m_multi = nullptr;
    // libcurl's one timer. It may fire before the time libcurl asked for
    // last (it is only moved earlier, never later); then it is set again.
    QTimer m_timer;
    qint64 m_timerDue = 0;
    std::optional<qint64> m_curlDue;
    bool m_runNow = false; // libcurl asked to be run again at once
    // The request limits of every running transfer, checked when the
    // earliest may have passed.
    QTimer m_guard;
    qint64 m_guardDue = 0;
    QHash<int, Watch> m_watches;
    QSet<int> m_connections;        // sockets libcurl opened for connections, until it closes them
    QSet<const QObject *> m_owners; // each watched once for its end
    QList<void *> m_spareEasy;
    QHash<void *, std::shared_ptr<HttpTransfer>> m_running;
    QList<std::shared_ptr<HttpTransfer>> m_ready;
    QList<std::shared_ptr<HttpTransfer>> m_resumeNow;
    bool m_resumeQueued = false;
    bool m_inCurl = false; // inside curl_multi_socket_action
    QByteArray m_caFile;
    QByteArray m_spare; // see keepSpare
};
