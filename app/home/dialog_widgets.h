#pragma once

// Small builders shared by the people, group and account dialogs: named widgets that the
// theme styles by role, and buttons that Enter in a field never presses by accident.

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QString>

namespace mw::dialog {

inline QLabel *label(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

inline QPushButton *button(const QString &text, const char *name, const char *role, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setProperty("mwRole", role);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

// A dialog of fixed width with wrapped texts: as tall as its texts need at that width
// (adjustSize() would measure them at the width of their one-line hint).
inline void fitHeight(QDialog *d)
{
    d->ensurePolished();
    QLayout *l = d->layout();
    if (!l)
        return;
    l->activate();
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(d->width()) : l->sizeHint().height();
    d->setMinimumHeight(h);
    d->resize(d->width(), h);
}

} // namespace mw::dialog
