/*
 * Decides what goes under the message list and builds the strip that channels show there.
 * chatBottomBar() depends on its three flags alone; JoinBar does not know them and shows the mode
 * that setMode() was given last. Both of its widgets are made up front in one column, and
 * switching changes which one is visible. Pressing the button emits joinRequested and leaves the
 * mode alone, so the change has to come from outside.
 */
#include "widgets/chat/join_bar.h"

#include "theme/app_theme.h"
#include "theme/style.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// The order matters: an unjoined channel gives Join even if canPost is set. Outside channels
// subscribed plays no part, and only canPost decides between None and Composer.
ChatBottomBar chatBottomBar(bool isChannel, bool subscribed, bool canPost)
{
    if (isChannel && !subscribed)
        return ChatBottomBar::Join;
    if (isChannel && !canPost)
        return ChatBottomBar::ReadOnly;
    if (!canPost)
        return ChatBottomBar::None;
    return ChatBottomBar::Composer;
}

JoinBar::JoinBar(QWidget *parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::surface);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 16, 12);
    column->setSpacing(0);

    m_join = new QPushButton(QStringLiteral("Join"), this);
    m_join->setFont(Style::font(Style::Text::emphasis, 700));
    m_join->setCursor(Qt::PointingHandCursor);
    m_join->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // arg() fills the lowest numbers first: the four colours take %1 to %4, then the radius %5 and
    // the font size %6.
    m_join->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %5px;"
                                         " padding: 14px 16px; min-height: 0; font-size: %6px; font-weight: 700; }"
                                         "QPushButton:hover { background: %3; }"
                                         "QPushButton:disabled { background: %4; }")
                              .arg(AppTheme::css(AppTheme::primary), AppTheme::css(AppTheme::onAccent),
                                   AppTheme::css(AppTheme::primaryHover), AppTheme::css(AppTheme::primaryDisabled))
                              .arg(Style::Radius::card)
                              .arg(Style::px(Style::Text::emphasis)));
    connect(m_join, &QPushButton::clicked, this, &JoinBar::joinRequested);
    column->addWidget(m_join);

    m_notice = new QLabel(QStringLiteral("Only channel admins can post"), this);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setFont(Style::font(Style::Text::secondary, 600));
    QPalette np = m_notice->palette();
    np.setColor(QPalette::WindowText, AppTheme::muted);
    m_notice->setPalette(np);
    column->addWidget(m_notice);

    setMode(Mode::Join);
}

void JoinBar::setMode(Mode mode)
{
    m_mode = mode;
    const bool join = mode == Mode::Join;
    m_join->setVisible(join);
    m_notice->setVisible(!join);
    if (join)
        layout()->setContentsMargins(16, 10, 16, 12);
    else
        layout()->setContentsMargins(16, 14, 16, 14);
}

// Goes by m_mode and not by visibility, so it also answers before the bar is on screen.
QString JoinBar::text() const
{
    return m_mode == Mode::Join ? m_join->text() : m_notice->text();
}
