/*
 * Builds the two sheets for attaching something and the overlay that takes files dropped on the
 * chat. The sheets only add rows and pass on the callback of the one chosen. The drop target
 * watches its area through an event filter: drag events sent to the area are accepted or refused
 * here and drive the hovering flag that shows or hides the hint, while a drop becomes a list of
 * local files for the handler.
 */
#include "widgets/chat/attach_sheet.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QUrl>

AttachSheet::AttachSheet(std::function<void(Choice)> chosen, QWidget *parent) : OptionSheet(parent)
{
    setProperty("sheetKind", QStringLiteral("attach"));
    setMaximumWidth(kMaxWidth);
    const auto row = [&](const QString &label, Icon glyph, Choice choice) {
        // The outer lambda may capture by reference because it runs only within this constructor;
        // the row's callback lives on after it and so takes its own copies.
        QPushButton *button = addRow(label, [chosen, choice] {
            if (chosen)
                chosen(choice);
        });
        button->setIcon(makeIcon(glyph, AppTheme::primary, 20));
        button->setIconSize(QSize(20, 20));
    };
    row(QStringLiteral("Photo"), Icon::image, Choice::Image);
    row(QStringLiteral("File"), Icon::file, Choice::File);
    row(QStringLiteral("Location"), Icon::mapPin, Choice::Location);
}

LocationSheet::LocationSheet(std::function<void()> chosen, QWidget *parent) : OptionSheet(parent)
{
    setProperty("sheetKind", QStringLiteral("location"));
    setMaximumWidth(AttachSheet::kMaxWidth);
    QPushButton *button =
        addRow(QStringLiteral("Send My Current Location"), std::move(chosen), QStringLiteral("Uses GPS — same as web"));
    button->setIcon(makeIcon(Icon::mapPin, AppTheme::primary, 20));
    button->setIconSize(QSize(20, 20));
}

// ---- Desktop drop ----

ChatDesktopDropTarget::ChatDesktopDropTarget(QWidget *area, FilesHandler onFiles)
    : QWidget(area)
    , m_area(area)
    , m_onFiles(std::move(onFiles))
{
    setObjectName(QStringLiteral("dropHintOverlay"));
    // The hint lets every pointer event through to the chat below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    // Qt delivers drag events only to widgets that accept drops, so without this the filter would
    // see none.
    m_area->setAcceptDrops(true);
    m_area->installEventFilter(this);
}

void ChatDesktopDropTarget::setDropEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_area->setAcceptDrops(enabled);
    // Takes the hint down at once when drops are switched off in the middle of a drag.
    if (!enabled)
        setHovering(false);
}

void ChatDesktopDropTarget::setHovering(bool hovering)
{
    if (hovering == m_hovering)
        return;
    m_hovering = hovering;
    if (hovering) {
        // No layout holds the overlay, so it copies the area's size each time it appears; the
        // Resize case keeps it in step while it shows.
        setGeometry(m_area->rect());
        raise();
        show();
    } else {
        hide();
    }
}

bool ChatDesktopDropTarget::inside(const QPoint &areaPos) const
{
    return m_area->rect().contains(areaPos);
}

bool ChatDesktopDropTarget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_area)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Resize:
        if (m_hovering)
            setGeometry(m_area->rect());
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (!m_enabled || !drag->mimeData() || !drag->mimeData()->hasUrls()) {
            // Returning true even for a refused drag keeps the area's own handlers from seeing it.
            drag->ignore();
            return true;
        }
        drag->acceptProposedAction();
        setHovering(inside(drag->position().toPoint()));
        return true;
    }
    case QEvent::DragLeave: setHovering(false); return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // Read before setHovering clears it: a drop counts if it lands inside the area or if the
        // hint was showing until now.
        const bool wasHovering = m_hovering;
        setHovering(false);
        if (!m_enabled || !drop->mimeData()) {
            drop->ignore();
            return true;
        }
        if (!inside(drop->position().toPoint()) && !wasHovering) {
            drop->ignore();
            return true;
        }
        QList<DroppedItem> items;
        // Unsuitable entries are skipped one by one, so a mixed drop still delivers its files: a
        // folder, a photo and a web link give one item. If nothing is left, the drop is still
        // accepted but the handler isn't called.
        for (const QUrl &url : drop->mimeData()->urls()) {
            if (!url.isLocalFile())
                continue;
            const QFileInfo info(url.toLocalFile());
            if (info.isDir())
                continue;
            DroppedItem item;
            item.path = info.filePath();
            item.name = info.fileName();
            items.append(item);
        }
        drop->acceptProposedAction();
        if (!items.isEmpty() && m_onFiles)
            m_onFiles(items);
        return true;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void ChatDesktopDropTarget::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor veil = AppTheme::primary;
    veil.setAlphaF(0.08);
    p.fillRect(rect(), veil);
    const QSize cardSize(300, 150);
    // In an overlay 500 wide the card starts at 100. In one 200 wide it starts at -50, so both
    // sides are cut off alike.
    const QRect card(QPoint((width() - cardSize.width()) / 2, (height() - cardSize.height()) / 2), cardSize);
    QPainterPath path;
    path.addRoundedRect(card, Style::Radius::sheet, Style::Radius::sheet);
    p.fillPath(path, AppTheme::surface);
    p.setPen(QPen(AppTheme::primary, 2));
    p.drawPath(path);
    QFont f = font();
    f.setPixelSize(28);
    p.setFont(f);
    p.setPen(AppTheme::primary);
    // The three text rows are fixed offsets within the card's 150 px: 14 to 54 for the arrow, 62
    // to 90 for the title and 96 to 120 for the detail.
    p.drawText(QRect(card.left(), card.top() + 14, card.width(), 40), Qt::AlignCenter, QStringLiteral("⬇"));
    f.setPixelSize(17);
    f.setBold(true);
    p.setFont(f);
    p.setPen(AppTheme::textColor);
    p.drawText(QRect(card.left(), card.top() + 62, card.width(), 28), Qt::AlignCenter,
               QStringLiteral("Drop files here"));
    f.setPixelSize(Style::px(Style::Text::secondary));
    f.setBold(false);
    p.setFont(f);
    p.setPen(AppTheme::muted);
    p.drawText(QRect(card.left(), card.top() + 96, card.width(), 24), Qt::AlignCenter,
               QStringLiteral("Photos, videos, audio & documents"));
}
