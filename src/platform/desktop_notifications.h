#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

// Shows and removes the desktop's notifications by our own ids. Both report
// failure as false; callers treat a notification as optional and go on.
class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;

    // Shows a notification, replacing the one shown before under the same id.
    virtual QCoro::Task<bool> show(int id, QString title, QString text) = 0;
    virtual QCoro::Task<bool> cancel(int id) = 0;
};

// The freedesktop notification server on the session bus (or on the named
// bus connection). A server that does not answer within the time limit
// counts as a failure.
class FreedesktopNotifications : public DesktopNotifications {
public:
    explicit FreedesktopNotifications(int callTimeoutMs = 2000, QString connectionName = {});
    ~FreedesktopNotifications() override;

    QCoro::Task<bool> show(int id, QString title, QString text) override;
    QCoro::Task<bool> cancel(int id) override;

    // The body as the server must receive it so that it shows exactly the
    // given text: servers that read markup get it escaped.
    static QString bodyText(const QString &text, bool serverReadsMarkup);
    // The summary carries no markup for any server; control characters
    // other than line breaks are dropped.
    static QString summaryText(const QString &title);

private:
    QCoro::Task<bool> serverReadsMarkup();
    QDBusConnection bus() const;

    int m_timeoutMs;
    QString m_connectionName;
    std::optional<bool> m_readsMarkup;
    // Our ids to the ids the server handed out.
    QHash<int, uint> m_serverIds;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Records what would have been shown (tests).
class RecordingNotifications : public DesktopNotifications {
public:
    struct Shown {
        int id = 0;
        QString title;
        QString text;
    };

    QCoro::Task<bool> show(int id, QString title, QString text) override;
    QCoro::Task<bool> cancel(int id) override;

    // Every show and cancel fails and records nothing.
    void setFailing(bool failing) { m_failing = failing; }
    const QList<Shown> &shown() const { return m_shown; }
    const QList<int> &cancelled() const { return m_cancelled; }
    void clear()
    {
        m_shown.clear();
        m_cancelled.clear();
    }

private:
    bool m_failing = false;
    QList<Shown> m_shown;
    QList<int> m_cancelled;
};
