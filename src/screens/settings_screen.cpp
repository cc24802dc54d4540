/*
 * Builds a settings page of tappable rows under a profile header and runs the dialogs those rows
 * open. The constructor creates the state object and the widgets once; after that render() copies
 * the user and the state into them, first directly and then on each changed signal. A tap goes the
 * other way: the row starts a coroutine, which waits for a dialog or picker and hands the answer
 * to the state object, whose signals bring back the new look or a notice. Since the page can be
 * destroyed during such a wait, the coroutines hold a QPointer to it and test that before touching
 * members again. Rows are added to the section opened last, so the build order is the order on
 * screen.
 */
#include "screens/settings_screen.h"

#include "utils/display_text.h"

#include "theme/icons.h"
#include "widgets/navigator.h"
#include "widgets/page_app_bar.h"
#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "providers/auth_provider.h"
#include "providers/settings_rules.h"
#include "net/api_client.h"
#include "services/media/image_pick.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "utils/image_compress.h"
#include "widgets/dialog_file_picker.h"
#include "widgets/chat/language_sheet.h"
#include "widgets/dialog_result.h"
#include "widgets/pin_dialog.h"
#include "widgets/premium_badge.h"
#include "widgets/progress_ring.h"
#include "screens/settings_dialogs.h"
#include "widgets/snack_bar.h"
#include "widgets/toggle_switch.h"
#include "widgets/user_avatar.h"
#include "widgets/yurntesk_logo.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// Width of the content itself; a card's inner padding is added on top, so rows are equally wide at
// most in both looks.
constexpr int kColumnMaxWidth = 560;
// On a window with room around the column it stands as a card on the
// screen's tint, so a wide window reads as a panel instead of a strip.
constexpr int kCardPad = 24;
// Tint that must be left on either side before the column turns into a card.
constexpr int kCardMinMargin = 48;
// The avatar is twice this across, 96 px, and its box has the same size.
constexpr int kAvatarRadius = 48;
// Diameter of the round camera button; half of it is the corner radius.
constexpr int kCameraSize = 34;

// QLabel guesses the format by default and would render markup found in a name or email; plain
// text shows such characters as typed.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// name() gives #rrggbb without alpha, so a translucent colour comes out opaque here.
QString colourStyle(const QColor &colour)
{
    return QStringLiteral("color: %1; background: transparent;").arg(colour.name());
}

using AccountInput = SettingsState::AccountInput;
using PasswordInput = SettingsState::PasswordInput;

// Carries both switches out of the privacy dialog as one optional value, so that a cancel differs
// from two switches left off.
struct PrivacyInput {
    bool hideEmail = false;
    bool hidePhone = false;
};
} // namespace

// --- row -----------------------------------------------------------------------

SettingsTile::SettingsTile(const QIcon &icon, const QString &title, bool destructive, QWidget *parent) : QFrame(parent)
{
    // The style sheet in restyle() selects by this name; under another name the row loses its
    // background and hover colour.
    setObjectName(QStringLiteral("settingsTile"));
    // Tab reaches the row for the keyboard, while a mouse click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    // Makes Qt repaint the frame when the pointer enters or leaves, which the :hover rule needs to
    // show.
    setAttribute(Qt::WA_Hover);
    const QColor accent = destructive ? AppTheme::error : AppTheme::primary;

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 14, 10);
    row->setSpacing(14);

    auto *iconBox = new QLabel(this);
    iconBox->setFixedSize(42, 42);
    iconBox->setAlignment(Qt::AlignCenter);
    // The accent at 12% opacity backs the icon, so a destructive row gets a pale error tint and
    // the others a pale primary one. Two fixed decimals keep the alpha written as 0.12.
    QColor tint = accent;
    tint.setAlphaF(0.12);
    iconBox->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, %4); border-radius: %5px;")
                               .arg(tint.red())
                               .arg(tint.green())
                               .arg(tint.blue())
                               .arg(tint.alphaF(), 0, 'f', 2)
                               .arg(Style::Radius::sheet));
    iconBox->setPixmap(icon.pixmap(QSize(22, 22)));
    row->addWidget(iconBox, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = plainLabel(title, this);
    m_title->setObjectName(QStringLiteral("tileTitle"));
    m_title->setFont(Style::font(Style::Text::input, 600));
    m_title->setStyleSheet(colourStyle(destructive ? AppTheme::error : AppTheme::textColor));
    m_title->setWordWrap(true);
    // Starts empty; callers fill it through setSubtitle(), some once while building and others on
    // each render.
    m_subtitle = plainLabel(QString(), this);
    m_subtitle->setObjectName(QStringLiteral("tileSubtitle"));
    m_subtitle->setFont(Style::font(Style::Text::secondary));
    m_subtitle->setStyleSheet(colourStyle(AppTheme::muted));
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);

    m_chevron = new QLabel(this);
    m_chevron->setPixmap(makeIcon(Icon::chevronRight, AppTheme::muted, 18).pixmap(QSize(18, 18)));
    m_chevron->setStyleSheet(QStringLiteral("background: transparent;"));
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    // Applies the default tappable state, as setTappable() returns early when the value does not
    // change and would not style a new row.
    restyle();
}

