#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <coroutine>
#include <memory>

class LightConnection;
struct LightPending;

// GETs over our own kept-alive HTTP/1.1 connections: a poll costs a write, a
// read and a small parse instead of QtNetwork's per-request objects and its
// thread hop. Requests go one after another on a connection (no pipelining),
// at most kMaxConnections per host; more wait their turn. A connection that
// closes before any byte of the reply came back is given the request once
// more on a fresh one (a GET is safe to resend). https goes over QSslSocket
// with its normal certificate checks.
class LightHttpClient : public QObject {
public:
    struct Target {
        bool https = false;
        QString host;
        quint16 port = 0;
        bool operator==(const Target &) const = default;
    };
    struct Result {
        int status = 0;
        QByteArray contentType;
        QByteArray location;
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        bool sent = false;
        bool timedOut = false;
        bool cancelled = false;
    };

    static constexpr int kMaxConnections = 2;
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

    explicit LightHttpClient(QObject *parent = nullptr);
    ~LightHttpClient() override;

    // A request under way; co_await it (a named local), then take() its result.
    class Pending {
    public:
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h) noexcept;
        void await_resume() const noexcept {}
        Result take();

    private:
        friend class LightHttpClient;
        std::shared_ptr<LightPending> m_p;
    };

    // request: the whole request head, blank line included. limitMs bounds
    // the whole exchange (0: none). An owner that goes ends the request: its
    // connection is closed and the result says cancelled. Not a coroutine:
    // GCC 12 destroys arguments of a co_awaited call twice.
    Pending start(const Target &target, const QByteArray &request, int limitMs, const QObject *owner, bool owned);

    // Closes the connections that wait for a request (before a retry).
    void dropIdle();
    // Ends every request at once as cancelled (the owner of this client is going).
    void cancelAll();

    int connectionsOpened() const { return m_opened; }
    int openConnections() const { return int(m_conns.size()); }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class LightConnection;
    using PendingPtr = std::shared_ptr<LightPending>;

    void dispatch(const PendingPtr &p);
    void finish(const PendingPtr &p);
    void resumeReady();
    void connectionIdle(LightConnection *c);
    void connectionGone(LightConnection *c);
    void startWaiting(const Target &target);

    QList<LightConnection *> m_conns;
    QList<PendingPtr> m_waiting;
    QList<PendingPtr> m_ready;
    QList<PendingPtr> m_live; // started, not finished
    QHash<int, PendingPtr> m_timers;
    bool m_resumeQueued = false;
    int m_opened = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
