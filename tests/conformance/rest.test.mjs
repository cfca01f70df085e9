// Tables and procedures through supabase-js (postgrest-js) as the program uses them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { client, signedInClient, uniqueUser } from './helpers.mjs';

test('a procedure call, anonymous and signed in', async () => {
  const anon = client();
  const free = await anon.rpc('username_available', { p_username: uniqueUser('free').username });
  assert.equal(free.error, null);
  assert.equal(free.data, true);
  const bad = await anon.rpc('username_available', { p_username: 'No Spaces Allowed' });
  assert.equal(bad.data, false);

  const { client: c, user } = await signedInClient('rp');
  const taken = await c.rpc('username_available', { p_username: user.username });
  assert.equal(taken.data, false);
  const rows = await c.rpc('suspension_status');
  assert.equal(rows.error, null);
  assert.ok(Array.isArray(rows.data), 'a set of rows is a list');
  assert.equal(rows.data[0].suspended, false);

  const missing = await c.rpc('username_availabel', { p_username: 'x' });
  assert.equal(missing.error.code, 'PGRST202');
  assert.equal(missing.status, 404);
  assert.match(missing.error.hint, /public\.username_available/);
  const wrongArgs = await c.rpc('username_available', { p_name: 'x' });
  assert.equal(wrongArgs.error.code, 'PGRST202');
});

test('a table read and update under the row rules', async () => {
  const { client: c, user, userId } = await signedInClient('tb');
  const mine = await c.from('profiles').select('*').eq('id', userId);
  assert.equal(mine.error, null);
  assert.equal(mine.data.length, 1);
  assert.equal(mine.data[0].username, user.username);
  assert.match(mine.data[0].created_at ?? '2024-01-01T00:00:00+00:00', /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);

  const upd = await c.from('profiles').update({ display_name: 'Ana Souza', status: 'Ausente' })
    .eq('id', userId).select('display_name,status').single();
  assert.equal(upd.error, null);
  assert.deepEqual(upd.data, { display_name: 'Ana Souza', status: 'Ausente' });

  const plain = await c.from('profiles').update({ personal_message: 'oi' }).eq('id', userId);
  assert.equal(plain.error, null);
  assert.equal(plain.status, 204);

  // Another user's row is not there for this one.
  const other = await signedInClient('tc');
  const hidden = await c.from('profiles').select('id').eq('id', other.userId);
  assert.deepEqual(hidden.data, []);
  const none = await c.from('profiles').select('id').eq('id', other.userId).single();
  assert.equal(none.error.code, 'PGRST116');
  const maybe = await c.from('profiles').select('id').eq('id', other.userId).maybeSingle();
  assert.equal(maybe.error, null);
  assert.equal(maybe.data, null);

  // A column the table lacks, and one the user may not change.
  const unknown = await c.from('profiles').select('nope').eq('id', userId);
  assert.equal(unknown.error.code, '42703');
  const locked = await c.from('profiles').update({ username: 'someone.else' }).eq('id', userId);
  assert.equal(locked.error.code, '42501');
  assert.equal(locked.status, 403);

  const counted = await c.from('profiles').select('id', { count: 'exact', head: false }).eq('id', userId);
  assert.equal(counted.count, 1);
  const missingTable = await c.from('profilez').select('*');
  assert.equal(missingTable.error.code, 'PGRST205');
});
