#pragma once

#include <QString>

class QToolButton;
class QWidget;

namespace mw {

// One of the frame's square title-bar buttons (minimise, maximise, close): an icon glyph on
// the bar's colour, with the bar's hover and, for close, the red hover. `name` becomes the
// object name, `tip` the tooltip and accessible name.
QToolButton *titleBarButton(char16_t glyph, const QString &tip, const QString &name, bool isClose,
                            QWidget *parent = nullptr);

} // namespace mw
