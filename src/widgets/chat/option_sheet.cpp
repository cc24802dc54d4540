/*
 * Builds the chat's modal choices: a sheet whose rows carry actions, and a yes-or-no dialog, with
 * coroutines that wait for a dialog's result code. Rows go into m_rowLayout, which is the sheet's
 * own column until scrollRows() points it at a scrolled list, so that call has to come before the
 * addRow() calls it is meant to cover. A click on a row and a direct trigger() share one path:
 * find the label, close the sheet, run the action. Placement is handed to AnchoredPopup with the
 * corner radius given at construction.
 */
#include "widgets/chat/option_sheet.h"

#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/anchored_popup.h"
#include "widgets/dialog_result.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
// Asks for the whole list's height, so the sheet is as tall as its rows
// when the window has room; the placement cuts it down when it has not.
class RowScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // The content's hint plus the frame on both sides. The scroll bar's width is added even while
    // the bar is hidden, so that its appearance does not squeeze the rows: content of 280 x 400
    // with no frame and a 10 px bar asks for 290 x 400. With no widget set there is nothing to
    // measure and the base hint stands.
    QSize sizeHint() const override
    {
        if (!widget())
            return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        return widget()->sizeHint() + QSize(frame + verticalScrollBar()->sizeHint().width(), frame);
    }
};
} // namespace

OptionSheet::OptionSheet(QWidget *parent, int cornerRadius) : CardDialog(parent, cornerRadius), m_radius(cornerRadius)
{
    setObjectName(QStringLiteral("optionSheet"));
    // The card paints its white face and edge; the rows are styled here.
    setStyleSheet(QStringLiteral("QPushButton[sheetRow=\"true\"] { text-align: left; border: none;"
                                 " padding: 10px 12px; font-size: %2px; }"
                                 " QPushButton[sheetRow=\"true\"]:hover { background: %1; }")
                      .arg(AppTheme::hoverFill.name())
                      .arg(Style::px(Style::Text::input)));
    m_content = new QVBoxLayout(this);
    // Headers and rows share one column until scrollRows() gives the rows their own.
    m_rowLayout = m_content;
    m_content->setContentsMargins(12, 10, 12, 12);
    m_content->setSpacing(0);
    // Holds the sheet at exactly its size hint, so it grows with the rows that are added.
    m_content->setSizeConstraint(QLayout::SetFixedSize);
    // The sheet is gone once control returns to the event loop after finishing, so chosenLabel()
    // has to be read before that.
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
}

// Appends to the outer column, so a header added after rows, or after scrollRows(), lands below
// them. The layout makes the widget a child of the sheet, which then owns it.
void OptionSheet::addHeader(QWidget *widget)
{
    m_content->addWidget(widget);
}

void OptionSheet::placeBeside(QWidget *anchor, QWidget *area)
{
    AnchoredPopup::placeBeside(this, anchor, area, m_radius);
}

void OptionSheet::placeAt(const QPoint &globalPos, QWidget *area)
{
    AnchoredPopup::placeAt(this, globalPos, area, m_radius);
}

void OptionSheet::placeCentred(QWidget *area)
{
    AnchoredPopup::placeCentred(this, area, m_radius);
}

