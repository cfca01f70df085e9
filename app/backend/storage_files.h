#pragma once

// Local side of attachments: file-type helpers, the download folder and safe file names.

#include <QString>

namespace mw::storage {

// Text after the last "." of the name, lower-cased; empty without a dot.
QString extensionOf(const QString &name);

// The folder downloads and exports go to: the system's Downloads folder + "Murmelwick"
// (%USERPROFILE%\Downloads\Murmelwick on Windows); the temporary folder's when there is none.
QString downloadFolder();

// A name from another person made safe to create in the download folder: the characters
// that separate or address paths, control characters and trailing dots and blanks go,
// device names get a leading "_", an empty name becomes "arquivo", and the length is capped
// keeping the extension.
QString cleanFileName(const QString &name);

// Splits at the last "." when it is at position 1 or later: ("foto", ".png"); (".bashrc", "").
struct NameParts {
    QString stem;
    QString extension;
};
NameParts splitName(const QString &cleanName);

// n = 0: the clean name; n >= 1: stem + " (n)" + extension.
QString numberedName(const QString &cleanName, int n);

} // namespace mw::storage
