#include "widgets/call_pip_overlay.h"

#include "providers/call_provider.h"

#include <QFrame>
#include <QGridLayout>

CallPipOverlay::CallPipOverlay(CallProvider *calls, QWidget *content, QWidget *parent)
    : QWidget(parent), m_calls(calls), m_content(content), m_bubble(new QFrame(this))
{
    setObjectName(QStringLiteral("callPipOverlay"));
    // One cell for both: the page fills it, the bubble sits in its corner.
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    if (content)
        grid->addWidget(content, 0, 0);

    m_bubble->setObjectName(QStringLiteral("callBubble"));
    m_bubble->setFixedSize(kBubbleSize, kBubbleSize);
    m_bubble->setStyleSheet(QStringLiteral("#callBubble { background: #1F2A37; border-radius: 16px; }"));
    auto *corner = new QGridLayout;
    corner->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    corner->addWidget(m_bubble, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    grid->addLayout(corner, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    m_bubble->hide();

    if (calls)
        connect(calls, &CallProvider::changed, this, &CallPipOverlay::sync);
    sync();
}

QWidget *CallPipOverlay::bubble() const
{
    return m_bubble;
}

void CallPipOverlay::sync()
{
    const bool show = m_calls && m_calls->minimized();
    m_bubble->setVisible(show);
    if (show)
        m_bubble->raise();
}
