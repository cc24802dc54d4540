// Feeds arbitrary bytes through the message, conversation and user readers.
// Besides crashes and undefined behaviour it checks that writing a record
// and reading it back is stable: a second round trip changes nothing.

#include "fuzz_entry.h"

#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"
#include "utils/json_read.h"

namespace {

// A fixed clock keeps each run of an input identical: every reader and check gets the same moment,
// so no comparison depends on when the run happens.
const QDateTime kNow(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);

void touch(const ChatMessage &m)
{
    (void)m.listKey();
    (void)m.mediaUrl();
    (void)m.isLocalAttachment();
    (void)m.displayFileName();
    (void)m.imageDisplayCaption();
    (void)m.voiceDuration();
    (void)m.hasDownloadableMedia();
    (void)m.latitude();
    (void)m.longitude();
    (void)m.isLiveLocation();
    (void)m.isImage();
    (void)m.isVideo();
    (void)m.isVoice();
    (void)m.isFile();
    (void)m.isText();
    if (m.linkPreview())
        (void)m.linkPreview()->domain();
}

void touch(const User &u)
{
    (void)u.displayName();
    (void)u.premiumActive(kNow);
    (void)u.effectiveOnline(kNow);
    (void)u.resolvedAvatarUrl();
    (void)u.subtitleLine();
}

// The two compared values have both been through toJson and fromJson. The first reading is left
// out of the comparison, since it may hold details of the raw input that writing settles into
// another form; from then on nothing may change.
template <typename T>
void checkStable(const T &first)
{
    const T back = T::fromJson(first.toJson(), kNow);
    const T again = T::fromJson(back.toJson(), kNow);
    Fuzz::require(again == back);
}

void exercise(const QJsonObject &o)
{
    // A message can be refused with FormatError, which is a normal outcome here. Catching it lets
    // the same object still go to the conversation and user readers below, which stand outside the
    // try: an exception from them ends the run as a finding.
    try {
        const ChatMessage m = ChatMessage::fromJson(o, kNow);
        touch(m);
        checkStable(m);
    } catch (const JsonRead::FormatError &) {
    }

    const Conversation c = Conversation::fromJson(o, kNow);
    (void)c.listPreview();
    (void)c.peerIsOnline(1, kNow);
    (void)c.peerLastSeen(1);
    if (c.latestMessage())
        touch(*c.latestMessage());
    for (const User &u : c.users())
        touch(u);
    checkStable(c);

    const User u = User::fromJson(o, kNow);
    touch(u);
    checkStable(u);
    (void)ReadReceiptMarker::fromJson(o).toUser();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::useFixedService();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = Fuzz::bytesOf(data, size);

    // The text readers get the whole input as one string, so input that holds no JSON object still
    // exercises them.
    const QString text = QString::fromUtf8(bytes);
    (void)JsonRead::standardDate(text);
    (void)JsonRead::messageDate(text, kNow);
    (void)JsonRead::parseDecimalInteger(text);

    Fuzz::forEachObject(bytes, exercise);
    return 0;
}
