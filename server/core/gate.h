#pragma once
#include "core/http.h"
#include <optional>

namespace mws {
class ServerContext;
// The gateway's key check: nullopt lets the request through, else the 401 to send.
std::optional<HttpResponse> apiKeyGate(const ServerContext &c, const HttpRequest &req);
} // namespace mws
