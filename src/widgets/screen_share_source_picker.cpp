/*
 * Asks the user for a screen or window to share, from listing the sources to handing back the
 * chosen one. The coroutine at the end lists them, lays a ScreenSharePicker over the page's window
 * and waits for its closed() signal. The picker sorts the sources into sections of wrapping
 * SourceThumb tiles. A tile click, Cancel, Escape and a backdrop click all end in finish(), which
 * reports one result and schedules the picker's deletion.
 */
#include "widgets/screen_share_source_picker.h"

#include "platform/errors.h"
#include "theme/app_theme.h"
#include "theme/call_colors.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/snack_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QCoroSignal>

namespace {
constexpr int kPad = 6;
constexpr int kGap = 10;
constexpr qreal kAspect = 1.6;
constexpr int kPictureWidth = SourceThumb::kWidth - 2 * kPad;
// 168 - 2 * 6 leaves a picture 156 wide, and 156 / 1.6 = 97.5 rounds to 98.
const int kPictureHeight = qRound(kPictureWidth / kAspect);
constexpr int kNameGap = 6;
constexpr int kNameHeight = 16;

// Blends each channel, alpha included, in a straight line: t = 0 gives a and t = 1 gives b. White
// at 0.10 and 0.12 alpha with t = 0.5 gives 0.11. Keep t within 0..1 so the channels stay in the
// range fromRgbF accepts.
QColor mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// Tiles in rows that wrap at the width, 10 apart both ways.
class TileFlow : public QWidget {
public:
    explicit TileFlow(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("tileFlow"));
        QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Lets the enclosing layout ask for a height to match the width, as the number of rows
        // depends on it.
        p.setHeightForWidth(true);
        setSizePolicy(p);
    }
    void add(QWidget *tile)
    {
        tile->setParent(this);
        m_tiles.append(tile);
        // The row count may have changed, so the layout has to ask for the height again. The tile
        // itself gets its position in resizeEvent.
        updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(width, false); }
    QSize sizeHint() const override { return {SourceThumb::kWidth, heightForWidth(SourceThumb::kWidth)}; }
    // Zero height here leaves the real need to heightForWidth; the width never asks for less than
    // one tile.
    QSize minimumSizeHint() const override { return {SourceThumb::kWidth, 0}; }

protected:
    void resizeEvent(QResizeEvent *) override { arrange(width(), true); }

private:
    // One pass serves both measuring and placing, so the reported height can't drift from the real
    // layout. It returns the height used, and moves the tiles only when `place` is set. With 168 x
    // 132 tiles and a width of 520, the second starts at x = 178; the third would end at 356 + 168
    // = 524, so it wraps to y = 142 and the height becomes 274.
    int arrange(int width, bool place) const
    {
        int x = 0;
        int y = 0;
        int rowHeight = 0;
        for (QWidget *tile : m_tiles) {
            const QSize s = tile->sizeHint();
            // The x > 0 test keeps the first tile of a row in place even when the width is smaller
            // than the tile; otherwise it would wrap and leave an empty row above.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += rowHeight + kGap;
                rowHeight = 0;
            }
            if (place)
                tile->setGeometry(x, y, s.width(), s.height());
            x += s.width() + kGap;
            rowHeight = qMax(rowHeight, s.height());
        }
        return y + rowHeight;
    }
    QList<QWidget *> m_tiles;
};

QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // The name is used twice: the card's style sheet colours the label by it, and sectionTitles()
    // finds the label by it.
    label->setObjectName(QStringLiteral("pickerSection"));
    label->setTextFormat(Qt::PlainText);
    QFont f = Style::font(Style::Text::small, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    label->setFont(f);
    // The body's column has no spacing of its own, so this bottom margin is the gap between label
    // and tiles.
    label->setContentsMargins(0, 0, 0, 8);
    return label;
}
} // namespace

// ---- SourceThumb ----

