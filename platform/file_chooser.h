#pragma once

// The native file chooser for one or many files.

#include <QObject>
#include <QStringList>
#include <functional>

class QWidget;

namespace mw::platform {

class FileChooser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~FileChooser() override = default;

    // Opens the chooser without blocking; `done` gets the chosen paths
    // (empty when cancelled). Filters as "Imagens (*.png *.jpg)".
    virtual void chooseFiles(QWidget *parent, const QString &title, const QStringList &filters, bool multiple,
                             std::function<void(QStringList)> done) = 0;
    // Asks for a path to save to; `done` gets the path or an empty text.
    virtual void chooseSavePath(QWidget *parent, const QString &title, const QString &suggested,
                                std::function<void(QString)> done) = 0;
};

FileChooser *createFileChooser(QObject *parent = nullptr);

} // namespace mw::platform
