#pragma once

// The in-app toast card the main screen shows in its corner while the window is
// active, and the column that holds at most three of them.
//
// A card slides and fades in, lives six seconds (a bar along its bottom shows
// what is left), pauses while the pointer is over it, runs its tap action when
// clicked, and closes once: by its button, a click or the end of its life.

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QToolButton;
class QVariantAnimation;
class QVBoxLayout;
class QGraphicsOpacityEffect;

namespace mw {

struct ToastData {
    int id = 0; // unique per toast, from the main screen
    QString title;
    QString message;
    QString initial; // badge letter when there is no icon
    QColor color; // badge fill
    QIcon icon;
    std::function<void()> onTap;
};

class MurmelToast : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardWidth = 340;
    static constexpr int kEntryMs = 380;
    static constexpr int kLifeMs = 6000;

    MurmelToast(ToastData data, std::function<void(int id)> onClose, bool dark, QColor accent, int lifeMs = kLifeMs,
                QWidget *parent = nullptr);
    ~MurmelToast() override;

    const ToastData &data() const { return m_data; }
    // Starts the exit animation; the close callback runs when it ends. Once only.
    void dismiss();
    bool closing() const { return m_closing; }
    // Share of the life time still left, 1 at the start and 0 at the end.
    qreal lifeLeft() const;
    bool paused() const;
    QToolButton *closeButton() const { return m_closeButton; }
    // Follows a theme switch made while the card is on screen.
    void setDark(bool dark);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QRectF cardRect() const;
    void placeCloseButton();
    void styleCloseButton();
    void entryStep(qreal value);
    void entryDone();

    ToastData m_data;
    std::function<void(int)> m_onClose;
    bool m_dark;
    QColor m_accent;
    QVariantAnimation *m_entry = nullptr;
    QVariantAnimation *m_life = nullptr;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QToolButton *m_closeButton = nullptr;
    qreal m_shown = 0; // entry progress 0..1
    bool m_closing = false;
    bool m_closed = false;
    bool m_hovered = false;
    bool m_pressed = false;
};

// A right-aligned column of toast cards, 10 px apart, at most three: a fourth
// pushes out the oldest at once.
class MurmelToastStack : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxToasts = 3;
    static constexpr int kSpacing = 10;

    explicit MurmelToastStack(QWidget *parent = nullptr, int lifeMs = MurmelToast::kLifeMs);

    void push(ToastData data, bool dark, QColor accent);
    void remove(int id);
    QList<MurmelToast *> cards() const;

private:
    QVBoxLayout *m_column;
    int m_lifeMs;
    QList<QPointer<MurmelToast>> m_cards;
};

} // namespace mw
