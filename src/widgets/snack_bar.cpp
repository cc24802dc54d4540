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

QWidget *hostOf(const QWidget *context)
{
    return context ? context->window() : nullptr;
}
} // namespace

void SnackBar::keepClear(QWidget *footBar)
{
    if (footBar)
        footBar->setProperty(kKeepClear, true);
}

SnackBar::SnackBar(QWidget *window, const QString &text, Duration duration, const QString &actionLabel,
                   std::function<void()> action)
    : QFrame(window)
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
    // Without an action it only informs: clicks go through to what is under it.
    setAttribute(Qt::WA_TransparentForMouseEvents, actionLabel.isEmpty());
    window->installEventFilter(this);
    if (duration == Duration::Short)
        QTimer::singleShot(kShortMs, this, &SnackBar::dismiss);
    place();
    raise();
    QFrame::show();
}

SnackBar *SnackBar::show(QWidget *context, const QString &text, Duration duration, const QString &actionLabel,
                         std::function<void()> action)
{
    QWidget *window = hostOf(context);
    if (!window)
        return nullptr;
    if (SnackBar *old = current(window))
        old->dismiss();
    return new SnackBar(window, text, duration, actionLabel, std::move(action));
}

SnackBar *SnackBar::current(const QWidget *context)
{
    QWidget *window = hostOf(context);
    if (!window)
        return nullptr;
    const auto bars = window->findChildren<SnackBar *>(QString(), Qt::FindDirectChildrenOnly);
    for (SnackBar *bar : bars) {
        if (!bar->property("dismissed").toBool())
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
    std::function<void()> action = m_action;
    dismiss();
    if (action)
        action();
}

void SnackBar::dismiss()
{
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
    QWidget *window = parentWidget();
    // As wide as its text needs (within 560), so it hides as little as it can.
    const int wanted = m_label->fontMetrics().horizontalAdvance(m_label->text()) + 40
                       + (m_button ? m_button->sizeHint().width() + 8 : 0);
    const int width = qMin(window->width() - 24, qBound(240, wanted, 560));
    resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
    const int left = (window->width() - width) / 2;
    // Above the shown foot bars it would otherwise cover.
    int bottom = window->height() - kGap;
    const auto widgets = window->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        if (!w->property(kKeepClear).toBool() || !w->isVisible())
            continue;
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        if (r.right() >= left && r.left() < left + width && r.top() - kGap / 2 < bottom)
            bottom = r.top() - kGap / 2;
    }
    move(left, qMax(0, bottom - height()));
}
