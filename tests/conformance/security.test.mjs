// Attacks on the accounts that the service refuses: guessing a recovery code through the
// link's token, open redirects in the mailed link, relay credentials for a session that
// owes its second factor, and enumerating user names from one address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { request } from 'node:http';
import { client, codeFromMail, env, latestMail, signedInClient, totp } from './helpers.mjs';

async function verifyHash(tokenHash, type = 'recovery') {
  const res = await fetch(`${env.url}/auth/v1/verify`, {
    method: 'POST',
    headers: { apikey: env.anon, 'Content-Type': 'application/json', 'X-Supabase-Api-Version': '2024-01-01' },
    body: JSON.stringify({ type, token_hash: tokenHash }),
  });
  return { status: res.status, body: await res.json() };
}

async function mailedRecovery(email, redirectTo) {
  const started = Date.now() - 1000;
  const c = client({ flowType: 'implicit' });
  assert.equal((await c.auth.resetPasswordForEmail(email, redirectTo ? { redirectTo } : {})).error, null);
  const mail = await latestMail(email, { after: started });
  return { code: codeFromMail(mail), link: mail.match(/https?:\/\/\S+\/auth\/v1\/verify\?\S+/)[0] };
}

test('recovery: the link token cannot be worked out from the address and a guessed code', async () => {
  const { user } = await signedInClient('rh');
  const { code, link } = await mailedRecovery(user.email);
  // What a guesser computes for each of the million codes, without any attempt limit.
  const derived = createHash('sha224').update(user.email + code).digest('hex');
  const guessed = await verifyHash(derived);
  assert.equal(guessed.status, 403);
  assert.equal(guessed.body.code, 'otp_expired');
  // The mailed link itself still works.
  const token = new URL(link).searchParams.get('token');
  const ok = await verifyHash(token);
  assert.equal(ok.status, 200, JSON.stringify(ok.body));
  assert.ok(ok.body.access_token);
});

test('recovery: wrong codes burn the code for the link as well', async () => {
  const { user } = await signedInClient('rb');
  const { code, link } = await mailedRecovery(user.email);
  const c = client();
  for (let i = 0; i < 5; i++) {
    const wrongCode = String((Number(code) + 1 + i) % 1000000).padStart(6, '0');
    const wrong = await c.auth.verifyOtp({ email: user.email, token: wrongCode, type: 'recovery' });
    assert.equal(wrong.error?.code, 'otp_expired');
  }
  const viaLink = await verifyHash(new URL(link).searchParams.get('token'));
  assert.equal(viaLink.body.code, 'otp_expired', 'the burnt code opens nothing through its link');
  const viaCode = await c.auth.verifyOtp({ email: user.email, token: code, type: 'recovery' });
  assert.equal(viaCode.error?.code, 'otp_expired', 'nor through the code');
});

test('the mailed link redirects only to an allowed origin, compared exactly', async () => {
  const { user } = await signedInClient('rr');
  const site = new URL(env.url);
  const lookalikes = [
    `${site.protocol}//${site.host}.evil.example/`,
    `${site.protocol}//${site.host}@evil.example/`,
    `${site.protocol}//${site.hostname}:${Number(site.port) + 1}/`,
    `https://${site.host}/`,
  ];
  for (const [i, target] of lookalikes.entries()) {
    // One recovery mail per address and minute: a fresh account per attempt.
    const who = i === 0 ? user : (await signedInClient('rr')).user;
    const { link } = await mailedRecovery(who.email, target);
    const res = await fetch(link, { redirect: 'manual' });
    assert.equal(res.status, 303);
    const location = new URL(res.headers.get('location'));
    assert.equal(location.origin, site.origin, `${target} is not followed: ${location}`);
  }
  // The service's own address with a path of its own is.
  const own = `${env.url}/voltar`;
  const { link } = await mailedRecovery((await signedInClient('rr')).user.email, own);
  const res = await fetch(link, { redirect: 'manual' });
  assert.ok(res.headers.get('location').startsWith(`${own}#access_token=`));
});

test('relay credentials are refused to a session that owes its second factor', async () => {
  const { client: a, user } = await signedInClient('tm');
  const { data: factor } = await a.auth.mfa.enroll({ factorType: 'totp' });
  assert.equal((await a.auth.mfa.challengeAndVerify({ factorId: factor.id, code: totp(factor.totp.secret) })).error, null);
  const full = await a.functions.invoke('turn-credentials', { method: 'POST' });
  assert.equal(full.error, null, 'the aal2 session gets them');

  const second = client();
  assert.equal((await second.auth.signInWithPassword({ email: user.email, password: user.password })).error, null);
  const token = (await second.auth.getSession()).data.session.access_token;
  const res = await fetch(`${env.url}/functions/v1/turn-credentials`, {
    method: 'POST', headers: { apikey: env.anon, Authorization: `Bearer ${token}` },
  });
  assert.equal(res.status, 403);
  assert.equal((await res.json()).error, 'mfa_required');
});

