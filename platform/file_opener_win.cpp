/*
 * Hands checked absolute paths to explorer.exe as detached processes. Each method returns false
 * for a path of the wrong kind or a missing one, and otherwise whether Explorer started, not what
 * it then showed.
 */
#include "platform/file_opener.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace mw::platform {
namespace {

// explorer.exe with the path as its own argument; no shell in between.
class ExplorerFileOpener final : public FileOpener {
public:
    using FileOpener::FileOpener;

    bool openFile(const QString &path) override
    {
        const QFileInfo info(path);
        return info.isFile()
               && QProcess::startDetached(QStringLiteral("explorer.exe"),
                                          {QDir::toNativeSeparators(info.absoluteFilePath())});
    }
    bool openFolder(const QString &path) override
    {
        const QFileInfo info(path);
        return info.isDir()
               && QProcess::startDetached(QStringLiteral("explorer.exe"),
                                          {QDir::toNativeSeparators(info.absoluteFilePath())});
    }
    bool revealFile(const QString &path) override
    {
        const QFileInfo info(path);
        if (!info.exists())
            return false;
        // The switch and the path form one argument, with Qt's forward slashes turned round:
        // C:/music/a.ogg is sent as /select,C:\music\a.ogg.
        return QProcess::startDetached(
            QStringLiteral("explorer.exe"),
            {QStringLiteral("/select,") + QDir::toNativeSeparators(info.absoluteFilePath())});
    }
};

} // namespace

FileOpener *createFileOpener(QObject *parent) { return new ExplorerFileOpener(parent); }

} // namespace mw::platform
