/*
 * Shows person, heading and action rows that are painted one by one instead of being built from a
 * widget per row. The rows live in PersonListView; PersonModel reads them from there and adds a
 * blank last row for the bottom inset, and PersonDelegate passes painting back to paintRow.
 * Changes to the rows, the inset or the refreshing state go through setRows, which resets the
 * model, checks the key row, runs or stops the spinner timer and refits the height. Mouse and keys
 * end in activated or trailingActivated, which carry a row index that holds until the rows change.
 */
#include "widgets/person_list_view.h"

#include "utils/display_text.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/user_avatar.h"

#include <QAbstractListModel>
#include <algorithm>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>

namespace {
constexpr int kHeadingHeight = 36;
constexpr int kSidePad = 16;
constexpr int kTrailingBox = 32;
constexpr int kAvatarPoolLimit = 240;

class PersonModel : public QAbstractListModel {
public:
    explicit PersonModel(PersonListView *view) : QAbstractListModel(view), m_view(view) {}
    int rowCount(const QModelIndex &parent) const override
    {
        if (parent.isValid())
            return 0;
        // With 3 rows and an inset of 80 the model has 4 rows, and row 3 is the blank one, so code
        // that turns a model index into a row must first check it against rows().size().
        return int(m_view->rows().size()) + (m_inset > 0 ? 1 : 0);
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const int r = index.row();
        if (r < 0 || r >= rowCount({}))
            return {};
        const bool pad = r >= m_view->rows().size();
        if (role == Qt::SizeHintRole)
            return QSize(1, pad ? m_inset : PersonListView::rowHeight(m_view->rows().at(r)));
        if (role == Qt::DisplayRole && !pad)
            return m_view->rows().at(r).title;
        return {};
    }
    void reset(int inset)
    {
        beginResetModel();
        m_inset = inset;
        endResetModel();
    }

private:
    PersonListView *m_view;
    int m_inset = 0;
};

class PersonDelegate : public QStyledItemDelegate {
public:
    explicit PersonDelegate(PersonListView *view) : QStyledItemDelegate(view), m_view(view) {}
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (index.row() >= m_view->rows().size())
            return;
        const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
        m_view->paintRow(p, option.rect, index.row(), hovered);
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        return index.data(Qt::SizeHintRole).toSize();
    }

private:
    PersonListView *m_view;
};
} // namespace

PersonListView::PersonListView(QWidget *parent) : QListView(parent), m_model(new PersonModel(this))
{
    setModel(m_model);
    setItemDelegate(new PersonDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QStringLiteral("QListView { background: %1; border: none; }").arg(AppTheme::css(AppTheme::surface))
                  + AppTheme::scrollBarStyleSheet());
    m_spin = new QTimer(this);
    m_spin->setInterval(50);
    connect(m_spin, &QTimer::timeout, this, [this] {
        // Steps of 30 degrees every 50 ms make a full turn in 600 ms. One angle serves the row
        // spinners and the refresh ring.
        m_angle = (m_angle + 30) % 360;
        viewport()->update();
    });
}

PersonListView::~PersonListView() = default;

void PersonListView::setMediaSource(MediaSource *media)
{
    if (media == m_media)
        return;
    m_media = media;
    for (UserAvatar *avatar : std::as_const(m_avatars))
        avatar->setMediaSource(media);
    viewport()->update();
}

int PersonListView::rowHeight(const PersonRow &row)
{
    if (row.kind == PersonRow::Kind::heading)
        return kHeadingHeight;
    // A radius of 22 gives 2 * 22 + 16 = 60; a radius of 18 would give 52 and is raised to 56.
    return qMax(56, int(2 * row.avatarRadius) + 16);
}

void PersonListView::setRows(const QList<PersonRow> &rows)
{
    // The key row stays only while the same entries are listed.
    const bool sameEntries = std::equal(
        rows.cbegin(), rows.cend(), m_rows.cbegin(), m_rows.cend(),
        [](const PersonRow &a, const PersonRow &b) { return a.kind == b.kind && a.id == b.id && a.title == b.title; });
    m_rows = rows;
    static_cast<PersonModel *>(m_model)->reset(m_bottomInset);
    m_hovered = -1;
    // reacts() reads m_rows, so this check has to follow the assignment: an entry that is still
    // listed may have gained a trailing kind that no longer takes keys.
    if (!sameEntries || !reacts(m_keyRow))
        m_keyRow = -1;
    bool spinning = m_refreshing;
    for (const PersonRow &r : m_rows)
        spinning = spinning || r.trailing == PersonRow::Trailing::spinner;
    if (spinning && !m_spin->isActive())
        m_spin->start();
    else if (!spinning)
        m_spin->stop();
    // Pool keys include name and picture address, so changed entries leave their old avatars
    // behind. Past the limit the whole pool goes, and paintRow refills it with the rows it draws.
    if (m_avatars.size() > kAvatarPoolLimit) {
        qDeleteAll(m_avatars);
        m_avatars.clear();
    }
    fitHeight();
    viewport()->update();
}

