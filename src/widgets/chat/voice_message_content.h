#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QAbstractButton;
class QLabel;
class VoicePlayback;
class VoiceWaveformView;

// The player row of a voice bubble: play/pause through the shared playback
// controller, a seekable waveform drawn from the message id, and the time.
class VoiceMessageContent : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 230;
    static constexpr int kWaveformHeight = 34;
    static constexpr int kBars = 36;

    struct Palette {
        QColor played;
        QColor rest;
        QColor fill;
    };

    VoiceMessageContent(qint64 messageId, QString url, bool isMine, std::optional<std::chrono::milliseconds> duration,
                        std::optional<QString> mime, bool pending, VoicePlayback *controller,
                        QWidget *parent = nullptr);

    // Relative bar heights (0.28..1.0), the same for the same seed.
    static QList<double> waveformHeights(qint64 seed);
    static Palette paletteFor(bool isMine);

    bool isPlayingHere() const;
    double progress() const;
    QString timeText() const;
    bool isPending() const { return m_pending; }
    QAbstractButton *playButton() const;
    QWidget *waveform() const;
    QSize sizeHint() const override;

    // What a tap does: the play button, and the waveform at x of its width.
    void tapPlay();
    void tapWaveform(int x);

Q_SIGNALS:
    // The tap left the note unplayed; the snack bar is already shown.
    void playFailed();

private:
    QCoro::Task<void> runToggle();
    void refresh();

    qint64 m_messageId;
    QString m_url;
    bool m_isMine;
    std::optional<std::chrono::milliseconds> m_duration;
    std::optional<QString> m_mime;
    bool m_pending;
    QPointer<VoicePlayback> m_controller;
    QAbstractButton *m_play = nullptr;
    VoiceWaveformView *m_wave = nullptr;
    QLabel *m_time = nullptr;
};
