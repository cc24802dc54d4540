#pragma once

#include <QList>
#include <QPointer>
#include <QStackedWidget>
#include <QVariant>

#include <QCoroTask>

#include <coroutine>
#include <memory>

// A stack of pages over a root page. A pushed page can be awaited: the task
// completes with the value the page was popped with (an invalid QVariant when
// it was popped without one, deleted, or the navigator went away).
class Navigator : public QStackedWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    // The first page; never popped.
    void setRoot(QWidget *root);
    QWidget *root() const;
    QWidget *top() const;
    int depth() const { return int(m_entries.size()); }

    // Shows the page on top and takes ownership of it.
    QCoro::Task<QVariant> push(QWidget *page);
    // The same without waiting for the result.
    void open(QWidget *page);
    // Closes the top page (never the root). False when only the root is left.
    bool pop(QVariant result = {});
    // Closes this page when it is the top one.
    bool popPage(QWidget *page, QVariant result = {});
    // Closes this page wherever it is in the stack (never the root); the
    // pages above it stay. False when it is not on the stack.
    bool removePage(QWidget *page, QVariant result = {});
    void popToRoot();
    // Whether the page is still on the stack.
    bool isShown(const QWidget *page) const;
    // The page under this one on the stack, or none (the root, not shown).
    QWidget *below(const QWidget *page) const;

    // The navigator a widget is shown in, or none.
    static Navigator *of(const QWidget *widget);

Q_SIGNALS:
    void topChanged();

private:
    struct Waiter {
        bool done = false;
        QVariant result;
        std::coroutine_handle<> handle;
    };
    struct Entry {
        QPointer<QWidget> page;
        const QObject *raw = nullptr; // for matching while the page is being destroyed
        std::shared_ptr<Waiter> waiter;
    };
    struct PageAwaiter {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
        void await_resume() const noexcept {}
    };

    std::shared_ptr<Waiter> addPage(QWidget *page);
    void finish(Entry entry, QVariant result);
    void onPageDestroyed(QObject *page);
    static void complete(const std::shared_ptr<Waiter> &waiter, QVariant result);

    QList<Entry> m_entries; // m_entries[0] is the root
};
