#pragma once

#include <QWidget>

class ProgressRing;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

// The round 40 px back arrow of a page's top bar.
QToolButton *makePageBackButton(const QString &objectName, QWidget *parent);

// The bar on top of a pushed page: a back arrow that closes the page on its
// navigator, the page's title and, optionally, one action at its end.
class PageAppBar : public QWidget {
    Q_OBJECT
public:
    PageAppBar(const QString &title, QWidget *page);

    QToolButton *backButton() const { return m_back; }
    QLabel *titleLabel() const { return m_title; }
    // A text button at the bar's end that gives way to a small spinner
    // (18 px, stroke 2) while busy.
    QPushButton *addTextAction(const QString &text);
    void setActionBusy(bool busy);
    bool actionBusy() const;

private:
    QToolButton *m_back;
    QLabel *m_title;
    QStackedWidget *m_actionStack = nullptr;
    QPushButton *m_action = nullptr;
};

// A filled, pill-shaped search field with a search glyph in front.
QLineEdit *makeSearchField(const QString &hint, QWidget *parent);
// A plain-text label in the muted grey, word-wrapped.
QLabel *mutedLabel(const QString &text, QWidget *parent, int px = 14);

// The pages a loading list shows before its rows: a spinner in the middle,
// and a centred muted text (15 px) with a flat "Retry" below it.
QWidget *makeSpinnerPage(QWidget *parent);
struct MessagePage {
    QWidget *page = nullptr;
    QLabel *text = nullptr;
    QPushButton *retry = nullptr;
};
MessagePage makeMessagePage(QWidget *parent, int sideMargin = 24);
