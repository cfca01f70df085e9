#include "platform/window_services.h"

namespace mw::platform {

// X11 and Wayland window managers decide focus themselves.
void allowForegroundHandOff() {}

} // namespace mw::platform
