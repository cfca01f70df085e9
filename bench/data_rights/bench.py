#!/usr/bin/env python3
"""Export and removal of a heavy account, through the service, beside their floors.

Export: POST /rest/v1/rpc/export_my_data for an account with N messages (default 100,000):
the wall time of the whole answer, and the service's peak memory during it (VmHWM after
resetting it, minus the resident size before). Floors, same run: the same procedure in psql
under the same role and claims (what the database alone needs), and the same export of an
account with 100 messages (the memory any export takes).

Removal: POST /rest/v1/rpc/delete_my_account of an account with N messages, beside the same
procedure in psql for another account seeded the same way.

Needs the stack environment (MW_API_URL, MW_ANON_KEY, MW_PG_CONNINFO, MW_STACK_DIR).
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request
import uuid

API = os.environ["MW_API_URL"]
KEY = os.environ.get("MW_ANON_KEY", "")
PG = os.environ["MW_PG_CONNINFO"]
STACK = os.environ["MW_STACK_DIR"]
N = int(os.environ.get("RIGHTS_BENCH_MESSAGES", "100000"))
REPS = int(os.environ.get("RIGHTS_BENCH_REPS", "3"))


def psql(sql, out=None):
    return subprocess.run(["psql", PG, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          check=True, stdout=out if out is not None else subprocess.PIPE,
                          text=out is None).stdout


def call(path, token, body, timeout=900):
    req = urllib.request.Request(API + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"apikey": KEY, "Authorization": "Bearer " + token,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        size = 0
        while True:
            chunk = r.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
        return r.status, size


def signup(tag):
    name = "rb" + uuid.uuid4().hex[:10]
    body = {"email": name + "@bench.invalid", "password": "Bench-senha-123",
            "data": {"username": name, "display_name": "Bench " + tag}}
    req = urllib.request.Request(API + "/auth/v1/signup", data=json.dumps(body).encode(), method="POST",
                                 headers={"apikey": KEY, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        j = json.load(r)
    return j["access_token"], j["user"]["id"]


def seed(uid, n):
    """A contact with a direct conversation holding n messages of the account (triggers off while loading)."""
    peer = str(uuid.uuid4())
    psql(f"""
begin;
insert into auth.users (id, aud, role, email, raw_user_meta_data, created_at, updated_at)
values ('{peer}', 'authenticated', 'authenticated', 'p{peer[:12]}@bench.invalid',
        jsonb_build_object('username', 'p{peer[:12].replace('-', '')}', 'display_name', 'Par'), now(), now());
insert into public.contacts (requester, addressee, status, accepted_at) values ('{uid}', '{peer}', 'accepted', now());
select private.ensure_direct('{uid}', '{peer}');
set local session_replication_role = replica;
insert into public.messages (id, conversation_id, sender_id, body, created_at)
select gen_random_uuid(), c.id, '{uid}', 'mensagem de teste número ' || g || ', com um pouco de texto para pesar',
       now() - interval '30 days' + g * interval '1 millisecond'
  from public.conversations c, generate_series(1, {n}) g
 where c.kind = 'direct' and c.user_low = least('{uid}'::uuid, '{peer}'::uuid) and c.user_high = greatest('{uid}'::uuid, '{peer}'::uuid);
commit;
""")


def claims(uid):
    return json.dumps({"sub": uid, "role": "authenticated", "aal": "aal1",
                       "amr": [{"method": "password", "timestamp": int(time.time())}]})


def as_user(uid, statement):
    return ("begin; select set_config('role', 'authenticated', true), "
            f"set_config('request.jwt.claims', '{claims(uid)}', true); {statement}; commit;")


def service_pid():
    with open(os.path.join(STACK, "server.pid")) as f:
        return int(f.read().strip())


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def timed_rest(pid, path, token, body):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")   # resets the peak resident size to the current one
    before = status_kb(pid, "VmRSS")
    t0 = time.monotonic()
    status, size = call(path, token, body)
    seconds = time.monotonic() - t0
    peak = status_kb(pid, "VmHWM") - before
    if status >= 300:
        raise SystemExit(f"{path} answered {status}")
    return seconds, peak, size


def timed_psql(uid, statement):
    t0 = time.monotonic()
    with open(os.devnull, "w") as null:
        psql(as_user(uid, statement), out=null)
    return time.monotonic() - t0


def mmm(values, fmt):
    return "min {} / median {} / max {}".format(fmt(min(values)), fmt(statistics.median(values)), fmt(max(values)))


def main():
    pid = service_pid()
    print(f"data_rights: {N} messages, {REPS} runs each; service pid {pid}")
    token, uid = signup("export")
    seed(uid, N)
    small_token, small_uid = signup("small")
    seed(small_uid, 100)

    rest, floor, small = [], [], []
    size = 0
    for _ in range(REPS):
        seconds, peak, size = timed_rest(pid, "/rest/v1/rpc/export_my_data", token, {})
        rest.append((seconds, peak))
        floor.append(timed_psql(uid, "select public.export_my_data()::text"))
        small.append(timed_rest(pid, "/rest/v1/rpc/export_my_data", small_token, {})[:2])
    print(f"export: answer {size / 1e6:.1f} MB")
    print("export: service   time " + mmm([r[0] for r in rest], lambda v: f"{v:.2f} s") +
          "; peak memory " + mmm([r[1] for r in rest], lambda v: f"{v / 1024:.1f} MiB"))
    print("export: floor psql time " + mmm(floor, lambda v: f"{v:.2f} s"))
    print("export: floor 100 messages, service peak memory " + mmm([s[1] for s in small], lambda v: f"{v / 1024:.1f} MiB") +
          ", time " + mmm([s[0] for s in small], lambda v: f"{v * 1000:.0f} ms"))

    removal, removal_floor = [], []
    for _ in range(REPS):
        t, u = signup("removal")
        seed(u, N)
        removal.append(timed_rest(pid, "/rest/v1/rpc/delete_my_account", t, {"p_confirm": "EXCLUIR"})[0])
        _, f = signup("removal-floor")
        seed(f, N)
        removal_floor.append(timed_psql(f, "select public.delete_my_account('EXCLUIR')"))
    print("removal: service    time " + mmm(removal, lambda v: f"{v:.2f} s"))
    print("removal: floor psql time " + mmm(removal_floor, lambda v: f"{v:.2f} s"))
    # The exported accounts go too, so that runs do not pile up in the stack.
    for t in (token, small_token):
        call("/rest/v1/rpc/delete_my_account", t, {"p_confirm": "EXCLUIR"})


if __name__ == "__main__":
    sys.exit(main())
