#include "platform/file_opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace mw::platform {
namespace {

// xdg-open gets the path as one argument, never through a shell.
bool xdgOpen(const QString &path)
{
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QUrl::fromLocalFile(path).toString()});
}

class XdgFileOpener final : public FileOpener {
public:
    using FileOpener::FileOpener;

    bool openFile(const QString &path) override
    {
        return QFileInfo(path).isFile() && xdgOpen(QFileInfo(path).absoluteFilePath());
    }
    bool openFolder(const QString &path) override
    {
        return QFileInfo(path).isDir() && xdgOpen(QFileInfo(path).absoluteFilePath());
    }
    bool revealFile(const QString &path) override
    {
        const QFileInfo info(path);
        if (!info.exists())
            return false;
        auto msg = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // ShowItems takes a list of URIs and a startup id, which is left empty here.
        msg << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return xdgOpen(info.absolutePath());
        // The file manager answers when it likes; without one, open the folder instead.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 3000), this);
        // Copied into the lambda because info is gone by the time the reply arrives. No reply
        // within 3000 ms counts as an error too.
        const QString folder = info.absolutePath();
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            if (w->isError())
                xdgOpen(folder);
        });
        // Only says that the request was sent; the result of a later fallback is not reported.
        return true;
    }
};

} // namespace

FileOpener *createFileOpener(QObject *parent) { return new XdgFileOpener(parent); }

} // namespace mw::platform
