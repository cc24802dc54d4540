/*
 * Lays out a clickable row and fills it from a user. setUser() keeps a copy and passes its values
 * on to the avatar and the two labels, title() and subtitle() read the labels back, and a left
 * click ends in activated().
 */
#include "widgets/found_user_row.h"

#include "theme/app_theme.h"
#include "widgets/user_avatar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

FoundUserRow::FoundUserRow(QWidget *parent)
    : QWidget(parent)
    , m_avatar(new UserAvatar(this))
    , m_title(new QLabel(this))
    , m_subtitle(new QLabel(this))
{
    setObjectName(QStringLiteral("foundUserRow"));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kHeight);
    m_avatar->setRadius(24);
    m_avatar->setShowPresence(true);
    for (QLabel *l : {m_title, m_subtitle}) {
        l->setTextFormat(Qt::PlainText);
        // Lets the mouse events over the texts reach the row, so a click there counts as well.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_title->setFont(AppTheme::font(15, 600));
    m_subtitle->setFont(AppTheme::font(13));
    m_subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch();
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    texts->addStretch();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    row->addWidget(m_avatar);
    row->addLayout(texts, 1);
}

void FoundUserRow::setUser(const User &user)
{
    // m_set lets the first user through even if it equals the default-made m_user; after that an
    // equal user changes nothing.
    if (m_set && user == m_user)
        return;
    m_set = true;
    m_user = user;
    m_avatar->setName(user.displayName());
    m_avatar->setId(user.id());
    const QString resolved = user.resolvedAvatarUrl();
    // The resolved address wins; if it is empty the user's own one is used, or an empty string
    // when there is none.
    m_avatar->setAvatarUrl(resolved.isEmpty() ? user.avatarUrl().value_or(QString()) : resolved);
    m_avatar->setOnline(user.effectiveOnline());
    m_title->setText(user.displayName());
    m_subtitle->setText(user.subtitleLine());
}

QString FoundUserRow::title() const
{
    return m_title->text();
}

QString FoundUserRow::subtitle() const
{
    return m_subtitle->text();
}

void FoundUserRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
        Q_EMIT activated();
    // The row is still in use after the signal, so a slot must not delete it directly;
    // deleteLater() is fine.
    QWidget::mouseReleaseEvent(event);
}
