// The server function through supabase-js' functions client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { client, env, signedInClient } from './helpers.mjs';

test('turn-credentials hands out coturn shared-secret credentials to a signed-in user', async () => {
  const { client: c, userId } = await signedInClient('tc');
  const { data, error } = await c.functions.invoke('turn-credentials', { method: 'POST' });
  assert.equal(error, null);
  assert.ok(Array.isArray(data.iceServers) && data.iceServers.length > 0);
  const relay = data.iceServers.find((s) => [].concat(s.urls).some((u) => u.startsWith('turn')));
  assert.ok(relay, 'a TURN entry');
  const [expiry, uid] = relay.username.split(':');
  assert.equal(uid, userId);
  assert.ok(Number(expiry) > Date.now() / 1000 + 6 * 3600, 'valid well beyond the client cache');
  if (process.env.MW_STACK_DIR) {
    const secret = readFileSync(join(process.env.MW_STACK_DIR, 'server', 'keys', 'turn'), 'utf8').trim();
    assert.equal(relay.credential, createHmac('sha1', secret).update(relay.username).digest('base64'));
  }
});

test('turn-credentials refuses anonymous callers; unknown functions are 404', async () => {
  const anon = client();
  const refused = await anon.functions.invoke('turn-credentials', { method: 'POST' });
  assert.equal(refused.error?.context?.status, 401);
  const { client: c } = await signedInClient('tf');
  const missing = await c.functions.invoke('no-such-function', { method: 'POST' });
  assert.equal(missing.error?.context?.status, 404);
});
