/*
 * Shows short notices, one at a time in each pane, where a pane is a window or a widget marked as
 * one. Dynamic properties set on widgets by the static helpers steer which pane a notice goes to
 * and where it sits. show() resolves the pane, dismisses the bars already there and creates the
 * new one, which places and shows itself. A dismissed bar lives on, hidden, until the event loop
 * deletes it, so lookups test for that flag.
 */
#include "widgets/snack_bar.h"

#include "theme/app_theme.h"
#include "theme/style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {
constexpr int kGap = 16;
const char *const kKeepClear = "snackBarKeepClear";
const char *const kPane = "snackBarPane";
const char *const kUnder = "snackBarUnder";
const char *const kTakesNotices = "snackBarTakesPageNotices";

// The nearest marked pane or window wins, starting with the context itself. A null context gives
// null.
QWidget *hostOf(const QWidget *context)
{
    for (QWidget *w = const_cast<QWidget *>(context); w; w = w->parentWidget()) {
        if (w->isWindow() || w->property(kPane).toBool())
            return w;
    }
    return nullptr;
}

// A pane inside `page`, shown there, that takes the page's notices.
QWidget *noticeTaker(QWidget *page)
{
    const auto inner = page->findChildren<QWidget *>();
    for (QWidget *w : inner) {
        // isVisibleTo() ignores whether the page itself is hidden, so a taker is found even while
        // the page is covered or not shown.
        if (w->property(kTakesNotices).toBool() && w->isVisibleTo(page))
            return w;
    }
    return nullptr;
}

bool live(const SnackBar *bar)
{
    return !bar->property("dismissed").toBool();
}
} // namespace

void SnackBar::markPane(QWidget *pane)
{
    if (pane)
        pane->setProperty(kPane, true);
}

void SnackBar::handOver(QWidget *from, QWidget *to)
{
    // The page under may have a newer one of its own (a call's end error).
    if (!from || !to || current(to))
        return;
    const auto bars = from->findChildren<SnackBar *>();
    for (SnackBar *bar : bars) {
        // A bar with an action stays behind, as only text and duration are passed on. The new bar
        // starts its time afresh.
        if (live(bar) && !bar->m_button) {
            show(to, bar->text(), bar->duration());
            return;
        }
    }
}

void SnackBar::keepClear(QWidget *footBar)
{
    if (footBar)
        footBar->setProperty(kKeepClear, true);
}

void SnackBar::placeUnder(QWidget *pane, QWidget *topBar)
{
    // Stored as a QObject pointer because place() reads the property back as exactly that type.
    if (pane && topBar)
        pane->setProperty(kUnder, QVariant::fromValue(static_cast<QObject *>(topBar)));
}

void SnackBar::takePageNotices(QWidget *pane)
{
    if (pane)
        pane->setProperty(kTakesNotices, true);
}

SnackBar::SnackBar(QWidget *pane, const QString &text, Duration duration, const QString &actionLabel,
                   std::function<void()> action)
    : QFrame(pane)
    , m_duration(duration)
    , m_action(std::move(action))
{
    setObjectName(QStringLiteral("snackBar"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#snackBar { background: %1; border-radius: %4px; }"
                                 "#snackBar QLabel { color: %2; font-size: %5px; }"
                                 "#snackBar QPushButton { color: %3; background: transparent;"
                                 " border: none; font-weight: 600; }")
                      .arg(AppTheme::css(AppTheme::snackBackground), AppTheme::css(AppTheme::onAccent),
                           AppTheme::css(AppTheme::snackAction))
                      .arg(Style::Radius::tight)
                      .arg(Style::px(Style::Text::body)));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 8, 10);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setText(text);
    layout->addWidget(m_label, 1);
    if (!actionLabel.isEmpty()) {
        m_button = new QPushButton(actionLabel, this);
        m_button->setCursor(Qt::PointingHandCursor);
        connect(m_button, &QPushButton::clicked, this, &SnackBar::trigger);
        layout->addWidget(m_button);
    }
    if (duration == Duration::Lasting) {
        m_close = new QPushButton(QString::fromUtf8("\u2715"), this);
        m_close->setObjectName(QStringLiteral("snackBarClose"));
        m_close->setToolTip(QStringLiteral("Dismiss"));
        m_close->setAccessibleName(QStringLiteral("Dismiss"));
        m_close->setCursor(Qt::PointingHandCursor);
        m_close->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 400; padding: 0 4px; }")
                                   .arg(AppTheme::css(AppTheme::onAccent)));
        connect(m_close, &QPushButton::clicked, this, &SnackBar::dismiss);
        layout->addWidget(m_close);
    }
    // Without an action it only informs: clicks go through to what is under it.
    setAttribute(Qt::WA_TransparentForMouseEvents, actionLabel.isEmpty());
    pane->installEventFilter(this);
    // With the bar as context, the timer's call is dropped if the bar is destroyed first.
    if (duration == Duration::Short)
        QTimer::singleShot(kShortMs, this, &SnackBar::dismiss);
    // Placement measures the label and both buttons, so it has to follow their creation.
    place();
    raise();
    // The qualified name is needed because the static show() hides QWidget's.
    QFrame::show();
}

