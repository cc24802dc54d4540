/*
 * Shows a long text in a read-only editor, filling it over several turns of the event loop. The
 * constructor cuts the text into blocks, joins them into m_text and puts in the first piece at
 * once. While filled() is false, fillMore() appends one piece a turn and queues itself again.
 * m_next is the shared place mark: only takePiece() moves it, and the pieces go in strictly in
 * order.
 */
#include "screens/text_viewer_screen.h"

#include "theme/app_theme.h"
#include "utils/display_text.h"
#include "widgets/page_app_bar.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

QStringList TextViewerScreen::blocksOf(const QString &text)
{
    QStringList blocks;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        while (line.size() > kBlockChars) {
            qsizetype cut = kBlockChars;
            // The blank itself stays at the end of the block: one found at 3000 gives a cut of
            // 3001. The search gives up at half of kBlockChars, so an early blank can't cut off a
            // tiny block.
            for (qsizetype i = kBlockChars; i > kBlockChars / 2; --i) {
                if (line.at(i).isSpace()) {
                    cut = i + 1;
                    break;
                }
            }
            if (cut == kBlockChars)
                cut = DisplayText::cutBefore(line, kBlockChars);
            blocks << line.first(cut).toString();
            line = line.sliced(cut);
        }
        blocks << line.toString();
    }
    return blocks;
}

TextViewerScreen::TextViewerScreen(const QString &text, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("textViewerScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#textViewerScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new PageAppBar(kTitle, this));

    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("textViewerText"));
    m_editor->setReadOnly(true);
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_editor->setFont(AppTheme::font(14.25));
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; padding: 12px 16px; }")
                                .arg(AppTheme::css(AppTheme::surface), AppTheme::textColor.name())
                            + AppTheme::scrollBarStyleSheet());
    m_text = blocksOf(text).join(QLatin1Char('\n'));
    m_editor->setPlainText(takePiece());
    outer->addWidget(m_editor, 1);
    if (!filled())
        QTimer::singleShot(0, this, &TextViewerScreen::fillMore);
}

QString TextViewerScreen::takePiece()
{
    qsizetype end = m_text.size();
    if (end - m_next > kPieceChars) {
        // Lines are at most kBlockChars long: a piece ends at one's end.
        const qsizetype at = m_text.lastIndexOf(QLatin1Char('\n'), m_next + kPieceChars);
        // The newline is left for the next piece, so m_next can rest on one. Finding that same one
        // again would give an empty piece and no progress, hence the full-length cut.
        end = at > m_next ? at : m_next + kPieceChars;
    }
    const QString piece = m_text.sliced(m_next, end - m_next);
    m_next = end;
    return piece;
}

void TextViewerScreen::fillMore()
{
    QTextCursor end(m_editor->document());
    end.movePosition(QTextCursor::End);
    end.insertText(takePiece());
    // Dropping the text keeps filled() true, since m_next stays above the new size of 0.
    if (filled())
        m_text = QString();
    else
        QTimer::singleShot(0, this, &TextViewerScreen::fillMore);
}
