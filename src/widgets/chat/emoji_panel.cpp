/*
 * Shows an emoji picker with category tabs, a scrolling grid and a text search, and keeps the
 * glyphs used lately in process memory. A click in the painted grid gives only an index; the panel
 * looks it up in m_shown, records the glyph and emits emojiSelected. rebuildGrid() fills m_shown
 * and the grid together, from the search text if there is any, else from the tab in m_category. A
 * long press or right click leads to showTones(), whose buttons end in pick() as well.
 */
#include "widgets/chat/emoji_panel.h"

#include "data/emoji_table.h"
#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "theme/icons.h"
#include "theme/style.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
constexpr int kTabBarHeight = 46;
constexpr int kEmojiPixels = 28;
constexpr int kHoldMs = 500;

// The emoji families come first and the app's own family last, so characters they lack fall back
// to the text font.
QFont emojiFont(int pixels)
{
    QFont f = AppTheme::font(pixels);
    f.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                   QStringLiteral("Apple Color Emoji"), f.family()});
    return f;
}

// The emoji cells, painted rather than built from buttons: a category holds
// a few hundred of them.
class EmojiGrid : public QWidget {
public:
    std::function<void(int)> onPick;
    std::function<void(int, QPoint)> onHold;

    explicit EmojiGrid(QWidget *parent) : QWidget(parent)
    {
        // Without tracking, move events come only while a button is down, and the hover fill would
        // not follow the mouse.
        setMouseTracking(true);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, AppTheme::surface);
        setPalette(pal);
        m_holdTimer.setSingleShot(true);
        m_holdTimer.setInterval(kHoldMs);
        // Setting m_held first uses up the press, so the release that follows does not pick the
        // glyph as well. m_pressed is checked because setGlyphs() can reset it while the timer
        // runs.
        QObject::connect(&m_holdTimer, &QTimer::timeout, this, [this] {
            if (m_pressed >= 0 && onHold) {
                m_held = true;
                onHold(m_pressed, cellRect(m_pressed).bottomLeft());
            }
        });
    }
    void setGlyphs(const QStringList &glyphs)
    {
        // Hover and press are indexes into the old list, so they are dropped with it.
        m_glyphs = glyphs;
        m_hover = -1;
        m_pressed = -1;
        updateGeometry();
        // The scroll area fits the grid to its viewport but not below this minimum, so the minimum
        // height is what makes a long list scroll.
        setMinimumHeight(heightForWidth(width()));
        update();
    }
    // At least 1, so that indexAt() does not divide by zero while the widget is narrower than 8
    // px.
    int cell() const { return qMax(1, width() / EmojiPanel::kColumns); }
    QRect cellRect(int i) const
    {
        const int c = cell();
        return QRect((i % EmojiPanel::kColumns) * c, (i / EmojiPanel::kColumns) * c, c, c);
    }
    bool hasHeightForWidth() const override { return true; }
    // Rounds the rows up: 28 glyphs give (28 + 7) / 8 = 4 rows, 176 px high at a width of 352.
    int heightForWidth(int w) const override
    {
        const int rows = int((m_glyphs.size() + EmojiPanel::kColumns - 1) / EmojiPanel::kColumns);
        return rows * qMax(1, w / EmojiPanel::kColumns);
    }
    QSize sizeHint() const override
    {
        return QSize(EmojiPanel::kColumns * 44, heightForWidth(EmojiPanel::kColumns * 44));
    }

