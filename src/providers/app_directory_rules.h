#pragma once

#include "models/app_info.h"
#include "models/app_open_reply.h"
#include "models/premium_wallet_state.h"

#include <QString>

#include <optional>

// What the app directory shows for an entry and what opening one does,
// apart from the widgets so that tests drive them without a window.
namespace AppDirectoryRules {

inline constexpr const char *kNoWebUrl = "This app has no web URL";

// The row's second line: the monthly users, else the description, else the type.
QString subtitle(const YurnteskAppInfo &app);

// The wallet panel an action key names, or none for the settings page.
// "fund" wins over every other word, then "star", then "gift", then "premium".
std::optional<PremiumWalletPanel> walletPanelFor(const QString &actionKey);

struct Launch {
    enum class Step {
        miniApp,  // push the mini-app page with url and pinned
        wallet,   // open the wallet on panel
        settings, // push the settings page
        message,  // only show text
    };
    Step step = Step::message;
    QString url;
    bool pinned = false;
    PremiumWalletPanel panel = PremiumWalletPanel::menu;
    QString text;
};

// The branch the open reply's mode chooses for this entry.
Launch launchFor(const YurnteskAppInfo &app, const AppOpenReply &reply);

} // namespace AppDirectoryRules
