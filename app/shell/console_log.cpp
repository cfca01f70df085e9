/*
 * Defines the one logging category behind the program's console lines.
 */
#include "shell/console_log.h"

namespace mw {
Q_LOGGING_CATEGORY(lcConsole, "Murmelwick")
}
