#pragma once

// What assistive technology and the keyboard get beyond Qt's own interfaces:
// the main window is a frame; a label that shows an icon glyph is an image
// (named by its accessible name or tooltip, hidden from screen readers when it
// has neither) instead of a text of private-use characters; the focused button
// has a visible ring.

#include <QAccessible>
#include <QStringList>

#include <functional>

class QAbstractItemView;
class QModelIndex;
class QPoint;
class QWidget;

namespace mw::a11y {

// Before the first window is shown.
void install();

// Gives a control another role: RadioButton for the segments of a selector,
// PageTab for a section row. A button keeps its name, checked state and press;
// another widget gives its checked state through `checked` and takes the
// press as a Space key.
void setRole(QWidget *w, QAccessible::Role role, std::function<bool()> checked = {});

// Buttons get a ring in the focus colour around them while they have the
// focus; a widget that shows its focus itself opts out.
void drawsOwnFocusRing(QWidget *w);

// The buttons a painted list draws on its rows, offered to assistive technology
// (each row's named actions) and to the keyboard: Enter runs the row's primary
// action (or, without one, opens the menu), the Menu key and Shift+F10 open a
// menu of all of them at the row. `run` gets the row, the action's name and a
// point on the screen where a menu it opens belongs. A view with a menu of its
// own for the Menu key keeps it (`menuKey` false); Enter then runs only a
// primary action.
struct RowActions {
    std::function<QStringList(const QModelIndex &)> names;
    std::function<QString(const QModelIndex &)> primary; // may be empty
    std::function<void(const QModelIndex &, const QString &, QPoint)> run;
    bool menuKey = true;
};
void setRowActions(QAbstractItemView *view, RowActions actions);

// A panel that pops up to ask for attention (an incoming call): an alert with
// this name, announced when it shows.
void markAlert(QWidget *w, const QString &name);

// The icon font's family; labels set in it are icons.
bool isIconLabel(const QWidget *w);

} // namespace mw::a11y
