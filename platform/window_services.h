#pragma once

// The host window as the program's desktop code sees it: frameless style,
// minimise/maximise, show and focus, close interception and the active state.

#include <QObject>
#include <QSize>

class QWidget;

namespace mw::platform {

class WindowServices : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WindowServices() override = default;

    virtual QWidget *window() const = 0;
    // Hide the system title bar and buttons; the program draws its own.
    virtual void setFrameless(bool on) = 0;
    virtual void setTitle(const QString &title) = 0;
    virtual void setMinimumSize(QSize size) = 0;
    virtual void minimize() = 0;
    virtual void toggleMaximize() = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool isFocused() const = 0;
    // Show, restore when minimised, raise and focus.
    virtual void showAndFocus() = 0;
    virtual void hide() = 0;
    // Ask the window to close; with interception on this only emits closeRequested.
    virtual void requestClose() = 0;
    virtual void setCloseInterception(bool on) = 0;
    // Let the window manager move the window with the pressed mouse button.
    virtual void startDragging() = 0;
    // Close for real (interception is bypassed) and destroy the window.
    virtual void destroyWindow() = 0;

signals:
    void closeRequested();
    void activeChanged(bool active);
    void maximizedChanged(bool maximized);
};

// The implementation for this platform, watching `window` (not owned).
WindowServices *createWindowServices(QWidget *window, QObject *parent = nullptr);

// Lets another process of this user bring its window to the front; a second
// start calls it before it asks the running program to show itself (Windows
// otherwise refuses the running program the foreground).
void allowForegroundHandOff();

} // namespace mw::platform
