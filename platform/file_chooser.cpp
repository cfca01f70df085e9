/*
 * Shows each request in its own QFileDialog, opened without blocking, and passes the outcome to
 * the caller's callback from the dialog's finished signal. The dialog deletes itself on closing,
 * so nothing here keeps a pointer to it.
 */
#include "platform/file_chooser.h"

#include <QFileDialog>
#include <QPointer>

namespace mw::platform {
namespace {

// QFileDialog uses the desktop's own chooser (portal, GTK, Windows) where there is one.
class QtFileChooser final : public FileChooser {
public:
    using FileChooser::FileChooser;

    void chooseFiles(QWidget *parent, const QString &title, const QStringList &filters, bool multiple,
                     std::function<void(QStringList)> done) override
    {
        auto *dlg = new QFileDialog(parent, title);
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        dlg->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        if (!filters.isEmpty())
            dlg->setNameFilters(filters);
        // The lambda holds its own copy of done, because this method has returned long before the
        // user answers. A cancel still calls done, with an empty list.
        QObject::connect(dlg, &QFileDialog::finished, dlg, [dlg, done](int result) {
            done(result == QDialog::Accepted ? dlg->selectedFiles() : QStringList{});
        });
        dlg->open();
    }

    void chooseSavePath(QWidget *parent, const QString &title, const QString &suggested,
                        std::function<void(QString)> done) override
    {
        auto *dlg = new QFileDialog(parent, title, suggested);
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        dlg->setAcceptMode(QFileDialog::AcceptSave);
        QObject::connect(dlg, &QFileDialog::finished, dlg, [dlg, done](int result) {
            // The result is tested as well as the list, so a name left selected in a cancelled
            // dialog is not returned.
            const auto files = dlg->selectedFiles();
            done(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
        });
        dlg->open();
    }
};

} // namespace

FileChooser *createFileChooser(QObject *parent) { return new QtFileChooser(parent); }

} // namespace mw::platform
