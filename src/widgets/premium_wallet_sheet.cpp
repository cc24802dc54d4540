/*
 * Shows a modal wallet card over a window, where the user buys a plan or a star pack from the
 * balance or starts a top-up. open() owns the wallet in its coroutine frame, creates the sheet and
 * waits for its destruction before running a pending checkout. Choices are written to m_state and
 * followed by rebuild(), which replaces the body with one for the current panel; the wallet's
 * changed signal leads there too. The purchase and top-up coroutines can outlive the sheet, so
 * after waiting they test a QPointer first and m_closing second.
 */
#include "widgets/premium_wallet_sheet.h"

#include "utils/display_text.h"

#include "ports/media_source.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <coroutine>
#include <memory>

namespace {
// The gap kept free on either side of a card, so sizes subtract it twice.
constexpr int kEdge = 28;
constexpr int kMaxWidth = 480;
constexpr int kRadius = 20;

// QColor::name() has no alpha part, so a translucent colour needs the rgba form. For example (10,
// 20, 30) with alpha 51 becomes "rgba(10,20,30,0.2)", since 51 / 255 = 0.2.
QString css(const QColor &c)
{
    return c.alpha() == 255
               ? c.name()
               : QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

QLabel *plain(const QString &text, QWidget *parent, int px = 14, int weight = 400,
              const QColor &colour = AppTheme::textColor)
{
    auto *l = new QLabel(parent);
    // Names and messages may contain markup characters; as plain text they are shown literally and
    // not parsed as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(AppTheme::font(px, weight));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colour)));
    l->setWordWrap(true);
    return l;
}

// Resumes the awaiting coroutine on a later turn once the widget is gone.
// Awaited as a named local: a temporary awaiter is destroyed twice here.
struct UntilGone {
    QPointer<QObject> object;
    // A null pointer means the object has already gone, so the coroutine carries on without
    // suspending; connecting to it would never produce a signal.
    bool await_ready() const noexcept { return !object; }
    void await_suspend(std::coroutine_handle<> h)
    {
        // destroyed is emitted from inside the QObject destructor. The zero timer moves the
        // resumption to the event loop, so the coroutine doesn't run in the middle of that
        // teardown.
        QObject::connect(object.data(), &QObject::destroyed, [h] { QTimer::singleShot(0, [h] { h.resume(); }); });
    }
    void await_resume() const noexcept {}
};

// A tile that runs its action on a click: menu rows, plans, packs, method
// cards and coin chips.
class Tile : public QFrame {
public:
    Tile(QWidget *parent, std::function<void()> onClick, bool selected, bool enabled = true)
        : QFrame(parent)
        , m_onClick(std::move(onClick))
        , m_enabled(enabled)
    {
        setObjectName(QStringLiteral("walletTile"));
        setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // The first arg() call fills %1 and %2 together; the next one fills the lowest number
        // left, %3, which is the radius although it stands before %2 in the text. The rule is
        // bound to the object name, so code that renames a tile has to set the style again.
        setStyleSheet(QStringLiteral("#walletTile { border: 1px solid %1; border-radius: %3px; background: %2; }")
                          .arg(css(selected ? AppTheme::secondary : AppTheme::divider),
                               css(selected ? AppTheme::selectedFill : AppTheme::surface))
                          .arg(Style::Radius::control));
    }
    void click()
    {
        // A disabled tile may carry an empty function, and calling an empty std::function throws.
        // The action often rebuilds the sheet and so discards this tile; that works because
        // rebuild() defers the deletion until after this call.
        if (m_enabled && m_onClick)
            m_onClick();
    }

protected:
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // A press dragged off the tile and released outside counts as cancelled, as with an
        // ordinary button.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            click();
    }

private:
    std::function<void()> m_onClick;
    bool m_enabled;
};

// A round coloured mark holding a glyph.
QLabel *roundMark(const QString &glyph, const QColor &fill, const QColor &ink, int size, QWidget *parent,
                  int radius = -1)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(glyph);
    l->setAlignment(Qt::AlignCenter);
    l->setFixedSize(size, size);
    l->setFont(AppTheme::font(size * 0.45, 700));
    // A negative radius asks for a circle: a 40 px mark gets 20. An explicit one gives a rounded
    // square, such as 44 px with radius 12 on the top-up panel.
    l->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px;")
                         .arg(css(fill), css(ink))
                         .arg(radius < 0 ? size / 2 : radius));
    return l;
}

