#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// The whole text of a message too long for its bubble, read-only and
// selectable, on a page of its own. The text goes in as blocks of at most
// kBlockChars, the editor laying out only the blocks in view, and piece by
// piece, a turn of the event loop each: a text of megabytes opens at once
// and fills in while it is read.
class TextViewerScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype kBlockChars = 4096;
    static constexpr qsizetype kPieceChars = 64 * 1024;
    static inline const QString kTitle = QStringLiteral("Message");

    explicit TextViewerScreen(const QString &text, QWidget *parent = nullptr);

    QPlainTextEdit *editor() const { return m_editor; }
    // Whether all of the text is in the editor.
    bool filled() const { return m_next >= m_text.size(); }
    // The text's lines, each one longer than kBlockChars cut at a blank near
    // that length (anywhere, without one), never inside a character.
    static QStringList blocksOf(const QString &text);

private:
    // The next piece: up to kPieceChars, to the end of a line.
    QString takePiece();
    void fillMore();

    QPlainTextEdit *m_editor;
    QString m_text; // as blocks, one a line
    qsizetype m_next = 0;
};
