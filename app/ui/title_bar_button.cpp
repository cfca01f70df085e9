#include "ui/title_bar_button.h"

#include "ui/theme.h"

#include <QToolButton>

namespace mw {

QToolButton *titleBarButton(char16_t glyph, const QString &tip, const QString &name, bool isClose, QWidget *parent)
{
    const auto &p = Theme::palette();
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(Theme::glyph(glyph));
    b->setFont(Theme::iconFont(18));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setFixedSize(metrics::titleButtonSize, metrics::titleButtonSize);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::ArrowCursor);
    b->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; background: transparent; border: none; border-radius: 0px; }"
                       "QToolButton:hover { background: %2; }"
                       "QToolButton:pressed { background: %3; }")
            .arg(Theme::css(p.onTitleBar), Theme::css(isClose ? p.closeHover : p.titleBarHover),
                 Theme::css(isClose ? p.closeHover.darker(115) : QColor(255, 255, 255, 60))));
    return b;
}

} // namespace mw
