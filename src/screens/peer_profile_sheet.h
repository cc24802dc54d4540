#pragma once

#include "widgets/card_dialog.h"
#include "models/user.h"
#include "net/request_scope.h"

#include <QDialog>
#include <QString>

#include <optional>

class ChatUsers;
class MediaSource;
class QVBoxLayout;

// The peer's profile over a one-to-one chat: fetched when opened, with a
// spinner while it loads, the failure's text, or the avatar, "@" name,
// premium badge and the e-mail and mobile rows ("Hidden" when empty).
class PeerProfileSheet : public CardDialog {
    Q_OBJECT
public:
    static constexpr int kRadius = 20;
    // The name takes at most kNameLines lines; no text is wider than kTextWidth.
    static constexpr int kNameLines = 2;
    static constexpr int kTextWidth = 320;

    PeerProfileSheet(ChatUsers *users, MediaSource *media, qint64 peerId, QString fallbackAvatarUrl,
                     QWidget *parent = nullptr);

    enum class Phase { Loading, Failed, Shown };
    Phase phase() const { return m_phase; }
    // The texts of the shown rows and messages, for checks.
    QString nameText() const { return m_nameText; }
    QString emailText() const { return m_emailText; }
    QString mobileText() const { return m_mobileText; }
    QString failureText() const { return m_failureText; }

    // The peer's presence as the chat knows it, the one its header shows;
    // the card follows it instead of the profile's own flag.
    void setPeerOnline(bool online);

    static QString emailValue(const User &user);
    static QString mobileValue(const User &user);

Q_SIGNALS:
    // The fetched premium state, for the header's badge.
    void premiumFetched(bool premium);

private:
    void load();
    void showUser(const User &user);
    void showFailure(const QString &text);
    void clearBody();

    ChatUsers *m_users;
    // Where the avatar comes from; none draws the initials.
    MediaSource *m_media;
    // The profile's fetch; it ends when the sheet goes.
    RequestScope m_requests;
    qint64 m_peerId;
    QString m_fallbackAvatarUrl;
    QVBoxLayout *m_body = nullptr;
    class UserAvatar *m_avatar = nullptr;
    std::optional<bool> m_peerOnline;
    Phase m_phase = Phase::Loading;
    QString m_nameText, m_emailText, m_mobileText, m_failureText;
};
