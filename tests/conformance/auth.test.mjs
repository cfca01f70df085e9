// Auth flows through supabase-js exactly as an application uses them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { client, codeFromMail, decodeJwt, env, latestMail, signedInClient, totp, uniqueUser } from './helpers.mjs';

async function userWithToken(token) {
  return fetch(`${env.url}/auth/v1/user`, {
    headers: { apikey: env.anon, Authorization: `Bearer ${token}`, 'X-Supabase-Api-Version': '2024-01-01' },
  });
}

test('sign-up returns a session whose token carries the claims', async () => {
  const u = uniqueUser('su');
  const c = client();
  const { data, error } = await c.auth.signUp({
    email: u.email, password: u.password, options: { data: { username: u.username, display_name: u.display_name } },
  });
  assert.equal(error, null);
  assert.ok(data.session, 'a session comes back at once');
  assert.equal(data.user.email, u.email);
  assert.equal(data.user.user_metadata.username, u.username);
  const claims = decodeJwt(data.session.access_token);
  assert.equal(claims.sub, data.user.id);
  assert.equal(claims.role, 'authenticated');
  assert.equal(claims.aal, 'aal1');
  assert.equal(claims.amr[0].method, 'password');
  assert.ok(claims.session_id);
  assert.ok(claims.exp - claims.iat >= 3600);

  const again = await client().auth.signUp({ email: u.email, password: u.password });
  assert.equal(again.error?.code, 'user_already_exists');

  const weak = await client().auth.signUp({ email: uniqueUser('w').email, password: 'abc' });
  assert.equal(weak.error?.code, 'weak_password');
  assert.match(weak.error.message, /at least 8 characters/);
  assert.deepEqual(weak.error.reasons, ['length']);
});

test('password sign-in, wrong password and getUser', async () => {
  const { user } = await signedInClient('si');
  const c = client();
  const bad = await c.auth.signInWithPassword({ email: user.email, password: 'not-the-password' });
  assert.equal(bad.error?.status, 400);
  assert.equal(bad.error?.code, 'invalid_credentials');
  assert.equal(bad.error?.message, 'Invalid login credentials');
  const unknown = await c.auth.signInWithPassword({ email: `nobody-${Date.now()}@example.com`, password: 'whatever-123' });
  assert.equal(unknown.error?.code, 'invalid_credentials');

  const ok = await c.auth.signInWithPassword({ email: user.email, password: user.password });
  assert.equal(ok.error, null);
  const me = await c.auth.getUser();
  assert.equal(me.data.user.email, user.email);
  assert.equal(me.data.user.identities.length, 1);
});