QString SettingsTile::title() const
{
    return m_title->text();
}

QString SettingsTile::subtitle() const
{
    return m_subtitle->text();
}

void SettingsTile::setTitle(const QString &title)
{
    m_title->setText(title);
}

void SettingsTile::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
}

// render() calls this on every change, so an unchanged value returns before the style sheet is set
// again. A real change also drops a press in progress: a row that becomes busy under the finger
// does not fire on release.
void SettingsTile::setTappable(bool tappable)
{
    if (m_tappable == tappable)
        return;
    m_tappable = tappable;
    m_pressed = false;
    restyle();
}

// Swaps the widget at the right end. The old one is only hidden and stays a child of its tile, so
// the caller can hand it back later, as the PIN row does with its ring and check mark.
void SettingsTile::setTrailing(QWidget *widget)
{
    if (m_trailing == widget)
        return;
    // The cast relies on the constructor having installed a QHBoxLayout on the tile.
    auto *row = static_cast<QHBoxLayout *>(layout());
    if (m_trailing) {
        row->removeWidget(m_trailing);
        m_trailing->hide();
    }
    m_trailing = widget;
    if (m_trailing) {
        // Reparenting hides a widget in Qt, hence the explicit show() after it joins the layout.
        m_trailing->setParent(this);
        row->addWidget(m_trailing, 0, Qt::AlignVCenter);
        m_trailing->show();
    }
    m_chevron->setVisible(!m_trailing);
}

QWidget *SettingsTile::trailing() const
{
    return m_trailing;
}

void SettingsTile::restyle()
{
    // The style's own hover state: it stays right when a dialog opens over
    // the row and the pointer never "leaves" it.
    setProperty("tappable", m_tappable);
    // A row that cannot be tapped does not look pressed, whatever the flag says.
    setProperty("pressed", m_tappable && m_pressed);
    // Must follow the two setProperty() calls: Qt does not re-evaluate property selectors when a
    // dynamic property changes, but setting the sheet again does. The two-string arg() fills %1
    // and %2, and the next one fills %3.
    setStyleSheet(QStringLiteral("QFrame#settingsTile { background: %1; border-radius: %3px; }"
                                 " QFrame#settingsTile[tappable=\"true\"]:hover,"
                                 " QFrame#settingsTile[pressed=\"true\"] { background: %2; }")
                      .arg(AppTheme::fieldFill.name(), AppTheme::divider.name())
                      .arg(Style::Radius::control));
    setCursor(m_tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// A press only arms the row; the click is sent on release, so the user can still slide off to
// cancel.
void SettingsTile::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_tappable) {
        m_pressed = true;
        restyle();
    }
    QFrame::mousePressEvent(event);
}

