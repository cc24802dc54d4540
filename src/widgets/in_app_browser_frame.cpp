/*
 * Builds a bar with an exit button, a title and Reload above a column that holds a thin progress
 * line and an InAppBrowser, and keeps that column's width in step with the window. The constructor
 * makes the widgets and connections; the browser then reports loading through a callback and
 * failure through readyChanged, and both meet in m_loading and the line's visibility. setColumn
 * stores two limits, which placeColumn applies at once and again at each resize.
 */
#include "widgets/in_app_browser_frame.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "utils/display_text.h"
#include "widgets/in_app_browser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// A one-line title that ends in an ellipsis where the bar leaves it too
// little room, instead of being cut mid-letter.
class BarTitle : public QLabel {
public:
    // A mini-app's title is the app's name from the service: its own
    // direction controls are dropped and what is shown is isolated.
    BarTitle(const QString &full, QWidget *parent) : QLabel(parent), m_full(DisplayText::clean(full))
    {
        setTextFormat(Qt::PlainText);
        // Ignored keeps the text's width out of the layout: elide() changes the text from within
        // resizeEvent, and a label sized by its text would then feed back into its own width.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
        setToolTip(m_full);
        elide();
    }
    QString shown() const { return m_shown; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // m_full stays whole, so the title grows back when the bar widens. m_shown holds the elided
    // title before isolated() is applied, and that is what shown() returns.
    void elide()
    {
        m_shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, width()));
        setText(DisplayText::isolated(m_shown));
    }

    QString m_full;
    QString m_shown;
};

QToolButton *roundButton(QWidget *bar, const QString &name, const QString &tip)
{
    auto *b = new QToolButton(bar);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a click does not focus it, so clicking leaves keyboard focus
    // where it was.
    b->setFocusPolicy(Qt::TabFocus);
    b->setIconSize(QSize(22, 22));
    b->setFixedSize(InAppBrowserFrame::kBarButton, InAppBrowserFrame::kBarButton);
    b->setStyleSheet(AppTheme::roundButtonStyleSheet(InAppBrowserFrame::kBarButton));
    return b;
}
} // namespace

InAppBrowserFrame::InAppBrowserFrame(QIcon exitIcon, QString exitTip, QString title, QUrl url,
                                     std::function<void(const QUrl &)> onUrlChanged, QWidget *parent)
    : QWidget(parent)
    , m_title(std::move(title))
{
    setObjectName(QStringLiteral("browserFrame"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::surface);
    setPalette(pal);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    m_bar = new QWidget(this);
    m_bar->setObjectName(QStringLiteral("browserBar"));
    m_bar->setAttribute(Qt::WA_StyledBackground);
    m_bar->setStyleSheet(QStringLiteral("#browserBar { background: %1; border-bottom: 1px solid %2; }")
                             .arg(AppTheme::css(AppTheme::surface), AppTheme::divider.name()));
    auto *row = new QHBoxLayout(m_bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(4);
    m_exit = roundButton(m_bar, QStringLiteral("browserExit"), exitTip);
    m_exit->setIcon(exitIcon);
    m_exit->setIconSize(QSize(24, 24));
    m_titleLabel = new BarTitle(m_title, m_bar);
    m_titleLabel->setObjectName(QStringLiteral("browserTitle"));
    m_titleLabel->setFont(Style::font(Style::Text::title, 700));
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::textColor.name()));
    m_reload = roundButton(m_bar, QStringLiteral("browserReload"), QString::fromLatin1(kReload));
    m_reload->setIcon(makeIcon(Icon::reload, AppTheme::primary, 22));
    row->addWidget(m_exit);
    row->addWidget(m_titleLabel, 1);
    row->addWidget(m_reload);
    root->addWidget(m_bar);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    m_column = new QWidget(this);
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Made before the browser, whose loading callback uses it.
    m_progress = new QProgressBar(m_column);
    m_progress->setObjectName(QStringLiteral("browserProgress"));
    m_progress->setRange(0, 0);
    m_progress->setFixedHeight(2);
    m_progress->setTextVisible(false);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; }"
                                             "QProgressBar::chunk { background: %2; }")
                                  .arg(AppTheme::divider.name(), AppTheme::primary.name()));
    column->addWidget(m_progress);

    // The browser stores the callback, so it holds a guarded pointer instead of this: a call that
    // comes after the frame is gone does nothing.
    QPointer<InAppBrowserFrame> self(this);
    m_browser = new InAppBrowser(
        std::move(url), std::move(onUrlChanged),
        [self](bool loading) {
            if (!self)
                return;
            self->m_loading = loading;
            self->m_progress->setVisible(loading);
        },
        m_column);
    column->addWidget(m_browser, 1);
    // The spacers have no stretch, so the column takes the whole width until its maximum stops it;
    // what is left over is then split between the two sides and centres it.
    body->addStretch(0);
    body->addWidget(m_column, 1);
    body->addStretch(0);
    root->addLayout(body, 1);

    // A page that cannot be shown never loads: no progress over its text.
    connect(m_browser, &InAppBrowser::readyChanged, this, [this] {
        if (m_browser->error()) {
            m_loading = false;
            m_progress->hide();
        }
    });
    connect(m_exit, &QToolButton::clicked, this, &InAppBrowserFrame::exitClicked);
    connect(m_reload, &QToolButton::clicked, m_browser, &InAppBrowser::reload);
}

InAppBrowserFrame::~InAppBrowserFrame() = default;

QToolButton *InAppBrowserFrame::addBarButton(const QString &objectName, const QString &tip)
{
    auto *row = static_cast<QHBoxLayout *>(m_bar->layout());
    auto *b = roundButton(m_bar, objectName, tip);
    // The index is looked up each time, so buttons keep the order they were added in: the first
    // goes in at 2 and moves Reload to 3, the second goes in at 3.
    row->insertWidget(row->indexOf(m_reload), b);
    return b;
}

void InAppBrowserFrame::setColumn(int wideFrom, int maxWidth)
{
    m_wideFrom = wideFrom;
    m_maxColumn = maxWidth;
    placeColumn();
}

QString InAppBrowserFrame::shownTitle() const
{
    return static_cast<BarTitle *>(m_titleLabel)->shown();
}

void InAppBrowserFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeColumn();
}

void InAppBrowserFrame::placeColumn()
{
    // With setColumn(900, 720), a window 899 wide is filled, while one 1000 wide gets a 720 column
    // with 140 on each side. A maxWidth of 0 or less means no cap, and QWIDGETSIZE_MAX lifts an
    // earlier one when the window narrows.
    const bool capped = m_maxColumn > 0 && width() >= m_wideFrom;
    m_column->setMaximumWidth(capped ? m_maxColumn : QWIDGETSIZE_MAX);
}
