#pragma once

#include "screens/app_context.h"
#include "models/app_info.h"
#include "models/premium_wallet_state.h"
#include "services/request_scope.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QSet>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class QLabel;
class QListView;
class QPushButton;
class QStackedLayout;
class AppRowsModel;

// The Apps tab of the home screen: the service's app directory. Opening an
// entry asks the service, whose answer decides: a web app or game opens as
// a mini-app page, an action opens the wallet or the settings, a bot or
// anything else only says so.
class AppsScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kEmpty = "No apps in the directory yet";
    static constexpr const char *kRetry = "Retry";
    static constexpr int kRowHeight = 68;
    static constexpr int kBottomSpace = 88;

    enum class Body { spinner, error, empty, list };

    explicit AppsScreen(const AppContext &ctx, QWidget *parent = nullptr);
    ~AppsScreen() override;

    // Loads the directory again; what is shown stays until the reply.
    QCoro::Task<void> load();
    // Opens one entry; taps on an entry whose opening runs are ignored.
    QCoro::Task<void> open(YurnteskAppInfo app);

    const QList<YurnteskAppInfo> &apps() const { return m_apps; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    bool opening(qint64 appId) const { return m_opening.contains(appId); }
    Body body() const { return m_body; }
    QListView *listView() const { return m_list; }
    QPushButton *retryButton() const { return m_retry; }
    QString errorText() const;
    // Where row `row` is, in the list view's viewport.
    QRect rowRect(int row) const;

    // The picture of an entry, once downloaded.
    std::optional<QPixmap> avatar(const QString &avatarUrl);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render();
    QCoro::Task<void> fetchAvatar(QString url);
    QCoro::Task<void> openWallet(PremiumWalletPanel panel);
    QCoro::Task<void> openSettings();

    AppContext m_ctx;
    // The directory's loads; they end when the screen goes.
    RequestScope m_requests;
    QList<YurnteskAppInfo> m_apps;
    bool m_loading = true;
    std::optional<QString> m_error;
    QSet<qint64> m_opening;
    QHash<QString, QPixmap> m_avatars;
    QSet<QString> m_avatarRequests;
    Body m_body = Body::spinner;

    QStackedLayout *m_stack = nullptr;
    QWidget *m_spinnerPage = nullptr;
    QWidget *m_errorPage = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_retry = nullptr;
    QLabel *m_emptyLabel = nullptr;
    QListView *m_list = nullptr;
    AppRowsModel *m_model = nullptr;
};
