// Shared set-up for the conformance tests: clients, unique accounts, the mail outbox, TOTP codes.
import { createClient } from '@supabase/supabase-js';
import { createHmac, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';

export const env = {
  url: process.env.MW_API_URL,
  anon: process.env.MW_ANON_KEY,
  service: process.env.MW_SERVICE_KEY,
  outbox: process.env.MW_OUTBOX,
};

// A client that keeps its session in memory and can be inspected.
export function client(options = {}) {
  const store = new Map();
  const storage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => { store.set(k, v); },
    removeItem: (k) => { store.delete(k); },
  };
  const c = createClient(env.url, options.key ?? env.anon, {
    auth: { storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false, flowType: options.flowType ?? 'pkce' },
    realtime: { transport: WebSocket, ...(options.realtime ?? {}) },
  });
  c.__store = store;
  return c;
}

let counter = 0;
export function uniqueUser(prefix = 'u') {
  const tag = `${Date.now().toString(36)}${(counter++).toString(36)}${randomBytes(2).toString('hex')}`;
  const username = `${prefix}${tag}`.toLowerCase().replace(/[^a-z0-9._]/g, '').slice(0, 24);
  return { email: `${username}@example.com`, password: 'Senha-forte-123', username, display_name: `Teste ${tag}` };
}

// Signs a new account up and returns a signed-in client with it.
export async function signedInClient(prefix = 'u', options = {}) {
  const user = uniqueUser(prefix);
  const c = client(options);
  const { data, error } = await c.auth.signUp({
    email: user.email, password: user.password,
    options: { data: { username: user.username, display_name: user.display_name } },
  });
  if (error) throw error;
  if (!data.session) {
    const r = await c.auth.signInWithPassword({ email: user.email, password: user.password });
    if (r.error) throw r.error;
  }
  return { client: c, user, userId: data.user.id };
}

// Newest mail sent to `to`, waiting a little for it to appear.
export async function latestMail(to, { after = 0, timeoutMs = 5000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let best = null;
    try {
      for (const name of readdirSync(env.outbox)) {
        const path = join(env.outbox, name);
        const st = statSync(path);
        if (st.mtimeMs < after) continue;
        const text = readFileSync(path, 'utf8');
        if (!new RegExp(`^To: .*${to.replace(/[.+]/g, '\\$&')}`, 'mi').test(text)) continue;
        if (!best || st.mtimeMs >= best.mtime) best = { mtime: st.mtimeMs, text };
      }
    } catch { /* outbox not there yet */ }
    if (best) return best.text;
    if (Date.now() > deadline) throw new Error(`no mail to ${to}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function codeFromMail(text) {
  const m = text.match(/\b(\d{6})\b/);
  if (!m) throw new Error('no code in mail');
  return m[1];
}

function base32Decode(s) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0, value = 0;
  const out = [];
  for (const ch of s.replace(/=+$/, '').toUpperCase()) {
    value = (value << 5) | alphabet.indexOf(ch);
    bits += 5;
    if (bits >= 8) { out.push((value >>> (bits - 8)) & 0xff); bits -= 8; }
  }
  return Buffer.from(out);
}

// RFC 6238 code for a base32 secret.
export function totp(secret, at = Date.now()) {
  const counter = Math.floor(at / 1000 / 30);
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(counter));
  const h = createHmac('sha1', base32Decode(secret)).update(msg).digest();
  const off = h[h.length - 1] & 0x0f;
  const bin = ((h[off] & 0x7f) << 24) | (h[off + 1] << 16) | (h[off + 2] << 8) | h[off + 3];
  return String(bin % 1000000).padStart(6, '0');
}

export function decodeJwt(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
}