void SettingsTile::mouseReleaseEvent(QMouseEvent *event)
{
    // The flag is saved, then cleared and restyled before clicked() goes out, so the row is back
    // to its normal look when the handler opens a dialog.
    const bool wasPressed = m_pressed;
    m_pressed = false;
    restyle();
    // All four must hold: armed by a press, left button, still tappable, and released inside the
    // row. A press at the row's centre released below its edge sends nothing.
    if (wasPressed && event->button() == Qt::LeftButton && m_tappable && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
    QFrame::mouseReleaseEvent(event);
}

// The keyboard counterpart of a click. Returning without the base class leaves the event accepted,
// so Space does not travel on to the scroll area; other keys are passed on.
void SettingsTile::keyPressEvent(QKeyEvent *event)
{
    if (m_tappable
        && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        Q_EMIT clicked();
        return;
    }
    QFrame::keyPressEvent(event);
}

// --- page ----------------------------------------------------------------------

SettingsScreen::SettingsScreen(const AppContext &ctx, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_compressor(&ImageCompress::compressForAvatar)
    , m_state(new SettingsState(ctx.auth, this))
{
    setObjectName(QStringLiteral("settingsScreen"));
    // A QWidget subclass does not paint a style sheet background without this attribute; the body
    // and column below need it for the same reason.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#settingsScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("settingsAppBar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    barRow->setSpacing(6);
    m_back = makePageBackButton(QStringLiteral("settingsBack"), bar);
    QLabel *title = plainLabel(QStringLiteral("Settings"), bar);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(Style::font(Style::Text::barTitle, 700));
    title->setStyleSheet(colourStyle(AppTheme::textColor));
    barRow->addWidget(m_back);
    barRow->addWidget(title, 1);
    outer->addWidget(bar);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    outer->addWidget(line);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    // Lets the body follow the viewport's width, so the centred column can shrink and its labels
    // can wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(AppTheme::scrollBarStyleSheet());
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("settingsBody"));
    body->setAttribute(Qt::WA_StyledBackground);
    auto *centre = new QHBoxLayout(body);
    centre->setContentsMargins(16, 20, 16, 28);
    auto *columnWidget = new QWidget(body);
    columnWidget->setObjectName(QStringLiteral("settingsColumn"));
    columnWidget->setAttribute(Qt::WA_StyledBackground);
    // Kept because placeColumn() restyles it and reaches the body and its layout through its
    // parent.
    m_column = columnWidget;
    auto *column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    centre->addStretch(1);
    // With stretch 100 against 1 and 1 the column takes nearly all the width until it meets its
    // maximum; from there the two side stretches share the rest equally and keep it centred.
    centre->addWidget(columnWidget, 100);
    centre->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    // Header and rows must both exist before render(), which uses their widgets without null
    // checks. The header comes first to stand on top.
    buildHeader(column);
    buildRows(column);
    column->addStretch(1);
    // Gives the column its first width and style without waiting for a resize event.
    placeColumn();

    connect(m_back, &QToolButton::clicked, this, [this] { closePage(); });
    // State changes reach the screen through this one connection, so an operation does not have to
    // update any widgets itself.
    connect(m_state, &SettingsState::changed, this, [this] { render(); });
    connect(m_state, &SettingsState::notice, this, [this](const QString &text) { showSnack(text); });
    // Captures the cache from the context rather than the page. When a photo is replaced, the
    // cached entries for its URL are evicted; without a cache there is nothing to do.
    connect(m_state, &SettingsState::avatarReplaced, this, [media = m_ctx.mediaCache](const QString &url) {
        if (media)
            evictAvatarCache(*media, url);
    });

    // The desktop file dialog answers the photo picker (tests install theirs).
    installDialogFilePicker();

    // The signal reports later changes only, so the initial values are filled in here.
    render();
}

SettingsScreen::~SettingsScreen() = default;

bool SettingsScreen::columnIsCard() const
{
    return m_card;
}

// The choice between card and plain column depends on the page's width, so it is made again on
// each resize.
void SettingsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeColumn();
}

void SettingsScreen::placeColumn()
{
    // The limit is 560 + 2 * (24 + 48) = 704: a page 704 px wide shows the card, one of 703 px the
    // plain column.
    const bool card = width() >= kColumnMaxWidth + 2 * (kCardPad + kCardMinMargin);
    // Skips the work while the look stays the same. The second test lets the first call through:
    // m_card starts as false, so a narrow page would otherwise return here with no maximum width
    // or style set.
    if (card == m_card && m_column->maximumWidth() != QWIDGETSIZE_MAX)
        return;
    m_card = card;
    auto *centre = static_cast<QHBoxLayout *>(m_column->parentWidget()->layout());
    // Zero in the plain look, where the body's own margins are the only space beside the rows.
    const int pad = card ? kCardPad : 0;
    centre->setContentsMargins(16, card ? 32 : 20, 16, card ? 40 : 28);
    m_column->layout()->setContentsMargins(pad, card ? kCardPad - 4 : 0, pad, card ? kCardPad : 0);
    // The padding lies inside the column, so it is added to the limit: 560 plain, 560 + 48 = 608
    // as a card, which leaves 560 for the content either way.
    m_column->setMaximumWidth(kColumnMaxWidth + 2 * pad);
    // The body takes the tint only behind a card; otherwise it has the page's surface colour and
    // no edge shows. The name selectors keep both sheets from spilling onto child widgets.
    m_column->parentWidget()->setStyleSheet(
        QStringLiteral("#settingsBody { background: %1; }")
            .arg(AppTheme::css(card ? AppTheme::screenBackground : AppTheme::surface)));
    m_column->setStyleSheet(card ? QStringLiteral("#settingsColumn { background: %1; border: 1px solid %2;"
                                                  " border-radius: %3px; }")
                                       .arg(AppTheme::css(AppTheme::surface), AppTheme::css(AppTheme::divider))
                                       .arg(Style::Radius::sheet)
                                 : QStringLiteral("#settingsColumn { background: transparent; }"));
}

