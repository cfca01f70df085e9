#include "home/attachments.h"

#include "backend/backend.h"
#include "ui/theme.h"

#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw::attach {

// "Setup.EXE. ." loses its trailing dot, blank and dot and gives "exe"; "a.tar.gz" gives "gz", the
// last part alone. A name made up of dots and blanks shrinks to nothing and gives an empty result.
QString effectiveExtension(const QString &name)
{
    QString n = name;
    // The emptiness test has to come first, because back() is not allowed on an empty string.
    while (!n.isEmpty() && (n.back() == u'.' || n.back().isSpace()))
        n.chop(1);
    const qsizetype dot = n.lastIndexOf(u'.');
    return dot < 0 ? QString() : n.mid(dot + 1).toLower();
}

bool blockedName(const QString &name)
{
    static const QSet<QString> blocked{
        "exe",     "bat",        "cmd",     "com",        "msi",  "scr",  "ps1",       "vbs",
        "vbe",     "js",         "jse",     "wsf",        "lnk",  "jar",  "reg",       "hta",
        "dll",     "pif",        "cpl",     "msc",        "scf",  "url",  "appref-ms", "settingcontent-ms",
        "chm",     "hlp",        "wsh",     "wsc",        "psm1", "psd1", "ps1xml",    "ps2",
        "msh",     "msp",        "mst",     "inf",        "sct",  "vb",   "gadget",    "application",
        "appx",    "appxbundle", "msix",    "msixbundle", "iso",  "img",  "vhd",       "vhdx",
        "docm",    "dotm",       "xlsm",    "xltm",       "xlam", "pptm", "potm",      "ppam",
        "sldm",    "sh",         "bash",    "zsh",        "csh",  "ksh",  "run",       "bin",
        "desktop", "appimage",   "command", "pl",         "py",   "pyw"};
    return blocked.contains(effectiveExtension(name));
}

