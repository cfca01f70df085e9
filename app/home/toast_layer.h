#pragma once

// The corner of the main screen where in-app toasts stack, newest at the
// bottom, 18 px from the right edge and 44 px from the bottom.

#include "home/home_state.h"

#include <QWidget>

class QVBoxLayout;

namespace mw {

class ToastCard : public QWidget {
    Q_OBJECT
public:
    ToastCard(const ToastData &data, bool dark, const QColor &accent, QWidget *parent = nullptr);
    int toastId() const { return m_id; }

signals:
    void dismissed(int id);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    int m_id;
    bool m_dark;
    QColor m_accent;
    std::function<void()> m_onTap;
};

class ToastLayer : public QWidget {
    Q_OBJECT
public:
    explicit ToastLayer(HomeState *state, QWidget *parent);
    // Shows the state's toasts: adds cards for new ones, drops cards of removed ones.
    void sync();
    void place();
    QList<ToastCard *> cards() const;

private:
    HomeState *m_state;
    QVBoxLayout *m_column;
};

} // namespace mw
