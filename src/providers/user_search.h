#pragma once

#include "models/user.h"
#include "services/request_scope.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <optional>

class ChatUsers;

// The service's user search behind a search field: each change restarts a
// 350 ms pause, after which the text is searched when it has two characters
// or more. A reply only lands while its text is still the field's text, so
// an answer for earlier typing never replaces the current rows.
class UserSearch : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 350;

    explicit UserSearch(ChatUsers *users, QObject *parent = nullptr);

    void setDebounceMs(int ms) { m_debounce.setInterval(ms); }

    // Every change of the field.
    void setQuery(const QString &text);
    // One search of the text now (Retry); shorter texts clear the results.
    QCoro::Task<void> search(QString query);

    const QString &query() const { return m_query; }
    bool searchMode() const;
    const QList<User> &results() const { return m_results; }
    bool searching() const { return m_searching; }
    const std::optional<QString> &error() const { return m_error; }
    void clearError() { m_error.reset(); }

Q_SIGNALS:
    // Something shown changed; also when the pause ended (filters follow).
    void changed();

private:
    QPointer<ChatUsers> m_users;
    // Its loads; they end when it goes.
    RequestScope m_requests;
    QTimer m_debounce;
    QString m_query;
    QList<User> m_results;
    bool m_searching = false;
    std::optional<QString> m_error;
};
