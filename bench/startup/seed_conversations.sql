-- Gives the account :'owner' (a user name) 500 contacts, each with a direct
-- conversation holding one message, the newest ones unread. Re-running does
-- nothing once the account has them.
\set ON_ERROR_STOP 1
set client_min_messages = warning;

select count(*) >= 500 as loaded from public.contacts c join public.profiles p on p.id = c.requester
 where p.username = :'owner' \gset
\if :loaded
\else
begin;
insert into auth.users (id, aud, role, email, raw_user_meta_data, created_at, updated_at)
select gen_random_uuid(), 'authenticated', 'authenticated', u || '@bench.invalid',
       jsonb_build_object('username', u, 'display_name', 'Pessoa ' || lpad(g::text, 3, '0')), now(), now()
  from generate_series(1, 500) g, lateral (select :'owner' || '_' || lpad(g::text, 3, '0') as u) x;

create temp table seed_owner as select id from public.profiles where username = :'owner';
create temp table seed_peers as
  select id, row_number() over (order by username) as n from public.profiles where username like :'owner' || '\_%';

insert into public.contacts (requester, addressee, status, created_at, accepted_at)
select o.id, p.id, 'accepted', now(), now() from seed_owner o, seed_peers p;

insert into public.conversations (kind, user_low, user_high, created_at)
select 'direct', least(o.id, p.id), greatest(o.id, p.id), now() - interval '3 days' from seed_owner o, seed_peers p;

create temp table seed_convs as
  select c.id, p.n, p.id as peer from public.conversations c
    join seed_peers p on p.id in (c.user_low, c.user_high)
    join seed_owner o on o.id in (c.user_low, c.user_high);

insert into public.conversation_members (conversation_id, user_id, role, joined_at, last_read_at)
select c.id, u, 'member', now() - interval '3 days', now() - interval '3 days'
  from seed_convs c, seed_owner o, lateral (values (o.id), (c.peer)) v(u);

insert into public.messages (id, conversation_id, sender_id, body, created_at)
select gen_random_uuid(), c.id, case when c.n % 4 = 0 then o.id else c.peer end,
       'mensagem da conversa ' || c.n, now() - c.n * interval '7 minutes'
  from seed_convs c, seed_owner o;

update public.conversations c set last_message_at = now() - b.n * interval '7 minutes'
  from seed_convs b where b.id = c.id;
select private.refresh_conversation_summary(array_agg(id)) from seed_convs \gset x_
update public.conversation_members m set unread_count = case when b.n % 4 = 0 then 0 else 1 end
  from seed_convs b, seed_owner o where b.id = m.conversation_id and m.user_id = o.id;
commit;
\endif