protected:
    // The reverse of cellRect(), or -1 where there is no glyph. At a width of 365 a cell is 45 px,
    // and x 362 gives column 8, in the strip left over at the right edge; without the column test
    // it would count as the first cell of the next row.
    int indexAt(const QPoint &pos) const
    {
        const int c = cell();
        const int col = pos.x() / c;
        const int row = pos.y() / c;
        if (col < 0 || col >= EmojiPanel::kColumns || row < 0)
            return -1;
        const int i = row * EmojiPanel::kColumns + col;
        return i < m_glyphs.size() ? i : -1;
    }
    void resizeEvent(QResizeEvent *) override { setMinimumHeight(heightForWidth(width())); }
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setFont(emojiFont(kEmojiPixels));
        p.setPen(AppTheme::textColor);
        for (int i = 0; i < m_glyphs.size(); ++i) {
            const QRect r = cellRect(i);
            // Cells outside the area to repaint are skipped, which keeps hover and scrolling cheap
            // in a long category.
            if (!r.intersects(event->rect()))
                continue;
            if (i == m_hover) {
                p.setPen(Qt::NoPen);
                p.setBrush(AppTheme::blackAt(14));
                p.drawRoundedRect(QRectF(r).adjusted(2, 2, -2, -2), Style::Radius::small, Style::Radius::small);
                p.setPen(AppTheme::textColor);
            }
            p.drawText(r, Qt::AlignCenter, m_glyphs[i]);
        }
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        const int i = indexAt(e->position().toPoint());
        if (i != m_hover) {
            m_hover = i;
            update();
        }
    }
    void leaveEvent(QEvent *) override
    {
        m_hover = -1;
        update();
    }
    // A right click acts as a hold at once and clears m_pressed, so its release matches nothing.
    // m_held belongs to one press and starts anew here.
    void mousePressEvent(QMouseEvent *e) override
    {
        m_pressed = indexAt(e->position().toPoint());
        m_held = false;
        if (e->button() == Qt::RightButton) {
            if (m_pressed >= 0 && onHold)
                onHold(m_pressed, cellRect(m_pressed).bottomLeft());
            m_pressed = -1;
            return;
        }
        if (m_pressed >= 0)
            m_holdTimer.start();
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // A pick needs press and release on the same cell with no hold between, so sliding off
        // before letting go cancels it. The timer stops first, or a short click could still turn
        // into a hold.
        m_holdTimer.stop();
        const int i = indexAt(e->position().toPoint());
        if (e->button() == Qt::LeftButton && !m_held && i >= 0 && i == m_pressed && onPick)
            onPick(i);
        m_pressed = -1;
    }

private:
    QStringList m_glyphs;
    int m_hover = -1;
    int m_pressed = -1;
    bool m_held = false;
    QTimer m_holdTimer;
};

// One list shared by all panels of the process, created on first use; nothing here saves it.
QStringList &recentStore()
{
    static QStringList list;
    return list;
}
} // namespace

// The raw table is turned into QStrings once, on the first call, and the result lives until the
// process ends, so references into it stay valid.
const QVector<emoji::Category> &emoji::categories()
{
    static const QVector<Category> all = [] {
        QVector<Category> out;
        for (const EmojiTableCategory &raw : emojiTable()) {
            Category c;
            c.id = QLatin1String(raw.id);
            c.icon = QString::fromUtf16(raw.icon);
            for (const EmojiTableEntry &e : raw.entries)
                c.entries.append(Entry{QString::fromUtf16(e.glyph), QLatin1String(e.name), e.tones});
            out.append(c);
        }
        return out;
    }();
    return all;
}

// Each word may stand anywhere in the name, also inside another word, and in any order: "art red"
// finds "red heart". Only the query is lowered, so the names are matched as the table spells them.
// Results keep table order.
QVector<emoji::Entry> emoji::search(const QString &query)
{
    const QStringList words = query.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QVector<Entry> out;
    if (words.isEmpty())
        return out;
    for (const Category &c : categories()) {
        for (const Entry &e : c.entries) {
            bool all = true;
            for (const QString &w : words) {
                if (!e.name.contains(w)) {
                    all = false;
                    break;
                }
            }
            if (all)
                out.append(e);
        }
    }
    return out;
}

// Works on UTF-16 units: a first code point above U+FFFF takes two, others one. For U+270C U+FE0F
// and tone 3 the selector is dropped and the modifier is 0x1F3FB + 2 = U+1F3FD, giving U+270C
// U+1F3FD. The rest of a longer sequence stays after the modifier. A tone outside 1 to 5 returns
// the glyph unchanged.
QString emoji::withTone(const QString &glyph, int tone)
{
    if (tone <= 0 || tone > 5 || glyph.isEmpty())
        return glyph;
    const int first = glyph.at(0).isHighSurrogate() && glyph.size() > 1 ? 2 : 1;
    QString rest = glyph.mid(first);
    // The tone takes the place of a presentation selector.
    if (rest.startsWith(QChar(0xFE0F)))
        rest.remove(0, 1);
    const char32_t modifier = char32_t(0x1F3FB + tone - 1);
    return glyph.left(first) + QString::fromUcs4(&modifier, 1) + rest;
}

