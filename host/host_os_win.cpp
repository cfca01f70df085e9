#include "host_os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>

#include <cstdio>

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif

namespace mw::host {

void prepareConsole()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        // AllocConsole is tried only under a debugger; a plain start without a parent console
        // returns here with both streams untouched.
        if (!IsDebuggerPresent() || !AllocConsole())
            return;
    }
    FILE *stream = nullptr;
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
}

bool initComApartment()
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, COM already initialised on this thread, also counts as success and needs its own
    // CoUninitialize; a failure must not be paired with one.
    return SUCCEEDED(hr);
}

void releaseComApartment() { CoUninitialize(); }

void applyTitleBarTheme(void *nativeWindow)
{
    DWORD light = 1;
    DWORD size = sizeof(light);
    const LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    if (rc != ERROR_SUCCESS)
        return; // unknown: leave the title bar as it is
    // dwmapi is looked up at run time so the program also starts where it is missing.
    using SetAttr = HRESULT(WINAPI *)(HWND, DWORD, LPCVOID, DWORD);
    HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
    if (!dwm)
        return;
    auto set = reinterpret_cast<SetAttr>(reinterpret_cast<void *>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
    if (set) {
        const BOOL dark = light == 0 ? TRUE : FALSE;
        set(static_cast<HWND>(nativeWindow), DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
    }
    FreeLibrary(dwm);
}

void onNativeMessage(void *nativeWindow, void *message)
{
    const MSG *msg = static_cast<const MSG *>(message);
    if (!msg || msg->hwnd != static_cast<HWND>(nativeWindow))
        return;
    if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED)
        applyTitleBarTheme(nativeWindow);
    else if (msg->message == WM_SETTINGCHANGE && msg->lParam
             && lstrcmpW(reinterpret_cast<LPCWSTR>(msg->lParam), L"ImmersiveColorSet") == 0)
        applyTitleBarTheme(nativeWindow);
}

} // namespace mw::host