// From an address of its own, so the flood does not spend the other tests' allowance.
function rpcFrom(localAddress, name, args) {
  const url = new URL(`${env.url}/rest/v1/rpc/${name}`);
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const req = request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', localAddress,
      headers: { apikey: env.anon, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.status ?? res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('anonymous user-name checks are limited per address', async () => {
  const flood = [];
  for (let i = 0; i < 80; i++) flood.push(await rpcFrom('127.0.0.3', 'username_available', { p_username: `livre${i}x` }));
  const limited = flood.filter((r) => r.status === 400 && JSON.parse(r.body).message === 'rate_limited');
  assert.ok(flood[0].status === 200, flood[0].body);
  assert.ok(limited.length >= 10, `only ${limited.length} of 80 were limited`);
  // Another address is not affected.
  const other = await rpcFrom('127.0.0.4', 'username_available', { p_username: 'outro1x' });
  assert.equal(other.status, 200, other.body);
});

test('an e-mail change waits for the new address to confirm, and the old one is told', async () => {
  const { client: c, user } = await signedInClient('ec');
  const newEmail = `novo-${user.email}`;
  const started = Date.now() - 1000;
  const { data, error } = await c.auth.updateUser({ email: newEmail });
  assert.equal(error, null);
  assert.equal(data.user.email, user.email, 'not changed yet');
  assert.equal(data.user.new_email, newEmail);
  const notice = await latestMail(user.email, { after: started });
  assert.match(notice, new RegExp(newEmail.replace(/[.+]/g, '\\$&')));
  const code = codeFromMail(await latestMail(newEmail, { after: started }));
  const still = await client().auth.signInWithPassword({ email: user.email, password: user.password });
  assert.equal(still.error, null, 'the old address signs in until the new one confirms');

  const wrong = await client().auth.verifyOtp({ email: newEmail, token: code === '000000' ? '111111' : '000000', type: 'email_change' });
  assert.equal(wrong.error?.code, 'otp_expired');
  const ok = await c.auth.verifyOtp({ email: newEmail, token: code, type: 'email_change' });
  assert.equal(ok.error, null);
  assert.equal((await c.auth.getUser()).data.user.email, newEmail);
  const moved = await client().auth.signInWithPassword({ email: newEmail, password: user.password });
  assert.equal(moved.error, null);
});

test("a suspension ends the account's private channels and its feed delivers nothing more", async () => {
  const a = await signedInClient('sa');
  const b = await signedInClient('sb');
  assert.equal((await a.client.rpc('send_contact_request', { p_username: b.user.username })).data, 'sent');
  assert.equal((await b.client.rpc('send_contact_request', { p_username: a.user.username })).data, 'accepted');
  const conv = (await a.client.rpc('open_direct', { p_user: b.userId })).data;
  a.client.realtime.setAuth((await a.client.auth.getSession()).data.session.access_token);
  const statuses = [];
  const heard = [];
  const joined = (topic) => new Promise((resolve, reject) => {
    const ch = a.client.channel(topic, { config: { private: true } }).on('broadcast', { event: '*' }, (m) => heard.push(m));
    ch.subscribe((status) => {
      statuses.push(`${topic} ${status}`);
      if (status === 'SUBSCRIBED') resolve(ch);
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(new Error(status));
    });
  });
  await joined(`user:${a.userId}`);
  await joined(`conv:${conv}`);

  const operator = client({ key: env.service });
  assert.equal((await operator.rpc('operator_suspend_account', { p_user: a.userId, p_reason: 'spam' })).error, null);
  const deadline = Date.now() + 5000;
  const ended = (topic) => statuses.some((s) => s.startsWith(topic) && !s.endsWith('SUBSCRIBED'));
  while (Date.now() < deadline && !(ended(`user:${a.userId}`) && ended(`conv:${conv}`))) await new Promise((r) => setTimeout(r, 50));
  assert.ok(ended(`user:${a.userId}`), `the feed topic stayed: ${statuses}`);
  assert.ok(ended(`conv:${conv}`), `the direct room stayed: ${statuses}`);

  heard.length = 0;
  assert.equal((await b.client.rpc('send_message', { p_id: crypto.randomUUID(), p_conversation: conv, p_body: 'ainda aí?' })).error, null);
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(heard, [], 'nothing reaches the suspended account');
  await a.client.removeAllChannels();
});