// The coin's icon from the icon host, or its first letter when that fails.
class CoinBadge : public QLabel {
public:
    // The letter is set first and stays until a picture has been loaded and decoded, so a slow or
    // failed download leaves no empty badge. The fill is the coin's own colour at 14 % opacity,
    // and the radius of 17 is half of the 34 px side, which makes it round.
    CoinBadge(const CryptoCoinOption &coin, MediaSource *media, QWidget *parent) : QLabel(parent)
    {
        QColor tint = QColor::fromRgba(coin.color);
        QColor fill = tint;
        fill.setAlphaF(0.14);
        setFixedSize(34, 34);
        setAlignment(Qt::AlignCenter);
        setTextFormat(Qt::PlainText);
        setText(coin.symbol.isEmpty() ? QStringLiteral("?") : coin.symbol.left(1));
        setFont(Style::font(Style::Text::input, 700));
        setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 17px;").arg(css(fill), css(tint)));
        const QUrl url = coin.iconUrl();
        if (!url.isEmpty() && media)
            fetch(*media, url.toString());
    }

private:
    // Started from the constructor and left to run by itself. The url is taken by value so that it
    // survives the suspension, and the badge may be deleted by a rebuild in the meantime.
    QCoro::Task<void> fetch(MediaSource &media, QString url)
    {
        QPointer<QLabel> self(this);
        QPixmap pix;
        try {
            const std::optional<QString> noName;
            const QByteArray bytes =
                co_await media.readBytes(url, QStringLiteral("png"), noName, MediaSource::Reach::publicWeb);
            pix.loadFromData(bytes);
        } catch (...) {
            co_return;
        }
        // The pointer is tested before any member is used. A null pixmap means that the bytes
        // weren't a readable image, and the letter stays.
        if (!self || pix.isNull())
            co_return;
        // Scaled in device pixels and then tagged with the ratio: at 2.0 the pixmap is at most 40
        // x 40 pixels but still takes up 20 x 20 on screen, so it stays sharp.
        const qreal dpr = devicePixelRatioF();
        QPixmap scaled = pix.scaled(QSize(20, 20) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(dpr);
        setPixmap(scaled);
    }
};

// A modal message card over the window: title, plain text, "OK".
class MessageSheet : public QWidget {
public:
    // Shows itself and deletes itself on close, so a caller creates it and waits for its
    // destruction. It is a child of the window and not of the wallet sheet, so it covers both.
    MessageSheet(QWidget *window, const QString &title, const QString &text) : QWidget(window)
    {
        setObjectName(QStringLiteral("walletResult"));
        setAttribute(Qt::WA_DeleteOnClose);
        m_card = new QFrame(this);
        m_card->setObjectName(QStringLiteral("walletResultCard"));
        m_card->setStyleSheet(QStringLiteral("#walletResultCard { background: %1; border-radius: %2px; }")
                                  .arg(css(AppTheme::surface))
                                  .arg(kRadius));
        auto *box = new QVBoxLayout(m_card);
        box->setContentsMargins(24, 22, 24, 16);
        box->setSpacing(12);
        box->addWidget(plain(title, m_card, 18, 700));
        box->addWidget(plain(text, m_card, 14));
        auto *ok = new QPushButton(QStringLiteral("OK"), m_card);
        ok->setFlat(true);
        connect(ok, &QPushButton::clicked, this, &QWidget::close);
        box->addWidget(ok, 0, Qt::AlignRight);
        // The overlay isn't in a layout, so it has to follow the window's size by watching its
        // resize events.
        window->installEventFilter(this);
        place();
        show();
        raise();
        ok->setFocus();
    }

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Resize)
            place();
        // The event is only observed; returning true would keep the resize from the window itself.
        return false;
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        if (!m_card->geometry().contains(e->position().toPoint()))
            close();
    }
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), AppTheme::scrim); }

private:
    void place()
    {
        setGeometry(parentWidget()->rect());
        // At most 380 wide and at least 200. A window of 300 gives 300 - 56 = 244; one of 220
        // would give 164 and gets 200.
        const int w = std::min(380, width() - 2 * kEdge);
        m_card->setFixedWidth(std::max(200, w));
        // The height depends on how the text wraps, so the width is fixed before the size is
        // adjusted, and centring comes after both.
        m_card->adjustSize();
        m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
    }
    QFrame *m_card;
};
} // namespace

QSize PremiumWalletSheet::cardSize(const QSize &window)
{
    // The width is capped at 480 and the height aims at 88 % of the window, between 480 and 760,
    // yet the edge gap wins over that minimum. A 1000 x 800 window gives 480 x 704. One of 400 x
    // 500 gives 344 x 444: 440 is raised to 480, then cut to 500 - 56.
    const int width = std::min(kMaxWidth, window.width() - 2 * kEdge);
    const int wanted = std::clamp(int(window.height() * 0.88), 480, 760);
    const int height = std::min(wanted, window.height() - 2 * kEdge);
    // Tiny windows would make the differences negative, which is no valid widget size.
    return {std::max(0, width), std::max(0, height)};
}

// Takes ownership of the wallet and hands the sheet a plain pointer. The wallet therefore has to
// stay in this frame at least until the sheet is destroyed, which is what the first wait ensures.
// Without a parent or a wallet it ends at once and shows nothing.
QCoro::Task<void> PremiumWalletSheet::open(QWidget *parent, std::unique_ptr<PremiumWallet> wallet, MediaSource *media,
                                           Panel initial)
{
    if (!parent || !parent->window() || !wallet)
        co_return;
    // The checkout runs once the sheet has closed, with its outcome over the
    // page under the wallet; the wallet lives here until then.
    QPointer<QWidget> context = parent->window();
    auto *sheet = new PremiumWalletSheet(parent->window(), wallet.get(), media, initial);
    UntilGone closed{sheet};
    co_await closed;
    // No checkout is pending when the user just closed the sheet or paid from the balance, and
    // then the coroutine ends and frees the wallet.
    if (!wallet->hasCheckout())
        co_return;
    const std::optional<QString> outcome = co_await wallet->runCheckout();
    // The window may have been closed during the checkout; the outcome then has nowhere to appear
    // and is dropped.
    if (context && outcome)
        SnackBar::show(context, *outcome);
}

PremiumWalletSheet *PremiumWalletSheet::current(const QWidget *context)
{
    if (!context || !context->window())
        return nullptr;
    const auto sheets = context->window()->findChildren<PremiumWalletSheet *>(QString(), Qt::FindDirectChildrenOnly);
    // A dismissed sheet remains a child of the window until its deferred deletion runs, so it has
    // to be skipped here. Otherwise a caller could get a sheet that is already hidden and about to
    // go.
    for (PremiumWalletSheet *s : sheets)
        if (!s->m_closing)
            return s;
    return nullptr;
}

