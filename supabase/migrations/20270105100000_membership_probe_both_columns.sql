-- A message's membership check looks up (conversation, person). With the person's index on
-- person alone, the planner took it once someone was in hundreds of conversations and read
-- every one of their memberships per message (an older page in 27 ms). On both columns,
-- the check is a one-row probe whichever of the two indexes it takes; lookups by person
-- alone use its leading column as before.
create unique index if not exists conversation_members_user_conversation_key
  on public.conversation_members (user_id, conversation_id);
drop index if exists public.conversation_members_user_idx;
