#pragma once
// The program's few diagnostic lines. There is no log file: they go to the console, and Qt's
// default message pattern puts the category's name in front, so each begins "Murmelwick: ".

#include <QLoggingCategory>

namespace mw {
Q_DECLARE_LOGGING_CATEGORY(lcConsole)
}
