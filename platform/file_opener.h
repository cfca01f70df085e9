#pragma once

// Opening files and folders with the desktop's own programs.

#include <QObject>

namespace mw::platform {

class FileOpener : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~FileOpener() override = default;

    // Opens the file with its default program; false when nothing could be started.
    virtual bool openFile(const QString &path) = 0;
    // Opens a folder in the file manager.
    virtual bool openFolder(const QString &path) = 0;
    // Shows the file selected in its folder (falls back to opening the folder).
    virtual bool revealFile(const QString &path) = 0;
};

FileOpener *createFileOpener(QObject *parent = nullptr);

} // namespace mw::platform
