#pragma once
namespace mws {
class ServerContext;
// Routes /auth/v1: sign-up, tokens, sign-out, recovery, user, TOTP factors.
void installAuth(ServerContext &c);
} // namespace mws
