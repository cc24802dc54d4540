/*
 * Fills the strip above the composer from one message: an icon, two elided lines and a close
 * button. setMessage() stores the message and works out both texts through the replybar functions,
 * so the two lines change together. The close button just emits closeRequested(); the bar neither
 * hides itself nor clears m_message.
 */
#include "widgets/chat/reply_bar.h"

#include "utils/display_text.h"

#include "models/user.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

QString replybar::title(const ChatMessage &message)
{
    if (!message.user())
        return QStringLiteral("Reply");
    return DisplayText::isolated(message.user()->displayName());
}

// Trimming is for the test alone: a body of blanks gives "Message", while " hi " comes back with
// its blanks.
QString replybar::subtitle(const ChatMessage &message)
{
    if (message.body().trimmed().isEmpty())
        return QStringLiteral("Message");
    return message.body();
}

ReplyBar::ReplyBar(QWidget *parent) : QWidget(parent)
{
    // A plain QWidget paints no background of its own; this has it filled with the palette's
    // Window colour, set below.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::surface);
    setPalette(pal);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(16);

    auto *icon = new QLabel(this);
    icon->setTextFormat(Qt::PlainText);
    icon->setPixmap(makeIcon(Icon::reply, AppTheme::primary, 24).pixmap(24, 24));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_title = new ChatElidedLabel(this);
    m_title->setFont(Style::font(Style::Text::secondary, 600));
    m_subtitle = new ChatElidedLabel(this);
    m_subtitle->setFont(Style::font(Style::Text::small, 400));
    QPalette sub = m_subtitle->palette();
    sub.setColor(QPalette::WindowText, AppTheme::muted);
    m_subtitle->setPalette(sub);
    column->addWidget(m_title);
    column->addWidget(m_subtitle);
    // The texts take the width that the icon and the button leave, and this is the width they are
    // elided to.
    row->addLayout(column, 1);

    m_close = new QToolButton(this);
    m_close->setAutoRaise(true);
    m_close->setIcon(makeIcon(Icon::close, AppTheme::muted, 18));
    m_close->setIconSize(QSize(18, 18));
    m_close->setFixedSize(40, 40);
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->setCursor(Qt::PointingHandCursor);
    connect(m_close, &QToolButton::clicked, this, &ReplyBar::closeRequested);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
}

void ReplyBar::setMessage(const ChatMessage &message)
{
    m_message = message;
    m_title->setFullText(replybar::title(message));
    m_subtitle->setFullText(replybar::subtitle(message));
}

QString ReplyBar::titleText() const
{
    return m_title->fullText();
}

QString ReplyBar::subtitleText() const
{
    return m_subtitle->fullText();
}
