#include "config/api_config.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("YurnTesk"));
    QApplication::setOrganizationName(QStringLiteral("YurnTesk"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/app_icon.svg")));

    QWidget window;
    window.setWindowTitle(QStringLiteral("YurnTesk"));
    window.resize(480, 700);
    auto *layout = new QVBoxLayout(&window);
    auto *logo = new QLabel(&window);
    logo->setPixmap(QIcon(QStringLiteral(":/images/app_icon.svg")).pixmap(128, 128));
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);
    window.show();
    return app.exec();
}
