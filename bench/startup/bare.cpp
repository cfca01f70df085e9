// The yardstick: a bare Qt Widgets window of the same size with one label.

#include "probe.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

class BareWindow : public QWidget {
    Q_OBJECT
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    bench::installProbe("BareWindow");
    BareWindow w;
    auto *l = new QVBoxLayout(&w);
    l->addWidget(new QLabel(QStringLiteral("Olá")));
    w.setWindowTitle(QStringLiteral("bare"));
    w.move(10, 10);
    w.resize(1280, 720);
    w.show();
    return app.exec();
}

#include "bare.moc"
