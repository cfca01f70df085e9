#include "backend/storage_files.h"

#include "backend/backend.h"

#include <QDir>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>

namespace mw::storage {

// A leading dot counts here, unlike in splitName: ".bashrc" gives "bashrc", while "foto." gives an
// empty string.
QString extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf('.');
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

QString downloadFolder()
{
    QString base;
#ifdef Q_OS_WIN
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        base = profile + QStringLiteral("\\Downloads");
#else
    base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
#endif
    if (base.isEmpty())
        base = QDir::tempPath();
    // cleanPath also turns the backslashes of a Windows profile path into "/".
    return QDir::cleanPath(base + QStringLiteral("/Murmelwick"));
}

namespace {

constexpr int kMaxNameLength = 200;
// File systems count bytes (255 on most); leave room for " (n)" and ".part".
constexpr int kMaxNameBytes = 230;

// Matches "con" and "CON.txt" but not "console.txt" or "com10", because after the device name the
// text must end or go on with a dot.
bool isDeviceName(const QString &name)
{
    // Windows resolves these to devices whatever the extension.
    static const QRegularExpression re(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

} // namespace

QString cleanFileName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        switch (c.unicode()) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|': out.append('_'); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control
                || c.category() == QChar::Other_Format)
                out.append('_');
            else
                out.append(c);
        }
    }
    while (!out.isEmpty() && (out.endsWith('.') || out.endsWith(' ')))
        out.chop(1);
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        out = QStringLiteral("arquivo");
    if (isDeviceName(out))
        out.prepend('_');
    if (out.size() > kMaxNameLength || out.toUtf8().size() > kMaxNameBytes) {
        const NameParts parts = splitName(out);
        const QString ext = parts.extension.size() <= 20 ? parts.extension : QString();
        QString stem = (ext.isEmpty() ? out : parts.stem).left(kMaxNameLength - ext.size());
        while (!stem.isEmpty() && (stem + ext).toUtf8().size() > kMaxNameBytes)
            stem.chop(1);
        // Never cut a surrogate pair in half.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
        out = stem + ext;
        while (!out.isEmpty() && (out.endsWith('.') || out.endsWith(' ')))
            out.chop(1);
        if (out.isEmpty())
            out = QStringLiteral("arquivo");
    }
    return out;
}

// Joining both parts gives the input back, since the extension keeps its dot: "a.tar.gz" becomes
// "a.tar" and ".gz".
NameParts splitName(const QString &cleanName)
{
    const qsizetype dot = cleanName.lastIndexOf('.');
    if (dot >= 1)
        return {cleanName.left(dot), cleanName.mid(dot)};
    return {cleanName, QString()};
}

QString numberedName(const QString &cleanName, int n)
{
    if (n <= 0)
        return cleanName;
    const NameParts p = splitName(cleanName);
    return p.stem + QStringLiteral(" (") + QString::number(n) + QStringLiteral(")") + p.extension;
}

} // namespace mw::storage

namespace mw {

QString Backend::mimeFor(const QString &name)
{
    static const QHash<QString, QString> types{
        {"png", "image/png"},       {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"},     {"bmp", "image/bmp"},       {"mp4", "video/mp4"},   {"webm", "video/webm"},
        {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},   {"ogg", "audio/ogg"},
        {"m4a", "audio/mp4"},       {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"zip", "application/zip"},
    };
    return types.value(storage::extensionOf(name), QStringLiteral("application/octet-stream"));
}

AttachKind Backend::kindFor(const QString &name)
{
    static const QHash<QString, AttachKind> kinds{
        {"png", AttachKind::image},  {"jpg", AttachKind::image},  {"jpeg", AttachKind::image},
        {"gif", AttachKind::image},  {"webp", AttachKind::image}, {"bmp", AttachKind::image},
        {"mp4", AttachKind::video},  {"mkv", AttachKind::video},  {"mov", AttachKind::video},
        {"avi", AttachKind::video},  {"webm", AttachKind::video}, {"wmv", AttachKind::video},
        {"mp3", AttachKind::audio},  {"wav", AttachKind::audio},  {"ogg", AttachKind::audio},
        {"m4a", AttachKind::audio},  {"flac", AttachKind::audio}, {"aac", AttachKind::audio},
        {"opus", AttachKind::audio},
    };
    return kinds.value(storage::extensionOf(name), AttachKind::file);
}

// Each unit starts at its exact power of 1024: 1023 gives "1023 B", 1024 gives "1 KB" and 1572864
// gives "1.5 MB".
QString Backend::fmtSize(qint64 bytes)
{
    // A point as the decimal separator whatever the locale.
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
    if (bytes < 1073741824)
        return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

} // namespace mw
