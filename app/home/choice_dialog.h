#pragma once

// Small dialogs of the chat pane: a question with buttons, awaited.

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace mw {

struct Choice {
    QString value;
    QString label;
    enum Look { plain, filled, danger, warning, divider } look = plain;
};

// A modal dialog with a title, a text (may be empty) and the choices as
// buttons, in a row (or a column when `column`). Resolves to the chosen value,
// or "" when closed. The dialog is named "choiceDialog", each button
// "choice_<value>".
QCoro::Task<QString> askChoice(QWidget *parent, QString title, QString text, QList<Choice> choices,
                               bool column = false);

} // namespace mw