SourceThumb::SourceThumb(const CaptureSource &source, QWidget *parent)
    : QWidget(parent)
    , m_source(source)
    , m_animation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("sourceThumb"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setToolTip(source.name);
    setAccessibleName(source.name);
    // Missing or undecodable data leaves m_picture null, and paintEvent then draws an icon
    // instead.
    if (!source.thumbnail.isEmpty())
        m_picture.loadFromData(source.thumbnail);
    m_animation->setDuration(120);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_hoverAmount = v.toReal();
        update();
    });
}

QSize SourceThumb::sizeHint() const
{
    // 6 + 98 + 6 + 16 + 6 = 132 high. paintEvent places the picture and the name by the same
    // constants, so change them together.
    return {kWidth, kPad + kPictureHeight + kNameGap + kNameHeight + kPad};
}

void SourceThumb::setHover(bool hover)
{
    if (m_hover == hover)
        return;
    m_hover = hover;
    m_animation->stop();
    // Starting from the current amount rather than 0 or 1 avoids a jump when the pointer leaves or
    // returns in the middle of a fade.
    m_animation->setStartValue(m_hoverAmount);
    m_animation->setEndValue(hover ? 1.0 : 0.0);
    m_animation->start();
}

void SourceThumb::enterEvent(QEnterEvent *)
{
    setHover(true);
}

void SourceThumb::leaveEvent(QEvent *)
{
    setHover(false);
}

void SourceThumb::mouseReleaseEvent(QMouseEvent *event)
{
    // The choice is made on release and only inside the tile, so a press can be called off by
    // dragging away before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT chosen(m_source);
}

void SourceThumb::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = m_hoverAmount;
    // The border grows from 1 to 2 px with the hover amount. The frame is inset by half of that,
    // which keeps the whole stroke inside the widget.
    const qreal edge = 1 + t;
    const QRectF frame = QRectF(rect()).adjusted(edge / 2, edge / 2, -edge / 2, -edge / 2);
    p.setPen(QPen(mix(CallColors::white(0.24), CallColors::hoverEdge, t), edge));
    p.setBrush(mix(CallColors::white(0.10), CallColors::white(0.12), t));
    p.drawRoundedRect(frame, Style::Radius::compact, Style::Radius::compact);

    const QRectF pic(kPad, kPad, kPictureWidth, kPictureHeight);
    QPainterPath clip;
    clip.addRoundedRect(pic, Style::Radius::tight, Style::Radius::tight);
    // The rounded clip is for the picture or icon only; without the matching restore() it would
    // also cut away the name below.
    p.save();
    p.setClipPath(clip);
    p.fillRect(pic, CallColors::thumbBackground);
    if (!m_picture.isNull()) {
        // Cropped to fill the area.
        const QSizeF s = QSizeF(m_picture.size()).scaled(pic.size(), Qt::KeepAspectRatioByExpanding);
        // The scaled size covers the area and the excess is split evenly over both sides. A 180 x
        // 112 picture becomes 157.5 x 98, so 0.75 px is clipped at the left and at the right.
        const QRectF target(pic.center().x() - s.width() / 2, pic.center().y() - s.height() / 2, s.width(), s.height());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(target, m_picture, QRectF(m_picture.rect()));
    } else {
        const QRectF icon(pic.center().x() - 18, pic.center().y() - 18, 36, 36);
        if (m_source.kind == CaptureSource::Kind::screen)
            paintIcon(p, Icon::monitor, icon, CallColors::white(0.38));
        else
            paintIcon(p, Icon::window, icon, CallColors::white(0.38));
    }
    p.restore();

    const QFont f = Style::font(Style::Text::small);
    p.setFont(f);
    p.setPen(AppTheme::onAccent);
    const QFontMetrics fm(f);
    // The box starts at 6 + 98 + 6 = 110 and ends at 126, leaving the bottom padding of 6 px.
    // Longer names are elided to the picture's width.
    const QRect nameBox(kPad, int(pic.bottom()) + kNameGap, kPictureWidth, kNameHeight);
    p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(m_source.name, Qt::ElideRight, kPictureWidth));
}

// ---- ScreenSharePicker ----

