/*
 * Shows the directory of apps as one of four stacked pages: spinner, error, empty text or rows.
 * load() fills m_apps and the model, and render() derives the page from m_apps, m_loading and
 * m_error, so these must be set before it runs. Painting drives the pictures: the delegate asks
 * avatar(), a first miss starts a fetch, and its arrival repaints the matching rows. A click or
 * Return goes to open(), which asks the service about the app and then shows a message, a mini
 * app, the wallet or the settings.
 */
#include "screens/apps_screen.h"

#include "utils/display_text.h"

#include "widgets/navigator.h"
#include "config/api_config.h"
#include "models/app_open_reply.h"
#include "platform/errors.h"
#include "providers/app_directory_rules.h"
#include "screens/mini_app_screen.h"
#include "screens/settings_screen.h"
#include "net/api_exception.h"
#include "chat/chat_service.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/emoji_text.h"
#include "widgets/in_app_browser.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"

#include <QAbstractListModel>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QKeyEvent>
#include <QWheelEvent>

namespace {
constexpr int kAvatar = 46;
constexpr int kSide = 16;
constexpr int kGap = 12;
constexpr int kMark = 16;
constexpr int kPin = 20;
const QString kAvatarExtension = QStringLiteral(".jpg");

// Only pictures on the network: a value from the service never opens a file here.
QString avatarSource(const std::optional<QString> &avatarUrl)
{
    // A blank or non-web address becomes an empty string, for which avatar() fetches nothing and
    // the row keeps its emoji.
    if (!avatarUrl || avatarUrl->trimmed().isEmpty())
        return {};
    const QString resolved = ApiConfig::resolveMediaUrl(*avatarUrl);
    return MediaCacheService::isWebUrl(resolved) ? resolved : QString();
}
} // namespace

// The entries as rows, and one empty row below the last for the room the
// list keeps at its foot.
class AppRowsModel : public QAbstractListModel {
public:
    explicit AppRowsModel(QObject *parent) : QAbstractListModel(parent) {}

    void setApps(const QList<YurnteskAppInfo> &apps)
    {
        beginResetModel();
        m_apps = apps;
        endResetModel();
    }
    // Null for the foot row, which the delegate, the flags and the click handlers rely on: with
    // three apps, rows 0 to 2 give an app and row 3 gives null. The pointer leads into m_apps and
    // must not be kept past the next setApps().
    const YurnteskAppInfo *app(const QModelIndex &index) const
    {
        return index.isValid() && index.row() < m_apps.size() ? &m_apps[index.row()] : nullptr;
    }
    void avatarArrived(const QString &url)
    {
        // Compares the resolved address, since that is what the fetch was started with. The loop
        // goes on after a match because several apps may share one picture.
        for (int i = 0; i < m_apps.size(); ++i) {
            if (avatarSource(m_apps[i].avatarUrl) == url)
                Q_EMIT dataChanged(index(i), index(i));
        }
    }

    int rowCount(const QModelIndex &parent) const override
    {
        // The list is flat, so a valid parent has no children. Three apps give four rows, but no
        // apps give none, not a lone foot row.
        if (parent.isValid() || m_apps.isEmpty())
            return 0;
        return int(m_apps.size()) + 1;
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const YurnteskAppInfo *a = app(index);
        if (a && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole))
            return a->name;
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        return app(index) ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

private:
    QList<YurnteskAppInfo> m_apps;
};

namespace {
class AppRowDelegate : public QStyledItemDelegate {
public:
    AppRowDelegate(AppsScreen *screen, AppRowsModel *model)
        : QStyledItemDelegate(screen)
        , m_screen(screen)
        , m_model(model)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // Only the height matters: the list view stretches its rows to the width of its viewport.
        return QSize(0, m_model->app(index) ? AppsScreen::kRowHeight : AppsScreen::kBottomSpace);
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const YurnteskAppInfo *a = m_model->app(index);
        if (!a)
            return;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        if (option.state & (QStyle::State_MouseOver | QStyle::State_Selected))
            p->fillRect(r, AppTheme::hoverFill);

