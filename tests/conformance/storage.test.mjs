// Storage through supabase-js (storage-js): upload, no overwrite, signed URL, download, list, remove.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { client, env, signedInClient } from './helpers.mjs';

const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');

test('upload, signed URL and download in the avatars bucket', async () => {
  const { client: c, userId } = await signedInClient('st');
  const bucket = c.storage.from('avatars');
  const path = `${userId}/avatar_${Date.now()}.png`;

  const up = await bucket.upload(path, PNG, { contentType: 'image/png' });
  assert.equal(up.error, null);
  assert.equal(up.data.path, path);
  assert.equal(up.data.fullPath, `avatars/${path}`);

  const again = await bucket.upload(path, PNG, { contentType: 'image/png' });
  assert.equal(again.error?.statusCode, '409');
  const wrongType = await bucket.upload(`${userId}/x.txt`, Buffer.from('x'), { contentType: 'text/plain' });
  assert.equal(wrongType.error?.statusCode, '415');
  const stranger = await signedInClient('su');
  const foreign = await stranger.client.storage.from('avatars').upload(`${userId}/intruder.png`, PNG, { contentType: 'image/png' });
  assert.equal(foreign.error?.statusCode, '403');

  const signed = await bucket.createSignedUrl(path, 60);
  assert.equal(signed.error, null);
  assert.ok(signed.data.signedUrl.startsWith(`${env.url}/storage/v1/object/sign/avatars/${path}?token=`));
  const fetched = await fetch(signed.data.signedUrl);
  assert.equal(fetched.status, 200);
  assert.deepEqual(Buffer.from(await fetched.arrayBuffer()), PNG);
  assert.equal(fetched.headers.get('content-type'), 'image/png');

  const pub = bucket.getPublicUrl(path);
  const anonymous = await fetch(pub.data.publicUrl);
  assert.equal(anonymous.status, 200);

  const dl = await bucket.download(path);
  assert.equal(dl.error, null);
  assert.deepEqual(Buffer.from(await dl.data.arrayBuffer()), PNG);

  const listed = await bucket.list(userId);
  assert.equal(listed.error, null);
  assert.deepEqual(listed.data.map((o) => o.name), [path.split('/')[1]]);
  assert.equal(listed.data[0].metadata.size, PNG.length);

  const removed = await bucket.remove([path]);
  assert.equal(removed.error, null);
  assert.equal(removed.data.length, 1);
  const gone = await bucket.download(path);
  assert.ok(gone.error);
  assert.equal((await fetch(signed.data.signedUrl)).status, 400);
});

test('a blob upload goes as multipart and a bad token is refused', async () => {
  const { client: c, userId } = await signedInClient('sm');
  const bucket = c.storage.from('avatars');
  const path = `${userId}/avatar_${Date.now()}.png`;
  const up = await bucket.upload(path, new Blob([PNG], { type: 'image/png' }), { contentType: 'image/png', upsert: true });
  assert.equal(up.error, null);
  const dl = await bucket.download(path);
  assert.deepEqual(Buffer.from(await dl.data.arrayBuffer()), PNG);
  const bad = await fetch(`${env.url}/storage/v1/object/sign/avatars/${path}?token=eyJhbGciOiJIUzI1NiJ9.e30.bad`);
  assert.equal(bad.status, 400);
  assert.equal((await bad.json()).statusCode, '400');
  await bucket.remove([path]);
});