QStringList emoji::Recents::list()
{
    return recentStore();
}

// Taking the glyph out before putting it in front moves a repeated one instead of listing it
// twice. With 28 stored, a new glyph makes 29 and the oldest drops off.
void emoji::Recents::add(const QString &glyph)
{
    if (glyph.isEmpty())
        return;
    QStringList &list = recentStore();
    list.removeAll(glyph);
    list.prepend(glyph);
    while (list.size() > kMax)
        list.removeLast();
}

void emoji::Recents::clear()
{
    recentStore().clear();
}

// ---------------------------------------------------------------------------

EmojiPanel::EmojiPanel(QWidget *parent) : QWidget(parent)
{
    // The panel takes the composer's width and never widens the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::surface);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Category bar.
    auto *tabBar = new QWidget(this);
    tabBar->setFixedHeight(kTabBarHeight);
    auto *tabs = new QHBoxLayout(tabBar);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(0);
    // Recents has no entry in the table, so its icon goes in front and tab i stands for
    // categories()[i - 1].
    QStringList icons{QString::fromUtf16(u"\U0001F558")};
    for (const emoji::Category &c : emoji::categories())
        icons << c.icon;
    for (int i = 0; i < icons.size(); ++i) {
        auto *b = new QToolButton(tabBar);
        b->setAutoRaise(true);
        b->setText(icons[i]);
        b->setFont(emojiFont(20));
        // The tabs share the panel's width whatever it is.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        b->setToolTip(i == 0 ? QStringLiteral("Recents") : emoji::categories()[i - 1].id);
        connect(b, &QToolButton::clicked, this, [this, i] { setCurrentCategory(i); });
        tabs->addWidget(b);
        m_tabs << b;
    }
    // Not added to the bar's layout, so placeTabIndicator() can move it freely. It is created
    // after the tabs, which puts it on top of them.
    m_tabIndicator = new QWidget(tabBar);
    m_tabIndicator->setObjectName(QStringLiteral("emojiTabIndicator"));
    m_tabIndicator->setAutoFillBackground(true);
    QPalette ip = m_tabIndicator->palette();
    ip.setColor(QPalette::Window, AppTheme::primary);
    m_tabIndicator->setPalette(ip);
    m_tabIndicator->setFixedHeight(2);
    // The tabs get their places only when the bar is laid out, which is
    // after the panel itself was resized: the line follows the bar.
    tabBar->installEventFilter(this);
    m_tabBar = tabBar;
    column->addWidget(tabBar);

    // Grid.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *grid = new EmojiGrid(m_scroll);
    m_gridHost = grid;
    grid->onPick = [this](int i) {
        if (i >= 0 && i < m_shown.size())
            pick(m_shown[i]);
    };
    // The grid reports a position and recents hold bare strings, so the entry is looked up by its
    // whole glyph. A recent stored with a tone matches only an entry spelled the same way. Glyphs
    // without tones open nothing.
    grid->onHold = [this](int i, QPoint at) {
        if (i < 0 || i >= m_shown.size())
            return;
        const QString glyph = m_shown[i];
        for (const emoji::Category &c : emoji::categories()) {
            for (const emoji::Entry &e : c.entries) {
                if (e.glyph == glyph && e.tones) {
                    // showTones() uses the anchor only to turn the cell's corner into a screen
                    // position before it returns, so the anchor can go right after.
                    auto *anchor = new QWidget(m_gridHost);
                    anchor->setGeometry(QRect(at, QSize(1, 1)));
                    showTones(e, anchor);
                    anchor->deleteLater();
                    return;
                }
            }
        }
    };
    m_scroll->setWidget(grid);
    column->addWidget(m_scroll, 1);

    m_noRecents = new QLabel(QStringLiteral("No Recents"), m_scroll);
    m_noRecents->setTextFormat(Qt::PlainText);
    m_noRecents->setAlignment(Qt::AlignCenter);
    m_noRecents->setFont(Style::font(Style::Text::emphasis, 400));
    QPalette np = m_noRecents->palette();
    np.setColor(QPalette::WindowText, AppTheme::muted);
    m_noRecents->setPalette(np);
    // The label was made a child of m_scroll; the layout moves it to the panel, so hiding m_scroll
    // does not hide it too.
    column->addWidget(m_noRecents, 1);

    // Search and backspace.
    m_searchRow = new QWidget(this);
    auto *bottom = new QHBoxLayout(m_searchRow);
    bottom->setContentsMargins(8, 6, 8, 6);
    bottom->setSpacing(8);
    auto *searchButton = new QToolButton(m_searchRow);
    searchButton->setIcon(makeIcon(Icon::search, AppTheme::onAccent, 20));
    searchButton->setIconSize(QSize(20, 20));
    searchButton->setFixedSize(36, 36);
    searchButton->setToolTip(QStringLiteral("Search"));
    searchButton->setCursor(Qt::PointingHandCursor);
    searchButton->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; }")
                                    .arg(AppTheme::primary.name())
                                    .arg(Style::Radius::round36));
    bottom->addWidget(searchButton);
    m_search = new QLineEdit(m_searchRow);
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->setFont(Style::font(Style::Text::input));
    m_search->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: none; border-radius: %2px; padding: 0 12px;"
                       " min-height: 36px; }")
            .arg(AppTheme::css(ChatColors::emojiSearchFill))
            .arg(Style::Radius::round36));
    bottom->addWidget(m_search, 1);
    auto *backspace = new QToolButton(m_searchRow);
    backspace->setIcon(makeIcon(Icon::backspace, AppTheme::onAccent, 20));
    backspace->setIconSize(QSize(20, 20));
    backspace->setFixedSize(36, 36);
    backspace->setToolTip(QStringLiteral("Backspace"));
    backspace->setCursor(Qt::PointingHandCursor);
    // While held down, the button repeats clicked, and each one emits backspaceRequested.
    backspace->setAutoRepeat(true);
    backspace->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; }")
                                 .arg(AppTheme::primary.name())
                                 .arg(Style::Radius::round36));
    bottom->addWidget(backspace);
    column->addWidget(m_searchRow);

    connect(searchButton, &QToolButton::clicked, this, [this] { m_search->setFocus(); });
    connect(backspace, &QToolButton::clicked, this, &EmojiPanel::backspaceRequested);
    connect(m_search, &QLineEdit::textChanged, this, [this] { rebuildGrid(); });

    // These come last because they use the widgets made above.
    rebuildGrid();
    updateTabs(false);
}

