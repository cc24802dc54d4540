// The reply of one call poll: the signals, the cursor and a pending offer.

#include "fuzz_entry.h"

#include "models/call_signal.h"
#include "utils/json_read.h"

namespace {
void exercise(const QJsonObject &o)
{
    try {
        const CallPollResult poll = CallPollResult::fromJson(o);
        const QJsonValue list = o.value(QStringLiteral("signals"));
        // Every object of the list is read, counted as skipped or passed over
        // past the candidates' cap.
        qsizetype objects = 0;
        for (const QJsonValue &v : list.toArray())
            objects += v.isObject() ? 1 : 0;
        Fuzz::require(poll.signals.size() + poll.skipped + poll.iceUnread == objects);
        for (const CallSignal &s : poll.signals) {
            (void)s.sdp();
            (void)s.candidate();
        }
        if (poll.pendingOffer)
            (void)CallOffer::isRestart(*poll.pendingOffer);
    } catch (const JsonRead::FormatError &) {
    }
}
} // namespace

FUZZ_EACH_JSON_OBJECT(Fuzz::noSetUp, exercise)
