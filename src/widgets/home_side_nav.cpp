/*
 * Builds a narrow column of icon buttons and marks the current tab among them. One index ties
 * together the glyph table, the tips, m_buttons and the tabChosen() signal. A click only emits
 * that signal; the mark moves when setCurrent() is called.
 */
#include "widgets/home_side_nav.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/yurntesk_logo.h"

#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
constexpr int kIconPx = 22;

QToolButton *navButton(Icon glyph, const QString &tip, const QString &name, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setIcon(makeIcon(glyph, AppTheme::muted, kIconPx));
    b->setIconSize(QSize(kIconPx, kIconPx));
    b->setFixedSize(HomeSideNav::kButton, HomeSideNav::kButton);
    b->setCursor(Qt::PointingHandCursor);
    // A click leaves no focus frame behind; the keyboard still reaches it.
    b->setFocusPolicy(Qt::TabFocus);
    b->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: %1px; }")
                         .arg(Style::Radius::card));
    return b;
}

// In the same order as the tips in the constructor; a new tab needs an entry in both and a higher
// loop bound.
const Icon kTabGlyphs[] = {Icon::chatFilled, Icon::groupsFilled, Icon::megaphone, Icon::apps};
} // namespace

HomeSideNav::HomeSideNav(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sideNav"));
    setFixedWidth(kWidth);
    auto *layout = new QVBoxLayout(this);
    // The side margins leave 64 - 2 * 11 = 42 px, just the width of a button.
    layout->setContentsMargins(11, 16, 11, 16);
    layout->setSpacing(10);
    layout->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::icon, 36, this), 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    const char *const tips[] = {"Chats", "Groups", "Channels", "Apps"};
    for (int i = 0; i < 4; ++i) {
        QToolButton *b = navButton(kTabGlyphs[i], QString::fromLatin1(tips[i]),
                                   QStringLiteral("nav") + QString::fromLatin1(tips[i]), this);
        // The index is captured by value, so each button reports its own tab.
        connect(b, &QToolButton::clicked, this, [this, i] { Q_EMIT tabChosen(i); });
        layout->addWidget(b, 0, Qt::AlignHCenter);
        m_buttons.append(b);
    }
    // Takes up the spare height and so pushes the settings button to the bottom.
    layout->addStretch(1);
    m_settings = navButton(Icon::gearFilled, QStringLiteral("Settings"), QStringLiteral("navSettings"), this);
    connect(m_settings, &QToolButton::clicked, this, &HomeSideNav::settingsRequested);
    layout->addWidget(m_settings, 0, Qt::AlignHCenter);
    // m_current starts at -1, so this call gets past the check for an unchanged index and marks
    // the first tab, without a signal.
    setCurrent(0);
}

void HomeSideNav::setCurrent(int index)
{
    if (index == m_current)
        return;
    m_current = index;
    // Every tab button is styled again, which also clears the old mark. An index outside the list
    // is stored but leaves no button marked.
    for (int i = 0; i < m_buttons.size(); ++i) {
        const bool on = i == index;
        m_buttons[i]->setIcon(makeIcon(kTabGlyphs[i], on ? AppTheme::primary : AppTheme::muted, kIconPx));
        m_buttons[i]->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; }")
                                        .arg(on ? AppTheme::accentTint.name() : QStringLiteral("transparent"))
                                        .arg(Style::Radius::card));
    }
}
