#pragma once

#include "screens/app_context.h"
#include "net/request_scope.h"

#include <QWidget>

#include <QCoroTask>

class PageAppBar;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The New channel page: a name, an optional public username and
// description. Closes with the new channel's Conversation.
class CreateChannelScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kTitle = "New channel";
    static constexpr const char *kNote = "Channels are public. Only you can post; others can subscribe.";
    static constexpr const char *kEnterName = "Enter a channel name";

    explicit CreateChannelScreen(const AppContext &ctx, QWidget *parent = nullptr);
    ~CreateChannelScreen() override;

    QLineEdit *nameField() const { return m_name; }
    QLineEdit *usernameField() const { return m_username; }
    QPlainTextEdit *descriptionField() const { return m_description; }
    QPushButton *createButton() const { return m_create; }
    bool creating() const { return m_creating; }

    QCoro::Task<void> create();

private:
    void render();

    AppContext m_ctx;
    bool m_creating = false;
    // The creation; it ends when the screen goes.
    RequestScope m_requests;
    PageAppBar *m_bar;
    QPushButton *m_create;
    QLineEdit *m_name;
    QLineEdit *m_username;
    QPlainTextEdit *m_description;
};
