#include "ui/busy_spinner.h"

#include "ui/theme.h"

#include <QPainter>
#include <QTimer>

namespace mw {

BusySpinner::BusySpinner(int size, QWidget *parent) : QWidget(parent), m_timer(new QTimer(this))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // A full turn takes 360 / 8 = 45 ticks of 16 ms, about 0.72 seconds.
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

void BusySpinner::setColor(const QColor &c)
{
    m_color = c;
    m_ownColor = true;
    update();
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = qMax(2.0, width() / 9.0);
    QPen pen(m_ownColor ? m_color : Theme::palette().primary, w, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    // drawArc takes sixteenths of a degree, and the minus sign makes the arc turn clockwise.
    p.drawArc(r, -m_angle * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent *) { m_timer->start(); }

void BusySpinner::hideEvent(QHideEvent *) { m_timer->stop(); }

} // namespace mw
