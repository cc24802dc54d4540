#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <QCoroTask>

class MediaSource;

// The rules behind UserAvatar, kept apart so they can be checked alone.
namespace avatar {
// "?" for a blank name; one word gives its first letter, several the first
// letters of the first and last words, upper-cased.
QString initials(const QString &name);
// The loadable picture URL without the cache-busting "t" parameter; empty
// when there is no picture or it is not an http(s) URL.
QString resolvedUrl(const QString &avatarUrl);
// Origin and path of the resolved URL (so every query parameter is ignored),
// or "avatar-<id>" when there is no picture.
QString cacheKey(const QString &resolvedUrl, qint64 id);
// Width the picture is decoded at: D x device pixel ratio, within 48..512.
int decodeWidth(qreal radius, qreal devicePixelRatio);
} // namespace avatar

// Removes an avatar from the memory cache and from `media`'s files after the
// picture changed. Never fails.
void evictAvatarCache(MediaSource &media, const QString &avatarUrl);

// The circular picture of a user, group or channel, with coloured initials
// (or a group icon) while there is no picture, and an optional presence dot.
class UserAvatar : public QWidget {
    Q_OBJECT
public:
    explicit UserAvatar(QWidget *parent = nullptr);
    UserAvatar(const QString &name, qint64 id, const QString &avatarUrl, qreal radius = 24, QWidget *parent = nullptr);

    // Where the picture comes from; not owned, outlives the avatar. Without
    // one the avatar draws its initials.
    void setMediaSource(MediaSource *media);
    void setName(const QString &name);
    void setId(qint64 id);
    // A different URL than before clears a past load failure and tries again.
    void setAvatarUrl(const QString &avatarUrl);
    void setRadius(qreal radius);
    void setShowPresence(bool show);
    void setOnline(bool online);
    void setIsGroup(bool isGroup);

    QString name() const { return m_name; }
    qint64 id() const { return m_id; }
    QString avatarUrl() const { return m_avatarUrl; }
    qreal radius() const { return m_radius; }
    bool showPresence() const { return m_showPresence; }
    bool online() const { return m_online; }
    bool isGroup() const { return m_isGroup; }

    bool loadFailed() const { return m_loadFailed; }
    // Whether the picture (not the fallback) is drawn.
    bool showsImage() const { return !m_pixmap.isNull() && !m_loadFailed; }
    QPixmap image() const { return m_pixmap; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // The picture arrived or failed for good.
    void imageStateChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void startLoad();
    QCoro::Task<void> fetch(quint64 generation, QString url, QString memoryKey, int width);
    bool takeFile(const QString &file, const QString &memoryKey, int width);
    void failLater(quint64 generation);
    void paintFallback(QPainter &p, const QRectF &square);

    MediaSource *m_media = nullptr;
    QString m_name;
    qint64 m_id = 0;
    QString m_avatarUrl;
    qreal m_radius = 24;
    bool m_showPresence = false;
    bool m_online = false;
    bool m_isGroup = false;

    bool m_loadFailed = false;
    QPixmap m_pixmap;
    QString m_loadedKey; // memory key of m_pixmap or of the load under way
    quint64 m_generation = 0;
};
