/*
 * Builds the set of platform services by calling one factory for each; `owner` is handed to all of
 * them, the window only to the window services.
 */
#include "platform/services.h"

#include "platform/audio_player.h"
#include "platform/file_chooser.h"
#include "platform/file_opener.h"
#include "platform/notifier.h"
#include "platform/window_services.h"

namespace mw::platform {

Services createServices(QWidget *window, QObject *owner)
{
    Services s;
    s.window = createWindowServices(window, owner);
    s.notifier = createNotifier(owner);
    s.files = createFileOpener(owner);
    s.chooser = createFileChooser(owner);
    s.audio = createAudioPlayer(owner);
    return s;
}

} // namespace mw::platform
