#pragma once

#include "widgets/chat/message_bubble.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

class VoicePlayback;

// Pictures and videos of the painted message list, read through the media
// cache. Decoded thumbnails are kept in a small cache keyed by URL and width;
// each view (slot) remembers its current source, so a load that ends after
// its slot moved on to another source is dropped. `changed` names the row
// to repaint.
class BubbleMediaLoader : public QObject, public BubbleMediaSource {
    Q_OBJECT
public:
    explicit BubbleMediaLoader(QObject *parent = nullptr);
    ~BubbleMediaLoader() override;

    BubbleMediaState picture(const QString &slot, const QString &url, bool allowLocalFile, int cacheWidth,
                             MediaSource::Reach reach = MediaSource::Reach::service) override;
    BubbleMediaState video(const QString &slot, const QString &url, const QString &fileName,
                           std::optional<qint64> sizeBytes, bool isLocal) override;

    // Where pictures and videos come from; not owned, outlives the loader.
    // Without one every picture and video fails. Another source starts over.
    void setMediaSource(MediaSource *media);
    BubbleVoiceState voice(qint64 messageId) override;
    // The shared voice player whose state voice bubbles show; not owned.
    void setVoicePlayback(VoicePlayback *controller);
    // Some picture or video is loading without a known length (its ring turns).
    bool anyTurning() const;

    // The last state of a slot without starting anything.
    BubbleMediaState stateOf(const QString &slot) const;
    // A failed video slot starts its download again.
    void retry(const QString &slot);
    // Forgets slots and thumbnails (the list was cleared).
    void clear();

    // The row key a slot belongs to.
    static QString rowKeyOf(const QString &slot);

Q_SIGNALS:
    void changed(const QString &rowKey);
    // The voice player changed: voice rows repaint.
    void voiceChanged();

private:
    enum class Kind { picture, video };
    struct Slot {
        Kind kind = Kind::picture;
        QString url;
        int width = 0;
        QString fileName;
        std::optional<qint64> sizeBytes;
        bool allowLocal = false;
        MediaSource::Reach reach = MediaSource::Reach::service;
        quint64 generation = 0;
        QString shownKey; // thumbnail shown now; may be an older source's
        bool loading = false;
        bool failed = false;
        bool ready = false;
        qint64 received = 0;
        std::optional<qint64> total;
    };

    static QString thumbKey(const QString &url, int width);
    BubbleMediaState stateFor(const Slot &slot) const;
    void start(const QString &slotName, Slot &slot);
    QCoro::Task<void> loadPicture(QString slotName, quint64 generation, QString url, int width, bool allowLocal,
                                  MediaSource::Reach reach);
    QCoro::Task<void> loadVideo(QString slotName, quint64 generation, QString url, QString fileName,
                                std::optional<qint64> sizeBytes);
    // The file of `url` in the media cache, downloaded with its progress shown
    // in the slot when it is not there yet; throws when the download fails.
    QCoro::Task<QString> fetchCached(QString slotName, quint64 generation, QString url, QString extension,
                                     std::optional<QString> name, std::optional<qint64> sizeBytes,
                                     MediaSource::Reach reach = MediaSource::Reach::service);
    Slot *current(const QString &slotName, quint64 generation);
    MediaSource &media() const { return m_source ? *m_source : MediaSource::none(); }

    MediaSource *m_source = nullptr;
    QHash<QString, Slot> m_slots;
    QPointer<VoicePlayback> m_voice;
    QCache<QString, QImage> m_thumbs;
    quint64 m_nextGeneration = 0;
};
