#include "home/toast_layer.h"

#include "feedback/murmel_toast.h"
#include "home/chat_pane.h"
#include "home/home_state.h"

#include <QVBoxLayout>

namespace mw {

ToastLayer::ToastLayer(HomeState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("toastLayer"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    hide();
}

QList<MurmelToast *> ToastLayer::cards() const
{
    QList<MurmelToast *> out;
    for (const auto &c : m_cards)
        if (c)
            out.append(c);
    return out;
}

void ToastLayer::sync()
{
    QSet<int> held;
    for (const auto &t : std::as_const(m_state->toasts))
        held.insert(t.id);
    QSet<int> shown;
    for (int i = int(m_cards.size()) - 1; i >= 0; --i) {
        MurmelToast *card = m_cards.at(i);
        if (!card) {
            m_cards.removeAt(i);
        } else if (!held.contains(card->data().id)) {
            m_cards.removeAt(i);
            m_column->removeWidget(card);
            card->hide();
            card->deleteLater();
        } else {
            card->setDark(m_state->dark());
            shown.insert(card->data().id);
        }
    }
    QPointer<HomeState> state(m_state);
    for (const auto &t : std::as_const(m_state->toasts)) {
        if (shown.contains(t.id))
            continue;
        auto *card = new MurmelToast(
            t,
            [state](int id) {
                if (state)
                    state->removeToast(id);
            },
            m_state->dark(), m_state->accent, MurmelToast::kLifeMs, this);
        m_cards.append(card);
        m_column->addWidget(card, 0, Qt::AlignRight);
        card->show();
    }
    setVisible(!m_cards.isEmpty());
    place();
}

void ToastLayer::place()
{
    auto *host = parentWidget();
    if (!host)
        return;
    adjustSize();
    const int left = host->width() - width() - 18;
    int bottom = host->height() - 44;
    // While a chat is open the corner holds the composer's send button: stand above the row.
    if (QWidget *row = m_state->chat->composer()->parentWidget(); row && row->isVisible()) {
        const QRect r(row->mapTo(host, QPoint(0, 0)), row->size());
        if (r.right() > left && r.top() < bottom)
            bottom = r.top() - 12;
    }
    move(left, bottom - height());
    raise();
}

} // namespace mw