PremiumWalletSheet::PremiumWalletSheet(QWidget *parent, PremiumWallet *wallet, MediaSource *media, Panel initial)
    : QWidget(parent)
    , m_wallet(wallet)
    , m_media(media)
    , m_state(wallet->state())
{
    setObjectName(QStringLiteral("premiumWalletSheet"));
    setFocusPolicy(Qt::StrongFocus);
    // Set before the first rebuild() below, so the sheet opens on the requested panel without
    // showing another one first.
    m_state.panel = initial;

    m_card = new QFrame(this);
    m_card->setObjectName(QStringLiteral("walletCard"));
    m_card->setStyleSheet(QStringLiteral("#walletCard { background: %1; border-radius: %2px; }")
                              .arg(css(AppTheme::surface))
                              .arg(kRadius));
    auto *outer = new QVBoxLayout(m_card);
    // The bottom margin keeps the scrolling body inside the round corners.
    outer->setContentsMargins(0, 14, 0, kRadius);
    outer->setSpacing(0);

    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(18, 0, 10, 0);
    m_title = plain(QString(), m_card, 18, 700);
    m_title->setWordWrap(false);
    m_close = new QToolButton(m_card);
    m_close->setIcon(makeIcon(Icon::close, AppTheme::textColor, 16));
    m_close->setIconSize(QSize(16, 16));
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_close->setStyleSheet(AppTheme::roundButtonStyleSheet(36));
    m_close->setFixedSize(36, 36);
    connect(m_close, &QToolButton::clicked, this, &PremiumWalletSheet::dismiss);
    titleRow->addWidget(m_title, 1);
    titleRow->addWidget(m_close);
    outer->addLayout(titleRow);

    m_back = new QPushButton(QStringLiteral("←  Back"), m_card);
    m_back->setFlat(true);
    m_back->setCursor(Qt::PointingHandCursor);
    connect(m_back, &QPushButton::clicked, this, [this] { setPanel(Panel::menu); });
    auto *backRow = new QHBoxLayout;
    backRow->setContentsMargins(8, 0, 8, 0);
    backRow->addWidget(m_back, 0, Qt::AlignLeft);
    outer->addLayout(backRow);

    m_bodyHost = new QVBoxLayout;
    m_bodyHost->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(m_bodyHost, 1);

    // The field lives as long as the sheet so typing keeps its focus across
    // rebuilds.
    m_amountField = new QLineEdit(QStringLiteral("10"), this);
    m_amountField->setObjectName(QStringLiteral("fundAmount"));
    m_amountField->setPlaceholderText(QStringLiteral("0"));
    m_amountField->setFont(AppTheme::font(26, 700));
    m_amountField->setFrame(false);
    m_amountField->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    m_amountField->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    m_amountField->hide();
    // textEdited isn't emitted for setText(), so the setters that write to this field don't call
    // themselves again through the signal.
    connect(m_amountField, &QLineEdit::textEdited, this, &PremiumWalletSheet::setFundAmountText);

    // Connected before load() is called at the end, so that no change made while loading is
    // missed.
    connect(m_wallet, &PremiumWallet::changed, this, &PremiumWalletSheet::rebuild);
    parent->installEventFilter(this);
    // The order matters: place() gives the card its width, which the coin grid reads during
    // rebuild(). The sheet takes the focus once it is visible, so that Escape reaches it, and
    // loading starts last, when there is a body to show progress in.
    place();
    rebuild();
    show();
    raise();
    setFocus();
    load();
}

PremiumWalletSheet::~PremiumWalletSheet() = default;

// The one way to close the sheet, and it may be called repeatedly. m_closing is set first, so
// rebuild() and the waiting coroutines stop touching the sheet. Deletion is deferred because the
// call often comes from a child's click handler, and the destruction is what later resumes open().
void PremiumWalletSheet::dismiss()
{
    if (m_closing)
        return;
    m_closing = true;
    hide();
    Q_EMIT closed();
    deleteLater();
}

bool PremiumWalletSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        // A resize changes the card's size and also the width of the coin chips, which is fixed
        // when they are built, so moving the card isn't enough.
        place();
        rebuild();
    }
    return QWidget::eventFilter(watched, event);
}

void PremiumWalletSheet::mousePressEvent(QMouseEvent *event)
{
    // Outside the card: closes, also while busy.
    if (!m_card->geometry().contains(event->position().toPoint()))
        dismiss();
}

void PremiumWalletSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PremiumWalletSheet::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), AppTheme::scrim);
}

void PremiumWalletSheet::place()
{
    QWidget *window = parentWidget();
    setGeometry(window->rect());
    const QSize size = cardSize(window->size());
    m_card->setFixedSize(size);
    m_card->move((width() - size.width()) / 2, (height() - size.height()) / 2);
}

PremiumWalletState::Shown PremiumWalletSheet::shown() const
{
    // Falls back to default values when there is no wallet, so the builders can read the balance
    // and the expiry without checking.
    return m_wallet ? m_wallet->shown() : PremiumWalletState::Shown{};
}

void PremiumWalletSheet::snack(const QString &text)
{
    SnackBar::show(this, text);
}

void PremiumWalletSheet::setPanel(Panel panel)
{
    m_state.panel = panel;
    m_scroll = 0;
    rebuild();
}

void PremiumWalletSheet::selectPlan(qint64 id)
{
    m_state.selectedPlanId = id;
    rebuild();
}

void PremiumWalletSheet::selectPack(qint64 id)
{
    m_state.selectedPackId = id;
    rebuild();
}

void PremiumWalletSheet::setFundAmountText(const QString &text)
{
    // When the call comes from typing, the texts are equal and the field is left alone; setText()
    // would send the cursor to the end in the middle of an edit. A call from code does update the
    // field.
    if (m_amountField->text() != text)
        m_amountField->setText(text);
    m_state.fundAmount = PremiumWalletState::readAmount(text);
    rebuild();
}

void PremiumWalletSheet::choosePreset(double amount)
{
    m_state.fundAmount = amount;
    // Written without decimals, so 25.0 shows as "25". The amount is stored directly and not read
    // back from the text.
    m_amountField->setText(QString::number(amount, 'f', 0));
    rebuild();
}