test('an attachment goes through the ticket, the upload and the message, and only members read it', async () => {
  const a = await signedInClient('aa');
  const b = await signedInClient('ab');
  const stranger = await signedInClient('ac');
  const req = await a.client.rpc('send_contact_request', { p_username: b.user.username });
  assert.equal(req.error, null);
  const contacts = await b.client.rpc('my_contacts');
  const pending = contacts.data.find((c) => c.user_id === a.userId);
  assert.ok(pending, 'the request reached the addressee');
  const accepted = await b.client.from('contacts').update({ status: 'accepted' }).eq('id', pending.contact_id).select('id');
  assert.equal(accepted.error, null);
  assert.equal(accepted.data.length, 1);
  const conv = await a.client.rpc('open_direct', { p_user: b.userId });
  assert.equal(conv.error, null);

  const ticket = await a.client.rpc('request_upload', { p_conversation: conv.data, p_name: 'relatório final.pdf', p_size: 5, p_mime: 'application/pdf' });
  assert.equal(ticket.error, null);
  const { attachment_id: attachmentId, storage_path: path } = ticket.data[0];
  const files = a.client.storage.from('attachments');
  const notTicketed = await files.upload(`${a.userId}/${conv.data}/other.pdf`, Buffer.from('%PDF-'), { contentType: 'application/pdf' });
  assert.equal(notTicketed.error?.statusCode, '403');
  const up = await files.upload(path, Buffer.from('%PDF-'), { contentType: 'application/pdf' });
  assert.equal(up.error, null);
  const fin = await a.client.rpc('finalize_upload', { p_attachment: attachmentId });
  assert.equal(fin.error, null);
  const sent = await a.client.rpc('send_message', {
    p_id: crypto.randomUUID(), p_conversation: conv.data, p_body: '', p_attachment_ids: [attachmentId],
  });
  assert.equal(sent.error, null);

  const forB = await b.client.storage.from('attachments').createSignedUrl(path, 3600);
  assert.equal(forB.error, null);
  const got = await fetch(forB.data.signedUrl);
  assert.equal(await got.text(), '%PDF-');
  const forStranger = await stranger.client.storage.from('attachments').createSignedUrl(path, 3600);
  assert.equal(forStranger.error?.statusCode, '404');
  const removedByB = await b.client.storage.from('attachments').remove([path]);
  assert.deepEqual(removedByB.data, [], 'only the uploader removes');
});

// Two contacts with their direct conversation.
async function contactsWithConversation(prefix) {
  const a = await signedInClient(`${prefix}a`);
  const b = await signedInClient(`${prefix}b`);
  assert.equal((await a.client.rpc('send_contact_request', { p_username: b.user.username })).error, null);
  const pending = (await b.client.rpc('my_contacts')).data.find((c) => c.user_id === a.userId);
  assert.equal((await b.client.from('contacts').update({ status: 'accepted' }).eq('id', pending.contact_id)).error, null);
  const conv = await a.client.rpc('open_direct', { p_user: b.userId });
  assert.equal(conv.error, null);
  return { a, b, conversation: conv.data };
}

test('an upload is held to its ticket: size, quota, and no signed URL before it is finalised', async () => {
  const { a, conversation } = await contactsWithConversation('sq');
  const files = a.client.storage.from('attachments');
  const small = await a.client.rpc('request_upload', { p_conversation: conversation, p_name: 'um byte.dat', p_size: 1, p_mime: 'application/octet-stream' });
  assert.equal(small.error, null);
  const big = await files.upload(small.data[0].storage_path, Buffer.alloc(2 * 1024 * 1024, 7), { contentType: 'application/octet-stream' });
  assert.equal(big.error?.statusCode, '413', 'more than the ticket declared is refused');

  const exact = await files.upload(small.data[0].storage_path, Buffer.from([7]), { contentType: 'application/octet-stream' });
  assert.equal(exact.error, null);
  const early = await files.createSignedUrl(small.data[0].storage_path, 3600);
  assert.equal(early.error?.statusCode, '404', 'no signed URL before finalize_upload');
  assert.equal((await a.client.rpc('finalize_upload', { p_attachment: small.data[0].attachment_id })).data, 'ok');
  const late = await files.createSignedUrl(small.data[0].storage_path, 3600);
  assert.equal(late.error, null);
  const tooLong = await files.createSignedUrl(small.data[0].storage_path, 8 * 86400);
  assert.equal(tooLong.error?.statusCode, '400', 'signed URLs live at most a week');

  // Pending tickets count in the quota: what is asked for is counted at once.
  const first = await a.client.rpc('request_upload', { p_conversation: conversation, p_name: 'a.dat', p_size: 10 * 1024 * 1024, p_mime: 'application/octet-stream' });
  assert.equal(first.error, null);
  const limits = (await a.client.rpc('attachment_limits')).data[0];
  assert.equal(limits.used_bytes, 10 * 1024 * 1024 + 1, 'the pending ticket is counted');
});

test('avatar types are stored without parameters and objects are served with nosniff', async () => {
  const { client: c, userId } = await signedInClient('sn');
  const bucket = c.storage.from('avatars');
  const path = `${userId}/avatar_${Date.now()}.png`;
  const up = await bucket.upload(path, PNG, { contentType: 'image/png; x=<script>' });
  assert.equal(up.error, null);
  const served = await fetch(bucket.getPublicUrl(path).data.publicUrl);
  assert.equal(served.status, 200);
  assert.equal(served.headers.get('content-type'), 'image/png');
  assert.equal(served.headers.get('x-content-type-options'), 'nosniff');
});
