// The hosted "storage-cleanup" function under node: its TypeScript with types stripped, Deno's
// few globals supplied, and a fake REST queue and storage API on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '../../supabase/functions/storage-cleanup/index.ts'), 'utf8');
const SERVICE = 'service-key';

let fake;
let handler;
const env = new Map();
const stored = new Map(); // bucket -> Set of names
let queue = []; // entries the database would list
const seen = [];
let storageDown = false;

function token(claims) {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc(claims)}.sig`;
}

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
      if (req.headers.authorization !== `Bearer ${SERVICE}`) return reply(res, 401, {});
      if (req.url === '/rest/v1/rpc/storage_cleanup_batch') {
        // As the SQL does: entries whose object is gone leave the queue, the rest are listed.
        queue = queue.filter((e) => stored.get(e.bucket_id)?.has(e.name));
        return reply(res, 200, queue.slice(0, JSON.parse(body).p_limit));
      }
      const m = req.url.match(/^\/storage\/v1\/object\/([^/]+)$/);
      if (m && req.method === 'DELETE') {
        if (storageDown) return reply(res, 500, {});
        const names = JSON.parse(body).prefixes;
        const bucket = stored.get(decodeURIComponent(m[1])) ?? new Set();
        const gone = names.filter((n) => bucket.delete(n)).map((name) => ({ name }));
        return reply(res, 200, gone);
      }
      reply(res, 404, {});
    });
  });
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  env.set('SUPABASE_URL', `http://127.0.0.1:${fake.address().port}`);
  env.set('SUPABASE_SERVICE_ROLE_KEY', SERVICE);
  globalThis.Deno = { env: { get: (name) => env.get(name) }, serve: (h) => { handler = h; } };
  const js = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  await import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);
  assert.equal(typeof handler, 'function', 'the function registered its handler');
});

after(() => fake.close());

function fill(bucket, names) {
  stored.set(bucket, new Set([...(stored.get(bucket) ?? []), ...names]));
  queue.push(...names.map((name) => ({ bucket_id: bucket, name })));
}

async function call(bearer) {
  const headers = bearer ? { Authorization: `Bearer ${bearer}` } : {};
  const res = await handler(new Request('http://functions.local/storage-cleanup', { method: 'POST', headers }));
  return { status: res.status, body: await res.json() };
}

test('only the service role runs it', async () => {
  for (const bearer of [null, token({ sub: 'u1', role: 'authenticated' }), 'not-a-token']) {
    seen.length = 0;
    const r = await call(bearer);
    assert.equal(r.status, 403);
    assert.deepEqual(r.body, { error: 'service_only' });
    assert.equal(seen.length, 0, 'nothing was asked');
  }
});

test('every queued object goes, by bucket, a hundred names at a time, until the queue is empty', async () => {
  const user = Array.from({ length: 730 }, (_, i) => `u1/c1/${i}.txt`);
  fill('attachments', user);
  fill('avatars', ['u1/avatar_1.png', 'u1/avatar_2.png']);
  fill('group-avatars', ['g1/avatar_3.png']);
  stored.get('attachments').add('u2/c1/kept.txt'); // not queued: stays
  seen.length = 0;
  const r = await call(token({ role: 'service_role' }));
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, { removed: 733, more: false });
  assert.deepEqual([...stored.get('attachments')], ['u2/c1/kept.txt']);
  assert.equal(stored.get('avatars').size, 0);
  assert.equal(stored.get('group-avatars').size, 0);
  const removals = seen.filter((s) => s.method === 'DELETE');
  assert.ok(removals.every((s) => JSON.parse(s.body).prefixes.length <= 100));
  assert.ok(seen.every((s) => s.auth === `Bearer ${SERVICE}`), 'with the service key');
  assert.deepEqual(queue, []);
});

test('a storage failure is a 502 and leaves the queue for the next run', async () => {
  fill('attachments', ['u3/c1/a.txt']);
  storageDown = true;
  const r = await call(SERVICE);
  storageDown = false;
  assert.equal(r.status, 502);
  assert.deepEqual(r.body, { error: 'cleanup_failed' });
  assert.equal(queue.length, 1);
  const again = await call(SERVICE);
  assert.deepEqual(again.body, { removed: 1, more: false });
});
