/*
 * Turns per-slot requests for pictures and videos into state a chat bubble can draw, and reads
 * voice playback state from a shared controller. A paint-side call to picture() or video()
 * compares the request with the slot's stored one and, on a difference, goes through start() into
 * a coroutine that fetches the file through the media source. Results are written back into the
 * slot and announced with changed(), after which the view asks again. Each load carries a
 * generation number, and a result whose number no longer matches its slot is dropped. Decoded
 * thumbnails live in a cost-limited cache apart from the slots.
 */
#include "widgets/chat/bubble_media.h"

#include "ports/media_source.h"
#include "ports/voice_playback.h"
#include "widgets/chat/cached_chat_image.h"

#include <QFileInfo>
#include <QPointer>

namespace {
// Thumbnail cache budget, in KiB (a 440 x 360 picture is about 620 KiB).
constexpr int kThumbBudgetKiB = 48 * 1024;
const QString kPictureExtension = QStringLiteral(".jpg");
const QString kVideoExtension = QStringLiteral(".mp4");
} // namespace

BubbleMediaLoader::BubbleMediaLoader(QObject *parent) : QObject(parent), m_thumbs(kThumbBudgetKiB) {}

BubbleMediaLoader::~BubbleMediaLoader() = default;

// A different source empties all slots and thumbnails; setting the same pointer again keeps them.
// Loads still running against the old source then find no slot to write to.
void BubbleMediaLoader::setMediaSource(MediaSource *media)
{
    if (m_source == media)
        return;
    m_source = media;
    clear();
}

void BubbleMediaLoader::setVoicePlayback(VoicePlayback *controller)
{
    if (m_voice == controller)
        return;
    // Without this the previous controller would go on triggering voiceChanged() here after being
    // replaced.
    if (m_voice)
        disconnect(m_voice, nullptr, this, nullptr);
    m_voice = controller;
    if (m_voice)
        connect(m_voice, &VoicePlayback::changed, this, &BubbleMediaLoader::voiceChanged);
    // Emitted for a null controller too, so views reread voice() and fall back to the default
    // state.
    Q_EMIT voiceChanged();
}

BubbleVoiceState BubbleMediaLoader::voice(qint64 messageId)
{
    BubbleVoiceState st;
    if (!m_voice)
        return st;
    // Only the controller's current message can be playing, while position and duration are asked
    // for by id and so also cover paused or unplayed messages.
    st.playing = m_voice->isPlaying() && m_voice->currentMessageId() == messageId;
    st.positionMs = m_voice->positionFor(messageId).count();
    const auto total = m_voice->durationFor(messageId);
    if (total)
        st.durationMs = total->count();
    // An unknown or zero duration leaves progress at its default and avoids dividing by zero. With
    // 15000 of 60000 played the result is 0.25; a position past the end is clamped to 1.0.
    if (total && total->count() > 0)
        st.progress = std::clamp(double(m_voice->positionFor(messageId).count()) / double(total->count()), 0.0, 1.0);
    return st;
}

// True while some load has no usable total, so its progress can't be shown as a fraction. A
// reported total of 0 counts as unknown.
bool BubbleMediaLoader::anyTurning() const
{
    for (const Slot &slot : m_slots) {
        if (slot.loading && !(slot.total && *slot.total > 0))
            return true;
    }
    return false;
}

// Cuts at the last '#', so "42#1" gives "42" and "a#b#2" gives "a#b"; a name without '#' is its
// own row key.
QString BubbleMediaLoader::rowKeyOf(const QString &slot)
{
    const qsizetype hash = slot.lastIndexOf(QLatin1Char('#'));
    return hash < 0 ? slot : slot.left(hash);
}

// The width is part of the key because the same URL decoded at two widths gives two different
// images, such as "440|url" and "220|url".
QString BubbleMediaLoader::thumbKey(const QString &url, int width)
{
    return QString::number(width) + QLatin1Char('|') + url;
}

BubbleMediaState BubbleMediaLoader::stateFor(const Slot &slot) const
{
    BubbleMediaState st;
    // The cache may have evicted the thumbnail, in which case the image stays null. The QImage
    // copy shares its pixels, so the returned state outlives a later eviction.
    if (!slot.shownKey.isEmpty()) {
        if (const QImage *image = m_thumbs.object(slot.shownKey))
            st.image = *image;
    }
    st.loading = slot.loading;
    st.failed = slot.failed;
    st.ready = slot.ready;
    st.received = slot.received;
    st.total = slot.total;
    return st;
}

