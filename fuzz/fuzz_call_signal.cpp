// One call signal as the poll and the pending offer carry it. Besides
// crashes it checks that the written form reads back to the same signal.

#include "fuzz_entry.h"

#include "models/call_signal.h"
#include "utils/json_read.h"

namespace {
const QDateTime kNow(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);

void exercise(const QJsonObject &o)
{
    (void)CallOffer::isRestartPayload(o);
    try {
        const CallSignal s = CallSignal::fromJson(o);
        (void)s.sdp();
        (void)s.candidate();
        (void)CallOffer::isRestart(s);
        (void)CallOffer::isFresh(s, kNow);
        const QJsonObject written = s.toJson();
        Fuzz::require(CallSignal::fromJson(written).toJson() == written);
    } catch (const JsonRead::FormatError &) {
    }
}
} // namespace

FUZZ_EACH_JSON_OBJECT(Fuzz::noSetUp, exercise)
