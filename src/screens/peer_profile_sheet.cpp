/*
 * Shows a card that starts with a progress ring and replaces it once, with the profile or with a
 * failure text. The constructor starts load(), which awaits the fetch and then calls showUser() or
 * showFailure(); both empty m_body first and set the phase. The presence can arrive before or
 * after the profile, so it is kept in m_peerOnline as well as passed to the avatar.
 */
#include "screens/peer_profile_sheet.h"

#include "utils/display_text.h"

#include "widgets/progress_ring.h"
#include "chat/chat_service.h"
#include "chat/chat_users.h"
#include "net/api_exception.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/elided_label.h"
#include "widgets/premium_badge.h"
#include "widgets/user_avatar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <QCoroTask>

namespace {
// The frame is addressed by its object name in the style sheet, so the fill and rounded corners
// stay off the labels inside it.
QWidget *profileRow(const QString &label, const QString &value, QWidget *parent)
{
    auto *box = new QFrame(parent);
    box->setObjectName(QStringLiteral("profileRow"));
    box->setStyleSheet(QStringLiteral("QFrame#profileRow { background: %1; border-radius: %2px; }")
                           .arg(AppTheme::fieldFill.name())
                           .arg(Style::Radius::card));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(14, 12, 14, 12);
    col->setSpacing(2);
    auto *l = new QLabel(label, box);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("font-size: 12pt; font-weight: 700; color: %1;").arg(AppTheme::muted.name()));
    auto *v = new ElidedLabel(box);
    v->fitTextUpTo(PeerProfileSheet::kTextWidth);
    v->setFullText(value);
    v->setStyleSheet(QStringLiteral("font-size: 15pt; font-weight: 600; color: %1;").arg(AppTheme::textColor.name()));
    col->addWidget(l);
    col->addWidget(v);
    return box;
}
} // namespace

PeerProfileSheet::PeerProfileSheet(ChatUsers *users, MediaSource *media, qint64 peerId, QString fallbackAvatarUrl,
                                   QWidget *parent)
    : CardDialog(parent, kRadius)
    , m_users(users)
    , m_media(media)
    , m_peerId(peerId)
    , m_fallbackAvatarUrl(std::move(fallbackAvatarUrl))
{
    setObjectName(QStringLiteral("peerProfileSheet"));
    m_body = new QVBoxLayout(this);
    // Ties the dialog's size to the layout's size hint, so the card resizes itself when the ring
    // gives way to the profile.
    m_body->setSizeConstraint(QLayout::SetFixedSize);
    m_body->setContentsMargins(40, 40, 40, 40);
    auto *ring = new ProgressRing(32, 3, AppTheme::primary, this);
    m_body->addWidget(ring, 0, Qt::AlignCenter);
    // The sheet deletes itself however it is finished; whoever opened it should hold it through a
    // QPointer.
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
    load();
}

QString PeerProfileSheet::emailValue(const User &user)
{
    const QString email = user.email().trimmed();
    return email.isEmpty() ? QStringLiteral("Hidden") : email;
}

// The mobile number wins and the phone number is the fallback. Both are trimmed before the test,
// so a mobile of two blanks with the phone "12345" gives "12345".
QString PeerProfileSheet::mobileValue(const User &user)
{
    QString number = user.mobile().value_or(QString()).trimmed();
    if (number.isEmpty())
        number = user.phone().value_or(QString()).trimmed();
    return number.isEmpty() ? QStringLiteral("Hidden") : number;
}

void PeerProfileSheet::setPeerOnline(bool online)
{
    // Stored even while there is no avatar yet, because showUser() reads it when it builds one.
    m_peerOnline = online;
    if (m_avatar)
        m_avatar->setOnline(online);
}

void PeerProfileSheet::load()
{
    QPointer<PeerProfileSheet> self(this);
    ChatUsers *users = m_users;
    const RequestOwner owner = m_requests;
    const qint64 peer = m_peerId;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda object, which is gone after
    // the first suspension.
    [](QPointer<PeerProfileSheet> self, ChatUsers *users, RequestOwner owner, qint64 peer) -> QCoro::Task<void> {
        std::optional<User> user;
        QString failure;
        try {
            user = co_await users->fetchUser(owner, peer);
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        // The sheet may have been closed during the fetch.
        if (!self)
            co_return;
        if (user)
            self->showUser(*user);
        else
            self->showFailure(failure.isEmpty() ? QStringLiteral("Could not load profile") : failure);
    }(self, users, owner, peer);
}

void PeerProfileSheet::clearBody()
{
    // takeAt() hands over the layout item but not its widget, so the two are released separately.
    while (QLayoutItem *item = m_body->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
}

void PeerProfileSheet::showFailure(const QString &text)
{
    clearBody();
    m_phase = Phase::Failed;
    m_failureText = text;
    m_body->setContentsMargins(24, 24, 24, 24);
    auto *label = new QLabel(DisplayText::capped(text), this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    m_body->addWidget(label);
}

void PeerProfileSheet::showUser(const User &user)
{
    clearBody();
    m_phase = Phase::Shown;
    m_body->setContentsMargins(20, 16, 20, 28);
    m_body->setSpacing(0);
    const QString resolved = user.resolvedAvatarUrl();
    auto *avatar =
        new UserAvatar(user.displayName(), user.id(), resolved.isEmpty() ? m_fallbackAvatarUrl : resolved, 44, this);
    avatar->setShowPresence(true);
    // The chat's presence goes first: after setPeerOnline(true) the dot shows online even if the
    // profile says offline. The profile's flag counts only when no presence was set.
    avatar->setOnline(m_peerOnline.value_or(user.isOnline()));
    m_avatar = avatar;
    avatar->setMediaSource(m_media);
    avatar->setIsGroup(false);
    m_body->addWidget(avatar, 0, Qt::AlignHCenter);
    m_body->addSpacing(12);

    auto *nameRow = new QHBoxLayout;
    nameRow->addStretch(1);
    // The name is isolated so that right-to-left characters in it cannot move the "@" to another
    // place.
    m_nameText = QStringLiteral("@") + DisplayText::isolated(user.displayName());
    auto *name = new ElidedLabel(this, kNameLines);
    name->fitTextUpTo(kTextWidth);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("font-size: 20pt; font-weight: 700;"));
    name->setFullText(m_nameText);
    nameRow->addWidget(name);
    if (user.premiumActive())
        nameRow->addWidget(new PremiumBadge(18, false, this));
    nameRow->addStretch(1);
    m_body->addLayout(nameRow);

    m_emailText = emailValue(user);
    m_mobileText = mobileValue(user);
    m_body->addSpacing(16);
    m_body->addWidget(profileRow(QStringLiteral("Email"), m_emailText, this));
    m_body->addSpacing(8);
    m_body->addWidget(profileRow(QStringLiteral("Mobile"), m_mobileText, this));
    Q_EMIT premiumFetched(user.premiumActive());
}