ScreenSharePicker::ScreenSharePicker(const QList<CaptureSource> &sources, QWidget *window) : QWidget(window)
{
    setObjectName(QStringLiteral("screenSharePicker"));
    setFocusPolicy(Qt::StrongFocus);
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("pickerCard"));
    m_card->setAttribute(Qt::WA_StyledBackground);
    // The card keeps its dark look whatever the page's style sheet says.
    m_card->setStyleSheet(
        QStringLiteral("#pickerCard { background: %1; border-radius: %5px; }"
                       "#pickerCard QLabel, #pickerBody, #tileFlow, #sourceThumb { background: transparent; }"
                       "#pickerTitle { color: %2; }"
                       "#pickerHint { color: %3; }"
                       "#pickerSection { color: %4; }")
            .arg(CallColors::pickerBackground.name(), AppTheme::css(AppTheme::onAccent),
                 AppTheme::css(AppTheme::whiteAt(166)), AppTheme::css(AppTheme::whiteAt(140)))
            .arg(Style::Radius::sheet));

    auto *col = new QVBoxLayout(m_card);
    col->setContentsMargins(20, 20, 20, 12);
    col->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("Video Source"), m_card);
    title->setFont(Style::font(Style::Text::title, QFont::DemiBold));
    title->setObjectName(QStringLiteral("pickerTitle"));
    title->setTextFormat(Qt::PlainText);
    auto *hint = new QLabel(QStringLiteral("Choose a screen or window to share"), m_card);
    hint->setFont(Style::font(Style::Text::secondary));
    hint->setObjectName(QStringLiteral("pickerHint"));
    hint->setTextFormat(Qt::PlainText);
    col->addWidget(title);
    col->addSpacing(4);
    col->addWidget(hint);
    col->addSpacing(16);

    auto *scroll = new QScrollArea(m_card);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget { background: transparent; }")
                          + AppTheme::scrollBarStyleSheet());
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("pickerBody"));
    body->setAttribute(Qt::WA_StyledBackground);
    auto *bodyCol = new QVBoxLayout(body);
    bodyCol->setContentsMargins(0, 0, 0, 0);
    bodyCol->setSpacing(0);

    QList<CaptureSource> screens;
    QList<CaptureSource> windows;
    // The split keeps the given order within each kind; any kind other than screen counts as a
    // window.
    for (const CaptureSource &s : sources)
        (s.kind == CaptureSource::Kind::screen ? screens : windows).append(s);
    auto addSection = [&](const QString &label, const QList<CaptureSource> &list) {
        bodyCol->addWidget(sectionLabel(label, body));
        auto *flow = new TileFlow(body);
        for (const CaptureSource &s : list) {
            auto *tile = new SourceThumb(s, flow);
            // The source is copied into finish()'s optional, so the result doesn't depend on the
            // tile that sent it.
            connect(tile, &SourceThumb::chosen, this, [this](const CaptureSource &c) { finish(c); });
            flow->add(tile);
        }
        bodyCol->addWidget(flow);
    };
    // An empty kind gets no section at all, so its label doesn't stand over nothing.
    if (!screens.isEmpty()) {
        addSection(QStringLiteral("Screens"), screens);
        bodyCol->addSpacing(16);
    }
    if (!windows.isEmpty())
        addSection(QStringLiteral("Windows"), windows);
    bodyCol->addStretch(1);
    scroll->setWidget(body);
    col->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), m_card);
    cancel->setObjectName(QStringLiteral("pickerCancel"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setFlat(true);
    cancel->setFont(Style::font(Style::Text::body, QFont::DemiBold));
    cancel->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 8px 12px; background: "
                                         "transparent; } QPushButton:hover { background: %2; "
                                         "border-radius: %3px; }")
                              .arg(CallColors::hoverEdge.name(), AppTheme::css(AppTheme::whiteAt(20)))
                              .arg(Style::Radius::small));
    connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    buttons->addWidget(cancel);
    col->addSpacing(8);
    col->addLayout(buttons);

    // No layout ties the picker to the window, so the filter is what makes it follow the window's
    // size.
    window->installEventFilter(this);
    setGeometry(window->rect());
    // placeCard() reads the picker's own size, so it must come after setGeometry().
    placeCard();
    show();
    raise();
    // Escape reaches keyPressEvent only while the focus is in the picker, hence the focus is taken
    // once it is shown.
    setFocus();
}

