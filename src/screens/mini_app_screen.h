#pragma once

#include "net/request_scope.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

class ChatApps;
class InAppBrowser;
class InAppBrowserFrame;
class QToolButton;

// A web app or game of the app directory in the embedded browser, with the
// buttons that pin it to "My apps" or unpin it, and reload it. The browser's
// engine is loaded when the first such page (or checkout) opens.
class MiniAppScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kPin = "Pin";
    static constexpr const char *kUnpin = "Unpin";
    static constexpr const char *kAdded = "Added to My apps";
    static constexpr const char *kRemoved = "Removed from My apps";
    static constexpr const char *kRefusedAddress =
        "This app cannot be opened: its address is not a secure web address.";

    MiniAppScreen(ChatApps *apps, QString title, QString url, qint64 appId, bool pinned, QWidget *parent = nullptr);
    ~MiniAppScreen() override;

    // Asks the service to unpin while pinned, else to pin; taps while one
    // request runs are ignored. A failure changes nothing and says nothing.
    QCoro::Task<void> togglePin();
    void reload();

    QString title() const { return m_title; }
    QString url() const { return m_url; }
    qint64 appId() const { return m_appId; }
    bool pinned() const { return m_pinned; }
    bool pinBusy() const { return m_pinBusy; }
    bool loading() const;
    QToolButton *pinButton() const { return m_pinButton; }
    QToolButton *reloadButton() const;
    QToolButton *backButton() const;
    InAppBrowser *browser() const;
    InAppBrowserFrame *frame() const { return m_frame; }

private:
    void renderPin();

    QPointer<ChatApps> m_apps;
    QString m_title;
    QString m_url;
    qint64 m_appId;
    bool m_pinned;
    bool m_pinBusy = false;
    // The pin toggle; it ends when the screen goes.
    RequestScope m_requests;
    InAppBrowserFrame *m_frame = nullptr;
    QToolButton *m_pinButton = nullptr;
};
