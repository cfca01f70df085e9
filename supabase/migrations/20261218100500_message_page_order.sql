-- Message pages are read newest first with "nulls last"; an index in exactly
-- that order lets a page stop after its 50 rows instead of sorting the whole
-- conversation. It keeps the one-message-per-millisecond uniqueness.
alter table public.messages drop constraint messages_conversation_created_key;
create unique index messages_conversation_created_key
  on public.messages (conversation_id, created_at desc nulls last);
