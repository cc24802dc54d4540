#pragma once

#include "services/request_scope.h"

#include <QDateTime>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class AuthProvider;
class InAppBrowser;
class InAppBrowserFrame;

// A card checkout in the embedded browser. It pops with true once the
// payment is confirmed, with false when cancelled or closed. A return
// address proves a payment only on the service's own origin and, where an
// intent exists, once the service reports that intent paid.
class BillingCheckoutScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPoll{5000};
    using Clock = std::function<QDateTime()>;

    BillingCheckoutScreen(AuthProvider *auth, QString title, QString url, std::optional<qint64> intentId,
                          qint64 expiresIn, QWidget *parent = nullptr);
    ~BillingCheckoutScreen() override;

    // Seconds of polling: expiresIn clamped to 60..3600.
    static qint64 pollWindowSeconds(qint64 expiresIn);

    // Tests shorten the poll and drive the clock; set before the first tick.
    void setPollInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Every URL the browser reports.
    QCoro::Task<void> onUrl(QUrl url);
    void closeUnpaid();
    void reload();

    bool finished() const { return m_finished; }
    bool loading() const;
    bool pollRunning() const { return m_polling; }
    InAppBrowser *browser() const;
    InAppBrowserFrame *frame() const { return m_frame; }

Q_SIGNALS:
    void done(bool paid);

private:
    QCoro::Task<void> pollIntent(qint64 intentId);
    QCoro::Task<void> finish(bool paid);
    QCoro::Task<std::optional<QJsonObject>> askStatus(qint64 intentId);
    // The status polls; they end when the page goes.
    RequestScope m_requests;

    QPointer<AuthProvider> m_auth;
    QString m_title;
    QUrl m_url;
    std::optional<qint64> m_intentId;
    qint64 m_expiresIn;
    std::chrono::milliseconds m_interval = kPoll;
    Clock m_clock;
    bool m_finished = false;
    bool m_polling = false;
    InAppBrowserFrame *m_frame = nullptr;
};