BubbleMediaState BubbleMediaLoader::stateOf(const QString &slot) const
{
    const auto it = m_slots.constFind(slot);
    return it == m_slots.constEnd() ? BubbleMediaState{} : stateFor(*it);
}

// Every load must pass through here after a suspension: the slot may have been removed or
// restarted meanwhile, so a pointer taken earlier can't be relied on.
BubbleMediaLoader::Slot *BubbleMediaLoader::current(const QString &slotName, quint64 generation)
{
    const auto it = m_slots.find(slotName);
    if (it == m_slots.end() || it->generation != generation)
        return nullptr;
    return &*it;
}

// Cheap to call repeatedly: an unchanged request only reads the slot. A failed slot stays failed
// until retry() or a changed argument, so a broken URL isn't fetched on each call.
BubbleMediaState BubbleMediaLoader::picture(const QString &slotName, const QString &url, bool allowLocalFile,
                                            int cacheWidth, MediaSource::Reach reach)
{
    Slot &slot = m_slots[slotName];
    // Generation 0 marks a slot that was never started, which catches a new slot whose defaults
    // happen to equal the request.
    if (slot.kind != Kind::picture || slot.generation == 0 || slot.url != url || slot.width != cacheWidth
        || slot.allowLocal != allowLocalFile || slot.reach != reach) {
        slot.kind = Kind::picture;
        slot.url = url;
        slot.width = cacheWidth;
        slot.allowLocal = allowLocalFile;
        slot.reach = reach;
        const QString key = thumbKey(url, cacheWidth);
        if (m_thumbs.contains(key)) {
            // Decoded before: drawn at once, nothing to load.
            slot.generation = ++m_nextGeneration;
            slot.shownKey = key;
            slot.loading = false;
            slot.failed = false;
        } else {
            start(slotName, slot);
        }
    } else if (!slot.loading && !slot.failed && !m_thumbs.contains(slot.shownKey)) {
        // The thumbnail fell out of the cache: decode it again.
        start(slotName, slot);
    }
    return stateFor(slot);
}

// A changed size alone doesn't restart the download; only kind, URL and file name identify the
// request.
BubbleMediaState BubbleMediaLoader::video(const QString &slotName, const QString &url, const QString &fileName,
                                          std::optional<qint64> sizeBytes, bool isLocal)
{
    Slot &slot = m_slots[slotName];
    if (slot.kind != Kind::video || slot.generation == 0 || slot.url != url || slot.fileName != fileName) {
        slot.kind = Kind::video;
        slot.url = url;
        slot.fileName = fileName;
        slot.sizeBytes = sizeBytes;
        slot.allowLocal = isLocal;
        if (isLocal) {
            // Local files need no load, so any non-empty URL is ready at once. The new generation
            // makes a download still running for this slot stale.
            slot.generation = ++m_nextGeneration;
            slot.ready = !url.isEmpty();
            slot.failed = false;
            slot.loading = false;
        } else {
            start(slotName, slot);
        }
    }
    return stateFor(slot);
}

void BubbleMediaLoader::retry(const QString &slotName)
{
    const auto it = m_slots.find(slotName);
    if (it == m_slots.end() || !it->failed)
        return;
    start(slotName, *it);
    Q_EMIT changed(rowKeyOf(slotName));
}

// The generation counter isn't reset, so a load begun before clearing can't match a slot recreated
// under the same name.
void BubbleMediaLoader::clear()
{
    m_slots.clear();
    m_thumbs.clear();
}

// Leaves shownKey alone, so an earlier picture stays visible while loading as long as it is
// cached. QCoro tasks run at once up to their first suspension, so a load may already be finished
// when this returns.
void BubbleMediaLoader::start(const QString &slotName, Slot &slot)
{
    slot.generation = ++m_nextGeneration;
    slot.loading = true;
    slot.failed = false;
    slot.ready = false;
    slot.received = 0;
    // A video's announced size gives a total before the first progress report; a picture begins
    // with none.
    slot.total = slot.kind == Kind::video ? slot.sizeBytes : std::nullopt;
    if (slot.kind == Kind::picture)
        loadPicture(slotName, slot.generation, slot.url, slot.width, slot.allowLocal, slot.reach);
    else
        loadVideo(slotName, slot.generation, slot.url, slot.fileName, slot.sizeBytes);
}

