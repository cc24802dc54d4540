#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <optional>

class NotificationService;

// The background side of the inbox: the poll, which builds its own requests
// from the token the API client mirrors and the configured service address,
// reads what the UI shows from the client's presence (through its
// notification service) and keeps its cursors in the preferences.
// Class-level operations only; failures never reach the caller except where
// stated.
class BackgroundInbox {
public:
    // Forgets the known conversations and the call cursor, so the next poll
    // only seeds. False when the store could not be changed.
    static bool clearKnown();

    // How long each of the two requests of a poll may take.
    struct Limits {
        int callPollMs = 8000;
        int messagePollMs = 10000;
    };

    // One poll of call signals and then of conversations. With notify false
    // it keeps state but raises no message notification. Never throws.
    static QCoro::Task<void> pollAndNotify(NotificationService &notes, bool notify, Limits limits);
    static QCoro::Task<void> pollAndNotify(NotificationService &notes, bool notify)
    {
        return pollAndNotify(notes, notify, Limits());
    }

    // The stored call-signal cursor: an int as it is, another number cut to
    // an int, anything else 0.
    static qint64 storedCallCursor();
    // Whether a raw offer was created from 30 s ahead to 45 s ago of now.
    static bool offerIsFresh(const QJsonObject &signal, const QDateTime &now);
    static bool offerIsFresh(const QJsonObject &signal);
    // The notification text of a conversation's latest message.
    static QString preview(const QString &type, const QString &body);

    static constexpr qint64 kFirstHeadsUpId = 3000;

private:
    // The service outlives every poll it starts.
    static QCoro::Task<void> pollCalls(NotificationService *notes, QString base, QString token, int limitMs,
                                       quint64 generation);
    static QCoro::Task<void> pollMessages(NotificationService *notes, QString base, QString token, bool notify,
                                          int limitMs, quint64 generation);
    static QCoro::Task<void> showHeadsUp(NotificationService *notes, QString title, QString text);
    static QCoro::Task<void> showClosedIncomingCall(NotificationService *notes, bool video);
};
