#pragma once

#include "models/message.h"

#include <QAudioOutput>
#include <QDateTime>
#include <QMediaPlayer>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class MediaCacheService;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;
class QVideoWidget;
class ZoomableImage;

// What the viewer shows and saves.
struct MediaViewerOptions {
    QString url; // the resolved media URL, or a local path
    std::optional<QString> caption;
    QString senderName;
    QString timeLabel;
    bool isVideo = false;
    // A file of this media the opener already found in the media cache.
    std::optional<QString> localPath;
    QString fileName; // the cache's file name hint
    // A local path in `url` is read only for the user's own unsent message.
    bool allowLocalFile = false;
    // The message the save button saves into Downloads.
    std::optional<ChatMessage> message;
    // Where it is saved (empty: the platform's Downloads folder).
    QString downloadsFolder;
    // The app's media cache the page downloads through.
    MediaCacheService *cache = nullptr;
};

// The black full-screen page of one picture (pan and zoom) or one video
// (played, looping), with the sender and time above, a save button, and the
// caption below. Pushed on the root navigator.
class MediaViewerScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kMinScale = 1.0;
    static constexpr qreal kMaxScale = 5.0;
    // How long one player may take to load and start.
    static constexpr int kStartTimeoutMs = 15000;
    static inline const QString kVideoFailedText = QStringLiteral("Could not play video");

    explicit MediaViewerScreen(MediaViewerOptions options, QWidget *parent = nullptr);
    ~MediaViewerScreen() override;

    // The inputs for a message's viewer: "You" for one's own message, a file
    // already in the cache, the caption. None when there is nothing to show.
    static QCoro::Task<std::optional<MediaViewerOptions>> optionsFor(MediaCacheService &cache, ChatMessage message,
                                                                     qint64 myUserId, QString chatTitle);

    // "today at 14:05", "yesterday at 09:00" or "3/7/2026 at 18:30".
    static QString timeSubtitle(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());
    // mm:ss of whole seconds, clamped to 0 .. one day.
    static QString formatPosition(qint64 ms);

    const MediaViewerOptions &options() const { return m_options; }
    bool isLoading() const { return m_loading; }
    bool isVideoReady() const { return m_videoReady; }
    bool isVideoFailed() const { return m_videoFailed; }
    const std::optional<QString> &resolvedPath() const { return m_resolvedPath; }
    ZoomableImage *zoomable() const { return m_zoom; }
    QMediaPlayer *player() const { return m_player; }
    QLabel *failureLabel() const { return m_failureLabel; }
    QPushButton *saveButton() const { return m_save; }

    // The resolution again, then the player ("Retry").
    void retry();
    // Saves the message's media into Downloads and says so in a snack bar.
    QCoro::Task<void> save();
    void togglePlay();

Q_SIGNALS:
    void changed();

protected:
    // Esc closes the page, as the back button does.
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<void> bootstrap(quint64 generation);
    QCoro::Task<void> initVideo(quint64 generation);
    QCoro::Task<bool> startPlayer(quint64 generation, QUrl source);
    void disposePlayer();
    void closePage();
    void showImage();
    void showVideoState();
    void syncControls();
    bool mayReadLocal(const QString &url) const;

    MediaViewerOptions m_options;
    quint64 m_generation = 0;
    bool m_loading = true;
    bool m_videoReady = false;
    bool m_videoFailed = false;
    std::optional<QString> m_resolvedPath;

    QStackedWidget *m_pages;
    QWidget *m_spinnerPage;
    QWidget *m_imagePage;
    QWidget *m_videoPage;
    QWidget *m_failurePage;
    QLabel *m_failureLabel;
    QPushButton *m_save;
    ZoomableImage *m_zoom = nullptr;

    QPointer<QMediaPlayer> m_player;
    QPointer<QAudioOutput> m_audio;
    QVideoWidget *m_video;
    QToolButton *m_playButton;
    QSlider *m_slider;
    QLabel *m_timeLabel;
};
