#pragma once

// What assistive technology sees of the program beyond Qt's own interfaces:
// the main window is a frame, and a label that shows an icon glyph is an image
// (named by its accessible name or tooltip, hidden from screen readers when it
// has neither) instead of a text of private-use characters.

#include <QAccessible>

class QWidget;

namespace mw::a11y {

// Before the first window is shown.
void install();

// Gives a checkable button another role, for example RadioButton for the
// segments of a selector (name, checked state and press stay the button's).
void setRole(QWidget *button, QAccessible::Role role);

// The icon font's family; labels set in it are icons.
bool isIconLabel(const QWidget *w);

} // namespace mw::a11y
