#pragma once

// Values fixed at build time (see cmake/Settings.cmake).
namespace mw::build {
extern const char *const backendUrl;
extern const char *const publishableKey;
extern const char *const supportEmail;
extern const char *const privacyEmail;
extern const char *const stunFallback; // comma separated
extern const char *const version;
} // namespace mw::build
