#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

// The platform's secret store for the sign-in token and its copies. Every
// operation reports failure instead of throwing; callers decide whether a
// failure matters (it never does for the token: the client then just does
// not stay signed in across starts).
class SecureStore {
public:
    enum class ReadStatus { Found, Missing, Failed };
    struct ReadResult {
        ReadStatus status = ReadStatus::Missing;
        QString value;

        bool found() const { return status == ReadStatus::Found; }
    };

    virtual ~SecureStore() = default;

    virtual QCoro::Task<ReadResult> read(QString key) = 0;
    // True when the value was stored.
    virtual QCoro::Task<bool> write(QString key, QString value) = 0;
    // True when the key is gone afterwards (also when it never existed).
    virtual QCoro::Task<bool> remove(QString key) = 0;

    // The process-wide store: the keyring unless a test installed another.
    static SecureStore &instance();
    // Tests install their own; the caller keeps ownership. nullptr restores
    // the keyring store.
    static void setInstance(SecureStore *store);
};

// The desktop keyring through QtKeychain (Secret Service on Linux). Never
// falls back to plain-text storage. A keyring that does not answer within
// the time limit counts as a failure.
class KeychainSecureStore : public SecureStore {
public:
    static constexpr const char *kServiceName = "yurntesk";
    // Logged once per process when the keyring cannot be used.
    static constexpr const char *kUnavailableText =
        "No keyring is available; you will need to sign in again next time.";

    explicit KeychainSecureStore(std::chrono::milliseconds limit = std::chrono::seconds(8));

    QCoro::Task<ReadResult> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

private:
    std::chrono::milliseconds m_limit;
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
