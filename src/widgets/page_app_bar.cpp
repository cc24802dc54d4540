/*
 * Builds the common parts of pushed pages: the top bar with its back button and optional action, a
 * search field, muted labels, and spinner and message pages. PageAppBar wires one thing itself,
 * closing its page through the Navigator found above it. The rest is handed out unwired, so
 * callers connect the action, the Retry button and standalone back buttons. setActionBusy and
 * actionBusy share the current index of the stack that addTextAction creates.
 */
#include "widgets/page_app_bar.h"

#include "theme/icons.h"
#include "widgets/navigator.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/person_list_view.h"
#include "widgets/progress_ring.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

QToolButton *makePageBackButton(const QString &objectName, QWidget *parent)
{
    auto *back = new QToolButton(parent);
    back->setObjectName(objectName);
    back->setIcon(makeIcon(Icon::back, AppTheme::textColor, 24));
    back->setIconSize(QSize(24, 24));
    back->setToolTip(QStringLiteral("Back"));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(AppTheme::roundButtonStyleSheet(40));
    back->setFixedSize(40, 40);
    return back;
}

PageAppBar::PageAppBar(const QString &title, QWidget *page) : QWidget(page)
{
    setObjectName(QStringLiteral("pageAppBar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 12, 8);
    row->setSpacing(6);
    m_back = makePageBackButton(QStringLiteral("pageBack"), this);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(Style::font(Style::Text::barTitle, 700));
    m_title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::textColor.name()));
    row->addWidget(m_back);
    row->addWidget(m_title, 1);
    // The navigator is looked up at click time, because the bar may be built before its page is
    // pushed. popPage accepts just the top page, so a second click while the closed page awaits
    // deletion does nothing.
    connect(m_back, &QToolButton::clicked, page, [page] {
        if (Navigator *nav = Navigator::of(page))
            nav->popPage(page);
    });
}

QPushButton *PageAppBar::addTextAction(const QString &text)
{
    m_actionStack = new QStackedWidget(this);
    m_action = new QPushButton(text, m_actionStack);
    m_action->setObjectName(QStringLiteral("pageAction"));
    m_action->setFlat(true);
    m_action->setCursor(Qt::PointingHandCursor);
    m_action->setStyleSheet(QStringLiteral("QPushButton:disabled { color: %1; }").arg(AppTheme::muted.name()));
    auto *ringBox = new QWidget(m_actionStack);
    auto *ringRow = new QHBoxLayout(ringBox);
    ringRow->setContentsMargins(0, 0, 0, 0);
    ringRow->addWidget(new ProgressRing(18, 2, AppTheme::primary, ringBox), 0, Qt::AlignCenter);
    // The order is what setActionBusy and actionBusy rely on: index 0 is the button, index 1 the
    // spinner.
    m_actionStack->addWidget(m_action);
    m_actionStack->addWidget(ringBox);
    // One fixed width for both states keeps the title from shifting when the spinner takes over; a
    // button that wants 50 px still gets 72.
    m_actionStack->setFixedWidth(qMax(72, m_action->sizeHint().width()));
    layout()->addWidget(m_actionStack);
    return m_action;
}

void PageAppBar::setActionBusy(bool busy)
{
    // Before addTextAction there is no stack, and the call is ignored.
    if (m_actionStack)
        m_actionStack->setCurrentIndex(busy ? 1 : 0);
}

bool PageAppBar::actionBusy() const
{
    return m_actionStack && m_actionStack->currentIndex() == 1;
}

QLineEdit *makeSearchField(const QString &hint, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setPlaceholderText(hint);
    field->addAction(makeIcon(Icon::search, AppTheme::muted, 18), QLineEdit::LeadingPosition);
    // The first arg() call fills %1 to %3 at once; the second then fills the lowest marker left,
    // which is %4.
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1.4px solid transparent;"
                                        " border-radius: %4px; padding: 9px 14px; }"
                                        "QLineEdit:focus { border: 1.4px solid %3; }")
                             .arg(AppTheme::fieldFill.name(), AppTheme::textColor.name(), AppTheme::primary.name())
                             .arg(Style::Radius::round36));
    field->setClearButtonEnabled(false);
    return field;
}

QLabel *mutedLabel(const QString &text, QWidget *parent, int px)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(px));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::muted.name()));
    return label;
}

QWidget *makeSpinnerPage(QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    column->addWidget(new ProgressRing(28, 3, AppTheme::primary, page), 0, Qt::AlignCenter);
    return page;
}

MessagePage makeMessagePage(QWidget *parent, int sideMargin)
{
    MessagePage out;
    out.page = new QWidget(parent);
    auto *column = new QVBoxLayout(out.page);
    column->setContentsMargins(sideMargin, 24, sideMargin, 24);
    // Stretches of 1 above and 2 below set the text a little above the middle: 300 px to spare
    // become 100 over it and 200 under the button.
    column->addStretch(1);
    out.text = mutedLabel(QString(), out.page, 15);
    out.text->setAlignment(Qt::AlignCenter);
    column->addWidget(out.text);
    out.retry = new QPushButton(QStringLiteral("Retry"), out.page);
    out.retry->setFlat(true);
    out.retry->setCursor(Qt::PointingHandCursor);
    column->addWidget(out.retry, 0, Qt::AlignHCenter);
    column->addStretch(2);
    return out;
}
