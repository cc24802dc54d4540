#pragma once

#include "screens/app_context.h"
#include "models/premium_wallet_state.h"
#include "providers/settings_state.h"
#include "services/translation/translate_service.h"
#include "theme/icons.h"

#include <QByteArray>
#include <QFrame>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>

class PremiumBadge;
class ProgressRing;
class QLabel;
class QToolButton;
class QVBoxLayout;
class ToggleSwitch;
class UserAvatar;

// One row of the settings list: a tinted icon box, the title over a grey
// subtitle, and a trailing view (a chevron unless one is given). Rows
// without an action do not react to taps.
class SettingsTile : public QFrame {
    Q_OBJECT
public:
    SettingsTile(const QIcon &icon, const QString &title, bool destructive, QWidget *parent = nullptr);

    QString title() const;
    QString subtitle() const;
    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    // A row's action may be missing (busy, or nothing to do).
    void setTappable(bool tappable);
    bool tappable() const { return m_tappable; }
    // Shown in place of the chevron; none brings the chevron back.
    void setTrailing(QWidget *widget);
    QWidget *trailing() const;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void restyle();

    QLabel *m_title;
    QLabel *m_subtitle;
    QLabel *m_chevron;
    QWidget *m_trailing = nullptr;
    bool m_tappable = true;
    bool m_pressed = false;
};

// The signed-in user's settings page: the profile header and the rows of
// the profile, privacy, translation, wallet and account sections. It holds
// no account data of its own: it shows AuthProvider's user and re-renders
// on every change there; each change goes through an AuthProvider
// operation. Every operation stops silently when the page has closed
// meanwhile; one already sent finishes without showing its outcome.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(const AppContext &ctx, QWidget *parent = nullptr);
    ~SettingsScreen() override;

    // Turns the picked picture into the JPEG to upload; tests replace the
    // codec to reach the size limit exactly.
    using AvatarCompressor = SettingsState::AvatarCompressor;
    void setAvatarCompressor(AvatarCompressor compressor) { m_compressor = std::move(compressor); }

    SettingsState *state() const { return m_state; }
    bool avatarBusy() const { return m_state->avatarBusy(); }
    bool pinBusy() const { return m_state->pinBusy(); }
    bool autoTranslate() const { return m_state->autoTranslate(); }
    const TranslateLang &translateLang() const { return m_state->translateLang(); }

    // The rows shown, top to bottom, and one by its current title.
    QStringList rowTitles() const;
    SettingsTile *row(const QString &title) const;
    QStringList sectionLabels() const;
    // The header's texts, top to bottom, as shown (hidden lines left out).
    QStringList headerTexts() const;
    UserAvatar *avatar() const { return m_avatar; }
    QToolButton *cameraButton() const { return m_camera; }
    PremiumBadge *premiumBadge() const { return m_badge; }
    ToggleSwitch *autoTranslateSwitch() const { return m_autoSwitch; }
    QToolButton *backButton() const { return m_back; }
    // The column of the header and rows, and whether it stands as a card.
    QWidget *column() const { return m_column; }
    bool columnIsCard() const;

    // What the rows run.
    QCoro::Task<void> editAccount();
    QCoro::Task<void> changePassword();
    QCoro::Task<void> editPrivacy();
    QCoro::Task<void> pickTranslateLanguage();
    QCoro::Task<void> confirmDeleteAccount();
    QCoro::Task<void> setPin();
    QCoro::Task<void> removePin();
    QCoro::Task<void> pickAvatar();
    QCoro::Task<void> removeAvatar() { return m_state->removeAvatar(); }
    QCoro::Task<void> logOut();
    void copyProfileLink();
    void setAutoTranslate(bool on) { m_state->setAutoTranslate(on); }
    // Through the context; without an opener the wallet rows do nothing.
    void openWallet(PremiumWalletPanel panel);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeColumn();
    void buildHeader(QVBoxLayout *column);
    void buildRows(QVBoxLayout *column);
    SettingsTile *addRow(QVBoxLayout *column, const QString &key, Icon glyph, const QString &title, bool destructive,
                         std::function<void()> onTap);
    SettingsTile *rowByKey(const QString &key) const { return m_rowByKey.value(key); }
    QLabel *addSection(QVBoxLayout *column, const QString &text);
    void render();
    void showSnack(const QString &text);
    void closePage();

    AppContext m_ctx;
    AvatarCompressor m_compressor;
    SettingsState *m_state;

    QToolButton *m_back = nullptr;
    QWidget *m_column = nullptr;
    bool m_card = false;
    UserAvatar *m_avatar = nullptr;
    QToolButton *m_camera = nullptr;
    ProgressRing *m_cameraRing = nullptr;
    QLabel *m_name = nullptr;
    PremiumBadge *m_badge = nullptr;
    QLabel *m_email = nullptr;
    QLabel *m_expiry = nullptr;
    QLabel *m_phone = nullptr;
    ToggleSwitch *m_autoSwitch = nullptr;
    ProgressRing *m_pinRing = nullptr;
    QLabel *m_pinCheck = nullptr;
    QList<QLabel *> m_sections;
    QVBoxLayout *m_sectionRows = nullptr;
    QList<SettingsTile *> m_rows;
    // By a fixed key, since some titles change.
    QHash<QString, SettingsTile *> m_rowByKey;
};
