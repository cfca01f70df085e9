-- Loads the sidebar/page benchmark data once: one user with 500 direct
-- conversations of 2,000 messages each (1,000,000 messages). Re-running
-- does nothing when the data is there.
\set ON_ERROR_STOP 1
set client_min_messages = warning;

select exists (select 1 from public.profiles where username = 'bench_owner') as loaded \gset
\if :loaded
  \echo 'bench data already loaded'
\else
\echo 'loading 501 users, 500 conversations, 1,000,000 messages ...'
begin;
insert into auth.users (id, aud, role, email, raw_user_meta_data, created_at, updated_at)
select gen_random_uuid(), 'authenticated', 'authenticated', u || '@bench.invalid',
       jsonb_build_object('username', u, 'display_name', initcap(u)), now(), now()
  from (select 'bench_owner' as u union all select 'bench_p' || lpad(g::text, 3, '0') from generate_series(1, 500) g) x;

create temp table bench_owner as select id from public.profiles where username = 'bench_owner';
create temp table bench_peers as
  select id, row_number() over (order by username) as n from public.profiles where username like 'bench_p%';

insert into public.contacts (requester, addressee, status, created_at, accepted_at)
select o.id, p.id, 'accepted', now(), now() from bench_owner o, bench_peers p;

insert into public.conversations (kind, user_low, user_high, created_at)
select 'direct', least(o.id, p.id), greatest(o.id, p.id), now() - interval '30 days' from bench_owner o, bench_peers p;

create temp table bench_convs as
  select c.id, p.n, p.id as peer from public.conversations c
    join bench_peers p on p.id in (c.user_low, c.user_high)
    join bench_owner o on o.id in (c.user_low, c.user_high);

insert into public.conversation_members (conversation_id, user_id, role, joined_at, last_read_at)
select c.id, u, 'member', now() - interval '30 days', now() - interval '30 days' + (c.n * interval '1 minute')
  from bench_convs c, bench_owner o, lateral (values (o.id), (c.peer)) v(u);

-- 2,000 messages per conversation, one second apart (each conversation
-- offset by its own milliseconds), every 40th with a picture, every 97th
-- deleted for all
-- A million rows are no live traffic: the readers' feeds are not told of them.
alter table public.messages disable trigger messages_reader_feed;
insert into public.messages (id, conversation_id, sender_id, body, created_at, attachments, deleted_at)
select gen_random_uuid(), c.id,
       case when g % 3 = 0 then o.id else c.peer end,
       case when g % 97 = 0 then '' else 'mensagem número ' || g || ' da conversa ' || c.n end,
       timestamptz '2026-11-01 00:00:00+00' + g * interval '1 second' + c.n * interval '1 millisecond',
       case when g % 40 = 0 then jsonb_build_array(jsonb_build_object('id', gen_random_uuid()::text, 'name', 'foto.jpg',
              'size', 123456, 'kind', 'image', 'path', 'x/y/z.jpg', 'mime', 'image/jpeg')) end,
       case when g % 97 = 0 then timestamptz '2026-11-02 00:00:00+00' end
  from bench_convs c, bench_owner o, generate_series(1, 2000) g;

update public.conversations c
   set last_message_at = timestamptz '2026-11-01 00:00:00+00' + 2000 * interval '1 second' + b.n * interval '1 millisecond'
  from bench_convs b where b.id = c.id;
select private.refresh_conversation_summary(array_agg(id)) from bench_convs \gset x_
update public.conversation_members m set unread_count = (b.n % 17)
  from bench_convs b where b.id = m.conversation_id;
-- a few messages deleted for the owner, among them some conversations' newest
-- (those conversations take the per-member look-up)
insert into public.message_hidden (user_id, message_id)
select o.id, m.id from bench_owner o, bench_convs b
  join lateral (select id from public.messages where conversation_id = b.id order by created_at desc limit 3) m on true
 where b.n % 25 = 0;
alter table public.messages enable trigger messages_reader_feed;
commit;
\echo 'loaded'
\endif

vacuum analyze public.messages, public.conversations, public.conversation_members, public.message_hidden,
  public.contacts, public.profiles;
