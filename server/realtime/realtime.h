#pragma once
// Realtime: the Phoenix channel protocol at /realtime/v1/websocket (broadcast, presence,
// postgres_changes under row-level security, private channels) and /realtime/v1/api/broadcast.

namespace mws {
class ServerContext;
void installRealtime(ServerContext &ctx);
} // namespace mws
