#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

// What voice message widgets see of the player: one message sounds at a
// time, with positions and lengths per message id.
class VoicePlayback : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<void> toggle(qint64 messageId, QString reference, std::optional<QString> mime) = 0;
    virtual QCoro::Task<void> seek(qint64 messageId, double fraction) = 0;

    virtual std::chrono::milliseconds positionFor(qint64 messageId) const = 0;
    virtual std::optional<std::chrono::milliseconds> durationFor(qint64 messageId) const = 0;
    virtual std::optional<qint64> currentMessageId() const = 0;
    virtual bool isPlaying() const = 0;
    virtual std::optional<QString> lastError() const = 0;

Q_SIGNALS:
    // After every change of state, position or duration.
    void changed();
};
