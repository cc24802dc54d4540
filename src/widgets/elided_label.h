#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

#include <memory>

class ElidedLines;
class QFont;

// At most `maxLines` lines of the text wrapped to `width`, the last one
// elided when more would follow; line breaks count as blanks. Only the
// first DisplayText::kLabelChars of the text are laid out.
QStringList elidedLines(const QString &text, const QFont &font, int width, int maxLines);

// What of the text can show on `lines` lines of `width` px, cut with "…":
// a glyph taken as at least 2 px wide, an emoji as at least 8 px for each
// UTF-16 unit. Shaping costs by the character, a colour emoji the most.
QString visiblePart(const QString &text, int width, int lines);

// A label for a text from users or the service (a name, a title): plain
// text on at most `maxLines` lines of its width, the last one elided. What
// it lays out is cut first, so a name of megabytes costs what a line does.
// text() is that cut text on one line; it paints the lines of shownText().
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr, int maxLines = 1);
    ~ElidedLabel() override;

    void setFullText(const QString &text);
    QString fullText() const { return m_full; }
    void setMaxLines(int lines);
    // Sized to its text up to `width`, then wrapped and elided within it,
    // and asking for at least `keep` pixels of it (by default it takes the
    // width its layout gives it and asks for none).
    void fitTextUpTo(int width, int keep = 0);
    int maxLines() const { return m_maxLines; }
    // The lines shown at the label's width now.
    int shownLines() const { return int(m_lines.size()); }
    QString shownText() const { return m_lines.join(QLatin1Char('\n')); }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return m_maxLines > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    int linesHeight(int lines) const;
    int textWidth() const;

    std::unique_ptr<ElidedLines> m_layout;
    QString m_full;
    QString m_capped; // what is laid out
    QStringList m_lines;
    int m_maxLines = 1;
    int m_keep = 0;
    mutable int m_textWidth = -1;
    // heightForWidth's last answer.
    mutable int m_measuredWidth = -1;
    mutable int m_measuredLines = 0;
};
