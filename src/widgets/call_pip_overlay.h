#pragma once

#include <QPointer>
#include <QWidget>

class CallBubble;
class CallProvider;

// Lays a page over its whole area and the floating call bubble above it.
// The bubble exists only while a live call is minimised; each minimise
// starts it afresh at its start corner.
class CallPipOverlay : public QWidget {
    Q_OBJECT
public:
    CallPipOverlay(CallProvider *calls, QWidget *content, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    // The bubble while it shows, else null.
    CallBubble *bubble() const;

    // Minimised and in a phase where the call is still alive.
    static bool showsBubble(const CallProvider *calls);

private:
    void sync();

    QPointer<CallProvider> m_calls;
    QPointer<QWidget> m_content;
    QPointer<CallBubble> m_bubble;
};
