/*
 * Builds the message bar: an input row, a recording row that takes its place, and an emoji panel
 * below. The text field turns keys, pastes and clicks into signals, which the composer passes on;
 * it does not send or record by itself, but asks its owner, who answers through setters such as
 * setRecording() and setEmojiOpen(). Text changes decide whether the round button is a microphone
 * or a send button. A long press on the microphone runs through a timer and then an
 * application-wide event filter, which catches the release even after the rows have been swapped.
 */
#include "widgets/chat/chat_composer.h"

#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/chat/emoji_panel.h"
#include "widgets/emoji_text.h"
#include "widgets/progress_ring.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace {
constexpr int kHoldMs = 500; // a press this long starts hold-to-record
constexpr int kBoxMinHeight = 48;
constexpr int kBoxMaxHeight = 140;
constexpr int kFieldPadV = 12;

// Typed emoji in colour: the field's font alone draws "❤️" in black and white.
class EmojiHighlighter : public QSyntaxHighlighter {
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

protected:
    // Called for one paragraph at a time, so the ranges are relative to that block. The formats
    // only affect the display; the text and its undo history stay as typed.
    void highlightBlock(const QString &text) override
    {
        for (const QTextLayout::FormatRange &r : EmojiText::formats(text))
            setFormat(r.start, r.length, r.format);
    }
};

// The white rounded box around the emoji button, the field and the clip.
class InputBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Leaves 3 px at the bottom for the shadow. The + 3 on the box heights and the bottom
        // margin of its layout in ChatComposer belong to the same 3 px.
        const QRectF box = QRectF(rect()).adjusted(1, 0, -1, -3);
        // A soft shadow below the box (the shadow ink at 6 %).
        for (int i = 3; i >= 1; --i) {
            // Three boxes overlap, from 1.5 px wider on each side at i = 3 down to 0.5 px at i =
            // 1, so the shadow fades outwards. The white box is painted over them last.
            p.setPen(Qt::NoPen);
            p.setBrush(ChatColors::shadowInk(5 * i));
            p.drawRoundedRect(box.translated(0, 2).adjusted(-i * 0.5, 0, i * 0.5, i * 0.5), Style::Radius::composer,
                              Style::Radius::composer);
        }
        p.setPen(QPen(ChatColors::composerBorder, 1));
        p.setBrush(AppTheme::surface);
        // The half pixel puts the 1 px border on pixel centres, which keeps its straight edges
        // sharp.
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), Style::Radius::composer, Style::Radius::composer);
    }
};

// The 48-pixel accent circle with a white icon (microphone or send).
class CircleButton : public QToolButton {
public:
    explicit CircleButton(QWidget *parent) : QToolButton(parent)
    {
        // The 2 extra pixels hold the shadow, which is drawn 1.5 px below the circle.
        setFixedSize(48, 48 + 2);
        setCursor(Qt::PointingHandCursor);
        // A click must not take the focus from the text field, or the caret would leave it in the
        // middle of a message.
        setFocusPolicy(Qt::NoFocus);
    }
    void setGlyph(Icon glyph, int size)
    {
        m_glyph = glyph;
        m_size = size;
        update();
    }
    Icon glyph() const { return m_glyph; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(0, 0, 48, 48);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::blackAt(28)); // elevation 1
        p.drawEllipse(circle.translated(0, 1.5).adjusted(1, 1, -1, -1));
        p.setBrush(isDown() ? AppTheme::primary.darker(112) : AppTheme::primary);
        p.drawEllipse(circle);
        const QPixmap icon = makeIcon(m_glyph, AppTheme::onAccent, m_size).pixmap(m_size, m_size);
        p.drawPixmap(QPointF((48 - m_size) / 2.0, (48 - m_size) / 2.0), icon);
    }

private:
    Icon m_glyph = Icon::mic;
    int m_size = 24;
};

