// One page of a conversation's messages, read whole as a first fetch and as
// an incremental update.

#include "fuzz_entry.h"

#include "platform/errors.h"
#include "chat/chat_service.h"

namespace {
void exercise(const QJsonObject &o)
{
    for (const bool incremental : {false, true}) {
        try {
            const MessagesResult page = MessagesResult::fromJson(o, incremental);
            Fuzz::require(page.incremental == incremental);
            for (const ChatMessage &m : page.messages) {
                (void)m.listKey();
                (void)m.mediaUrl();
                (void)m.displayFileName();
            }
            for (const qint64 id : page.deletedIds)
                Fuzz::require(id > 0);
            for (const ReadReceiptMarker &marker : page.readReceipts)
                Fuzz::require(marker.userId() > 0 && marker.lastReadMessageId() > 0);
        } catch (const TypeError &) {
        }
    }
}
} // namespace

FUZZ_EACH_JSON_OBJECT(Fuzz::useFixedService, exercise)