void PremiumWalletSheet::chooseMethod(const QString &method)
{
    m_state.payMethod = method;
    rebuild();
}

void PremiumWalletSheet::chooseCoin(const QString &id)
{
    m_state.selectedCoin = id;
    rebuild();
}

// Replaces the whole body to match m_state, and is called after each choice and each change of the
// wallet. Three things have to survive that: the amount field with its text, its focus and cursor,
// and the scroll position. A sheet that is closing keeps its old body.
void PremiumWalletSheet::rebuild()
{
    if (m_closing)
        return;
    m_title->setText(PremiumWalletState::title(m_state.panel));
    m_close->setEnabled(!m_state.busy);
    m_back->setVisible(m_state.panel != Panel::menu);
    m_back->setEnabled(!m_state.busy);

    // Read before the field is moved, because hiding and reparenting it takes the focus away.
    const bool fieldHadFocus = m_amountField->hasFocus();
    const int cursor = m_amountField->cursorPosition();
    if (m_body) {
        // While loading or on an error there is no scroll area, so the last known position is kept
        // and used again when the content returns.
        if (auto *scroll = m_body->findChild<QScrollArea *>(QStringLiteral("walletScroll")))
            m_scroll = scroll->verticalScrollBar()->value();
        m_amountField->hide();
        // Brought back to the sheet first, otherwise the field would be deleted together with the
        // old body and m_amountField would dangle.
        m_amountField->setParent(this);
        // The click that asked for this rebuild may still be running in the
        // old body: take it out now, free it later.
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    m_body = buildBody();
    m_bodyHost->addWidget(m_body);
    // At once, not on the layout's later turn: focus and tests need it now.
    m_body->show();
    if (auto *scroll = m_body->findChild<QScrollArea *>(QStringLiteral("walletScroll"))) {
        const int wanted = m_scroll;
        // The range is known once the content is laid out.
        QTimer::singleShot(0, scroll, [scroll, wanted] { scroll->verticalScrollBar()->setValue(wanted); });
    }
    // Just the top-up panel takes the field into its body and shows it. On other panels it stays
    // hidden, and giving it the focus would send key presses to an invisible widget.
    if (fieldHadFocus && m_amountField->isVisibleTo(this)) {
        m_amountField->setFocus();
        m_amountField->setCursorPosition(cursor);
    }
}

// Picks the body by state in a fixed order: loading comes before an error, and an error before the
// panel. The new widget belongs to the card, and rebuild() puts it into the layout.
QWidget *PremiumWalletSheet::buildBody()
{
    auto *body = new QWidget(m_card);
    auto *box = new QVBoxLayout(body);
    box->setContentsMargins(0, 0, 0, 0);
    if (m_state.loading) {
        box->addStretch(1);
        box->addWidget(new ProgressRing(32, 3, AppTheme::primary, body), 0, Qt::AlignCenter);
        box->addStretch(1);
        return body;
    }
    if (m_state.error) {
        box->addStretch(1);
        QLabel *text = plain(*m_state.error, body, 14, 400, AppTheme::muted);
        text->setAlignment(Qt::AlignCenter);
        text->setObjectName(QStringLiteral("walletError"));
        box->addWidget(text);
        auto *retry = new QPushButton(QStringLiteral("Retry"), body);
        retry->setFlat(true);
        connect(retry, &QPushButton::clicked, this, [this] { load(); });
        box->addWidget(retry, 0, Qt::AlignCenter);
        box->addStretch(1);
        return body;
    }
    auto *scroll = new QScrollArea(body);
    scroll->setObjectName(QStringLiteral("walletScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + AppTheme::scrollBarStyleSheet());
    QWidget *content = nullptr;
    switch (m_state.panel) {
    case Panel::menu: content = buildMenu(); break;
    case Panel::addFund: content = buildAddFund(); break;
    case Panel::premium: content = buildPremium(); break;
    case Panel::stars: content = buildStars(); break;
    }
    // The background rule names this one widget, so it doesn't spread to the labels and tiles
    // inside. The content is created without a parent, and setWidget() below hands it to the
    // scroll area.
    content->setObjectName(QStringLiteral("walletContent"));
    content->setStyleSheet(QStringLiteral("#walletContent { background: %1; }").arg(css(AppTheme::surface)));
    scroll->setWidget(content);
    box->addWidget(scroll);
    return body;
}

namespace {
QVBoxLayout *contentLayout(QWidget *content)
{
    auto *box = new QVBoxLayout(content);
    box->setContentsMargins(18, 8, 18, 14);
    box->setSpacing(10);
    return box;
}

QString radioMark(bool on)
{
    return on ? QStringLiteral("◉") : QStringLiteral("○");
}

// A main button: filled, with a ring in place of its label while busy.
QPushButton *actionButton(QWidget *parent, const QString &label, bool busy, bool enabled, const QColor &fill)
{
    auto *button = new QPushButton(parent);
    button->setMinimumHeight(48);
    button->setCursor(Qt::PointingHandCursor);
    ProgressRing *ring = makeBusyButton(button, 20);
    // The ring replaces the label while busy, so the button is styled for its disabled state too:
    // a lighter shade of its own colour when it is working, and a neutral one when there is
    // nothing to buy.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %3; border: none; border-radius: %4px;"
                       " font-weight: 700; padding: 0 16px; }"
                       "QPushButton:disabled { background: %2; }")
            .arg(css(fill), css(busy ? fill.lighter(125) : AppTheme::popupEdge), css(AppTheme::onAccent))
            .arg(Style::Radius::control));
    button->setText(busy ? QString() : label);
    ring->setVisible(busy);
    button->setEnabled(enabled);
    return button;
}
} // namespace

QWidget *PremiumWalletSheet::buildMenu()
{
    const auto s = shown();
    auto *content = new QWidget;
    QVBoxLayout *box = contentLayout(content);

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(plain(QStringLiteral("YurnTesk Premium & Stars"), content, 20, 700));
    titles->addWidget(plain(QStringLiteral("Subscribe, buy Stars, and send gifts"), content, 13, 400, AppTheme::muted));
    header->addLayout(titles, 1);
    QLabel *pill =
        plain(QStringLiteral("Balance ") + BillingRead::money(s.balance), content, 13, 700, AppTheme::onAccent);
    pill->setObjectName(QStringLiteral("balancePill"));
    pill->setWordWrap(false);
    pill->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; padding: 4px 10px;")
                            .arg(css(AppTheme::moneyGreen), css(AppTheme::onAccent))
                            .arg(Style::Radius::card));
    header->addWidget(pill, 0, Qt::AlignTop);
    box->addLayout(header);
    box->addSpacing(6);

    const auto g = m_state.gateways();
    // Payment methods are promised just when the catalogue has arrived and at least one gateway is
    // on; with no catalogue the hint to ask an admin is shown.
    const QString fundSub = m_state.catalog && (g.card || g.crypto)
                                ? QStringLiteral("Card (Stripe) & Crypto (Crypnio)")
                                : QStringLiteral("Ask an admin to enable payment settings");
    QString premiumSub;
    // Premium without a known expiry date is a case of its own, so the date is formatted only when
    // there is one.
    if (s.premium && s.expiry)
        premiumSub = QStringLiteral("Expires ") + PremiumWalletState::fmtExpire(s.expiry);
    else if (s.premium)
        premiumSub = QStringLiteral("Active");
    else
        premiumSub = QStringLiteral("Buy with account balance");
    const QString starsSub =
        QStringLiteral("Balance: ") + QString::number(s.stars) + QStringLiteral(" Stars · Buy with account funds");

    struct Row {
        QString glyph;
        QColor colour;
        QString title;
        QString subtitle;
        Panel opens;
        const char *name;
    };
    const Row rows[] = {
        {QStringLiteral("$"), AppTheme::moneyGreen, QStringLiteral("Add Fund"), fundSub, Panel::addFund, "rowAddFund"},
        {QStringLiteral("★"), AppTheme::secondary, QStringLiteral("YurnTesk Premium"), premiumSub, Panel::premium,
         "rowPremium"},
        {QStringLiteral("✦"), AppTheme::starOrange, QStringLiteral("My Stars"), starsSub, Panel::stars, "rowStars"},
    };
    for (const Row &r : rows) {
        // Copied for the lambda, because the rows array is local and gone by the time the tile is
        // clicked.
        const Panel opens = r.opens;
        auto *tile = new Tile(
            content, [this, opens] { setPanel(opens); }, false);
        tile->setObjectName(QString::fromLatin1(r.name));
        // The tile was styled by its constructor under its former object name. Once it is renamed,
        // that rule no longer matches, so the border and background are set again under the new
        // name.
        tile->setStyleSheet(QStringLiteral("#%1 { border: 1px solid %2; border-radius: %4px; background: %3; }")
                                .arg(QString::fromLatin1(r.name), css(AppTheme::divider), css(AppTheme::surface))
                                .arg(Style::Radius::control));
        auto *h = new QHBoxLayout(tile);
        h->setContentsMargins(12, 10, 12, 10);
        h->setSpacing(12);
        h->addWidget(roundMark(r.glyph, r.colour, AppTheme::onAccent, 40, tile));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plain(r.title, tile, 15, 700));
        texts->addWidget(plain(r.subtitle, tile, 12, 400, AppTheme::muted));
        h->addLayout(texts, 1);
        auto *chevron = new QLabel(tile);
        chevron->setPixmap(makeIcon(Icon::chevronRight, AppTheme::muted, 18).pixmap(QSize(18, 18)));
        h->addWidget(chevron, 0, Qt::AlignVCenter);
        box->addWidget(tile);
    }
    box->addStretch(1);
    return content;
}