// The red dot of the recording row, pulsing in opacity and size.
class PulseDot : public QWidget {
public:
    explicit PulseDot(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(14, 14);
        m_anim = new QVariantAnimation(this);
        m_anim->setStartValue(0.0);
        m_anim->setEndValue(1.0);
        m_anim->setDuration(900);
        connect(m_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
        connect(m_anim, &QVariantAnimation::finished, this, [this] {
            // Forward and back, for as long as the dot is shown.
            m_anim->setDirection(m_anim->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                    : QAbstractAnimation::Forward);
            if (isVisible())
                m_anim->start();
        });
    }

protected:
    void showEvent(QShowEvent *) override { m_anim->start(); }
    // Stopped while hidden, so that the dot causes no timer work outside a recording.
    void hideEvent(QHideEvent *) override { m_anim->stop(); }
    void paintEvent(QPaintEvent *) override
    {
        // At t = 0 the dot is opaque with a radius of 5; at t = 1 its opacity is 0.35 and its
        // radius 4.1.
        const double t = m_anim->currentValue().toDouble();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(1.0 - 0.65 * t);
        const double r = 5.0 * (1.0 - 0.18 * t);
        p.setPen(Qt::NoPen);
        p.setBrush(ChatColors::redMark);
        p.drawEllipse(QPointF(width() / 2.0, height() / 2.0), r, r);
    }

private:
    QVariantAnimation *m_anim = nullptr;
};

// The live level wave of the recording row.
class LiveWave : public QWidget {
public:
    explicit LiveWave(QWidget *parent) : QWidget(parent)
    {
        setFixedHeight(36);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setLevels(const QVector<double> &levels)
    {
        if (levels == m_levels)
            return;
        m_levels = levels;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QVector<double> bars = composer::liveWaveBars(m_levels);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(ChatColors::redMark, 2.4);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        const double w = width();
        const double h = height();
        for (int i = 0; i < bars.size(); ++i) {
            // Each bar is centred in its own share of the width: with 40 bars on 400 px the first
            // is at x = 5 and the last at 395. A level of 1.0 is drawn 90 % of the height long, so
            // the round caps stay inside.
            const double x = (i + 0.5) * w / bars.size();
            const double len = bars[i] * h * 0.9;
            p.drawLine(QPointF(x, (h - len) / 2), QPointF(x, (h + len) / 2));
        }
    }

private:
    QVector<double> m_levels;
};

// The white card of the recording row.
class RecordCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ChatColors::composerBorder, 1));
        p.setBrush(AppTheme::surface);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), Style::Radius::composer,
                          Style::Radius::composer);
    }
};

QToolButton *iconButton(QWidget *parent, Icon icon, const QColor &color, int size)
{
    auto *b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(makeIcon(icon, color, size));
    b->setIconSize(QSize(size, size));
    b->setMinimumSize(40, 44);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// True for image data or at least one local file. Web links are not media, so they are pasted as
// text.
bool clipboardHoldsMedia(const QMimeData *mime)
{
    if (mime == nullptr)
        return false;
    if (mime->hasImage())
        return true;
    if (mime->hasUrls()) {
        const QList<QUrl> urls = mime->urls();
        for (const QUrl &url : urls) {
            if (url.isLocalFile())
                return true;
        }
    }
    return false;
}
} // namespace

// ---------------------------------------------------------------------------

composer::Insertion composer::insertAtSelection(const QString &text, int start, int end, const QString &insert)
{
    // A negative position means that there is no known caret; the text is then appended.
    if (start < 0 || end < 0) {
        start = int(text.size());
        end = int(text.size());
    }
    // A selection may run either way and may point past a shortened text.
    int lo = qBound(0, qMin(start, end), int(text.size()));
    int hi = qBound(0, qMax(start, end), int(text.size()));
    Insertion out;
    // For "hello" with start 4, end 1 and insert "X", lo is 1 and hi is 4: the result is "hXo"
    // with the caret at 2.
    out.text = text.left(lo) + insert + text.mid(hi);
    out.caret = lo + int(insert.size());
    return out;
}

bool composer::showsMic(const QString &text)
{
    // Text of nothing but spaces and line breaks counts as empty, so the microphone stays.
    return text.trimmed().isEmpty();
}