// Creates the header widgets with empty texts; render() fills them and decides which lines show.
void SettingsScreen::buildHeader(QVBoxLayout *column)
{
    QWidget *host = column->parentWidget();
    column->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::wordmark, 28, host), 0, Qt::AlignHCenter);
    column->addSpacing(18);

    // The avatar with the camera button on its lower right corner.
    auto *avatarBox = new QWidget(host);
    // 2 * 48 = 96, the side of the square that holds both the avatar and the button over it.
    const int side = 2 * kAvatarRadius;
    avatarBox->setFixedSize(side, side);
    m_avatar = new UserAvatar(avatarBox);
    m_avatar->setMediaSource(m_ctx.mediaCache);
    m_avatar->setObjectName(QStringLiteral("settingsAvatar"));
    m_avatar->setRadius(kAvatarRadius);
    m_avatar->setShowPresence(true);
    // The presence dot is fixed to online here, and render() does not change it.
    m_avatar->setOnline(true);
    m_avatar->move(0, 0);
    // Created after the avatar in the same parent, so it is stacked above it and receives the
    // clicks in the corner.
    m_camera = new QToolButton(avatarBox);
    m_camera->setObjectName(QStringLiteral("cameraButton"));
    m_camera->setToolTip(QStringLiteral("Change profile photo"));
    m_camera->setCursor(Qt::PointingHandCursor);
    m_camera->setFixedSize(kCameraSize, kCameraSize);
    m_camera->setIcon(makeIcon(Icon::photoCamera, AppTheme::onAccent, 18));
    m_camera->setIconSize(QSize(18, 18));
    // The border in the surface colour sets the button off from the photo, and a radius of 34 / 2
    // = 17 makes it a circle.
    m_camera->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 2px solid %2;"
                                           " border-radius: %3px; }")
                                .arg(AppTheme::primary.name(), AppTheme::css(AppTheme::surface))
                                .arg(kCameraSize / 2));
    // 96 - 34 = 62, so the button's edges meet the right and bottom edges of the box.
    m_camera->move(side - kCameraSize, side - kCameraSize);
    // A layout on the button itself keeps the ring centred on its face; render() removes the icon
    // while the ring shows.
    auto *ringRow = new QHBoxLayout(m_camera);
    ringRow->setContentsMargins(0, 0, 0, 0);
    m_cameraRing = new ProgressRing(16, 2, AppTheme::onAccent, m_camera);
    ringRow->addWidget(m_cameraRing, 0, Qt::AlignCenter);
    m_cameraRing->hide();
    // The button stays enabled during an upload, so the busy test here is what makes a click do
    // nothing.
    connect(m_camera, &QToolButton::clicked, this, [this] {
        if (!avatarBusy())
            pickAvatar();
    });
    column->addWidget(avatarBox, 0, Qt::AlignHCenter);
    column->addSpacing(14);

    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(PremiumBadge::kGap + 2);
    m_name = plainLabel(QString(), host);
    m_name->setObjectName(QStringLiteral("settingsName"));
    m_name->setFont(AppTheme::font(22, 700));
    m_name->setStyleSheet(colourStyle(AppTheme::textColor));
    m_badge = new PremiumBadge(18, false, host);
    nameRow->addStretch(1);
    nameRow->addWidget(m_name);
    nameRow->addWidget(m_badge, 0, Qt::AlignVCenter);
    nameRow->addStretch(1);
    column->addLayout(nameRow);
    column->addSpacing(4);

    // Used only within this function, so capturing the locals by reference is fine. The 2 px gap
    // is a separate layout item and remains when render() hides its label.
    const auto centred = [&](const QString &name, const QColor &colour) {
        QLabel *label = plainLabel(QString(), host);
        label->setObjectName(name);
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
        label->setFont(Style::font(Style::Text::body));
        label->setStyleSheet(colourStyle(colour));
        column->addWidget(label);
        column->addSpacing(2);
        return label;
    };
    m_email = centred(QStringLiteral("settingsEmail"), AppTheme::muted);
    m_expiry = centred(QStringLiteral("settingsExpiry"), AppTheme::primary);
    m_phone = centred(QStringLiteral("settingsPhone"), AppTheme::muted);
    column->addSpacing(8);
}

// Opens a section and makes its layout the target for addRow(). It has to come before the
// section's rows, and before any row at all, since m_sectionRows starts as null.
QLabel *SettingsScreen::addSection(QVBoxLayout *column, const QString &text)
{
    QLabel *label = plainLabel(text.toUpper(), column->parentWidget());
    label->setObjectName(QStringLiteral("sectionLabel"));
    QFont f = Style::font(Style::Text::small, 700);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    label->setFont(f);
    label->setStyleSheet(colourStyle(AppTheme::muted));
    label->setContentsMargins(4, 18, 4, 8);
    column->addWidget(label);
    m_sections << label;
    // The section's rows; a hidden row takes its gap with it.
    m_sectionRows = new QVBoxLayout;
    m_sectionRows->setSpacing(8);
    column->addLayout(m_sectionRows);
    return label;
}