        const QRectF circle(r.left() + kSide, r.top() + (r.height() - kAvatar) / 2.0, kAvatar, kAvatar);
        // This call may start a download, so pictures are requested only for rows that get
        // painted. Until one arrives the emoji is drawn.
        const std::optional<QPixmap> picture = m_screen->avatar(avatarSource(a->avatarUrl));
        if (picture) {
            QPainterPath clip;
            clip.addEllipse(circle);
            p->setClipPath(clip);
            // Scaled to device pixels to stay sharp, then cropped to the centred square. At a
            // ratio of 2 the target is 92 by 92: a 200 by 100 picture becomes 184 by 92, and the
            // source square starts at x = 46.
            const QPixmap scaled = picture->scaled(QSize(kAvatar, kAvatar) * p->device()->devicePixelRatioF(),
                                                   Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            QRectF source(0, 0, scaled.width(), scaled.height());
            const qreal side = qMin(source.width(), source.height());
            source = QRectF((source.width() - side) / 2, (source.height() - side) / 2, side, side);
            p->drawPixmap(circle, scaled, source);
            // The round clip must go before the texts and icons are drawn, as they lie outside the
            // circle.
            p->setClipping(false);
        } else {
            p->setPen(Qt::NoPen);
            p->setBrush(AppTheme::accentTint);
            p->drawEllipse(circle);
            // Text with no pen draws nothing, colour emoji included.
            p->setPen(AppTheme::textColor);
            EmojiText::draw(*p, circle, Qt::AlignCenter, Style::font(Style::Text::heading), a->avatarEmoji);
        }

        const int textLeft = int(circle.right()) + kGap;
        // A pinned row ends its text 48 px before the right edge (16 side, 20 pin, 12 gap), an
        // unpinned one 16 px before it.
        const int right = r.right() - kSide - (a->pinned ? kPin + kGap : 0);
        const int width = qMax(0, right - textLeft);

        const QFont titleFont = Style::font(Style::Text::input, 600);
        const QFontMetrics tm(titleFont);
        // The mark's room is taken off before the name is shortened, so a long name cannot push
        // the mark into the pin or off the row.
        const int markRoom = a->isVerified ? kMark + 4 : 0;
        const QString title = tm.elidedText(DisplayText::isolated(a->name), Qt::ElideRight, qMax(0, width - markRoom));
        // The real text width, not the room available, so that the mark sits right behind a short
        // name. The added 1 makes up for the cut fraction: 80.6 becomes 81.
        const int titleWidth = qMin(int(EmojiText::width(titleFont, title)) + 1, qMax(0, width - markRoom));
        const QRect titleRect(textLeft, r.top() + 13, titleWidth, tm.height());
        p->setPen(AppTheme::textColor);
        EmojiText::draw(*p, titleRect, Qt::AlignLeft | Qt::AlignVCenter, titleFont, title);
        if (a->isVerified) {
            const QRectF mark(titleRect.right() + 4, titleRect.center().y() - kMark / 2.0 + 1, kMark, kMark);
            paintIcon(*p, Icon::verified, mark, AppTheme::primary);
        }

        const QFont subFont = Style::font(Style::Text::secondary);
        const QFontMetrics sm(subFont);
        const QString sub = sm.elidedText(DisplayText::capped(AppDirectoryRules::subtitle(*a)), Qt::ElideRight, width);
        p->setPen(AppTheme::muted);
        EmojiText::draw(*p, QRect(textLeft, titleRect.bottom() + 3, width, sm.height()),
                        Qt::AlignLeft | Qt::AlignVCenter, subFont, sub);

        if (a->pinned) {
            const QRectF pin(r.right() - kSide - kPin, r.top() + (r.height() - kPin) / 2.0, kPin, kPin);
            paintIcon(*p, Icon::pin, pin, AppTheme::primary);
        }
        p->restore();
    }

private:
    AppsScreen *m_screen;
    AppRowsModel *m_model;
};
} // namespace

