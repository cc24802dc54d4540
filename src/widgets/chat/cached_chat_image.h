#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class ChatMessage;
class MediaSource;
class ProgressRing;
class QLabel;

// A picture drawn into the whole widget with a fit: contain
// (Qt::KeepAspectRatio, centred) or cover (Qt::KeepAspectRatioByExpanding,
// clipped). It scales with the widget, so a zoom view can simply resize it.
class FittedImageView : public QWidget {
    Q_OBJECT
public:
    FittedImageView(QImage image, Qt::AspectRatioMode fit, QWidget *parent = nullptr);
    // The picture at `path`, decoded no wider than cacheWidth; null when it is
    // missing or no picture.
    static QImage decode(const QString &path, std::optional<int> cacheWidth = std::nullopt);
    const QImage &image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    Qt::AspectRatioMode m_fit;
};

// The download ring of media: spins without a value, else fills an arc.
class MediaProgressRing : public QWidget {
    Q_OBJECT
public:
    MediaProgressRing(int size, QColor color, QWidget *parent = nullptr);
    // 0..1, or none for a ring turning without a value.
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    std::optional<double> m_value;
    ProgressRing *m_spinner;
};

// The picture of an image message, read through the media cache so that it
// is fetched once and then drawn from disk, with a progress ring while it
// downloads.
class CachedChatImage : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString url; // a media URL, or a local path ("/..." or "file://...")
        std::optional<QString> fileName;
        Qt::AspectRatioMode fit = Qt::KeepAspectRatioByExpanding;
        std::optional<int> width;
        std::optional<int> height;
        std::optional<int> cacheWidth;
        // Builds the view shown when the picture can't be had.
        std::function<QWidget *(QWidget *parent)> errorView;
        std::optional<QColor> progressColor; // the theme's primary when none
        QString extension = QStringLiteral(".jpg");
        // Local paths are read only for the user's own unsent messages; any
        // other local path is refused without touching the disk.
        bool allowLocalFile = false;
        // Where the picture comes from; not owned, outlives the view. Without
        // one every picture fails (the error view).
        MediaSource *media = nullptr;
    };

    explicit CachedChatImage(Options options, QWidget *parent = nullptr);

    // Whether a message's attachment may be shown from a local file: only
    // the user's own messages that the service has not confirmed yet.
    static bool mayShowLocalFile(const ChatMessage &message);

    // Another source: resolved afresh; the shown picture stays until the new
    // one is there (and when it fails). A late result of an older source is
    // dropped.
    void setSource(QString url, std::optional<QString> fileName, bool allowLocalFile = false);

    const std::optional<QString> &file() const { return m_file; }
    bool isLoading() const { return m_loading; }
    bool hasError() const { return m_error; }
    qint64 received() const { return m_received; }
    std::optional<qint64> total() const { return m_total; }
    // What is shown now (for tests): the picture, the ring or the error view.
    enum class Shown { Picture, Progress, Error };
    Shown shown() const { return m_shown; }
    MediaProgressRing *progressRing() const { return m_ring; }

    QSize sizeHint() const override;

Q_SIGNALS:
    // The state changed (progress, picture, error).
    void changed();

private:
    QCoro::Task<void> resolve(quint64 generation, bool foundSync);
    void render();
    void clearContent();
    MediaSource &media() const;

    Options m_options;
    quint64 m_generation = 0;
    std::optional<QString> m_file;
    bool m_loading = true;
    bool m_error = false;
    qint64 m_received = 0;
    std::optional<qint64> m_total;

    Shown m_shown = Shown::Progress;
    QPointer<QWidget> m_content;
    MediaProgressRing *m_ring = nullptr;
    QString m_renderedFile;
};
