#include "widgets/navigator.h"

#include "widgets/snack_bar.h"

#include <QCoreApplication>
#include <QTimer>

Navigator::Navigator(QWidget *parent) : QStackedWidget(parent) {}

Navigator::~Navigator()
{
    // Whoever waits on a page hears that it closed; they check themselves
    // before touching anything.
    const QList<Entry> entries = m_entries;
    m_entries.clear();
    for (const Entry &e : entries) {
        if (e.page)
            disconnect(e.page, nullptr, this, nullptr);
        if (e.waiter)
            complete(e.waiter, {});
    }
}

void Navigator::setRoot(QWidget *root)
{
    if (!m_entries.isEmpty()) {
        QWidget *old = m_entries.first().page;
        m_entries.removeFirst();
        if (old) {
            disconnect(old, nullptr, this, nullptr);
            removeWidget(old);
            old->deleteLater();
        }
    }
    m_entries.prepend(Entry{root, root, nullptr});
    SnackBar::markPane(root);
    insertWidget(0, root);
    connect(root, &QObject::destroyed, this, &Navigator::onPageDestroyed);
    setCurrentWidget(m_entries.last().page);
    Q_EMIT topChanged();
}

QWidget *Navigator::root() const
{
    return m_entries.isEmpty() ? nullptr : m_entries.first().page.data();
}

QWidget *Navigator::top() const
{
    return m_entries.isEmpty() ? nullptr : m_entries.last().page.data();
}

std::shared_ptr<Navigator::Waiter> Navigator::addPage(QWidget *page)
{
    auto waiter = std::make_shared<Waiter>();
    m_entries.append(Entry{page, page, waiter});
    // Its notices stay on it: hidden under the pages pushed over it, gone
    // with it.
    SnackBar::markPane(page);
    addWidget(page);
    connect(page, &QObject::destroyed, this, &Navigator::onPageDestroyed);
    setCurrentWidget(page);
    page->setFocus();
    Q_EMIT topChanged();
    return waiter;
}

QCoro::Task<QVariant> Navigator::push(QWidget *page)
{
    std::shared_ptr<Waiter> waiter = addPage(page);
    // A named awaiter: our compiler destroys a temporary operand of
    // co_await twice, which let go of the waiter (and its result) early.
    PageAwaiter awaiter{waiter};
    co_await awaiter;
    // A copy: the result lives in the shared waiter.
    QVariant result = waiter->result;
    co_return result;
}

void Navigator::open(QWidget *page)
{
    addPage(page);
}

bool Navigator::pop(QVariant result)
{
    if (m_entries.size() <= 1)
        return false;
    const Entry entry = m_entries.takeLast();
    finish(entry, std::move(result));
    return true;
}

bool Navigator::popPage(QWidget *page, QVariant result)
{
    if (m_entries.size() <= 1 || !page || m_entries.last().page != page)
        return false;
    return pop(std::move(result));
}

bool Navigator::removePage(QWidget *page, QVariant result)
{
    if (!page)
        return false;
    for (int i = int(m_entries.size()) - 1; i >= 1; --i) {
        if (m_entries[i].page == page && m_entries[i].raw == page) {
            const Entry entry = m_entries.takeAt(i);
            finish(entry, std::move(result));
            return true;
        }
    }
    return false;
}

void Navigator::popToRoot()
{
    while (m_entries.size() > 1) {
        const Entry entry = m_entries.takeLast();
        finish(entry, {});
    }
}

QWidget *Navigator::below(const QWidget *page) const
{
    for (int i = 1; i < m_entries.size(); ++i) {
        if (m_entries[i].page == page && m_entries[i].raw == page)
            return m_entries[i - 1].page.data();
    }
    return nullptr;
}

bool Navigator::isShown(const QWidget *page) const
{
    if (!page)
        return false;
    for (const Entry &e : m_entries) {
        if (e.page == page && e.raw == page)
            return true;
    }
    return false;
}

Navigator *Navigator::of(const QWidget *widget)
{
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *nav = qobject_cast<Navigator *>(w))
            return nav;
    }
    return nullptr;
}

void Navigator::finish(Entry entry, QVariant result)
{
    const bool wasShown = entry.page && currentWidget() == entry.page;
    if (entry.page) {
        disconnect(entry.page, nullptr, this, nullptr);
        removeWidget(entry.page);
        entry.page->hide();
        entry.page->deleteLater();
    }
    if (!m_entries.isEmpty() && m_entries.last().page) {
        setCurrentWidget(m_entries.last().page);
        // What the closing page just said ("User blocked") is still read on
        // the page under it.
        if (wasShown)
            SnackBar::handOver(entry.page, m_entries.last().page);
    }
    Q_EMIT topChanged();
    if (entry.waiter)
        complete(entry.waiter, std::move(result));
}

void Navigator::onPageDestroyed(QObject *page)
{
    // A widget may still be half-alive here, so match the raw address too.
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        if (m_entries[i].raw == page || m_entries[i].page.isNull()) {
            const Entry entry = m_entries.takeAt(i);
            if (entry.waiter)
                complete(entry.waiter, {});
        }
    }
    if (!m_entries.isEmpty() && m_entries.last().page)
        setCurrentWidget(m_entries.last().page);
    Q_EMIT topChanged();
}

void Navigator::complete(const std::shared_ptr<Waiter> &waiter, QVariant result)
{
    if (waiter->done)
        return;
    waiter->done = true;
    waiter->result = std::move(result);
    if (!waiter->handle)
        return;
    // Resume on a later turn, never inside the pop that closed the page.
    std::coroutine_handle<> h = waiter->handle;
    waiter->handle = nullptr;
    QTimer::singleShot(0, QCoreApplication::instance(), [h]() { h.resume(); });
}