AppsScreen::AppsScreen(const AppContext &ctx, QWidget *parent) : QWidget(parent), m_ctx(ctx)
{
    setObjectName(QStringLiteral("appDirectory"));
    // The four pages live in this layout from the start, and render() only switches between them.
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_spinnerPage = new QWidget(this);
    auto *sp = new QVBoxLayout(m_spinnerPage);
    sp->addStretch(1);
    sp->addWidget(new ProgressRing(32, 3, AppTheme::primary, m_spinnerPage), 0, Qt::AlignCenter);
    sp->addStretch(1);
    m_stack->addWidget(m_spinnerPage);

    m_errorPage = new QWidget(this);
    auto *ep = new QVBoxLayout(m_errorPage);
    ep->setContentsMargins(24, 24, 24, 24);
    ep->addStretch(1);
    m_errorLabel = new QLabel(m_errorPage);
    m_errorLabel->setObjectName(QStringLiteral("appDirectoryError"));
    // The text can come from a failed request, so markup in it is shown as typed and not
    // interpreted.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    ep->addWidget(m_errorLabel);
    ep->addSpacing(12);
    m_retry = new QPushButton(QString::fromLatin1(kRetry), m_errorPage);
    m_retry->setObjectName(QStringLiteral("appDirectoryRetry"));
    m_retry->setCursor(Qt::PointingHandCursor);
    m_retry->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                          " font-weight: 600; padding: 8px 16px; }"
                                          "QPushButton:hover { background: %2; border-radius: %3px; }")
                               .arg(AppTheme::primary.name(), AppTheme::hoverFill.name())
                               .arg(Style::Radius::small));
    ep->addWidget(m_retry, 0, Qt::AlignCenter);
    ep->addStretch(1);
    m_stack->addWidget(m_errorPage);

    m_emptyLabel = new QLabel(QString::fromLatin1(kEmpty), this);
    m_emptyLabel->setObjectName(QStringLiteral("appDirectoryEmpty"));
    m_emptyLabel->setTextFormat(Qt::PlainText);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setWordWrap(true);
    m_emptyLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    m_stack->addWidget(m_emptyLabel);

    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("appDirectoryList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMouseTracking(true);
    // The foot row has its own height, so the view must ask for the size of each row.
    m_list->setUniformItemSizes(false);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setStyleSheet(
        QStringLiteral("QListView { background: %1; outline: none; }").arg(AppTheme::css(AppTheme::surface))
        + AppTheme::scrollBarStyleSheet());
    m_list->viewport()->setCursor(Qt::PointingHandCursor);
    m_model = new AppRowsModel(this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new AppRowDelegate(this, m_model));
    // Two filters are needed: wheel events reach the viewport, key presses reach the list itself.
    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
    m_stack->addWidget(m_list);

    connect(m_retry, &QPushButton::clicked, this, [this] { load(); });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) {
        // A click on the foot row finds no app and does nothing.
        if (const YurnteskAppInfo *a = m_model->app(index))
            open(*a);
    });
    render();
    load();
}

AppsScreen::~AppsScreen() = default;

QString AppsScreen::errorText() const
{
    return m_errorLabel->text();
}

QRect AppsScreen::rowRect(int row) const
{
    // The rectangle is in the coordinates of the list's viewport, not of this screen.
    return m_list->visualRect(m_model->index(row));
}

std::optional<QPixmap> AppsScreen::avatar(const QString &avatarUrl)
{
    if (avatarUrl.isEmpty())
        return std::nullopt;
    const auto it = m_avatars.constFind(avatarUrl);
    if (it != m_avatars.constEnd())
        return *it;
    // Each address is requested once. It stays in the set after a failure too, so repainting the
    // row does not start the same download over and over.
    if (!m_avatarRequests.contains(avatarUrl)) {
        // Marked before the fetch, which runs at once up to its first wait.
        m_avatarRequests.insert(avatarUrl);
        fetchAvatar(avatarUrl);
    }
    return std::nullopt;
}

QCoro::Task<void> AppsScreen::fetchAvatar(QString url)
{
    QPointer<AppsScreen> self(this);
    try {
        const QString file = co_await m_ctx.mediaCache->ensureCached(url, kAvatarExtension);
        if (!self)
            co_return;
        // A file that cannot be read as a picture is not stored, so the row keeps its emoji.
        QPixmap picture;
        if (!picture.load(file))
            co_return;
        // Stored before the rows are told, because their repaint looks the picture up here.
        m_avatars.insert(url, picture);
        m_model->avatarArrived(url);
    } catch (...) {
        // The emoji stays.
    }
}

bool AppsScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Scrolling up past the top is the desktop's pull to refresh.
    if (watched == m_list->viewport() && event->type() == QEvent::Wheel) {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        QScrollBar *bar = m_list->verticalScrollBar();
        // A list too short to scroll stands at its minimum as well, so it can be refreshed the
        // same way. load() raises m_loading before it waits, which keeps the further steps of one
        // wheel turn from starting more loads.
        if (wheel->angleDelta().y() > 0 && bar->value() == bar->minimum() && !m_loading)
            load();
    }
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Return is consumed even when no app is current, so it does not travel on to other
        // handlers.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (const YurnteskAppInfo *a = m_model->app(m_list->currentIndex()))
                open(*a);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AppsScreen::render()
{
    // Rows win over everything else: with five apps loaded, a refresh shows no spinner and a
    // failed one leaves the five in place. The spinner, error and empty pages appear only while
    // there are no apps, with loading ahead of an error.
    Body body = Body::list;
    if (m_apps.isEmpty()) {
        if (m_loading)
            body = Body::spinner;
        else if (m_error)
            body = Body::error;
        else
            body = Body::empty;
    }
    m_body = body;
    switch (body) {
    case Body::spinner: m_stack->setCurrentWidget(m_spinnerPage); break;
    case Body::error:
        m_errorLabel->setText(m_error.value_or(QString()));
        m_stack->setCurrentWidget(m_errorPage);
        break;
    case Body::empty: m_stack->setCurrentWidget(m_emptyLabel); break;
    case Body::list: m_stack->setCurrentWidget(m_list); break;
    }
}