int EmojiPanel::currentCategory() const
{
    return m_category;
}

int EmojiPanel::categoryCount() const
{
    return int(m_tabs.size());
}

// m_category is set before the text is cleared, because clearing runs rebuildGrid() through
// textChanged and that reads it. Clearing an empty field sends no signal, so the grid is then
// rebuilt directly. Choosing a tab thus ends a search, and choosing the shown tab again takes the
// list back to the top.
void EmojiPanel::setCurrentCategory(int index)
{
    if (index < 0 || index >= m_tabs.size())
        return;
    m_category = index;
    if (!m_search->text().isEmpty())
        m_search->clear(); // rebuilds the grid
    else
        rebuildGrid();
    updateTabs(true);
    m_scroll->verticalScrollBar()->setValue(0);
}

QStringList EmojiPanel::shownEmojis() const
{
    return m_shown;
}

// Asks for the label's own hidden flag: isVisible() would be false as long as the panel itself is
// not on screen.
bool EmojiPanel::showsNoRecents() const
{
    return !m_noRecents->isHidden();
}

void EmojiPanel::setSearchText(const QString &text)
{
    m_search->setText(text);
}

QSize EmojiPanel::sizeHint() const
{
    return QSize(EmojiPanel::kColumns * 44, kHeight);
}

