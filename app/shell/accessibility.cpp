#include "shell/accessibility.h"

#include "ui/theme.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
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

// A checkable button in the role the screen shows it in (a segment is a radio button).
class CheckableAccessible : public QAccessibleWidget {
public:
    CheckableAccessible(QWidget *w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString n = widget()->accessibleName();
            return n.isEmpty() ? button()->text().remove(u'&') : n;
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = button()->isChecked();
        return s;
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (action == pressAction()) {
            if (widget()->isEnabled())
                button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

const char *const kRoleProperty = "mwAccessibleRole";

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    auto *w = qobject_cast<QWidget *>(object);
    if (!w)
        return nullptr;
    if (isIconLabel(w))
        return new IconAccessible(w);
    if (const QVariant role = w->property(kRoleProperty); role.isValid() && qobject_cast<QAbstractButton *>(w))
        return new CheckableAccessible(w, QAccessible::Role(role.toInt()));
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

bool isIconLabel(const QWidget *w)
{
    static const QString family = Theme::iconFont().family();
    return qobject_cast<const QLabel *>(w) && w->font().family() == family;
}

void setRole(QWidget *button, QAccessible::Role role)
{
    button->setProperty(kRoleProperty, int(role));
    if (QAccessible::isActive())
        forgetInterface(button);
}

void install()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QAccessible::installFactory(&factory);
}

} // namespace mw::a11y
