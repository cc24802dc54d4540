#pragma once

#include <QWidget>

#include <functional>

// What is shown in place of a page that failed to build.
class ErrorPage : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kText = "Something went wrong.\nGo back and try again.";

    explicit ErrorPage(QWidget *parent = nullptr);

    // The built page, or an ErrorPage when building threw.
    static QWidget *build(const std::function<QWidget *()> &builder);
};
