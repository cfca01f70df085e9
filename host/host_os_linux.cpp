#include "host_os.h"

// Linux: the terminal and the window manager already give what these steps
// give on Windows.
namespace mw::host {

void prepareConsole() {}
bool initComApartment() { return true; }
void releaseComApartment() {}
void applyTitleBarTheme(void *) {}
void onNativeMessage(void *, void *) {}

} // namespace mw::host
