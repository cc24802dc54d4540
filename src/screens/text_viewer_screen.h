#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// The whole text of a message too long for its bubble, read-only and
// selectable, on a page of its own. The text goes in as blocks of at most
// kBlockChars: the editor lays out only the blocks in view, so a text of
// megabytes opens and scrolls as a short one does.
class TextViewerScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype kBlockChars = 4096;
    static inline const QString kTitle = QStringLiteral("Message");

    explicit TextViewerScreen(const QString &text, QWidget *parent = nullptr);

    QPlainTextEdit *editor() const { return m_editor; }
    // The text's lines, each one longer than kBlockChars cut at a blank near
    // that length (anywhere, without one), never inside a character.
    static QStringList blocksOf(const QString &text);

private:
    QPlainTextEdit *m_editor;
};
