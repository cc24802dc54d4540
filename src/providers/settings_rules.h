#pragma once

#include "models/user.h"
#include "services/translation/translate_service.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The texts and checks of the settings page, apart from its widgets so that
// tests can drive them without a window. A missing user counts as one with
// every flag off.
namespace SettingsRules {

// "Mar 5, 2026": English month, day without a leading zero, in local time.
QString fmtExpire(const QDateTime &date);

// "Premium expires Mar 5, 2026" under the header; none unless premium is
// active and has an expiry.
std::optional<QString> premiumExpiryLine(const std::optional<User> &user,
                                         const QDateTime &now = QDateTime::currentDateTimeUtc());
// The number under the header: the mobile, else the phone; empty for none.
QString headerPhone(const std::optional<User> &user);

QString privacySummary(const std::optional<User> &user);
QString autoTranslateSummary(bool autoTranslate, const TranslateLang &lang);
QString languageSummary(bool autoTranslate, const TranslateLang &lang);
QString walletSummary(const std::optional<User> &user, const QDateTime &now = QDateTime::currentDateTimeUtc());

// Whether the user's photo and username rows are offered.
bool hasPhoto(const std::optional<User> &user);
bool hasUsername(const std::optional<User> &user);
// The profile link, "https://" + web host + "/" + username, and the row's
// subtitle without the scheme.
QString profileLink(const User &user);
QString profileLinkSubtitle(const User &user);

// The account dialog's username field starts with the user's username, and
// is empty when there is none (a display name is no username).
QString initialUsername(const User &user);
// The username Save sends: the trimmed text when it is one (letters, digits
// and "_", at most 15), none otherwise, so the stored one stays.
std::optional<QString> usernameToSend(const QString &typed);
inline constexpr int kUsernameMaxLength = 15;

// The chat-lock PIN sheet's check of its three trimmed texts, in order;
// empty when they pass.
QString pinSheetError(bool hasChatLockPin, const QString &currentPin, const QString &newPin, const QString &confirmPin);
inline constexpr int kPinMinDigits = 4;
inline constexpr int kPinMaxDigits = 6;

} // namespace SettingsRules
