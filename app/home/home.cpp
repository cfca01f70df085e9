#include "home/home.h"

#include "home/home_state.h"
#include "home/toast_layer.h"

#include <QLabel>
#include <QPainter>

namespace mw {

Home::Home(const QString &userId, bool dark, std::function<void(bool)> onDarkChanged, QWidget *parent)
    : QWidget(parent), m_dark(dark), m_onDarkChanged(std::move(onDarkChanged))
{
    setObjectName(QStringLiteral("home"));
    m_state = new HomeState(this, userId, dark);
    m_state->buildLayout();
}

Home::~Home() { m_state->tearDown(); }

const QString &Home::userId() const { return m_state->userId(); }

void Home::requestDark(bool dark)
{
    if (m_onDarkChanged)
        m_onDarkChanged(dark);
    else
        setDark(dark);
}

void Home::setDark(bool dark)
{
    m_dark = dark;
    m_state->setDark(dark);
    update();
}

void Home::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    m_state->start();
}

void Home::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    if (auto *layer = m_state->view.toastLayer)
        layer->place();
    if (auto *snack = m_state->view.snack; snack && snack->isVisible()) {
        snack->move((width() - snack->width()) / 2, height() - snack->height() - 48);
    }
}

void Home::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_state->bg());
}

} // namespace mw