QCoro::Task<void> AppsScreen::load()
{
    QPointer<AppsScreen> self(this);
    QPointer<ChatApps> directory = m_ctx.chat ? &m_ctx.chat->apps() : nullptr;
    m_loading = true;
    m_error.reset();
    render();
    // Without a chat service the load ends at once, and with no apps held the empty page is shown,
    // not an error.
    if (!directory) {
        m_loading = false;
        render();
        co_return;
    }
    try {
        const QList<YurnteskAppInfo> apps = co_await directory->listApps(m_requests);
        if (!self)
            co_return;
        m_apps = apps;
        // Replaces the model's own list, which ends the life of pointers got from app().
        m_model->setApps(m_apps);
        m_loading = false;
    } catch (...) {
        if (!self)
            co_return;
        m_loading = false;
        // The leading colons are needed: inside this class the plain name finds the member
        // errorText(), which takes no argument.
        m_error = ::errorText(std::current_exception());
    }
    render();
}

// The app is taken by value because a reload may replace the model's list while this waits, and
// the caller's pointer leads into that list.
QCoro::Task<void> AppsScreen::open(YurnteskAppInfo app)
{
    QPointer<AppsScreen> self(this);
    QPointer<ChatApps> directory = m_ctx.chat ? &m_ctx.chat->apps() : nullptr;
    const qint64 id = app.id;
    // The guard is per app: a second click on the same one is ignored until the first has ended,
    // while another app can still be opened.
    if (!directory || m_opening.contains(id))
        co_return;
    m_opening.insert(id);
    try {
        const QJsonObject json = co_await directory->openApp(m_requests, id);
        // The id need not be removed when the screen is gone, since the set went with it. A path
        // on which the screen lives on must remove it, or that app would not open again.
        if (!self)
            co_return;
        const AppDirectoryRules::Launch launch = AppDirectoryRules::launchFor(app, AppOpenReply::fromJson(json));
        using Step = AppDirectoryRules::Launch::Step;
        switch (launch.step) {
        case Step::message: SnackBar::show(this, launch.text); break;
        case Step::miniApp: {
            Navigator *nav = m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
            // Leaves the switch only, so the id is still released at the end.
            if (!nav)
                break;
            auto *page = new MiniAppScreen(directory, app.name, launch.url, id, launch.pinned);
            // The plugin places are set before the page is pushed, so the browser has them when it
            // is shown.
            page->browser()->setEnginePlugins(m_ctx.browserPlugins);
            co_await nav->push(page);
            if (!self)
                co_return;
            // Released once the push has ended, so the app cannot be opened twice meanwhile. The
            // list is then read again, which the other steps do not do.
            m_opening.remove(id);
            load();
            co_return;
        }
        case Step::wallet:
            co_await openWallet(launch.panel);
            if (!self)
                co_return;
            break;
        case Step::settings:
            co_await openSettings();
            if (!self)
                co_return;
            break;
        }
    } catch (const ApiException &e) {
        if (!self)
            co_return;
        // Only a service error is put into words. Other exceptions end without a notice but still
        // reach the removal below.
        SnackBar::show(this, e.message());
    } catch (...) {
        if (!self)
            co_return;
    }
    m_opening.remove(id);
}

QCoro::Task<void> AppsScreen::openWallet(PremiumWalletPanel panel)
{
    // The callback may be empty, and then the step completes at once.
    if (m_ctx.openWallet)
        co_await m_ctx.openWallet(this, panel);
}

QCoro::Task<void> AppsScreen::openSettings()
{
    Navigator *nav = m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
    // Checked before the page is made, so no page is left without an owner when there is no
    // navigator.
    if (!nav)
        co_return;
    auto *page = new SettingsScreen(m_ctx);
    co_await nav->push(page);
}
