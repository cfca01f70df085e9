#pragma once

// The preferences file settings.json: one flat JSON object, kept in memory for
// the whole run and rewritten whole after every change.
//
// - Windows: %APPDATA%\Murmelwick\settings.json; Linux: $XDG_CONFIG_HOME (or
//   ~/.config)/Murmelwick/settings.json. Without that folder there is no file:
//   reads give the defaults, writes change only the in-memory copy.
// - Keys keep the order in which they were read; new keys are appended; keys
//   the program does not know are written back unchanged.
// - Values: bool, integer (colours as unsigned 32-bit ARGB), real (written
//   with a fraction, 75.0) and string. A null (invalid QVariant) removes the key.
// - Failures are silent. One file write is in flight at a time; changes made
//   meanwhile are written together by the next one. Each write goes to a
//   temporary file in the same folder that replaces the old one when complete,
//   so a crash never leaves a truncated file.

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace mw {

// Ordered key/value changes; an invalid QVariant removes the key.
using PrefEntries = QList<std::pair<QString, QVariant>>;

class AppPrefs {
public:
    AppPrefs() = delete;

    static QCoro::Task<> load();
    // The same, for code that runs before the event loop.
    static void loadNow();
    static bool isLoaded();

    static bool boolOr(const QString &key, bool fallback);
    static double doubleOr(const QString &key, double fallback);
    static std::optional<qint64> intOrNull(const QString &key);
    static std::optional<QString> stringOrNull(const QString &key);

    // "closeToTray", default true.
    static QCoro::Task<bool> getBool();
    static QCoro::Task<> setBool(bool value);
    // Applies the entries in order, then writes the file; completes once a
    // write holding these changes has finished (or failed).
    static QCoro::Task<> setMany(PrefEntries entries);

    // Where the file lives on this system; empty when there is none.
    static QString defaultPath();
    // The path in use.
    static QString path();

    // Tests: forget the in-memory copy and use `path` (empty: no file) from now on.
    static void resetForTesting(const QString &path);

    // Encoding used for the file (exposed for tests).
    static QByteArray encode(const PrefEntries &entries);
    static PrefEntries decode(const QByteArray &json);
};

} // namespace mw
