"""Drives real murmelwick processes the way assistive technology does.

Every program runs with its own settings and data folders on the suite's X
display; the suite reaches it only through the accessibility bus (find a
control by role and name, read its text and states, move the focus, press
keys) and the X server (place windows, give input focus, take screenshots).

Every wait has a hard time-out and names what it waited for.
"""

import os
import re
import struct
import subprocess
import time
import zlib

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

import Xlib.display  # noqa: E402
import Xlib.error  # noqa: E402
import Xlib.X  # noqa: E402

# A program that does not answer within this time counts as hung.
Atspi.set_timeout(4000, 15000)

R = Atspi.Role
S = Atspi.StateType

# Roles a person operates; each needs a name a screen reader can say.
CONTROL_ROLES = {
    R.PUSH_BUTTON, R.TOGGLE_BUTTON, R.CHECK_BOX, R.RADIO_BUTTON, R.PAGE_TAB,
    R.ENTRY, R.TEXT, R.PASSWORD_TEXT, R.COMBO_BOX, R.MENU_ITEM, R.LIST_ITEM, R.LINK,
    R.SLIDER, R.SPIN_BUTTON, R.LIST, R.PAGE_TAB_LIST, R.TABLE_CELL,
}

# Lines of a program's log that fail a scenario.
BAD_LOG = re.compile(r"accessib|QAccessible|Segmentation|Aborted|ASSERT", re.I)


class Failure(Exception):
    pass


def pump():
    """Lets the accessibility library read the events that arrived."""
    ctx = GLib.MainContext.default()
    while ctx.pending():
        ctx.iteration(False)


_watched = []   # programs whose death fails any wait

# What a screen reader hears of the focus: popups (menus) are not children of
# their application on the bus, so their items are known by their focus events.
_focus_heard = []


def _on_focus(event):
    if event.detail1 == 1 and event.source is not None:
        _focus_heard.append(event.source)


_focus_listener = Atspi.EventListener.new(_on_focus)
_focus_listener.register("object:state-changed:focused")


def heard_focus():
    """The last control the focus went to, as an event told it."""
    pump()
    return _focus_heard[-1] if _focus_heard else None


# Every time-out stretched: the program and the accessibility bus can stall for seconds on a
# loaded two-core machine. A wait still ends as soon as its condition holds.
WAIT_SCALE = float(os.environ.get("MW_A11Y_WAIT_SCALE", "3"))


def wait_for(what, probe, timeout=10.0, interval=0.05):
    """Polls probe() until it returns something true; fails after timeout (stretched)."""
    timeout *= WAIT_SCALE
    deadline = time.monotonic() + timeout
    last = None
    while True:
        for prog in _watched:
            prog.check_alive()
        pump()
        try:
            value = probe()
            if value:
                return value
            last = None
        except GLib.Error as e:   # a reply that did not come, an object gone
            last = e
        if time.monotonic() > deadline:
            extra = f" (last error: {last.message})" if last else ""
            raise Failure(f"waited {timeout:g} s for {what}{extra}")
        time.sleep(interval)


# --- the accessible tree -------------------------------------------------

def name_of(acc):
    return acc.get_name() or ""


def role_of(acc):
    return acc.get_role()


def states(acc):
    return acc.get_state_set()


def has(acc, state):
    return acc.get_state_set().contains(state)


def children(acc):
    n = acc.get_child_count()
    out = []
    for i in range(n):
        c = acc.get_child_at_index(i)
        if c is not None:
            out.append(c)
    return out


def walk(acc, showing=True, depth=0):
    """acc's descendants, depth first in tree order (the order of the layout)."""
    for c in children(acc):
        if showing and not has(c, S.SHOWING):
            continue
        yield c
        if depth < 60:
            yield from walk(c, showing, depth + 1)


def text_of(acc):
    """What a text object shows (entries, labels), else its name."""
    try:
        t = acc.get_text_iface()
    except Exception:
        t = None
    if t is not None:
        n = t.get_character_count()
        return t.get_text(0, n) if n >= 0 else ""
    return name_of(acc)


