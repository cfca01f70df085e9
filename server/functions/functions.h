#pragma once
namespace mws {
class ServerContext;
// Routes /functions/v1/<name>; the only function is "turn-credentials".
void installFunctions(ServerContext &c);
} // namespace mws
