#pragma once

#include <QIcon>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class InAppBrowser;
class QLabel;
class QProgressBar;
class QToolButton;

// The page around an embedded browser, one look for every such page: a bar
// with the way out at the leading edge, the page's title and its buttons
// (Reload last), a thin line across the top of the page while it loads, and
// the browser, which shows its own refusals and failures in place of the
// page. The frame makes the browser; pages react to its addresses.
class InAppBrowserFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kReload = "Reload";
    static constexpr int kBarButton = 40;

    InAppBrowserFrame(QIcon exitIcon, QString exitTip, QString title, QUrl url,
                      std::function<void(const QUrl &)> onUrlChanged, QWidget *parent = nullptr);
    ~InAppBrowserFrame() override;

    // A round button of the bar, placed before Reload.
    QToolButton *addBarButton(const QString &objectName, const QString &tip);
    // On a window at least `wideFrom` wide, the page is a centred column at
    // most `maxWidth` wide; by default it is as wide as the window.
    void setColumn(int wideFrom, int maxWidth);

    QToolButton *exitButton() const { return m_exit; }
    QToolButton *reloadButton() const { return m_reload; }
    InAppBrowser *browser() const { return m_browser; }
    bool loading() const { return m_loading; }
    QString title() const { return m_title; }
    // The title as shown: elided to the room the bar leaves it.
    QString shownTitle() const;

Q_SIGNALS:
    void exitClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeColumn();

    QString m_title;
    // From the start: the engine is being readied.
    bool m_loading = true;
    int m_wideFrom = 0;
    int m_maxColumn = 0;
    QWidget *m_bar = nullptr;
    QToolButton *m_exit = nullptr;
    QLabel *m_titleLabel = nullptr;
    QToolButton *m_reload = nullptr;
    QWidget *m_column = nullptr;
    QProgressBar *m_progress = nullptr;
    InAppBrowser *m_browser = nullptr;
};
