#pragma once

#include "models/dropped_item.h"
#include "widgets/chat/option_sheet.h"

#include <QList>
#include <QWidget>

#include <functional>

// The composer's attach sheet: "Photo", "File" and "Location". The choice's
// action runs after the sheet has closed; dismissing it does nothing.
class AttachSheet : public OptionSheet {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 360;
    enum class Choice { Image, File, Location };

    AttachSheet(std::function<void(Choice)> chosen, QWidget *parent = nullptr);
};

// The location sheet: one row, "Send My Current Location".
class LocationSheet : public OptionSheet {
    Q_OBJECT
public:
    LocationSheet(std::function<void()> chosen, QWidget *parent = nullptr);
};

// Takes file drops from the desktop over `area`: a hint overlay while files
// are dragged over it, and the dropped items (directories left out) handed
// to onFiles. Disabled, it accepts nothing.
class ChatDesktopDropTarget : public QWidget {
    Q_OBJECT
public:
    using FilesHandler = std::function<void(QList<DroppedItem>)>;

    ChatDesktopDropTarget(QWidget *area, FilesHandler onFiles);

    void setDropEnabled(bool enabled);
    bool dropEnabled() const { return m_enabled; }
    bool hovering() const { return m_hovering; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setHovering(bool hovering);
    bool inside(const QPoint &areaPos) const;

    QWidget *m_area;
    FilesHandler m_onFiles;
    bool m_enabled = true;
    bool m_hovering = false;
};
