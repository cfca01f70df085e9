// The hosted "turn-credentials" function under node: its TypeScript compiled with types
// stripped, Deno's few globals supplied, and a small fake relay provider and auth service on
// 127.0.0.1 in place of the real ones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '../../supabase/functions/turn-credentials/index.ts'), 'utf8');
const PROVIDER = 'https://rtc.live.cloudflare.com';

let fake; // the fake provider and auth service
let base;
let handler;
const env = new Map();
const seen = []; // requests the fake received
let providerMode = 'ok';

function token(claims) {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc(claims)}.sig`;
}
const plainUser = token({ sub: 'user-1', aal: 'aal1' });
const secondFactorOwed = token({ sub: 'user-2', aal: 'aal1' });
const secondFactorDone = token({ sub: 'user-2', aal: 'aal2' });

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

before(async () => {
  fake = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      if (req.url === '/auth/v1/user') {
        const auth = req.headers.authorization ?? '';
        if (auth === `Bearer ${plainUser}`) return reply(res, 200, { id: 'user-1', factors: [] });
        if (auth === `Bearer ${secondFactorOwed}` || auth === `Bearer ${secondFactorDone}`)
          return reply(res, 200, { id: 'user-2', factors: [{ status: 'verified' }] });
        return reply(res, 401, { msg: 'invalid token' });
      }
      if (req.url.startsWith('/v1/turn/keys/')) {
        if (providerMode === 'down') return reply(res, 500, { errors: ['boom'] });
        if (providerMode === 'empty') return reply(res, 200, { iceServers: [] });
        return reply(res, 201, {
          iceServers: { urls: ['stun:stun.example.net:3478', 'turn:turn.example.net:3478?transport=udp'], username: 'u-from-provider', credential: 'c-from-provider' },
        });
      }
      reply(res, 404, {});
    });
  });
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${fake.address().port}`;

  // The provider's address is fixed in the function: send it to the fake instead.
  const realFetch = globalThis.fetch;
  globalThis.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    return realFetch(url.startsWith(PROVIDER) ? base + url.slice(PROVIDER.length) : input, init);
  };
  globalThis.Deno = {
    env: { get: (name) => env.get(name) },
    serve: (h) => {
      handler = h;
    },
  };
  const js = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  await import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);
  assert.equal(typeof handler, 'function', 'the function registered its handler');
});

after(() => fake.close());

function configure(values) {
  env.clear();
  env.set('SUPABASE_URL', base);
  env.set('SUPABASE_ANON_KEY', 'anon-key');
  for (const [k, v] of Object.entries(values)) env.set(k, v);
  seen.length = 0;
}

async function call(bearer = plainUser, method = 'POST') {
  const headers = bearer ? { Authorization: `Bearer ${bearer}` } : {};
  const res = await handler(new Request('http://functions.local/turn-credentials', { method, headers }));
  return { status: res.status, body: await res.json().catch(() => null), headers: res.headers };
}

test('the relay provider path hands the provider\'s servers on and asks it with the key and token', async () => {
  configure({ TURN_KEY_ID: 'key/1', TURN_KEY_API_TOKEN: 'secret-token', TURN_SHARED_SECRET: 'also-set', TURN_URLS: 'turn:own:3478' });
  providerMode = 'ok';
  const r = await call();
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('cache-control'), 'no-store');
  assert.deepEqual(r.body.iceServers, [
    { urls: ['stun:stun.example.net:3478', 'turn:turn.example.net:3478?transport=udp'], username: 'u-from-provider', credential: 'c-from-provider' },
  ]);
  const asked = seen.find((s) => s.url.startsWith('/v1/turn/keys/'));
  assert.equal(asked.url, '/v1/turn/keys/key%2F1/credentials/generate-ice-servers');
  assert.equal(asked.method, 'POST');
  assert.equal(asked.auth, 'Bearer secret-token');
  assert.equal(JSON.parse(asked.body).ttl, 86400);
  assert.equal(seen.find((s) => s.url === '/auth/v1/user').auth, `Bearer ${plainUser}`, 'the caller was checked first');
});

test('a failing or empty provider answers 502 turn_provider without its secrets', async () => {
  for (const mode of ['down', 'empty']) {
    configure({ TURN_KEY_ID: 'key-1', TURN_KEY_API_TOKEN: 'secret-token' });
    providerMode = mode;
    const r = await call();
    assert.equal(r.status, 502, mode);
    assert.deepEqual(r.body, { error: 'turn_provider' });
    assert.ok(!JSON.stringify(r.body).includes('secret-token'));
  }
  providerMode = 'ok';
});

test('the shared-secret path makes time-limited TURN REST credentials for the caller', async () => {
  configure({ TURN_SHARED_SECRET: 's3cret', TURN_URLS: ' turn:own.example:3478?transport=udp, turns:own.example:5349 ', STUN_URLS: 'stun:own.example:3478' });
  const before = Math.floor(Date.now() / 1000);
  const r = await call();
  assert.equal(r.status, 200);
  const [stun, relay] = r.body.iceServers;
  assert.deepEqual(stun, { urls: ['stun:own.example:3478'] });
  assert.deepEqual(relay.urls, ['turn:own.example:3478?transport=udp', 'turns:own.example:5349']);
  const [expiry, user] = relay.username.split(':');
  assert.equal(user, 'user-1');
  assert.ok(Number(expiry) >= before + 86400 && Number(expiry) <= before + 86400 + 5);
  assert.equal(relay.credential, createHmac('sha1', 's3cret').update(relay.username).digest('base64'));
  assert.ok(!seen.some((s) => s.url.startsWith('/v1/turn')), 'no provider asked');
});

test('without a provider or a shared secret it answers 503 turn_not_configured', async () => {
  for (const values of [{}, { TURN_SHARED_SECRET: 's3cret' }, { TURN_KEY_ID: 'key-only' }, { TURN_URLS: 'turn:own:3478' }]) {
    configure(values);
    const r = await call();
    assert.equal(r.status, 503, JSON.stringify(values));
    assert.deepEqual(r.body, { error: 'turn_not_configured' });
  }
});

test('callers without a valid session, or owing their second factor, get nothing', async () => {
  configure({ TURN_SHARED_SECRET: 's3cret', TURN_URLS: 'turn:own:3478' });
  assert.equal((await call(null)).status, 401);
  assert.equal((await call('not-a-session')).status, 401);
  const owed = await call(secondFactorOwed);
  assert.equal(owed.status, 403);
  assert.deepEqual(owed.body, { error: 'mfa_required' });
  assert.equal((await call(secondFactorDone)).status, 200);
  assert.equal((await call(plainUser, 'DELETE')).status, 405);
  assert.equal((await handler(new Request('http://functions.local/turn-credentials', { method: 'OPTIONS' }))).status, 200);
});
