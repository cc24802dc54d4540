#include "screens/mini_app_screen.h"

#include "widgets/field_icons.h"
#include "widgets/navigator.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"
#include "widgets/app_icons.h"
#include "widgets/in_app_browser.h"
#include "widgets/snack_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {
QToolButton *barButton(QWidget *bar, const QString &name, const QString &tip)
{
    auto *b = new QToolButton(bar);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setCursor(Qt::PointingHandCursor);
    b->setIconSize(QSize(22, 22));
    b->setFixedSize(40, 40);
    b->setStyleSheet(AppTheme::roundButtonStyleSheet(40));
    return b;
}
} // namespace

MiniAppScreen::MiniAppScreen(ChatService *chat, QString title, QString url, qint64 appId, bool pinned,
                             QWidget *parent)
    : QWidget(parent), m_chat(chat), m_title(std::move(title)), m_url(std::move(url)), m_appId(appId),
      m_pinned(pinned)
{
    setObjectName(QStringLiteral("miniAppScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("miniAppBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#miniAppBar { background: white; border-bottom: 1px solid %1; }")
                           .arg(AppTheme::divider.name()));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(4);
    m_back = barButton(bar, QStringLiteral("miniAppBack"), QStringLiteral("Back"));
    m_back->setIcon(backArrowIcon(AppTheme::textColor));
    m_back->setIconSize(QSize(24, 24));
    auto *titleLabel = new QLabel(bar);
    titleLabel->setObjectName(QStringLiteral("miniAppTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setText(m_title);
    titleLabel->setFont(AppTheme::font(18, 700));
    titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::textColor.name()));
    titleLabel->setMinimumWidth(0);
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_pinButton = barButton(bar, QStringLiteral("miniAppPin"), QString());
    m_reloadButton = barButton(bar, QStringLiteral("miniAppReload"), QString::fromLatin1(kReload));
    m_reloadButton->setIcon(appIcon(AppGlyph::reload, AppTheme::primary));
    row->addWidget(m_back);
    row->addWidget(titleLabel, 1);
    row->addWidget(m_pinButton);
    row->addWidget(m_reloadButton);
    root->addWidget(bar);

    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 0);
    m_progress->setFixedHeight(2);
    m_progress->setTextVisible(false);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; }"
                                             "QProgressBar::chunk { background: %2; }")
                                  .arg(AppTheme::divider.name(), AppTheme::primary.name()));
    m_progress->hide();
    root->addWidget(m_progress);

    QPointer<MiniAppScreen> self(this);
    m_browser = new InAppBrowser(
        QUrl(m_url), {},
        [self](bool loading) {
            if (!self)
                return;
            self->m_loading = loading;
            self->m_progress->setVisible(loading);
        },
        this);
    m_browser->setRefusedText(QString::fromLatin1(kRefusedAddress));
    root->addWidget(m_browser, 1);

    connect(m_back, &QToolButton::clicked, this, [this] {
        if (Navigator *nav = Navigator::of(this))
            nav->popPage(this);
    });
    connect(m_pinButton, &QToolButton::clicked, this, [this] { togglePin(); });
    connect(m_reloadButton, &QToolButton::clicked, this, &MiniAppScreen::reload);
    renderPin();
}

MiniAppScreen::~MiniAppScreen() = default;

void MiniAppScreen::renderPin()
{
    const QString tip = QString::fromLatin1(m_pinned ? kUnpin : kPin);
    m_pinButton->setIcon(appIcon(m_pinned ? AppGlyph::pin : AppGlyph::pinOutline, AppTheme::primary));
    m_pinButton->setToolTip(tip);
    m_pinButton->setAccessibleName(tip);
}

void MiniAppScreen::reload()
{
    m_browser->reload();
}

QCoro::Task<void> MiniAppScreen::togglePin()
{
    QPointer<MiniAppScreen> self(this);
    QPointer<ChatService> chat = m_chat;
    if (m_pinBusy || !chat)
        co_return;
    m_pinBusy = true;
    const qint64 appId = m_appId;
    const bool pinnedNow = m_pinned;
    try {
        const bool pinned = co_await chat->togglePinApp(appId, pinnedNow);
        if (!self)
            co_return;
        m_pinBusy = false;
        m_pinned = pinned;
        renderPin();
        SnackBar::show(this, QString::fromLatin1(pinned ? kAdded : kRemoved));
    } catch (...) {
        if (self)
            self->m_pinBusy = false;
    }
}
