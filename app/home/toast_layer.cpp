#include "home/toast_layer.h"

#include "home/avatar.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

namespace mw {

namespace {
constexpr int kDisplayMs = 6000;
constexpr int kCardWidth = 340;
}

ToastCard::ToastCard(const ToastData &data, bool dark, const QColor &accent, QWidget *parent)
    : QWidget(parent), m_id(data.id), m_dark(dark), m_accent(accent), m_onTap(data.onTap)
{
    setObjectName(QStringLiteral("toastCard"));
    setFixedWidth(kCardWidth);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(avatar(data.initial, data.color, {}, 38, false, false, {}, this), 0, Qt::AlignTop);
    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    auto *title = new QLabel(data.title, this);
    title->setObjectName(QStringLiteral("toastTitle"));
    title->setFont(Theme::font(14, QFont::Bold));
    auto *text = new QLabel(data.message, this);
    text->setObjectName(QStringLiteral("toastMessage"));
    text->setWordWrap(true);
    text->setFont(Theme::font(13));
    const QColor fg = dark ? QColor::fromRgba(0xFFEAF2FF) : QColor::fromRgba(0xFF202B3C);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(fg)));
    text->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(dark ? QColor::fromRgba(0xFFA6B5CA)
                                                                          : QColor::fromRgba(0xFF8793A5))));
    col->addWidget(title);
    col->addWidget(text);
    row->addLayout(col, 1);
    QTimer::singleShot(kDisplayMs, this, [this] { emit dismissed(m_id); });
}

void ToastCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, m_dark ? QColor::fromRgba(0xFF172746) : QColor(Qt::white));
    p.setPen(QPen(m_accent, 1));
    p.drawPath(path);
}

void ToastCard::mousePressEvent(QMouseEvent *e) { e->accept(); }

void ToastCard::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    auto tap = m_onTap;
    const int id = m_id;
    emit dismissed(id);
    if (tap)
        tap();
}

ToastLayer::ToastLayer(HomeState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("toastLayer"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(10);
    hide();
}

QList<ToastCard *> ToastLayer::cards() const { return findChildren<ToastCard *>(QString(), Qt::FindDirectChildrenOnly); }

void ToastLayer::sync()
{
    QSet<int> held;
    for (const auto &t : std::as_const(m_state->toasts))
        held.insert(t.id);
    QSet<int> shownIds;
    for (ToastCard *card : cards()) {
        if (!held.contains(card->toastId())) {
            m_column->removeWidget(card);
            card->deleteLater();
            card->hide();
        } else {
            shownIds.insert(card->toastId());
        }
    }
    for (const auto &t : std::as_const(m_state->toasts)) {
        if (shownIds.contains(t.id))
            continue;
        auto *card = new ToastCard(t, m_state->dark(), m_state->accent, this);
        connect(card, &ToastCard::dismissed, m_state, &HomeState::removeToast);
        m_column->addWidget(card);
        card->show();
    }
    setVisible(!m_state->toasts.isEmpty());
    place();
}

void ToastLayer::place()
{
    auto *host = parentWidget();
    if (!host)
        return;
    adjustSize();
    move(host->width() - width() - 18, host->height() - height() - 44);
    raise();
}

} // namespace mw
