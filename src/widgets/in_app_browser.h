#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QPushButton;
class QStackedLayout;
class WebView;

// Which of a page's alerts are shown: one at a time, with a few waiting
// behind it. A page that raises more than kBurst within kBurstMs (a loop)
// gets none shown any more, for as long as it is open.
class PageDialogGate {
public:
    static constexpr int kBurst = 3;
    static constexpr qint64 kBurstMs = 3000;
    static constexpr int kMaxWaiting = 2;

    // A new alert at nowMs (a monotonic clock); false drops it.
    bool offer(qint64 nowMs);
    // The shown alert was closed; true when another waits.
    bool next();
    bool suppressed() const { return m_suppressed; }
    // Shown plus waiting.
    int pending() const { return m_pending; }

private:
    QList<qint64> m_recent;
    int m_pending = 0;
    bool m_suppressed = false;
};

// The embedded browser of checkouts and mini-apps. The engine is loaded from its plugin
// when the first browser starts; until then the process holds none of it.
class InAppBrowser : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kNeedsEngine = "In-app browser needs Qt WebEngine on this computer.\n(";
    static constexpr const char *kRefusedAddress =
        "This checkout address cannot be opened: it is not a secure web address.";
    static constexpr const char *kRootSandbox =
        "The in-app browser cannot start here: its engine does not run as the root user with its sandbox on. "
        "Start YurnTesk as a normal user to open this page.";
    // The longest alert text shown; a page's text can be of any length.
    static constexpr int kMaxAlertChars = 600;

    InAppBrowser(QUrl initialUrl, std::function<void(const QUrl &)> onUrlChanged,
                 std::function<void(bool)> onLoadingChanged, QWidget *parent = nullptr);
    ~InAppBrowser() override;

    // What is shown in place of a page whose first address the address rule
    // refuses; set before the browser starts (the next turn of the loop).
    void setRefusedText(QString text) { m_refusedText = std::move(text); }

    // Reloads the page; nothing before the browser is ready.
    void reload();
    bool ready() const { return m_ready; }
    const std::optional<QString> &error() const { return m_error; }
    bool hasView() const { return m_view != nullptr; }

    // Whether the engine's plugin is loaded in this process.
    static bool engineLoaded();
    // The engine refuses to start as root with its sandbox on (and takes
    // the process with it); such a process never loads it.
    static bool sandboxRefusesRoot();

    // The page's alert shown over it now, if any (its text), and its OK.
    std::optional<QString> shownAlert() const;
    void closeAlert();
    const PageDialogGate &dialogGate() const { return m_gate; }
    // Alerts the page raises, as the engine hands them over (also tests).
    void onPageAlert(const QString &text);
    // Where the plugin is looked for: beside the executable's folder, in
    // "plugins" (the build tree), or in the executable's own folder.
    static QStringList pluginCandidates();
    // Looks for the plugin in these places instead (empty: those above);
    // set before the browser starts. Only the first browser of a process
    // loads the engine: later ones use what it found.
    void setEnginePlugins(QStringList paths) { m_enginePlugins = std::move(paths); }

Q_SIGNALS:
    void readyChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void init();
    void fail(const QString &why);
    void showNextAlert();
    void placeAlert();

    QUrl m_initialUrl;
    QString m_refusedText = QString::fromLatin1(kRefusedAddress);
    QStringList m_enginePlugins;
    std::function<void(const QUrl &)> m_onUrlChanged;
    std::function<void(bool)> m_onLoadingChanged;
    QStackedLayout *m_stack = nullptr;
    QLabel *m_message = nullptr;
    QWidget *m_spinner = nullptr;
    WebView *m_view = nullptr;
    bool m_ready = false;
    std::optional<QString> m_error;
    PageDialogGate m_gate;
    QStringList m_alerts; // the shown one first
    QFrame *m_alertBox = nullptr;
    QLabel *m_alertText = nullptr;
    QPushButton *m_alertOk = nullptr;
};
