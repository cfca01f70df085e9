/*
 * Shows a modal dialog with a list of choices and hands the picked value back to the awaiting
 * coroutine. Each click stores its button's value and closes the dialog; the coroutine then
 * resumes, reads the value and disposes of the dialog. Closing it without a click, as with Escape,
 * yields an empty string.
 */
#include "home/choice_dialog.h"

#include "ui/theme.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <qcoro/qcorosignal.h>

namespace mw {

// The arguments are taken by value so that the coroutine keeps its own copies while it is
// suspended.
QCoro::Task<QString> askChoice(QWidget *parent, QString title, QString text, QList<Choice> choices, bool column)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("choiceDialog"));
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto *col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 20, 24, 18);
    col->setSpacing(metrics::spacingM);
    auto *t = new QLabel(title, dialog);
    t->setObjectName(QStringLiteral("choiceTitle"));
    t->setProperty("mwRole", "subtitle");
    col->addWidget(t);
    if (!text.isEmpty()) {
        auto *body = new QLabel(text, dialog);
        body->setObjectName(QStringLiteral("choiceText"));
        body->setWordWrap(true);
        body->setMinimumWidth(360);
        col->addWidget(body);
    }
    // The cast gives both branches one pointer type, the base class the two layouts share.
    QBoxLayout *buttons = column ? static_cast<QBoxLayout *>(new QVBoxLayout) : new QHBoxLayout;
    if (!column)
        buttons->addStretch(1);
    auto *chosen = new QString;
    for (const Choice &c : choices) {
        if (c.look == Choice::divider) {
            auto *line = new QWidget(dialog);
            Theme::setRole(line, "divider");
            line->setFixedHeight(1);
            buttons->addWidget(line);
            continue;
        }
        auto *b = new QPushButton(c.label, dialog);
        b->setObjectName(QStringLiteral("choice_") + c.value);
        b->setCursor(Qt::PointingHandCursor);
        // A warning choice falls through to the text role here and gets its orange colour just
        // below.
        const char *role = c.look == Choice::filled ? "filled" : c.look == Choice::danger ? "danger" : "text";
        b->setProperty("mwRole", role);
        if (c.look == Choice::warning)
            b->setStyleSheet(QStringLiteral("color: #E8871E;"));
        buttons->addWidget(b);
        const QString value = c.value;
        QObject::connect(b, &QPushButton::clicked, dialog, [d = dialog.data(), chosen, value] {
            *chosen = value;
            // The value must be stored before this call, because accept() emits finished, which
            // ends the wait.
            d->accept();
        });
    }
    col->addLayout(buttons);
    dialog->open();
    // QCoro resumes through a queued call bound to the dialog: it must live until then.
    co_await qCoro(dialog.data(), &QDialog::finished);
    QString result = *chosen;
    delete chosen;
    // The guarded pointer is null if the dialog was already destroyed, for instance along with its
    // parent.
    if (dialog)
        dialog->deleteLater();
    co_return result;
}

} // namespace mw
