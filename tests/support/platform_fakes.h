#pragma once

#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "platform/location_source.h"
#include "platform/process_runner.h"
#include "platform/secure_store.h"

#include <QHash>
#include <QImage>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// Stand-ins for the platform's seams, for tests and benches; never part of
// the product.

// Holds whatever the test put in it.
class FakeClipboard : public Clipboard {
public:
    QString text() const override { return textValue; }
    QImage image() const override { return imageValue; }
    void setText(const QString &text) override { textValue = text; }

    QString textValue;
    QImage imageValue;
};

// Answers with whatever the test set.
class FakeFilePicker : public FilePicker {
public:
    QCoro::Task<std::optional<PickedFile>> pick(bool imagesOnly) override;

    std::optional<PickedFile> answer;
    std::optional<QString> failure; // thrown as AppError when set
    int calls = 0;
    bool lastImagesOnly = false;
};

class FakeLocationSource : public LocationSource {
public:
    bool servicesEnabled() override { return enabled; }
    QCoro::Task<GeoFix> currentPosition(int timeoutMs) override;

    bool enabled = true;
    std::optional<GeoFix> fix; // none: fails with `failure`
    QString failure = QStringLiteral("LOCATION_SERVICES: no position source");
    std::chrono::milliseconds delay{0}; // before the answer, as a real fix takes
    int requests = 0;
    int lastTimeoutMs = 0;
};

// Records every run and answers from a script, for tests.
class FakeProcessRunner : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
    };

    QList<Call> calls;
    // Programs findProgram knows, by name, with the path it answers.
    QHash<QString, QString> programs;
    // Decides each run's result; by default every run starts and exits 0.
    std::function<Result(const Call &call)> answer;

    QCoro::Task<Result> run(QString program, QStringList arguments, int limitMs = kDefaultLimitMs) override;
    QString findProgram(const QString &name) const override;
};

// Keeps values in memory (tests), with failures that can be switched on per
// key and operation.
class MemorySecureStore : public SecureStore {
public:
    enum Op { Read = 1, Write = 2, Remove = 4, All = 7 };

    QCoro::Task<ReadResult> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

    // Makes the given operations fail for one key (an empty key: every key).
    void setFailure(const QString &key, int ops) { m_failures[key] = ops; }
    void clearFailures() { m_failures.clear(); }
    // Every operation answers only after this long, as a real keyring does.
    void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }

    // Direct access for test set-up and checks; never fails.
    std::optional<QString> value(const QString &key) const;
    void setValue(const QString &key, const QString &value) { m_values.insert(key, value); }
    bool contains(const QString &key) const { return m_values.contains(key); }
    QStringList keys() const { return m_values.keys(); }
    void clear() { m_values.clear(); }
    // Every key an operation touched, in order, as "read:key" and the like.
    const QStringList &log() const { return m_log; }
    void clearLog() { m_log.clear(); }

private:
    bool fails(const QString &key, Op op) const;

    QHash<QString, QString> m_values;
    QHash<QString, int> m_failures;
    QStringList m_log;
    std::chrono::milliseconds m_delay{0};
};
