#include "widgets/home_side_nav.h"

#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/yurntesk_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
const QColor kAccentBack = AppTheme::accentTint;
const QColor kPlain = AppTheme::muted;
constexpr int kIconPx = 22;

enum class Glyph { chat, groups, campaign, apps, settings };

// The navigation glyphs, drawn so they do not depend on an icon font.
QIcon glyphIcon(Glyph glyph, const QColor &color)
{
    const qreal dpr = 2;
    QPixmap pm(int(kIconPx * dpr), int(kIconPx * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal s = kIconPx;
    switch (glyph) {
    case Glyph::chat: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(s * 0.1, s * 0.12, s * 0.8, s * 0.6), s * 0.14, s * 0.14);
        QPainterPath tail;
        tail.moveTo(s * 0.25, s * 0.68);
        tail.lineTo(s * 0.22, s * 0.92);
        tail.lineTo(s * 0.48, s * 0.68);
        tail.closeSubpath();
        p.drawPath(bubble.united(tail));
        break;
    }
    case Glyph::groups:
        p.drawEllipse(QRectF(s * 0.14, s * 0.16, s * 0.3, s * 0.3));
        p.drawEllipse(QRectF(s * 0.56, s * 0.16, s * 0.3, s * 0.3));
        p.drawRoundedRect(QRectF(s * 0.04, s * 0.54, s * 0.48, s * 0.34), s * 0.14, s * 0.14);
        p.drawRoundedRect(QRectF(s * 0.48, s * 0.54, s * 0.48, s * 0.34), s * 0.14, s * 0.14);
        break;
    case Glyph::campaign: {
        QPainterPath horn;
        horn.moveTo(s * 0.12, s * 0.38);
        horn.lineTo(s * 0.36, s * 0.38);
        horn.lineTo(s * 0.74, s * 0.16);
        horn.lineTo(s * 0.74, s * 0.84);
        horn.lineTo(s * 0.36, s * 0.62);
        horn.lineTo(s * 0.12, s * 0.62);
        horn.closeSubpath();
        p.drawPath(horn);
        p.drawRect(QRectF(s * 0.8, s * 0.45, s * 0.12, s * 0.1));
        break;
    }
    case Glyph::apps:
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col)
                p.drawRoundedRect(QRectF(s * (0.1 + col * 0.3), s * (0.1 + row * 0.3), s * 0.2, s * 0.2), 1.5, 1.5);
        }
        break;
    case Glyph::settings: {
        p.save();
        p.translate(s / 2, s / 2);
        for (int i = 0; i < 8; ++i) {
            p.drawRect(QRectF(-s * 0.07, -s * 0.45, s * 0.14, s * 0.2));
            p.rotate(45);
        }
        p.restore();
        p.drawEllipse(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(QRectF(s * 0.38, s * 0.38, s * 0.24, s * 0.24));
        break;
    }
    }
    return QIcon(pm);
}

QToolButton *navButton(Glyph glyph, const QString &tip, const QString &name, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setIcon(glyphIcon(glyph, kPlain));
    b->setIconSize(QSize(kIconPx, kIconPx));
    b->setFixedSize(HomeSideNav::kButton, HomeSideNav::kButton);
    b->setCursor(Qt::PointingHandCursor);
    // A click leaves no focus frame behind; the keyboard still reaches it.
    b->setFocusPolicy(Qt::TabFocus);
    b->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: %1px; }").arg(Style::Radius::card));
    return b;
}

const Glyph kTabGlyphs[] = {Glyph::chat, Glyph::groups, Glyph::campaign, Glyph::apps};
} // namespace

HomeSideNav::HomeSideNav(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("sideNav"));
    setFixedWidth(kWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(11, 16, 11, 16);
    layout->setSpacing(10);
    layout->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::icon, 36, this), 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    const char *const tips[] = {"Chats", "Groups", "Channels", "Apps"};
    for (int i = 0; i < 4; ++i) {
        QToolButton *b = navButton(kTabGlyphs[i], QString::fromLatin1(tips[i]),
                                   QStringLiteral("nav") + QString::fromLatin1(tips[i]), this);
        connect(b, &QToolButton::clicked, this, [this, i] { Q_EMIT tabChosen(i); });
        layout->addWidget(b, 0, Qt::AlignHCenter);
        m_buttons.append(b);
    }
    layout->addStretch(1);
    m_settings = navButton(Glyph::settings, QStringLiteral("Settings"), QStringLiteral("navSettings"), this);
    connect(m_settings, &QToolButton::clicked, this, &HomeSideNav::settingsRequested);
    layout->addWidget(m_settings, 0, Qt::AlignHCenter);
    setCurrent(0);
}

void HomeSideNav::setCurrent(int index)
{
    if (index == m_current)
        return;
    m_current = index;
    for (int i = 0; i < m_buttons.size(); ++i) {
        const bool on = i == index;
        m_buttons[i]->setIcon(glyphIcon(kTabGlyphs[i], on ? AppTheme::primary : kPlain));
        m_buttons[i]->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; }")
                                        .arg(on ? kAccentBack.name() : QStringLiteral("transparent")).arg(Style::Radius::card));
    }
}