// Adds a row to the section opened last; the column only supplies the parent widget. The key must
// be unique, because a second row under the same key would replace the first in the lookup.
SettingsTile *SettingsScreen::addRow(QVBoxLayout *column, const QString &key, Icon glyph, const QString &title,
                                     bool destructive, std::function<void()> onTap)
{
    const QColor accent = destructive ? AppTheme::error : AppTheme::primary;
    auto *tile = new SettingsTile(makeIcon(glyph, accent, 22), title, destructive, column->parentWidget());
    tile->setObjectName(QStringLiteral("settingsTile"));
    tile->setProperty("rowKey", key);
    // An empty function marks a row without an action, such as the auto-translate row, whose
    // switch does the work.
    if (onTap)
        connect(tile, &SettingsTile::clicked, this, std::move(onTap));
    else
        tile->setTappable(false);
    m_sectionRows->addWidget(tile);
    m_rows << tile;
    m_rowByKey.insert(key, tile);
    return tile;
}

// The handlers drop the QCoro task they start. That does not cancel it: the coroutine runs at once
// up to its first wait and carries on without the task object. Rows added without a subtitle here
// get theirs from render().
void SettingsScreen::buildRows(QVBoxLayout *column)
{
    addSection(column, QStringLiteral("Profile"));
    addRow(column, QStringLiteral("photo"), Icon::photoCamera, QStringLiteral("Change profile photo"), false, [this] {
        pickAvatar();
    })->setSubtitle(QStringLiteral("Shown in chats and your profile"));
    addRow(column, QStringLiteral("removePhoto"), Icon::photoRemove, QStringLiteral("Remove profile photo"), false,
           [this] { removeAvatar(); })
        ->setSubtitle(QStringLiteral("Use initials instead"));
    addRow(column, QStringLiteral("account"), Icon::person, QStringLiteral("Username, email & mobile"), false, [this] {
        editAccount();
    })->setSubtitle(QStringLiteral("Edit your account details"));
    addRow(column, QStringLiteral("link"), Icon::link, QStringLiteral("Copy profile link"), false,
           [this] { copyProfileLink(); });
    addRow(column, QStringLiteral("password"), Icon::key, QStringLiteral("Change password"), false, [this] {
        changePassword();
    })->setSubtitle(QStringLiteral("Update your login password"));

    addSection(column, QStringLiteral("Privacy"));
    addRow(column, QStringLiteral("privacy"), Icon::eyeOff, QStringLiteral("Hide contact details"), false,
           [this] { editPrivacy(); });
    SettingsTile *pin = addRow(column, QStringLiteral("pin"), Icon::lock, QStringLiteral("Set Chat Lock PIN"), false,
                               [this] { setPin(); });
    // The ring and the check mark are children of the PIN row but not yet in its layout, so they
    // stay hidden until render() passes one of them to setTrailing().
    m_pinRing = new ProgressRing(18, 2, AppTheme::primary, pin);
    m_pinRing->hide();
    m_pinCheck = new QLabel(pin);
    m_pinCheck->setObjectName(QStringLiteral("pinSetCheck"));
    m_pinCheck->setStyleSheet(QStringLiteral("background: transparent;"));
    m_pinCheck->setPixmap(makeIcon(Icon::checkCircle, AppTheme::onlineGreen, 22).pixmap(QSize(22, 22)));
    m_pinCheck->hide();
    addRow(column, QStringLiteral("removePin"), Icon::lockOpen, QStringLiteral("Remove Chat Lock PIN"), true, [this] {
        removePin();
    })->setSubtitle(QStringLiteral("Also clears locks on all chats"));

    addSection(column, QStringLiteral("Translation"));
    SettingsTile *autoRow =
        addRow(column, QStringLiteral("auto"), Icon::translate, QStringLiteral("Auto-translate messages"), false, {});
    m_autoSwitch = new ToggleSwitch(autoRow);
    m_autoSwitch->setObjectName(QStringLiteral("autoTranslateSwitch"));
    m_autoSwitch->setAccessibleName(QStringLiteral("Auto-translate messages"));
    autoRow->setTrailing(m_autoSwitch);
    // Only a value that differs from the state is passed on, so a switch that merely caught up
    // with the state does not cause another change.
    connect(m_autoSwitch, &ToggleSwitch::toggled, this, [this](bool on) {
        if (on != autoTranslate())
            setAutoTranslate(on);
    });
    addRow(column, QStringLiteral("language"), Icon::language, QStringLiteral("Translate messages to"), false,
           [this] { pickTranslateLanguage(); });

    addSection(column, QStringLiteral("Premium & Stars"));
    addRow(column, QStringLiteral("wallet"), Icon::star, QStringLiteral("YurnTesk Premium & Stars"), false,
           [this] { openWallet(PremiumWalletPanel::menu); });
    addRow(column, QStringLiteral("addFund"), Icon::card, QStringLiteral("Add Fund"), false, [this] {
        openWallet(PremiumWalletPanel::addFund);
    })->setSubtitle(QStringLiteral("Card (Stripe) & Crypto (Crypnio)"));

    addSection(column, QStringLiteral("Account"));
    addRow(column, QStringLiteral("delete"), Icon::trash, QStringLiteral("Delete account"), true, [this] {
        confirmDeleteAccount();
    })->setSubtitle(QStringLiteral("Permanently delete your YurnTesk account"));
    addRow(column, QStringLiteral("logout"), Icon::logout, QStringLiteral("Log out"), true, [this] {
        logOut();
    })->setSubtitle(QStringLiteral("Sign out of YurnTesk on this device"));
}

