#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QStackedLayout;
class WebView;

// The embedded browser of checkouts and mini-apps. The engine is loaded from its plugin
// when the first browser starts; until then the process holds none of it.
class InAppBrowser : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kNeedsEngine = "In-app browser needs Qt WebEngine on this computer.\n(";
    static constexpr const char *kRefusedAddress = "This checkout address cannot be opened: it is not a secure web address.";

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
    // Where the plugin is looked for: beside the executable's folder, in
    // "plugins" (the build tree), or in the executable's own folder.
    static QStringList pluginCandidates();
    // Replaces those places (tests); an empty list restores them.
    static void setPluginCandidates(QStringList paths);

Q_SIGNALS:
    void readyChanged();

private:
    void init();
    void fail(const QString &why);

    QUrl m_initialUrl;
    QString m_refusedText = QString::fromLatin1(kRefusedAddress);
    std::function<void(const QUrl &)> m_onUrlChanged;
    std::function<void(bool)> m_onLoadingChanged;
    QStackedLayout *m_stack = nullptr;
    QLabel *m_message = nullptr;
    QWidget *m_spinner = nullptr;
    WebView *m_view = nullptr;
    bool m_ready = false;
    std::optional<QString> m_error;
};
