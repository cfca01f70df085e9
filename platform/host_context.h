#pragma once

// What the host program hands the application module's entry function.
// Plain data only: the host and the module are built from the same sources,
// so the layout matches; `version` guards against a stale module.

class QWidget;

namespace mw::platform {
struct Services;
}

extern "C" {

struct MwHostContext {
    int version; // kMwHostContextVersion
    int argc; // arguments without the program name
    char **argv;
    QWidget *window; // the main window, not yet shown
    const char *assetDir; // UTF-8 path of data/assets
    const mw::platform::Services *services;
    // The module calls this once its first screen is ready; the host then shows the window.
    void (*firstFrame)(void *hostData);
    void *hostData;
};

// The module's entry. Returns 0 when start-up is under way (the host then runs
// the event loop), non-zero when the module could not start.
typedef int (*MwAppEntry)(const MwHostContext *ctx);
}

inline constexpr int kMwHostContextVersion = 1;
inline constexpr const char *kMwAppEntryName = "murmelwick_app_main";