int PersonListView::indexOf(qint64 id, PersonRow::Kind kind) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].kind == kind && m_rows[i].id == id)
            return i;
    }
    return -1;
}

void PersonListView::setAutoHeight(bool on)
{
    m_autoHeight = on;
    setVerticalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // fitHeight fixes the height by setting both limits, so both have to be lifted again.
    if (!on) {
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    }
    fitHeight();
}

void PersonListView::setBottomInset(int px)
{
    m_bottomInset = px;
    // Passing the same rows back rebuilds the blank row and the height, and a key row that still
    // reacts is kept because the entries compare equal.
    setRows(m_rows);
}

void PersonListView::setRefreshing(bool refreshing)
{
    m_refreshing = refreshing;
    setRows(m_rows);
}

void PersonListView::fitHeight()
{
    if (!m_autoHeight)
        return;
    // A 36 px heading, two 60 px rows and an inset of 20 add up to 176.
    int total = m_bottomInset;
    for (const PersonRow &r : m_rows)
        total += rowHeight(r);
    setFixedHeight(total + 2 * frameWidth());
}

// Leaves m_inert out, so the key row can still move in an inert list; activateKeyRow checks it
// before it emits.
bool PersonListView::reacts(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return false;
    const PersonRow &r = m_rows.at(row);
    return r.kind != PersonRow::Kind::heading && r.trailing != PersonRow::Trailing::text
           && r.trailing != PersonRow::Trailing::leave && r.trailing != PersonRow::Trailing::remove;
}

void PersonListView::setKeyRow(int row)
{
    m_keyRow = reacts(row) ? row : -1;
    if (m_keyRow >= 0)
        scrollTo(m_model->index(m_keyRow, 0));
    viewport()->update();
}

bool PersonListView::moveKeyRow(int step)
{
    // From -1 a step of 1 begins at row 0; if that is a heading and row 1 a plain person, row 1 is
    // taken. When nothing further reacts, the key row stays where it was.
    for (int r = m_keyRow + step; r >= 0 && r < m_rows.size(); r += step) {
        if (reacts(r)) {
            setKeyRow(r);
            return true;
        }
    }
    return false;
}

void PersonListView::activateKeyRow()
{
    if (!m_inert && reacts(m_keyRow))
        Q_EMIT activated(m_keyRow);
}

void PersonListView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    // Returning here keeps these keys from QListView, which would move its own current index.
    case Qt::Key_Down: moveKeyRow(1); return;
    case Qt::Key_Up: moveKeyRow(-1); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: activateKeyRow(); return;
    default: QListView::keyPressEvent(event);
    }
}

QRect PersonListView::rowRect(int row) const
{
    return visualRect(m_model->index(row, 0));
}

// right() is the last pixel inside, hence the + 1: in a row ending at 399 the square covers 352 to
// 383 and leaves 16 px. paintRow computes the same square, and the two must agree or taps would
// miss the drawn icon.
QRect PersonListView::trailingRect(int row) const
{
    const QRect r = rowRect(row);
    return QRect(r.right() - kSidePad - kTrailingBox + 1, r.center().y() - kTrailingBox / 2, kTrailingBox,
                 kTrailingBox);
}

UserAvatar *PersonListView::avatarFor(const PersonRow &row) const
{
    // The key holds what the avatar is set up with below, so a changed name or picture gets a new
    // one. Presence is left out, as paintRow sets it before each drawing.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(row.id)
                            .arg(row.avatarUrl, row.avatarName)
                            .arg(row.avatarRadius)
                            .arg(row.group ? 1 : 0);
    if (UserAvatar *a = m_avatars.value(key))
        return a;
    auto *a = new UserAvatar(const_cast<PersonListView *>(this));
    a->setMediaSource(m_media);
    // Stays hidden: it serves as a stamp that paintRow renders, so a change in its image has to
    // trigger a repaint of the viewport.
    a->hide();
    a->setRadius(row.avatarRadius);
    a->setIsGroup(row.group);
    a->setName(row.avatarName);
    a->setId(row.id);
    a->setAvatarUrl(row.avatarUrl);
    a->resize(a->sizeHint());
    connect(a, &UserAvatar::imageStateChanged, viewport(), [this] { viewport()->update(); });
    m_avatars.insert(key, a);
    return a;
}

