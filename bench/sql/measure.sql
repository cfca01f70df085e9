-- EXPLAIN ANALYZE figures for the sidebar summaries and a 50-message page,
-- run as the benchmark user the way the REST layer runs them.
\set ON_ERROR_STOP 1
set client_min_messages = warning;

select id as owner, (select session_id from (select null::uuid as session_id) s) as sess from public.profiles where username = 'bench_owner' \gset
select c.id as conv from public.conversations c join public.profiles p on p.id in (c.user_low, c.user_high)
 where p.username = 'bench_p250' \gset

begin;
select set_config('bench.conv', :'conv', true) \gset x_
select set_config('request.jwt.claims', json_build_object('sub', :'owner', 'role', 'authenticated', 'aal', 'aal1')::text, true) \gset x_
set local role authenticated;

\echo '== my_chat_summaries() (500 conversations)'
explain (analyze, buffers, costs off) select * from public.my_chat_summaries();

\echo '== its body, as planned inside the function (run as the owner, like the function)'
reset role;
explain (analyze, buffers, costs off)
  select c.id,
         case when c.user_low = cm.user_id then c.user_high else c.user_low end,
         lm.body, lm.sender_id, lm.created_at, cm.unread_count, cm.hidden,
         coalesce(lm.deleted, false), lm.kind
    from public.conversation_members cm
    join public.conversations c on c.id = cm.conversation_id and c.kind = 'direct'
    left join lateral (
      select c.last_body as body, c.last_sender_id as sender_id, c.last_message_at as created_at,
             c.last_deleted as deleted, c.last_attachment_kind as kind
       where not cm.hidden_messages and c.last_message_id is not null
         and (cm.cleared_at is null or c.last_message_at > cm.cleared_at)
      union all
      select m.body, m.sender_id, m.created_at, m.deleted_at is not null, m.attachments -> 0 ->> 'kind'
        from (select x.body, x.sender_id, x.created_at, x.deleted_at, x.attachments
                from public.messages x
               where cm.hidden_messages and x.conversation_id = c.id
                 and (cm.cleared_at is null or x.created_at > cm.cleared_at)
                 and not exists (select 1 from public.message_hidden h where h.user_id = cm.user_id and h.message_id = x.id)
               order by x.created_at desc nulls last
               limit 1) m
    ) lm on true
   where cm.user_id = :'owner'::uuid
   order by lm.created_at desc nulls last;
set local role authenticated;

\echo '== first page of 50 (row rules applied)'
explain (analyze, buffers, costs off)
select id, conversation_id, sender_id, body, created_at, reply_to_id, reply_sender_id, reply_snippet, edited_at,
       deleted_at, forwarded, attachments, is_system, system_event
  from public.messages where conversation_id = :'conv'
 order by created_at desc nulls last limit 50;

\echo '== an older page of 50 (created_at < before)'
explain (analyze, buffers, costs off)
select id, conversation_id, sender_id, body, created_at, reply_to_id, reply_sender_id, reply_snippet, edited_at,
       deleted_at, forwarded, attachments, is_system, system_event
  from public.messages where conversation_id = :'conv' and created_at < '2026-11-01T00:16:40.250Z'
 order by created_at desc nulls last limit 50;

-- The older page's membership check must stay a one-row probe on (conversation, person); on
-- the person alone (hundreds of rows for this person) it made the page 27 ms.
create temp table bench_plan (ok boolean);
do $$
declare
  v jsonb;
begin
  execute format('explain (format json) select id from public.messages where conversation_id = %L and created_at < %L '
                 'order by created_at desc nulls last limit 50', current_setting('bench.conv'), '2026-11-01T00:16:40.250Z') into v;
  insert into bench_plan
  select count(*) > 0 and bool_and(n ->> 'Index Cond' like '%user_id%' and n ->> 'Index Cond' like '%conversation_id%')
    from jsonb_path_query(v, 'strict $.**') n
   where jsonb_typeof(n) = 'object' and n ->> 'Relation Name' = 'conversation_members';
end
$$;
select case when ok then 'ok' else 'OVER' end as older_page_membership_one_row_probe from bench_plan;

-- medians over repeated runs
create temp table bench_runs (what text, ms numeric);
do $$
declare
  i int;
  v json;
  v_conv uuid := current_setting('bench.conv')::uuid;
begin
  for i in 1..30 loop
    execute 'explain (analyze, format json) select * from public.my_chat_summaries()' into v;
    insert into bench_runs values ('my_chat_summaries', (v -> 0 ->> 'Execution Time')::numeric);
    execute format('explain (analyze, format json) select id, conversation_id, sender_id, body, created_at, reply_to_id, reply_sender_id, reply_snippet, edited_at, deleted_at, forwarded, attachments, is_system, system_event from public.messages where conversation_id = %L order by created_at desc nulls last limit 50', v_conv) into v;
    insert into bench_runs values ('page of 50 (first)', (v -> 0 ->> 'Execution Time')::numeric);
    execute format('explain (analyze, format json) select id, conversation_id, sender_id, body, created_at, reply_to_id, reply_sender_id, reply_snippet, edited_at, deleted_at, forwarded, attachments, is_system, system_event from public.messages where conversation_id = %L and created_at < %L order by created_at desc nulls last limit 50', v_conv, '2026-11-01T00:16:40.250Z') into v;
    insert into bench_runs values ('page of 50 (older)', (v -> 0 ->> 'Execution Time')::numeric);
  end loop;
end
$$;
-- The row rule alone, one row at a time, as a row-change feed checks each row for each
-- subscriber; and the read gate that every read statement evaluates once.
do $$
declare
  i int;
  j int;
  ok boolean;
  t0 timestamptz;
  ids uuid[];
  v_conv uuid := current_setting('bench.conv')::uuid;
begin
  select array_agg(id) into ids from (select id from public.messages where conversation_id = v_conv limit 500) x;
  for i in 1..30 loop
    t0 := clock_timestamp();
    for j in 1..array_length(ids, 1) loop
      select exists (select 1 from public.messages t where t.id = ids[j]) into ok;
    end loop;
    insert into bench_runs values ('row rule, one row by key', extract(epoch from clock_timestamp() - t0) * 1000 / array_length(ids, 1));
    t0 := clock_timestamp();
    for j in 1..500 loop
      select private.read_gate() into ok;
    end loop;
    insert into bench_runs values ('read gate, one call', extract(epoch from clock_timestamp() - t0) * 1000 / 500);
  end loop;
end
$$;
\echo '== median execution time of 30 runs (floor 5 ms each)'
select what, round(percentile_cont(0.5) within group (order by ms)::numeric, 3) as median_ms,
       round(max(ms), 3) as max_ms,
       case when percentile_cont(0.5) within group (order by ms) < 5 then 'ok' else 'OVER' end as under_5ms
  from bench_runs group by what order by what;
rollback;
