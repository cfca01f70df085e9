// ICE servers (STUN and TURN with short-lived credentials) for a signed-in caller.
//
// Sources, first configured wins:
//  1. the relay provider: secrets TURN_KEY_ID and TURN_KEY_API_TOKEN;
//  2. an own TURN server with a shared secret (coturn "use-auth-secret"):
//     TURN_SHARED_SECRET and TURN_URLS (comma separated), optional STUN_URLS.
// Neither: 503 "turn_not_configured". Provider failure: 502 "turn_provider".
// Credentials never appear in logs.

const CREDENTIAL_TTL_SECONDS = 24 * 60 * 60; // the client caches a list for 6 h; calls run on top
const PROVIDER_TIMEOUT_MS = 4000; // the client gives up after 5 s

const corsHeaders: Record<string, string> = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Headers": "authorization, x-client-info, apikey, content-type",
  "Access-Control-Allow-Methods": "POST, OPTIONS",
};

type IceServer = { urls: string | string[]; username?: string; credential?: string };

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { ...corsHeaders, "Content-Type": "application/json", "Cache-Control": "no-store" },
  });
}

function env(name: string): string {
  return (Deno.env.get(name) ?? "").trim();
}

function splitList(value: string): string[] {
  return value.split(",").map((s) => s.trim()).filter((s) => s.length > 0);
}

// A session of an account with a verified second factor must have passed it (aal2), as the
// procedures demand ("mfa_required").
function owesSecondFactor(auth: string, user: { factors?: { status?: string }[] }): boolean {
  const verified = (user.factors ?? []).some((f) => f?.status === "verified");
  if (!verified) return false;
  try {
    const payload = JSON.parse(atob(auth.split(/\s+/)[1].split(".")[1].replace(/-/g, "+").replace(/_/g, "/")));
    return payload?.aal !== "aal2";
  } catch {
    return true;
  }
}

// The caller must hold a valid user session: ask the auth service about the token.
async function callerId(req: Request): Promise<string | null> {
  const auth = req.headers.get("Authorization") ?? "";
  if (!/^Bearer\s+\S+$/i.test(auth)) return null;
  const base = env("SUPABASE_URL");
  const anon = env("SUPABASE_ANON_KEY");
  if (!base || !anon) return null;
  try {
    const res = await fetch(`${base.replace(/\/+$/, "")}/auth/v1/user`, {
      headers: { Authorization: auth, apikey: anon },
      signal: AbortSignal.timeout(PROVIDER_TIMEOUT_MS),
    });
    if (!res.ok) {
      await res.body?.cancel();
      return null;
    }
    const user = await res.json();
    if (owesSecondFactor(auth, user)) return "mfa_required";
    return typeof user?.id === "string" && user.id.length > 0 ? user.id : null;
  } catch {
    return null;
  }
}

function asServerList(value: unknown): IceServer[] {
  const list = Array.isArray(value) ? value : value && typeof value === "object" ? [value] : [];
  return list.filter((e): e is IceServer => {
    if (!e || typeof e !== "object") return false;
    const urls = (e as IceServer).urls;
    return typeof urls === "string" || (Array.isArray(urls) && urls.every((u) => typeof u === "string"));
  });
}

async function fromProvider(keyId: string, token: string): Promise<IceServer[]> {
  const url = `https://rtc.live.cloudflare.com/v1/turn/keys/${encodeURIComponent(keyId)}/credentials/generate-ice-servers`;
  const res = await fetch(url, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ ttl: CREDENTIAL_TTL_SECONDS }),
    signal: AbortSignal.timeout(PROVIDER_TIMEOUT_MS),
  });
  if (!res.ok) {
    await res.body?.cancel();
    throw new Error(`provider status ${res.status}`);
  }
  const body = await res.json();
  const servers = asServerList(body?.iceServers);
  if (servers.length === 0) throw new Error("provider answered without servers");
  return servers;
}

// The time-limited credential scheme of TURN REST (coturn use-auth-secret):
// username "<expiry unix time>:<user id>", credential base64(HMAC-SHA1(secret, username)).
async function fromSharedSecret(secret: string, turnUrls: string[], stunUrls: string[], user: string): Promise<IceServer[]> {
  const username = `${Math.floor(Date.now() / 1000) + CREDENTIAL_TTL_SECONDS}:${user}`;
  const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(secret), { name: "HMAC", hash: "SHA-1" }, false, ["sign"]);
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, new TextEncoder().encode(username)));
  let binary = "";
  for (const b of mac) binary += String.fromCharCode(b);
  const credential = btoa(binary);
  const servers: IceServer[] = [];
  if (stunUrls.length > 0) servers.push({ urls: stunUrls });
  servers.push({ urls: turnUrls, username, credential });
  return servers;
}

Deno.serve(async (req: Request) => {
  if (req.method === "OPTIONS") return new Response("ok", { headers: corsHeaders });
  if (req.method !== "POST" && req.method !== "GET") return json(405, { error: "method_not_allowed" });

  const user = await callerId(req);
  if (!user) return json(401, { error: "not_authenticated" });
  if (user === "mfa_required") return json(403, { error: "mfa_required" });

  const keyId = env("TURN_KEY_ID");
  const apiToken = env("TURN_KEY_API_TOKEN");
  const sharedSecret = env("TURN_SHARED_SECRET");
  const turnUrls = splitList(env("TURN_URLS"));
  const stunUrls = splitList(env("STUN_URLS"));

  if (keyId && apiToken) {
    try {
      return json(200, { iceServers: await fromProvider(keyId, apiToken) });
    } catch (e) {
      console.error("turn-credentials: relay provider failed:", e instanceof Error ? e.message : "unknown");
      return json(502, { error: "turn_provider" });
    }
  }
  if (sharedSecret && turnUrls.length > 0) {
    return json(200, { iceServers: await fromSharedSecret(sharedSecret, turnUrls, stunUrls, user) });
  }
  return json(503, { error: "turn_not_configured" });
});
