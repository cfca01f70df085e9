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
#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>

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
    std::function<bool()> checked; // for widgets that are not buttons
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

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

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
            case QEvent::Hide: place(); break;
            default: break;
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

// --- painted lists whose rows carry actions ---

struct ActionList {
    RowActions actions;
};

QHash<const QObject *, ActionList> &actionLists()
{
    static QHash<const QObject *, ActionList> table;
    return table;
}

class RowsAccessible;

// One row of such a list: its spoken text, its place, its focus and its actions.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowAccessible(QAbstractItemView *view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override { return m_view && m_view->model() && m_row < m_view->model()->rowCount(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || t != QAccessible::Name)
            return {};
        const QModelIndex i = index();
        const QString spoken = i.data(Qt::AccessibleTextRole).toString();
        return spoken.isEmpty() ? i.data(Qt::DisplayRole).toString() : spoken;
    }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = m_view->visualRect(index());
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.selectable = true;
        const bool current = m_view->currentIndex().row() == m_row;
        s.focused = current && m_view->hasFocus();
        s.selected = current;
        const QRect r = m_view->visualRect(index());
        if (!m_view->isVisible())
            s.invisible = true;
        else if (!m_view->viewport()->rect().intersects(r))
            s.offscreen = true;
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override
    {
        const auto it = actionLists().constFind(m_view.data());
        if (!isValid() || it == actionLists().cend())
            return {};
        return it->actions.names(index());
    }

    void doAction(const QString &name) override
    {
        const auto it = actionLists().constFind(m_view.data());
        if (!isValid() || it == actionLists().cend() || !it->actions.names(index()).contains(name))
            return;
        const QRect r = rect();
        it->actions.run(index(), name, QPoint(r.center().x(), r.bottom()));
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    int row() const { return m_row; }

private:
    QModelIndex index() const { return m_view->model()->index(m_row, 0); }

    QPointer<QAbstractItemView> m_view;
    int m_row;
};

// The list: a List whose children are its rows (one interface per row, kept
// until the rows change).
class RowsAccessible : public QAccessibleWidget {
public:
    explicit RowsAccessible(QAbstractItemView *view) : QAccessibleWidget(view, QAccessible::List)
    {
        // The connections end with this interface, which may go before the view.
        auto forget = [this] { clear(); };
        if (QAbstractItemModel *model = view->model()) {
            QObject::connect(model, &QAbstractItemModel::modelReset, &m_context, forget);
            QObject::connect(model, &QAbstractItemModel::rowsInserted, &m_context, forget);
            QObject::connect(model, &QAbstractItemModel::rowsRemoved, &m_context, forget);
            QObject::connect(model, &QAbstractItemModel::layoutChanged, &m_context, forget);
        }
    }
    ~RowsAccessible() override { clear(); }

    int childCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }

    QAccessibleInterface *child(int i) const override
    {
        if (i < 0 || i >= childCount())
            return nullptr;
        if (const auto it = m_rows.constFind(i); it != m_rows.cend())
            if (QAccessibleInterface *known = QAccessible::accessibleInterface(*it))
                return known;
        auto *row = new RowAccessible(view(), i);
        m_rows.insert(i, QAccessible::registerAccessibleInterface(row));
        return row;
    }

    int indexOfChild(const QAccessibleInterface *c) const override
    {
        for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == c)
                return it.key();
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QModelIndex i = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return i.isValid() ? child(i.row()) : nullptr;
    }

private:
    QAbstractItemView *view() const { return static_cast<QAbstractItemView *>(widget()); }
    void clear()
    {
        for (QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
        m_rows.clear();
    }

    QObject m_context;
    mutable QHash<int, QAccessible::Id> m_rows;
};

// Enter, the Menu key and Shift+F10 on the list's current row.
class RowKeys : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() != QEvent::KeyPress)
            return false;
        auto *view = static_cast<QAbstractItemView *>(o);
        const auto *k = static_cast<QKeyEvent *>(e);
        const bool enter = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
        const bool menuKey =
            k->key() == Qt::Key_Menu || (k->key() == Qt::Key_F10 && k->modifiers() & Qt::ShiftModifier);
        const auto it = actionLists().constFind(view);
        const QModelIndex current = view->currentIndex();
        if ((!enter && !menuKey) || it == actionLists().cend() || !current.isValid())
            return false;
        const RowActions actions = it->actions;
        if (menuKey && !actions.menuKey)
            return false;
        const QStringList names = actions.names(current);
        if (names.isEmpty())
            return false;
        const QRect r = view->visualRect(current);
        const QPoint at = view->viewport()->mapToGlobal(QPoint(r.left() + 24, r.bottom()));
        const QString primary = actions.primary ? actions.primary(current) : QString();
        if (enter && !primary.isEmpty()) {
            actions.run(current, primary, at);
            return true;
        }
        if (!actions.menuKey)
            return false;
        auto *menu = new QMenu(view);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QPersistentModelIndex row(current);
        for (const QString &name : names) {
            QAction *a = menu->addAction(name);
            QObject::connect(a, &QAction::triggered, view, [actions, row, name, at] {
                if (row.isValid())
                    actions.run(row, name, at);
            });
        }
        menu->popup(at);
        return true;
    }
};

const char *const kAlert = "mwAlert";

// Says the alert when it shows.
class AlertShow : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show) {
            QAccessibleEvent alert(o, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        }
        return false;
    }
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    auto *w = qobject_cast<QWidget *>(object);
    if (!w)
        return nullptr;
    if (w->property(kAlert).toBool())
        return new QAccessibleWidget(w, QAccessible::AlertMessage);
    if (actionLists().contains(w))
        return new RowsAccessible(static_cast<QAbstractItemView *>(w));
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

void drawsOwnFocusRing(QWidget *w) { w->setProperty(kOwnFocusRing, true); }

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

void markAlert(QWidget *w, const QString &name)
{
    w->setProperty(kAlert, true);
    w->setAccessibleName(name);
    w->installEventFilter(new AlertShow(w));
    forgetInterface(w);
}

void setRowActions(QAbstractItemView *view, RowActions actions)
{
    const bool known = actionLists().contains(view);
    actionLists().insert(view, ActionList{std::move(actions)});
    if (!known) {
        QObject::connect(view, &QObject::destroyed, [view] { actionLists().remove(view); });
        view->installEventFilter(new RowKeys(view));
    }
    forgetInterface(view);
}

void install()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QAccessible::installFactory(&factory);

    auto *ring = new FocusRing(qApp);
    QObject::connect(qApp, &QApplication::focusChanged, ring, [ring](QWidget *, QWidget *now) { ring->follow(now); });
}

} // namespace mw::a11y
