#pragma once

#include <QPointer>
#include <QWidget>

class CallProvider;
class QFrame;

// Lays a page over its whole area and the floating call bubble above it.
// The bubble shows only while the call page is minimised.
class CallPipOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBubbleSize = 96;
    static constexpr int kMargin = 16;

    CallPipOverlay(CallProvider *calls, QWidget *content, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    QWidget *bubble() const;

private:
    void sync();

    QPointer<CallProvider> m_calls;
    QPointer<QWidget> m_content;
    QFrame *m_bubble;
};
