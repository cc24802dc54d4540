#pragma once

#include <QString>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QLineEdit;
class QPropertyAnimation;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QLabel;

namespace emoji {
struct Entry {
    QString glyph;
    QString name;       // English name, for search
    bool tones = false; // offers skin tones
};
struct Category {
    QString id;   // "recent", "smileys", ...
    QString icon; // emoji drawn on the category tab
    QVector<Entry> entries;
};
// The categories after the recents tab, in tab order.
const QVector<Category> &categories();
// Entries whose name contains every word of the query (case-insensitive);
// empty for a blank query.
QVector<Entry> search(const QString &query);
// The glyph with a skin tone (0 none, 1..5 light to dark) after its first
// code point.
QString withTone(const QString &glyph, int tone);

// Recently used emojis of this process, newest first, at most 28.
class Recents {
public:
    static constexpr int kMax = 28;
    static QStringList list();
    static void add(const QString &glyph);
    static void clear();
};
} // namespace emoji

// The emoji picker under the composer: the category bar on top (recents
// first), the grid of 8 columns, and at the bottom the search field with the
// backspace and search buttons.
class EmojiPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 280;
    static constexpr int kColumns = 8;

    explicit EmojiPanel(QWidget *parent = nullptr);

    // Index of the shown tab (0 is recents).
    int currentCategory() const;
    void setCurrentCategory(int index);
    int categoryCount() const;
    // The glyphs the grid shows now (tab or search results).
    QStringList shownEmojis() const;
    // Whether the "No Recents" line is shown in place of the grid.
    bool showsNoRecents() const;
    void setSearchText(const QString &text);

    QSize sizeHint() const override;

Q_SIGNALS:
    void emojiSelected(const QString &emoji);
    void backspaceRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void pick(const QString &glyph);
    void showTones(const emoji::Entry &entry, QWidget *anchor);
    void rebuildGrid();
    void updateTabs(bool animate);
    // Under the shown tab: slides there when asked and shown, else jumps.
    void placeTabIndicator(bool animate);

    QVector<QToolButton *> m_tabs;
    QWidget *m_tabBar = nullptr;
    QWidget *m_tabIndicator = nullptr;
    QPointer<QPropertyAnimation> m_indicatorMove;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_gridHost = nullptr;
    QLabel *m_noRecents = nullptr;
    QLineEdit *m_search = nullptr;
    QWidget *m_searchRow = nullptr;
    int m_category = 0;
    QStringList m_shown;
};
