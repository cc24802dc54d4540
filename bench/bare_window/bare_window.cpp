// The floor for the whole-client measurement: a Qt Widgets window of the
// client's first size with one label, nothing else. Whatever the client
// costs beyond this is its own.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(480, 700);
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel(QStringLiteral("bare window"), &window);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    window.show();
    return app.exec();
}
