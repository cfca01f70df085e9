-- Shared by every database test file; runs inside the file's transaction.
set client_min_messages = warning;
create schema if not exists tap;
create extension if not exists pgtap schema tap;
grant usage on schema tap to anon, authenticated, service_role;
set local search_path = public, tap;

-- Named values ({ana}, {dm}, ...) that the SQL run as a user can refer to.
create temp table vars (name text primary key, value text not null);

create function pg_temp.setvar(p_name text, p_value text) returns void
language sql as $$
  insert into vars values (p_name, p_value) on conflict (name) do update set value = excluded.value
$$;

create function pg_temp.var(p_name text) returns text
language sql stable as $$ select value from vars where name = p_name $$;

create function pg_temp.uid(p_name text) returns uuid
language sql stable as $$ select value::uuid from vars where name = p_name $$;

-- Replaces {name} by the quoted value of that name.
create function pg_temp.sub(p_sql text) returns text
language plpgsql stable as $$
declare
  r record;
begin
  for r in select name, value from vars order by length(name) desc loop
    p_sql := replace(p_sql, '{' || r.name || '}', quote_literal(r.value));
  end loop;
  return p_sql;
end
$$;

-- A user with a session, created as the auth service does.
create function pg_temp.mk_user(p_name text, p_display text default null) returns uuid
language plpgsql as $$
declare
  v_id uuid := gen_random_uuid();
  v_session uuid := gen_random_uuid();
begin
  insert into auth.users (id, aud, role, email, raw_user_meta_data, raw_app_meta_data, created_at, updated_at)
  values (v_id, 'authenticated', 'authenticated', p_name || '@example.com',
          jsonb_build_object('username', p_name, 'display_name', coalesce(p_display, initcap(p_name)),
                             'accepted_terms_version', '2026-11-beta-8'),
          '{"provider":"email","providers":["email"]}', now(), now());
  insert into auth.sessions (id, user_id, created_at, updated_at, aal)
  values (v_session, v_id, now(), now(), 'aal1');
  perform pg_temp.setvar(p_name, v_id::text);
  perform pg_temp.setvar(p_name || '_session', v_session::text);
  return v_id;
end
$$;

-- Claims of a user's session; amr says "signed in with the password just now".
create function pg_temp.claims(p_name text, p_aal text) returns text
language sql stable as $$
  select jsonb_build_object('sub', pg_temp.var(p_name), 'role', 'authenticated', 'aal', p_aal,
                            'session_id', pg_temp.var(p_name || '_session'),
                            'iss', 'https://proj.example.co/auth/v1',
                            'amr', jsonb_build_array(jsonb_build_object(
                              'method', 'password',
                              'timestamp', floor(extract(epoch from private.clock()))::bigint)))::text
$$;

-- Runs SQL as the named user (the way the REST layer does) and returns its
-- rows as a JSON array. The role is back to the owner afterwards.
create function pg_temp.as_user(p_name text, p_sql text, p_aal text default 'aal1') returns jsonb
language plpgsql as $$
declare
  v_result jsonb;
  v_sql text := pg_temp.sub(p_sql);
begin
  perform set_config('request.jwt.claims', pg_temp.claims(p_name, p_aal), true);
  perform set_config('role', 'authenticated', true);
  execute 'select coalesce(jsonb_agg(to_jsonb(t)), ''[]''::jsonb) from (' || v_sql || ') t' into v_result;
  perform set_config('role', 'postgres', true);
  perform set_config('request.jwt.claims', '', true);
  return v_result;
end
$$;

-- Runs a statement (update, delete, a call) as the named user.
create function pg_temp.run_as(p_name text, p_sql text, p_aal text default 'aal1') returns void
language plpgsql as $$
declare
  v_sql text := pg_temp.sub(p_sql);
begin
  perform set_config('request.jwt.claims', pg_temp.claims(p_name, p_aal), true);
  perform set_config('role', 'authenticated', true);
  execute v_sql;
  perform set_config('role', 'postgres', true);
  perform set_config('request.jwt.claims', '', true);
end
$$;

-- Rows a statement touched, as the named user.
create function pg_temp.count_as(p_name text, p_sql text) returns bigint
language plpgsql as $$
declare
  v_n bigint;
  v_sql text := pg_temp.sub(p_sql);
begin
  perform set_config('request.jwt.claims', pg_temp.claims(p_name, 'aal1'), true);
  perform set_config('role', 'authenticated', true);
  execute v_sql;
  get diagnostics v_n = row_count;
  perform set_config('role', 'postgres', true);
  perform set_config('request.jwt.claims', '', true);
  return v_n;
end
$$;

-- The first value of the first row, as text.
create function pg_temp.val_as(p_name text, p_sql text, p_aal text default 'aal1') returns text
language plpgsql as $$
declare
  v_row jsonb := pg_temp.as_user(p_name, p_sql, p_aal) -> 0;
begin
  return (select value #>> '{}' from jsonb_each(v_row) limit 1);
end
$$;

create function pg_temp.set_clock(p_at timestamptz) returns void
language sql as $$ select private.set_test_clock(p_at) $$;

create function pg_temp.advance(p_by interval) returns void
language sql as $$ select private.set_test_clock(private.clock() + p_by) $$;

-- Two people who are contacts, with their direct conversation.
create function pg_temp.befriend(p_a text, p_b text) returns uuid
language plpgsql as $$
declare
  v_conv uuid;
begin
  insert into public.contacts (requester, addressee, status, accepted_at)
  values (pg_temp.uid(p_a), pg_temp.uid(p_b), 'accepted', now());
  v_conv := private.ensure_direct(pg_temp.uid(p_a), pg_temp.uid(p_b));
  return v_conv;
end
$$;

select pg_temp.set_clock('2026-12-01 10:00:00+00');
