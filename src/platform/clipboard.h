#pragma once

#include <QImage>
#include <QString>

// The system clipboard as core code reads it. The desktop one is the
// default; tests install a FakeClipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual QString text() const = 0;
    // A null image when the clipboard holds no picture.
    virtual QImage image() const = 0;
    virtual void setText(const QString &text) = 0;

    // The installed clipboard, else the desktop's.
    static Clipboard &instance();
    static void setInstance(Clipboard *clipboard);
};

// QGuiApplication's clipboard.
class DesktopClipboard : public Clipboard {
public:
    QString text() const override;
    QImage image() const override;
    void setText(const QString &text) override;
};