test('refresh rotates the refresh token and keeps the session', async () => {
  const { client: c } = await signedInClient('rf');
  const before = (await c.auth.getSession()).data.session;
  const { data, error } = await c.auth.refreshSession();
  assert.equal(error, null);
  assert.notEqual(data.session.refresh_token, before.refresh_token);
  assert.equal(decodeJwt(data.session.access_token).session_id, decodeJwt(before.access_token).session_id);
  // The new access token works.
  assert.equal((await userWithToken(data.session.access_token)).status, 200);

  const unknown = await fetch(`${env.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: env.anon, 'Content-Type': 'application/json', 'X-Supabase-Api-Version': '2024-01-01' },
    body: JSON.stringify({ refresh_token: 'x'.repeat(40) }),
  });
  assert.equal(unknown.status, 400);
  assert.equal((await unknown.json()).code, 'refresh_token_not_found');
});

test('sign-out scopes end sessions at once, access tokens included', async () => {
  const { client: a, user } = await signedInClient('so');
  const b = client();
  await b.auth.signInWithPassword({ email: user.email, password: user.password });
  const c = client();
  await c.auth.signInWithPassword({ email: user.email, password: user.password });
  const tokenA = (await a.auth.getSession()).data.session.access_token;
  const tokenB = (await b.auth.getSession()).data.session.access_token;
  const tokenC = (await c.auth.getSession()).data.session.access_token;

  assert.equal((await b.auth.signOut({ scope: 'local' })).error, null);
  const refused = await userWithToken(tokenB);
  assert.equal(refused.status, 403);
  assert.equal((await refused.json()).code, 'session_not_found');
  assert.equal((await userWithToken(tokenA)).status, 200);

  assert.equal((await a.auth.signOut({ scope: 'others' })).error, null);
  assert.equal((await userWithToken(tokenC)).status, 403);
  assert.equal((await userWithToken(tokenA)).status, 200);

  const bad = await fetch(`${env.url}/auth/v1/logout?scope=everything`, {
    method: 'POST', headers: { apikey: env.anon, Authorization: `Bearer ${tokenA}`, 'X-Supabase-Api-Version': '2024-01-01' },
  });
  assert.equal(bad.status, 400);
  await a.auth.signOut();
  assert.equal((await userWithToken(tokenA)).status, 403);
});

test('password change: same and weak passwords refused, other sessions end', async () => {
  const { client: a, user } = await signedInClient('pw');
  const b = client();
  await b.auth.signInWithPassword({ email: user.email, password: user.password });
  const tokenB = (await b.auth.getSession()).data.session.access_token;

  const same = await a.auth.updateUser({ password: user.password });
  assert.equal(same.error?.code, 'same_password');
  assert.equal(same.error?.status, 422);
  const weak = await a.auth.updateUser({ password: 'short' });
  assert.equal(weak.error?.code, 'weak_password');

  const changed = await a.auth.updateUser({ password: 'Outra-senha-456', data: { theme: 'dark' } });
  assert.equal(changed.error, null);
  assert.equal(changed.data.user.user_metadata.theme, 'dark');
  assert.equal((await userWithToken(tokenB)).status, 403, 'the other session ended');
  const old = await client().auth.signInWithPassword({ email: user.email, password: user.password });
  assert.equal(old.error?.code, 'invalid_credentials');
  const fresh = await client().auth.signInWithPassword({ email: user.email, password: 'Outra-senha-456' });
  assert.equal(fresh.error, null);
});

test('TOTP: enrol, verify to aal2, a new sign-in owes the code, unenrol needs aal2', async () => {
  const { client: a, user } = await signedInClient('mf');
  const other = client();
  await other.auth.signInWithPassword({ email: user.email, password: user.password });
  const otherToken = (await other.auth.getSession()).data.session.access_token;

  const { data: factor, error } = await a.auth.mfa.enroll({ factorType: 'totp' });
  assert.equal(error, null);
  assert.match(factor.totp.qr_code, /^data:image\/svg\+xml;utf-8,<\?xml/);
  assert.match(factor.totp.uri, /^otpauth:\/\/totp\/.*secret=[A-Z2-7]{32}/);

  const wrong = await a.auth.mfa.challengeAndVerify({ factorId: factor.id, code: totp(factor.totp.secret, Date.now() - 10 * 60000) });
  assert.equal(wrong.error?.code, 'mfa_verification_failed');

  const aal1Refresh = (await a.auth.getSession()).data.session.refresh_token;
  const ok = await a.auth.mfa.challengeAndVerify({ factorId: factor.id, code: totp(factor.totp.secret) });
  assert.equal(ok.error, null);
  const stale = await fetch(`${env.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: env.anon, 'Content-Type': 'application/json', 'X-Supabase-Api-Version': '2024-01-01' },
    body: JSON.stringify({ refresh_token: aal1Refresh }),
  });
  assert.equal((await stale.json()).code, 'refresh_token_already_used', 'the aal1 refresh token mints nothing');
  const claims = decodeJwt((await a.auth.getSession()).data.session.access_token);
  assert.equal(claims.aal, 'aal2');
  assert.deepEqual(claims.amr.map((m) => m.method), ['totp', 'password']);
  const level = await a.auth.mfa.getAuthenticatorAssuranceLevel();
  assert.equal(level.data.currentLevel, 'aal2');
  assert.equal((await a.auth.refreshSession()).error, null, 'the session survives the stale refresh');
  assert.equal(decodeJwt((await a.auth.getSession()).data.session.access_token).aal, 'aal2');
  assert.equal((await userWithToken(otherToken)).status, 403, 'aal1 sessions end when the factor is verified');

  // The challenge cannot be used twice.
  const ch = await a.auth.mfa.challenge({ factorId: factor.id });
  assert.equal((await a.auth.mfa.verify({ factorId: factor.id, challengeId: ch.data.id, code: totp(factor.totp.secret) })).error, null);
  const reuse = await a.auth.mfa.verify({ factorId: factor.id, challengeId: ch.data.id, code: totp(factor.totp.secret) });
  assert.equal(reuse.error?.code, 'mfa_ip_address_mismatch');

  const b = client();
  await b.auth.signInWithPassword({ email: user.email, password: user.password });
  const pending = client();
  await pending.auth.signInWithPassword({ email: user.email, password: user.password });
  const pendingToken = (await pending.auth.getSession()).data.session.access_token;
  const levelB = await b.auth.mfa.getAuthenticatorAssuranceLevel();
  assert.equal(levelB.data.currentLevel, 'aal1');
  assert.equal(levelB.data.nextLevel, 'aal2');
  const refusedUnenroll = await b.auth.mfa.unenroll({ factorId: factor.id });
  assert.equal(refusedUnenroll.error?.code, 'insufficient_aal');
  const refusedPassword = await b.auth.updateUser({ password: 'Nova-senha-789' });
  assert.equal(refusedPassword.error?.code, 'insufficient_aal');

  // A later sign-in passing its code leaves another device's sign-in alone.
  const chB = await pending.auth.mfa.challenge({ factorId: factor.id });
  assert.equal((await pending.auth.mfa.verify({ factorId: factor.id, challengeId: chB.data.id, code: totp(factor.totp.secret) })).error, null);
  assert.equal((await userWithToken((await b.auth.getSession()).data.session.access_token)).status, 200);
  assert.notEqual(pendingToken, (await pending.auth.getSession()).data.session.access_token);

  const factors = await a.auth.mfa.listFactors();
  assert.equal(factors.data.totp.length, 1);
  assert.equal((await a.auth.mfa.unenroll({ factorId: factor.id })).error, null);
  assert.equal((await a.auth.mfa.listFactors()).data.totp.length, 0);
});