QString composer::formatRecordingTime(qint64 ms)
{
    // Negative times show as 0:00 and long ones stop at 59:59, which keeps the label within its
    // reserved width. 65000 ms gives "1:05".
    const qint64 secs = qBound(qint64(0), ms / 1000, qint64(3599));
    return QStringLiteral("%1:%2").arg(secs / 60).arg(secs % 60, 2, 10, QLatin1Char('0'));
}

QVector<double> composer::liveWaveBars(const QVector<double> &levels)
{
    constexpr int kBars = 40;
    QVector<double> out(kBars);
    const qsizetype n = levels.size();
    for (int i = 0; i < kBars; ++i) {
        double level;
        if (n == 0) {
            // Before the first level arrives, a still, shallow wave between 0.10 and 0.26 is
            // shown.
            level = 0.18 + 0.08 * std::sin(0.7 * i);
        } else {
            // Aligns the newest level with the right edge. With 3 levels the bars 37 to 39 show
            // them and the rest get 0.12; with 100 levels only the last 40, from index 60 on, are
            // used.
            const qsizetype idx = n - kBars + i;
            level = (idx >= 0 && idx < n) ? levels[idx] : 0.12;
        }
        // NaN and infinite levels become the shortest bar; the clamp alone would turn infinity
        // into a full one.
        if (!std::isfinite(level))
            level = 0.08;
        out[i] = qBound(0.08, level, 1.0);
    }
    return out;
}

// ---------------------------------------------------------------------------

ComposerTextEdit::ComposerTextEdit(QWidget *parent) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFont(Style::font(Style::Text::emphasis, 400));
    setPlaceholderText(QStringLiteral("Message"));
    QPalette pal = palette();
    // The base colour is transparent and neither the field nor its viewport fills itself, so the
    // white InputBox shows through.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, ChatColors::composerText);
    pal.setColor(QPalette::PlaceholderText, ChatColors::composerHint);
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // The vertical padding comes from the viewport margins alone, as heightForLines() assumes.
    document()->setDocumentMargin(0);
    // Owned by the document it is given as parent.
    new EmojiHighlighter(document());
    setViewportMargins(0, kFieldPadV, 4, kFieldPadV);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab moves on to the next widget instead of putting a tab character into the message.
    setTabChangesFocus(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The line count also changes without an edit, when the text wraps differently, so both
    // signals lead to updateHeight(), which returns early if nothing changed.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateHeight(); });
    connect(this, &QPlainTextEdit::textChanged, this, [this] { updateHeight(); });
    updateHeight();
}

void ComposerTextEdit::setEmojiOpen(bool open)
{
    if (m_emojiOpen == open)
        return;
    m_emojiOpen = open;
    // setReadOnly() sets interaction flags of its own, so the flags below have to come after it.
    setReadOnly(open);
    if (open) {
        // Read-only but with the caret left in view.
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    } else {
        setTextInteractionFlags(Qt::TextEditorInteraction);
    }
}

int ComposerTextEdit::heightForLines(int n) const
{
    // Must match the viewport margins set in the constructor. With a line spacing of 20 px, one
    // line gives 46 px and three give 86.
    return n * fontMetrics().lineSpacing() + 2 * kFieldPadV + 2;
}

QSize ComposerTextEdit::sizeHint() const
{
    return QSize(200, heightForLines(m_visibleLines));
}

QSize ComposerTextEdit::minimumSizeHint() const
{
    // The minimum height equals the preferred one, so a tight layout cannot cut lines off.
    return QSize(40, heightForLines(m_visibleLines));
}

void ComposerTextEdit::updateHeight()
{
    // The plain-text layout reports its height in visual lines.
    int lines = 0;
    // Counts wrapped lines, not paragraphs: a short paragraph and one that wraps once make 3. A
    // block that is not laid out yet reports no lines and counts as one.
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout *layout = b.layout();
        const int count = layout != nullptr ? layout->lineCount() : 0;
        lines += qMax(1, count);
    }
    const int visible = qBound(1, lines, kMaxLines);
    // The height is compared too, because the line count can already be right while the widget
    // does not have the matching height yet.
    if (visible == m_visibleLines && height() == heightForLines(visible))
        return;
    m_visibleLines = visible;
    setFixedHeight(heightForLines(visible));
    updateGeometry();
    // After a change of height the caret's line may be scrolled out of view.
    ensureCursorVisible();
}

