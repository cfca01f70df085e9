// Realtime through supabase-js as the application uses it: row-change feeds under the row
// rules, a private room with presence and broadcast between two people, a stranger refused.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { client, env, signedInClient } from './helpers.mjs';

const clients = [];
after(async () => {
  for (const c of clients) await c.removeAllChannels().catch(() => {});
});

function subscribed(channel, timeoutMs = 8000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer to the join')), timeoutMs);
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') { clearTimeout(timer); resolve(channel); }
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') { clearTimeout(timer); reject(err ?? new Error(status)); }
    });
  });
}

// Collects what a callback receives; next() waits for the first entry matching pred.
function inbox() {
  const items = [];
  const waiters = [];
  return {
    push(x) {
      items.push(x);
      for (const w of [...waiters]) if (w.pred(x)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(x); }
    },
    items,
    next(pred = () => true, timeoutMs = 5000) {
      const found = items.find(pred);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        waiters.push(w);
        setTimeout(() => { const i = waiters.indexOf(w); if (i >= 0) { waiters.splice(i, 1); reject(new Error('nothing arrived')); } }, timeoutMs);
      });
    },
  };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function person(prefix, realtime) {
  const p = await signedInClient(prefix, realtime ? { realtime } : {});
  clients.push(p.client);
  const token = (await p.client.auth.getSession()).data.session.access_token;
  p.client.realtime.setAuth(token);
  return p;
}

async function contactFeed(p) {
  const box = inbox();
  const ch = p.client.channel(`contacts-${p.userId}`)
    .on('postgres_changes', { event: '*', schema: 'public', table: 'contacts' }, (m) => box.push(m));
  await subscribed(ch);
  return box;
}