void PersonListView::paintRow(QPainter *p, const QRect &rect, int index, bool hovered) const
{
    const PersonRow &row = m_rows.at(index);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (row.kind == PersonRow::Kind::heading) {
        p->setPen(AppTheme::muted);
        p->setFont(Style::font(Style::Text::secondary, 700));
        p->drawText(rect.adjusted(kSidePad, 8, -kSidePad, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    row.title);
        p->restore();
        return;
    }
    // Wider than the method reacts(): leave and remove rows still light up under the pointer. A
    // selected row keeps its own fill whatever the pointer does.
    const bool reacts = !m_inert && row.trailing != PersonRow::Trailing::text;
    if (row.selected)
        p->fillRect(rect, AppTheme::selectedFill);
    else if ((hovered || index == m_keyRow) && reacts)
        p->fillRect(rect, AppTheme::hoverFill);

    const int d = int(2 * row.avatarRadius);
    const QRect avatarBox(rect.left() + kSidePad, rect.center().y() - d / 2 + 1, d, d);
    if (row.kind == PersonRow::Kind::action) {
        p->setPen(Qt::NoPen);
        p->setBrush(AppTheme::primary);
        p->drawEllipse(avatarBox);
        paintIcon(*p, Icon::plus, QRectF(avatarBox).adjusted(d * 0.22, d * 0.22, -d * 0.22, -d * 0.22),
                  AppTheme::onAccent);
    } else {
        UserAvatar *avatar = avatarFor(row);
        avatar->setShowPresence(row.presence);
        avatar->setOnline(row.online);
        p->save();
        p->translate(avatarBox.topLeft());
        // DrawChildren without DrawWindowBackground leaves the row's fill visible around the
        // avatar.
        avatar->render(p, QPoint(), QRegion(), QWidget::DrawChildren);
        p->restore();
    }

    const int textLeft = avatarBox.right() + 14;
    int textRight = rect.right() - kSidePad;
    QString trailingText;
    if (row.trailing == PersonRow::Trailing::text) {
        // Measured in the font it is drawn with further down, or the space set aside would not fit
        // it.
        p->setFont(Style::font(Style::Text::secondary, 500));
        trailingText = row.trailingText;
        textRight -= p->fontMetrics().horizontalAdvance(trailingText) + 12;
    } else if (row.trailing != PersonRow::Trailing::none) {
        textRight -= kTrailingBox + 8;
    }
    const int width = qMax(10, textRight - textLeft);
    const QFont titleFont = Style::font(Style::Text::input, 600);
    const QFont subFont = AppTheme::font(row.subtitlePx, 400);
    const QFontMetrics tm(titleFont);
    const QFontMetrics sm(subFont);
    const bool hasSub = !row.subtitle.isEmpty();
    const int block = tm.height() + (hasSub ? sm.height() + 2 : 0);
    // In a 60 px row from 0 to 59, a 20 px title and a 16 px subtitle make a block of 38, which
    // starts at 29 - 19 + 1 = 11 and leaves 11 px above and below.
    int y = rect.center().y() - block / 2 + 1;
    p->setFont(titleFont);
    p->setPen(AppTheme::textColor);
    p->drawText(QRect(textLeft, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                tm.elidedText(DisplayText::isolated(row.title), Qt::ElideRight, width));
    if (hasSub) {
        y += tm.height() + 2;
        p->setFont(subFont);
        p->setPen(AppTheme::muted);
        p->drawText(QRect(textLeft, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    sm.elidedText(DisplayText::isolated(row.subtitle), Qt::ElideRight, width));
    }

    const QRect tr = QRect(rect.right() - kSidePad - kTrailingBox + 1, rect.center().y() - kTrailingBox / 2,
                           kTrailingBox, kTrailingBox);
    switch (row.trailing) {
    case PersonRow::Trailing::none: break;
    case PersonRow::Trailing::chevron:
        paintIcon(*p, Icon::chevronRight, QRectF(tr).adjusted(8, 8, -8, -8), AppTheme::muted);
        break;
    case PersonRow::Trailing::spinner: {
        const QRectF ring = QRectF(tr.center().x() - 10, tr.center().y() - 10, 20, 20);
        p->setPen(QPen(AppTheme::primary, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counter-clockwise, so the negative start makes
        // the three-quarter ring turn clockwise.
        p->drawArc(ring, -m_angle * 16, 270 * 16);
        break;
    }
    case PersonRow::Trailing::checkbox: {
        const QRectF box = QRectF(tr.center().x() - 10, tr.center().y() - 10, 20, 20);
        if (row.checked) {
            p->setPen(Qt::NoPen);
            p->setBrush(row.trailingEnabled ? AppTheme::primary : AppTheme::muted);
            p->drawRoundedRect(box, Style::Radius::mini, Style::Radius::mini);
            paintIcon(*p, Icon::check, box.adjusted(2, 2, -2, -2), AppTheme::onAccent);
        } else {
            p->setPen(QPen(AppTheme::muted, 2));
            p->setBrush(Qt::NoBrush);
            // Pulled in by half the 2 px pen, so the outline stays within the same 20 px box as
            // the filled state.
            p->drawRoundedRect(box.adjusted(1, 1, -1, -1), Style::Radius::mini, Style::Radius::mini);
        }
        break;
    }
    case PersonRow::Trailing::text:
        p->setFont(Style::font(Style::Text::secondary, 500));
        p->setPen(AppTheme::muted);
        // For a 50 px text in a row ending at 399, textRight is 383 - 62 = 321, so the box runs
        // from 333 to 383: the text plus one spare pixel.
        p->drawText(QRect(textRight + 12, rect.top(), rect.right() - kSidePad - textRight - 11, rect.height()),
                    Qt::AlignRight | Qt::AlignVCenter, trailingText);
        break;
    case PersonRow::Trailing::leave:
    case PersonRow::Trailing::remove: {
        QColor c = AppTheme::error;
        if (!row.trailingEnabled || m_inert)
            c.setAlphaF(0.35);
        paintIcon(*p, row.trailing == PersonRow::Trailing::leave ? Icon::logout : Icon::removePerson,
                  QRectF(tr).adjusted(6, 6, -6, -6), c);
        break;
    }
    }
    if (row.divider) {
        p->setPen(QPen(AppTheme::divider, 1));
        p->drawLine(QPoint(textLeft, rect.bottom()), QPoint(rect.right(), rect.bottom()));
    }
    p->restore();
}

void PersonListView::paintEvent(QPaintEvent *event)
{
    // The ring goes on after the base class has painted, so it lies over the rows; it stays at the
    // top of the viewport while they scroll.
    QListView::paintEvent(event);
    if (!m_refreshing)
        return;
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring(viewport()->width() / 2.0 - 10, 6, 20, 20);
    p.setBrush(AppTheme::surface);
    p.setPen(Qt::NoPen);
    p.drawEllipse(ring.adjusted(-4, -4, 4, 4));
    p.setPen(QPen(AppTheme::primary, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, -m_angle * 16, 270 * 16);
}

// The base class is not called, so a press starts none of QListView's own handling; taps are
// decided on release.
void PersonListView::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void PersonListView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (m_inert || event->button() != Qt::LeftButton)
        return;
    const QModelIndex index = indexAt(event->position().toPoint());
    const int r = index.row();
    // The blank inset row has a valid index but no entry in m_rows.
    if (!index.isValid() || r >= m_rows.size())
        return;
    const PersonRow &row = m_rows.at(r);
    if (row.kind == PersonRow::Kind::heading)
        return;
    const bool button = row.trailing == PersonRow::Trailing::leave || row.trailing == PersonRow::Trailing::remove;
    // Rows with a leave or remove icon react on that icon alone. Emitting comes last in both
    // branches, so a handler may replace the rows.
    if (button) {
        if (row.trailingEnabled && trailingRect(r).contains(event->position().toPoint()))
            Q_EMIT trailingActivated(r);
        return;
    }
    if (row.trailing == PersonRow::Trailing::text)
        return;
    Q_EMIT activated(r);
}

void PersonListView::mouseMoveEvent(QMouseEvent *event)
{
    const int r = indexAt(event->position().toPoint()).row();
    if (r != m_hovered) {
        m_hovered = r;
        viewport()->update();
    }
    const bool tappable = !m_inert && r >= 0 && r < m_rows.size() && m_rows[r].kind != PersonRow::Kind::heading
                          && m_rows[r].trailing != PersonRow::Trailing::text;
    viewport()->setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListView::mouseMoveEvent(event);
}

void PersonListView::leaveEvent(QEvent *event)
{
    m_hovered = -1;
    viewport()->update();
    QListView::leaveEvent(event);
}

void PersonListView::wheelEvent(QWheelEvent *event)
{
    // Wheeling up while already at the top asks for a refresh. Once setRefreshing(true) has been
    // called, further turns ask for nothing.
    if (m_pull && !m_refreshing && event->angleDelta().y() > 0
        && verticalScrollBar()->value() == verticalScrollBar()->minimum())
        Q_EMIT refreshRequested();
    QListView::wheelEvent(event);
}

bool PersonListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int r = indexAt(help->pos()).row();
        // The tooltip belongs to the trailing square, not the row; anywhere else an open one is
        // closed.
        if (r >= 0 && r < m_rows.size() && !m_rows[r].tooltip.isEmpty() && trailingRect(r).contains(help->pos()))
            QToolTip::showText(help->globalPos(), m_rows[r].tooltip, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QListView::viewportEvent(event);
}