def describe(acc):
    try:
        return f"{role_of(acc).value_nick} '{name_of(acc)}'"
    except GLib.Error:
        return "(gone)"


def private_use(text):
    return any(0xE000 <= ord(ch) <= 0xF8FF for ch in text)


def extents(acc):
    comp = acc.get_component_iface()
    r = comp.get_extents(Atspi.CoordType.SCREEN)
    return r.x, r.y, r.width, r.height


# --- keys ----------------------------------------------------------------

KEYSYMS = {
    "Tab": 0xFF09, "Return": 0xFF0D, "Escape": 0xFF1B, "BackSpace": 0xFF08,
    "Delete": 0xFFFF, "Home": 0xFF50, "End": 0xFF57, "Left": 0xFF51, "Up": 0xFF52,
    "Right": 0xFF53, "Down": 0xFF54, "space": 0x20, "Shift_L": 0xFFE1,
    "Control_L": 0xFFE3, "ISO_Left_Tab": 0xFE20, "a": 0x61, "f": 0x66, "Menu": 0xFF67,
}


def _keysym(ch):
    code = ord(ch)
    if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF:
        return code
    return 0x01000000 | code


def key(name):
    """One press and release, as the keyboard sends it."""
    sym = KEYSYMS[name]
    Atspi.generate_keyboard_event(sym, None, Atspi.KeySynthType.SYM)


_x_for_keys = None


def chord(modifier, name):
    """A key with a modifier held (press and release of a modifier go by key code)."""
    global _x_for_keys
    if _x_for_keys is None:
        _x_for_keys = Xlib.display.Display()
    code = _x_for_keys.keysym_to_keycode(KEYSYMS[modifier])
    Atspi.generate_keyboard_event(code, None, Atspi.KeySynthType.PRESS)
    key(name)
    Atspi.generate_keyboard_event(code, None, Atspi.KeySynthType.RELEASE)


def type_text(text):
    for ch in text:
        Atspi.generate_keyboard_event(_keysym(ch), None, Atspi.KeySynthType.SYM)


# --- PNG -----------------------------------------------------------------