// Puts a scroll area after what the column holds so far and sends later rows into it; rows added
// earlier stay outside and do not scroll. A second call returns at once, because m_rowLayout no
// longer equals m_content.
void OptionSheet::scrollRows()
{
    if (m_rowLayout != m_content)
        return;
    auto *scroll = new RowScroll(this);
    scroll->setObjectName(QStringLiteral("sheetRows"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the list follow the viewport's width; otherwise it would keep its own size.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("sheetRowList"));
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QWidget#sheetRowList { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    m_rowLayout = new QVBoxLayout(rows);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(0);
    scroll->setWidget(rows);
    m_content->addWidget(scroll, 1);
    // The sheet's height now comes from its placement, not from a fixed
    // layout that could only grow past the window.
    m_content->setSizeConstraint(QLayout::SetDefaultConstraint);
}

// The label is the row's key as well as its text. row() and trigger() stop at the first match, so
// of two rows with the same label both would run the first one's action. The subtitle is not part
// of the key.
QPushButton *OptionSheet::addRow(const QString &label, std::function<void()> action, const QString &subtitle,
                                 const QColor &color)
{
    // The subtitle goes on a second line of the button's own text: plain text only.
    const QString text = subtitle.isEmpty() ? label : label + QLatin1Char('\n') + subtitle;
    auto *button = new QPushButton(text, this);
    // The constructor's style sheet selects rows by this property; a button without it gets
    // neither the padding nor the hover fill.
    button->setProperty("sheetRow", true);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumWidth(280);
    if (color.isValid())
        button->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    // When the rows scroll, this moves the button from the sheet to the list widget that owns the
    // layout.
    m_rowLayout->addWidget(button);
    m_rows.append(Row{label, button, std::move(action)});
    // Captures the label and not a reference to the Row, since m_rows may move its elements as
    // rows are appended.
    connect(button, &QPushButton::clicked, this, [this, label] { trigger(label); });
    return button;
}

QStringList OptionSheet::rowLabels() const
{
    QStringList out;
    for (const Row &r : m_rows)
        out.append(r.label);
    return out;
}

QPushButton *OptionSheet::row(const QString &label) const
{
    for (const Row &r : m_rows) {
        if (r.label == label)
            return r.button;
    }
    return nullptr;
}

bool OptionSheet::trigger(const QString &label)
{
    for (const Row &r : std::as_const(m_rows)) {
        if (r.label != label)
            continue;
        // A copy, so the callable survives if the action itself changes m_rows while it runs.
        const std::function<void()> action = r.action;
        // Set before accept(), so that slots on the dialog's finished signal can already read it.
        m_chosenLabel = label;
        accept(); // closed first; deleted later, so the action may still use it
        // Calling an empty std::function throws; a row without an action just closes the sheet.
        if (action)
            action();
        return true;
    }
    return false;
}

QCoro::Task<int> runDialogAsync(QDialog *dialog)
{
    // The lambda passes the code through unchanged: Accepted arrives as 1, Rejected as 0. The
    // dialog is not touched after the await, because it may be deleted by then.
    DialogResult<int> done(
        dialog, [](int code) { return code; }, int(QDialog::Rejected));
    const int code = co_await done;
    co_return code;
}

// Builds and places the dialog but does not open it; that is left to the caller, as
// askConfirmation() does through runDialogAsync().
QDialog *makeConfirmDialog(QWidget *parent, const ConfirmSpec &spec)
{
    auto *dialog = new CardDialog(parent);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    dialog->setWindowTitle(spec.title);
    dialog->setMinimumWidth(300);
    dialog->setMaximumWidth(440);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 18, 16, 12);
    column->setSpacing(10);
    auto *title = new QLabel(spec.title, dialog);
    title->setObjectName(QStringLiteral("confirmTitle"));
    // Markup in the caller's title is shown as typed, not rendered.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    // The label's own font in bold at 1.15 times its size: 15 px gives 17.25, rounded to 17.
    QFont f = title->font();
    f.setBold(true);
    // The theme sizes fonts in pixels, which leaves the point size at -1.
    if (f.pixelSize() > 0)
        f.setPixelSize(qRound(f.pixelSize() * 1.15));
    else
        f.setPointSizeF(f.pointSizeF() * 1.15);
    title->setFont(f);
    auto *text = new QLabel(spec.text, dialog);
    text->setObjectName(QStringLiteral("confirmText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("confirmCancel"));
    cancel->setFlat(true);
    auto *accept = new QPushButton(spec.confirmLabel, dialog);
    accept->setObjectName(QStringLiteral("confirmAccept"));
    if (spec.destructive) {
        accept->setFlat(true);
        accept->setStyleSheet(QStringLiteral("color: %1;").arg(OptionSheet::kDanger.name()));
    } else {
        accept->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; padding: 6px 14px;")
                                  .arg(AppTheme::primary.name(), AppTheme::css(AppTheme::onAccent))
                                  .arg(Style::Radius::tight));
    }
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->placeOver(parent);
    return dialog;
}

// The spec is taken by value so that the coroutine frame owns it; a reference to a caller's
// temporary could dangle once the coroutine is suspended.
QCoro::Task<bool> askConfirmation(QWidget *parent, ConfirmSpec spec)
{
    QDialog *dialog = makeConfirmDialog(parent, spec);
    const int code = co_await runDialogAsync(dialog);
    co_return code == QDialog::Accepted;
}