// Rewrites the whole page from the current user and state, so it can run at any time and in any
// number. It must leave nothing from the previous state behind, which is why each value has a
// branch for the signed-out case.
void SettingsScreen::render()
{
    const SettingsState &st = *m_state;
    // A missing provider and a signed-out user both end up as an empty optional, so the code below
    // handles a single case.
    const std::optional<User> user = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
    const bool premium = user && user->premiumActive();

    m_avatar->setName(user ? user->name() : QStringLiteral("You"));
    m_avatar->setId(user ? user->id() : 0);
    m_avatar->setAvatarUrl(user ? user->resolvedAvatarUrl() : QString());
    // The icon gives way to the ring while a photo operation runs, as both sit in the middle of
    // the button.
    m_camera->setIcon(st.avatarBusy() ? QIcon() : makeIcon(Icon::photoCamera, AppTheme::onAccent, 18));
    m_cameraRing->setVisible(st.avatarBusy());
    m_name->setText(user ? DisplayText::isolated(user->displayName()) : QString());
    m_badge->setVisible(premium);
    m_email->setText(user ? user->email() : QString());
    // An empty line is hidden rather than left blank; headerTexts() then leaves it out as well.
    m_email->setVisible(!m_email->text().isEmpty());
    const std::optional<QString> expiry = SettingsRules::premiumExpiryLine(user);
    m_expiry->setText(expiry.value_or(QString()));
    m_expiry->setVisible(expiry.has_value());
    m_phone->setText(SettingsRules::headerPhone(user));
    m_phone->setVisible(!m_phone->text().isEmpty());

    // The key must match one used in buildRows(): for an unknown key the lookup returns null,
    // which would be dereferenced here.
    rowByKey(QStringLiteral("photo"))->setTappable(!st.avatarBusy());
    SettingsTile *removePhoto = rowByKey(QStringLiteral("removePhoto"));
    // Hidden when there is no photo to remove; while a photo operation runs the row stays in view
    // but does not react.
    removePhoto->setVisible(SettingsRules::hasPhoto(user));
    removePhoto->setTappable(!st.avatarBusy());

    SettingsTile *link = rowByKey(QStringLiteral("link"));
    link->setVisible(SettingsRules::hasUsername(user));
    // Needed because the subtitle is built from the user's data and the optional may be empty.
    if (user)
        link->setSubtitle(SettingsRules::profileLinkSubtitle(*user));

    rowByKey(QStringLiteral("privacy"))->setSubtitle(SettingsRules::privacySummary(user));

    const bool hasPin = user && user->hasChatLockPin();
    SettingsTile *pin = rowByKey(QStringLiteral("pin"));
    // The title changes with the PIN, so row() finds this row under one title or the other, while
    // its key stays the same.
    pin->setTitle(hasPin ? QStringLiteral("Change Chat Lock PIN") : QStringLiteral("Set Chat Lock PIN"));
    pin->setSubtitle(hasPin ? QStringLiteral("PIN is set — use it to open locked chats")
                            : QStringLiteral("Set a 4–6 digit PIN to lock chats"));
    pin->setTappable(!st.pinBusy());
    // The busy ring wins over the check mark, and with neither the null brings the chevron back.
    // The cast gives the branches of the conditional a common pointer type.
    pin->setTrailing(st.pinBusy() ? static_cast<QWidget *>(m_pinRing) : hasPin ? m_pinCheck : nullptr);
    SettingsTile *removePin = rowByKey(QStringLiteral("removePin"));
    removePin->setVisible(hasPin);
    removePin->setTappable(!st.pinBusy());

    rowByKey(QStringLiteral("auto"))
        ->setSubtitle(SettingsRules::autoTranslateSummary(st.autoTranslate(), st.translateLang()));
    {
        // Keeps signals from setChecked() away from the toggle handler, which is meant for the
        // user's own changes. The braces end the blocking right after the update.
        const QSignalBlocker quiet(m_autoSwitch);
        m_autoSwitch->setChecked(st.autoTranslate());
    }
    rowByKey(QStringLiteral("language"))
        ->setSubtitle(SettingsRules::languageSummary(st.autoTranslate(), st.translateLang()));
    rowByKey(QStringLiteral("wallet"))->setSubtitle(SettingsRules::walletSummary(user));
}

// --- what tests and people look at ---------------------------------------------------

QStringList SettingsScreen::rowTitles() const
{
    QStringList out;
    for (const SettingsTile *tile : m_rows) {
        // isHidden() reports only what was hidden explicitly. isVisible() would be false for all
        // rows until the window is shown, and the list would come out empty.
        if (!tile->isHidden())
            out << tile->title();
    }
    return out;
}

