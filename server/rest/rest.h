#pragma once
// /rest/v1: tables and procedures of the public schema, the way PostgREST serves them.

namespace mws {
class ServerContext;
void installRest(ServerContext &ctx);
} // namespace mws