QWidget *PremiumWalletSheet::buildPremium()
{
    const auto s = shown();
    auto *content = new QWidget;
    QVBoxLayout *box = contentLayout(content);
    box->addWidget(plain(QStringLiteral("YurnTesk Premium"), content, 20, 700));
    QString status;
    if (s.premium && s.expiry)
        status = QStringLiteral("Active until ") + PremiumWalletState::fmtExpire(s.expiry)
                 + QStringLiteral(". Renew with the plan total.");
    else if (s.premium)
        status = QStringLiteral("Premium is active. Buying a plan adds its time.");
    else
        status = QStringLiteral("Select a plan — total price is charged from your balance.");
    box->addWidget(plain(status, content, 13, 400, AppTheme::muted));

    const QList<PremiumPlanInfo> plans = m_state.catalog ? m_state.catalog->premiumPlans : QList<PremiumPlanInfo>();
    for (const PremiumPlanInfo &p : plans) {
        const bool selected = m_state.selectedPlanId == p.id;
        // The click handler keeps the id and not the plan, since this list is a local copy that
        // ends with the function.
        const qint64 id = p.id;
        auto *tile = new Tile(
            content, [this, id] { selectPlan(id); }, selected);
        tile->setProperty("planId", p.id);
        auto *h = new QHBoxLayout(tile);
        h->setContentsMargins(12, 10, 12, 10);
        h->setSpacing(10);
        h->addWidget(plain(radioMark(selected), tile, 18, 400, selected ? AppTheme::secondary : AppTheme::muted));
        auto *left = new QVBoxLayout;
        left->setSpacing(2);
        auto *nameRow = new QHBoxLayout;
        nameRow->setSpacing(6);
        QLabel *name = plain(DisplayText::isolated(p.durationLabel), tile, 15, 700);
        name->setWordWrap(false);
        nameRow->addWidget(name);
        // An absent discount and one of zero both leave the badge out, so "-0%" never appears.
        if (p.discountPercent && *p.discountPercent > 0) {
            QLabel *badge = plain(QStringLiteral("-") + QString::number(*p.discountPercent) + QStringLiteral("%"), tile,
                                  11, 700, AppTheme::onAccent);
            badge->setWordWrap(false);
            badge->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; padding: 1px 6px;")
                                     .arg(css(AppTheme::moneyGreen), css(AppTheme::onAccent))
                                     .arg(Style::Radius::small));
            nameRow->addWidget(badge);
        }
        nameRow->addStretch(1);
        left->addLayout(nameRow);
        left->addWidget(plain(QStringLiteral("Total ") + p.priceLabel(), tile, 12, 400, AppTheme::muted));
        h->addLayout(left, 1);
        auto *right = new QVBoxLayout;
        right->setSpacing(2);
        QLabel *price = plain(p.priceLabel(), tile, 15, 700);
        price->setAlignment(Qt::AlignRight);
        QLabel *monthly = plain(p.monthlyLabel() + QStringLiteral(" / mo"), tile, 12, 400, AppTheme::muted);
        monthly->setAlignment(Qt::AlignRight);
        right->addWidget(price);
        right->addWidget(monthly);
        h->addLayout(right);
        box->addWidget(tile);
    }
    box->addWidget(
        plain(QStringLiteral("Account balance: ") + BillingRead::money(s.balance), content, 13, 400, AppTheme::muted));
    // Null when no plan is selected. The button then keeps a general label and is disabled, and
    // pressBuyPlan() tests the same condition again.
    const PremiumPlanInfo *plan = m_state.selectedPlan();
    QPushButton *buy = actionButton(content, plan ? plan->ctaLabel() : QStringLiteral("Buy with balance"), m_state.busy,
                                    !m_state.busy && plan, AppTheme::secondary);
    buy->setObjectName(QStringLiteral("buyPlan"));
    connect(buy, &QPushButton::clicked, this, &PremiumWalletSheet::pressBuyPlan);
    box->addWidget(buy);
    box->addStretch(1);
    return content;
}

