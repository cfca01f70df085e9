#!/usr/bin/python3
"""The person's-eye suite: real murmelwick processes driven over the accessibility bus.

    run_suite.py --program build/bin/murmelwick [--shots DIR] [-k NAME]

Needs the local stack's MW_API_URL, MW_ANON_KEY and MW_OUTBOX (./dev test sets
them). It starts its own X server, a private D-Bus session and the
accessibility bus inside it, so nothing of the machine's desktop is touched.
Exit code 77 means the tools are missing (ctest shows it as skipped).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


def outer(args):
    """Starts Xvfb and runs this script again inside a private D-Bus session."""
    for tool in ("Xvfb", "dbus-run-session"):
        if not shutil.which(tool):
            print(f"a11y: {tool} is missing")
            return SKIP
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        print("a11y: at-spi2-core is missing")
        return SKIP
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "2600x1500x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    deadline = time.monotonic() + 15
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        xvfb.kill()
        print("a11y: Xvfb did not start within 15 s")
        return 1
    env = dict(os.environ)
    env["DISPLAY"] = ":" + number.decode().strip()
    env["MW_A11Y_INNER"] = "1"
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("AT_SPI_BUS_ADDRESS", None)
    env["NO_AT_BRIDGE"] = "0"
    try:
        return subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0])]
                               + sys.argv[1:], env=env)
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(5)
        except subprocess.TimeoutExpired:
            xvfb.kill()


def start_a11y_bus():
    """The accessibility bus and its registry, then the flag toolkits read."""
    from gi.repository import Gio, GLib
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    deadline = time.monotonic() + 15
    address = None
    while time.monotonic() < deadline:
        try:
            reply = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                  None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 2000, None)
            address = reply.unpack()[0]
            if address:
                break
        except GLib.Error:
            pass
        time.sleep(0.05)
    if not address:
        raise SystemExit("a11y: the accessibility bus did not start within 15 s")
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, 2000, None)
    return launcher


class Suite:
    def __init__(self, args):
        import Xlib.display  # noqa: F401  (the suite opens its own connection below)
        self.program = os.path.abspath(args.program)
        self.api_url = os.environ["MW_API_URL"]
        self.anon_key = os.environ["MW_ANON_KEY"]
        self.outbox = os.environ["MW_OUTBOX"]
        build = os.environ.get("MW_BUILD_DIR") or os.path.dirname(os.path.dirname(self.program))
        self.shots = args.shots or os.path.join(build, "screenshots", "a11y")
        self.work = tempfile.mkdtemp(prefix="a11y-", dir=os.path.join(build, "Testing") if
                                     os.path.isdir(os.path.join(build, "Testing")) else None)
        self.desktop_bin = os.path.join(self.work, "desktop-bin")
        os.makedirs(self.desktop_bin)
        opener = os.path.join(self.desktop_bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/opened.txt"\n')
        os.chmod(opener, 0o755)
        self.x = Xlib.display.Display()
        self.programs = []
        self.started = 0
        self.people = 0
        self.run_id = str(int(time.time() * 1000))[-9:]

    # Each program sits in its own part of the 2600 x 1500 screen, so none hides another.
    SLOTS = [(0, 0), (1300, 0), (0, 750), (1300, 750)]

    def program_for(self, label):
        import harness
        slot = self.SLOTS[len(self.programs) % len(self.SLOTS)]
        p = harness.Program(self, label, slot)
        self.programs.append(p)
        return p

    def finish(self, scenario, failed):
        """Screenshots, the last audit and the logs of every program, then they end."""
        import harness
        problems = []
        for p in self.programs:
            if p.proc is None:
                continue
            try:
                p.check_alive()
                for path in p.screenshot(scenario):
                    print(f"  screenshot {path}")
                if not failed:
                    p.audit("the end of the scenario")
                    # The same end in the dark look.
                    if p.in_the_dark():
                        for path in p.screenshot(scenario, "dark"):
                            print(f"  screenshot {path}")
                        p.audit("the end of the scenario, dark look")
            except harness.Failure as e:
                problems.append(str(e))
            except Exception as e:  # the screen shot itself failed
                problems.append(f"{p.label}: {e!r}")
            p.stop()
            bad = p.bad_log_lines()
            if bad:
                problems.append(f"{p.label} logged:\n    " + "\n    ".join(bad[:10]))
        self.programs = []
        return problems

    def person(self, tag):
        """A new person for this run: display name, user name, e-mail, password."""
        self.people += 1
        user = f"{tag}{self.run_id}{self.people}"
        return {"name": tag.capitalize(), "username": user, "email": f"{user}@example.com",
                "password": f"senha-{tag}-123"}


def inner(args):
    sys.path.insert(0, HERE)
    launcher = start_a11y_bus()
    import importlib
    scenarios = []
    for module in ("scenarios_entry", "scenarios_home", "scenarios_files", "scenarios_calls", "scenarios_account"):
        scenarios += importlib.import_module(module).SCENARIOS
    if args.k:
        scenarios = [s for s in scenarios if args.k in s.__name__]
    suite = Suite(args)
    import tray
    suite.tray = tray.TrayHost()   # before any program looks for a tray
    passed = failed = 0
    for scenario in scenarios:
        name = scenario.__name__
        started = time.monotonic()
        print(f"[ RUN  ] {name}", flush=True)
        problems = []
        try:
            scenario(suite)
        except Exception as e:
            import harness
            if isinstance(e, harness.Failure):
                problems.append(str(e))
            else:
                problems.append(traceback.format_exc())
        problems += suite.finish(name, bool(problems))
        took = time.monotonic() - started
        if problems:
            failed += 1
            print(f"[ FAIL ] {name} ({took:.1f} s)")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            passed += 1
            print(f"[  OK  ] {name} ({took:.1f} s)")
        sys.stdout.flush()
    launcher.terminate()
    if failed:
        print(f"a11y: the programs' folders and logs stay in {suite.work}")
    else:
        shutil.rmtree(suite.work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--shots")
    parser.add_argument("-k", help="run only scenarios whose name contains this")
    args = parser.parse_args()
    for var in ("MW_API_URL", "MW_ANON_KEY", "MW_OUTBOX"):
        if not os.environ.get(var):
            print(f"a11y: {var} is not set (run through ./dev test)")
            return SKIP
    try:
        import gi  # noqa: F401
        gi.require_version("Atspi", "2.0")
        import Xlib  # noqa: F401
    except (ImportError, ValueError) as e:
        print(f"a11y: {e}")
        return SKIP
    if os.environ.get("MW_A11Y_INNER") != "1":
        return outer(args)
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
