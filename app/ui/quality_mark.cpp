#include "ui/quality_mark.h"

#include "ui/call_tile_grid.h"

#include <QPainter>

namespace mw {

QualityMark::QualityMark(QWidget *parent) : QWidget(parent)
{
    setFixedSize(22, 18);
    setFocusPolicy(Qt::TabFocus); // its details are read on focus too
    hide();
}

void QualityMark::setQuality(int level, const QString &details)
{
    m_level = level;
    setToolTip(details);
    setAccessibleName(QStringLiteral("Qualidade da conexão"));
    setAccessibleDescription(details);
    setVisible(level > 0);
    update();
}

void QualityMark::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintQualityBars(p, QRectF(rect()).adjusted(1, 1, -1, -1), m_level);
}

} // namespace mw