test('recovery: a one-time code by mail opens a session that can set the password', async () => {
  const { user } = await signedInClient('rc');
  const c = client();
  const started = Date.now() - 1000;
  assert.equal((await c.auth.resetPasswordForEmail(user.email)).error, null);
  const code = codeFromMail(await latestMail(user.email, { after: started }));

  const again = await c.auth.resetPasswordForEmail(user.email);
  assert.equal(again.error?.code, 'over_email_send_rate_limit');
  const unknown = await c.auth.resetPasswordForEmail(`nobody-${Date.now()}@example.com`);
  assert.equal(unknown.error, null, 'no hint whether the address has an account');

  const wrongCode = code === '000000' ? '111111' : '000000';
  const wrong = await c.auth.verifyOtp({ email: user.email, token: wrongCode, type: 'recovery' });
  assert.equal(wrong.error?.code, 'otp_expired');

  const { data, error } = await c.auth.verifyOtp({ email: user.email, token: code, type: 'recovery' });
  assert.equal(error, null);
  assert.equal(decodeJwt(data.session.access_token).amr[0].method, 'otp');
  assert.equal((await c.auth.updateUser({ password: 'Recuperada-321' })).error, null);
  const reused = await client().auth.verifyOtp({ email: user.email, token: code, type: 'recovery' });
  assert.equal(reused.error?.code, 'otp_expired', 'the code works once');
  const signIn = await client().auth.signInWithPassword({ email: user.email, password: 'Recuperada-321' });
  assert.equal(signIn.error, null);
});

test('the gateway refuses a wrong or missing key', async () => {
  const wrong = await fetch(`${env.url}/rest/v1/profiles?select=id`, { headers: { apikey: 'sb_publishable_wrong' } });
  assert.equal(wrong.status, 401);
  assert.equal((await wrong.json()).message, 'Invalid API key');
  const missing = await fetch(`${env.url}/auth/v1/user`);
  assert.equal(missing.status, 401);
  assert.equal((await missing.json()).message, 'No API key found in request');
  const forged = await userWithToken(`${'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9'}.${Buffer.from(JSON.stringify({ sub: '00000000-0000-0000-0000-000000000000', role: 'service_role', exp: 4102444800 })).toString('base64url')}.c2lnbmF0dXJl`);
  assert.equal(forged.status, 403);
  assert.equal((await forged.json()).code, 'bad_jwt');
});

test('recovery link in the PKCE flow hands back a code the verifier holder exchanges', async () => {
  const { user } = await signedInClient('pk');
  const c = client({ flowType: 'pkce' });
  const started = Date.now() - 1000;
  assert.equal((await c.auth.resetPasswordForEmail(user.email, { redirectTo: env.url })).error, null);
  const link = (await latestMail(user.email, { after: started })).match(/https?:\/\/\S+\/auth\/v1\/verify\?\S+/)[0];
  assert.match(link, /token=pkce_/);
  const res = await fetch(link, { redirect: 'manual' });
  assert.equal(res.status, 303);
  const code = new URL(res.headers.get('location')).searchParams.get('code');
  assert.ok(code, 'the redirect carries an auth code, not tokens');
  const { data, error } = await c.auth.exchangeCodeForSession(code);
  assert.equal(error, null);
  assert.equal(data.user.email, user.email);
  const again = await client({ flowType: 'pkce' }).auth.exchangeCodeForSession(code);
  assert.ok(again.error, 'a code without its verifier is refused');
});

test('getClaims works with the shared-secret tokens', async () => {
  const { client: c, userId } = await signedInClient('gc');
  const { data, error } = await c.auth.getClaims();
  assert.equal(error, null);
  assert.equal(data.claims.sub, userId);
  assert.equal(data.claims.aal, 'aal1');
});
