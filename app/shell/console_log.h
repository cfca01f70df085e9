#pragma once
// The program's few diagnostic lines. There is no log file: they go to the console, and Qt's
// default message pattern puts the category's name in front ("Murmelwick: ",
// "Murmelwick.session: "), so an area can be silenced with QT_LOGGING_RULES.

#include <QLoggingCategory>

namespace mw {
Q_DECLARE_LOGGING_CATEGORY(lcConsole) // start-up, desktop, sounds, notifications
Q_DECLARE_LOGGING_CATEGORY(lcSession) // the stored session and the credential store
Q_DECLARE_LOGGING_CATEGORY(lcGateway) // the backend client
Q_DECLARE_LOGGING_CATEGORY(lcHome) // the main screen's background loads and the outbox
Q_DECLARE_LOGGING_CATEGORY(lcCalls) // call media
} // namespace mw
