"""The desktop's tray, as a panel hosts it: a StatusNotifierWatcher on the suite's session bus.

A program finds a tray host there and puts its icon in it; the suite then reads the icon's menu
the way a panel (and a screen reader inside it) does, over the menu's D-Bus interface, and picks
its items.
"""

from gi.repository import Gio, GLib

from harness import pump, wait_for

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
  </interface>
</node>
"""


class TrayHost:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = {}   # pid -> (bus name, object path)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        self.owned = False
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       self._acquired, None)
        wait_for("the tray host's name on the session bus", lambda: self.owned, 10)

    def _acquired(self, *_):
        self.owned = True

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            pid = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
            self.items[pid] = (name, obj)
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [name for name, _ in self.items.values()])

    # what a panel does with an icon

    def item_of(self, program):
        return wait_for(f"{program.label}'s icon in the tray", lambda: self.items.get(program.proc.pid), 15)

    def _menu(self, program):
        name, obj = self.item_of(program)
        reply = self.bus.call_sync(name, obj, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 4000, None)
        return name, reply.unpack()[0]

    def menu(self, program):
        """The menu's items as (id, label), separators left out, in order."""
        name, path = self._menu(program)
        reply = self.bus.call_sync(name, path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                                   Gio.DBusCallFlags.NONE, 4000, None)
        _, (_, _, children) = reply.unpack()
        out = []
        for child in children:
            cid, props, _ = child
            if props.get("type") == "separator" or props.get("visible") is False:
                continue
            out.append((cid, props.get("label", "")))
        pump()
        return out

    def click(self, program, label):
        name, path = self._menu(program)
        ids = [cid for cid, text in self.menu(program) if text == label]
        if not ids:
            raise AssertionError(f"no '{label}' in the tray menu")
        self.bus.call_sync(name, path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 4000, None)
