#pragma once

#include "models/confirm_spec.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/card_dialog.h"

#include <QColor>
#include <QDialog>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <functional>

class QPushButton;
class QVBoxLayout;

// A modal sheet of rows over the chat: white, rounded corners, sized to its
// content. Placed beside what opened it, it is a popup inside the window with
// a visible edge. A row's action runs after the sheet has closed. All texts
// are plain text.
class OptionSheet : public CardDialog {
    Q_OBJECT
public:
    static inline const QColor kDanger = AppTheme::error;

    explicit OptionSheet(QWidget *parent = nullptr, int cornerRadius = Style::Radius::sheet);

    // A widget above the rows (the reaction row, a heading).
    void addHeader(QWidget *widget);
    QPushButton *addRow(const QString &label, std::function<void()> action, const QString &subtitle = {},
                        const QColor &color = {});

    QStringList rowLabels() const;
    QPushButton *row(const QString &label) const;
    // Closes the sheet and runs the row's action; false for no such row.
    bool trigger(const QString &label);

    QVBoxLayout *content() const { return m_content; }

    // Where it opens (before open()): beside `anchor`, at a point in global
    // coordinates, or centred, always within the visible part of `area`.
    void placeBeside(QWidget *anchor, QWidget *area);
    void placeAt(const QPoint &globalPos, QWidget *area);
    void placeCentred(QWidget *area);
    // The row that closed the sheet; empty when it was dismissed.
    const QString &chosenLabel() const { return m_chosenLabel; }

protected:
    // Rows added from now on go into a list that scrolls when the sheet is
    // taller than the room it gets; the headers above it stay.
    void scrollRows();

private:
    struct Row {
        QString label;
        QPushButton *button;
        std::function<void()> action;
    };
    QVBoxLayout *m_content = nullptr;
    QVBoxLayout *m_rowLayout = nullptr;
    int m_radius = 16;
    QList<Row> m_rows;
    QString m_chosenLabel;
};

// Opens the dialog with open() and completes with its result code when it
// has finished (Rejected when it went away first). The dialog deletes itself.
QCoro::Task<int> runDialogAsync(QDialog *dialog);

// The yes-or-no question; objectName "confirmDialog", its buttons
// "confirmCancel" and "confirmAccept". Dismissing counts as no.
QDialog *makeConfirmDialog(QWidget *parent, const ConfirmSpec &spec);
QCoro::Task<bool> askConfirmation(QWidget *parent, ConfirmSpec spec);
