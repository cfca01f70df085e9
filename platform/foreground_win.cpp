/*
 * Lets any process set the foreground window, provided this one may.
 */
#include "platform/window_services.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace mw::platform {

void allowForegroundHandOff() { AllowSetForegroundWindow(ASFW_ANY); }

} // namespace mw::platform
