// The app directory: the list of entries and the reply of opening one, as
// the directory screen reads and acts on them.

#include "fuzz_entry.h"

#include "models/app_info.h"
#include "models/app_open_reply.h"
#include "providers/app_directory_rules.h"
#include "utils/json_read.h"

namespace {
void exercise(const QJsonObject &o)
{
    const QList<YurnteskAppInfo> apps =
        JsonRead::objectList<YurnteskAppInfo>(o.value(QStringLiteral("apps")), &YurnteskAppInfo::fromJson, true);
    const AppOpenReply reply = AppOpenReply::fromJson(o);
    for (const YurnteskAppInfo &app : apps) {
        (void)AppDirectoryRules::subtitle(app);
        if (app.actionKey)
            (void)AppDirectoryRules::walletPanelFor(*app.actionKey);
        (void)AppDirectoryRules::launchFor(app, reply);
    }
    try {
        const YurnteskAppInfo app = YurnteskAppInfo::fromJson(o);
        (void)AppDirectoryRules::subtitle(app);
        (void)AppDirectoryRules::launchFor(app, reply);
    } catch (const JsonRead::FormatError &) {
    }
}
} // namespace

FUZZ_EACH_JSON_OBJECT(Fuzz::noSetUp, exercise)