// Follows the same pattern as the plan panel: one tile per pack, a radio mark for the selected
// one, and a button that is enabled when a pack is selected and nothing is running.
QWidget *PremiumWalletSheet::buildStars()
{
    const auto s = shown();
    auto *content = new QWidget;
    QVBoxLayout *box = contentLayout(content);
    box->addWidget(plain(QStringLiteral("My Stars  ·  ") + QString::number(s.stars), content, 20, 700));
    box->addWidget(plain(QStringLiteral("Wallet ") + BillingRead::money(s.balance), content, 13, 400, AppTheme::muted));
    const QList<StarPackInfo> packs = m_state.catalog ? m_state.catalog->starPacks : QList<StarPackInfo>();
    for (const StarPackInfo &p : packs) {
        const bool selected = m_state.selectedPackId == p.id;
        const qint64 id = p.id;
        auto *tile = new Tile(
            content, [this, id] { selectPack(id); }, selected);
        tile->setProperty("packId", p.id);
        auto *h = new QHBoxLayout(tile);
        h->setContentsMargins(12, 12, 12, 12);
        h->setSpacing(10);
        h->addWidget(plain(radioMark(selected), tile, 18, 400, selected ? AppTheme::secondary : AppTheme::muted));
        h->addWidget(plain(QStringLiteral("⭐ ") + QString::number(p.stars) + QStringLiteral(" Stars"), tile, 15, 700),
                     1);
        QLabel *price = plain(p.priceLabel(), tile, 15, 700);
        price->setWordWrap(false);
        h->addWidget(price);
        box->addWidget(tile);
    }
    const StarPackInfo *pack = m_state.selectedPack();
    const QString label =
        pack ? QStringLiteral("Buy with balance · ") + pack->priceLabel() : QStringLiteral("Buy with balance");
    QPushButton *buy = actionButton(content, label, m_state.busy, !m_state.busy && pack, AppTheme::starOrange);
    buy->setObjectName(QStringLiteral("buyPack"));
    connect(buy, &QPushButton::clicked, this, &PremiumWalletSheet::pressBuyPack);
    box->addWidget(buy);
    box->addStretch(1);
    return content;
}

