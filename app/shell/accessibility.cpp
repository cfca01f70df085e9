#include "shell/accessibility.h"

#include "ui/theme.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>

namespace mw::a11y {

namespace {

// Drops the interface Qt already made for w, so the next question reaches the factory.
void forgetInterface(QObject *w)
{
    if (QAccessibleInterface *old = QAccessible::queryAccessibleInterface(w))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
}

// An icon glyph in a label: an image with the label's accessible name or
// tooltip; without either it is decoration and stays out of the tree's reading.
class IconAccessible : public QAccessibleWidget {
public:
    explicit IconAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return name();
        if (t == QAccessible::Description)
            return widget()->accessibleDescription();
        return {};
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = false;
        if (name().isEmpty())
            s.invisible = true;
        return s;
    }

private:
    QString name() const
    {
        const QString n = widget()->accessibleName();
        return n.isEmpty() ? widget()->toolTip() : n;
    }
};

// A label usually gets its icon font after Qt made its interface (setText in the
// constructor already asks for one): when the font changes to the icon font the
// old interface goes, and the next question gets an IconAccessible.
class IconFontWatch : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::FontChange && isIconLabel(static_cast<QWidget *>(watched))) {
            watched->removeEventFilter(this);
            forgetInterface(watched);
        }
        return false;
    }
};

struct Checkable {
    QAccessible::Role role;
    std::function<bool()> checked;   // for widgets that are not buttons
};

QHash<const QObject *, Checkable> &checkables()
{
    static QHash<const QObject *, Checkable> table;
    return table;
}

// A control in the role the screen shows it in (a segment is a radio button, a
// section of the sidebar a tab), with its checked state and a press action.
class CheckableAccessible : public QAccessibleWidget {
public:
    CheckableAccessible(QWidget *w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString n = widget()->accessibleName();
            if (n.isEmpty() && button())
                return button()->text().remove(u'&');
            return n;
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = isChecked();
        s.selectable = role() == QAccessible::PageTab;
        s.selected = s.selectable && s.checked;
        return s;
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (!widget()->isEnabled())
            return;
        if (button()) {
            button()->click();
            return;
        }
        // Other widgets take the keyboard's press.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(widget(), &press);
        QCoreApplication::sendEvent(widget(), &release);
    }

private:
    QAbstractButton *button() const { return qobject_cast<QAbstractButton *>(widget()); }
    bool isChecked() const
    {
        if (button())
            return button()->isChecked();
        const auto it = checkables().constFind(widget());
        return it != checkables().cend() && it->checked && it->checked();
    }
};

const char *const kOwnFocusRing = "mwOwnFocusRing";

// A ring just outside the focused button in the focus colour, so it shows on
// any fill. Input fields draw their own focused border; the title bar's buttons
// take no focus.
class FocusRing : public QObject {
public:
    explicit FocusRing(QObject *parent) : QObject(parent) {}

    void follow(QWidget *w)
    {
        if (m_target)
            m_target->removeEventFilter(this);
        m_target = qobject_cast<QAbstractButton *>(w);
        if (m_target && m_target->property(kOwnFocusRing).toBool())
            m_target = nullptr;
        if (!m_target || !m_target->parentWidget()) {
            if (m_ring)
                m_ring->hide();
            return;
        }
        if (!m_ring)
            m_ring = new Ring;
        if (m_ring->parentWidget() != m_target->parentWidget())
            m_ring->setParent(m_target->parentWidget());
        m_target->installEventFilter(this);
        place();
    }

    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o == m_target) {
            switch (e->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                place();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    class Ring : public QWidget {
    public:
        Ring()
        {
            setAttribute(Qt::WA_TransparentForMouseEvents);
            setAttribute(Qt::WA_NoSystemBackground);
            setFocusPolicy(Qt::NoFocus);
        }
        int radius = 12;

    protected:
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(Theme::palette().inputBorderFocused, kWidth));
            p.setBrush(Qt::NoBrush);
            const QRectF r = QRectF(rect()).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0);
            p.drawRoundedRect(r, radius, radius);
        }
    };
    static constexpr int kWidth = 2;
    static constexpr int kGap = 2;

    void place()
    {
        if (!m_ring)
            return;
        if (!m_target || !m_target->isVisible()) {
            m_ring->hide();
            return;
        }
        const int out = kWidth + kGap;
        const QRect g = m_target->geometry().adjusted(-out, -out, out, out);
        m_ring->setGeometry(g);
        m_ring->radius = qMin(g.height() / 2, 28);
        m_ring->show();
        m_ring->raise();
        m_ring->update();
    }

    QPointer<QAbstractButton> m_target;
    QPointer<Ring> m_ring;
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    auto *w = qobject_cast<QWidget *>(object);
    if (!w)
        return nullptr;
    if (isIconLabel(w))
        return new IconAccessible(w);
    if (const auto it = checkables().constFind(w); it != checkables().cend())
        return new CheckableAccessible(w, it->role);
    if (qobject_cast<QLabel *>(w)) {
        static IconFontWatch *watch = new IconFontWatch(qApp);
        w->installEventFilter(watch);
        return nullptr;
    }
    // The host's window is a plain widget; a screen reader wants a frame with the title.
    if (w->isWindow() && className == QLatin1String("QWidget"))
        return new QAccessibleWidget(w, QAccessible::Window);
    return nullptr;
}

} // namespace

void drawsOwnFocusRing(QWidget *w)
{
    w->setProperty(kOwnFocusRing, true);
}

bool isIconLabel(const QWidget *w)
{
    static const QString family = Theme::iconFont().family();
    return qobject_cast<const QLabel *>(w) && w->font().family() == family;
}

void setRole(QWidget *w, QAccessible::Role role, std::function<bool()> checked)
{
    const bool known = checkables().contains(w);
    checkables().insert(w, Checkable{role, std::move(checked)});
    if (!known)
        QObject::connect(w, &QObject::destroyed, [w] { checkables().remove(w); });
    // An interface made before the role was set (the bridge may come up later) would keep
    // the toolkit's role for good.
    forgetInterface(w);
}

void install()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QAccessible::installFactory(&factory);

    auto *ring = new FocusRing(qApp);
    QObject::connect(qApp, &QApplication::focusChanged, ring, [ring](QWidget *, QWidget *now) {
        ring->follow(now);
    });
}

} // namespace mw::a11y