// Returns the first visible row with exactly this title, or null. A PIN row now titled "Change
// Chat Lock PIN" is not found as "Set Chat Lock PIN".
SettingsTile *SettingsScreen::row(const QString &title) const
{
    for (SettingsTile *tile : m_rows) {
        if (!tile->isHidden() && tile->title() == title)
            return tile;
    }
    return nullptr;
}

// Labels come back in the upper case they were created with, for example "PRIVACY".
QStringList SettingsScreen::sectionLabels() const
{
    QStringList out;
    for (const QLabel *label : m_sections)
        out << label->text();
    return out;
}

QStringList SettingsScreen::headerTexts() const
{
    QStringList out;
    for (const QLabel *label : {m_name, m_email, m_expiry, m_phone}) {
        if (!label->isHidden())
            out << label->text();
    }
    return out;
}

// --- small actions ---------------------------------------------------------------

void SettingsScreen::showSnack(const QString &text)
{
    SnackBar::show(this, text);
}

// Does nothing when the page is shown outside a Navigator.
void SettingsScreen::closePage()
{
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this);
}

void SettingsScreen::copyProfileLink()
{
    const std::optional<User> user = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
    // Also covers the absent user: the dereference below relies on hasUsername() being false for
    // an empty optional.
    if (!SettingsRules::hasUsername(user))
        return;
    const QString link = SettingsRules::profileLink(*user);
    Clipboard::instance().setText(link);
    showSnack(QStringLiteral("Copied ") + link);
}

void SettingsScreen::openWallet(PremiumWalletPanel panel)
{
    // Not awaited: the sheet lives until the user closes it.
    if (m_ctx.openWallet)
        m_ctx.openWallet(this, panel);
}

QCoro::Task<void> SettingsScreen::pickTranslateLanguage()
{
    QPointer<SettingsScreen> self(this);
    // Copied before the wait, because translateLang() returns a reference into the state.
    const QString current = translateLang().code;
    const std::optional<TranslateLang> chosen = co_await showTranslateLanguageSheet(this, current);
    // Either the page has gone or the sheet was closed without a choice; both leave the language
    // as it was.
    if (!self || !chosen)
        co_return;
    m_state->selectLanguage(chosen->code);
}

QCoro::Task<void> SettingsScreen::logOut()
{
    QPointer<SettingsScreen> self(this);
    if (!m_ctx.auth)
        co_return;
    co_await m_state->logOut();
    // The page may have been removed while the log-out ran, so it is closed only if it still
    // exists.
    if (self)
        closePage();
}

// --- account dialogs ---------------------------------------------------------------

QCoro::Task<void> SettingsScreen::editAccount()
{
    QPointer<SettingsScreen> self(this);
    // A snapshot for filling the dialog; without a user there is nothing to edit.
    const std::optional<User> user = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
    if (!user)
        co_return;
    // The page is the dialog's parent, so the dialog cannot outlive it.
    auto *dialog = new AccountDetailsDialog(*user, this);
    // The callback turns the closing code into a value: the field texts on accept, nothing
    // otherwise. The last argument is also empty, so it is treated just like a cancel.
    DialogResult<std::optional<AccountInput>> finished(
        dialog,
        [dialog](int code) -> std::optional<AccountInput> {
            if (code != QDialog::Accepted)
                return std::nullopt;
            return AccountInput{dialog->usernameField()->text(), dialog->emailField()->text(),
                                dialog->mobileField()->text()};
        },
        std::nullopt);
    const std::optional<AccountInput> input = co_await finished;
    if (!self || !input)
        co_return;
    // The texts are passed on exactly as typed, and the outcome comes back through the state's
    // signals.
    co_await m_state->updateAccount(*input);
}

// Unlike the account and privacy dialogs this one needs no current values, so it opens without
// looking at the user.
QCoro::Task<void> SettingsScreen::changePassword()
{
    QPointer<SettingsScreen> self(this);
    auto *dialog = new ChangePasswordDialog(this);
    DialogResult<std::optional<PasswordInput>> finished(
        dialog,
        [dialog](int code) -> std::optional<PasswordInput> {
            if (code != QDialog::Accepted)
                return std::nullopt;
            // All three fields go to the state, including the repeated password; this page does
            // not compare them.
            return PasswordInput{dialog->currentField()->text(), dialog->newField()->text(),
                                 dialog->confirmField()->text()};
        },
        std::nullopt);
    const std::optional<PasswordInput> input = co_await finished;
    if (!self || !input)
        co_return;
    co_await m_state->changePassword(*input);
}