// Builds the top-up form: amount, presets, payment method, the coins when m_state asks for them,
// and the button to continue. The values shown come from m_state, so a change in one part, such as
// a new amount, reaches the others through the next rebuild().
QWidget *PremiumWalletSheet::buildAddFund()
{
    const auto s = shown();
    const PaymentGateways g = m_state.gateways();
    auto *content = new QWidget;
    QVBoxLayout *box = contentLayout(content);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(roundMark(QStringLiteral("$"), AppTheme::moneyGreen, AppTheme::onAccent, 44, content, 12));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(plain(QStringLiteral("Add Fund"), content, 20, 700));
    titles->addWidget(
        plain(QStringLiteral("Balance ") + BillingRead::money(s.balance), content, 13, 400, AppTheme::muted));
    header->addLayout(titles, 1);
    box->addLayout(header);

    const auto caption = [content](const QString &text) {
        QLabel *l = plain(text, content, 11, 700, AppTheme::muted);
        return l;
    };
    box->addSpacing(4);
    box->addWidget(caption(QStringLiteral("AMOUNT (USD)")));
    auto *field = new QFrame(content);
    field->setObjectName(QStringLiteral("amountBox"));
    field->setStyleSheet(QStringLiteral("#amountBox { background: %1; border-radius: %2px; }")
                             .arg(css(AppTheme::fieldFill))
                             .arg(Style::Radius::card));
    auto *fieldRow = new QHBoxLayout(field);
    fieldRow->setContentsMargins(14, 6, 14, 6);
    fieldRow->addWidget(plain(QStringLiteral("$"), field, 26, 700, AppTheme::secondary));
    // Borrowed from the sheet and not created here. Reparenting hides a widget, so show() is
    // needed afterwards, and rebuild() takes the field back before this body is discarded.
    m_amountField->setParent(field);
    m_amountField->show();
    fieldRow->addWidget(m_amountField, 1);
    box->addWidget(field);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(6);
    for (double preset : PremiumWalletState::kPresetAmounts) {
        // The highlight is worked out from the amount and not remembered from a click, so typing a
        // preset's value marks its chip as well.
        const bool on = PremiumWalletState::presetSelected(preset, m_state.fundAmount);
        auto *chip = new QPushButton(QStringLiteral("$") + QString::number(preset, 'f', 0), content);
        chip->setObjectName(QStringLiteral("preset") + QString::number(preset, 'f', 0));
        chip->setCheckable(true);
        chip->setChecked(on);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setMinimumHeight(34);
        chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                           " border-radius: %4px; font-weight: 600; }")
                                .arg(css(on ? AppTheme::selectedFill : AppTheme::surface),
                                     css(on ? AppTheme::secondary : AppTheme::textColor),
                                     css(on ? AppTheme::secondary : AppTheme::divider))
                                .arg(Style::Radius::compact));
        connect(chip, &QPushButton::clicked, this, [this, preset] { choosePreset(preset); });
        chips->addWidget(chip, 1);
    }
    box->addLayout(chips);

    box->addSpacing(4);
    box->addWidget(caption(QStringLiteral("PAY WITH")));
    auto *methods = new QHBoxLayout;
    methods->setSpacing(10);
    const auto methodCard = [&](bool enabled, const QString &icon, const QString &method, const QString &subtitle,
                                const QString &title) {
        const bool selected = m_state.payMethod == method;
        // An unavailable method gets an empty function as well as the disabled flag, so clicking
        // it has no effect. The explicit std::function type is needed for both arms of the
        // conditional to have a common type.
        auto *tile =
            new Tile(content, enabled ? std::function<void()>([this, method] { chooseMethod(method); }) : nullptr,
                     selected, enabled);
        tile->setObjectName(QStringLiteral("method_") + method);
        // The object name was changed just above, so the style rule has to be written again for
        // the new name, as in the menu.
        tile->setStyleSheet(QStringLiteral("#%1 { border: 1px solid %2; border-radius: %4px; background: %3; }")
                                .arg(tile->objectName(), css(selected ? AppTheme::secondary : AppTheme::divider),
                                     css(selected ? AppTheme::selectedFill : AppTheme::surface))
                                .arg(Style::Radius::control));
        auto *v = new QVBoxLayout(tile);
        v->setContentsMargins(12, 10, 12, 10);
        v->setSpacing(2);
        v->addWidget(plain(icon, tile, 20, 400, AppTheme::secondary));
        v->addWidget(plain(title, tile, 15, 700));
        QLabel *sub = plain(subtitle, tile, 12, 400, AppTheme::muted);
        sub->setObjectName(QStringLiteral("subtitle"));
        v->addWidget(sub);
        if (!enabled) {
            auto *fade = new QGraphicsOpacityEffect(tile);
            fade->setOpacity(0.5);
            tile->setGraphicsEffect(fade);
        }
        methods->addWidget(tile, 1);
    };
    methodCard(g.card, QStringLiteral("💳"), QStringLiteral("card"),
               g.card ? QStringLiteral("Stripe · 30 min") : QStringLiteral("Unavailable"), QStringLiteral("Card"));
    const QString cryptoSub = !g.crypto                                      ? QStringLiteral("Unavailable")
                              : g.cryptoProvider == QLatin1String("crypnio") ? QStringLiteral("Crypnio")
                                                                             : QStringLiteral("Crypto");
    methodCard(g.crypto, QStringLiteral("₿"), QStringLiteral("crypto"), cryptoSub, QStringLiteral("Crypto"));
    box->addLayout(methods);

    if (m_state.showsCoins()) {
        box->addSpacing(4);
        box->addWidget(caption(QStringLiteral("CHOOSE COIN / NETWORK")));
        // The content's side margins, 18 each, are taken off the card.
        const int panelWidth = m_card->width() - 36;
        const int windowWidth = parentWidget() ? parentWidget()->width() : m_card->width();
        // Half of the window less margins, but no wider than the panel and no narrower than 120.
        // With a 1000 px window the card is 480 and the panel 444; half of the window would be
        // 472, so a chip gets 444.
        const int chipWidth = std::max(120, std::min((windowWidth - 48) / 2 - 4, panelWidth));
        // A row of n chips has n - 1 gaps of 8, so one gap is added to the panel before dividing.
        // In a 200 px window the panel is 108 and a chip 120: 116 / 128 gives 0, which is raised
        // to 1 because the grid below divides by it.
        const int perRow = std::max(1, (panelWidth + 8) / (chipWidth + 8));
        auto *grid = new QGridLayout;
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(8);
        const QList<CryptoCoinOption> coins = g.resolvedCoinOptions();
        for (int i = 0; i < coins.size(); ++i) {
            const CryptoCoinOption &c = coins[i];
            const QString id = c.id;
            auto *chip = new Tile(
                content, [this, id] { chooseCoin(id); }, m_state.selectedCoin == c.id);
            chip->setProperty("coinId", c.id);
            chip->setFixedWidth(chipWidth);
            auto *h = new QHBoxLayout(chip);
            h->setContentsMargins(8, 6, 8, 6);
            h->setSpacing(8);
            h->addWidget(new CoinBadge(c, m_media, chip));
            auto *texts = new QVBoxLayout;
            texts->setSpacing(0);
            texts->addWidget(plain(DisplayText::isolated(c.symbol), chip, 14, 700));
            // The network name is optional; without it the coin's label takes its place.
            QLabel *net = plain(DisplayText::isolated(c.network.value_or(c.label)), chip, 12, 400, AppTheme::muted);
            net->setWordWrap(false);
            // What is left for the text after the 34 px badge, the 8 px spacing, the margins of 8
            // on both sides and 4 px to spare. A chip of 444 leaves 382.
            const int textWidth = chipWidth - 34 - 8 - 16 - 4;
            // The label is created first because its own font is needed for measuring. The text is
            // capped before it is elided, and cut at the right so that a long name doesn't widen
            // the fixed chip.
            net->setText(net->fontMetrics().elidedText(DisplayText::capped(c.network.value_or(c.label)), Qt::ElideRight,
                                                       textWidth));
            texts->addWidget(net);
            h->addLayout(texts, 1);
            // Fills the grid row by row: with two chips per row, index 3 lands in row 1, column 1.
            grid->addWidget(chip, i / perRow, i % perRow, Qt::AlignLeft);
        }
        box->addLayout(grid);
    }

    box->addSpacing(6);
    // One working gateway is enough to enable the button; whether the chosen method and amount
    // will do is checked when it is pressed, in startAddFund().
    QPushButton *go = actionButton(content, QStringLiteral("Continue · ") + BillingRead::money(m_state.fundAmount),
                                   m_state.busy, !m_state.busy && (g.card || g.crypto), AppTheme::secondary);
    go->setObjectName(QStringLiteral("continueAddFund"));
    connect(go, &QPushButton::clicked, this, [this] { startAddFund(); });
    box->addWidget(go);
    if (!g.card && !g.crypto) {
        QLabel *note = plain(QStringLiteral("Payment methods are not live yet. An admin can enable Stripe / Crypnio "
                                            "under Admin → Payment settings."),
                             content, 12, 400, AppTheme::muted);
        note->setObjectName(QStringLiteral("methodsNote"));
        box->addWidget(note);
    }
    box->addStretch(1);
    return content;
}

