#include "screens/text_viewer_screen.h"

#include "theme/app_theme.h"
#include "utils/display_text.h"
#include "widgets/page_app_bar.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

QStringList TextViewerScreen::blocksOf(const QString &text)
{
    QStringList blocks;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        while (line.size() > kBlockChars) {
            qsizetype cut = kBlockChars;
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
    m_editor->setPlainText(blocksOf(text).join(QLatin1Char('\n')));
    outer->addWidget(m_editor, 1);
}
