#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QTimer;

// A message strip at the bottom of a window, one at a time per window: a new
// one replaces the old. Short ones go away by themselves; lasting ones stay
// until their action is chosen or another replaces them.
class SnackBar : public QFrame {
    Q_OBJECT
public:
    enum class Duration { Short, Lasting };
    static constexpr int kShortMs = 4000;

    // Shows the text (as plain text) at the foot of the pane that holds
    // `context`: the nearest enclosing widget marked with markPane, else its
    // window. It goes with the pane and is hidden with it.
    static SnackBar *show(QWidget *context, const QString &text, Duration duration = Duration::Short,
                          const QString &actionLabel = {}, std::function<void()> action = {});
    // The one shown in the pane of `context` or in a pane inside it, or none.
    static SnackBar *current(const QWidget *context);
    // Makes `pane` (a page, a column of a split screen) the host of the snack
    // bars raised inside it.
    static void markPane(QWidget *pane);
    // A page closes: the notice it shows without an action goes on showing
    // on the page it returns to, unless that one shows its own. One with an
    // action goes with its page.
    static void handOver(QWidget *from, QWidget *to);
    // Marks a bar at the foot of a page (a composer): while it is shown, a
    // snack bar rises above it instead of covering it.
    static void keepClear(QWidget *footBar);
    // The snack bars of `pane` stand just under `topBar` (a chat's header),
    // over the top of what the pane shows: clear of the newest messages and
    // of the composer, and moving nothing. `topBar` is a child of the pane.
    static void placeUnder(QWidget *pane, QWidget *topBar);
    // `pane` takes the notices raised on a page that holds it, while it is
    // shown there (the chat beside the home list takes the notices of the
    // home screen, such as how a call from it ended).
    static void takePageNotices(QWidget *pane);

    QString text() const;
    QString actionLabel() const;
    Duration duration() const { return m_duration; }
    // Runs the action and closes the bar.
    void trigger();
    void dismiss();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SnackBar(QWidget *pane, const QString &text, Duration duration, const QString &actionLabel,
             std::function<void()> action);
    void place();

    QLabel *m_label;
    QPushButton *m_button = nullptr;
    QPushButton *m_close = nullptr; // a lasting bar's way to dismiss it
    Duration m_duration;
    std::function<void()> m_action;
};