void PremiumWalletSheet::pressBuyPlan()
{
    const PremiumPlanInfo *plan = m_state.selectedPlan();
    if (!plan || m_state.busy)
        return;
    // Compares the price with the balance on display, so a purchase that is plainly too dear is
    // refused with a message before buy() turns the sheet busy.
    if (const auto refusal = PremiumWalletState::checkBalance(plan->price, shown().balance)) {
        snack(*refusal);
        return;
    }
    buy(QStringLiteral("premium"), plan->id);
}

void PremiumWalletSheet::pressBuyPack()
{
    const StarPackInfo *pack = m_state.selectedPack();
    if (!pack || m_state.busy)
        return;
    if (const auto refusal = PremiumWalletState::checkBalance(pack->price, shown().balance)) {
        snack(*refusal);
        return;
    }
    buy(QStringLiteral("stars"), pack->id);
}

// Holds the wallet through a QPointer and uses nothing of the sheet after waiting, so the sheet
// may be closed while loading runs. The result reaches the screen through the wallet's changed
// signal.
QCoro::Task<void> PremiumWalletSheet::load()
{
    QPointer<PremiumWallet> wallet = m_wallet;
    if (wallet)
        co_await wallet->load();
}

// Runs a purchase from start to finish with the busy flag as its lock: a second call returns at
// once, and the buttons are disabled. The type is passed by value because the coroutine needs it
// after the caller has returned.
QCoro::Task<void> PremiumWalletSheet::buy(QString type, qint64 itemId)
{
    QPointer<PremiumWalletSheet> self(this);
    QPointer<PremiumWallet> wallet = m_wallet;
    if (!wallet || m_state.busy)
        co_return;
    m_state.busy = true;
    rebuild();
    const PremiumWallet::Purchase done = co_await wallet->buy(type, itemId);
    // The order of the tests matters: m_closing belongs to the sheet and may be read only once
    // self shows that the sheet still exists.
    if (!self || m_closing)
        co_return;
    if (done.error) {
        snack(*done.error);
    } else {
        // The sheet stays busy until the message is answered, so nothing can be bought underneath
        // it. Closing the message deletes it, and that ends the wait.
        auto *message = new MessageSheet(window(), done.title, done.text);
        UntilGone answered{message};
        co_await answered;
        // Tested again because the sheet can be closed or deleted while the message is open.
        if (!self || m_closing)
            co_return;
        // After a success the menu is shown, while an error leaves the user on the panel with the
        // selection intact.
        m_state.panel = Panel::menu;
    }
    m_state.busy = false;
    rebuild();
    // The message took the focus for its button. It goes back to the sheet so that Escape works
    // again.
    if (!done.error)
        setFocus();
}

QCoro::Task<void> PremiumWalletSheet::startAddFund()
{
    QPointer<PremiumWalletSheet> self(this);
    QPointer<PremiumWallet> wallet = m_wallet;
    if (!wallet || m_state.busy)
        co_return;
    const PremiumWalletState::AddFundCheck check = m_state.checkAddFund();
    // Two outcomes stop the top-up before the wallet is asked: one ends without a word, the other
    // gives a reason that is shown to the user. Neither sets the busy flag.
    if (!check.started)
        co_return;
    if (check.refusal) {
        snack(*check.refusal);
        co_return;
    }
    m_state.busy = true;
    rebuild();
    const std::optional<QString> refusal = co_await wallet->startCheckout();
    if (!self || m_closing) {
        // Closed while asking: no checkout page opens.
        if (wallet)
            wallet->dropCheckout();
        co_return;
    }
    m_state.busy = false;
    if (refusal) {
        snack(*refusal);
        rebuild();
        co_return;
    }
    // Closing is what continues the checkout: the destruction of the sheet resumes open(), which
    // finds the pending checkout and runs it. The busy flag is already cleared, and no rebuild is
    // needed for a sheet that goes away.
    dismiss();
}
