#include "shell/console_log.h"

namespace mw {
Q_LOGGING_CATEGORY(lcConsole, "Murmelwick")
Q_LOGGING_CATEGORY(lcSession, "Murmelwick.session")
Q_LOGGING_CATEGORY(lcGateway, "Murmelwick.gateway")
Q_LOGGING_CATEGORY(lcHome, "Murmelwick.home")
Q_LOGGING_CATEGORY(lcCalls, "Murmelwick.calls")
} // namespace mw
