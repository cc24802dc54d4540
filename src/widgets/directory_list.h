#pragma once

#include <QPointer>
#include <QWidget>

#include <exception>

class ChatService;
class QLabel;
class QListWidget;

// What the home screen's directory tabs share: a frameless list that gives
// way to a grey empty text, and one reload at a time whose failure is shown
// in a snack bar.
class DirectoryList : public QWidget {
    Q_OBJECT
public:
    QListWidget *list() const { return m_list; }
    bool loading() const { return m_loading; }

protected:
    DirectoryList(ChatService *chat, const QString &name, const QString &emptyText, QWidget *parent);

    // False while a reload runs or without a chat service; else marks one
    // as running.
    bool beginLoad();
    // Ends the running reload: the list when it has rows, else the empty text.
    void endLoad(bool empty);
    // Ends the running reload with its failure.
    void failLoad(std::exception_ptr error);

    QPointer<ChatService> m_chat;
    QListWidget *m_list;

private:
    QLabel *m_empty;
    bool m_loading = false;
};
