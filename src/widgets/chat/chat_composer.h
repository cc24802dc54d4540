#pragma once

#include "theme/chat_colors.h"

#include <QPlainTextEdit>
#include <QString>
#include <QVector>
#include <QWidget>

class EmojiPanel;
class QTimer;
class QToolButton;
class QLabel;

namespace composer {
// The text after putting `insert` over [start, end) of `text`, with the
// collapsed caret right after it. A negative start or end counts as the end
// of the text (no selection). Lengths are UTF-16 code units.
struct Insertion {
    QString text;
    int caret = 0;
};
Insertion insertAtSelection(const QString &text, int start, int end, const QString &insert);

// The microphone stands in for the send button while the text is blank.
bool showsMic(const QString &text);

// "m:ss" of a duration in milliseconds, whole seconds clamped to 0..3599.
QString formatRecordingTime(qint64 ms);

// The 40 bar levels of the live recording wave (newest level rightmost),
// each within 0.08..1.0.
QVector<double> liveWaveBars(const QVector<double> &levels);
} // namespace composer

// The composer's text field: 1 to 5 visible lines, then it scrolls. Paste
// keys and the paste action go to the owner when the clipboard holds a
// picture or files; plain text pastes in place.
class ComposerTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 5;

    explicit ComposerTextEdit(QWidget *parent = nullptr);

    // Read-only while the emoji panel is open; the caret stays visible.
    void setEmojiOpen(bool open);
    // Visible lines the field is sized for (1..5).
    int visibleLines() const { return m_visibleLines; }
    // Height of the field for n visible lines.
    int heightForLines(int n) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void submitRequested();
    void pasteRequested();
    // A press on the field while the emoji panel is open.
    void showKeyboardRequested();
    void focusGained();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void updateHeight();
    bool pasteGoesToOwner(const QMimeData *source) const;

    bool m_emojiOpen = false;
    int m_visibleLines = 1;
};

// The bar at the bottom of the chat: emoji toggle, text field, attach and
// the microphone-or-send circle; the recording row while a voice note is
// recorded; the emoji panel below while it is open. Shows plain data and
// reports every user action through signals.
class ChatComposer : public QWidget {
    Q_OBJECT
public:
    explicit ChatComposer(QWidget *parent = nullptr);

    QString text() const;
    // Replaces the whole text and puts the caret at its end.
    void setText(const QString &text);
    void clear();
    // Puts `insert` over the current selection (or at the end when there is
    // none) and leaves the caret right after it.
    void insertAtCursor(const QString &insert);
    // Removes the character (or the selection) before the caret.
    void backspace();
    void focusInput();
    bool inputHasFocus() const;

    // The emoji panel below the row and the keyboard icon on the toggle.
    void setEmojiOpen(bool open);
    bool emojiOpen() const { return m_emojiOpen; }

    // The recording row instead of the input row.
    void setRecording(bool recording);
    bool recording() const { return m_recording; }
    void setRecordElapsed(qint64 ms);
    // Levels 0.06..1.0, newest last; only the wave repaints.
    void setLiveLevels(const QVector<double> &levels);

    // A position is being found for a location send: a ring turns in the
    // paper clip's place.
    void setLocating(bool locating);
    bool locating() const { return m_locating; }

    // Trimmed text is empty: the microphone shows, else the send button.
    bool showsMic() const;

    // The tinted bar behind the row: its height, and the colour the owner
    // paints across a wider window when it sets paintsTint(false).
    int barHeight() const;
    static QColor barTint() { return ChatColors::composerBarTint; }
    void setPaintsTint(bool paints);

    ComposerTextEdit *textEdit() const { return m_edit; }
    EmojiPanel *emojiPanel() const { return m_emojiPanel; }
    // The paper clip, where the attach sheet opens.
    QToolButton *attachButton() const { return m_attachButton; }

Q_SIGNALS:
    void textChanged();
    void sendRequested();
    void attachRequested();
    // Ctrl+V / Meta+V (or the paste action) while the clipboard holds a
    // picture or files; nothing was inserted. The owner may read the
    // clipboard and, finding no picture, insert its text with insertAtCursor.
    void pasteRequested();
    void toggleEmojiRequested();
    void showKeyboardRequested();
    // An emoji picked in the panel, already inserted at the selection.
    void emojiInserted(const QString &emoji);
    void micTapped();
    void micHoldStarted();
    void micHoldEnded();
    void cancelRecordingRequested();
    void finishRecordingRequested();
    // The text field gained the keyboard focus.
    void inputFocused();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void updateActionButton();
    void updatePanel();
    void placeLocatingRing();
    void onMicPressed();
    void onMicReleased();
    void onMicClicked();
    void onHoldTimeout();
    void endHold();

    ComposerTextEdit *m_edit = nullptr;
    QToolButton *m_emojiButton = nullptr;
    QToolButton *m_attachButton = nullptr;
    QWidget *m_locatingRing = nullptr;
    QToolButton *m_actionButton = nullptr;
    QWidget *m_bar = nullptr;
    QWidget *m_inputRow = nullptr;
    QWidget *m_recordRow = nullptr;
    QWidget *m_wave = nullptr;
    QWidget *m_pulseDot = nullptr;
    QLabel *m_elapsedLabel = nullptr;
    EmojiPanel *m_emojiPanel = nullptr;
    QTimer *m_holdTimer = nullptr;

    bool m_emojiOpen = false;
    bool m_recording = false;
    bool m_locating = false;
    bool m_paintsTint = true;
    bool m_holdFired = false;
    bool m_holding = false;
    bool m_showMic = true;
};
