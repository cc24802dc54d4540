#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class ChatMessage;
class MediaProgressRing;
class QLabel;
class QPushButton;

// The tile of a video message in a bubble. It doesn't play: it brings the
// file into the media cache with a progress ring, then shows a play badge;
// a tap opens the viewer, which plays it.
class ChatVideoContent : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 240;
    static constexpr int kHeight = 180;

    struct Options {
        QString url; // media URL, resolved or raw
        QString fileName;
        // The user's own unsent video: shown from its local file, no download.
        bool isLocal = false;
        std::optional<qint64> sizeBytes;
        std::optional<double> progress; // 0..1 while uploading
        std::function<void()> onOpen;
    };

    explicit ChatVideoContent(Options options, QWidget *parent = nullptr);

    // The tile's inputs for a message. Only a message the service has not
    // confirmed yet counts as local.
    static Options optionsFor(const ChatMessage &message, std::function<void()> onOpen = {});

    // A new URL or upload progress runs the lookup again.
    void setUrl(QString url);
    void setProgress(std::optional<double> progress);

    bool isReady() const { return m_ready; }
    bool isFailed() const { return m_failed; }
    qint64 received() const { return m_received; }
    std::optional<qint64> total() const { return m_total; }
    // The byte chip under the ring; empty when there is none.
    QString byteLabel() const;
    MediaProgressRing *progressRing() const { return m_ring; }
    QPushButton *retryButton() const { return m_retry; }
    // What a tap does: open, retry or nothing.
    void tap();

Q_SIGNALS:
    void changed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QCoro::Task<void> bootstrap(quint64 generation);
    void restart();
    void refresh();
    bool uploading() const { return m_options.progress.has_value(); }

    Options m_options;
    quint64 m_generation = 0;
    qint64 m_received = 0;
    std::optional<qint64> m_total;
    bool m_ready = false;
    bool m_failed = false;
    QImage m_poster;

    MediaProgressRing *m_ring;
    QLabel *m_chip;
    QPushButton *m_retry;
};
