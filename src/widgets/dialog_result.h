#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

// Awaitable: opens a dialog and resumes the awaiting coroutine on a later
// turn once it finished or went away, so the dialog's own signal handling has
// returned first. `read` takes the result while the dialog still exists (it
// is deleted afterwards); a dialog destroyed unfinished gives `whenGone`.
template <typename Result>
class DialogResult {
public:
    DialogResult(QDialog *dialog, std::function<Result(int code)> read, Result whenGone)
        : m_dialog(dialog)
        , m_read(std::move(read))
        , m_result(std::make_shared<Result>(std::move(whenGone)))
    {
    }
    bool await_ready() const noexcept { return !m_dialog; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto fired = std::make_shared<bool>(false);
        auto resume = [handle, fired] {
            if (*fired)
                return;
            *fired = true;
            QTimer::singleShot(0, [handle] { handle.resume(); });
        };
        QDialog *dialog = m_dialog.data();
        QObject::connect(dialog, &QDialog::finished, dialog,
                         [dialog, read = m_read, result = m_result, resume](int code) {
                             *result = read(code);
                             dialog->deleteLater();
                             resume();
                         });
        QObject::connect(dialog, &QObject::destroyed, [resume] { resume(); });
        dialog->open();
    }
    Result await_resume() const { return *m_result; }

private:
    QPointer<QDialog> m_dialog;
    std::function<Result(int)> m_read;
    std::shared_ptr<Result> m_result;
};
