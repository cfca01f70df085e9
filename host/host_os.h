#pragma once

// Operating-system steps of the host program. The Windows versions live in
// host_os_win.cpp (plain Win32, no Qt); elsewhere they do nothing.

namespace mw::host {

// Attach to the parent's console, or open one when a debugger runs, so the
// module's diagnostic lines are visible.
void prepareConsole();
// Apartment-threaded COM for the user-interface thread.
bool initComApartment();
void releaseComApartment();
// Dark or light system title bar following the user's app theme setting.
void applyTitleBarTheme(void *nativeWindow);
// A native message of the window; re-applies the title-bar theme when the
// desktop's colour scheme changes.
void onNativeMessage(void *nativeWindow, void *message);

} // namespace mw::host
