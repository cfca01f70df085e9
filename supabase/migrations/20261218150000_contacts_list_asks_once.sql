-- The contact list checks who is signed in once per call. Inlined, the check
-- (three look-ups) ran for every contact row in the join and its condition:
-- 500 contacts took about 85 ms instead of 5 ms.
create or replace function public.my_contacts()
returns table (contact_id uuid, state text, user_id uuid, username text, display_name text, avatar_url text,
               personal_message text, verified_kind text, user_status text)
language sql stable security definer set search_path = ''
as $$
  with me as materialized (select private.require_user() as uid)
  select k.id,
         case when k.status = 'accepted' then 'accepted'
              when k.addressee = me.uid then 'pending_received'
              else 'pending_sent' end,
         p.id, p.username, p.display_name, p.avatar_url, p.personal_message, p.verified_kind,
         private.public_status(p.status)
    from me
    join public.contacts k on k.requester = me.uid or k.addressee = me.uid
    join public.profiles p on p.id = case when k.requester = me.uid then k.addressee else k.requester end
   order by k.status, lower(p.display_name)
$$;
