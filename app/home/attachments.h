#pragma once

// Attachments on the screens' side: which picked files may be sent, how their
// size and kind read, and the dialog that previews them with a caption.

#include "backend/records.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

namespace mw::attach {

inline constexpr qint64 kMaxBytes = 15728640; // 15 MB, the backend's own limit

// Programs, scripts and other runnable or code-carrying types, the same list
// the backend refuses uploads of; judged on the name as a file system keeps it
// (trailing dots and blanks dropped), in lower case.
bool blockedName(const QString &name);

// The extension a file system sees: after the last "." once trailing dots and
// blanks are gone, lower case; "" without a dot.
QString effectiveExtension(const QString &name);

// "512 B", "12 KB", "3.4 MB", "1.25 GB".
QString fmtSize(qint64 bytes);

// "📷 Foto", "🎬 Vídeo", "🎵 Áudio", "📄 " + name.
QString labelFor(const Attachment &a);

// The files of a pick, a drop or a paste, each checked: the kept ones as
// attachments, the refused ones as the sentences to toast, in order.
struct Checked {
    QList<Attachment> kept;
    QStringList refusals;
};
Checked check(const QStringList &localPaths);

// "Enviar para <name>": previews of the files and a caption field. Resolves
// to the trimmed caption when sent, nothing when cancelled. The dialog is named
// "attachPreview", its field "attachCaption", its buttons "attachSend" and
// "attachCancel".
QCoro::Task<std::optional<QString>> previewAndAsk(QWidget *parent, QList<Attachment> files, QString name);

} // namespace mw::attach
