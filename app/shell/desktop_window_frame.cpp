#include "shell/desktop_window_frame.h"

#include "shell/build_settings.h"
#include "shell/desktop_service.h"
#include "ui/theme.h"
#include "ui/title_bar_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace mw {

TitleBar::TitleBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("titleBar"));
    setFixedHeight(metrics::titleBarHeight);
    const auto &p = Theme::palette();

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 0, 0);
    row->setSpacing(8);

    auto *icon = Theme::iconLabel(icons::chatBubble, 20, p.titleBarIcon, this);
    icon->setFixedSize(22, metrics::titleBarHeight);
    row->addWidget(icon);

    auto *name = new QLabel(QStringLiteral("Murmelwick"), this);
    name->setObjectName(QStringLiteral("titleText"));
    name->setFont(Theme::font(14, QFont::Bold));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(p.onTitleBar)));
    row->addWidget(name);

    auto *beta = new QLabel(QStringLiteral("BETA"), this);
    beta->setObjectName(QStringLiteral("betaBadge"));
    beta->setFont(Theme::font(10, QFont::Bold));
    beta->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 1px 7px;")
                            .arg(Theme::css(p.onTitleBar), Theme::css(p.titleBarBadge)));
    beta->setFixedHeight(18);
    row->addWidget(beta, 0, Qt::AlignVCenter);
    row->addStretch(1);

    auto *min =
        titleBarButton(icons::remove, QStringLiteral("Minimizar"), QStringLiteral("minimizeButton"), false, this);
    m_maximize = titleBarButton(icons::cropSquare, QStringLiteral("Maximizar / restaurar"),
                                QStringLiteral("maximizeButton"), false, this);
    auto *close = titleBarButton(icons::close, QStringLiteral("Fechar"), QStringLiteral("closeButton"), true, this);
    row->addWidget(min);
    row->addWidget(m_maximize);
    row->addWidget(close);

    auto *desktop = DesktopService::instance();
    connect(min, &QToolButton::clicked, this, [desktop] { desktop->minimize(); });
    connect(m_maximize, &QToolButton::clicked, this, [desktop] { desktop->toggleMaximize(); });
    connect(close, &QToolButton::clicked, this, [desktop] { desktop->requestClose(); });
    connect(desktop, &DesktopService::maximizedChanged, this, &TitleBar::updateMaximizeGlyph);
    updateMaximizeGlyph(desktop->isMaximized());
}

// One button carries both symbols, filterNone while maximised and cropSquare otherwise; its click
// is toggleMaximize() in either state.
void TitleBar::updateMaximizeGlyph(bool maximized)
{
    m_maximize->setText(Theme::glyph(maximized ? icons::filterNone : icons::cropSquare));
}

void TitleBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::palette().titleBar);
}

// Children (the buttons) take their own presses; the rest of the bar moves the window.
void TitleBar::mousePressEvent(QMouseEvent *e)
{
    // Only the left button drags; accepting the event stops the press from going on to the parent
    // widget.
    if (e->button() == Qt::LeftButton) {
        DesktopService::instance()->startDragging();
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

// Qt delivers a press before the double click, so startDragging() has already been called for the
// first click when this toggles.
void TitleBar::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton) {
        DesktopService::instance()->toggleMaximize();
        e->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(e);
}

StatusStrip::StatusStrip(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusStrip"));
    setFixedHeight(metrics::statusStripHeight);
    const auto &p = Theme::palette();
    const QString textStyle = QStringLiteral("color: %1;").arg(Theme::css(p.onStatusStrip));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(6);

    auto *dot = new QLabel(this);
    dot->setFixedSize(8, 8);
    // Radius 4 is half of 8, which makes the square label a round dot.
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(Theme::css(p.statusDot)));
    row->addWidget(dot);

    auto *left = new QLabel(QStringLiteral("Murmelwick  •  Beta ") + QString::fromUtf8(build::version), this);
    left->setObjectName(QStringLiteral("statusText"));
    left->setFont(Theme::font(metrics::fontCaption));
    left->setStyleSheet(textStyle);
    row->addWidget(left);
    row->addStretch(1);

    auto *lock = Theme::iconLabel(icons::lock, 12, p.onStatusStrip, this);
    row->addWidget(lock);
    auto *secure = new QLabel(QStringLiteral("Acesso seguro"), this);
    secure->setObjectName(QStringLiteral("secureText"));
    secure->setFont(Theme::font(metrics::fontCaption));
    secure->setStyleSheet(textStyle);
    row->addWidget(secure);
}

void StatusStrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::palette().statusStrip);
}

DesktopWindowFrame::DesktopWindowFrame(QWidget *child, QWidget *parent) : QWidget(parent), m_child(child)
{
    setObjectName(QStringLiteral("desktopWindowFrame"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new TitleBar(this));
    if (child) {
        // As a child the page lives and dies with the frame. AuthGate relies on this: it keeps and
        // deletes only the frame.
        child->setParent(this);
        col->addWidget(child, 1);
    } else {
        // Without a page the stretch takes its place and holds the strip at the bottom.
        col->addStretch(1);
    }
    col->addWidget(new StatusStrip(this));
}

void DesktopWindowFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Shows wherever the page leaves its own background unpainted.
    painter.fillRect(rect(), Theme::palette().frameBackground);
}

} // namespace mw