def write_png(path, width, height, bgrx):
    rgb = bytearray(width * height * 3)
    rgb[0::3] = bgrx[2::4]
    rgb[1::3] = bgrx[1::4]
    rgb[2::3] = bgrx[0::4]
    stride = width * 3
    raw = b"".join(b"\0" + bytes(rgb[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


# --- one program ---------------------------------------------------------

class Program:
    """A murmelwick process with its own folders, found on the accessibility bus."""

    def __init__(self, suite, label, slot):
        self.suite = suite
        self.label = label
        self.slot = slot           # where its window sits on the screen
        suite.started += 1   # a folder of its own: no session of an earlier program carries over
        self.home = os.path.join(suite.work, f"{suite.started:02d}-{label}")
        self.proc = None
        self.app = None
        self.log_path = os.path.join(self.home, "program.log")
        self.log_seen = 0
        self.stopping = False

    # life

    def start(self):
        os.makedirs(self.home, exist_ok=True)
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_ACCESSIBILITY": "1",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "MW_TEST_NO_SINGLE_INSTANCE": "1",
            "MW_TEST_MEDIA": "1",   # calls from test sources: the suite's machine has no sound server or camera
            # The desktop's opener: the suite's own, which notes what the program asked it to open.
            "PATH": self.suite.desktop_bin + os.pathsep + os.environ.get("PATH", ""),
            "MW_TEST_BACKEND_URL": self.suite.api_url,
            "MW_TEST_PUBLISHABLE_KEY": self.suite.anon_key,
        })
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.suite.program], env=env, stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        _watched.append(self)
        self.app = wait_for(f"{self.label} on the accessibility bus", self._find_app, timeout=30)
        frames = wait_for(f"{self.label}'s window on the accessibility bus", self.frames, timeout=30)
        titles = [name_of(f) for f in frames]
        if "Murmelwick" not in titles:
            raise Failure(f"{self.label}'s window is called {titles}, not 'Murmelwick'")
        self.place()
        return self

    def _find_app(self):
        desktop = Atspi.get_desktop(0)
        for app in children(desktop):
            try:
                if app.get_process_id() == self.proc.pid:
                    app.set_cache_mask(Atspi.Cache.NONE)
                    return app
            except GLib.Error:
                continue
        return None

    def check_alive(self):
        if self.proc and not self.stopping and self.proc.poll() is not None:
            raise Failure(f"{self.label} ended with code {self.proc.returncode}:\n{self.log_tail()}")

    def stop(self):
        self.stopping = True
        if self in _watched:
            _watched.remove(self)
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def opened(self):
        """What this program asked the desktop to open, in order."""
        try:
            with open(os.path.join(self.home, "opened.txt"), encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f]
        except OSError:
            return []

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def bad_log_lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip() for line in f if BAD_LOG.search(line)]

    # windows

    def frames(self):
        out = []
        for c in children(self.app):
            if role_of(c) in (R.FRAME, R.DIALOG, R.WINDOW, R.POPUP_MENU, R.MENU) and has(c, S.SHOWING):
                out.append(c)
        return out

    def frame(self, title):
        for f in self.frames():
            if name_of(f) == title:
                return f
        return None

    def x_windows(self):
        """This program's mapped top-level X windows."""
        d = self.suite.x
        pid_atom = d.intern_atom("_NET_WM_PID")
        out = []
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_attributes().map_state != Xlib.X.IsViewable:
                    continue
                prop = w.get_full_property(pid_atom, Xlib.X.AnyPropertyType)
                if prop and prop.value and prop.value[0] == self.proc.pid:
                    out.append(w)
            except Exception:
                continue
        return out

    def place(self):
        """Puts the main window in this program's own part of the screen."""
        wins = wait_for(f"{self.label}'s X window", self.x_windows)
        x, y = self.slot
        for w in wins:
            w.configure(x=x, y=y)
        self.suite.x.sync()

    def activate(self, acc=None):
        """Gives the keyboard to the window that shows acc (else the topmost), as a click would.
        False when no window took it: a window listed a moment ago may be destroyed by now (a
        dialog that just closed), and the caller tries again."""
        wins = self.x_windows()
        if not wins:
            return False
        target = wins[-1]   # query_tree lists bottom to top
        if acc is not None:
            x, y, w, h = extents(acc)
            cx, cy = x + w // 2, y + h // 2
            for win in reversed(wins):
                try:
                    g = win.get_geometry()
                    pos = win.translate_coords(self.suite.x.screen().root, 0, 0)
                except Xlib.error.XError:
                    continue   # gone since it was listed
                left, top = -pos.x, -pos.y
                if left <= cx < left + g.width and top <= cy < top + g.height:
                    target = win
                    break
        failed = []
        target.configure(stack_mode=Xlib.X.Above, onerror=lambda *e: failed.append(e))
        target.set_input_focus(Xlib.X.RevertToParent, Xlib.X.CurrentTime,
                               onerror=lambda *e: failed.append(e))
        self.suite.x.sync()
        return not failed

    def screenshot(self, scenario, look=""):
        folder = os.path.join(self.suite.shots, scenario)
        os.makedirs(folder, exist_ok=True)
        paths = []
        for i, w in enumerate(self.x_windows()):
            try:
                g = w.get_geometry()
                img = w.get_image(0, 0, g.width, g.height, Xlib.X.ZPixmap, 0xFFFFFFFF)
            except Xlib.error.XError:
                continue   # closed since it was listed
            suffix = ("" if i == 0 else f"-{i}") + (f"-{look}" if look else "")
            path = os.path.join(folder, f"{self.label}{suffix}.png")
            write_png(path, g.width, g.height, img.data)
            paths.append(path)
        return paths

    # finding

    def roots(self):
        return self.frames()

    def find_all(self, role=None, name=None, within=None, showing=True):
        roots = [within] if within is not None else self.roots()
        out = []
        for root in roots:
            for acc in walk(root, showing):
                if role is not None and role_of(acc) not in (role if isinstance(role, tuple) else (role,)):
                    continue
                if name is not None:
                    n = name_of(acc)
                    if not (name.search(n) if hasattr(name, "search") else n == name):
                        continue
                out.append(acc)
        return out

    def find(self, role, name, within=None, timeout=10.0):
        label = getattr(name, "pattern", name)
        kind = "/".join(r.value_nick for r in role) if isinstance(role, tuple) else role.value_nick
        return wait_for(f"{self.label}: {kind} '{label}'",
                        lambda: next(iter(self.find_all(role, name, within)), None), timeout)

    def gone(self, role, name, timeout=10.0):
        label = getattr(name, "pattern", name)
        wait_for(f"{self.label}: {role.value_nick} '{label}' to go away",
                 lambda: not self.find_all(role, name), timeout)

    def focused(self):
        """The control with the keyboard focus. Qt marks a list's current row focused
        even while the focus is elsewhere, so a row counts only while its list has it."""
        found = []
        for root in self.roots():
            if not has(root, S.ACTIVE) and role_of(root) not in (R.POPUP_MENU, R.MENU):
                continue
            for acc in walk(root):
                if has(acc, S.FOCUSED):
                    found.append(acc)
        for acc in found:
            if role_of(acc) == R.LIST_ITEM:
                parent = acc.get_parent()
                if parent is None or not has(parent, S.FOCUSED):
                    continue
                return acc
        lists = [acc for acc in found if role_of(acc) != R.LIST_ITEM]
        return lists[-1] if lists else None

    def texts(self, within=None):
        """Every text a person sees in this program's windows (or in one), in layout order."""
        out = []
        for root in [within] if within is not None else self.roots():
            for acc in walk(root):
                if role_of(acc) in (R.LABEL, R.STATIC, R.HEADING, R.PARAGRAPH):
                    t = text_of(acc)
                    if t:
                        out.append(t)
        return out

    def wait_text(self, pattern, timeout=10.0, within=None):
        rx = re.compile(pattern)
        where = f" in '{name_of(within)}'" if within is not None else ""
        return wait_for(f"{self.label} to show a text like '{pattern}'{where}",
                        lambda: next((t for t in self.texts(within) if rx.search(t)), None), timeout)

    # acting

    def focus(self, acc):
        """Moves the keyboard focus to acc and waits until it has it."""
        def attempt():
            if not self.activate(acc):
                return False
            acc.get_component_iface().grab_focus()
            until = time.monotonic() + 0.5
            while time.monotonic() < until:
                pump()
                if has(acc, S.FOCUSED):
                    return True
                time.sleep(0.02)
            return False
        wait_for(f"{self.label}: focus on {describe(acc)}", attempt, timeout=8)

    def fill(self, role, name, text, within=None):
        """Focuses a field, empties it and types text, as a person does."""
        acc = self.find(role, name, within)
        self.focus(acc)
        chord("Control_L", "a")
        key("BackSpace")
        wait_for(f"{self.label}: '{name}' to be empty", lambda: text_of(acc) == "", timeout=5)
        type_text(text)
        shown = text if role != R.PASSWORD_TEXT else None
        if shown is not None:
            wait_for(f"{self.label}: '{name}' to hold what was typed",
                     lambda: text_of(acc) == shown, timeout=10)
        else:
            wait_for(f"{self.label}: '{name}' to take {len(text)} characters",
                     lambda: acc.get_text_iface().get_character_count() == len(text), timeout=10)
        return acc

    def press(self, role, name, within=None):
        """Focuses a control and presses Space on it (the keyboard's click)."""
        acc = self.find(role, name, within)
        wait_for(f"{self.label}: {describe(acc)} to be enabled", lambda: has(acc, S.ENABLED), timeout=10)
        self.focus(acc)
        key("space")
        return acc

    def select_tab(self, name):
        """A section of the sidebar, selected with Space. Selecting is idempotent, so a press that
        went nowhere (the focus still settling on a loaded machine) is pressed again."""
        tab = self.find(R.PAGE_TAB, name)

        def attempt():
            if not has(tab, S.SELECTED):
                self.focus(tab)
                key("space")
            until = time.monotonic() + 2
            while time.monotonic() < until:
                pump()
                if has(tab, S.SELECTED):
                    return True
                time.sleep(0.05)
            return False
        wait_for(f"{self.label}: the section '{name}' selected", attempt, timeout=8)
        return tab

    def in_the_dark(self):
        """Switches the main screen to the dark look from the settings ("Modo noturno") and goes
        back to the section it showed. False when the main screen is not what is shown."""
        if len(self.frames()) != 1 or not self.find_all(R.PAGE_TAB, "Configurações"):
            return False
        back = next((t for t in self.find_all(R.PAGE_TAB) if has(t, S.SELECTED)), None)
        self.select_tab("Configurações")
        switch = self.find((R.CHECK_BOX, R.TOGGLE_BUTTON, R.PUSH_BUTTON), "Modo noturno")
        if not has(switch, S.CHECKED):
            self.focus(switch)
            key("space")
            wait_for(f"{self.label}: 'Modo noturno' switched on", lambda: has(switch, S.CHECKED), 5)
        if back is not None and name_of(back) != "Configurações":
            self.select_tab(name_of(back))
        return True

    # checks

    def audit(self, where):
        """What a screen reader would stumble on in this program's windows now."""
        # A window closing under the walk (a dialog just dismissed) takes its objects with it:
        # walk again until one walk reads a steady tree.
        problems = wait_for(f"{self.label}: a steady tree to audit at {where}",
                            lambda: (self._problems(),), timeout=10)[0]
        if problems:
            raise Failure(f"{self.label} at {where}: " + "; ".join(sorted(set(problems))))

    def _problems(self):
        problems = []
        for root in self.roots():
            for acc in walk(root):
                role = role_of(acc)
                name = name_of(acc)
                text = text_of(acc) if role in (R.LABEL, R.STATIC) else ""
                if private_use(name) or private_use(text):
                    problems.append(f"{role.value_nick} reads an icon glyph as text")
                if role in CONTROL_ROLES and not name.strip() and role not in (R.LIST, R.TABLE_CELL):
                    problems.append(f"{role.value_nick} without an accessible name"
                                    f" (in {describe(acc.get_parent())})")
                if role == R.FILLER and has(acc, S.FOCUSABLE) and not name:
                    problems.append("an unnamed filler takes a tab stop")
        return problems


def do_action(acc, name):
    """Runs the named action of acc, as a screen reader's command does."""
    iface = acc.get_action_iface()
    names = [iface.get_action_name(i) for i in range(iface.get_n_actions())] if iface else []
    if name not in names:
        raise Failure(f"{describe(acc)} offers the actions {names}, not '{name}'")
    iface.do_action(names.index(name))


def action_names(acc):
    iface = acc.get_action_iface()
    return [iface.get_action_name(i) for i in range(iface.get_n_actions())] if iface else []


def outbox_code(outbox, address, after, timeout=15.0):
    """The six-digit code of the newest mail for address written after `after`."""
    def probe():
        best = None
        for name in os.listdir(outbox):
            path = os.path.join(outbox, name)
            if os.path.getmtime(path) < after:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                body = f.read()
            if address.lower() not in body.lower():
                continue
            m = re.search(r"\b(\d{6})\b", body)
            if m and (best is None or os.path.getmtime(path) > best[0]):
                best = (os.path.getmtime(path), m.group(1))
        return best[1] if best else None
    return wait_for(f"a mail with a code for {address} in the outbox", probe, timeout)
