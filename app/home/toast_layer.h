#pragma once

// The corner of the main screen where the state's in-app toasts stack,
// newest at the bottom, 18 px from the right edge and 44 px from the bottom
// (above the composer row while a chat is open).

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace mw {

class HomeState;
class MurmelToast;

class ToastLayer : public QWidget {
    Q_OBJECT
public:
    explicit ToastLayer(HomeState *state, QWidget *parent);
    // Shows the state's toasts: adds cards for new ones, drops cards of removed ones.
    void sync();
    void place();
    QList<MurmelToast *> cards() const;

private:
    HomeState *m_state;
    QVBoxLayout *m_column;
    QList<QPointer<MurmelToast>> m_cards;
};

} // namespace mw