// Parameters are taken by value because the coroutine can outlive the caller's strings and the
// slot they came from.
QCoro::Task<void> BubbleMediaLoader::loadPicture(QString slotName, quint64 generation, QString url, int width,
                                                 bool allowLocal, MediaSource::Reach reach)
{
    QPointer<BubbleMediaLoader> self(this);
    const QString source = url.trimmed();
    std::optional<QString> file;
    bool failed = source.isEmpty();
    if (!failed && MediaSource::isLocalPath(source)) {
        // Only our own unsent messages may name a file on this machine.
        const QString path = MediaSource::localFileOf(source);
        if (allowLocal && QFileInfo(path).isFile())
            file = path;
        else
            failed = true;
    }
    if (!failed && !file) {
        MediaSource &cache = media();
        // A hit here avoids suspending, so the image is decoded before picture() returns and no
        // loading state is shown.
        file = cache.peekCachedSync(source, kPictureExtension);
        if (!file) {
            try {
                const std::optional<QString> noName;
                const std::optional<qint64> noSize;
                auto task = fetchCached(slotName, generation, source, kPictureExtension, noName, noSize, reach);
                const QString got = co_await std::move(task);
                // The loader may have been destroyed during the wait, so this check comes before
                // any member is touched, in the catch branch as well.
                if (!self)
                    co_return;
                file = got;
            } catch (...) {
                if (!self)
                    co_return;
                failed = true;
            }
        }
    }
    Slot *slot = current(slotName, generation);
    if (!slot)
        co_return; // the view moved on to another source
    QImage image;
    if (!failed && file)
        image = FittedImageView::decode(*file, width);
    // Rejected paths, failed fetches and undecodable files all end here with a null image.
    if (image.isNull()) {
        slot->loading = false;
        slot->failed = true;
    } else {
        const QString key = thumbKey(url, width);
        // Cost is in KiB to match the budget: 440 x 360 at 4 bytes per pixel is 633600 bytes, or
        // 618. The minimum of 1 keeps tiny images from counting as free.
        const int cost = std::max(1, int(image.sizeInBytes() / 1024));
        m_thumbs.insert(key, new QImage(std::move(image)), cost);
        slot->shownKey = key;
        slot->loading = false;
        slot->failed = false;
    }
    Q_EMIT changed(rowKeyOf(slotName));
}

QCoro::Task<QString> BubbleMediaLoader::fetchCached(QString slotName, quint64 generation, QString url,
                                                    QString extension, std::optional<QString> name,
                                                    std::optional<qint64> sizeBytes, MediaSource::Reach reach)
{
    QPointer<BubbleMediaLoader> self(this);
    MediaSource &cache = media();
    const std::optional<QString> found = co_await cache.peekCached(url, extension, name);
    // When the loader is gone this may return an empty string, which callers never use because
    // they test their own pointer first.
    if (found || !self)
        co_return found.value_or(QString());
    MediaSource::Progress onProgress = [self, slotName, generation, sizeBytes](qint64 received,
                                                                               std::optional<qint64> total) {
        // Progress can arrive after the loader is destroyed or the slot restarted; both cases are
        // ignored.
        if (!self)
            return;
        Slot *slot = self->current(slotName, generation);
        if (!slot)
            return;
        slot->received = received;
        slot->total = total ? total : sizeBytes;
        Q_EMIT self->changed(rowKeyOf(slotName));
    };
    auto task = cache.ensureCached(url, extension, name, onProgress, reach);
    const QString got = co_await std::move(task);
    co_return got;
}

QCoro::Task<void> BubbleMediaLoader::loadVideo(QString slotName, quint64 generation, QString url, QString fileName,
                                               std::optional<qint64> sizeBytes)
{
    QPointer<BubbleMediaLoader> self(this);
    bool ok = false;
    // An empty URL or a local path skips the fetch and is reported as failed.
    if (!url.isEmpty() && !MediaSource::isLocalPath(url)) {
        const std::optional<QString> name = fileName.isEmpty() ? std::nullopt : std::optional<QString>(fileName);
        try {
            auto task = fetchCached(slotName, generation, url, kVideoExtension, name, sizeBytes);
            const QString got = co_await std::move(task);
            if (!self)
                co_return;
            ok = !got.isEmpty();
        } catch (...) {
            if (!self)
                co_return;
            ok = false;
        }
    }
    Slot *slot = current(slotName, generation);
    if (!slot)
        co_return;
    slot->loading = false;
    slot->ready = ok;
    slot->failed = !ok;
    if (ok) {
        // Progress figures are cleared on success, while a failure keeps the last ones.
        slot->received = 0;
        slot->total = std::nullopt;
    }
    Q_EMIT changed(rowKeyOf(slotName));
}