QCoro::Task<void> SettingsScreen::editPrivacy()
{
    QPointer<SettingsScreen> self(this);
    const std::optional<User> user = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
    if (!user)
        co_return;
    // The switches open with the user's current settings, so accepting without a change sends the
    // same two values again.
    auto *dialog = new PrivacyDialog(user->hideEmail(), user->hidePhone(), this);
    DialogResult<std::optional<PrivacyInput>> finished(
        dialog,
        [dialog](int code) -> std::optional<PrivacyInput> {
            if (code != QDialog::Accepted)
                return std::nullopt;
            return PrivacyInput{dialog->hideEmail(), dialog->hidePhone()};
        },
        std::nullopt);
    const std::optional<PrivacyInput> input = co_await finished;
    if (!self || !input)
        co_return;
    co_await m_state->updatePrivacy(input->hideEmail, input->hidePhone);
}

QCoro::Task<void> SettingsScreen::confirmDeleteAccount()
{
    QPointer<SettingsScreen> self(this);
    auto *dialog = new DeleteAccountDialog(this);
    // The password leaves the dialog only when Delete closed it.
    DialogResult<std::optional<QString>> finished(
        dialog,
        [dialog](int code) -> std::optional<QString> {
            // Called before the code is checked, so the password is taken from the dialog on a
            // cancel too and then dropped with this local.
            const QString typed = dialog->takePassword();
            if (code != QDialog::Accepted)
                return std::nullopt;
            return typed;
        },
        std::nullopt);
    const std::optional<QString> password = co_await finished;
    if (!self || !password)
        co_return;
    // Looked up while the page is still in place, and held weakly because the navigator may also
    // go while the request runs.
    QPointer<Navigator> nav(Navigator::of(this));
    const bool ok = co_await m_state->deleteAccount(*password);
    // On failure the page stays open and nothing more is done here.
    if (!self || !ok)
        co_return;
    // Without a navigator there is no root page to return to, so the message appears on this page.
    if (!nav) {
        showSnack(QStringLiteral("Your account was deleted."));
        co_return;
    }
    // This takes the page off the stack, so from here on only the navigator is used.
    nav->popToRoot();
    // The message needs a host that is still showing: the root page, or the navigator itself when
    // it has no root.
    SnackBar::show(nav->root() ? nav->root() : nav.data(), QStringLiteral("Your account was deleted."));
}

// --- chat-lock PIN -------------------------------------------------------------------

QCoro::Task<void> SettingsScreen::setPin()
{
    // Tested here so that no sheet opens during a PIN operation, and again after the wait, since
    // another one may have started while the sheet was open.
    if (pinBusy())
        co_return;
    QPointer<SettingsScreen> self(this);
    const std::optional<User> user = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
    const bool hadPin = user && user->hasChatLockPin();
    auto *sheet = new SetPinSheet(hadPin, this);
    // The closing code is ignored: pinResult() alone tells whether there is anything to save.
    DialogResult<std::optional<SetPinSheet::Result>> finished(
        sheet, [sheet](int) { return sheet->pinResult(); }, std::nullopt);
    const std::optional<SetPinSheet::Result> result = co_await finished;
    if (!self || !result || pinBusy())
        co_return;
    co_await m_state->setPin(result->pin, result->currentPin);
}

QCoro::Task<void> SettingsScreen::removePin()
{
    if (pinBusy())
        co_return;
    QPointer<SettingsScreen> self(this);
    const std::optional<User> user = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
    // Without a PIN there is nothing to remove, so the dialog is not shown.
    if (!user || !user->hasChatLockPin())
        co_return;
    // These texts live in the coroutine's frame and so remain valid until the dialog has answered.
    const QString title = QStringLiteral("Remove Chat Lock PIN");
    const QString message = QStringLiteral("Enter your current PIN. This also removes locks from all chats.");
    const QString confirm = QStringLiteral("Remove");
    const std::optional<QString> pin = co_await showChatLockPinDialogAsync(this, title, message, confirm);
    if (!self || !pin || pinBusy())
        co_return;
    co_await m_state->removePin(*pin);
}

// --- profile photo -------------------------------------------------------------------

QCoro::Task<void> SettingsScreen::pickAvatar()
{
    // Tested before the picker opens, as this can also be started by callers other than the camera
    // button, which has its own test.
    if (avatarBusy() || !m_ctx.auth)
        co_return;
    QPointer<SettingsScreen> self(this);
    PickedImageBytes picked = co_await pickImageBytes();
    if (!self)
        co_return;
    // A failure comes with a text and is shown to the user; it is tested first so that it is not
    // mistaken for a cancel.
    if (!picked.failure.isEmpty()) {
        showSnack(picked.failure);
        co_return;
    }
    // Nothing was picked and nothing went wrong, so this ends without a message.
    if (!picked.chosen)
        co_return;
    // A copy of the compressor: the page (and its member) may go while this runs.
    co_await m_state->changeAvatar(std::move(picked.bytes), m_compressor);
}