QStringList ScreenSharePicker::sectionTitles() const
{
    QStringList out;
    for (QLabel *l : findChildren<QLabel *>(QStringLiteral("pickerSection")))
        out.append(l->text());
    return out;
}

// The tiles sit inside the flows, so the search is recursive. Screens come before windows because
// their tiles are created first.
QList<SourceThumb *> ScreenSharePicker::thumbs() const
{
    return findChildren<SourceThumb *>();
}

void ScreenSharePicker::placeCard()
{
    // The card is at most 560 x 480, with at least 28 px free at the sides and 40 above and below.
    // A 500 x 400 window gives 444 x 320. The lower bound of 0 keeps the size from going negative
    // in a tiny window.
    const int w = qMax(0, qMin(560, width() - 56));
    const int h = qMax(0, qMin(480, height() - 80));
    m_card->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

bool ScreenSharePicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeCard();
    }
    // The resize is only observed, not consumed, so the window still handles it.
    return QWidget::eventFilter(watched, event);
}

void ScreenSharePicker::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::blackAt(110));
}

// Releases that the card's children ignore travel up to here too, with the position mapped to this
// widget. The geometry test is therefore needed to keep a click on a label or an empty part of the
// card from closing the picker.
void ScreenSharePicker::mouseReleaseEvent(QMouseEvent *event)
{
    // A click on the backdrop, outside the card, closes with nothing.
    if (!m_card->geometry().contains(event->position().toPoint()))
        finish(std::nullopt);
}

void ScreenSharePicker::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        finish(std::nullopt);
    else
        QWidget::keyPressEvent(event);
}

void ScreenSharePicker::finish(std::optional<CaptureSource> result)
{
    // Keeps closed() to a single emission when a second way of closing follows before the deletion
    // takes place.
    if (m_done)
        return;
    m_done = true;
    hide();
    Q_EMIT closed(result);
    // finish() runs inside event handlers of the picker and of its tiles and button, so deletion
    // has to wait for the event loop.
    deleteLater();
}

QCoro::Task<std::optional<CaptureSource>> showScreenShareSourcePicker(QWidget *page, CaptureSourceLister lister)
{
    // The page can be destroyed while the coroutine is suspended; the guard then turns null where
    // a plain pointer would dangle.
    QPointer<QWidget> guard(page);
    if (!lister)
        lister = &CaptureSources::listDesktop;
    QList<CaptureSource> sources;
    try {
        sources = lister(QSize(180, 112));
    } catch (const std::exception &e) {
        if (guard && guard->isVisible())
            SnackBar::show(guard, QStringLiteral("Could not list screens: ") + errorText(e));
        co_return std::nullopt;
    }
    // A page that is gone or hidden by now gets neither the dialog nor a snack bar.
    if (!guard || !guard->isVisible())
        co_return std::nullopt;
    if (sources.isEmpty()) {
        SnackBar::show(guard, QStringLiteral("No screen or window available to share"));
        co_return std::nullopt;
    }
    QWidget *window = guard->window();
    auto *picker = new ScreenSharePicker(sources, window);
    std::optional<CaptureSource> result;
    // This connection must be made before the co_await. Slots run in connection order, so `result`
    // is set before the coroutine resumes. The captured reference stays valid because the local
    // lives in the suspended coroutine's frame.
    QObject::connect(picker, &ScreenSharePicker::closed, picker,
                     [&result](std::optional<CaptureSource> r) { result = std::move(r); });
    co_await qCoro(picker, &ScreenSharePicker::closed);
    // A page that went away while the dialog was open gets nothing.
    if (!guard)
        co_return std::nullopt;
    co_return result;
}
