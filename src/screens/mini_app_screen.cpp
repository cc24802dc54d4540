/*
 * Shows one web app by filling the page with an InAppBrowserFrame and adding a pin button to the
 * frame's bar. Loading state, reload and the exit button are passed through to the frame or its
 * browser. The pin has its own path: a click runs togglePin(), the service's answer lands in
 * m_pinned, and renderPin() draws the button from that field.
 */
#include "screens/mini_app_screen.h"

#include "widgets/navigator.h"
#include "chat/chat_apps.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "widgets/in_app_browser.h"
#include "widgets/in_app_browser_frame.h"
#include "widgets/snack_bar.h"

#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

MiniAppScreen::MiniAppScreen(ChatApps *apps, QString title, QString url, qint64 appId, bool pinned, QWidget *parent)
    : QWidget(parent)
    , m_apps(apps)
    , m_title(std::move(title))
    , m_url(std::move(url))
    , m_appId(appId)
    , m_pinned(pinned)
{
    setObjectName(QStringLiteral("miniAppScreen"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    m_frame = new InAppBrowserFrame(makeIcon(Icon::back, AppTheme::textColor, 24), QStringLiteral("Back"), m_title,
                                    QUrl(m_url), {}, this);
    m_frame->browser()->setRefusedText(QString::fromLatin1(kRefusedAddress));
    // Added without a text; renderPin() at the end of the constructor gives it its icon and
    // tooltip, so the button must exist before that call.
    m_pinButton = m_frame->addBarButton(QStringLiteral("miniAppPin"), QString());
    root->addWidget(m_frame);

    connect(m_frame, &InAppBrowserFrame::exitClicked, this, [this] {
        if (Navigator *nav = Navigator::of(this))
            nav->popPage(this);
    });
    connect(m_pinButton, &QToolButton::clicked, this, [this] { togglePin(); });
    renderPin();
}

MiniAppScreen::~MiniAppScreen() = default;

bool MiniAppScreen::loading() const
{
    return m_frame->loading();
}

QToolButton *MiniAppScreen::reloadButton() const
{
    return m_frame->reloadButton();
}

QToolButton *MiniAppScreen::backButton() const
{
    return m_frame->exitButton();
}

InAppBrowser *MiniAppScreen::browser() const
{
    return m_frame->browser();
}

void MiniAppScreen::renderPin()
{
    const QString tip = QString::fromLatin1(m_pinned ? kUnpin : kPin);
    m_pinButton->setIcon(makeIcon(m_pinned ? Icon::pin : Icon::pinOutline, AppTheme::primary, 22));
    m_pinButton->setToolTip(tip);
    m_pinButton->setAccessibleName(tip);
}

void MiniAppScreen::reload()
{
    m_frame->browser()->reload();
}

// The busy flag is set before the first suspension, so a second tap during the request returns at
// once.
QCoro::Task<void> MiniAppScreen::togglePin()
{
    QPointer<MiniAppScreen> self(this);
    QPointer<ChatApps> apps = m_apps;
    if (m_pinBusy || !apps)
        co_return;
    m_pinBusy = true;
    const qint64 appId = m_appId;
    const bool pinnedNow = m_pinned;
    try {
        const bool pinned = co_await apps->togglePinApp(m_requests, appId, pinnedNow);
        // The page may be closed while the request runs, so no member is touched before this
        // check.
        if (!self)
            co_return;
        m_pinBusy = false;
        // Takes the state the service reports, not the opposite of pinnedNow.
        m_pinned = pinned;
        renderPin();
        SnackBar::show(this, QString::fromLatin1(pinned ? kAdded : kRemoved));
    } catch (...) {
        if (self)
            self->m_pinBusy = false;
    }
}
