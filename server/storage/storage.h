#pragma once
// /storage/v1: buckets of files whose rows in storage.objects carry the access rules.

namespace mws {
class ServerContext;
void installStorage(ServerContext &ctx);
} // namespace mws