void ComposerTextEdit::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // Another width wraps the text differently. setFixedHeight() leads back here, and the early
    // return in updateHeight() ends that loop.
    updateHeight();
}

bool ComposerTextEdit::pasteGoesToOwner(const QMimeData *source) const
{
    return clipboardHoldsMedia(source);
}

void ComposerTextEdit::keyPressEvent(QKeyEvent *event)
{
    // The Enter key of the number pad carries KeypadModifier; without the mask its plain press
    // would not equal NoModifier below.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool pasteKey = event->matches(QKeySequence::Paste)
                          || (event->key() == Qt::Key_V && (mods == Qt::ControlModifier || mods == Qt::MetaModifier));
    if (pasteKey) {
        event->accept();
        const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
        // Images and files are left to the owner and the text stays unchanged.
        if (pasteGoesToOwner(mime)) {
            Q_EMIT pasteRequested();
            return;
        }
        // Plain text lands at the selection, also while the emoji panel
        // makes the field read-only.
        const QString text = QGuiApplication::clipboard()->text();
        if (!text.isEmpty())
            textCursor().insertText(text);
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        // Tested before isReadOnly(), so a message can be sent while the emoji panel is open.
        // Combinations not handled here, such as Alt+Return, are swallowed.
        if (mods == Qt::ControlModifier || mods == Qt::MetaModifier) {
            Q_EMIT submitRequested();
            return;
        }
        if (isReadOnly())
            return;
        // Return and Shift+Return both start a new line; a plain "\n" keeps
        // the text free of Unicode line separators.
        if (mods == Qt::NoModifier || mods == Qt::ShiftModifier)
            textCursor().insertText(QStringLiteral("\n"));
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ComposerTextEdit::mousePressEvent(QMouseEvent *event)
{
    // Emitted before the base class handles the press, so if the owner closes the panel in
    // response, the click already lands in an editable field.
    if (m_emojiOpen)
        Q_EMIT showKeyboardRequested();
    QPlainTextEdit::mousePressEvent(event);
}

void ComposerTextEdit::focusInEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusInEvent(event);
    Q_EMIT focusGained();
}

bool ComposerTextEdit::canInsertFromMimeData(const QMimeData *source) const
{
    // Comparing with the clipboard's own object tells a paste from a drop. A paste may hold media,
    // since the owner takes it; a drop must be text without URLs.
    if (source == QGuiApplication::clipboard()->mimeData())
        return pasteGoesToOwner(source) || source->hasText();
    // Dropped files belong to the chat's drop target, not to the field.
    return source->hasText() && !source->hasUrls();
}

void ComposerTextEdit::insertFromMimeData(const QMimeData *source)
{
    // Reached by Paste in the context menu, for example; the paste key is dealt with in
    // keyPressEvent().
    if (source == QGuiApplication::clipboard()->mimeData() && pasteGoesToOwner(source)) {
        Q_EMIT pasteRequested();
        return;
    }
    if (source->hasText())
        textCursor().insertText(source->text());
}

// ---------------------------------------------------------------------------

ChatComposer::ChatComposer(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_bar = new QWidget(this);
    auto *barLayout = new QVBoxLayout(m_bar);
    barLayout->setContentsMargins(6, 6, 6, 6);
    barLayout->setSpacing(0);
    column->addWidget(m_bar);

    // The normal row.
    m_inputRow = new QWidget(m_bar);
    auto *row = new QHBoxLayout(m_inputRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);

    auto *box = new InputBox(m_inputRow);
    box->setMinimumHeight(kBoxMinHeight + 3);
    box->setMaximumHeight(kBoxMaxHeight + 3);
    auto *boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(4, 0, 4, 3);
    boxRow->setSpacing(0);

    m_emojiButton = iconButton(box, Icon::smiley, ChatColors::composerIcon, 26);
    m_emojiButton->setToolTip(QStringLiteral("Emoji"));
    connect(m_emojiButton, &QToolButton::clicked, this, &ChatComposer::toggleEmojiRequested);
    // Bottom alignment keeps the buttons beside the last line as the field grows.
    boxRow->addWidget(m_emojiButton, 0, Qt::AlignBottom);

    m_edit = new ComposerTextEdit(box);
    boxRow->addWidget(m_edit, 1, Qt::AlignBottom);

    m_attachButton = iconButton(box, Icon::paperclip, ChatColors::composerIcon, 24);
    m_attachButton->setToolTip(QStringLiteral("Attach"));
    connect(m_attachButton, &QToolButton::clicked, this, &ChatComposer::attachRequested);
    boxRow->addWidget(m_attachButton, 0, Qt::AlignBottom);
    m_locatingRing = new ProgressRing(20, 2, AppTheme::primary, m_attachButton);
    // The ring lies on top of the attach button, so clicks have to pass through it.
    m_locatingRing->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_locatingRing->hide();
    // The ring is in no layout; eventFilter() centres it again whenever the button is resized.
    m_attachButton->installEventFilter(this);

    row->addWidget(box, 1, Qt::AlignBottom);

    auto *circle = new CircleButton(m_inputRow);
    m_actionButton = circle;
    // Qt emits released before clicked at the end of a press. onMicClicked() therefore cannot ask
    // the timer whether the press was a hold and relies on m_holdFired.
    connect(m_actionButton, &QToolButton::pressed, this, &ChatComposer::onMicPressed);
    connect(m_actionButton, &QToolButton::released, this, &ChatComposer::onMicReleased);
    connect(m_actionButton, &QToolButton::clicked, this, &ChatComposer::onMicClicked);
    row->addWidget(m_actionButton, 0, Qt::AlignBottom);
    barLayout->addWidget(m_inputRow);

    // The recording row.
    m_recordRow = new RecordCard(m_bar);
    m_recordRow->setMinimumHeight(48);
    auto *rec = new QHBoxLayout(m_recordRow);
    rec->setContentsMargins(4, 0, 0, 0);
    rec->setSpacing(8);
    auto *discard = iconButton(m_recordRow, Icon::trash, ChatColors::redMark, 24);
    discard->setToolTip(QStringLiteral("Discard"));
    discard->setAccessibleName(QStringLiteral("Discard"));
    connect(discard, &QToolButton::clicked, this, &ChatComposer::cancelRecordingRequested);
    rec->addWidget(discard);
    m_pulseDot = new PulseDot(m_recordRow);
    rec->addWidget(m_pulseDot);
    m_wave = new LiveWave(m_recordRow);
    rec->addWidget(m_wave, 1);
    m_elapsedLabel = new QLabel(m_recordRow);
    m_elapsedLabel->setTextFormat(Qt::PlainText);
    m_elapsedLabel->setFont(Style::font(Style::Text::input, 700));
    // Room for the widest time so the row does not shift as digits change.
    m_elapsedLabel->setMinimumWidth(m_elapsedLabel->fontMetrics().horizontalAdvance(QStringLiteral("00:00")));
    m_elapsedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_elapsedLabel->setText(composer::formatRecordingTime(0));
    rec->addWidget(m_elapsedLabel);
    auto *recSend = new CircleButton(m_recordRow);
    recSend->setGlyph(Icon::send, 22);
    recSend->setToolTip(QStringLiteral("Send"));
    connect(recSend, &QToolButton::clicked, this, &ChatComposer::finishRecordingRequested);
    rec->addWidget(recSend);
    m_recordRow->hide();
    barLayout->addWidget(m_recordRow);

    m_emojiPanel = new EmojiPanel(this);
    m_emojiPanel->setFixedHeight(EmojiPanel::kHeight);
    m_emojiPanel->hide();
    column->addWidget(m_emojiPanel);
    // The text is changed first, so listeners of emojiInserted() already find the emoji in text().
    connect(m_emojiPanel, &EmojiPanel::emojiSelected, this, [this](const QString &e) {
        insertAtCursor(e);
        Q_EMIT emojiInserted(e);
    });
    connect(m_emojiPanel, &EmojiPanel::backspaceRequested, this, &ChatComposer::backspace);

    m_holdTimer = new QTimer(this);
    m_holdTimer->setSingleShot(true);
    m_holdTimer->setInterval(kHoldMs);
    connect(m_holdTimer, &QTimer::timeout, this, &ChatComposer::onHoldTimeout);

    connect(m_edit, &ComposerTextEdit::submitRequested, this, &ChatComposer::sendRequested);
    connect(m_edit, &ComposerTextEdit::pasteRequested, this, &ChatComposer::pasteRequested);
    connect(m_edit, &ComposerTextEdit::showKeyboardRequested, this, &ChatComposer::showKeyboardRequested);
    connect(m_edit, &ComposerTextEdit::focusGained, this, &ChatComposer::inputFocused);
    // The button is updated first, so that showsMic() fits the new text when textChanged() is
    // heard.
    connect(m_edit, &QPlainTextEdit::textChanged, this, [this] {
        updateActionButton();
        Q_EMIT textChanged();
    });

    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // Gives the round button its first icon and tooltip, as no text change has happened yet.
    updateActionButton();
}

void ChatComposer::paintEvent(QPaintEvent *)
{
    if (!m_paintsTint)
        return;
    QPainter p(this);
    // Covers the bar only; the emoji panel below it is not tinted.
    p.fillRect(QRect(0, 0, width(), m_bar->height()), barTint());
}

int ChatComposer::barHeight() const
{
    return m_bar->height();
}

void ChatComposer::setPaintsTint(bool paints)
{
    m_paintsTint = paints;
    update();
}

QString ChatComposer::text() const
{
    return m_edit->toPlainText();
}

void ChatComposer::setText(const QString &text)
{
    // setPlainText() leaves the caret at the start and drops the undo history. The caret is moved
    // to the end so that typing continues the text.
    m_edit->setPlainText(text);
    QTextCursor c = m_edit->textCursor();
    c.movePosition(QTextCursor::End);
    m_edit->setTextCursor(c);
}

void ChatComposer::clear()
{
    m_edit->clear();
}

void ChatComposer::insertAtCursor(const QString &insert)
{
    // Same result as composer::insertAtSelection, through the cursor so that
    // undo and scrolling keep working.
    QTextCursor c = m_edit->textCursor();
    // Edits through a cursor also work on a read-only field, which this one is while the emoji
    // panel is open.
    c.insertText(insert);
    m_edit->setTextCursor(c);
    m_edit->ensureCursorVisible();
}

void ChatComposer::backspace()
{
    QTextCursor c = m_edit->textCursor();
    // Deletes a selection as a whole, like the Backspace key, and does nothing at the start of the
    // text.
    if (c.hasSelection())
        c.removeSelectedText();
    else
        c.deletePreviousChar();
    m_edit->setTextCursor(c);
}

void ChatComposer::focusInput()
{
    m_edit->setFocus(Qt::OtherFocusReason);
}

bool ChatComposer::inputHasFocus() const
{
    return m_edit->hasFocus();
}

void ChatComposer::setEmojiOpen(bool open)
{
    // The emoji button only emits a request; the icon, the field and the panel change here, once
    // the owner agrees.
    m_emojiOpen = open;
    m_edit->setEmojiOpen(open);
    m_emojiButton->setIcon(open ? makeIcon(Icon::keyboard, AppTheme::primary, 26)
                                : makeIcon(Icon::smiley, ChatColors::composerIcon, 26));
    m_emojiButton->setToolTip(open ? QStringLiteral("Keyboard") : QStringLiteral("Emoji"));
    updatePanel();
}

void ChatComposer::setRecording(bool recording)
{
    m_recording = recording;
    // Exactly one of the two rows is visible. The typed text stays in the hidden field and is back
    // after the recording.
    m_inputRow->setVisible(!recording);
    m_recordRow->setVisible(recording);
    updatePanel();
}

void ChatComposer::setLocating(bool locating)
{
    if (locating == m_locating)
        return;
    m_locating = locating;
    // The icon is removed so that the ring can turn in its place.
    m_attachButton->setIcon(locating ? QIcon() : makeIcon(Icon::paperclip, ChatColors::composerIcon, 24));
    m_attachButton->setToolTip(locating ? QStringLiteral("Finding your location…") : QStringLiteral("Attach"));
    placeLocatingRing();
    m_locatingRing->setVisible(locating);
}

void ChatComposer::placeLocatingRing()
{
    const QSize size = m_locatingRing->size();
    // A 20 px ring in a button of 40 x 44 px is placed at (10, 12).
    m_locatingRing->move((m_attachButton->width() - size.width()) / 2, (m_attachButton->height() - size.height()) / 2);
}

void ChatComposer::setRecordElapsed(qint64 ms)
{
    m_elapsedLabel->setText(composer::formatRecordingTime(ms));
}

void ChatComposer::setLiveLevels(const QVector<double> &levels)
{
    // The cast holds because the constructor puts nothing but a LiveWave into m_wave.
    static_cast<LiveWave *>(m_wave)->setLevels(levels);
}

bool ChatComposer::showsMic() const
{
    return m_showMic;
}

void ChatComposer::updatePanel()
{
    // Recording hides the panel but leaves m_emojiOpen alone, so an open panel returns when the
    // recording ends.
    m_emojiPanel->setVisible(m_emojiOpen && !m_recording);
}

void ChatComposer::updateActionButton()
{
    const bool mic = composer::showsMic(m_edit->toPlainText());
    // An empty tooltip marks the first call, which must set up the button even if m_showMic
    // already matches.
    if (mic == m_showMic && m_actionButton->toolTip().size() > 0)
        return;
    m_showMic = mic;
    auto *circle = static_cast<CircleButton *>(m_actionButton);
    if (mic) {
        circle->setGlyph(Icon::mic, 24);
        circle->setToolTip(QStringLiteral("Voice message"));
    } else {
        // Text that arrives during a press turns the button into a send button, so the pending
        // hold is dropped.
        m_holdTimer->stop();
        circle->setGlyph(Icon::send, 22);
        circle->setToolTip(QStringLiteral("Send"));
    }
}

void ChatComposer::onMicPressed()
{
    // A hold released away from the button brings no clicked signal, so the flag can be left over;
    // without this reset it would swallow the next tap.
    m_holdFired = false;
    if (m_showMic)
        m_holdTimer->start();
}

void ChatComposer::onMicReleased()
{
    // A press of 200 ms ends here before the 500 ms are up and goes on as an ordinary click.
    m_holdTimer->stop();
}

void ChatComposer::onMicClicked()
{
    // The click that ends a hold is not a tap and must not emit micTapped() as well.
    if (m_holdFired) {
        m_holdFired = false;
        return;
    }
    if (m_showMic)
        Q_EMIT micTapped();
    else
        Q_EMIT sendRequested();
}

void ChatComposer::onHoldTimeout()
{
    // Checked again when the time is up: recording must start only while the button is still a
    // microphone and still held down.
    if (!m_showMic || !m_actionButton->isDown())
        return;
    // The flags and the filter are in place before micHoldStarted() is emitted, because the owner
    // may call setRecording() in response and hide the button.
    m_holdFired = true;
    m_holding = true;
    // The button may be replaced by the recording row under the pointer, so
    // the release is caught wherever it lands.
    qApp->installEventFilter(this);
    Q_EMIT micHoldStarted();
}

void ChatComposer::endHold()
{
    // Lets a hold end only once, however many releases come through the filter.
    if (!m_holding)
        return;
    m_holding = false;
    qApp->removeEventFilter(this);
    Q_EMIT micHoldEnded();
}

bool ChatComposer::eventFilter(QObject *watched, QEvent *event)
{
    // This one method serves two filters: the lasting one on the attach button and, during a hold,
    // the one on the whole application.
    if (watched == m_attachButton && event->type() == QEvent::Resize)
        placeLocatingRing();
    if (m_holding && event->type() == QEvent::MouseButtonRelease) {
        auto *me = static_cast<QMouseEvent *>(event);
        // The same release also passes as an event of the native window object; only its delivery
        // to a widget counts.
        if (me->button() == Qt::LeftButton && watched->isWidgetType())
            endHold();
    }
    // The release is not consumed, so the button can still come up; a click that follows from it
    // is dropped in onMicClicked().
    return QWidget::eventFilter(watched, event);
}
