#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

// The fields of a user, in declared order. Build one directly (designated
// initialisers) for users the client makes itself.
struct UserData {
    qint64 id = 0;
    QString name = QStringLiteral("User");
    QString email{};
    std::optional<QString> username{};
    std::optional<QString> phone{};
    std::optional<QString> countryCode{};
    std::optional<QString> countryName{};
    std::optional<QString> mobile{};
    std::optional<QString> avatarUrl{};
    bool hasChatLockPin = false;
    bool hideEmail = false;   // the user's own privacy setting
    bool hidePhone = false;   // the user's own privacy setting
    bool emailHidden = false; // the service withheld this user's e-mail
    bool phoneHidden = false; // the service withheld this user's number
    bool isOnline = false;
    std::optional<QDateTime> lastSeenAt{};
    std::optional<qint64> updatedAtMs{}; // avatar cache-buster, never written
    bool isPremium = false;
    qint64 starsBalance = 0;
    double accountBalance = 0.0;
    std::optional<QDateTime> premiumExpiresAt{};

    bool operator==(const UserData &) const = default;
};

// Fields copyWith may replace; an unset member keeps the field.
struct UserChanges {
    std::optional<QString> avatarUrl{};
    std::optional<bool> isOnline{};
    std::optional<QDateTime> lastSeenAt{};
    std::optional<qint64> updatedAtMs{};
};

// The fields the service sends for the signed-in user and seldom for
// others, held apart so a list of peers does not carry their room.
struct UserExtras {
    std::optional<QString> phone{};
    std::optional<QString> countryCode{};
    std::optional<QString> countryName{};
    std::optional<QString> mobile{};
    qint64 starsBalance = 0;
    double accountBalance = 0.0;
    std::optional<QDateTime> premiumExpiresAt{};

    bool operator==(const UserExtras &) const = default;
};

// An account as the service reports it. Immutable.
class User {
public:
    static constexpr int kOnlineWindowSeconds = 75;

    User() : d(empty()) {}
    explicit User(UserData data);

    // Reads the service's JSON; never fails. `now` decides the premium
    // expiry rule of "is_premium".
    static User fromJson(const QJsonObject &json, const QDateTime &now = QDateTime::currentDateTimeUtc());
    QJsonObject toJson() const;
    User copyWith(const UserChanges &changes) const;

    // The fields as one value, built on each call.
    UserData data() const;
    qint64 id() const { return d->id; }
    const QString &name() const { return d->name; }
    const QString &email() const { return d->email; }
    const std::optional<QString> &username() const { return d->username; }
    const std::optional<QString> &phone() const { return extras().phone; }
    const std::optional<QString> &countryCode() const { return extras().countryCode; }
    const std::optional<QString> &countryName() const { return extras().countryName; }
    const std::optional<QString> &mobile() const { return extras().mobile; }
    const std::optional<QString> &avatarUrl() const { return d->avatarUrl; }
    bool hasChatLockPin() const { return d->hasChatLockPin; }
    bool hideEmail() const { return d->hideEmail; }
    bool hidePhone() const { return d->hidePhone; }
    bool emailHidden() const { return d->emailHidden; }
    bool phoneHidden() const { return d->phoneHidden; }
    bool isOnline() const { return d->isOnline; }
    const std::optional<QDateTime> &lastSeenAt() const { return d->lastSeenAt; }
    const std::optional<qint64> &updatedAtMs() const { return d->updatedAtMs; }
    bool isPremium() const { return d->isPremium; }
    qint64 starsBalance() const { return extras().starsBalance; }
    double accountBalance() const { return extras().accountBalance; }
    const std::optional<QDateTime> &premiumExpiresAt() const { return extras().premiumExpiresAt; }

    // The trimmed username when not empty, else the name.
    QString displayName() const;
    bool premiumActive(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // A set last-seen time overrides the online flag: online while it is
    // fewer than 75 whole seconds old (or in the future).
    bool effectiveOnline(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    QString resolvedAvatarUrl() const;
    // "@name · +CC number", or "Mobile hidden" in place of a withheld number.
    QString subtitleLine() const;

    bool operator==(const User &other) const { return d == other.d || *d == *other.d; }

private:
    struct Held {
        qint64 id = 0;
        QString name{};
        QString email{};
        std::optional<QString> username{};
        std::optional<QString> avatarUrl{};
        bool hasChatLockPin = false;
        bool hideEmail = false;
        bool hidePhone = false;
        bool emailHidden = false;
        bool phoneHidden = false;
        bool isOnline = false;
        bool isPremium = false;
        std::optional<QDateTime> lastSeenAt{};
        std::optional<qint64> updatedAtMs{};
        std::shared_ptr<const UserExtras> extras{}; // null when every extra is unset

        bool operator==(const Held &other) const;
    };

    static const std::shared_ptr<const Held> &empty();
    const UserExtras &extras() const;

    // Shared by the copies: one member appears in every conversation of a
    // list and signs every message of a page.
    std::shared_ptr<const Held> d;
};
