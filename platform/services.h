#pragma once

// The native services the host makes for the application module.

#include <QString>

class QObject;
class QWidget;

namespace mw::platform {

class WindowServices;
class Notifier;
class FileOpener;
class FileChooser;
class AudioPlayer;

struct Services {
    WindowServices *window = nullptr;
    Notifier *notifier = nullptr;
    FileOpener *files = nullptr;
    FileChooser *chooser = nullptr;
    AudioPlayer *audio = nullptr;
};

// Makes every service of this platform, children of `owner`.
Services createServices(QWidget *window, QObject *owner);

} // namespace mw::platform
