#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QTimer;

// Whether the service answers a poller, for what a person reading its lists
// is told. A failure without a reply (no connection, a time-out) or with a
// 5xx (the service, or a proxy in front of it, failing) puts the service out
// of reach at once; so does a request that has waited `stallAfter` without
// an answer. The next answer brings it back: a good reply, and a refusal
// too, since the service gave it.
class ServiceReach : public QObject {
    Q_OBJECT
public:
    explicit ServiceReach(std::chrono::milliseconds stallAfter, QObject *parent = nullptr);

    bool unreachable() const { return m_unreachable; }
    std::chrono::milliseconds stallAfter() const;
    void setStallAfter(std::chrono::milliseconds stallAfter);

    // A request of the poller went out; it is timed unless one already is.
    void started();
    // The service answered.
    void answered();
    // A request failed: `status` is the reply's status, none without a reply.
    void failed(std::optional<int> status);
    // Nothing is known any more (the poller stopped).
    void reset();

    // What a view of the poller's data shows while the service is out of reach.
    static QString connectingText() { return QStringLiteral("Connecting\u2026"); }

    // Whether a failure with this status (none: no reply) is an outage.
    static bool isOutage(std::optional<int> status) { return !status || *status >= 500; }

Q_SIGNALS:
    void changed(bool unreachable);

private:
    void set(bool unreachable);

    QTimer *m_stall;
    bool m_unreachable = false;
};
