#include "platform/window_services.h"

#include <QCloseEvent>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace mw::platform {
namespace {

// Works on every Qt platform: frameless through window flags, moving through
// the window manager's own move (X11, Wayland and Windows all support it).
class QtWindowServices final : public WindowServices {
public:
    QtWindowServices(QWidget *w, QObject *parent) : WindowServices(parent), m_window(w) { w->installEventFilter(this); }

    QWidget *window() const override { return m_window; }

    void setFrameless(bool on) override
    {
        if (!m_window)
            return;
        // Changing a window flag hides a shown widget, so its visibility is read beforehand and
        // restored afterwards.
        const bool visible = m_window->isVisible();
        m_window->setWindowFlag(Qt::FramelessWindowHint, on);
        if (visible)
            m_window->show();
    }
    void setTitle(const QString &title) override
    {
        if (m_window)
            m_window->setWindowTitle(title);
    }
    void setMinimumSize(QSize size) override
    {
        if (m_window)
            m_window->setMinimumSize(size);
    }
    void minimize() override
    {
        if (m_window)
            m_window->showMinimized();
    }
    void toggleMaximize() override
    {
        if (!m_window)
            return;
        if (m_window->isMaximized())
            m_window->showNormal();
        else
            m_window->showMaximized();
    }
    bool isMaximized() const override { return m_window && m_window->isMaximized(); }
    bool isMinimized() const override { return m_window && m_window->isMinimized(); }
    bool isVisible() const override { return m_window && m_window->isVisible(); }
    bool isFocused() const override { return m_window && m_window->isActiveWindow(); }
    void showAndFocus() override
    {
        if (!m_window)
            return;
        // Clears just the minimised bit, so a window that was maximised before comes back
        // maximised; showNormal would lose that.
        if (m_window->isMinimized())
            m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
    void hide() override
    {
        if (m_window)
            m_window->hide();
    }
    void requestClose() override
    {
        if (m_window)
            m_window->close();
    }
    void setCloseInterception(bool on) override { m_intercept = on; }
    void startDragging() override
    {
        // The handle is null until the widget has a native window.
        if (m_window && m_window->windowHandle())
            m_window->windowHandle()->startSystemMove();
    }
    void destroyWindow() override
    {
        // Must come before `close`, or the filter would hold the close back and emit
        // closeRequested instead.
        m_intercept = false;
        if (m_window) {
            m_window->close();
            m_window->deleteLater();
        }
    }

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o != m_window)
            return false;
        switch (e->type()) {
        case QEvent::Close:
            if (m_intercept) {
                e->ignore();
                emit closeRequested();
                return true;
            }
            break;
        case QEvent::ActivationChange: emit activeChanged(m_window->isActiveWindow()); break;
        case QEvent::WindowStateChange: emit maximizedChanged(m_window->isMaximized()); break;
        default: break;
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
    bool m_intercept = false;
};

} // namespace

WindowServices *createWindowServices(QWidget *window, QObject *parent) { return new QtWindowServices(window, parent); }

} // namespace mw::platform
