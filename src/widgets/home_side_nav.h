#pragma once

#include <QList>
#include <QWidget>

class QToolButton;

// The vertical navigation of the wide home screen: the logo, one button per
// tab (the current one in the accent colour) and the settings button.
class HomeSideNav : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 64;
    static constexpr int kButton = 42;

    explicit HomeSideNav(QWidget *parent = nullptr);

    // The tab by its index (chats, groups, channels, apps).
    void setCurrent(int index);
    int current() const { return m_current; }
    QToolButton *button(int index) const { return m_buttons.value(index); }
    QToolButton *settingsButton() const { return m_settings; }

Q_SIGNALS:
    void tabChosen(int index);
    void settingsRequested();

private:
    QList<QToolButton *> m_buttons;
    QToolButton *m_settings;
    int m_current = -1;
};