test('row changes reach both parties of a contact and never a stranger', async () => {
  const a = await person('rta');
  const b = await person('rtb', { vsn: '1.0.0' });   // the other serializer
  const c = await person('rtc');
  const [fa, fb, fc] = await Promise.all([contactFeed(a), contactFeed(b), contactFeed(c)]);

  const sent = await a.client.rpc('send_contact_request', { p_username: b.user.username });
  assert.equal(sent.error, null);
  assert.equal(sent.data, 'sent');
  for (const f of [fa, fb]) {
    const m = await f.next((x) => x.eventType === 'INSERT');
    assert.equal(m.schema, 'public');
    assert.equal(m.table, 'contacts');
    assert.equal(m.new.requester, a.userId);
    assert.equal(m.new.addressee, b.userId);
    assert.equal(m.new.status, 'pending');
    assert.match(m.commit_timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  }

  const accepted = await b.client.rpc('send_contact_request', { p_username: a.user.username });
  assert.equal(accepted.data, 'accepted');
  for (const f of [fa, fb]) {
    const m = await f.next((x) => x.eventType === 'UPDATE');
    assert.equal(m.new.status, 'accepted');
  }
  // Removing the contact: both parties hear the deletion (key only), the stranger nothing.
  const row = (await fa.next((x) => x.eventType === 'INSERT')).new;
  const removed = await a.client.from('contacts').delete().eq('id', row.id);
  assert.equal(removed.error, null);
  for (const f of [fa, fb]) {
    const m = await f.next((x) => x.eventType === 'DELETE');
    assert.deepEqual(m.old, { id: row.id });
  }
  await pause(300);
  assert.deepEqual(fc.items, [], 'the stranger heard of the contact');
});

test('a private room: presence and broadcast between the two people, a stranger refused', async () => {
  const a = await person('rpa');
  const b = await person('rpb');
  const c = await person('rpc');
  assert.equal((await a.client.rpc('send_contact_request', { p_username: b.user.username })).data, 'sent');
  assert.equal((await b.client.rpc('send_contact_request', { p_username: a.user.username })).data, 'accepted');
  const conv = await a.client.rpc('open_direct', { p_user: b.userId });
  assert.equal(conv.error, null);
  const topic = `conv:${conv.data}`;

  const room = (p) => p.client.channel(topic, {
    config: { private: true, broadcast: { self: false, ack: false }, presence: { key: p.userId } },
  });
  const typingA = inbox();
  const syncB = inbox();
  const ra = room(a).on('broadcast', { event: 'typing' }, (m) => typingA.push(m));
  const rb = room(b).on('presence', { event: 'sync' }, () => syncB.push(rb.presenceState()));
  await subscribed(ra);
  await subscribed(rb);

  assert.equal(await ra.track({ user: a.userId, status: 'Online', at: new Date().toISOString() }), 'ok');
  const state = await syncB.next((s) => s[a.userId]?.length === 1);
  assert.equal(state[a.userId][0].status, 'Online');
  assert.ok(state[a.userId][0].presence_ref);

  assert.equal(await rb.send({ type: 'broadcast', event: 'typing', payload: { user: b.userId, typing: true } }), 'ok');
  const typing = await typingA.next();
  assert.deepEqual(typing.payload, { user: b.userId, typing: true });

  // A stranger is refused the room, and so is an anonymous client.
  const rc = room(c);
  await assert.rejects(subscribed(rc), /Unauthorized: You do not have permissions to read from this Channel topic/);
  await c.client.removeChannel(rc);
  const anon = client();
  clients.push(anon);
  const ranon = anon.channel(topic, { config: { private: true } });
  await assert.rejects(subscribed(ranon), /Unauthorized/);
  await anon.removeChannel(ranon);

  // Leaving shows up in the other's presence.
  await a.client.removeChannel(ra);
  await syncB.next((s) => !s[a.userId]);
});

test("a reader's own private topic carries the message in the row-change form, another's refuses the join", async () => {
  const a = await person('rfa');
  const b = await person('rfb', { vsn: '1.0.0' });   // the other serializer
  const c = await person('rfc');
  assert.equal((await a.client.rpc('send_contact_request', { p_username: b.user.username })).data, 'sent');
  assert.equal((await b.client.rpc('send_contact_request', { p_username: a.user.username })).data, 'accepted');
  const conv = await a.client.rpc('open_direct', { p_user: b.userId });
  assert.equal(conv.error, null);

  const feed = (p) => {
    const box = inbox();
    const ch = p.client.channel(`user:${p.userId}`, { config: { private: true } })
      .on('broadcast', { event: '*' }, (m) => box.push(m));
    return { box, ch };
  };
  const fa = feed(a), fb = feed(b), fc = feed(c);
  await Promise.all([subscribed(fa.ch), subscribed(fb.ch), subscribed(fc.ch)]);

  // Somebody else's topic: refused, and an anonymous client too.
  const spy = c.client.channel(`user:${a.userId}`, { config: { private: true } });
  await assert.rejects(subscribed(spy), /Unauthorized: You do not have permissions to read from this Channel topic/);
  await c.client.removeChannel(spy);
  const anon = client();
  clients.push(anon);
  const ranon = anon.channel(`user:${a.userId}`, { config: { private: true } });
  await assert.rejects(subscribed(ranon), /Unauthorized/);
  await anon.removeChannel(ranon);

  const id = crypto.randomUUID();
  const sent = await a.client.rpc('send_message', { p_id: id, p_conversation: conv.data, p_body: 'olá' });
  assert.equal(sent.error, null);
  for (const f of [fa, fb]) {
    const m = await f.box.next((x) => x.payload?.table === 'messages');
    assert.equal(m.event, 'INSERT');
    assert.equal(m.payload.type, 'INSERT');
    assert.equal(m.payload.schema, 'public');
    assert.equal(m.payload.errors, null);
    assert.match(m.payload.commit_timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(m.payload.record.id, id);
    assert.equal(m.payload.record.body, 'olá');
    assert.equal(m.payload.record.sender_id, a.userId);
    assert.equal(m.payload.record.conversation_id, conv.data);
  }
  await pause(300);
  assert.deepEqual(fc.box.items.filter((x) => x.payload?.table === 'messages'), [], 'the stranger heard of the message');
});

test('public broadcast and presence between two clients, one on each serializer', async () => {
  const x = client();
  const y = client({ realtime: { vsn: '1.0.0' } });
  clients.push(x, y);
  const name = `lobby-${Date.now()}`;
  const got = inbox();
  const seen = inbox();
  const cx = x.channel(name, { config: { broadcast: { ack: true }, presence: { key: 'x' } } })
    .on('presence', { event: 'join' }, (e) => seen.push(e));
  const cy = y.channel(name, { config: { presence: { key: 'y' } } })
    .on('broadcast', { event: 'ping' }, (m) => got.push(m));
  await subscribed(cx);
  await subscribed(cy);
  assert.equal(await cx.send({ type: 'broadcast', event: 'ping', payload: { n: 1 } }), 'ok');
  assert.deepEqual((await got.next()).payload, { n: 1 });
  assert.equal(await cy.track({ who: 'y' }), 'ok');
  const j = await seen.next((e) => e.key === 'y');
  assert.equal(j.newPresences[0].who, 'y');
  assert.ok(env.url);
});