// A glyph chosen with a tone goes into recents with that tone.
void EmojiPanel::pick(const QString &glyph)
{
    emoji::Recents::add(glyph);
    // The recents tab follows at once when it is the one shown.
    if (m_category == 0 && m_search->text().trimmed().isEmpty())
        rebuildGrid();
    Q_EMIT emojiSelected(glyph);
}

// Tone 0 gives the plain glyph, so the row has six buttons. The popup deletes itself on close, but
// only once control is back in the event loop, so the click handler can close it and still use its
// captured glyph.
void EmojiPanel::showTones(const emoji::Entry &entry, QWidget *anchor)
{
    auto *popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto *row = new QHBoxLayout(popup);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(0);
    for (int tone = 0; tone <= 5; ++tone) {
        const QString glyph = emoji::withTone(entry.glyph, tone);
        auto *b = new QToolButton(popup);
        b->setAutoRaise(true);
        b->setText(glyph);
        b->setFont(emojiFont(kEmojiPixels));
        b->setFixedSize(44, 44);
        connect(b, &QToolButton::clicked, this, [this, popup, glyph] {
            popup->close();
            pick(glyph);
        });
        row->addWidget(b);
    }
    popup->adjustSize();
    popup->move(anchor->mapToGlobal(QPoint(0, 0)));
    popup->show();
}

// Search text wins over the tab, and spaces alone count as no text. m_shown and the grid must get
// the same list, since the grid reports bare indexes. The label replaces the grid only for an
// empty recents tab; a search with no hits shows an empty grid.
void EmojiPanel::rebuildGrid()
{
    const QString query = m_search->text().trimmed();
    QStringList glyphs;
    if (!query.isEmpty()) {
        for (const emoji::Entry &e : emoji::search(query))
            glyphs << e.glyph;
    } else if (m_category == 0) {
        glyphs = emoji::Recents::list();
    } else {
        for (const emoji::Entry &e : emoji::categories()[m_category - 1].entries)
            glyphs << e.glyph;
    }
    m_shown = glyphs;
    static_cast<EmojiGrid *>(m_gridHost)->setGlyphs(glyphs);
    const bool noRecents = query.isEmpty() && m_category == 0 && glyphs.isEmpty();
    m_noRecents->setVisible(noRecents);
    m_scroll->setVisible(!noRecents);
}

void EmojiPanel::updateTabs(bool animate)
{
    for (int i = 0; i < m_tabs.size(); ++i) {
        // Grey icons, the chosen one in full colour; no frame on hover, only
        // a soft rounded fill.
        auto *effectTarget = m_tabs[i];
        effectTarget->setStyleSheet(
            QStringLiteral("QToolButton { color: %1; border: none; background: transparent; border-radius: %3px; }"
                           " QToolButton:hover { background: %2; }")
                .arg((i == m_category ? AppTheme::primary : AppTheme::muted).name(), AppTheme::hoverFill.name())
                .arg(Style::Radius::small));
    }
    placeTabIndicator(animate);
}

// The line goes to y = 46 - 2 = 44, the bottom of the bar, as wide as its tab. A running slide is
// stopped first, or it would pull the line away from the new target. The next slide has no start
// value, so it begins where the line is now, even between two tabs.
void EmojiPanel::placeTabIndicator(bool animate)
{
    QToolButton *tab = m_tabs.value(m_category);
    if (tab == nullptr)
        return;
    const QRect target(tab->x(), kTabBarHeight - 2, tab->width(), 2);
    if (m_indicatorMove)
        m_indicatorMove->stop(); // deletes itself
    if (!animate || !isVisible()) {
        m_tabIndicator->setGeometry(target);
        return;
    }
    auto *anim = new QPropertyAnimation(m_tabIndicator, "geometry", m_tabIndicator);
    anim->setDuration(300);
    anim->setEndValue(target);
    m_indicatorMove = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// The filter only watches: passing the event to the base class lets the bar still get its resize.
bool EmojiPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_tabBar && event->type() == QEvent::Resize)
        placeTabIndicator(false);
    return QWidget::eventFilter(watched, event);
}
