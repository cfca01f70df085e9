#pragma once

// Windows toast notifications through the WinRT notification API, in plain C++
// (no Qt), so that the cross compiler can check this part on Linux. The Qt
// notifier (notifier_win.cpp) wraps it and brings activations to the
// user-interface thread.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mw::platform::win {

struct Toast {
    std::uint32_t id = 0; // the program's id; the same id replaces
    std::wstring title, body;
    std::wstring launch; // handed back when the body is clicked
    std::vector<std::pair<std::wstring, std::wstring>> buttons; // (argument, label)
    bool call = false; // incoming-call scenario: stays until acted on
};

class ToastCenter {
public:
    // (pressed button's argument or empty, the toast's launch text); called on
    // a thread of the notification platform, not the user-interface thread.
    using Activated = std::function<void(const std::wstring &action, const std::wstring &launch)>;

    ToastCenter();
    ~ToastCenter();
    ToastCenter(const ToastCenter &) = delete;
    ToastCenter &operator=(const ToastCenter &) = delete;

    // Registers the application identity for this user (display name, user
    // model id, activator class) and makes the notifier. Returns an error text,
    // empty on success.
    std::wstring init(const std::wstring &appName, const std::wstring &appUserModelId,
                      const std::wstring &activatorClsid, Activated onActivated);
    bool ready() const;
    // Shows the toast silently; returns an error text, empty on success.
    std::wstring show(const Toast &toast);
    void remove(std::uint32_t id);

    // The toast's XML, every text escaped (exposed for the compile check and tests).
    static std::wstring xmlOf(const Toast &toast);

private:
    struct Impl;
    Impl *m_impl;
};

} // namespace mw::platform::win
