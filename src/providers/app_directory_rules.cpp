/*
 * Free functions that turn a directory entry and the reply to opening it into plain values,
 * without keeping any state. launchFor compares the reply's mode with the known ones and fills a
 * Launch, asking walletPanelFor when the mode is an action. The entry's own URL or action key is
 * used only when the reply carries none.
 */
#include "providers/app_directory_rules.h"

namespace AppDirectoryRules {

QString subtitle(const YurnteskAppInfo &app)
{
    if (app.monthlyUsersLabel)
        return *app.monthlyUsersLabel;
    if (app.description)
        return *app.description;
    return app.type;
}

std::optional<PremiumWalletPanel> walletPanelFor(const QString &actionKey)
{
    // Lower case makes the match ignore case, and contains() finds a word anywhere in the key:
    // "GiftFund" becomes "giftfund" and gives addFund, because that test comes before the one for
    // gifts.
    const QString key = actionKey.toLower();
    if (key.contains(QLatin1String("fund")))
        return PremiumWalletPanel::addFund;
    if (key.contains(QLatin1String("star")) || key.contains(QLatin1String("gift")))
        return PremiumWalletPanel::stars;
    if (key.contains(QLatin1String("premium")))
        return PremiumWalletPanel::premium;
    return std::nullopt;
}

Launch launchFor(const YurnteskAppInfo &app, const AppOpenReply &reply)
{
    Launch launch;
    const QString &mode = reply.mode;
    if (mode == QLatin1String("webapp") || mode == QLatin1String("game")) {
        // A URL that is present but empty still counts as the reply's, so it ends in the message
        // below rather than in the entry's URL.
        const QString url = reply.url ? *reply.url : app.webAppUrl.value_or(QString());
        if (url.isEmpty()) {
            launch.text = QString::fromLatin1(kNoWebUrl);
            return launch;
        }
        launch.step = Launch::Step::miniApp;
        launch.url = url;
        // The reply can add the pin but never takes away the directory's.
        launch.pinned = reply.pinned || app.pinned;
        return launch;
    }
    if (mode == QLatin1String("bot")) {
        launch.text = QStringLiteral("Opened ") + app.name + QStringLiteral(" bot chat — check Chats");
        return launch;
    }
    if (mode == QLatin1String("action")) {
        const QString key = reply.action ? *reply.action : app.actionKey.value_or(QString());
        if (const std::optional<PremiumWalletPanel> panel = walletPanelFor(key)) {
            launch.step = Launch::Step::wallet;
            launch.panel = *panel;
        } else {
            launch.step = Launch::Step::settings;
        }
        return launch;
    }
    // A mode not handled above, the empty one included, keeps the default step and only shows this
    // text.
    launch.text = QStringLiteral("Opened ") + app.name;
    return launch;
}

} // namespace AppDirectoryRules