// The pane owns the returned bar, which deletes itself after it is dismissed, so callers shouldn't
// hold on to a plain pointer. Null comes back when there is no context.
SnackBar *SnackBar::show(QWidget *context, const QString &text, Duration duration, const QString &actionLabel,
                         std::function<void()> action)
{
    QWidget *pane = hostOf(context);
    if (!pane)
        return nullptr;
    // A notice for a whole page goes to the pane that takes the page's
    // notices, where the user will look once the page is back on top.
    if (!pane->property(kPane).toBool() && context) {
        // The search covers only what is inside the context, and only when its host is a plain
        // window; a marked pane keeps its own notices.
        if (QWidget *taker = noticeTaker(context))
            pane = taker;
    }
    // One at a time in a pane; the bars of other panes stay.
    const auto old = pane->findChildren<SnackBar *>(QString(), Qt::FindDirectChildrenOnly);
    for (SnackBar *bar : old)
        bar->dismiss();
    return new SnackBar(pane, text, duration, actionLabel, std::move(action));
}

SnackBar *SnackBar::current(const QWidget *context)
{
    QWidget *pane = hostOf(context);
    if (!pane)
        return nullptr;
    // The pane's own bar takes precedence; the recursive search below then finds one in a nested
    // pane.
    const auto own = pane->findChildren<SnackBar *>(QString(), Qt::FindDirectChildrenOnly);
    for (SnackBar *bar : own) {
        if (live(bar))
            return bar;
    }
    const auto inner = pane->findChildren<SnackBar *>();
    for (SnackBar *bar : inner) {
        if (live(bar))
            return bar;
    }
    return nullptr;
}

QString SnackBar::text() const
{
    return m_label->text();
}
QString SnackBar::actionLabel() const
{
    return m_button ? m_button->text() : QString();
}

void SnackBar::trigger()
{
    // The copy and the early dismissal let the action raise a new bar or destroy this one while it
    // runs.
    std::function<void()> action = m_action;
    dismiss();
    if (action)
        action();
}

void SnackBar::dismiss()
{
    // The timer and a button may both get here; the second call does nothing.
    if (property("dismissed").toBool())
        return;
    setProperty("dismissed", true);
    hide();
    deleteLater();
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QFrame::eventFilter(watched, event);
}

void SnackBar::place()
{
    QWidget *pane = parentWidget();
    // As wide as its text needs (within 560), so it hides as little as it can.
    const int wanted = m_label->fontMetrics().horizontalAdvance(m_label->text()) + 40
                       + (m_button ? m_button->sizeHint().width() + 8 : 0)
                       + (m_close ? m_close->sizeHint().width() + 8 : 0);
    // The limits are 240 and 560, but a narrow pane overrides the minimum. A text of 300 px with a
    // 60 px button wants 300 + 40 + 68 = 408; in a pane 300 wide it gets 276 and the text wraps.
    const int width = qMax(0, qMin(pane->width() - 24, qBound(240, wanted, 560)));
    // heightForWidth() accounts for the wrapped lines; the size hint steps in when it gives no
    // positive height.
    resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
    const int left = (pane->width() - width) / 2;
    if (auto *under = qobject_cast<QWidget *>(pane->property(kUnder).value<QObject *>());
        under && under->parentWidget() && under->isVisibleTo(pane)) {
        // Sits 8 px below the top bar's lower edge, and the foot bars are then not considered.
        move(left, under->mapTo(pane, QPoint(0, under->height())).y() + kGap / 2);
        return;
    }
    // Above the shown foot bars it would otherwise cover (shown within the
    // pane: a bar raised in a page under another is placed for its return).
    int bottom = pane->height() - kGap;
    const auto widgets = pane->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        // A child dialog is a window of its own, so widgets inside it can't be covered by this bar
        // and are skipped.
        if (!w->property(kKeepClear).toBool() || !w->isVisibleTo(pane) || w->window() != pane->window())
            continue;
        const QRect r(w->mapTo(pane, QPoint(0, 0)), w->size());
        // Only foot bars that overlap the bar's horizontal span count, and the highest one
        // decides, in whatever order they are found. In a pane 600 high, bottom starts at 584; a
        // foot bar with its top at 540 lowers it to 532, so a bar 44 high goes to y = 488.
        if (r.right() >= left && r.left() < left + width && r.top() - kGap / 2 < bottom)
            bottom = r.top() - kGap / 2;
    }
    // In a pane too low for the bar, its top stays visible rather than its bottom.
    move(left, qMax(0, bottom - height()));
}
