#include "platform/file_opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace mw::platform {
namespace {

// xdg-open gets the path as one argument, never through a shell.
bool xdgOpen(const QString &path)
{
    return QProcess::startDetached(QStringLiteral("xdg-open"),
                                   {QUrl::fromLocalFile(path).toString()});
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
        msg << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
        const auto reply = QDBusConnection::sessionBus().call(msg, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        return xdgOpen(info.absolutePath());
    }
};

} // namespace

FileOpener *createFileOpener(QObject *parent) { return new XdgFileOpener(parent); }

} // namespace mw::platform
