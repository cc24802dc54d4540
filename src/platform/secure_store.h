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
