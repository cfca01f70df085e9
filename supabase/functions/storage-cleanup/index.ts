// Removes the stored files that the database queued when their owners went (a removed account,
// a removed group, a message deleted for everyone): the same queue and SQL the local service
// uses, `storage_cleanup_batch`, and the storage API for the removal itself, so that the bytes
// go with the rows. Run on a schedule with the service key (see LEIA-ME, "Limpeza de arquivos").
//
// Answers 200 {"removed": n, "more": bool}; 403 "service_only" for any other caller;
// 502 "cleanup_failed" when the database or the storage refuses.

const BATCH = 500;          // entries asked from the queue at a time
const REMOVE_AT_ONCE = 100; // names per storage removal request
const MAX_ROUNDS = 20;      // per run; the next run carries on

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json", "Cache-Control": "no-store" },
  });
}

function env(name: string): string {
  return (Deno.env.get(name) ?? "").trim();
}

// The platform has checked the token's signature; only the service role may run this.
function isServiceCaller(auth: string, serviceKey: string): boolean {
  const token = auth.startsWith("Bearer ") ? auth.slice(7).trim() : "";
  if (!token) return false;
  if (serviceKey && token === serviceKey) return true;
  const parts = token.split(".");
  if (parts.length !== 3) return false;
  try {
    const payload = JSON.parse(atob(parts[1].replace(/-/g, "+").replace(/_/g, "/")));
    return payload?.role === "service_role";
  } catch {
    return false;
  }
}

type Entry = { bucket_id: string; name: string };

async function cleanup(base: string, key: string): Promise<{ removed: number; more: boolean }> {
  const headers = { apikey: key, Authorization: `Bearer ${key}`, "Content-Type": "application/json" };
  let removed = 0;
  for (let round = 0; round < MAX_ROUNDS; round++) {
    const r = await fetch(`${base}/rest/v1/rpc/storage_cleanup_batch`, {
      method: "POST",
      headers,
      body: JSON.stringify({ p_limit: BATCH }),
    });
    if (!r.ok) throw new Error(`queue ${r.status}`);
    const batch = (await r.json()) as Entry[];
    if (!Array.isArray(batch) || batch.length === 0) return { removed, more: false };
    const byBucket = new Map<string, string[]>();
    for (const e of batch) {
      if (typeof e?.bucket_id !== "string" || typeof e?.name !== "string") continue;
      byBucket.set(e.bucket_id, [...(byBucket.get(e.bucket_id) ?? []), e.name]);
    }
    let progress = 0;
    for (const [bucket, names] of byBucket) {
      for (let i = 0; i < names.length; i += REMOVE_AT_ONCE) {
        const d = await fetch(`${base}/storage/v1/object/${encodeURIComponent(bucket)}`, {
          method: "DELETE",
          headers,
          body: JSON.stringify({ prefixes: names.slice(i, i + REMOVE_AT_ONCE) }),
        });
        if (!d.ok) throw new Error(`storage ${d.status}`);
        const gone = await d.json().catch(() => []);
        progress += Array.isArray(gone) ? gone.length : 0;
      }
    }
    removed += progress;
    // Entries whose objects were already gone leave the queue on the next ask; nothing
    // removed in a whole round means nothing can be, this time.
    if (progress === 0) return { removed, more: false };
  }
  return { removed, more: true };
}

Deno.serve(async (req: Request) => {
  const serviceKey = env("SUPABASE_SERVICE_ROLE_KEY");
  if (!isServiceCaller(req.headers.get("Authorization") ?? "", serviceKey)) {
    return json(403, { error: "service_only" });
  }
  try {
    return json(200, await cleanup(env("SUPABASE_URL"), serviceKey));
  } catch (e) {
    console.error("storage-cleanup:", e instanceof Error ? e.message : "failed");
    return json(502, { error: "cleanup_failed" });
  }
});