// Bytes and KB are whole numbers and KB is cut off, not rounded: 1535 gives "1 KB". MB and GB are
// rounded to one and two decimals, so 1572864 gives "1.5 MB".
QString fmtSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(bytes / 1024) + QStringLiteral(" KB");
    if (bytes >= 1073741824)
        return QString::number(double(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

QString labelFor(const Attachment &a)
{
    // With no default case, a compiler can warn here when a new kind is added.
    switch (a.kind) {
    case AttachKind::image: return QStringLiteral("📷 Foto");
    case AttachKind::video: return QStringLiteral("🎬 Vídeo");
    case AttachKind::audio: return QStringLiteral("🎵 Áudio");
    case AttachKind::file: break;
    }
    return QStringLiteral("📄 ") + a.name;
}

Checked check(const QStringList &localPaths)
{
    Checked out;
    for (const QString &path : localPaths) {
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        const QString name = info.fileName();
        if (blockedName(name)) {
            out.refusals << u'"' + name
                                + QStringLiteral("\" não pode ser enviado por segurança (programas e scripts).");
            continue;
        }
        if (info.size() > kMaxBytes) {
            out.refusals << u'"' + name + QStringLiteral("\" passa do limite de 15 MB.");
            continue;
        }
        Attachment a;
        a.localPath = info.absoluteFilePath();
        a.name = name;
        a.size = info.size();
        a.kind = Backend::kindFor(name);
        out.kept << a;
    }
    return out;
}

namespace {

// Stands in for a preview with icon, name and size. Pictures that could not be decoded end up here
// too, hence the separate icon for images.
QWidget *chipWidget(const Attachment &a, QWidget *parent)
{
    auto *chip = new QWidget(parent);
    chip->setObjectName(QStringLiteral("attachChip"));
    chip->setFixedWidth(250);
    auto *row = new QHBoxLayout(chip);
    row->setContentsMargins(0, 4, 0, 4);
    auto *icon = Theme::iconLabel(a.kind == AttachKind::image ? icons::attachFile : icons::description, 24,
                                  Theme::palette().primary, chip);
    icon->setFixedSize(40, 40);
    row->addWidget(icon);
    auto *col = new QVBoxLayout;
    col->setSpacing(0);
    auto *name = new QLabel(chip);
    // Cutting in the middle keeps the end of a long name, and with it the extension, in view.
    name->setText(name->fontMetrics().elidedText(a.name, Qt::ElideMiddle, 190));
    name->setFont(Theme::font(metrics::fontSmall, QFont::Bold));
    auto *size = new QLabel(fmtSize(a.size), chip);
    size->setProperty("mwRole", "muted");
    col->addWidget(name);
    col->addWidget(size);
    row->addLayout(col, 1);
    return chip;
}

QWidget *previewOf(const Attachment &a, bool only, QWidget *parent)
{
    if (a.kind == AttachKind::image) {
        QImageReader reader(a.localPath);
        // Applies the orientation stored in the file, so that photos taken sideways appear
        // upright.
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        // Asking for a smaller size before read() avoids keeping the full picture in memory: 4000
        // x 3000 is delivered as 900 x 675.
        if (full.isValid() && full.width() > 900)
            reader.setScaledSize(QSize(900, full.height() * 900 / full.width()));
        const QImage img = reader.read();
        if (!img.isNull()) {
            auto *label = new QLabel(parent);
            label->setObjectName(QStringLiteral("attachImage"));
            // A lone picture gets more height. The 900 x 675 example becomes 396 x 297 alone and
            // about 146 x 110 among others; small pictures are enlarged to fit as well.
            const int maxH = only ? 300 : 110;
            label->setPixmap(QPixmap::fromImage(img.scaled(396, maxH, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            label->setAlignment(Qt::AlignCenter);
            return label;
        }
    }
    return chipWidget(a, parent);
}

} // namespace

QCoro::Task<std::optional<QString>> previewAndAsk(QWidget *parent, QList<Attachment> files, QString name)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("attachPreview"));
    const QString title = files.size() == 1 ? QStringLiteral("Enviar para ") + name
                                            : QStringLiteral("Enviar %1 arquivos para ").arg(files.size()) + name;
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto *col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 20, 24, 18);
    col->setSpacing(metrics::spacingM);
    auto *t = new QLabel(title, dialog);
    t->setObjectName(QStringLiteral("attachTitle"));
    t->setProperty("mwRole", "subtitle");
    col->addWidget(t);
    auto *scroll = new QScrollArea(dialog);
    // The wheel and the fields inside scroll it; as a tab stop it would show nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedWidth(420);
    auto *content = new QWidget;
    auto *ccol = new QVBoxLayout(content);
    ccol->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < files.size() && i < 4; ++i)
        ccol->addWidget(previewOf(files.at(i), files.size() == 1, content));
    if (files.size() > 4) {
        auto *more = new QLabel(QStringLiteral("+ %1 arquivo(s)").arg(files.size() - 4), content);
        more->setObjectName(QStringLiteral("attachMore"));
        more->setProperty("mwRole", "muted");
        ccol->addWidget(more);
    }
    auto *caption = new QLineEdit(content);
    caption->setObjectName(QStringLiteral("attachCaption"));
    caption->setPlaceholderText(QStringLiteral("Adicionar uma legenda (opcional)"));
    caption->setAccessibleName(caption->placeholderText());
    ccol->addWidget(caption);
    scroll->setWidget(content);
    scroll->setMinimumHeight(std::min(content->sizeHint().height() + 4, 460));
    col->addWidget(scroll, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancelar"), dialog);
    cancel->setObjectName(QStringLiteral("attachCancel"));
    cancel->setProperty("mwRole", "text");
    auto *send = new QPushButton(QStringLiteral("Enviar"), dialog);
    send->setObjectName(QStringLiteral("attachSend"));
    send->setProperty("mwRole", "filled");
    buttons->addWidget(cancel);
    buttons->addWidget(send);
    col->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(send, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(caption, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    auto *text = new QString;
    QObject::connect(dialog, &QDialog::accepted, dialog, [caption, text] { *text = caption->text().trimmed(); });
    dialog->open();
    caption->setFocus();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    std::optional<QString> out;
    if (result == QDialog::Accepted)
        out = *text;
    delete text;
    if (dialog)
        dialog->deleteLater();
    co_return out;
}

} // namespace mw::attach
