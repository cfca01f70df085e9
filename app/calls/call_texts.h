#pragma once

// Sentences of the call sessions that depend on the failure's text. Texts that name the
// operating system say "Windows" there and "sistema" elsewhere.

#include <QString>

namespace mw {

inline QString osName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Windows");
#else
    return QStringLiteral("sistema");
#endif
}

// A one-to-one call that could not start or went wrong while signalling.
QString callFailureText(const QString &failure);
// A group call that could not be joined.
QString groupFailureText(const QString &failure);
// The text form of a caught failure: the program's own read "Exception: " + message.
QString failureText(std::exception_ptr error);

} // namespace mw
