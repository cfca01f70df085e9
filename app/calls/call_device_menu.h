#pragma once

// The devices control of the call screens: a menu of microphones, outputs and (for calls
// that send video) cameras, the one in use checked; picking one switches it for the rest
// of the call. A device that cannot start leaves the old one and says so on the screen.

#include "calls/media_engine.h"

#include <QString>

#include <functional>

class QMenu;
class QWidget;

namespace mw {

enum class DeviceKind;

// `apply` switches the device and throws when it cannot.
QMenu *callDeviceMenu(QWidget *screen, const MediaChoice &current, bool camera,
                      std::function<void(DeviceKind, const QString &id)> apply);
// A short line at the top of a call screen for a few seconds.
void showCallNotice(QWidget *screen, const QString &text);

} // namespace mw
